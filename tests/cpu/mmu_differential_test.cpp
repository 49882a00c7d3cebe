// Page tables built in guest memory and walked by both the processor and
// Unicorn (ARM926, the nearest ARMv5 core it models): sections, coarse tables
// with small and large pages, every AP value, every domain setting (no
// access, client, reserved, manager), the S and R bits of CP15 c1,
// privileged and user-mode loads and stores of words and bytes. Every
// physical word holds a value derived from its address, so a load tells
// which page the walk reached, and after the stores both memories must match.
//
// Unicorn swallows the exceptions it reports to hooks, so it never writes
// CP15 c5/c6; the fault status is read from its behaviour instead. An access
// that still aborts with every domain set to manager failed its translation;
// otherwise exactly one domain, set to manager, lets it through: that is the
// domain in the status, and the domain's own setting tells a domain fault
// (no access, reserved) from a permission fault (client). Whether the walk
// stopped at a section or a page is the one thing taken from the tables the
// test wrote, and the fault address is the access's own address.
//
// Left out where the ARM920T and Unicorn part ways:
// - A coarse-table entry in a no-access domain whose second-level descriptor
//   is invalid: the ARM920T fetches that descriptor before checking the
//   domain and reports a page translation fault, QEMU checks the domain
//   first. The all-manager retry above gives the hardware's answer.
// - The domain field of a section translation fault, which the ARM920T
//   leaves undefined: only the status bits are compared there.
// - S and R both set (reserved on ARMv4/v5), tiny-page descriptors in
//   coarse tables (unpredictable on ARMv5; QEMU faults) and fine tables,
//   which this system leaves to its fixed map (mmu_translation_test.cpp).
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <set>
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
constexpr u32 kCodeDomain = 15;  // always manager, so the code itself never faults

// Fault status codes (FSR bits 0-3).
constexpr u32 kSectionTranslation = 5, kPageTranslation = 7;
constexpr u32 kSectionDomain = 9, kPageDomain = 11;
constexpr u32 kSectionPermission = 13, kPagePermission = 15;

enum class Access : u8 { Ldr, Str, Ldrb, Strb, Any };
enum class Modes : u8 { Privileged, User, Both };
enum class Domains : u8 {
    Client,
    Manager,
    Mixed,  // every domain but the code's drawn from no access, client, reserved, manager; redrawn every 25 probes
};

constexpr u32 kControlS = 1u << 8, kControlR = 1u << 9;

// The probe instructions, at kCode + 0x10 + 4 * access; kCode + 0x20 writes c3.
constexpr std::array<u32, 4> kProbeInstructions = {
    0xE5904000,  // LDR r4, [r0]
    0xE5805000,  // STR r5, [r0]
    0xE5D04000,  // LDRB r4, [r0]
    0xE5C05000,  // STRB r5, [r0]
};
constexpr u32 kProbes = kCode + 0x10;
constexpr u32 kSetDomains = kCode + 0x20;

bool isStore(Access a) { return a == Access::Str || a == Access::Strb; }

u32 pattern(u32 physical) { return (physical * 2654435761u) ^ 0x5BD1E995u; }

struct Image {
    std::vector<u8> bytes = std::vector<u8>(0x01000000);  // the low 16 MiB of SDRAM
    // What the first-level descriptor of each virtual megabyte is, and its domain.
    std::array<bool, kVirtualMbs> coarse{};
    std::array<u32, kVirtualMbs> domain{};
    void put(u32 physical, u32 value) { std::memcpy(&bytes[physical - kSdram], &value, 4); }
};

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

