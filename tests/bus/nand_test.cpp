/*
 * Drives NandFlash through its byte-wide command, address and data interface and checks what a bus
 * read would return. Each test loads an image with setImage, sends a command and its address
 * cycles through readCommand, then pulls bytes one at a time with readBytes. Expected bytes are
 * slices of the same image. Spare areas are either copied from a 528-byte-page image or built from
 * pageEcc plus 0xFF padding for a 512-byte-page image. Boot-block copy, SDRAM preload and file
 * loading are checked against the same two layouts, and the file tests use a per-test folder that
 * the fixture creates and deletes.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <random>
#include <sstream>
#include <vector>

#include "bus/nand.h"

namespace zelmorvant {
namespace {

// kData is the data part of a page and kRaw is a whole page with its spare area; the tests treat
// kRaw - kData as the 16 spare bytes (6 ECC bytes plus 10 bytes of 0xFF).
constexpr std::size_t kData = NandFlash::kDataBytes;
constexpr std::size_t kRaw = NandFlash::kRawPageBytes;

// A given seed always yields the same bytes, so expected values can be sliced from the very image
// that was loaded; each byte keeps only the low 8 bits of an mt19937 draw.
std::vector<std::uint8_t> randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

// Six spare bytes for one 512-byte data block: the 3-byte code of bytes 0..255 followed by the
// code of bytes 256..511, the order a synthesized spare is expected to start with.
std::array<std::uint8_t, 6> pageEcc(const std::uint8_t* data) {
    std::array<std::uint8_t, 6> e{};
    calculateNandEcc256(data, e.data());
    calculateNandEcc256(data + 256, e.data() + 3);
    return e;
}

// Sends the command, then each address cycle in the order given; an empty list sends the command
// alone.
void readCommand(NandFlash& nand, std::uint8_t command, std::initializer_list<std::uint8_t> cycles) {
    nand.writeCommand(command);
    for (std::uint8_t a : cycles) nand.writeAddress(a);
}

// readByte returns a 32-bit value, and each one is checked to fit in a byte before it is narrowed,
// so a wider value fails the test instead of being truncated silently.
std::vector<std::uint8_t> readBytes(NandFlash& nand, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) {
        const std::uint32_t v = nand.readByte();
        EXPECT_LE(v, 0xFFu);
        b = static_cast<std::uint8_t>(v);
    }
    return out;
}

// Copies n bytes starting at from; the caller keeps from + n within v.
std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& v, std::size_t from, std::size_t n) {
    return {v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(from + n)};
}

// One image length, with the layout, page count and ID device code it should produce.
struct LayoutCase {
    std::size_t length;
    bool raw;
    std::size_t pages;
    std::uint8_t deviceCode;
};

class NandLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(NandLayout, DetectsLayoutAndAnswersReadId) {
    const LayoutCase& c = GetParam();
    NandFlash nand;
    nand.setImage(std::vector<std::uint8_t>(c.length));
    EXPECT_EQ(nand.raw(), c.raw);
    EXPECT_EQ(nand.pageCount(), c.pages);

    // Only the second ID byte depends on the image size; the other four are the same in every
    // case.
    readCommand(nand, 0x90, {0x00});
    EXPECT_EQ(readBytes(nand, 5), (std::vector<std::uint8_t>{0x98, c.deviceCode, 0x00, 0xFF, 0xFF}));
    nand.writeAddress(0x00);  // a new address cycle restarts the sequence
    EXPECT_EQ(readBytes(nand, 2), (std::vector<std::uint8_t>{0x98, c.deviceCode}));
}

// 16,777,216 is 32,768 pages of 512 and 17,301,504 is 32,768 pages of 528, which is how raw is
// told apart. 31,457,281 is 61,440 pages of 512 plus one byte, and that trailing byte is left out
// of the count. 270,336 equals both 512 x 528 and 528 x 512, and in that case raw is chosen.
INSTANTIATE_TEST_SUITE_P(Sizes, NandLayout,
                         ::testing::Values(LayoutCase{16'777'216, false, 32'768, 0x73},  // 16 MB flat
                                           LayoutCase{17'301'504, true, 32'768, 0x73},   // 16 MB raw
                                           LayoutCase{31'457'281, false, 61'440, 0x75},  // just above the 0x73 limit
                                           LayoutCase{68'157'440, false, 133'120, 0x75},
                                           LayoutCase{69'206'016, true, 131'072, 0x76},  // 64 MB raw
                                           LayoutCase{270'336, true, 512, 0x73}));       // multiple of 512 and 528

TEST(Nand, RawReadRunsThroughStoredSpareIntoNextPage) {
    const auto image = randomBytes(8 * kRaw, 1);
    NandFlash nand;
    nand.setImage(image);
    // Column 0, then the page number over three cycles with the low byte first: page 5.
    readCommand(nand, 0x00, {0x00, 0x05, 0x00, 0x00});
    const auto got = readBytes(nand, kRaw + 1);
    EXPECT_EQ(slice(got, 0, kRaw), slice(image, 5 * kRaw, kRaw));
    // The 529th byte shows that reading past the stored spare continues at column 0 of page 6.
    EXPECT_EQ(got[kRaw], image[6 * kRaw]);
}

TEST(Nand, FlatReadRunsThroughSynthesizedSpareIntoNextPage) {
    const auto image = randomBytes(8 * kData, 2);
    NandFlash nand;
    nand.setImage(image);
    // A 512-byte-page image stores no spare, so after page 5's data come its six computed ECC
    // bytes, then ten bytes of 0xFF, then page 6.
    readCommand(nand, 0x00, {0x00, 0x05, 0x00, 0x00});
    const auto got = readBytes(nand, kRaw + 1);
    EXPECT_EQ(slice(got, 0, kData), slice(image, 5 * kData, kData));
    const auto ecc = pageEcc(image.data() + 5 * kData);
    EXPECT_EQ(slice(got, kData, 6), std::vector<std::uint8_t>(ecc.begin(), ecc.end()));
    EXPECT_EQ(slice(got, kData + 6, 10), std::vector<std::uint8_t>(10, 0xFF));
    EXPECT_EQ(got[kRaw], image[6 * kData]);
}

TEST(Nand, SecondHalfReadStartsAtColumn256PlusAddress) {
    for (bool raw : {true, false}) {
        const std::size_t stride = raw ? kRaw : kData;
        const auto image = randomBytes(8 * stride, 3);
        NandFlash nand;
        nand.setImage(image);
        // Command 0x01 adds 256 to the column cycle: 0x10 + 256 = 272 within page 5, in both
        // layouts, because that offset stays inside the data area.
        readCommand(nand, 0x01, {0x10, 0x05, 0x00, 0x00});
        EXPECT_EQ(nand.readByte(), image[5 * stride + 272]) << (raw ? "raw" : "flat");
        // Without a column cycle the command alone selects column 256.
        readCommand(nand, 0x01, {});
        // image[256] is offset 256 of page 0, so the page chosen by the previous command is not
        // kept.
        EXPECT_EQ(nand.readByte(), image[256]) << (raw ? "raw" : "flat");
    }
}

TEST(Nand, FlatSpareReadGivesEccThenNextPage) {
    const auto image = randomBytes(8 * kData, 4);
    NandFlash nand;
    nand.setImage(image);
    // Here the spare command takes no column cycle: three page cycles select page 5, and reading
    // starts at spare byte 0.
    readCommand(nand, 0x50, {0x05, 0x00, 0x00});
    const auto got = readBytes(nand, 17);
    const auto ecc5 = pageEcc(image.data() + 5 * kData);
    EXPECT_EQ(slice(got, 0, 6), std::vector<std::uint8_t>(ecc5.begin(), ecc5.end()));
    EXPECT_EQ(slice(got, 6, 10), std::vector<std::uint8_t>(10, 0xFF));
    // The 17th byte is the first ECC byte of page 6, so spare reads step from one spare area to
    // the next without passing through page 6's data.
    EXPECT_EQ(got[16], pageEcc(image.data() + 6 * kData)[0]);
}

TEST(Nand, SpareModeColumnBeyondSpareAreaReadsFF) {
    // A program command after the spare command keeps spare mode but takes a column cycle.
    const auto image = randomBytes(8 * kData, 16);
    NandFlash nand;
    nand.setImage(image);
    nand.writeCommand(0x50);
    // The column cycle 0x40 is 64, past page 2's 16 spare bytes, so the first read yields 0xFF and
    // the next one moves on to page 3.
    readCommand(nand, 0x80, {0x40, 0x02, 0x00, 0x00});
    EXPECT_EQ(nand.readByte(), 0xFFu);
    EXPECT_EQ(nand.readByte(), pageEcc(image.data() + 3 * kData)[0]) << "continues at the next page's spare";
}

TEST(Nand, RawSpareChoosesStoredOrSynthesizedBytes) {
    auto image = randomBytes(4 * kRaw, 5);
    std::fill_n(image.begin() + 1 * kRaw + kData, 16, 0xFF);
    image[1 * kRaw + kData + 5] = 0x00;                       // page 1: one stored byte differs from 0xFF
    std::fill_n(image.begin() + 2 * kRaw + kData, 16, 0xFF);  // page 2: erased spare
    NandFlash nand;
    nand.setImage(image);

    // A single spare byte other than 0xFF is enough for all 16 stored bytes to be served
    // unchanged.
    readCommand(nand, 0x50, {0x01, 0x00, 0x00});
    EXPECT_EQ(readBytes(nand, 16), slice(image, 1 * kRaw + kData, 16)) << "stored spare";

    // An all-0xFF stored spare is replaced by page 2's ECC and 0xFF padding, and the spare command
    // and a full-page read must return the same bytes.
    const auto ecc2 = pageEcc(image.data() + 2 * kRaw);
    std::vector<std::uint8_t> synthesized(16, 0xFF);
    std::copy(ecc2.begin(), ecc2.end(), synthesized.begin());
    readCommand(nand, 0x50, {0x02, 0x00, 0x00});
    EXPECT_EQ(readBytes(nand, 16), synthesized) << "erased spare, spare command";
    readCommand(nand, 0x00, {0x00, 0x02, 0x00, 0x00});
    EXPECT_EQ(slice(readBytes(nand, kRaw), kData, 16), synthesized) << "erased spare, read command";
}

TEST(Nand, RawReadBeyondImageGivesFF) {
    const auto image = randomBytes(4 * kRaw, 6);
    NandFlash nand;
    nand.setImage(image);
    readCommand(nand, 0x00, {0x00, 0x03, 0x00, 0x00});
    EXPECT_EQ(readBytes(nand, kRaw), slice(image, 3 * kRaw, kRaw));
    // The image holds only pages 0..3, so continuing past page 3 reaches page 4, which reads as
    // 0xFF.
    EXPECT_EQ(readBytes(nand, kRaw), std::vector<std::uint8_t>(kRaw, 0xFF));
    readCommand(nand, 0x50, {0x00, 0x00, 0x01});  // page 0x10000
    EXPECT_EQ(readBytes(nand, 16), std::vector<std::uint8_t>(16, 0xFF));
}

TEST(Nand, FlatPageCutByEndOfImage) {
    // 2 x 512 + 100 = 1,124 bytes is not a multiple of 528, so the image is flat and page 2 has
    // only 100 data bytes.
    const auto image = randomBytes(2 * kData + 100, 8);
    NandFlash nand;
    nand.setImage(image);
    ASSERT_FALSE(nand.raw());
    readCommand(nand, 0x00, {0x00, 0x02, 0x00, 0x00});
    const auto got = readBytes(nand, kRaw);
    EXPECT_EQ(slice(got, 0, 100), slice(image, 2 * kData, 100));
    // Missing data and the spare of a page whose data is incomplete read 0xFF.
    EXPECT_EQ(slice(got, 100, kRaw - 100), std::vector<std::uint8_t>(kRaw - 100, 0xFF));
}

TEST(Nand, NothingToServeReadsFF) {
    NandFlash empty;
    empty.setImage({});
    // With no image loaded, even read ID yields 0xFF.
    for (std::uint8_t command : {0x00, 0x50, 0x90}) {
        readCommand(empty, command, {0, 0, 0, 0});
        EXPECT_EQ(empty.readByte(), 0xFFu) << "command " << int(command);
    }

    NandFlash nand;
    nand.setImage(randomBytes(4 * kData, 9));
    EXPECT_EQ(nand.readByte(), 0xFFu) << "no read command after construction";
    // A read is set up first, so the 0xFF that follows shows the reset cancelled it.
    readCommand(nand, 0x00, {0x00, 0x00, 0x00, 0x00});
    nand.writeCommand(0xFF);  // reset
    EXPECT_EQ(nand.readByte(), 0xFFu);
}

TEST(Nand, ProgramAndEraseCommandsLeaveImageUnchanged) {
    const auto image = randomBytes(4 * kRaw, 10);
    NandFlash nand;
    nand.setImage(image);
    readCommand(nand, 0x80, {0x00, 0x01, 0x00, 0x00});  // serial data input
    nand.writeCommand(0x10);                            // program
    readCommand(nand, 0x60, {0x01, 0x00, 0x00});        // block erase setup
    nand.writeCommand(0xD0);                            // erase
    nand.writeCommand(0x70);                            // status
    // Program and erase sequences are accepted but the image is never written, and a read issued
    // after them still returns page 1 as loaded.
    EXPECT_EQ(nand.image(), image);
    readCommand(nand, 0x00, {0x00, 0x01, 0x00, 0x00});
    EXPECT_EQ(readBytes(nand, kRaw), slice(image, kRaw, kRaw));
}

TEST(Nand, BootCopySkipsSpareAndStopsAtEndOfImage) {
    const auto raw = randomBytes(10 * kRaw, 11);
    NandFlash nand;
    nand.setImage(raw);
    std::vector<std::uint8_t> sram(NandFlash::kBootBytes, 0xEE);
    nand.copyBootBlock(sram.data());
    // Each page contributes only its first kData bytes, so the 16-byte spares of the raw image
    // never reach SRAM.
    for (std::size_t k = 0; k < 8; ++k) EXPECT_EQ(slice(sram, k * kData, kData), slice(raw, k * kRaw, kData)) << k;

    const auto flat = randomBytes(3 * kData + 20, 12);
    nand.setImage(flat);
    std::fill(sram.begin(), sram.end(), 0xEE);
    // Three full pages and 20 bytes: the partial fourth page is not copied at all, and everything
    // from 3 x kData onward keeps the 0xEE fill.
    nand.copyBootBlock(sram.data());
    EXPECT_EQ(slice(sram, 0, 3 * kData), slice(flat, 0, 3 * kData));
    EXPECT_EQ(slice(sram, 3 * kData, NandFlash::kBootBytes - 3 * kData),
              std::vector<std::uint8_t>(NandFlash::kBootBytes - 3 * kData, 0xEE));
}

TEST(Nand, SdramPreloadNeedsFiveHundredTwelvePages) {
    std::vector<std::uint8_t> sdram(0x320000, 0);
    NandFlash nand;
    // 511 pages is one short of the 512 needed, so the preload leaves SDRAM untouched.
    nand.setImage(randomBytes(511 * kData, 13));
    nand.preloadSdram(sdram.data());
    EXPECT_EQ(sdram, std::vector<std::uint8_t>(0x320000, 0));

    // The same NandFlash is reused for both layouts, so each setImage call has to detect raw or
    // flat again.
    for (bool raw : {true, false}) {
        const std::size_t stride = raw ? kRaw : kData;
        const auto image = randomBytes(512 * stride, 14);
        nand.setImage(image);
        ASSERT_EQ(nand.raw(), raw);
        std::fill(sdram.begin(), sdram.end(), 0);
        nand.preloadSdram(sdram.data());
        std::vector<std::uint8_t> expected;
        // Pages 384..511, the last 128 of 512, give 128 x 512 = 0x10000 bytes; this block is
        // expected at 0x300000 and again at 0x310000, while the byte just below 0x300000 stays
        // zero.
        for (std::size_t k = 0; k < 128; ++k) {
            const auto page = slice(image, (384 + k) * stride, kData);
            expected.insert(expected.end(), page.begin(), page.end());
        }
        EXPECT_EQ(slice(sdram, 0x300000, 0x10000), expected);
        EXPECT_EQ(slice(sdram, 0x310000, 0x10000), expected);
        EXPECT_EQ(sdram[0x2FFFFF], 0);
    }
}

class NandFile : public ::testing::Test {
protected:
    // One folder per test: ctest runs the tests of this fixture in parallel.
    std::filesystem::path dir;
    void SetUp() override {
        dir = std::filesystem::path(ZELMORVANT_TEST_BINARY_DIR) /
              (std::string("nand_file_test_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path write(const char* name, const std::vector<std::uint8_t>& bytes) {
        const auto path = dir / name;
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before its path is returned.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
};

TEST_F(NandFile, LoadPrintsSizeAndFormat) {
    struct Case {
        std::size_t length;
        std::string format;
    };
    // 1,572,864 bytes is 3,072 pages of 512 and not a multiple of 528; 2,000 x 528 = 1,056,000
    // bytes prints as 1.0 MB. Both cases overwrite the same file name.
    for (const Case& c : {Case{3 * 1048576 / 2, "Flat 512-byte pages Total Pages: 3072"},
                          Case{2000 * kRaw, "Raw 528-byte pages (512 Data + 16 OOB) Total Pages: 2000"}}) {
        const auto bytes = randomBytes(c.length, 15);
        const auto path = write("cart.bin", bytes);
        NandFlash nand;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(nand.load(path.string()));
        const std::string out = testing::internal::GetCapturedStdout();
        std::ostringstream mb;
        // The size in MB is length / 1,048,576 with one fixed decimal; for example, 1,572,864
        // bytes gives 1.5.
        mb << std::fixed << std::setprecision(1) << c.length / 1048576.0;
        EXPECT_EQ(out, "[Bus] Loaded NAND Cartridge: " + path.string() + " (" + std::to_string(c.length) + " bytes / " +
                           mb.str() + " MB)\n[Bus] NAND Format: " + c.format + "\n");
        EXPECT_EQ(nand.image(), bytes);
    }
}

TEST_F(NandFile, UnopenablePathReportsError) {
    // A file that does not exist and the test folder itself both fail to open, and in either case
    // the image stays empty.
    for (const auto& path : {dir / "missing.nand", dir}) {
        NandFlash nand;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(nand.load(path.string()));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[Bus] Error: Could not open cartridge file: " + path.string() + "\n");
        EXPECT_EQ(nand.size(), 0u);
    }
}

}  // namespace
}  // namespace zelmorvant
