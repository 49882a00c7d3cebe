// The cartridge-language byte chosen from the mode word, the UI language and
// the ROM's file name; and the per-cartridge EEPROM image files, named by the
// ROM's length and CRC-32, created erased or seeded from the older shared save.
#include "session/cart_language.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/run_process.h"
#include "support/temp_dir.h"

namespace zelmorvant {
namespace {

namespace fs = std::filesystem;
using zelmorvant::testing::TempDir;

// UI language indexes.
constexpr int English = 0, German = 1, Spanish = 2, Italian = 3, Dutch = 4, French = 5, Turkish = 6;

TEST(CartLanguage, ExplicitModeWordsIgnoreUiAndFileName) {
    const struct {
        const char* mode;
        int value;
    } cases[] = {
        {"en", 1},  {"fr", 2},    {"de", 3},     {"it", 8},      {"es", 9},    {"tr", 15},
        {"nl", 16}, {"ask", 255}, {"menu", 255}, {"flags", 255}, {"keep", -1},
    };
    // The file names would give other values under "auto".
    const char* roms[] = {"Game (IT ES).bin", "Game.bin", "/x/Game (EN FR).nand"};
    for (const auto& c : cases) {
        for (int ui : {English, Italian, Turkish, 9}) {
            for (const char* rom : roms) {
                EXPECT_EQ(resolveCartridgeLanguageByte(c.mode, ui, rom), c.value)
                    << c.mode << " ui " << ui << " rom " << rom;
            }
        }
    }
}

TEST(CartLanguage, AutoWithoutTagGivesTheUiLanguage) {
    // UI index order and the EEPROM values the guest knows.
    const int values[] = {1, 3, 9, 8, 16, 2, 15};
    for (int ui = 0; ui < 7; ++ui) {
        EXPECT_EQ(resolveCartridgeLanguageByte("auto", ui, "Game.bin"), values[ui]) << ui;
    }
    // Indexes outside the table count as English.
    for (int ui : {7, 8, 100, -1}) EXPECT_EQ(resolveCartridgeLanguageByte("auto", ui, "Game.bin"), 1) << ui;
}

TEST(CartLanguage, AutoReadsTheLastParenthesisedTagOfTheStem) {
    const struct {
        int ui;
        const char* rom;
        int value;
    } cases[] = {
        {French, "Game (EN FR).bin", 2},
        {French, "Game (EN DE).bin", 255},
        {French, "Game.bin", 2},
        {French, "Game (EU).bin", 2},
        {English, "Winx Club + 5 Atari Games (IT ES).bin", 255},
        {Italian, "Winx Club + 5 Atari Games (IT ES).bin", 8},
        {Spanish, "Winx Club + 5 Atari Games (IT ES).bin", 9},
        {German, "Winx Club + 5 Atari Games (IT ES).bin", 255},
        // A word that is no language code: the cartridge does not list its languages.
        {English, "Movie (IT Video).bin", 1},
        {Turkish, "Movie (DE Video).bin", 15},
        // Codes are upper case and exact.
        {English, "Game (it es).bin", 1},
        {English, "Game (ITA).bin", 1},
        // Only the last pair counts.
        {English, "Game (EN) (IT).bin", 255},
        {English, "Game (IT) (EN).bin", 1},
        // The last "(" after the last ")": no tag.
        {English, "Game (IT) (x.bin", 1},
        {Dutch, "Game ) (DE.bin", 16},
        // ")" right after "(": nothing between them.
        {English, "Game ().bin", 1},
        // Only white space between them: no words.
        {German, "Game (  ).bin", 3},
        {English, "Game (\t).bin", 1},
        // Words split at any white space, repeated blanks included.
        {English, "Game (  IT   ES ).bin", 255},
        {English, "Game (IT\tES).bin", 255},
        {Dutch, "Game (NL\tES).bin", 16},
        // Every code, the user's included.
        {Turkish, "Game (EN DE ES IT NL FR TR).bin", 15},
        {Turkish, "Game (EN DE ES IT NL FR).bin", 255},
        // "EU" alone is a region, not a language; inside a list it is no code.
        {English, "Game (EU IT).bin", 1},
        // The stem only: the extension and the folders do not count.
        {French, "/roms/Pack (DE)/Game.bin", 2},
        {English, "/roms/Pack/Game (IT ES)", 255},
        {English, "Game (IT ES).nand.bin", 255},  // only the last extension goes
        // Out-of-range UI indexes are English, whose code is EN.
        {9, "Game (IT ES).bin", 255},
        {9, "Game (EN ES).bin", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolveCartridgeLanguageByte("auto", c.ui, c.rom), c.value) << "ui " << c.ui << " rom " << c.rom;
    }
}

TEST(CartLanguage, SettingsIndexNamesTheModeWord) {
    const struct {
        int index;
        const char* word;
    } cases[] = {
        {0, "auto"}, {1, "ask"}, {2, "en"},   {3, "de"},    {4, "es"},    {5, "it"},      {6, "nl"},
        {7, "fr"},   {8, "tr"},  {9, "keep"}, {10, "auto"}, {-1, "auto"}, {1000, "auto"},
    };
    for (const auto& c : cases) EXPECT_EQ(cartridgeLanguageModeWord(c.index), c.word) << c.index;
}

// ---------------------------------------------------------------------------
// Per-cartridge EEPROM images.

// CRC-32 bit by bit, the textbook way (reflected, polynomial 0xEDB88320).
std::uint32_t crcRegister(std::uint32_t reg, const std::vector<std::uint8_t>& data) {
    for (std::uint8_t byte : data) {
        reg ^= byte;
        for (int bit = 0; bit < 8; ++bit) reg = (reg & 1) ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
    }
    return reg;
}
std::uint32_t crc32Of(const std::vector<std::uint8_t>& data) { return ~crcRegister(0xFFFFFFFFu, data); }

// Appends four bytes that give data the CRC-32 `target`: the CRC register is
// run backwards from the wanted value over four table steps.
void forceCrc(std::vector<std::uint8_t>& data, std::uint32_t target) {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i;
        for (int bit = 0; bit < 8; ++bit) r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
        table[i] = r;
    }
    const std::uint32_t before = crcRegister(0xFFFFFFFFu, data);
    std::uint32_t reg = ~target;
    for (int step = 0; step < 4; ++step) {
        std::uint32_t index = 0;
        while ((table[index] >> 24) != (reg >> 24)) ++index;
        reg = ((reg ^ table[index]) << 8) | index;
    }
    const std::uint32_t bytes = reg ^ before;
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(bytes >> (8 * i)));
    ASSERT_EQ(crc32Of(data), target);
}

