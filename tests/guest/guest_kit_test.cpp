// Checks the guest kit on its own, before any emulator is involved:
// the cartridge builder's image layout (against zlib's CRC-32 and a
// table-driven NAND ECC written here), its error handling, and the boot
// loader plus runtime running under Unicorn with a minimal NAND/UART model.

#include <gtest/gtest.h>
#include <unicorn/unicorn.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Paths to the cartridge builder tool, the boot loader binary and the directory of built
// cartridges, all given as preprocessor macros.
const std::string kBuilder = CARTRIDGE_BUILDER;
const std::string kBootBin = GUEST_BOOT_BIN;
const fs::path kCartDir = GUEST_CARTRIDGE_DIR;

// Reads the whole file in binary mode; a file that cannot be opened yields an empty vector, which
// the boot tests check for.
std::vector<std::uint8_t> readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeAll(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Little-endian 32-bit read with no bounds check, so off + 3 must lie inside b; the top byte is
// widened first because a byte of 0x80 or more shifted left by 24 as an int would overflow.
std::uint32_t word(const std::vector<std::uint8_t>& b, std::size_t off) {
    return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | std::uint32_t{b[off + 3]} << 24;
}

// Table-driven form of the small-page ECC: the entry for a byte holds its six
// column parities (masks 0x55, 0xAA, 0x33, 0xCC, 0x0F, 0xF0) and, in bit 6,
// its overall parity.
std::array<std::uint8_t, 3> referenceEcc(const std::uint8_t* d) {
    // Built once, on the first call. For example, byte 0x01 is odd under masks 0x55, 0x33 and 0x0F
    // and odd overall, so its entry has bits 0, 2, 4 and 6 set: 0x55.
    static const std::array<std::uint8_t, 256> table = [] {
        std::array<std::uint8_t, 256> t{};
        const int masks[6] = {0x55, 0xAA, 0x33, 0xCC, 0x0F, 0xF0};
        for (int b = 0; b < 256; ++b) {
            int e = 0;
            for (int k = 0; k < 6; ++k) e |= (__builtin_popcount(b & masks[k]) & 1) << k;
            e |= (__builtin_popcount(b) & 1) << 6;
            t[b] = static_cast<std::uint8_t>(e);
        }
        return t;
    }();
    // r1 XORs together the column parities of all 256 bytes. For each byte of odd parity, its
    // index goes into r3 and its complement into r2, so r2 and r3 together pick out a single odd
    // line. All three are inverted, and only their low eight bits are kept.
    unsigned r1 = 0, r2 = 0, r3 = 0;
    for (unsigned i = 0; i < 256; ++i) {
        const std::uint8_t t = table[d[i]];
        r1 ^= t & 0x3F;
        if (t & 0x40) {
            r2 ^= ~i;
            r3 ^= i;
        }
    }
    return {static_cast<std::uint8_t>(~r1), static_cast<std::uint8_t>(~r2), static_cast<std::uint8_t>(~r3)};
}

using zelmorvant::testing::TempDir;

// Wraps a path in single quotes so that the shell passed by std::system keeps a path with spaces
// as one word.
std::string quoted(const std::string& s) {
    std::string q;
    q.reserve(s.size() + 2);
    q.push_back('\'');
    q.append(s);
    q.push_back('\'');
    return q;
}

// Result of one builder run: its exit status, and whatever it wrote to stderr.
struct ToolRun {
    int exitCode;
    std::string err;
};

// Only stderr is captured, into stderr.txt in the test's directory, which each run overwrites. If
// the process did not exit normally, for example on a signal, the exit code is reported as -1.
ToolRun runBuilder(const TempDir& dir, const std::string& args) {
    const fs::path errFile = dir.path() / "stderr.txt";
    const std::string cmd = quoted(kBuilder) + " " + args + " 2>" + quoted(errFile.string());
    const int status = std::system(cmd.c_str());
    auto err = readAll(errFile);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, std::string(err.begin(), err.end())};
}

