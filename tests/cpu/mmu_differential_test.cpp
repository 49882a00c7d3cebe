// Page tables built in guest memory and walked by both the bus and Unicorn
// (ARM926): sections, coarse tables with small and large pages, and
// translation faults. Every physical word holds a value derived from its
// address, so a load tells which page the walk reached.
//
// Compared only where the two are meant to agree: privileged reads with AP 1
// to 3 and every domain set to client. Unicorn does not check user-mode
// permissions, and this system ignores domains, grants privileged access
// with AP 0, treats tiny-page descriptors in coarse tables as small pages and
// falls back to a fixed map; mmu_translation_test.cpp checks those rules.
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include "bus/bus.h"
#include "cpu/arm920t.h"

namespace zelmorvant {
namespace {

constexpr u32 kSdram = 0x30000000;
constexpr u32 kTtb = 0x30F00000;
constexpr u32 kCoarseTables = 0x30F10000;  // 1 KiB each
constexpr u32 kTargetFirstMb = 0x301;      // physical megabytes pages may point at
constexpr u32 kTargetMbs = 14;
constexpr u32 kVirtualBase = 0x40000000;  // 16 MiB of virtual space under test
constexpr u32 kVirtualMbs = 16;
constexpr u32 kCode = 0x30000000;

u32 pattern(u32 physical) { return (physical * 2654435761u) ^ 0x5BD1E995u; }

struct Image {
    std::vector<u8> bytes = std::vector<u8>(0x01000000);  // the low 16 MiB of SDRAM
    void put(u32 physical, u32 value) { std::memcpy(&bytes[physical - kSdram], &value, 4); }
};

// Random tables over the virtual window; returns the image with the tables,
// the code that switches the MMU on, and the address pattern everywhere else.
const Image& patternImage() {
    static const Image image = [] {
        Image filled;
        for (u32 mb = kTargetFirstMb; mb < kTargetFirstMb + kTargetMbs; ++mb) {
            for (u32 off = 0; off < 0x100000; off += 4) filled.put(mb << 20 | off, pattern(mb << 20 | off));
        }
        return filled;
    }();
    return image;
}

Image buildImage(std::mt19937& rng) {
    Image image = patternImage();
    // Code runs from an identity section.
    image.put(kTtb + (kCode >> 20) * 4, kCode | 3u << 10 | 0x12);
    auto ap = [&] { return 1 + rng() % 3; };
    auto targetMb = [&] { return kTargetFirstMb + rng() % kTargetMbs; };
    for (u32 i = 0; i < kVirtualMbs; ++i) {
        const u32 descriptorAddress = kTtb + ((kVirtualBase >> 20) + i) * 4;
        const u32 domain = rng() % 16;
        switch (rng() % 4) {
            case 0:
                image.put(descriptorAddress, 0);  // translation fault
                break;
            case 1: image.put(descriptorAddress, targetMb() << 20 | ap() << 10 | domain << 5 | 0x12); break;
            default: {
                const u32 table = kCoarseTables + i * 0x400;
                image.put(descriptorAddress, table | domain << 5 | 0x11);
                for (u32 entry = 0; entry < 256;) {
                    const u32 kind = rng() % 5;
                    if (kind == 0) {
                        image.put(table + entry * 4, 0);
                        ++entry;
                    } else if (kind <= 2 || (entry & 15) != 0) {
                        const u32 aps = ap() | ap() << 2 | ap() << 4 | ap() << 6;
                        const u32 page = targetMb() << 20 | (rng() & 0xFF) << 12;
                        image.put(table + entry * 4, page | aps << 4 | 2);
                        ++entry;
                    } else {
                        // Large page: the same descriptor in sixteen consecutive entries.
                        const u32 aps = ap() | ap() << 2 | ap() << 4 | ap() << 6;
                        const u32 page = targetMb() << 20 | (rng() & 0xF) << 16;
                        for (u32 k = 0; k < 16; ++k) image.put(table + (entry + k) * 4, page | aps << 4 | 1);
                        entry += 16;
                    }
                }
                break;
            }
        }
    }
    // MCR p15 c3 (all client), c2, then c1 with the MMU on; the probe load follows.
    const u32 code[] = {
        0xEE031F10,  // MCR p15, 0, r1, c3, c0, 0
        0xEE022F10,  // MCR p15, 0, r2, c2, c0, 0
        0xEE013F10,  // MCR p15, 0, r3, c1, c0, 0
        0xE1A00000,  // NOP
        0xE5904000,  // LDR r4, [r0]
        0xE1A00000,
    };
    for (u32 i = 0; i < 6; ++i) image.put(kCode + 4 * i, code[i]);
    return image;
}

constexpr u32 kProbe = kCode + 16;

class UnicornMmu {
public:
    explicit UnicornMmu(const Image& image) {
        EXPECT_EQ(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc_), UC_ERR_OK);
        uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_926);
        uc_mem_map(uc_, kSdram, 0x02000000, UC_PROT_ALL);
        // Unicorn checks virtual addresses against its memory list before the
        // MMU translates them, so the virtual window needs a (never read) mapping.
        uc_mem_map(uc_, kVirtualBase, kVirtualMbs << 20, UC_PROT_ALL);
        uc_mem_write(uc_, kSdram, image.bytes.data(), image.bytes.size());
        uc_hook_add(uc_, &hook_, UC_HOOK_INTR, reinterpret_cast<void*>(&UnicornMmu::onException), this, 1, 0);
        const u32 cpsr = 0xD3, domains = 0x55555555, ttb = kTtb, control = 0x71;
        uc_reg_write(uc_, UC_ARM_REG_CPSR, &cpsr);
        uc_reg_write(uc_, UC_ARM_REG_R1, &domains);
        uc_reg_write(uc_, UC_ARM_REG_R2, &ttb);
        uc_reg_write(uc_, UC_ARM_REG_R3, &control);
        EXPECT_EQ(uc_emu_start(uc_, kCode, kProbe, 0, 10), UC_ERR_OK);
    }
    ~UnicornMmu() { uc_close(uc_); }