void writeFile(const fs::path& path, const std::vector<std::uint8_t>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(out.good()) << path;
}

std::vector<std::uint8_t> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string expectedName(const std::vector<std::uint8_t>& rom) {
    char name[64];
    std::snprintf(name, sizeof name, "%zx-%08x.nvram", rom.size(), static_cast<unsigned>(crc32Of(rom)));
    return name;
}

const std::vector<std::uint8_t> kErased(2048, 0xFF);

TEST(CartridgeNvram, NamedByLengthAndCrcAndCreatedErased) {
    std::vector<std::uint8_t> check = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    std::vector<std::uint8_t> lowCrc(70000, 0x5A);
    forceCrc(lowCrc, 0x0000ABCDu);                         // the CRC keeps its leading zeros
    std::vector<std::uint8_t> multiBlock(3 * 65536 + 17);  // CRC carried across reading blocks
    for (std::size_t i = 0; i < multiBlock.size(); ++i) multiBlock[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
    const struct {
        const std::vector<std::uint8_t>* rom;
        std::string name;
    } cases[] = {
        {&check, "9-cbf43926.nvram"},  // the standard check value of CRC-32
        {&lowCrc, "11174-0000abcd.nvram"},
        {&multiBlock, expectedName(multiBlock)},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path folder = dir.path() / "data" / "sessions";  // missing parents are created
        writeFile(dir.path() / "cart.bin", *c.rom);
        const fs::path path = prepareCartridgeNvram(folder, dir.path() / "cart.bin");
        EXPECT_EQ(path, folder / "nvram" / c.name);
        EXPECT_EQ(readFile(path), kErased) << c.name;
        EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
    }
}

TEST(CartridgeNvram, SeedsFromThePreviousDeviceSaveOnlyOnce) {
    TempDir dir;
    std::vector<std::uint8_t> rom(5000, 0x11);
    writeFile(dir.path() / "cart.bin", rom);
    std::vector<std::uint8_t> board(2048);
    for (std::size_t i = 0; i < board.size(); ++i) board[i] = static_cast<std::uint8_t>(i * 13);
    board[4] = 7;  // left alone: this is not the cartridge whose byte 4 is repaired
    writeFile(dir.path() / "board.nvram", board);

    const fs::path path = prepareCartridgeNvram(dir.path(), dir.path() / "cart.bin");
    EXPECT_EQ(readFile(path), board);

    // The cartridge's own file now exists: the older save is never read
    // again, not even when it has become unusable.
    std::vector<std::uint8_t> own = readFile(path);
    own[0] = 0x42;
    writeFile(path, own);
    writeFile(dir.path() / "board.nvram", std::vector<std::uint8_t>(10, 0));
    EXPECT_EQ(prepareCartridgeNvram(dir.path(), dir.path() / "cart.bin"), path);
    EXPECT_EQ(readFile(path), own);

    // Another cartridge is seeded from the older save, whatever it holds now.
    writeFile(dir.path() / "board.nvram", board);
    writeFile(dir.path() / "other.bin", std::vector<std::uint8_t>(5000, 0x12));
    const fs::path other = prepareCartridgeNvram(dir.path(), dir.path() / "other.bin");
    EXPECT_NE(other, path);
    EXPECT_EQ(readFile(other), board);
}

TEST(CartridgeNvram, RepairsByteFourOfTheOneCartridgeThatNeedsIt) {
    // 17,301,504 bytes with CRC 0x93209877, built here with forced CRCs.
    std::vector<std::uint8_t> known(17301504 - 4, 0);
    forceCrc(known, 0x93209877u);
    std::vector<std::uint8_t> sameSize(17301504 - 4, 0);
    forceCrc(sameSize, 0x93209878u);
    const struct {
        const std::vector<std::uint8_t>* rom;
        std::uint8_t seeded;
        std::uint8_t stored;
    } cases[] = {
        {&known, 3, 1}, {&known, 0xFF, 1}, {&known, 2, 2}, {&known, 0, 0}, {&sameSize, 3, 3}, {&sameSize, 0xFF, 0xFF},
    };
    for (const auto& c : cases) {
        TempDir dir;
        writeFile(dir.path() / "cart.bin", *c.rom);
        std::vector<std::uint8_t> board(2048, 0x20);
        board[4] = c.seeded;
        writeFile(dir.path() / "board.nvram", board);
        const fs::path path = prepareCartridgeNvram(dir.path(), dir.path() / "cart.bin");
        std::vector<std::uint8_t> expected = board;
        expected[4] = c.stored;
        EXPECT_EQ(readFile(path), expected) << "seeded " << int(c.seeded) << " crc " << crc32Of(*c.rom);
    }
    // Without an older save the image stays erased, byte 4 included.
    TempDir dir;
    writeFile(dir.path() / "cart.bin", known);
    EXPECT_EQ(readFile(prepareCartridgeNvram(dir.path(), dir.path() / "cart.bin")), kErased);
}

TEST(CartridgeNvram, ReportsEachFailureWithItsMessage) {
    const std::vector<std::uint8_t> rom(3000, 0x33);
    const std::string ownName = expectedName(rom);
    const struct {
        const char* what;
        std::function<void(const fs::path& folder)> arrange;  // cart.bin is written before
        const char* message;
        bool finalFileExpected;
    } cases[] = {
        {"no cartridge file", [](const fs::path& f) { fs::remove(f / "cart.bin"); }, "Cannot read the cartridge.",
         false},
        {"empty cartridge file", [](const fs::path& f) { writeFile(f / "cart.bin", {}); }, "Cannot read the cartridge.",
         false},
        {"cartridge path is a folder",
         [](const fs::path& f) {
             fs::remove(f / "cart.bin");
             fs::create_directory(f / "cart.bin");
         },
         "Cannot read the cartridge.", false},
        {"older save of 2047 bytes",
         [](const fs::path& f) { writeFile(f / "board.nvram", std::vector<std::uint8_t>(2047, 0)); },
         "The previous device save has an invalid size.", false},
        {"older save of 2049 bytes",
         [](const fs::path& f) { writeFile(f / "board.nvram", std::vector<std::uint8_t>(2049, 0)); },
         "The previous device save has an invalid size.", false},
        {"older save is a folder", [](const fs::path& f) { fs::create_directory(f / "board.nvram"); },
         "The previous device save has an invalid size.", false},
        {"own save of 2047 bytes",
         [&](const fs::path& f) {
             fs::create_directories(f / "nvram");
             writeFile(f / "nvram" / ownName, std::vector<std::uint8_t>(2047, 0));
         },
         "The cartridge save has an invalid size.", true},
        {"own save is empty",
         [&](const fs::path& f) {
             fs::create_directories(f / "nvram");
             writeFile(f / "nvram" / ownName, {});
         },
         "The cartridge save has an invalid size.", true},
        {"temporary file cannot be created",
         [&](const fs::path& f) { fs::create_directories(f / "nvram" / (ownName + ".tmp")); },
         "Cannot write the cartridge save.", false},
        {"disk full",
         [&](const fs::path& f) {
             fs::create_directories(f / "nvram");
             fs::create_symlink("/dev/full", f / "nvram" / (ownName + ".tmp"));
         },
         "Cannot write the cartridge save.", false},
        {"nvram folder cannot be created", [](const fs::path& f) { writeFile(f / "nvram", {1}); },
         "Cannot write the cartridge save.", false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        writeFile(dir.path() / "cart.bin", rom);
        c.arrange(dir.path());
        try {
            prepareCartridgeNvram(dir.path(), dir.path() / "cart.bin");
            ADD_FAILURE() << c.what << ": no error";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.message) << c.what;
        }
        std::error_code ec;
        EXPECT_EQ(fs::is_regular_file(dir.path() / "nvram" / ownName, ec), c.finalFileExpected) << c.what;
    }
}

// ---------------------------------------------------------------------------
// The emulator sets the byte after loading the NVRAM file, so the saved file
// carries it.

TEST(CartLanguageSession, ByteZeroOfTheSavedNvram) {
    const struct {
        const char* what;
        const char* mode;      // nullptr: no --cart-language
        const char* settings;  // the settings file's text, nullptr: no file
        const char* romName;   // the cartridge is copied under this name
        int previous;          // byte 0 of an NVRAM file before the run, -1: no file
        int expected;
    } cases[] = {
        {"explicit language", "it", nullptr, "hello.nand", -1, 8},
        {"explicit language over a saved one", "tr", nullptr, "hello.nand", 0x33, 15},
        {"ask", "ask", nullptr, "hello.nand", 0x33, 255},
        {"keep", "keep", nullptr, "hello.nand", 0x33, 0x33},
        {"keep on a fresh image", "keep", nullptr, "hello.nand", -1, 0xFF},
        {"headless without a mode leaves it", nullptr, "[system]\ncart_language=2\n", "hello.nand", 0x33, 0x33},
        {"auto, no settings file: English", "auto", nullptr, "Game (EN DE).nand", 0x33, 1},
        {"auto, French UI, cartridge without French", "auto", "[system]\nlanguage=5\n", "Game (EN DE).nand", 0x33, 255},
        {"auto, French UI, cartridge with French", "auto", "[system]\nlanguage=5\n", "Game (EN FR).nand", -1, 2},
        {"auto, Dutch UI, untagged cartridge", "auto", "[system]\nlanguage=4\n", "hello.nand", -1, 16},
    };
    const fs::path guest = fs::path(ZELMORVANT_TEST_BINARY_DIR) / "guest" / "hello.nand";
    for (const auto& c : cases) {
        TempDir dir("cart-language");
        const fs::path rom = dir.path() / c.romName;
        fs::copy_file(guest, rom);
        const fs::path settings = dir.path() / "windows.ini";
        if (c.settings != nullptr) {
            std::ofstream(settings) << c.settings;
        }
        const fs::path nvram = dir.path() / "cart.nvram";
        std::vector<std::uint8_t> before(2048, 0xFF);
        for (std::size_t i = 1; i < before.size(); i += 7) before[i] = static_cast<std::uint8_t>(i);
        if (c.previous >= 0) {
            before[0] = static_cast<std::uint8_t>(c.previous);
            writeFile(nvram, before);
        }
        std::vector<std::string> args = {ZELMORVANT_BINARY, rom.string(), "--engine", "interpreter",
                                         "--steps",         "20000",      "--nvram",  nvram.string()};
        if (c.mode != nullptr) {
            args.push_back("--cart-language");
            args.push_back(c.mode);
        }
        setenv("ZELMORVANT_SETTINGS_PATH", settings.c_str(), 1);
        const auto result = zelmorvant::testing::runProcess(args);
        unsetenv("ZELMORVANT_SETTINGS_PATH");
        ASSERT_EQ(result.exitCode, 0) << c.what << "\n" << result.err;
        std::vector<std::uint8_t> after = readFile(nvram);
        ASSERT_EQ(after.size(), 2048u) << c.what;
        EXPECT_EQ(after[0], c.expected) << c.what;
        // The rest of the image is the guest's.
        if (c.previous >= 0) {
            EXPECT_TRUE(std::equal(after.begin() + 1, after.end(), before.begin() + 1)) << c.what;
        }
    }
}

}  // namespace
}  // namespace zelmorvant
