// CP15 system control (MRC/MCR p15).
#include <cstdio>
#include <iostream>

#include "bus/bus.h"
#include "cpu/arm920t.h"

namespace zelmorvant {

namespace {
// ARM920T main ID register; the cache type and other opcode2 values read the same.
constexpr u32 kMainId = 0x41009200;
}  // namespace

void ARM920T::executeCP15(u32 instruction) {
    ARM920TState& s = *state_;
    const u32 crn = (instruction >> 16) & 15;
    const u32 rd = (instruction >> 12) & 15;
    const u32 opcode1 = (instruction >> 21) & 7;
    const u32 opcode2 = (instruction >> 5) & 7;
    const u32 crm = instruction & 15;
    Arm920TMmu& mmu = bus_.mmu;

    if (instruction & (1u << 20)) {  // MRC
        u32 value;
        switch (crn) {
            case 0: value = kMainId; break;
            case 1: value = s.control; break;
            case 2: value = s.translationTableBase; break;
            case 3: value = s.domainAccessControl; break;
            case 5: value = s.faultStatus; break;
            case 6: value = s.faultAddress; break;
            default: value = 0; break;
        }
        if (rd != 15) s.r[rd] = value;
        return;
    }

    const u32 value = readOperand(rd);
    switch (crn) {
        case 1:
            s.control = value;
            if (((value & 1u) != 0) != mmu.enabled) {
                mmu.enabled = (value & 1u) != 0;
                bus_.flushTlb();
            }
            return;
        case 2:
            if (verbose) {
                std::cout << "[CP15 TTB WRITE] val=0x" << std::hex << value << " PC=0x" << s.r[15] << std::dec << '\n';
            }
            s.translationTableBase = value;
            mmu.translationTableBase = value;
            bus_.flushTlb();
            return;
        case 3:
            s.domainAccessControl = value;
            if (value != mmu.domainAccessControl) {
                bus_.invalidateFetchPage();
                mmu.domainAccessControl = value;
            }
            return;
        case 5: s.faultStatus = value; return;
        case 6: s.faultAddress = value; return;
        case 7:
            // Wait for interrupt; the cache clean, invalidate and drain operations
            // have nothing to do with no caches modelled.
            if (opcode1 == 0 && crm == 0 && opcode2 == 4 && cycleTimed) s.waitingForInterrupt = 1;
            return;
        case 8:
            if (opcode2 == 1) {
                bus_.invalidateTlbEntry(value);  // one virtual address
            } else {
                bus_.flushTlb();  // whole TLB (instruction, data or both)
            }
            return;
        default:  // c0 (read-only), c4, c9 and above
            return;
    }
}

}  // namespace zelmorvant
