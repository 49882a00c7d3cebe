/*
 * Loads generated cartridge images into a Bus and checks the NAND path. loadCartridge reports the
 * page format, copies the first boot bytes into boot SRAM and preloads two frame areas. Reset
 * recopies the boot pages without the preload, and a missing file fails with a message. The guest
 * then drives the chip through the NFCMD, NFADDR and NFDATA registers. Program and erase sequences
 * change neither what is read back nor the file on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "bus/bus.h"

namespace zelmorvant {
namespace {

constexpr u32 kNfconf = 0x4E000000, kNfcmd = 0x4E000004, kNfaddr = 0x4E000008, kNfdata = 0x4E00000C,
              kNfstat = 0x4E000010, kNfecc = 0x4E000014;

// Each test writes its cartridge into its own folder, removed in TearDown.
class BusNand : public ::testing::Test {
protected:
    // One folder per test: ctest runs the tests of this fixture in parallel.
    std::filesystem::path dir;
    Bus bus;

    void SetUp() override {
        dir = std::filesystem::path(ZELMORVANT_TEST_BINARY_DIR) /
              (std::string("bus_nand_test_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // The generator is seeded from the image size, so the same size always gives the same bytes.
    std::vector<u8> makeImage(std::size_t pages, std::size_t stride) {
        std::mt19937 rng(static_cast<unsigned>(pages * stride));
        std::vector<u8> image(pages * stride);
        for (auto& b : image) b = static_cast<u8>(rng());
        return image;
    }
    // The image is always written as cart.nand in the test's folder.
    std::filesystem::path write(const std::vector<u8>& image) {
        const auto path = dir / "cart.nand";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        return path;
    }
    std::vector<u8> fileBytes(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

TEST_F(BusNand, LoadFillsSteppingstoneAndFramePreload) {
    // 600 pages of 528 bytes are reported as raw pages with 16 OOB bytes each.
    const auto image = makeImage(600, 528);
    const auto path = write(image);
    // Loading must raise codeGeneration above its previous value.
    const u64 generation = bus.codeGeneration;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(bus.loadCartridge(path.string()));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Bus] NAND Format: Raw 528-byte pages (512 Data + 16 OOB) Total Pages: 600\n"),
              std::string::npos);
    EXPECT_TRUE(
        out.ends_with("[Bus] Steppingstone: Autonomously loaded first 4096 boot bytes into SRAM at 0x00000000.\n"));
    EXPECT_GT(bus.codeGeneration, generation);

    // Eight pages of 512 data bytes fill the 4096 boot bytes. SRAM offset 512k maps to image
    // offset 528k, skipping each page's OOB.
    for (u32 k = 0; k < 8; ++k)
        EXPECT_TRUE(std::equal(bus.bootSram() + 512 * k, bus.bootSram() + 512 * (k + 1), image.begin() + 528 * k)) << k;
    // Both frame areas hold pages from 384 onward. The words at pages 0 and 127 of the area are
    // compared as little-endian words of the image.
    for (u32 frame : {0x30300000u, 0x30310000u}) {
        for (u32 k : {0u, 127u}) {
            const std::size_t source = (384 + k) * 528;
            EXPECT_EQ(bus.read32PhysSlow(frame + 512 * k),
                      image[source] | image[source + 1] << 8 | image[source + 2] << 16 | u32(image[source + 3]) << 24);
        }
    }

    // Reset clears SDRAM and copies the boot pages again, without the preload.
    bus.bootSram()[0] ^= 0xFF;
    bus.reset();
    // Reset restores the flipped boot byte from the cartridge.
    EXPECT_EQ(bus.bootSram()[0], image[0]);
    // The preloaded frame data is gone after reset.
    EXPECT_EQ(bus.read32PhysSlow(0x30300000), 0u);
}

TEST_F(BusNand, UnreadableCartridgeFails) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(bus.loadCartridge((dir / "absent.nand").string()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Bus] Error: Could not open cartridge file: " + (dir / "absent.nand").string() + "\n");
}

TEST_F(BusNand, GuestDrivesTheChipThroughRegisters) {
    // 16 pages of 512 bytes with no OOB.
    const auto image = makeImage(16, 512);
    const auto path = write(image);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(bus.loadCartridge(path.string()));
    testing::internal::GetCapturedStdout();

    // NFSTAT reads 1, and a write does not change that.
    EXPECT_EQ(bus.readMmio(kNfstat, true), 1u);
    bus.writeMmio(kNfstat, 0);
    EXPECT_EQ(bus.readMmio(kNfstat, true), 1u) << "always ready";
    bus.writeMmio(kNfconf, 0x8000F830);
    bus.writeMmio(kNfecc, 0x123456);
    EXPECT_EQ(bus.readMmio(kNfconf, true), 0x8000F830u);
    EXPECT_EQ(bus.readMmio(kNfecc, true), 0x123456u);

    // Word writes of the command and address registers, then byte-path writes.
    bus.writeMmio(kNfcmd, 0x00);
    // Only the low byte of each word counts: column 4 and page 3. The data read below therefore
    // starts at image[3 × 512 + 4].
    for (u32 a : {0x04u, 0x03u, 0x00u, 0x00u}) bus.writeMmio(kNfaddr, 0xFFFFFF00u | a);
    // After these word writes, NFCMD and NFADDR both read back 0.
    EXPECT_EQ(bus.readMmio(kNfcmd, true), 0u);
    EXPECT_EQ(bus.readMmio(kNfaddr, true), 0u);
    EXPECT_EQ(bus.read32PhysSlow(kNfdata), image[3 * 512 + 4]) << "one byte per access, whatever the width";
    EXPECT_EQ(bus.read8PhysSlow(kNfdata), image[3 * 512 + 5]);
    bus.writeMmio(kNfdata, 0xAA);  // discarded
    EXPECT_EQ(bus.readMmio(kNfdata, true), image[3 * 512 + 6]);

    // Byte writes of command 0x90 and address 0 are followed by two fixed bytes from NFDATA.
    bus.write8PhysSlow(kNfcmd, 0x90);
    bus.write8PhysSlow(kNfaddr, 0x00);
    EXPECT_EQ(bus.readMmio(kNfcmd, true), 0x90u);
    EXPECT_EQ(bus.read8PhysSlow(kNfdata), 0x98u);
    EXPECT_EQ(bus.read8PhysSlow(kNfdata), 0x73u);

    // Program and erase sequences change neither the chip's data nor the file.
    bus.writeMmio(kNfcmd, 0x80);
    for (u32 a : {0u, 3u, 0u, 0u}) bus.writeMmio(kNfaddr, a);
    for (int i = 0; i < 512; ++i) bus.writeMmio(kNfdata, 0);
    bus.writeMmio(kNfcmd, 0x10);
    bus.writeMmio(kNfcmd, 0x60);
    for (u32 a : {0u, 0u, 0u}) bus.writeMmio(kNfaddr, a);
    bus.writeMmio(kNfcmd, 0xD0);
    bus.writeMmio(kNfcmd, 0x00);
    for (u32 a : {0u, 3u, 0u, 0u}) bus.writeMmio(kNfaddr, a);
    EXPECT_EQ(bus.readMmio(kNfdata, true), image[3 * 512]);
    // The file on disk is unchanged too.
    EXPECT_EQ(fileBytes(path), image);

    bus.reset();
    EXPECT_EQ(bus.readMmio(kNfconf, true), 0u);
    EXPECT_EQ(bus.readMmio(kNfcmd, true), 0u);
    EXPECT_EQ(bus.readMmio(kNfdata, true), 0xFFu) << "no read command after reset";
}

}  // namespace
}  // namespace zelmorvant
