// Content identification of cartridges: the known-title table, the CRC-32
// and length of an image, the preset a session derives from them, the Crazy
// Jack layout detection on frame contents, the exported-function lookup in
// guest memory, and the real binary on cartridges whose CRC-32 was forced
// to a known title's value.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "session/cart_presets.h"
#include "session/machine.h"
#include "session/run_loop.h"
#include "support/file_bytes.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace zelmorvant {
namespace {

namespace fs = std::filesystem;
using zelmorvant::testing::ProcessResult;
using zelmorvant::testing::runProcess;

// Folder of the guest images built with the tests; the cartridges and the decoder's symbol list
// below are read from it.
const std::string kGuestDir = std::string(ZELMORVANT_TEST_BINARY_DIR) + "/guest/";
// Script run by forcedCopy: it writes a copy of a source image at a requested size whose CRC-32 is
// forced to a given value, with an optional byte flip.
const std::string kForceCrc = std::string(ZELMORVANT_SOURCE_DIR) + "/tests/session/force_crc32.py";

// CRC-32 of the table row with ratio 6 at 17,301,504 bytes; the session tests force it onto guest
// images so that row is identified.
constexpr std::uint32_t kWadeCrc = 0xEBA2A2C3;
// 0x1080000 = 17,301,504 bytes, the smallest of the three lengths the table uses.
constexpr std::uint64_t k16M = 0x1080000;

// ------------------------------------------------------------ known titles

TEST(PresetTable, HoldsTheTwentyFiveTitlesInOrderAndMatchesOnlyBothKeys) {
    // One expected table entry; ratio reappears as the preset's CPU ratio and video as the
    // preset's video-cartridge flag.
    struct Row {
        std::uint64_t size;
        std::uint32_t crc;
        const char* title;
        std::uint64_t ratio;
        bool video;
    };
    // The titles as the handheld's cartridges are sold, with their image sizes.
    const Row expected[] = {
        {17301504, 0x9BCE041A, "Crazy Jack", 2, false},
        {69206016, 0x40A18574, "Cuccioli Cerca Amici", 3, false},
        {17301504, 0xC57E4B7C, "DigiQUAD", 2, false},
        {34603008, 0xB0B98AD1, "Gormiti: 2 episodi (Video)", 3, true},
        {69206016, 0x8BF52908, "Gormiti: Dalle Origini all'Eclissi (Video)", 3, true},
        {34603008, 0xDDEEC7EA, "Gormiti: Agguato nella Valle", 3, false},
        {34603008, 0xD11135F5, "Gormiti: Lotta Oscura", 3, false},
        {17301504, 0xF890F74C, "Gormiti: Masters of the Gorm Island", 3, false},
        {17301504, 0xD1D6118F, "Pitfall", 3, false},
        {17301504, 0xE3E1953E, "Rayman 3", 4, false},
        {69206016, 0xC24CB643, "Sonic X: Volume 1 (Video)", 3, true},
        {17301504, 0x142577EE, "Spider-Man: Mysterio's Menace", 3, false},
        {34603008, 0x69AB74C0, "SpongeBob + 5 Atari Games", 3, false},
        {69206016, 0x56DECCB3, "SpongeBob SquarePants: Volume 1 (Video)", 3, true},
        {17301504, 0x93209877, "Superstar Chefs", 3, false},
        {69206016, 0x2F88BAAF, "Totally Spies!: Volume 1 (IT Video)", 3, true},
        {69206016, 0x93E46AFB, "Totally Spies!: Volume 1 (Video)", 3, true},
        {17301504, 0xEBA2A2C3, "Wade Hixton's Counter Punch", 6, false},
        {17301504, 0xB048A789, "MP3 player 256MB", 3, false},
        {34603008, 0x6B5CA82E, "Winx Club + 5 Atari Games (IT ES)", 3, false},
        {34603008, 0xEB1D8FDA, "Winx Club + 5 Atari Games", 3, false},
        {34603008, 0x653ADFEB, "Winx Club + 5 Atari Games", 3, false},
        {69206016, 0xA870766E, "Winx Club: Volume 1 (IT ES Video)", 3, true},
        {69206016, 0xEE696172, "Winx Club: Volume 1 (Video)", 3, true},
        {69206016, 0x2494E958, "Yu-Gi-Oh!: Volume 1 (Video)", 3, true},
    };
    // The count is asserted first so knownCartridge(i) below is only asked for indexes the table
    // holds.
    ASSERT_EQ(knownCartridgeCount(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const Row& e = expected[i];
        SCOPED_TRACE(e.title);
        const KnownCartridge& row = knownCartridge(i);
        EXPECT_EQ(row.size, e.size);
        EXPECT_EQ(row.crc, e.crc);
        // Titles may repeat (two rows share one name with different CRCs); only size and CRC
        // together pick a row.
        EXPECT_STREQ(row.title, e.title);
        EXPECT_EQ(row.ratio, e.ratio);
        EXPECT_EQ(row.video, e.video);
        // identifyCartridge returns a pointer into the table, so equality with &row proves it
        // found this very row.
        EXPECT_EQ(identifyCartridge(e.size, e.crc), &row);
        // The right CRC at another of the three lengths is not the title.
        for (const std::uint64_t other : {17301504ull, 34603008ull, 69206016ull}) {
            if (other != e.size) {
                EXPECT_EQ(identifyCartridge(other, e.crc), nullptr);
            }
        }
        // Changing only the lowest CRC bit at the correct length must also miss.
        EXPECT_EQ(identifyCartridge(e.size, e.crc ^ 1u), nullptr);
    }
}

// ------------------------------------------------------------ CRC-32 and length

// Python's zlib forces the CRC-32 of a copy of `source`; our CRC must agree.
fs::path forcedCopy(const fs::path& dir, const std::string& source, std::uint32_t crc, std::uint64_t size,
                    const std::string& name, bool flipOneByte = false) {
    const fs::path out = dir / name;
    // The output path, target CRC and size are passed as text; the size makes the copy the exact
    // length of a title.
    std::vector<std::string> args = {"/usr/bin/python3", kForceCrc,           source, out.string(), std::to_string(crc),
                                     "--size",           std::to_string(size)};
    // The flip targets index size - 1, the copy's last byte, so the length still matches a title
    // but the CRC no longer does.
    if (flipOneByte) {
        args.push_back("--flip");
        args.push_back(std::to_string(size - 1));
    }
    const ProcessResult r = runProcess(args);
    // EXPECT rather than ASSERT because gtest's fatal assertions need a void function; a failed
    // script still returns the path and callers then fail on the file.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return out;
}

TEST(CrcOfImage, AgreesWithTheCheckValueAndWithPythonOverMemoryAndStream) {
    // The standard CRC-32 check value.
    const std::string check = "123456789";
    // The nine ASCII digits give the standard check value, so the in-memory routine uses the
    // reflected CRC-32 with inverted start and end.
    const ImageIdentity small = identifyImage(reinterpret_cast<const std::uint8_t*>(check.data()), check.size());
    EXPECT_EQ(small.crc, 0xCBF43926u);
    EXPECT_EQ(small.size, 9u);
    // No bytes leave the start register 0xFFFFFFFF untouched, and the final inversion turns it
    // into 0.
    EXPECT_EQ(identifyImage(nullptr, 0).crc, 0u);

    // An image of a title's full length, several CRC chunks long.
    testing::TempDir dir("crc");
    const fs::path image = forcedCopy(dir.path(), kGuestDir + "hello.nand", kWadeCrc, k16M, "wade.nand");
    const std::vector<std::uint8_t> bytes = zelmorvant::testing::readFileBytes(image);
    ASSERT_EQ(bytes.size(), k16M);
    const ImageIdentity inMemory = identifyImage(bytes.data(), bytes.size());
    EXPECT_EQ(inMemory.crc, kWadeCrc);
    EXPECT_EQ(inMemory.size, k16M);

    // The stream path reads the file in pieces, so it only reaches kWadeCrc if the register is
    // carried across piece boundaries.
    std::ifstream stream(image, std::ios::binary);
    ImageIdentity streamed;
    // identifyImageStream reports success through its return value and the result through its out
    // parameter.
    ASSERT_TRUE(identifyImageStream(stream, streamed));
    EXPECT_EQ(streamed.crc, kWadeCrc);
    EXPECT_EQ(streamed.size, k16M);

    std::istringstream empty;
    // Starting both fields at 5 shows that an empty stream overwrites them with 0 instead of
    // leaving them as they were.
    ImageIdentity none{5, 5};
    // An empty stream counts as success, not as a read error.
    ASSERT_TRUE(identifyImageStream(empty, none));
    EXPECT_EQ(none.size, 0u);
    EXPECT_EQ(none.crc, 0u);
}

// ------------------------------------------------------------ preset resolution

struct PresetCase {
    const char* label;
    std::uint64_t size;
    std::uint32_t crc;
    // Copied to config.run.automaticTiming; the expected preset line then reads "Register clocks
    // (experimental)" with ratio 1.
    bool automaticTiming = false;
    std::uint64_t givenRatio = 0;  // 0: --cpu-steps-per-tick not given
    // False gives the "Standard" preset, ratio 1 and "selection: disabled", whatever the title.
    bool presetAutomatic = true;
    // Copied to nativeEngineRequested; a known title then keeps its ratio but loses the title
    // shortcut.
    bool native = false;
    // Copied to titleShortcutOff; like native, it clears the shortcut and leaves the ratio.
    bool titleBlitOff = false;
    // False prints "selection: explicit" on the display line; the profile is still derived from
    // the CRC.
    bool displayAutomatic = true;
    // Expected:
    const char* presetLine;
    // The display line always carries the CRC in lower-case hexadecimal and the chosen profile.
    const char* displayLine;
    std::uint64_t ratio;
    bool shortcut;
    bool crazyJack;
    bool video;
};

// Lets gtest name a failing parameter by its label instead of dumping its bytes.
void PrintTo(const PresetCase& c, std::ostream* os) { *os << c.label; }

class PresetResolution : public ::testing::TestWithParam<PresetCase> {};

TEST_P(PresetResolution, DerivesTheSessionValuesAndLines) {
    const PresetCase c = GetParam();
    SessionConfig config;
    config.run.automaticTiming = c.automaticTiming;
    // cpuRatioGiven records whether the option was given; without it cpuStepsPerTick is left at 1.
    config.cpuRatioGiven = c.givenRatio != 0;
    config.cpuStepsPerTick = c.givenRatio != 0 ? c.givenRatio : 1;
    config.presetAutomatic = c.presetAutomatic;
    config.nativeEngineRequested = c.native;
    config.titleShortcutOff = c.titleBlitOff;
    config.displaySelectionAutomatic = c.displayAutomatic;

    // The identity is built directly from size and CRC, so no image file is read here.
    const CartridgePreset p = resolveCartridgePreset(ImageIdentity{c.size, c.crc}, config);
    EXPECT_EQ(p.cpuRatio, c.ratio);
    EXPECT_EQ(p.titleShortcut, c.shortcut);
    EXPECT_EQ(p.crazyJackProfile, c.crazyJack);
    EXPECT_EQ(p.videoCartridge, c.video);
    std::ostringstream out;
    printCartridgePreset(p, config, out);
    // Both lines are printed, each ending in a newline, the preset line first.
    EXPECT_EQ(out.str(), std::string(c.presetLine) + "\n" + c.displayLine + "\n");
}

PresetCase row(const char* label, std::uint64_t size, std::uint32_t crc) {
    // Value-initialisation keeps the default member values: presetAutomatic and displayAutomatic
    // true, every other flag false, givenRatio 0.
    PresetCase c{};
    c.label = label;
    c.size = size;
    c.crc = crc;
    return c;
}

std::vector<PresetCase> presetCases() {
    std::vector<PresetCase> v;
    // Takes the case by value and fills in its expectations, so the same local c can be reused and
    // altered for the next row.
    auto add = [&](PresetCase c, const char* presetLine, const char* displayLine, std::uint64_t ratio, bool shortcut,
                   bool crazyJack, bool video) {
        c.presetLine = presetLine;
        c.displayLine = displayLine;
        c.ratio = ratio;
        c.shortcut = shortcut;
        c.crazyJack = crazyJack;
        c.video = video;
        v.push_back(c);
    };
    const char* wadeCrcLine = "[Display] Cartridge CRC32: eba2a2c3; selection: automatic; profile: LCD registers";
    // Interpreter, presets on: ratio 6 from the table and the title shortcut on.
    add(row("WadeInterpreter", k16M, kWadeCrc),
        "[Preset] Wade Hixton's Counter Punch; CPU ratio: 6; selection: automatic", wadeCrcLine, 6, true, false, false);
    PresetCase c = row("WadeNative", k16M, kWadeCrc);
    c.native = true;
    add(c, "[Preset] Wade Hixton's Counter Punch; CPU ratio: 6; selection: automatic", wadeCrcLine, 6, false, false,
        false);
    c = row("WadeTitleBlitOff", k16M, kWadeCrc);
    c.titleBlitOff = true;
    add(c, "[Preset] Wade Hixton's Counter Punch; CPU ratio: 6; selection: automatic", wadeCrcLine, 6, false, false,
        false);
    // The shortcut follows the title even with presets off.
    c = row("WadePresetOff", k16M, kWadeCrc);
    c.presetAutomatic = false;
    add(c, "[Preset] Standard; CPU ratio: 1; selection: disabled", wadeCrcLine, 1, true, false, false);
    // A given ratio of 2 overrides the table's 6 and names the preset "Manual CPU ratio"; the
    // shortcut stays on.
    c = row("WadeManualRatio", k16M, kWadeCrc);
    c.givenRatio = 2;
    add(c, "[Preset] Manual CPU ratio; CPU ratio: 2; selection: automatic", wadeCrcLine, 2, true, false, false);
    c = row("WadeAutomaticTiming", k16M, kWadeCrc);
    c.automaticTiming = true;
    add(c, "[Preset] Register clocks (experimental); CPU ratio: 1; selection: automatic", wadeCrcLine, 1, true, false,
        false);
    // 0x2100000 = 34,603,008, another table length; the CRC alone identifies nothing, so the
    // default preset applies, but the display line still prints the CRC.
    add(row("WadeCrcOtherLength", 0x2100000, kWadeCrc),
        "[Preset] Default (unrecognized cartridge); CPU ratio: 1; selection: automatic",
        "[Display] Cartridge CRC32: eba2a2c3; selection: automatic; profile: LCD registers", 1, false, false, false);
    // This row's table ratio is 2, and it alone selects the dedicated display profile.
    add(row("CrazyJack", k16M, 0x9BCE041A), "[Preset] Crazy Jack; CPU ratio: 2; selection: automatic",
        "[Display] Cartridge CRC32: 9bce041a; selection: automatic; profile: Crazy Jack", 2, false, true, false);
    // With presets off and the display chosen explicitly, the profile still follows the CRC; only
    // the two selection words change.
    c = row("CrazyJackExplicitDisplay", k16M, 0x9BCE041A);
    c.displayAutomatic = false;
    c.presetAutomatic = false;
    add(c, "[Preset] Standard; CPU ratio: 1; selection: disabled",
        "[Display] Cartridge CRC32: 9bce041a; selection: explicit; profile: Crazy Jack", 1, false, true, false);
    // 0x4200000 = 69,206,016; this row is a video title, so videoCartridge is true and the ratio
    // is 3.
    add(row("VideoTitle", 0x4200000, 0x2494E958),
        "[Preset] Yu-Gi-Oh!: Volume 1 (Video); CPU ratio: 3; selection: automatic",
        "[Display] Cartridge CRC32: 2494e958; selection: automatic; profile: LCD registers", 3, false, false, true);
    // Lower-case hexadecimal without leading zeros.
    add(row("Unknown", 4096, 0x00ABCDEF),
        "[Preset] Default (unrecognized cartridge); CPU ratio: 1; selection: automatic",
        "[Display] Cartridge CRC32: abcdef; selection: automatic; profile: LCD registers", 1, false, false, false);
    // 0x00ABCDEF prints as "abcdef": the leading zeros are dropped.
    return v;
}

// Each label becomes the test's name, so labels must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PresetResolution, ::testing::ValuesIn(presetCases()),
                         [](const auto& info) { return std::string(info.param.label); });

// ------------------------------------------------------------ Crazy Jack layout

class CrazyJackLayout : public ::testing::Test {
protected:
    std::unique_ptr<Bus> bus = std::make_unique<Bus>();
    CrazyJackLayoutDetector detector;
    // Collects the detector's enable and disable messages for comparison.
    std::ostringstream out;