// Random tables over the virtual window, every AP value and domain 0 to 14;
// the code that switches the MMU on and the probes; the address pattern
// everywhere else.
Image buildImage(std::mt19937& rng) {
    Image image = patternImage();
    image.put(kTtb + (kCode >> 20) * 4, kCode | 3u << 10 | kCodeDomain << 5 | 0x12);
    auto ap = [&] { return rng() % 4; };
    auto targetMb = [&] { return kTargetFirstMb + rng() % kTargetMbs; };
    for (u32 i = 0; i < kVirtualMbs; ++i) {
        const u32 descriptorAddress = kTtb + ((kVirtualBase >> 20) + i) * 4;
        const u32 domain = rng() % kCodeDomain;
        image.domain[i] = domain;
        switch (rng() % 4) {
            case 0:
                // Translation fault; the domain bits of an invalid descriptor mean nothing.
                image.put(descriptorAddress, domain << 5);
                break;
            case 1: image.put(descriptorAddress, targetMb() << 20 | ap() << 10 | domain << 5 | 0x12); break;
            default: {
                image.coarse[i] = true;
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
    const u32 code[] = {
        0xEE031F10,  // MCR p15, 0, r1, c3, c0, 0
        0xEE022F10,  // MCR p15, 0, r2, c2, c0, 0
        0xEE013F10,  // MCR p15, 0, r3, c1, c0, 0
        0xE1A00000,  // NOP
        kProbeInstructions[0],
        kProbeInstructions[1],
        kProbeInstructions[2],
        kProbeInstructions[3],
        0xEE031F10,  // MCR p15, 0, r1, c3, c0, 0
        0xE1A00000,
    };
    for (u32 i = 0; i < std::size(code); ++i) image.put(kCode + 4 * i, code[i]);
    return image;
}

class UnicornMmu {
public:
    UnicornMmu(const Image& image, u32 control, u32 domains) {
        EXPECT_EQ(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc_), UC_ERR_OK);
        uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_926);
        uc_mem_map(uc_, kSdram, 0x02000000, UC_PROT_ALL);
        // Unicorn checks virtual addresses against its memory list before the
        // MMU translates them, so the virtual window needs a (never read) mapping.
        uc_mem_map(uc_, kVirtualBase, kVirtualMbs << 20, UC_PROT_ALL);
        uc_mem_write(uc_, kSdram, image.bytes.data(), image.bytes.size());
        uc_hook_add(uc_, &hook_, UC_HOOK_INTR, reinterpret_cast<void*>(&UnicornMmu::onException), this, 1, 0);
        const u32 cpsr = 0xD3, ttb = kTtb;
        uc_reg_write(uc_, UC_ARM_REG_CPSR, &cpsr);
        uc_reg_write(uc_, UC_ARM_REG_R1, &domains);
        uc_reg_write(uc_, UC_ARM_REG_R2, &ttb);
        uc_reg_write(uc_, UC_ARM_REG_R3, &control);
        EXPECT_EQ(uc_emu_start(uc_, kCode, kProbes, 0, 10), UC_ERR_OK);
        domains_ = domains;
    }
    ~UnicornMmu() { uc_close(uc_); }
    UnicornMmu(const UnicornMmu&) = delete;
    UnicornMmu& operator=(const UnicornMmu&) = delete;

    // One access; false when it raised a data abort. Loads leave the value in `value`.
    bool access(Access a, bool user, u32 virt, u32 store, u32& value) {
        aborted_ = false;
        const u32 cpsr = user ? 0xD0 : 0xD3;
        uc_reg_write(uc_, UC_ARM_REG_CPSR, &cpsr);
        uc_reg_write(uc_, UC_ARM_REG_R0, &virt);
        uc_reg_write(uc_, UC_ARM_REG_R5, &store);
        const u32 at = kProbes + 4 * static_cast<u32>(a);
        uc_emu_start(uc_, at, at + 4, 0, 1);
        uc_reg_read(uc_, UC_ARM_REG_R4, &value);
        return !aborted_;
    }

    void setDomains(u32 domains) {
        if (domains == domains_) return;
        const u32 cpsr = 0xD3;
        uc_reg_write(uc_, UC_ARM_REG_CPSR, &cpsr);
        uc_reg_write(uc_, UC_ARM_REG_R1, &domains);
        EXPECT_EQ(uc_emu_start(uc_, kSetDomains, kSetDomains + 4, 0, 1), UC_ERR_OK);
        domains_ = domains;
    }
    u32 domains() const { return domains_; }

    // Reading an abort: which domain (if any) lets the access through as
    // manager. Returns 16 when none does (a translation fault). Restores the
    // domain register. Only called for accesses that aborted, so a store
    // that gets through here wrote nothing that the aborted one did not.
    u32 governingDomain(Access a, bool user, u32 virt) {
        const u32 saved = domains_;
        u32 found = 16;
        u32 scratch = 0;
        setDomains(0xFFFFFFFF);
        if (!accessWithoutStore(a, user, virt, scratch)) {
            setDomains(saved);
            return found;
        }
        for (u32 d = 0; d < 16; ++d) {
            setDomains(saved | 3u << (2 * d));
            if (accessWithoutStore(a, user, virt, scratch)) {
                EXPECT_EQ(found, 16u) << "two domains govern " << std::hex << virt;
                found = d;
            }
        }
        setDomains(saved);
        return found;
    }

    void readSdram(u32 physical, u8* out, size_t size) { uc_mem_read(uc_, physical, out, size); }

private:
    // A store retried to find its domain must not write: the word it would
    // write is read first and written back unchanged.
    bool accessWithoutStore(Access a, bool user, u32 virt, u32& scratch) {
        if (!isStore(a)) return access(a, user, virt, 0, scratch);
        u32 old = 0;
        const bool privilegedRead = [&] {
            // The old value is read through a manager-everywhere privileged load.
            const u32 saved = domains_;
            setDomains(0xFFFFFFFF);
            const bool ok = access(a == Access::Str ? Access::Ldr : Access::Ldrb, false, virt, 0, old);
            setDomains(saved);
            return ok;
        }();
        const bool ok = access(a, user, virt, old, scratch);
        EXPECT_TRUE(!ok || privilegedRead);
        return ok;
    }

    static void onException(uc_engine* uc, u32 intno, void* self) {
        static_cast<UnicornMmu*>(self)->aborted_ = intno == 4;  // EXCP_DATA_ABORT
        uc_emu_stop(uc);
    }

    uc_engine* uc_ = nullptr;
    uc_hook hook_{};
    bool aborted_ = false;
    u32 domains_ = 0;
};

struct Scenario {
    const char* name;
    Domains domains;
    u32 controlBits;  // S and R
    Modes modes;
    Access access;
};

const Scenario kScenarios[] = {
    {"client domains, privileged loads", Domains::Client, 0, Modes::Privileged, Access::Ldr},
    {"client domains, privileged stores", Domains::Client, 0, Modes::Privileged, Access::Str},
    {"client domains, user loads", Domains::Client, 0, Modes::User, Access::Ldr},
    {"client domains, user stores", Domains::Client, 0, Modes::User, Access::Str},
    {"manager domains, user stores", Domains::Manager, 0, Modes::User, Access::Str},
    {"mixed domains, privileged byte loads", Domains::Mixed, 0, Modes::Privileged, Access::Ldrb},
    {"mixed domains, user byte stores", Domains::Mixed, 0, Modes::User, Access::Strb},
    {"mixed domains, user loads", Domains::Mixed, 0, Modes::User, Access::Ldr},
    {"S bit, privileged loads", Domains::Client, kControlS, Modes::Privileged, Access::Ldr},
    {"S bit, privileged stores", Domains::Client, kControlS, Modes::Privileged, Access::Str},
    {"S bit, user loads", Domains::Mixed, kControlS, Modes::User, Access::Ldr},
    {"R bit, user loads", Domains::Client, kControlR, Modes::User, Access::Ldr},
    {"R bit, privileged byte loads", Domains::Client, kControlR, Modes::Privileged, Access::Ldrb},
    {"R bit, privileged stores", Domains::Mixed, kControlR, Modes::Privileged, Access::Str},
    {"everything at once", Domains::Mixed, 0, Modes::Both, Access::Any},
    {"everything at once, S bit", Domains::Mixed, kControlS, Modes::Both, Access::Any},
};

u32 drawDomains(Domains kind, std::mt19937& rng) {
    u32 value = 3u << (2 * kCodeDomain);
    for (u32 d = 0; d < kCodeDomain; ++d) {
        const u32 setting = kind == Domains::Client ? 1 : kind == Domains::Manager ? 3 : rng() % 4;
        value |= setting << (2 * d);
    }
    return value;
}

class Emulated {
public:
    Emulated(const Image& image, u32 control, u32 domains) : bus_(std::make_unique<Bus>()), cpu_(*bus_) {
        std::memcpy(bus_->sdram(), image.bytes.data(), image.bytes.size());
        ARM920TState& s = cpu_.state();
        s.r[1] = domains;
        s.r[2] = kTtb;
        s.r[3] = control;
        s.r[15] = kCode;
        for (int i = 0; i < 4; ++i) cpu_.step(0);
    }
    bool enabled() const { return bus_->mmu.enabled; }

    void setDomains(u32 domains) {
        ARM920TState& s = cpu_.state();
        cpu_.switchMode(mode::kSupervisor);
        s.r[1] = domains;
        s.r[15] = kSetDomains;
        cpu_.step(0);
    }

    struct Outcome {
        bool aborted;
        u32 value, status, address;
    };
    Outcome access(Access a, bool user, u32 virt, u32 store) {
        ARM920TState& s = cpu_.state();
        cpu_.switchMode(user ? mode::kUser : mode::kSupervisor);
        s.r[0] = virt;
        s.r[4] = 0;
        s.r[5] = store;
        s.faultStatus = 0xDEAD;
        s.faultAddress = 0xDEAD;
        s.r[15] = kProbes + 4 * static_cast<u32>(a);
        cpu_.step(0);
        return {cpu_.stepEvent == StepEvent::DataAbort, s.r[4], s.faultStatus, s.faultAddress};
    }
    const u8* sdram() const { return bus_->sdram(); }

private:
    std::unique_ptr<Bus> bus_;
    ARM920T cpu_;
};

TEST(MmuDifferential, AccessesThroughRandomTablesFaultAsTheOracleDoes) {
    std::set<u32> statusesSeen;
    u32 seed = 0;
    for (const Scenario& scenario : kScenarios) {
        SCOPED_TRACE(scenario.name);
        for (int round = 0; round < 2; ++round) {
            std::mt19937 rng(++seed);
            const Image image = buildImage(rng);
            const u32 control = 0x71 | scenario.controlBits;
            u32 domains = drawDomains(scenario.domains, rng);
            UnicornMmu oracle(image, control, domains);
            Emulated emulated(image, control, domains);
            ASSERT_TRUE(emulated.enabled());

            int agreedFaults = 0, agreedAccesses = 0;
            for (int probe = 0; probe < 300; ++probe) {
                if (scenario.domains == Domains::Mixed && probe % 25 == 24) {
                    domains = drawDomains(scenario.domains, rng);
                    oracle.setDomains(domains);
                    emulated.setDomains(domains);
                }
                const Access access = scenario.access == Access::Any ? static_cast<Access>(rng() % 4) : scenario.access;
                const bool user = scenario.modes == Modes::Both ? (rng() & 1) != 0 : scenario.modes == Modes::User;
                const bool byte = access == Access::Ldrb || access == Access::Strb;
                const u32 virt = kVirtualBase + (rng() % (kVirtualMbs << 20) & (byte ? ~0u : ~3u));
                const u32 store = rng();
                char where[96];
                std::snprintf(where, sizeof where, "seed %u probe %d %s access %d virtual 0x%08x", seed, probe,
                              user ? "user" : "privileged", static_cast<int>(access), virt);

                u32 want = 0;
                const bool oracleOk = oracle.access(access, user, virt, store, want);
                const Emulated::Outcome got = emulated.access(access, user, virt, store);
                ASSERT_EQ(!got.aborted, oracleOk) << where << " status 0x" << std::hex << got.status;
                if (oracleOk) {
                    if (!isStore(access)) {
                        ASSERT_EQ(got.value, want) << where;
                    }
                    ++agreedAccesses;
                    continue;
                }
                ++agreedFaults;
                const u32 mb = (virt - kVirtualBase) >> 20;
                const u32 domain = oracle.governingDomain(access, user, virt);
                u32 status;
                bool domainValid = true;
                if (domain == 16) {
                    status = image.coarse[mb] ? kPageTranslation : kSectionTranslation;
                    domainValid = image.coarse[mb];
                } else {
                    const u32 setting = (domains >> (2 * domain)) & 3;
                    ASSERT_NE(setting, 3u) << where << ": a manager domain faulted";
                    const bool domainFault = setting != 1;
                    status = image.coarse[mb] ? (domainFault ? kPageDomain : kPagePermission)
                                              : (domainFault ? kSectionDomain : kSectionPermission);
                    // The oracle's domain must be the one the tables name.
                    EXPECT_EQ(domain, image.domain[mb]) << where;
                }
                statusesSeen.insert(status);
                const u32 domainField = domainValid ? image.domain[mb] << 4 : 0;
                const u32 mask = domainValid ? 0xFFFFFFFFu : 0xFu;
                EXPECT_EQ(got.status & mask, (domainField | status) & mask)
                    << where << " status 0x" << std::hex << got.status;
                EXPECT_EQ(got.address, virt) << where;
            }
            // Both outcomes must actually occur for the comparison to mean something.
            EXPECT_GT(agreedAccesses, 0);
            EXPECT_GT(agreedFaults, 0);

            // Stores that got through wrote the same words in both memories.
            std::vector<u8> oracleMemory(kTargetMbs << 20);
            oracle.readSdram(kTargetFirstMb << 20, oracleMemory.data(), oracleMemory.size());
            EXPECT_EQ(std::memcmp(oracleMemory.data(), emulated.sdram() + ((kTargetFirstMb << 20) - kSdram),
                                  oracleMemory.size()),
                      0);
        }
    }
    // Every kind of fault the walk can report came up somewhere.
    EXPECT_EQ(statusesSeen, (std::set<u32>{kSectionTranslation, kPageTranslation, kSectionDomain, kPageDomain,
                                           kSectionPermission, kPagePermission}));
}

}  // namespace
}  // namespace zelmorvant
