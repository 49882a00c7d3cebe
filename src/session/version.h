#pragma once

namespace zelmorvant {

// The program's version, as printed by --version.
const char* versionString();

}  // namespace zelmorvant