    // The game's LCD set-up: 16-bit TFT mode at 0x302A0000, 480-byte lines.
    void gameRegisters(std::uint32_t frame = 0x302A0000) {
        // Register 0x4D000000 is the LCDCON1 the second test changes; 0x579 is the value the
        // detector expects.
        bus->write32(0x4D000000, 0x579);
        // The register holds the frame address halved: 0x302A0000 >> 1 = 0x18150000, and
        // frameAddress() doubles it back.
        bus->write32(0x4D000014, frame >> 1);
    }
    // `count` non-zero bytes spread over the rows the detector looks at.
    void paint(std::uint32_t count) {
        // SDRAM offset 0x2A0000 is the host view of guest address 0x302A0000, the default frame.
        std::uint8_t* frame = bus->sdram() + 0x2A0000;
        // Clears the 160 rows of 480 bytes the detector samples.
        std::memset(frame, 0, 160 * 480);
        // Row i % 160, column (i / 160) % 360: 57,600 = 160 × 360 fills each sampled byte once,
        // and 4,096 fills 25 columns plus 96 bytes of the 26th.
        for (std::uint32_t i = 0; i < count; ++i) frame[(i % 160) * 480 + (i / 160) % 360] = 0x5A;
    }
    // Returns true only on a change of state: on when enabled, on again when disabled.
    bool check(std::uint64_t step) { return detector.check(lcdFrameView(*bus), step, out); }
};

TEST_F(CrazyJackLayout, TurnsOnWhenABusyFrameGoesBlankAndOffWhenTheFrameMoves) {
    gameRegisters();
    ASSERT_EQ(bus->frameAddress(), 0x302A0000u);
    ASSERT_EQ(bus->getFramebufferStride(), 480u);
    // 4,095 non-zero bytes fall one short of what the detector treats as a busy frame, so the
    // blank frame that follows turns nothing on.
    paint(4095);  // not yet busy
    EXPECT_FALSE(check(0));
    paint(0);
    EXPECT_FALSE(check(1000000));
    EXPECT_FALSE(detector.layoutOn());
    // 4,096 bytes make the frame busy: contentSeen becomes true, but check still returns false.
    paint(4096);
    EXPECT_FALSE(check(2000000));
    EXPECT_TRUE(detector.contentSeen());
    // Bytes beyond the first 360 of a line do not count as content.
    paint(0);
    // Column 400 lies past the 360 bytes sampled per line, so this frame still counts as blank and
    // the layout turns on.
    bus->sdram()[0x2A0000 + 400] = 1;
    EXPECT_TRUE(check(3000000));
    EXPECT_TRUE(detector.layoutOn());
    EXPECT_EQ(out.str(), "[Display] Crazy Jack game layout enabled at step 3000000\n");
    // While on, contents are no longer looked at.
    paint(57600);
    EXPECT_FALSE(check(4000000));
    EXPECT_TRUE(detector.layoutOn());

    // Moving the frame to 0x302B0000 turns the layout off and forgets the content seen.
    gameRegisters(0x302B0000);
    EXPECT_TRUE(check(5000000));
    EXPECT_FALSE(detector.layoutOn());
    EXPECT_FALSE(detector.contentSeen());
    EXPECT_EQ(out.str(), "[Display] Crazy Jack game layout enabled at step 3000000\n"
                         "[Display] Crazy Jack game layout disabled at step 5000000\n");
}

TEST_F(CrazyJackLayout, NeedsTheGameRegistersAndABusyFrameFirst) {
    // Blank from the start: never on.
    gameRegisters();
    paint(0);
    for (std::uint64_t step = 0; step < 5; ++step) EXPECT_FALSE(check(step));
    // Another LCDCON1 forgets the content seen.
    paint(57600);
    EXPECT_FALSE(check(5));
    EXPECT_TRUE(detector.contentSeen());
    // Another LCDCON1 value drops contentSeen even though the frame address is unchanged.
    bus->write32(0x4D000000, 0x578);
    paint(0);
    EXPECT_FALSE(check(6));
    EXPECT_FALSE(detector.contentSeen());
    // Restoring 0x579 does not bring the seen content back; a blank frame now turns nothing on and
    // nothing is printed.
    bus->write32(0x4D000000, 0x579);
    EXPECT_FALSE(check(7));
    EXPECT_FALSE(detector.layoutOn());
    EXPECT_EQ(out.str(), "");
}

// The run loop schedules the layout check on exact steps whatever the batch,
// and leaves the RealVideo probe for much later in a run.
TEST(CrazyJackSchedule, ChecksAtStepZeroAndEveryMillionStepsInAnyBatch) {
    for (const std::uint64_t batch : {1000u, 4096u}) {
        SCOPED_TRACE(batch);
        Machine m;
        // SDRAM code: add r1, r1, #1 twice, then branch back over one add.
        const std::uint32_t code[] = {0xE2811001, 0xE2811001, 0xEAFFFFFD};
        std::memcpy(m.bus.sdram(), code, sizeof code);
        m.state.r[15] = Bus::kSdramBase;
        RunLoopSettings settings;
        // 3,500,000 steps reach the checks at 0, 1M, 2M and 3M but not 4M.
        settings.stepBudget = 3'500'000;
        // 1,000,000 is a multiple of 1,000 but not of 4,096 (about 244.14 batches), so with 4,096
        // the loop must cut a batch short to check on the exact step.
        settings.executionBatch = batch;
        std::ostringstream out, err;
        RunLoop loop(m, settings, {}, nullptr, out, err);
        std::vector<std::uint64_t> checks;
        int probes = 0;
        // The callback asserts that loop.steps() equals the step it is given, so a late check
        // fails.
        loop.setCrazyJackCheck([&](std::uint64_t steps) {
            checks.push_back(steps);
            EXPECT_EQ(loop.steps(), steps);
        });
        // The probe counts its calls; none are expected within 3,500,000 steps.
        loop.setRealVideoCheck([&] {
            ++probes;
            return false;
        });
        loop.run();
        EXPECT_EQ(loop.steps(), 3'500'000u);
        EXPECT_EQ(checks, (std::vector<std::uint64_t>{0, 1'000'000, 2'000'000, 3'000'000}));
        EXPECT_EQ(probes, 0);
    }
}

// ------------------------------------------------------------ exported functions

// The symbols the shared object's own dynamic symbol table names (nm -D).
std::map<std::string, std::pair<char, std::uint32_t>> nmSymbols() {
    // Each line of the listing is a hexadecimal value, a one-letter nm type and a name; a later
    // duplicate name overwrites the earlier one.
    std::ifstream in(kGuestDir + "rv-library/rv_decoder_lib.syms");
    std::map<std::string, std::pair<char, std::uint32_t>> symbols;
    std::string value, type, name;
    while (in >> value >> type >> name)
        symbols[name] = {type[0], static_cast<std::uint32_t>(std::stoul(value, nullptr, 16))};
    return symbols;
}

TEST(ExportLookup, FindsTheFunctionsOfASharedObjectTheGuestMapped) {
    const auto symbols = nmSymbols();
    // A missing or unreadable listing leaves the map empty, which this assertion reports.
    ASSERT_EQ(symbols.count("RV40toYUV420Transform"), 1u) << "no symbol list";
    ASSERT_EQ(symbols.at("RV40toYUV420Transform").first, 'T');
    ASSERT_EQ(symbols.at("rv40_frames_decoded").first, 'B');

    auto machine = std::make_unique<Machine>();
    // Nothing mapped yet: every page fails to translate or holds no object.
    EXPECT_EQ(findGuestExport(machine->bus, "RV40toYUV420Transform"), 0u);

    ASSERT_TRUE(machine->bus.loadCartridge(kGuestDir + "rv_loader.nand"));
    std::uint32_t marker = 0;
    // Runs up to 30,000,000 steps in chunks of 1,000 and stops once the guest has written the
    // marker word at SDRAM offset 0x100.
    for (std::uint64_t steps = 0; steps < 30'000'000 && marker != 0x600DF00Du; steps += 1000) {
        for (int i = 0; i < 1000; ++i) machine->engine().step(machine->timeline());
        std::memcpy(&marker, machine->bus.sdram() + 0x100, 4);
    }
    ASSERT_EQ(marker, 0x600DF00Du) << "the guest did not map the object";
    ASSERT_NE(machine->state.control & 1u, 0u);

    // The test expects the object loaded at guest address 0x40010000, so each export is that base
    // plus its nm value.
    const std::uint32_t base = 0x40010000;
    EXPECT_EQ(findGuestExport(machine->bus, "RV40toYUV420Transform"),
              base + symbols.at("RV40toYUV420Transform").second);
    EXPECT_EQ(findGuestExport(machine->bus, "RV40toYUV420Init"), base + symbols.at("RV40toYUV420Init").second);
    // Data objects, prefixes, longer names and absent names are not functions.
    for (const char* name :
         {"rv40_frames_decoded", "rv40_version", "RV40toYUV420", "RV40toYUV420TransformX", "clamp", ""}) {
        EXPECT_EQ(findGuestExport(machine->bus, name), 0u) << name;
    }
    // The scan over unmapped pages leaves no fault behind.
    EXPECT_EQ(machine->bus.pendingFaultStatus, 0u);

    // A loader that relocated the dynamic section in place: pointers above
    // the load address are taken as they are.
    std::ifstream so(kGuestDir + "rv-library/rv_decoder_lib.so", std::ios::binary);
    std::vector<std::uint8_t> elf(std::istreambuf_iterator<char>(so), {});
    // 52 bytes is the ELF32 header size, so the header fields read below exist.
    ASSERT_GT(elf.size(), 52u);
    auto word = [&](std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, elf.data() + at, 4);
        return v;
    };
    // e_phoff, the file offset of the program headers, is the word at 28.
    const std::uint32_t phoff = word(28);
    // e_phnum is the 16-bit field at 44; the low half of the little-endian word there holds it.
    const std::uint16_t phnum = static_cast<std::uint16_t>(word(44) & 0xFFFF);
    std::uint32_t dynamic = 0, dynamicSize = 0;
    for (std::uint32_t i = 0; i < phnum; ++i) {
        // Program headers are 32 bytes each; type 2 is PT_DYNAMIC, with p_vaddr at +8 and p_filesz
        // at +16.
        if (word(phoff + i * 32) == 2) dynamic = word(phoff + i * 32 + 8), dynamicSize = word(phoff + i * 32 + 16);
    }
    ASSERT_NE(dynamic, 0u);
    std::uint8_t* mapped = machine->bus.sdram() + 0x1000000 + 0x10000;  // physical 0x31010000
    int relocated = 0;
    // Walks the Elf32_Dyn entries of 8 bytes, a tag then a value, until DT_NULL (tag 0) or the
    // segment's end.
    for (std::uint32_t at = dynamic; at + 8 <= dynamic + dynamicSize; at += 8) {
        std::uint32_t tag, value;
        std::memcpy(&tag, mapped + at, 4);
        std::memcpy(&value, mapped + at + 4, 4);
        if (tag == 0) break;
        // Tags 4, 5 and 6 are DT_HASH, DT_STRTAB and DT_SYMTAB; adding the base rewrites them as
        // an in-place relocating loader would.
        if (tag == 4 || tag == 5 || tag == 6) {
            value += base;
            std::memcpy(mapped + at + 4, &value, 4);
            ++relocated;
        }
    }
    // The object carries exactly these three tags, so any other count means the walk read the
    // wrong bytes.
    ASSERT_EQ(relocated, 3);
    // The lookup still gives the same address, so pointers already above the base are not offset a
    // second time.
    EXPECT_EQ(findGuestExport(machine->bus, "RV40toYUV420Transform"),
              base + symbols.at("RV40toYUV420Transform").second);
}