TEST(NandEccReference, MatchesKnownVectors) {
    // The reference ECC above is itself checked against published values.
    std::array<std::uint8_t, 256> half{};
    EXPECT_EQ(referenceEcc(half.data()), (std::array<std::uint8_t, 3>{0xFF, 0xFF, 0xFF}));
    // Byte 3 = 0x01 has table entry 0x55, so r1 = 0x15 and the first ECC byte is 0xEA. r2 = ~3
    // gives 0x03 once inverted, and r3 = 3 gives 0xFC.
    half[3] = 0x01;
    EXPECT_EQ(referenceEcc(half.data()), (std::array<std::uint8_t, 3>{0xEA, 0x03, 0xFC}));
}

// minPages 0 means no --pages option is passed. expectedPages counts pages of the format's own
// size.
struct LayoutCase {
    const char* format;
    std::size_t payloadBytes;
    std::size_t minPages;
    std::size_t expectedPages;
};

class CartridgeLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(CartridgeLayout, PlacesBootHeaderPayloadAndSpare) {
    const LayoutCase c = GetParam();
    TempDir dir;
    std::vector<std::uint8_t> payload(c.payloadBytes);
    // Each 256-byte block is the first block plus its block number, so no two halves are alike,
    // and data or ECC taken from the wrong half would not match.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
    writeAll(dir.path() / "payload.bin", payload);
    const fs::path out = dir.path() / "cart.nand";
    std::string args = "--boot " + quoted(kBootBin) + " --payload " + quoted((dir.path() / "payload.bin").string()) +
                       " --format " + c.format + " --load 0x30100000 --entry 0x30100010 -o " + quoted(out.string());
    if (c.minPages) args += " --pages " + std::to_string(c.minPages);
    const ToolRun run = runBuilder(dir, args);
    ASSERT_EQ(run.exitCode, 0) << run.err;

    const auto image = readAll(out);
    const bool raw = std::string(c.format) == "raw";
    // Raw pages carry 512 data bytes and 16 spare bytes; flat pages are data only.
    const std::size_t pageSize = raw ? 528 : 512;
    ASSERT_EQ(image.size(), c.expectedPages * pageSize);
    // A flat image must never look raw to a loader that tests L mod 528.
    EXPECT_EQ(image.size() % 528 == 0, raw);

    // Points at the data area of page p, so in raw images the spare bytes are stepped over.
    auto pageData = [&](std::size_t p) { return image.data() + p * pageSize; };
    const auto boot = readAll(kBootBin);
    // The boot loader fills the data areas of pages 0 to 7, at most 4096 bytes.
    for (std::size_t i = 0; i < boot.size(); ++i) {
        ASSERT_EQ(pageData(i / 512)[i % 512], boot[i]) << "boot byte " << i;
    }
    // Page 8 holds the header: a magic word, the load address, the payload length, the entry
    // point, and zlib's CRC-32 of the payload with seed 0.
    std::vector<std::uint8_t> header(pageData(8), pageData(8) + 512);
    EXPECT_EQ(word(header, 0), 0x544C505Au);
    EXPECT_EQ(word(header, 4), 0x30100000u);
    EXPECT_EQ(word(header, 8), payload.size());
    EXPECT_EQ(word(header, 12), 0x30100010u);
    EXPECT_EQ(word(header, 16), crc32(0L, payload.data(), static_cast<uInt>(payload.size())));
    for (std::size_t i = 0; i < payload.size(); ++i) {
        ASSERT_EQ(pageData(9 + i / 512)[i % 512], payload[i]) << "payload byte " << i;
    }
    // Only data bytes are counted here. For raw with a 1000-byte payload, the payload ends at 4608
    // + 1000 = 5608, so bytes 5608 to 5631 of page 10 must be 0xFF.
    const std::size_t payloadEnd = 9 * 512 + payload.size();
    for (std::size_t i = payloadEnd; i < c.expectedPages * 512; ++i) {
        ASSERT_EQ(pageData(i / 512)[i % 512], 0xFF) << "padding byte " << i;
    }
    // Each spare area holds the ECC of the first 256 data bytes in bytes 0 to 2, that of the
    // second 256 in bytes 3 to 5, and 0xFF in the rest.
    if (raw) {
        for (std::size_t p = 0; p < c.expectedPages; ++p) {
            const std::uint8_t* spare = pageData(p) + 512;
            const auto lo = referenceEcc(pageData(p));
            const auto hi = referenceEcc(pageData(p) + 256);
            for (int k = 0; k < 3; ++k) {
                ASSERT_EQ(spare[k], lo[k]) << "page " << p;
                ASSERT_EQ(spare[3 + k], hi[k]) << "page " << p;
            }
            for (int k = 6; k < 16; ++k) ASSERT_EQ(spare[k], 0xFF) << "page " << p;
        }
    }
}

