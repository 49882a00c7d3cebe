/*
 * Chooses the value for the settings EEPROM's language byte and keeps one EEPROM image file per
 * cartridge. The language choice tries fixed mode words first, then compares the language tag in
 * the ROM's file name with the user's UI language. prepareCartridgeNvram streams the ROM once to
 * get its length and CRC-32 through zlib, and names the image after both. It creates the image on
 * first use, either erased or copied from an older shared save, writing it through a temporary
 * file and a rename. Every failure is reported by throwing std::runtime_error.
 */
#include "session/cart_language.h"

#include <zlib.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace zelmorvant {

namespace {

// The launcher's UI languages in index order, with the code a cartridge's
// file name uses for them and the EEPROM value the guest software expects.
struct UiLanguage {
    const char* code;
    int value;
};
// Row order must match the launcher's UI language indices. A row's value is what the file-name
// rule returns whenever the name does not force the guest's own menu.
constexpr std::array<UiLanguage, 7> kUiLanguages = {{
    {"EN", 1},   // English
    {"DE", 3},   // German
    {"ES", 9},   // Spanish
    {"IT", 8},   // Italian
    {"NL", 16},  // Dutch
    {"FR", 2},   // French
    {"TR", 15},  // Turkish
}};

struct LanguageWord {
    std::string_view word;
    int value;
};
// Matched exactly and case-sensitively. "auto" and any unlisted word are not here, so they fall
// through to the file-name rule.
constexpr std::array<LanguageWord, 10> kModeWords = {{
    {"en", 1},
    {"fr", 2},
    {"de", 3},
    {"it", 8},
    {"es", 9},
    {"tr", 15},
    {"nl", 16},
    // The erased value: the guest shows its own language menu.
    {"ask", 255},
    {"menu", 255},
    {"flags", 255},
}};

// The position is the settings file's index; for example, index 9 is "keep".
constexpr std::array<std::string_view, 10> kSettingsModeWords = {"auto", "ask", "en", "de", "es",
                                                                 "it",   "nl",  "fr", "tr", "keep"};

const UiLanguage& uiLanguage(int index) {
    // Any index outside the table is treated as English.
    return kUiLanguages[(index >= 0 && index < static_cast<int>(kUiLanguages.size())) ? index : 0];
}

bool isLanguageCode(std::string_view word) {
    for (const UiLanguage& language : kUiLanguages) {
        if (word == language.code) return true;
    }
    return false;
}

// "Title (IT ES)" names the languages the cartridge carries. When all of them
// are known codes and the user's is not among them, the guest has to ask.
int languageFromFileName(const std::filesystem::path& romPath, int uiLanguageIndex) {
    const UiLanguage& ui = uiLanguage(uiLanguageIndex);
    const std::string stem = romPath.stem().string();
    // Both searches take the last occurrence, so "Title (EN) (IT ES)" yields the tag "IT ES". The
    // close < open + 2 test rejects "()" and a ')' that comes before the '('.
    const std::size_t open = stem.rfind('(');
    const std::size_t close = stem.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open + 2) return ui.value;
    const std::string tag = stem.substr(open + 1, close - open - 1);
    if (tag == "EU") return ui.value;

    std::vector<std::string> words;
    std::string word;
    // Splits on runs of whitespace, so "IT  ES" gives the two words IT and ES and no empty word.
    for (const char c : tag) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    if (words.empty()) return ui.value;

    bool userLanguageListed = false;
    bool allCodes = true;
    for (const std::string& w : words) {
        if (w == ui.code) userLanguageListed = true;
        if (!isLanguageCode(w)) allCodes = false;
    }
    // Codes are compared case-sensitively. With German as the UI language: "IT ES" gives 255; "DE
    // IT" gives 3; "IT v2" gives 3, because "v2" is not a code.
    return (!userLanguageListed && allCodes) ? 255 : ui.value;
}

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// The one cartridge whose older shared save may carry a language byte 4
// above 2, which that cartridge's software cannot show; it is reset to 1.
constexpr std::uintmax_t kLanguageFixSize = 17301504;
constexpr std::uint32_t kLanguageFixCrc = 0x93209877;

}  // namespace

