#pragma once

#include <array>
#include <cstdint>

#include "common/types.h"

namespace zelmorvant {

// The processor-side copy of the ARM920T MMU settings, embedded in the Bus so
// that every virtual access can probe the TLB without reaching the processor.
// The architectural registers live in ARM920TState; this copy is rebuilt from
// them by reset and enterExecution and kept in line by CP15 writes.
struct Arm920TMmu {
    // ARM fault status codes of a failed translation.
    struct MmuFault {
        u32 status = 0;  // 0 none, 5 section translation, 7 page translation,
                         // 13 section permission, 15 page permission
    };

    static constexpr u32 kFaultSectionTranslation = 5;
    static constexpr u32 kFaultPageTranslation = 7;
    static constexpr u32 kFaultSectionPermission = 13;
    static constexpr u32 kFaultPagePermission = 15;

    static constexpr u32 kTlbEntries = 2048;
    static constexpr u32 kTlbIndexMask = kTlbEntries - 1;

    // TLB tag layout: bits 0-19 virtual page number (VA >> 12); bits 20-27 the
    // four 2-bit AP fields of the 1 KiB subpages; bit 28 section; bit 29 valid.
    static constexpr u32 kTagPageMask = 0x000FFFFF;
    static constexpr u32 kTagApShift = 20;
    static constexpr u32 kTagSection = 1u << 28;
    static constexpr u32 kTagValid = 1u << 29;

    struct TlbEntry {
        u32 tag = 0;   // 0 = invalid
        u32 page = 0;  // physical address of the 4 KiB page, low 12 bits zero
    };

    bool enabled = false;
    bool userMode = false;  // processor mode is 0x10; system mode is privileged
    u32 translationTableBase = 0;
    u32 domainAccessControl = 0;
    // The TLB is refilled by const lookups (translate, peeks), hence mutable.
    mutable std::array<TlbEntry, kTlbEntries> tlb{};
    mutable bool tlbEmpty = true;

    static constexpr u32 slotOf(u32 virtualAddress) { return (virtualAddress >> 12) & kTlbIndexMask; }

    // Result of a TLB probe: a hit that passes the access check gives the
    // physical address; a hit that fails gives the permission fault status;
    // a miss gives neither (the caller walks the tables).
    enum class Probe : u8 { Hit, Denied, Miss };

    // The TLB fast path shared by the bus access functions and translate.
    Probe probe(u32 virtualAddress, bool isWrite, u32& physical, u32& status) const {
        const TlbEntry& entry = tlb[slotOf(virtualAddress)];
        if (!(entry.tag & kTagValid) || (entry.tag & kTagPageMask) != (virtualAddress >> 12)) {
            return Probe::Miss;
        }
        if (userMode) {
            const u32 ap = (entry.tag >> (kTagApShift + ((virtualAddress >> 9) & 6))) & 3;
            // User reads need AP 2 or 3, user writes AP 3.
            if (static_cast<u32>(isWrite) + 1 >= ap) {
                status = (entry.tag & kTagSection) ? kFaultSectionPermission : kFaultPagePermission;
                return Probe::Denied;
            }
        }
        physical = entry.page | (virtualAddress & 0xFFF);
        return Probe::Hit;
    }

    // Full translation: MMU off gives physical = virtual; otherwise the TLB,
    // then the table walk with its fixed fallback map. Returns 0xFFFFFFFF and
    // sets fault->status on failure, sets it to 0 on success. sdram points at
    // the 32 MiB SDRAM backing (the tables are read straight from it).
    u32 translate(u32 virtualAddress, const u8* sdram, MmuFault* fault, bool isWrite) const;

    // Invalidates every TLB entry unless the TLB is already empty.
    void emptyTlb() const {
        if (!tlbEmpty) {
            tlb.fill(TlbEntry{});
            tlbEmpty = true;
        }
    }
};

}  // namespace zelmorvant