// A raw image of 1000 bytes needs 9 + ceil(1000 / 512) = 11 pages. In the last case, 33 x 512 = 32
// x 528, so the builder must go to 34 pages to stay unlike a raw image.
INSTANTIATE_TEST_SUITE_P(Formats, CartridgeLayout,
                         ::testing::Values(LayoutCase{"raw", 1000, 0, 11},    // 8 boot + header + 2 payload pages
                                           LayoutCase{"flat", 1024, 0, 11},   // payload ends on a page boundary
                                           LayoutCase{"raw", 100, 64, 64},    // padded to a minimum size
                                           LayoutCase{"flat", 100, 33, 34}),  // 33 x 512 is a multiple of 528
                         [](const auto& info) {
                             // Names each case by format, payload length and minimum pages, for
                             // example raw_1000_0.
                             return std::string(info.param.format) + "_" + std::to_string(info.param.payloadBytes) +
                                    "_" + std::to_string(info.param.minPages);
                         });

struct BadArgsCase {
    const char* name;
    std::string args;
    std::string messagePart;
};

// Each case must exit with status 1, mention messagePart on stderr, and leave no file behind under
// either output name. The oversized boot file is 4097 bytes, one more than eight 512-byte pages
// hold.
TEST(CartridgeBuilder, RejectsBadInputWithOneLineAndNoImage) {
    TempDir dir;
    writeAll(dir.path() / "payload.bin", std::vector<std::uint8_t>(64, 0xAB));
    writeAll(dir.path() / "empty.bin", {});
    writeAll(dir.path() / "bigboot.bin", std::vector<std::uint8_t>(4097, 0));
    const std::string p = quoted((dir.path() / "payload.bin").string());
    const std::string b = quoted(kBootBin);
    const std::string out = quoted((dir.path() / "out.nand").string());
    const BadArgsCase cases[] = {
        {"boot too big", "--boot " + quoted((dir.path() / "bigboot.bin").string()) + " --payload " + p + " -o " + out,
         "4096"},
        {"empty payload", "--boot " + b + " --payload " + quoted((dir.path() / "empty.bin").string()) + " -o " + out,
         "payload is empty"},
        {"missing payload", "--boot " + b + " --payload " + quoted((dir.path() / "nope.bin").string()) + " -o " + out,
         "cannot read payload"},
        {"unknown format", "--boot " + b + " --payload " + p + " --format zip -o " + out, "unknown format"},
        {"load outside SDRAM", "--boot " + b + " --payload " + p + " --load 0x1000 -o " + out, "fit SDRAM"},
        {"load past SDRAM end", "--boot " + b + " --payload " + p + " --load 0x31FFFFF0 -o " + out, "fit SDRAM"},
        {"entry outside", "--boot " + b + " --payload " + p + " --entry 0x30000000 -o " + out, "entry point"},
        {"bad number", "--boot " + b + " --payload " + p + " --load 12abc -o " + out, "bad number"},
        {"no output", "--boot " + b + " --payload " + p, "required"},
    };
    // All cases share one directory, so an output file left by any case also fails every case
    // after it.
    for (const auto& c : cases) {
        const ToolRun run = runBuilder(dir, c.args);
        EXPECT_EQ(run.exitCode, 1) << c.name;
        EXPECT_NE(run.err.find(c.messagePart), std::string::npos) << c.name << ": " << run.err;
        EXPECT_FALSE(fs::exists(dir.path() / "out.nand")) << c.name;
        EXPECT_FALSE(fs::exists(dir.path() / "out.nand.tmp")) << c.name;
    }
}