// ------------------------------------------------------------ the real session

ProcessResult runSessionOn(const fs::path& cart, std::vector<std::string> extra) {
    // Every run gets 3,000,000 steps; the case's options follow the cartridge path.
    std::vector<std::string> args = {ZELMORVANT_BINARY, cart.string(), "--steps", "3000000"};
    args.insert(args.end(), extra.begin(), extra.end());
    return runProcess(args);
}

struct SessionCase {
    const char* label;
    bool flipByte;
    std::vector<std::string> options;
    const char* presetLine;
    // The engine line shows requested and effective engine and whether the title shortcut is on.
    const char* engineLine;
    // The instruction-rate limit is 20 MIPS per unit of ratio: 1 gives 20, 2 gives 40 and 6 gives
    // 120.
    const char* ratioLine;
    const char* firstBlit;  // at the reset IIS rate; the second (44.1 kHz) always runs the guest's code
};

void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.label; }

class KnownTitleSession : public ::testing::TestWithParam<SessionCase> {
protected:
    // Both forced copies are made once for the suite, since each runs the script over 17,301,504
    // bytes.
    static void SetUpTestSuite() {
        dir_ = new testing::TempDir("preset-session");
        wade_ = forcedCopy(dir_->path(), kGuestDir + "title_blit.nand", kWadeCrc, k16M, "wade.nand");
        // Same size and forced CRC as wade_, then the last byte flipped, so the cartridge is no
        // longer recognised.
        changed_ = forcedCopy(dir_->path(), kGuestDir + "title_blit.nand", kWadeCrc, k16M, "changed.nand", true);
    }
    static void TearDownTestSuite() {
        // The folder is owned through the raw pointer and deleted here after the last case.
        delete dir_;
        dir_ = nullptr;
    }
    static testing::TempDir* dir_;
    static fs::path wade_, changed_;
};
testing::TempDir* KnownTitleSession::dir_ = nullptr;
fs::path KnownTitleSession::wade_, KnownTitleSession::changed_;

