#pragma once

// Conversions between host file names (UTF-8) and track names (UTF-16, as
// FAT long names store them).

#include <optional>
#include <string>
#include <string_view>

namespace zelmorvant {

// Strict decoding: malformed, overlong or surrogate-encoding sequences give
// no result.
std::optional<std::u16string> utf8ToUtf16(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string utf16ToUtf8(std::u16string_view text);

}  // namespace zelmorvant