// --- Boot loader and runtime under Unicorn ---------------------------------
// A deliberately small model of what the guest touches: a read-only
// small-page NAND that answers command 0x00 with four address cycles and
// streams data then spare bytes (spare synthesized from the data for flat
// images), UART0 transmit with an always-empty transmitter, and plain storage
// for every other register.

struct MiniSoc {
    // column, page and addrCycle make up the NAND read pointer. console collects every UART byte,
    // and uc is kept so a write can stop emulation.
    std::vector<std::uint8_t> image;
    bool raw = false;
    std::uint32_t column = 0, page = 0, addrCycle = 0;
    std::string console;
    uc_engine* uc = nullptr;

    // Returns the byte under the pointer, then advances it, wrapping to the next page after 528
    // bytes, so one read command streams data and spare page after page. Bytes past the image read
    // as erased 0xFF. For flat images, spare bytes 0 to 5 are computed from the page's data and
    // the rest read as 0xFF.
    std::uint8_t nandByte() {
        const std::size_t pageSize = raw ? 528 : 512;
        std::uint8_t v = 0xFF;
        const std::size_t base = std::size_t{page} * pageSize;
        if (column < 512) {
            if (base + column < image.size()) v = image[base + column];
        } else if (raw) {
            if (base + column < image.size()) v = image[base + column];
        } else if (base + 512 <= image.size()) {
            const std::size_t j = column - 512;
            if (j < 6) v = referenceEcc(image.data() + base + (j < 3 ? 0 : 256))[j % 3];
        }
        if (++column == 528) {
            column = 0;
            ++page;
        }
        return v;
    }
};

// offset is relative to the mapped window at 0x48000000. Only the NAND data and status registers
// and the UART status register answer; every other read gives 0.
std::uint64_t mmioRead(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
    auto* soc = static_cast<MiniSoc*>(user);
    const std::uint64_t addr = 0x48000000 + offset;
    if (addr == 0x4E00000C) return soc->nandByte();
    if (addr == 0x4E000010) return 1;  // NFSTAT: ready
    if (addr == 0x50000010) return 6;  // UTRSTAT0: transmitter empty
    return 0;
}

// Any write to the NAND command register restarts addressing at page 0, column 0. Address cycles
// set the column, then the page's low, middle and high bytes, and further cycles are ignored:
// cycles 00 09 00 00 select page 9, column 0. Emulation stops at the end of a line once the
// console ends in PASS or contains FAIL; other writes are dropped.
void mmioWrite(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user) {
    auto* soc = static_cast<MiniSoc*>(user);
    const std::uint64_t addr = 0x48000000 + offset;
    if (addr == 0x4E000004) {
        soc->column = soc->page = soc->addrCycle = 0;
    } else if (addr == 0x4E000008) {
        const std::uint32_t a = value & 0xFF;
        switch (soc->addrCycle++) {
            case 0: soc->column = a; break;
            case 1: soc->page |= a; break;
            case 2: soc->page |= a << 8; break;
            case 3: soc->page |= a << 16; break;
            default: break;
        }
    } else if (addr == 0x50000020) {
        soc->console.push_back(static_cast<char>(value & 0xFF));
        const auto& c = soc->console;
        if ((c.size() >= 5 && c.compare(c.size() - 5, 5, "PASS\n") == 0) || c.find("FAIL") != std::string::npos) {
            if (c.back() == '\n') uc_emu_stop(soc->uc);
        }
    }
}