    // Privileged word load; false when it raised a data abort.
    bool load(u32 virt, u32& value) {
        aborted_ = false;
        uc_reg_write(uc_, UC_ARM_REG_R0, &virt);
        uc_emu_start(uc_, kProbe, kProbe + 4, 0, 1);
        uc_reg_read(uc_, UC_ARM_REG_R4, &value);
        return !aborted_;
    }

private:
    static void onException(uc_engine* uc, u32 intno, void* self) {
        static_cast<UnicornMmu*>(self)->aborted_ = intno == 4;  // EXCP_DATA_ABORT
        uc_emu_stop(uc);
    }

    uc_engine* uc_ = nullptr;
    uc_hook hook_{};
    bool aborted_ = false;
};

TEST(MmuDifferential, PrivilegedLoadsThroughRandomTables) {
    for (u32 seed = 1; seed <= 12; ++seed) {
        std::mt19937 rng(seed);
        const Image image = buildImage(rng);
        UnicornMmu oracle(image);

        auto bus = std::make_unique<Bus>();
        ARM920T cpu(*bus);
        std::memcpy(bus->sdram(), image.bytes.data(), image.bytes.size());
        ARM920TState& s = cpu.state();
        s.r[1] = 0x55555555;
        s.r[2] = kTtb;
        s.r[3] = 0x71;
        s.r[15] = kCode;
        for (int i = 0; i < 4; ++i) cpu.step(0);
        ASSERT_TRUE(bus->mmu.enabled);

        int agreedFaults = 0, agreedLoads = 0;
        for (int probe = 0; probe < 400; ++probe) {
            const u32 virt = kVirtualBase + (rng() % (kVirtualMbs << 20) & ~3u);
            u32 want = 0;
            const bool oracleOk = oracle.load(virt, want);
            const u32 got = bus->read32(virt);
            const u32 status = bus->pendingFaultStatus;
            bus->clearPendingFault();
            ASSERT_EQ(status == 0, oracleOk)
                << "seed " << seed << " virtual " << std::hex << virt << " status " << status;
            if (oracleOk) {
                ASSERT_EQ(got, want) << "seed " << seed << " virtual " << std::hex << virt;
                ++agreedLoads;
            } else {
                EXPECT_TRUE(status == 5 || status == 7) << status;
                ++agreedFaults;
            }
        }
        // Both outcomes must actually occur for the comparison to mean something.
        EXPECT_GT(agreedLoads, 0);
        EXPECT_GT(agreedFaults, 0);
    }
}

}  // namespace
}  // namespace zelmorvant
