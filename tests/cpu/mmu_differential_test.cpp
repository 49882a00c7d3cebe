// Page tables built in guest memory and walked by both the processor and
// Unicorn (ARM926, the nearest ARMv5 core it models): sections, coarse tables
// with small and large pages, every AP value, privileged and user-mode loads
// and stores of words and bytes. Every physical word holds a value derived
// from its address, so a load tells which page the walk reached, and after
// the stores both memories must match.
//
// This system ignores domains and the S and R bits of CP15 c1: our processor
// runs every scenario under some domain setting (all no access, client,
// reserved, manager, or a mix redrawn as it goes) and some S and R bits,
// while the oracle runs the same accesses with every domain client and S and
// R clear, which is what ignoring them means (our domains cover the code's
// own section too, so its fetches must ignore them as well). The ARM926 walks
// tables and checks AP fields in client domains as the ARM920T does. Our
// answer must then be the oracle's exactly: whether the access aborts, the
// fault status (with no domain field, which this system never fills in), the
// fault address, the value loaded and memory after the stores.
//
// The one place where this system departs from the hardware even in client
// domains: privileged accesses are never refused, not even with AP 0, which
// the hardware refuses with S and R clear. There the oracle's abort is
// checked to be exactly that (the access goes through with every domain
// manager, and the tables give AP 0), and our access must go through to the
// physical word the oracle reaches as manager: a load returns the oracle's
// value, and a store is repeated on the oracle as manager so that the memory
// comparison shows both wrote the same word.
//
// Unicorn swallows the exceptions it reports to hooks, so it never writes
// CP15 c5/c6; the fault status is read from its behaviour instead. An access
// that still aborts with every domain manager failed its translation, one
// that then goes through was refused by its permissions; whether the walk
// stopped at a section or a page is taken from the tables the test wrote, and
// the fault address is the access's own address. Left out: tiny-page
// descriptors in coarse tables (unpredictable on ARMv5; QEMU faults) and fine
// tables, which this system leaves to its fixed map
// (mmu_translation_test.cpp checks those rules).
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
constexpr u32 kCodeDomain = 15;

// Fault status codes (FSR bits 0-3); this system reports no others.
constexpr u32 kSectionTranslation = 5, kPageTranslation = 7;
constexpr u32 kSectionPermission = 13, kPagePermission = 15;

constexpr u32 kAllClient = 0x55555555, kAllManager = 0xFFFFFFFF;
constexpr u32 kControl = 0x71;  // MMU on, S and R clear
constexpr u32 kControlS = 1u << 8, kControlR = 1u << 9;
constexpr u32 kNoAp = 4;  // apOf: the access has no translation

enum class Access : u8 { Ldr, Str, Ldrb, Strb, Any };
enum class Modes : u8 { Privileged, User, Both };
enum class Domains : u8 {
    NoAccess,
    Client,
    Reserved,
    Manager,
    Mixed,  // each of the sixteen drawn from no access, client, reserved, manager; redrawn every 25 probes
};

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
Access loadOf(Access a) { return a == Access::Str ? Access::Ldr : a == Access::Strb ? Access::Ldrb : a; }

u32 pattern(u32 physical) { return (physical * 2654435761u) ^ 0x5BD1E995u; }