TEST_P(KnownTitleSession, PrintsThePresetAndRunsTheTitleShortcutOnlyWhereItApplies) {
    const SessionCase c = GetParam();
    const ProcessResult r = runSessionOn(c.flipByte ? changed_ : wade_, c.options);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string& out = r.out;
    EXPECT_NE(out.find(std::string("\n") + c.presetLine + "\n"), std::string::npos) << out;
    // A flipped copy prints another CRC, so the display line is only checked for the unmodified
    // image.
    const std::string crcLine = c.flipByte ? ""
                                           : "[Display] Cartridge CRC32: eba2a2c3; selection: automatic; "
                                             "profile: LCD registers\n";
    if (!c.flipByte) {
        // Requires the display line to follow the preset line directly.
        EXPECT_NE(out.find(c.presetLine + std::string("\n") + crcLine), std::string::npos) << out;
    }
    EXPECT_NE(out.find(std::string("\n") + c.engineLine + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("\n") + c.ratioLine + "\n"), std::string::npos) << out;
    // The reset-rate blit runs natively only when the shortcut is on; the 44.1 kHz blit always
    // runs the guest's code and the guest then prints PASS.
    EXPECT_NE(out.find(std::string("\nblit at reset rate: ") + c.firstBlit + "\nblit at 44.1 kHz: guest\nPASS\n"),
              std::string::npos)
        << out;
}

