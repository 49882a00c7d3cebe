// The MMIO access profile: what counts (guest accesses through every width
// and path, counted per containing word), what does not (host inspection,
// the bus's own reads, a switched-off profile), the auto-reload write of
// DMA channel 2, counting before a write acts, reset, and the CSV file.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace zelmorvant {
namespace {

namespace fs = std::filesystem;
using zelmorvant::testing::readFileText;
using zelmorvant::testing::TempDir;

using Counts = std::map<u32, std::pair<u64, u64>>;  // address -> (reads, writes)

Counts countsOf(const Bus& bus) {
    Counts out;
    for (const auto& [address, c] : bus.mmioProfile.counters()) out[address] = {c.reads, c.writes};
    return out;
}

// ---- What one guest access counts ------------------------------------------------

struct AccessCase {
    const char* name;
    std::function<void(Bus&)> access;
    Counts expected;
};

void PrintTo(const AccessCase& c, std::ostream* os) { *os << c.name; }

class MmioProfileAccess : public ::testing::TestWithParam<AccessCase> {};

TEST_P(MmioProfileAccess, CountsUnderTheContainingWordOncePerRegisterCall) {
    const AccessCase& c = GetParam();
    Bus bus;
    bus.mmioProfileEnabled = true;
    c.access(bus);  // MMU off: virtual addresses are physical
    EXPECT_EQ(countsOf(bus), c.expected);

    // The same access with the switch off leaves no trace.
    Bus quiet;
    c.access(quiet);
    EXPECT_TRUE(quiet.mmioProfile.counters().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Widths, MmioProfileAccess,
    ::testing::Values(
        AccessCase{"WordRead", [](Bus& b) { (void)b.read32(0x4A000010); }, {{0x4A000010, {1, 0}}}},
        AccessCase{"ByteReadOfLaneOne", [](Bus& b) { (void)b.read8(0x4A000011); }, {{0x4A000010, {1, 0}}}},
        // A halfword read is two byte reads of the containing word.
        AccessCase{"HalfwordRead", [](Bus& b) { (void)b.read16(0x4A000012); }, {{0x4A000010, {2, 0}}}},
        AccessCase{"WordWrite", [](Bus& b) { b.write32(0x51000024, 7); }, {{0x51000024, {0, 1}}}},
        // A byte write is a read-modify-write of the word.
        AccessCase{"ByteWrite", [](Bus& b) { b.write8(0x51000025, 7); }, {{0x51000024, {1, 1}}}},
        AccessCase{"HalfwordWrite", [](Bus& b) { b.write16(0x51000026, 7); }, {{0x51000024, {2, 2}}}},
        // Addresses the bus has no device for are counted like any other.
        AccessCase{"UnmappedRegister",
                   [](Bus& b) {
                       (void)b.read32(0x5B000000);
                       b.write32(0x5B000000, 1);
                       b.write32(0x5B000000, 2);
                   },
                   {{0x5B000000, {1, 2}}}},
        // A word access hands its address over as it is, aligned or not.
        AccessCase{"UnalignedWordRead", [](Bus& b) { (void)b.read32(0x56000016); }, {{0x56000016, {1, 0}}}},
        // The NAND data port is read byte by byte from the chip, never through
        // the register path; writes of the word do go through it.
        AccessCase{"NandDataPort",
                   [](Bus& b) {
                       (void)b.read8(Bus::kNandData);
                       (void)b.read32(Bus::kNandData);
                       b.write32(Bus::kNandData, 0);
                   },
                   {{Bus::kNandData, {0, 1}}}},
        // Inspection on the guest's behalf reads the register as the guest would.
        AccessCase{"Peek",
                   [](Bus& b) {
                       u32 word = 0;
                       u8 byte = 0;
                       ASSERT_TRUE(b.peek32(0x4A000008, word));
                       ASSERT_TRUE(b.peek8(0x4A00000B, byte));
                   },
                   {{0x4A000008, {2, 0}}}},
        // Memory is not device-register space.
        AccessCase{"SdramAndBootSram",
                   [](Bus& b) {
                       b.write32(0x30000000, 1);
                       (void)b.read32(0x30000000);
                       (void)b.read8(0x100);
                   },
                   {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MmioProfile, HostInspectionAndTheBusesOwnReadsAreNotCounted) {
    Bus bus;
    bus.mmioProfileEnabled = true;
    for (u32 address : {0x4A000010u, 0x4C000004u, 0x51000040u, 0x55000000u, 0x5B000000u}) {
        (void)bus.readMmio(address, false);
    }
    (void)bus.registerValue(0x4D000000);
    // Button presses and frame-capture refreshes read registers of their own.
    bus.setButtonMask(0x1F);
    bus.setButtonMask(0);
    bus.refreshHostFrameCapture();
    bus.tick(1000);
    EXPECT_TRUE(bus.mmioProfile.counters().empty());

    (void)bus.readMmio(0x4A000010, true);
    EXPECT_EQ(countsOf(bus), (Counts{{0x4A000010, {1, 0}}}));
}

TEST(MmioProfile, ResetEmptiesTheTableButLeavesTheSwitch) {
    Bus bus;
    bus.mmioProfileEnabled = true;
    bus.write32(0x4A000008, 0xFFFFFFFF);
    ASSERT_FALSE(bus.mmioProfile.counters().empty());
    bus.reset();
    EXPECT_TRUE(bus.mmioProfile.counters().empty());
    bus.write32(0x4A000008, 0);
    EXPECT_EQ(countsOf(bus), (Counts{{0x4A000008, {0, 1}}}));
}

// ---- DMA channel 2 -----------------------------------------------------------------

constexpr u32 kSrcpnd = 0x4A000000, kIntpnd = 0x4A000010;
constexpr u32 kMpllcon = 0x4C000004;
constexpr u32 kIiscon = 0x55000000, kIismod = 0x55000004, kIisfifo = 0x55000010;
constexpr u32 kDisrc2 = 0x4B000080, kDisrcc2 = 0x4B000084, kDidst2 = 0x4B000088, kDidstc2 = 0x4B00008C,
              kDcon2 = 0x4B000090, kDmasktrig2 = 0x4B0000A0;
constexpr u32 kDma2Bit = 1u << 19;

// Starts a halfword transfer of `count` samples from SDRAM into the IIS FIFO.
void startTransfer(Bus& bus, u32 count, bool autoReload) {
    bus.writeMmio(kIismod, 0x80 | 0x8);  // transmit, 16-bit
    bus.writeMmio(kIiscon, 0x23);        // on, prescaler, transmit DMA
    bus.writeMmio(kDisrc2, 0x30100000);
    bus.writeMmio(kDisrcc2, 0);
    bus.writeMmio(kDidst2, kIisfifo);
    bus.writeMmio(kDidstc2, 1);
    bus.writeMmio(kDcon2, count | (1u << 20) | (autoReload ? 0 : 1u << 22));
    bus.writeMmio(kDmasktrig2, 2);
}

void runToDmaInterrupt(Bus& bus) {
    for (u64 elapsed = 0; (bus.registerValue(kSrcpnd) & kDma2Bit) == 0; elapsed += 20000) {
        ASSERT_LT(elapsed, 400'000'000u) << "no DMA interrupt";
        bus.tick(bus.ticksUntilEvent());
    }
}

TEST(MmioProfile, AutoReloadRestartCountsAsAWriteOfTheTrigger) {
    Bus bus;
    bus.mmioProfileEnabled = true;
    startTransfer(bus, 400, true);
    for (int transfer = 1; transfer <= 3; ++transfer) {
        runToDmaInterrupt(bus);
        // The guest's own trigger write plus one restart per finished transfer.
        EXPECT_EQ(bus.mmioProfile.counters().at(kDmasktrig2).writes, 1u + transfer);
        bus.writeMmio(kSrcpnd, kDma2Bit);
        bus.writeMmio(kIntpnd, bus.registerValue(kIntpnd));
    }
    // Without auto-reload the channel stops and nothing more is written.
    bus.writeMmio(kDcon2, 400 | (1u << 20) | (1u << 22));
    runToDmaInterrupt(bus);
    EXPECT_EQ(bus.mmioProfile.counters().at(kDmasktrig2).writes, 4u);
    EXPECT_FALSE(bus.dma2.active);
}

TEST(MmioProfile, AWriteIsCountedBeforeItActs) {
    // A clock write hands the pending samples to the sink before the new
    // clock applies: the sink already sees the write in the table.
    Bus bus;
    bus.mmioProfileEnabled = true;
    std::vector<u64> mpllconWritesSeenBySink;
    bus.setAudioSink([&](const std::int16_t*, std::size_t) {
        const auto& counters = bus.mmioProfile.counters();
        const auto it = counters.find(kMpllcon);
        mpllconWritesSeenBySink.push_back(it == counters.end() ? 0 : it->second.writes);
    });
    startTransfer(bus, 4096, false);
    while (bus.dma2.pending.size() < 2) bus.tick(bus.ticksUntilEvent());
    mpllconWritesSeenBySink.clear();
    bus.writeMmio(kMpllcon, 0x5C080);
    ASSERT_EQ(mpllconWritesSeenBySink.size(), 1u);
    EXPECT_EQ(mpllconWritesSeenBySink[0], 1u);
}

// ---- The CSV file ------------------------------------------------------------------

TEST(MmioProfile, CsvHasTheHeaderAndOneLinePerAddressInIncreasingOrder) {
    TempDir dir("mmio-csv");
    Bus bus;
    bus.mmioProfileEnabled = true;
    const std::string empty = (dir.path() / "empty.csv").string();
    ASSERT_TRUE(bus.saveMmioProfile(empty));
    EXPECT_EQ(readFileText(empty), "physical_address,guest_reads,guest_writes\n");

    // Touched in decreasing address order; listed in increasing order.
    bus.write32(0x5B000000, 1);
    bus.write32(0x5600001C, 1);
    for (int i = 0; i < 12; ++i) (void)bus.read32(0x5600001C);
    bus.write32(0x4A000010, 0);
    (void)bus.read8(0x4A000011);
    bus.write32(0x48000000, 0);
    const std::string path = (dir.path() / "profile.csv").string();
    ASSERT_TRUE(bus.saveMmioProfile(path));
    EXPECT_EQ(readFileText(path), "physical_address,guest_reads,guest_writes\n"
                                  "0x48000000,0,1\n"
                                  "0x4a000010,1,1\n"
                                  "0x5600001c,12,1\n"
                                  "0x5b000000,0,1\n");

    // An existing file is replaced, not appended to.
    bus.reset();
    ASSERT_TRUE(bus.saveMmioProfile(path));
    EXPECT_EQ(readFileText(path), "physical_address,guest_reads,guest_writes\n");

    EXPECT_FALSE(bus.saveMmioProfile((dir.path() / "missing" / "profile.csv").string()));
    EXPECT_FALSE(bus.saveMmioProfile(dir.path().string()));
}

}  // namespace
}  // namespace zelmorvant