// The format is judged by size modulo 528, relying on the rule that flat images are never a
// multiple of 528.
std::string bootUnderUnicorn(const std::vector<std::uint8_t>& image) {
    MiniSoc soc;
    soc.image = image;
    soc.raw = image.size() % 528 == 0;
    EXPECT_EQ(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &soc.uc), UC_ERR_OK);
    uc_ctl_set_cpu_model(soc.uc, UC_CPU_ARM_926);
    uc_mem_map(soc.uc, 0, 0x1000, UC_PROT_ALL);
    // 4 KiB at address 0 for the boot copy, 32 MiB of SDRAM at 0x30000000, and one MMIO window for
    // all peripherals.
    uc_mem_map(soc.uc, 0x30000000, 0x2000000, UC_PROT_ALL);
    uc_mmio_map(soc.uc, 0x48000000, 0x14000000, mmioRead, &soc, mmioWrite, &soc);
    // The chip's boot copy: the data of the first eight pages into the Steppingstone.
    const std::size_t pageSize = soc.raw ? 528 : 512;
    for (std::size_t p = 0; p < 8 && p * pageSize + 512 <= image.size(); ++p) {
        uc_mem_write(soc.uc, p * 512, image.data() + p * pageSize, 512);
    }
    // Runs from address 0 with no time limit, capped at 50 million instructions, unless the UART
    // handler stops it first.
    const uc_err err = uc_emu_start(soc.uc, 0, 0xFFFFFFFF, 0, 50'000'000);
    EXPECT_EQ(err, UC_ERR_OK) << uc_strerror(err);
    uc_close(soc.uc);
    return soc.console;
}

struct BootCase {
    const char* cartridge;
};

class BootUnderUnicorn : public ::testing::TestWithParam<BootCase> {};

// The loader's line ends in a carriage return and newline; the payload's lines end in a bare
// newline.
TEST_P(BootUnderUnicorn, LoadsPayloadAndRunsItToPass) {
    const auto image = readAll(kCartDir / GetParam().cartridge);
    ASSERT_FALSE(image.empty());
    const std::string console = bootUnderUnicorn(image);
    EXPECT_NE(console.find("boot: loading "), std::string::npos) << console;
    EXPECT_NE(console.find(" bytes to 30008000\r\nhello from SDRAM\nPASS\n"), std::string::npos) << console;
}

// Test names are the file names up to the first dot: hello and hello_flat.
INSTANTIATE_TEST_SUITE_P(Cartridges, BootUnderUnicorn,
                         ::testing::Values(BootCase{"hello.nand"}, BootCase{"hello_flat.nand"}), [](const auto& info) {
                             std::string n = info.param.cartridge;
                             return n.substr(0, n.find('.'));
                         });

// Only the raw image is used, since only raw images store an ECC that corrupted data can disagree
// with.
TEST(BootLoader, RefusesCorruptPayloads) {
    const auto good = readAll(kCartDir / "hello.nand");
    ASSERT_EQ(good.size() % 528, 0u);
    struct Corruption {
        const char* name;
        std::size_t offset;
        std::string expected;
    } cases[] = {
        // A flipped data bit no longer matches the stored ECC of its page.
        {"payload data", 9 * 528 + 40, "boot: FAIL ecc page 00000009"},
        // A damaged spare byte is caught the same way.
        {"spare byte", 10 * 528 + 512 + 4, "boot: FAIL ecc page 0000000a"},
        // The header's magic word.
        {"header magic", 8 * 528 + 0, "boot: FAIL ecc page 00000008"},
    };
    for (const auto& c : cases) {
        auto image = good;
        // XOR with 0x10 flips a single bit. Offset 10 x 528 + 516 is the second half's third ECC
        // byte on page 10.
        image[c.offset] ^= 0x10;
        const std::string console = bootUnderUnicorn(image);
        EXPECT_NE(console.find(c.expected), std::string::npos) << c.name << ": " << console;
        EXPECT_EQ(console.find("PASS"), std::string::npos) << c.name;
    }
    // With the page's ECC made consistent again the CRC-32 still catches it.
    auto image = good;
    image[9 * 528 + 40] ^= 0x10;
    const auto lo = referenceEcc(image.data() + 9 * 528);
    std::copy(lo.begin(), lo.end(), image.begin() + 9 * 528 + 512);
    const std::string console = bootUnderUnicorn(image);
    EXPECT_NE(console.find("boot: FAIL crc "), std::string::npos) << console;
}

}  // namespace
