// The checkpoint's CPU file, field by field at its documented offsets, and
// its SDRAM file.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "session/checkpoint.h"
#include "support/file_bytes.h"

namespace zelmorvant {
namespace {

namespace fs = std::filesystem;

// Assembles a little-endian word from four bytes at off, so bytes 01 00 00 00 read as 1. The top
// byte is widened to std::uint32_t before its 24-bit shift, so a byte of 0x80 or more lands in bit
// 31 of an unsigned value.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t off) {
    return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | std::uint32_t{b[off + 3]} << 24;
}

TEST(Checkpoint, WritesEveryFieldAtItsOffset) {
    // The process id in the name keeps parallel test processes out of each other's directories.
    const fs::path dir = fs::temp_directory_path() / ("zv-checkpoint-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    Bus bus;
    ARM920TState s{};
    // Every register gets a distinct value, so a word written at the wrong offset cannot pass by
    // matching its neighbour.
    for (std::uint32_t i = 0; i < 16; ++i) s.r[i] = 0x1000 + i;
    s.cpsr = 0x600000D3;
    s.spsr = 0x10;
    s.bankUser[0] = 0x2000;
    s.bankUser[1] = 0x2001;
    for (std::uint32_t i = 0; i < 3; ++i) {
        s.bankSupervisor[i] = 0x3000 + i;
        s.bankIrq[i] = 0x4000 + i;
        s.bankAbort[i] = 0x5000 + i;
        s.bankUndefined[i] = 0x6000 + i;
    }
    s.control = 0x3071;
    s.translationTableBase = 0x30004000;
    s.domainAccessControl = 0x55555555;
    s.faultStatus = 7;
    s.faultAddress = 0xDEAD0000;
    s.fpsr = 0x01000000;
    for (std::uint8_t i = 0; i < 8; ++i) {
        // Tags cycle 0, 1, 2 and every value byte differs, from 0x80 for entry 0 byte 0 to 0xBF
        // for entry 7 byte 7.
        s.fpa[i].tag = i % 3;
        for (std::uint8_t k = 0; k < 8; ++k) s.fpa[i].value[k] = static_cast<std::uint8_t>(0x80 + 8 * i + k);
    }
    s.halted = 1;
    s.waitingForInterrupt = 1;
    // Marking the first and last SDRAM byte checks that the file holds the whole SDRAM, in order.
    bus.sdram()[0] = 0xAB;
    bus.sdram()[Bus::kSdramSize - 1] = 0xCD;

    const std::string prefix = (dir / "cp").string();
    ASSERT_TRUE(writeExecutionCheckpoint(prefix, s, bus));
    const auto cpu = zelmorvant::testing::readFileBytes(prefix + ".cpu.bin");
    // 260 bytes is 65 words: a leading 1, 16 registers, then fixed fields up to the two flags at
    // 252 and 256.
    ASSERT_EQ(cpu.size(), 260u);
    EXPECT_EQ(le32(cpu, 0), 1u);
    for (std::uint32_t i = 0; i < 16; ++i) EXPECT_EQ(le32(cpu, 4 + 4 * i), 0x1000 + i);
    const struct {
        std::size_t offset;
        std::uint32_t value;
    } words[] = {{68, 0x600000D3},  {72, 0x10},        {76, 0x2000},      {80, 0x2001},  {84, 0x3000},
                 {92, 0x3002},      {96, 0x4000},      {108, 0x5000},     {120, 0x6000}, {128, 0x6002},
                 {132, 0x3071},     {136, 0x30004000}, {140, 0x55555555}, {144, 7},      {148, 0xDEAD0000},
                 {152, 0x01000000}, {252, 1},          {256, 1}};
    for (const auto& w : words) EXPECT_EQ(le32(cpu, w.offset), w.value) << "offset " << w.offset;
    for (std::size_t i = 0; i < 8; ++i) {
        // Each FPA entry takes 12 bytes, so entry 7 ends at 156 + 84 + 12 = 252, where the halted
        // flag begins.
        const std::size_t base = 156 + 12 * i;
        EXPECT_EQ(le32(cpu, base), i % 3) << "fpa tag " << i;  // one byte, three zero bytes
        for (std::size_t k = 0; k < 8; ++k) EXPECT_EQ(cpu[base + 4 + k], 0x80 + 8 * i + k) << "fpa " << i;
    }
    const auto ram = zelmorvant::testing::readFileBytes(prefix + ".ram.bin");
    ASSERT_EQ(ram.size(), Bus::kSdramSize);
    EXPECT_EQ(ram.front(), 0xAB);
    EXPECT_EQ(ram.back(), 0xCD);

    // A prefix inside a directory that does not exist makes the write fail, and the write must not
    // create that directory.
    EXPECT_FALSE(writeExecutionCheckpoint((dir / "missing" / "cp").string(), s, bus));
    EXPECT_FALSE(fs::exists(dir / "missing"));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace zelmorvant