struct Image {
    std::vector<u8> bytes = std::vector<u8>(0x01000000);  // the low 16 MiB of SDRAM
    // Whether the first-level descriptor of each virtual megabyte is a coarse table.
    std::array<bool, kVirtualMbs> coarse{};
    void put(u32 physical, u32 value) { std::memcpy(&bytes[physical - kSdram], &value, 4); }
    u32 get(u32 physical) const {
        u32 value;
        std::memcpy(&value, &bytes[physical - kSdram], 4);
        return value;
    }
    // The AP field that governs virt, as the tables were written, or kNoAp.
    u32 apOf(u32 virt) const {
        const u32 first = get(kTtb + (virt >> 20) * 4);
        if ((first & 3) == 2) return (first >> 10) & 3;
        if ((first & 3) != 1) return kNoAp;
        const u32 second = get((first & 0xFFFFFC00u) + ((virt >> 12) & 0xFF) * 4);
        if ((second & 3) == 1) return (second >> (4 + ((virt >> 13) & 6))) & 3;
        if ((second & 3) == 2) return (second >> (4 + ((virt >> 9) & 6))) & 3;
        return kNoAp;
    }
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

// Random tables over the virtual window, every AP value and every domain;
// the code that switches the MMU on and the probes; the address pattern
// everywhere else.
Image buildImage(std::mt19937& rng) {
    Image image = patternImage();
    image.put(kTtb + (kCode >> 20) * 4, kCode | 3u << 10 | kCodeDomain << 5 | 0x12);
    auto ap = [&] { return rng() % 4; };
    auto targetMb = [&] { return kTargetFirstMb + rng() % kTargetMbs; };
    for (u32 i = 0; i < kVirtualMbs; ++i) {
        const u32 descriptorAddress = kTtb + ((kVirtualBase >> 20) + i) * 4;
        const u32 domain = rng() % 16;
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

// The oracle: every domain client, S and R clear; manager domains only for
// the retries that tell a translation fault from a permission fault.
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
        const u32 cpsr = 0xD3, ttb = kTtb, control = kControl, domains = kAllClient;
        uc_reg_write(uc_, UC_ARM_REG_CPSR, &cpsr);
        uc_reg_write(uc_, UC_ARM_REG_R1, &domains);
        uc_reg_write(uc_, UC_ARM_REG_R2, &ttb);
        uc_reg_write(uc_, UC_ARM_REG_R3, &control);
        EXPECT_EQ(uc_emu_start(uc_, kCode, kProbes, 0, 10), UC_ERR_OK);
    }
    ~UnicornMmu() { uc_close(uc_); }
    UnicornMmu(const UnicornMmu&) = delete;
    UnicornMmu& operator=(const UnicornMmu&) = delete;

    // One access in client domains; false when it raised a data abort. Loads
    // leave the value in `value`.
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

    // The same access, privileged, with every domain manager: no permission
    // is checked, so it aborts only when the tables give no translation.
    bool accessAsManager(Access a, u32 virt, u32 store, u32& value) {
        setDomains(kAllManager);
        const bool ok = access(a, false, virt, store, value);
        setDomains(kAllClient);
        return ok;
    }

    void readSdram(u32 physical, u8* out, size_t size) { uc_mem_read(uc_, physical, out, size); }

private:
    void setDomains(u32 domains) {
        const u32 cpsr = 0xD3;
        uc_reg_write(uc_, UC_ARM_REG_CPSR, &cpsr);
        uc_reg_write(uc_, UC_ARM_REG_R1, &domains);
        EXPECT_EQ(uc_emu_start(uc_, kSetDomains, kSetDomains + 4, 0, 1), UC_ERR_OK);
    }

    static void onException(uc_engine* uc, u32 intno, void* self) {
        static_cast<UnicornMmu*>(self)->aborted_ = intno == 4;  // EXCP_DATA_ABORT
        uc_emu_stop(uc);
    }

    uc_engine* uc_ = nullptr;
    uc_hook hook_{};
    bool aborted_ = false;
};

struct Scenario {
    const char* name;
    Domains domains;  // ours only: the oracle's are always client
    u32 controlBits;  // S and R, ours only: the oracle's are always clear
    Modes modes;
    Access access;
};

const Scenario kScenarios[] = {
    {"no-access domains, privileged loads", Domains::NoAccess, 0, Modes::Privileged, Access::Ldr},
    {"no-access domains, privileged stores", Domains::NoAccess, 0, Modes::Privileged, Access::Str},
    {"no-access domains, user stores", Domains::NoAccess, 0, Modes::User, Access::Str},
    {"no-access domains, user byte loads, S bit", Domains::NoAccess, kControlS, Modes::User, Access::Ldrb},
    {"client domains, privileged loads", Domains::Client, 0, Modes::Privileged, Access::Ldr},
    {"client domains, privileged stores", Domains::Client, 0, Modes::Privileged, Access::Str},
    {"client domains, user loads", Domains::Client, 0, Modes::User, Access::Ldr},
    {"client domains, user stores", Domains::Client, 0, Modes::User, Access::Str},
    {"reserved domains, privileged byte stores", Domains::Reserved, 0, Modes::Privileged, Access::Strb},
    {"reserved domains, user loads, R bit", Domains::Reserved, kControlR, Modes::User, Access::Ldr},
    {"manager domains, user stores", Domains::Manager, 0, Modes::User, Access::Str},
    {"manager domains, user byte loads", Domains::Manager, 0, Modes::User, Access::Ldrb},
    {"manager domains, privileged loads, S and R bits", Domains::Manager, kControlS | kControlR, Modes::Privileged,
     Access::Ldr},
    {"mixed domains, privileged byte loads", Domains::Mixed, 0, Modes::Privileged, Access::Ldrb},
    {"mixed domains, user byte stores", Domains::Mixed, 0, Modes::User, Access::Strb},
    {"mixed domains, user loads", Domains::Mixed, 0, Modes::User, Access::Ldr},
    {"S bit, privileged loads", Domains::Client, kControlS, Modes::Privileged, Access::Ldr},
    {"S bit, privileged stores", Domains::Mixed, kControlS, Modes::Privileged, Access::Str},
    {"S bit, user loads", Domains::Mixed, kControlS, Modes::User, Access::Ldr},
    {"R bit, user loads", Domains::Client, kControlR, Modes::User, Access::Ldr},
    {"R bit, user stores", Domains::Manager, kControlR, Modes::User, Access::Str},
    {"R bit, privileged byte loads", Domains::Client, kControlR, Modes::Privileged, Access::Ldrb},
    {"R bit, privileged stores", Domains::Mixed, kControlR, Modes::Privileged, Access::Str},
    {"S and R bits, user byte stores", Domains::Mixed, kControlS | kControlR, Modes::User, Access::Strb},
    {"everything at once", Domains::Mixed, 0, Modes::Both, Access::Any},
    {"everything at once, S bit", Domains::Mixed, kControlS, Modes::Both, Access::Any},
    {"everything at once, R bit", Domains::Mixed, kControlR, Modes::Both, Access::Any},
};

u32 drawDomains(Domains kind, std::mt19937& rng) {
    switch (kind) {
        case Domains::NoAccess: return 0;
        case Domains::Client: return kAllClient;
        case Domains::Reserved: return 0xAAAAAAAA;
        case Domains::Manager: return kAllManager;
        case Domains::Mixed: break;
    }
    u32 value = 0;
    for (u32 d = 0; d < 16; ++d) value |= (rng() % 4) << (2 * d);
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
    u32 domains() const { return bus_->mmu.domainAccessControl; }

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
        // The probe itself is fetched and run, or aborts on its data access.
        EXPECT_TRUE(cpu_.stepEvent == StepEvent::None || cpu_.stepEvent == StepEvent::DataAbort)
            << "step event " << static_cast<u32>(cpu_.stepEvent);
        return {cpu_.stepEvent == StepEvent::DataAbort, s.r[4], s.faultStatus, s.faultAddress};
    }
    const u8* sdram() const { return bus_->sdram(); }

private:
    std::unique_ptr<Bus> bus_;
    ARM920T cpu_;
};