// The shortcut is on only for the recognised image under the interpreter without --title-blit off;
// --preset off resets the ratio to 1 but keeps the shortcut.
INSTANTIATE_TEST_SUITE_P(
    Runs, KnownTitleSession,
    ::testing::Values(SessionCase{"Interpreter",
                                  false,
                                  {"--engine", "interpreter"},
                                  "[Preset] Wade Hixton's Counter Punch; CPU ratio: 6; selection: automatic",
                                  "[Engine] Requested: interpreter; effective: interpreter; title shortcut: on",
                                  "[Timing] CPU steps per peripheral tick: 6; GUI instruction-rate limit: 120 MIPS",
                                  "native"},
                      SessionCase{"OneByteChanged",
                                  true,
                                  {"--engine", "interpreter"},
                                  "[Preset] Default (unrecognized cartridge); CPU ratio: 1; selection: automatic",
                                  "[Engine] Requested: interpreter; effective: interpreter; title shortcut: off",
                                  "[Timing] CPU steps per peripheral tick: 1; GUI instruction-rate limit: 20 MIPS",
                                  "guest"},
                      SessionCase{"NativeEngine",
                                  false,
                                  {},
                                  "[Preset] Wade Hixton's Counter Punch; CPU ratio: 6; selection: automatic",
                                  "[Engine] Requested: jit; effective: jit_hybrid; title shortcut: off",
                                  "[Timing] CPU steps per peripheral tick: 6; GUI instruction-rate limit: 120 MIPS",
                                  "guest"},
                      SessionCase{"TitleBlitOff",
                                  false,
                                  {"--engine", "interpreter", "--title-blit", "off"},
                                  "[Preset] Wade Hixton's Counter Punch; CPU ratio: 6; selection: automatic",
                                  "[Engine] Requested: interpreter; effective: interpreter; title shortcut: off",
                                  "[Timing] CPU steps per peripheral tick: 6; GUI instruction-rate limit: 120 MIPS",
                                  "guest"},
                      SessionCase{"PresetOff",
                                  false,
                                  {"--engine", "interpreter", "--preset", "off"},
                                  "[Preset] Standard; CPU ratio: 1; selection: disabled",
                                  "[Engine] Requested: interpreter; effective: interpreter; title shortcut: on",
                                  "[Timing] CPU steps per peripheral tick: 1; GUI instruction-rate limit: 20 MIPS",
                                  "native"},
                      SessionCase{"ExplicitRatioWins",
                                  false,
                                  {"--engine", "interpreter", "--cpu-steps-per-tick", "2"},
                                  "[Preset] Manual CPU ratio; CPU ratio: 2; selection: automatic",
                                  "[Engine] Requested: interpreter; effective: interpreter; title shortcut: on",
                                  "[Timing] CPU steps per peripheral tick: 2; GUI instruction-rate limit: 40 MIPS",
                                  "native"}),
    [](const auto& info) { return std::string(info.param.label); });