int resolveCartridgeLanguageByte(std::string_view mode, int uiLanguageIndex, const std::filesystem::path& romPath) {
    // -1 tells the caller to leave byte 0 as it was loaded.
    if (mode == "keep") return -1;
    for (const LanguageWord& entry : kModeWords) {
        if (mode == entry.word) return entry.value;
    }
    // Every other word, "auto" included, falls back to the file-name rule.
    return languageFromFileName(romPath, uiLanguageIndex);
}

std::string_view cartridgeLanguageModeWord(int index) {
    if (index < 0 || index >= static_cast<int>(kSettingsModeWords.size())) return kSettingsModeWords[0];
    return kSettingsModeWords[index];
}

std::filesystem::path prepareCartridgeNvram(const std::filesystem::path& folder, const std::filesystem::path& romPath) {
    std::ifstream rom(romPath, std::ios::binary);
    if (!rom) fail("Cannot read the cartridge.");
    std::vector<char> block(64 * 1024);
    std::uintmax_t length = 0;
    // A null buffer gives zlib's initial CRC value, which the loop then extends block by block.
    uLong crc = crc32_z(0, nullptr, 0);
    while (true) {
        rom.read(block.data(), static_cast<std::streamsize>(block.size()));
        const std::streamsize got = rom.gcount();
        if (got > 0) {
            crc = crc32_z(crc, reinterpret_cast<const Bytef*>(block.data()), static_cast<z_size_t>(got));
            length += static_cast<std::uintmax_t>(got);
        }
        // The final short read sets the failure bit; its bytes were already counted above, so the
        // loop can stop here.
        if (!rom) break;
    }
    // Success needs a clean end of file rather than a hard error, and a nonempty file.
    if (rom.bad() || !rom.eof() || length == 0) fail("Cannot read the cartridge.");

    char name[64];
    // For example, length 0x10000 with CRC 0x1234abcd gives "10000-1234abcd.nvram". The mask keeps
    // a wider uLong to 32 bits.
    std::snprintf(name, sizeof name, "%jx-%08lx.nvram", length, static_cast<unsigned long>(crc & 0xFFFFFFFFu));
    const std::filesystem::path directory = folder / "nvram";
    std::error_code ignored;
    std::filesystem::create_directories(directory, ignored);  // a failure shows when the file is written
    const std::filesystem::path path = directory / name;

    std::error_code status;
    // An existing image is reused as it is. Only a missing one is created.
    if (!std::filesystem::exists(path, status)) {
        std::vector<char> image(kCartridgeNvramSize, static_cast<char>(0xFF));
        const std::filesystem::path previous = folder / "board.nvram";
        // Each cartridge that has no image yet is seeded from the same older shared save, which is
        // only read here.
        if (std::filesystem::exists(previous, status)) {
            std::error_code sizeError;
            const std::uintmax_t size = std::filesystem::file_size(previous, sizeError);
            if (sizeError || size != kCartridgeNvramSize) fail("The previous device save has an invalid size.");
            std::ifstream seed(previous, std::ios::binary);
            if (!seed || !seed.read(image.data(), static_cast<std::streamsize>(image.size()))) {
                fail("Cannot read the previous device save.");
            }
            // Both the length and the CRC must match, so another cartridge of the same size keeps
            // its byte unchanged.
            if (length == kLanguageFixSize && crc == kLanguageFixCrc && static_cast<std::uint8_t>(image[4]) > 2) {
                image[4] = 1;
            }
        }
        // Writing to a .tmp file and renaming it keeps a failed write from leaving a short file
        // under the final name, which the check above would otherwise reuse.
        std::filesystem::path temporary = path;
        temporary += ".tmp";
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out || !out.write(image.data(), static_cast<std::streamsize>(image.size()))) {
            fail("Cannot write the cartridge save.");
        }
        out.close();
        // close flushes the buffer, so write errors can first show up here.
        if (!out) fail("Cannot finish writing the cartridge save.");
        std::error_code renameError;
        std::filesystem::rename(temporary, path, renameError);
        if (renameError) fail("Cannot finish writing the cartridge save.");
    }

    std::error_code sizeError;
    const std::uintmax_t size = std::filesystem::file_size(path, sizeError);
    // Also checks an image that already existed, so a wrong-sized file is reported instead of
    // being returned.
    if (sizeError || size != kCartridgeNvramSize) fail("The cartridge save has an invalid size.");
    return path;
}

}  // namespace zelmorvant
