// The ARM920T translation-table walk and the fixed map the kernel relies on
// before its own tables exist.
//
// This is the one definition of the walk. Arm920TMmu::translate, the bus's
// virtual accesses (on a TLB miss) and the bus's peeks all instantiate it
// inline, so the rules cannot drift apart. The TLB is refilled through const
// references: its entries are the mutable cache of the MMU copy.
#pragma once

#include <cstdint>
#include <cstring>

#include "bus/arm920t_mmu.h"

namespace zelmorvant::mmuwalk {

inline constexpr std::uint32_t kNoTranslation = 0xFFFFFFFFu;

inline constexpr std::uint32_t kSectionTranslationFault = Arm920TMmu::kFaultSectionTranslation;
inline constexpr std::uint32_t kPageTranslationFault = Arm920TMmu::kFaultPageTranslation;
inline constexpr std::uint32_t kSectionPermissionFault = Arm920TMmu::kFaultSectionPermission;
inline constexpr std::uint32_t kPagePermissionFault = Arm920TMmu::kFaultPagePermission;
inline constexpr std::uint32_t kTlbApShift = Arm920TMmu::kTagApShift;
inline constexpr std::uint32_t kTlbSection = Arm920TMmu::kTagSection;

inline constexpr std::uint32_t kSdramBase = 0x30000000u;
inline constexpr std::uint32_t kSdramSize = 0x02000000u;

// Where the high-vector page 0xFFFF0000-0xFFFF0FFF lands without a table
// entry: guest accesses use the start of SDRAM, diagnostic peeks the page after.
inline constexpr std::uint32_t kHighVectorsGuest = 0x30000000u;
inline constexpr std::uint32_t kHighVectorsPeek = 0x30001000u;

// AP field of the 1 KiB subpage holding virt (bits 10-11 select the field).
inline constexpr std::uint32_t subpageAp(std::uint32_t apFields, std::uint32_t virt) {
    return (apFields >> ((virt >> 9) & 6u)) & 3u;
}

// User reads need AP 2 or 3, user writes AP 3; privileged accesses always pass.
inline constexpr bool userMayAccess(std::uint32_t ap, bool isWrite) {
    return static_cast<std::uint32_t>(isWrite) + 1u < ap;
}

// Physical device window behind a fallback megabyte 0xF00-0xF15, or 0 when that
// megabyte has no device.
inline constexpr std::uint32_t fallbackDeviceBase(std::uint32_t megabyte) {
    switch (megabyte) {
        case 0xF00: return 0x4A000000u;  // interrupt controller
        case 0xF01: return 0x48000000u;  // memory controller
        case 0xF02: return 0x49000000u;  // USB host
        case 0xF04: return 0x4C000000u;  // clock and power
        case 0xF06: return 0x4D000000u;  // LCD
        case 0xF08: return 0x50000000u;  // UART
        case 0xF09: return 0x51000000u;  // PWM timers
        case 0xF0A: return 0x52000000u;  // USB device
        case 0xF0B: return 0x53000000u;  // watchdog
        case 0xF0C: return 0x54000000u;  // I2C
        case 0xF0D: return 0x55000000u;  // IIS
        case 0xF0E: return 0x56000000u;  // GPIO
        case 0xF0F: return 0x57000000u;  // RTC
        case 0xF10: return 0x58000000u;  // ADC
        case 0xF11: return 0x59000000u;  // SPI
        case 0xF12: return 0x5A000000u;  // SD interface
        default: return 0;
    }
}

inline std::uint32_t readSdramWord(const std::uint8_t* sdram, std::uint32_t physical) {
    std::uint32_t word;
    std::memcpy(&word, sdram + (physical - kSdramBase), 4);
    return word;
}

// Fill a TLB slot; tlbEmpty is cleared so the next flush has work to do.
inline void tlbFill(const Arm920TMmu& mmu, std::uint32_t virt, std::uint32_t page, std::uint32_t tagFlags) {
    Arm920TMmu::TlbEntry& entry = mmu.tlb[Arm920TMmu::slotOf(virt)];
    entry.tag = (virt >> 12) | tagFlags | Arm920TMmu::kTagValid;
    entry.page = page & 0xFFFFF000u;
    mmu.tlbEmpty = false;
}

// The fixed map used when no table walk applies: SDRAM at 0xC0000000 (entered
// in the TLB with full access), the device windows at 0xF0000000 and the high
// vectors (neither entered in the TLB, so TLB entries only ever point at RAM).
template <std::uint32_t kHighVectorBase>
inline std::uint32_t fallbackTranslate(const Arm920TMmu& mmu, std::uint32_t virt, std::uint32_t& status) {
    if (virt - 0xC0000000u < kSdramSize) {
        std::uint32_t physical = kSdramBase + (virt - 0xC0000000u);
        tlbFill(mmu, virt, physical, 0xFFu << kTlbApShift);
        status = 0;
        return physical;
    }
    if (virt - 0xF0000000u < 0x01600000u) {
        std::uint32_t base = fallbackDeviceBase(virt >> 20);
        if (base != 0) {
            status = 0;
            return base | (virt & 0x000FFFFFu);
        }
    } else if ((virt & 0xFFFFF000u) == 0xFFFF0000u) {
        status = 0;
        return kHighVectorBase + (virt & 0xFFFu);
    }
    status = kSectionTranslationFault;
    return kNoTranslation;
}

// TLB miss: walk the tables (when the first-level table lies in SDRAM), refill
// the slot and check the user permissions. Domains, the descriptors' domain
// fields and the cacheable/bufferable bits are never consulted, and privileged
// accesses are never refused.
template <std::uint32_t kHighVectorBase>
inline std::uint32_t walkTables(const Arm920TMmu& mmu, const std::uint8_t* sdram, std::uint32_t virt, bool isWrite,
                                std::uint32_t& status) {
    const std::uint32_t base = mmu.translationTableBase & 0xFFFFC000u;
    if (base < kSdramBase || base > kSdramBase + kSdramSize - 0x4000u) {
        return fallbackTranslate<kHighVectorBase>(mmu, virt, status);
    }
    const bool user = mmu.userMode;
    const std::uint32_t first = readSdramWord(sdram, base + (virt >> 20) * 4u);
    switch (first & 3u) {
        case 2: {  // section, 1 MiB
            const std::uint32_t ap = (first >> 10) & 3u;
            if (user && !userMayAccess(ap, isWrite)) {
                status = kSectionPermissionFault;
                return kNoTranslation;
            }
            const std::uint32_t physical = (first & 0xFFF00000u) | (virt & 0x000FFFFFu);
            tlbFill(mmu, virt, physical, (ap * 0x55u) << kTlbApShift | kTlbSection);
            status = 0;
            return physical;
        }
        case 1: {  // coarse second-level table, 256 entries
            const std::uint32_t table = first & 0xFFFFFC00u;
            if (table < kSdramBase || table > kSdramBase + kSdramSize - 0x400u) {
                status = kPageTranslationFault;
                return kNoTranslation;
            }
            const std::uint32_t second = readSdramWord(sdram, table + ((virt >> 12) & 0xFFu) * 4u);
            const std::uint32_t type = second & 3u;
            if (type == 0) {
                status = kPageTranslationFault;
                return kNoTranslation;
            }
            if (type == 1) {  // large page, 64 KiB: virtual bits 14-15 pick the AP field
                const std::uint32_t ap = (second >> (4u + ((virt >> 13) & 6u))) & 3u;
                if (user && !userMayAccess(ap, isWrite)) {
                    status = kPagePermissionFault;
                    return kNoTranslation;
                }
                const std::uint32_t physical = (second & 0xFFFF0000u) | (virt & 0xFFFFu);
                tlbFill(mmu, virt, physical, (ap * 0x55u) << kTlbApShift);
                status = 0;
                return physical;
            }
            // Small page (2), and tiny page (3) handled as a small page: 4 KiB with
            // one AP field per 1 KiB subpage in descriptor bits 4-11.
            const std::uint32_t apFields = (second >> 4) & 0xFFu;
            if (user && !userMayAccess(subpageAp(apFields, virt), isWrite)) {
                status = kPagePermissionFault;
                return kNoTranslation;
            }
            tlbFill(mmu, virt, second, apFields << kTlbApShift);
            status = 0;
            return (second & 0xFFFFF000u) | (virt & 0xFFFu);
        }
        default:  // fault (0) or fine table (3): the fixed map decides
            return fallbackTranslate<kHighVectorBase>(mmu, virt, status);
    }
}

// Full translation of one access: MMU off, TLB probe, or walk. Returns the
// physical address, or kNoTranslation with status set to the fault code.
template <std::uint32_t kHighVectorBase>
inline std::uint32_t translateAccess(const Arm920TMmu& mmu, const std::uint8_t* sdram, std::uint32_t virt, bool isWrite,
                                     std::uint32_t& status) {
    status = 0;
    if (!mmu.enabled) return virt;
    std::uint32_t physical = virt;
    switch (mmu.probe(virt, isWrite, physical, status)) {
        case Arm920TMmu::Probe::Hit: return physical;
        case Arm920TMmu::Probe::Denied: return kNoTranslation;
        case Arm920TMmu::Probe::Miss: break;
    }
    return walkTables<kHighVectorBase>(mmu, sdram, virt, isWrite, status);
}

}  // namespace zelmorvant::mmuwalk