// A video title's image (its length, its CRC-32 forced) in a window on SDL's
// dummy driver: the session takes frames from complete sweeps at once.
TEST(KnownVideoTitle, RunsWithItsRatioAndCompleteSweepsInAWindow) {
    testing::TempDir dir("preset-video");
    constexpr std::uint32_t kGormitiVideoCrc = 0xB0B98AD1;
    // 0x2100000 = 34,603,008 bytes with a video row's CRC, so this copy is identified as that
    // video title.
    const fs::path video = forcedCopy(dir.path(), kGuestDir + "title_blit.nand", kGormitiVideoCrc, 0x2100000, "v.nand");
    const fs::path changed =
        forcedCopy(dir.path(), kGuestDir + "title_blit.nand", kGormitiVideoCrc, 0x2100000, "c.nand", true);
    ::setenv("SDL_VIDEODRIVER", "dummy", 1);
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    ::setenv("ZELMORVANT_SETTINGS_PATH", (dir.path() / "windows.ini").c_str(), 1);
    const std::string sweepsLine = "[Display] Identified video cartridge: complete native video sweeps enabled.\n";
    for (const fs::path& cart : {video, changed}) {
        const bool known = cart == video;
        SCOPED_TRACE(known ? "forced CRC" : "one byte changed");
        // timeout stops the session after 300 seconds and kills it 10 seconds later; the test's
        // folder is the working directory.
        const ProcessResult r =
            runProcess({"/usr/bin/timeout", "-k", "10", "300", ZELMORVANT_BINARY, cart.string(), "--engine",
                        "interpreter", "--gui", "--exit-on-limit", "--clock-mips", "0", "--steps", "2000000"},
                       dir.path().string());
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // That message on stderr would mean no window opened on the dummy driver, so the window
        // path went untested.
        ASSERT_EQ(r.err.find("falling back to headless"), std::string::npos) << r.err;
        EXPECT_NE(
            r.out.find(known ? "\n[Preset] Gormiti: 2 episodi (Video); CPU ratio: 3; selection: automatic\n"
                             : "\n[Preset] Default (unrecognized cartridge); CPU ratio: 1; selection: automatic\n"),
            std::string::npos)
            << r.out;
        // The complete-sweeps line appears for the recognised copy only.
        EXPECT_EQ(r.out.find(sweepsLine) != std::string::npos, known) << r.out;
        // The recognised copy runs at its table ratio of 3, the flipped one at the default 1.
        EXPECT_NE(r.out.find(known ? "[Timing] CPU steps per peripheral tick: 3;"
                                   : "[Timing] CPU steps per peripheral tick: 1;"),
                  std::string::npos);
    }
    ::unsetenv("SDL_VIDEODRIVER");
    ::unsetenv("SDL_AUDIODRIVER");
    ::unsetenv("ZELMORVANT_SETTINGS_PATH");
}

}  // namespace
}  // namespace zelmorvant
