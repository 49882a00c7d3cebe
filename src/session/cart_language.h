#pragma once

// Byte 0 of the handheld's 2048-byte settings EEPROM holds the language that
// cartridges use for menus and video soundtracks (0xFF, the erased value,
// makes the guest ask). The helpers here choose that byte and give every
// cartridge its own EEPROM image file.

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace zelmorvant {

inline constexpr std::size_t kCartridgeNvramSize = 2048;

// The value to store into byte 0 for a cartridge-language mode word ("auto",
// "ask", "menu", "flags", "keep" or a language word such as "en"), the UI
// language index (0 English, 1 German, 2 Spanish, 3 Italian, 4 Dutch,
// 5 French, 6 Turkish; anything else counts as English) and the ROM file.
// Returns -1 for "keep": byte 0 stays as loaded.
int resolveCartridgeLanguageByte(std::string_view mode, int uiLanguageIndex, const std::filesystem::path& romPath);

// The word the settings file's cartridge-language index stands for
// ("auto", "ask", "en", "de", "es", "it", "nl", "fr", "tr", "keep");
// an index outside 0..9 gives "auto".
std::string_view cartridgeLanguageModeWord(int index);

// The per-cartridge EEPROM image folder/nvram/<length>-<crc>.nvram, created
// (erased, or seeded from an older folder/board.nvram) when it does not exist
// yet. Throws std::runtime_error with a message for the user on failure.
std::filesystem::path prepareCartridgeNvram(const std::filesystem::path& folder, const std::filesystem::path& romPath);

}  // namespace zelmorvant