TEST(MmuDifferential, AnyDomainsAndSRBitsGiveTheOraclesClientAnswer) {
    std::set<u32> statusesSeen;
    int privilegedAp0 = 0;
    u32 seed = 0;
    for (const Scenario& scenario : kScenarios) {
        SCOPED_TRACE(scenario.name);
        for (int round = 0; round < 2; ++round) {
            std::mt19937 rng(++seed);
            const Image image = buildImage(rng);
            u32 domains = drawDomains(scenario.domains, rng);
            UnicornMmu oracle(image);
            Emulated emulated(image, kControl | scenario.controlBits, domains);
            ASSERT_TRUE(emulated.enabled());
            ASSERT_EQ(emulated.domains(), domains);

            int passed = 0, faults = 0;
            for (int probe = 0; probe < 300; ++probe) {
                if (scenario.domains == Domains::Mixed && probe % 25 == 24) {
                    domains = drawDomains(scenario.domains, rng);
                    emulated.setDomains(domains);
                    ASSERT_EQ(emulated.domains(), domains);
                }
                const Access access = scenario.access == Access::Any ? static_cast<Access>(rng() % 4) : scenario.access;
                const bool user = scenario.modes == Modes::Both ? (rng() & 1) != 0 : scenario.modes == Modes::User;
                const bool byte = access == Access::Ldrb || access == Access::Strb;
                const u32 virt = kVirtualBase + (rng() % (kVirtualMbs << 20) & (byte ? ~0u : ~3u));
                const u32 store = rng();
                char where[128];
                std::snprintf(where, sizeof where, "seed %u probe %d %s access %d virtual 0x%08x domains 0x%08x", seed,
                              probe, user ? "user" : "privileged", static_cast<int>(access), virt, domains);

                u32 want = 0;
                const bool oracleOk = oracle.access(access, user, virt, store, want);
                const Emulated::Outcome got = emulated.access(access, user, virt, store);
                if (oracleOk) {
                    ASSERT_FALSE(got.aborted) << where << " status 0x" << std::hex << got.status;
                    if (!isStore(access)) {
                        ASSERT_EQ(got.value, want) << where;
                    }
                    ++passed;
                    continue;
                }
                // The oracle refused: with every domain manager it goes
                // through unless the tables give no translation.
                u32 asManager = 0;
                const bool translates = oracle.accessAsManager(loadOf(access), virt, 0, asManager);
                const u32 ap = image.apOf(virt);
                ASSERT_EQ(translates, ap != kNoAp) << where;
                if (translates && !user) {
                    // Client domains with S and R clear refuse privileged code
                    // only at AP 0, which this system never refuses: the access
                    // must reach the word the oracle reaches as manager.
                    ASSERT_EQ(ap, 0u) << where;
                    ASSERT_FALSE(got.aborted) << where << " status 0x" << std::hex << got.status;
                    if (isStore(access)) {
                        u32 scratch = 0;
                        ASSERT_TRUE(oracle.accessAsManager(access, virt, store, scratch)) << where;
                    } else {
                        ASSERT_EQ(got.value, asManager) << where;
                    }
                    ++privilegedAp0;
                    continue;
                }
                if (translates) {
                    // A user access refused by its AP field: reads need AP 2 or 3, writes AP 3.
                    ASSERT_TRUE(ap < 2 || (ap == 2 && isStore(access))) << where << " AP " << ap;
                }
                const bool page = image.coarse[(virt - kVirtualBase) >> 20];
                const u32 status = translates ? (page ? kPagePermission : kSectionPermission)
                                              : (page ? kPageTranslation : kSectionTranslation);
                statusesSeen.insert(status);
                ++faults;
                ASSERT_TRUE(got.aborted) << where;
                // The whole register: the status bits, and no domain field.
                EXPECT_EQ(got.status, status) << where << " status 0x" << std::hex << got.status;
                EXPECT_EQ(got.address, virt) << where;
            }
            // Both outcomes must actually occur for the comparison to mean something.
            EXPECT_GT(passed, 0);
            EXPECT_GT(faults, 0);

            // Stores that got through wrote the same words in both memories.
            std::vector<u8> oracleMemory(kTargetMbs << 20);
            oracle.readSdram(kTargetFirstMb << 20, oracleMemory.data(), oracleMemory.size());
            EXPECT_EQ(std::memcmp(oracleMemory.data(), emulated.sdram() + ((kTargetFirstMb << 20) - kSdram),
                                  oracleMemory.size()),
                      0);
        }
    }
    // Every kind of fault this system can report came up somewhere, and so did
    // the privileged AP 0 accesses it lets through.
    EXPECT_EQ(statusesSeen,
              (std::set<u32>{kSectionTranslation, kPageTranslation, kSectionPermission, kPagePermission}));
    EXPECT_GT(privilegedAp0, 0);
}

}  // namespace
}  // namespace zelmorvant
