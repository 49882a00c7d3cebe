// ARM state: single, halfword and block transfers and swap. Every access goes
// through the bus's virtual access functions; a faulting access leaves a
// pending fault that the instruction turns into a data abort right away.
#include <bit>

#include "cpu/arm920t.h"
#include "cpu/arm920t_alu.h"

namespace zelmorvant {

namespace {

// Unaligned word loads return the aligned word rotated so that the addressed
// byte lands in bits 0-7.
// Registers in a block-transfer list (no popcnt instruction assumed).
inline u32 registerCount(u32 list) {
    static constexpr u8 kNibble[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
    return kNibble[list & 15] + kNibble[(list >> 4) & 15] + kNibble[(list >> 8) & 15] + kNibble[(list >> 12) & 15];
}

inline u32 rotateLoadedWord(u32 word, u32 address) { return std::rotr(word, static_cast<int>(8 * (address & 3))); }

}  // namespace

void ARM920T::executeSingleDataTransfer(u32 instruction) {
    ARM920TState& s = *state_;
    const bool load = (instruction >> 20) & 1;
    const bool writeBack = (instruction >> 21) & 1;
    const bool byte = (instruction >> 22) & 1;
    const bool up = (instruction >> 23) & 1;
    const bool pre = (instruction >> 24) & 1;
    const bool registerOffset = (instruction >> 25) & 1;
    const u32 rn = (instruction >> 16) & 15;
    const u32 rd = (instruction >> 12) & 15;

    if (!registerOffset && pre && !writeBack && !byte && rd != 15) {
        // Compiled code's most common form: [Rn, #imm] word access.
        lastCycles = 1;
        const u32 offset = instruction & 0xFFF;
        const u32 address = up ? readOperand(rn) + offset : readOperand(rn) - offset;
        if (load) {
            const u32 value = rotateLoadedWord(bus_.read32(address & ~3u), address);
            if (abortPending()) return;
            s.r[rd] = value;
        } else {
            bus_.write32(address & ~3u, s.r[rd]);
            abortPending();
        }
        return;
    }

    lastCycles = (load && rd == 15) ? 5 : 1;
    const u32 base = readOperand(rn);
    u32 offset;
    if (registerOffset) {
        // Bit 4 is ignored: the shift amount is always the immediate one.
        bool carry = (s.cpsr >> 29) & 1;
        offset = alu::shiftImmediate(readOperand(instruction & 15), (instruction >> 5) & 3, (instruction >> 7) & 31,
                                     carry);
    } else {
        offset = instruction & 0xFFF;
    }
    const u32 offsetAddress = up ? base + offset : base - offset;
    const u32 address = pre ? offsetAddress : base;

    if (load) {
        const u32 value = byte ? bus_.read8(address) : rotateLoadedWord(bus_.read32(address & ~3u), address);
        if (abortPending()) return;
        if (rd == 15) {
            writePcInterworking(value);
        } else {
            s.r[rd] = value;
        }
    } else {
        const u32 value = readOperand(rd);
        if (byte) {
            bus_.write8(address, static_cast<u8>(value));
        } else {
            bus_.write32(address & ~3u, value);
        }
        if (abortPending()) return;
    }
    // Post-indexed transfers always write back; W is not consulted for them.
    if (!pre) {
        s.r[rn] = offsetAddress;
    } else if (writeBack) {
        s.r[rn] = address;
    }
}

void ARM920T::executeHalfwordTransfer(u32 instruction) {
    ARM920TState& s = *state_;
    const u32 sh = (instruction >> 5) & 3;
    const bool load = (instruction >> 20) & 1;
    const bool writeBack = (instruction >> 21) & 1;
    const bool immediate = (instruction >> 22) & 1;
    const bool up = (instruction >> 23) & 1;
    const bool pre = (instruction >> 24) & 1;
    const u32 rn = (instruction >> 16) & 15;
    const u32 rd = (instruction >> 12) & 15;
    const u32 immediateOffset = ((instruction >> 4) & 0xF0) | (instruction & 0xF);

    if (pre && immediate && !writeBack && (load ? (sh & 1) != 0 : sh == 1)) {
        const u32 address = up ? readOperand(rn) + immediateOffset : readOperand(rn) - immediateOffset;
        if (load) {
            const u16 half = bus_.read16(address);
            if (abortPending()) return;
            s.r[rd] = sh == 3 ? static_cast<u32>(static_cast<s32>(static_cast<int16_t>(half))) : half;
        } else {
            bus_.write16(address, static_cast<u16>(s.r[rd]));
            abortPending();
        }
        return;
    }

    const u32 base = readOperand(rn);
    const u32 offset = immediate ? immediateOffset : readOperand(instruction & 15);
    const u32 offsetAddress = up ? base + offset : base - offset;
    const u32 address = pre ? offsetAddress : base;

    if (load) {
        u32 value;
        if (sh == 2) {
            value = static_cast<u32>(static_cast<s32>(static_cast<int8_t>(bus_.read8(address))));
        } else {
            const u16 half = bus_.read16(address);
            value = sh == 3 ? static_cast<u32>(static_cast<s32>(static_cast<int16_t>(half))) : half;
        }
        if (abortPending()) return;
        s.r[rd] = value;
    } else if (sh == 1) {
        // r15 as the stored register reads as the instruction + 4.
        bus_.write16(address, static_cast<u16>(s.r[rd]));
        if (abortPending()) return;
    }
    if (!pre) {
        s.r[rn] = offsetAddress;
    } else if (writeBack) {
        s.r[rn] = address;
    }
}

void ARM920T::executeBlockDataTransfer(u32 instruction) {
    ARM920TState& s = *state_;
    const u32 list = instruction & 0xFFFF;
    const bool load = (instruction >> 20) & 1;
    const bool writeBack = (instruction >> 21) & 1;
    const bool userBankForm = (instruction >> 22) & 1;
    const bool up = (instruction >> 23) & 1;
    const bool pre = (instruction >> 24) & 1;
    const u32 rn = (instruction >> 16) & 15;
    const u32 count = registerCount(list);
    const bool pcInList = (list & 0x8000) != 0;

    lastCycles = (count < 2 ? 2 : count) + ((load && pcInList) ? 4 : 0);
    const u32 base = readOperand(rn);
    if (count == 0) {
        if (writeBack) s.r[rn] = base;
        return;
    }
    u32 address = up ? (pre ? base + 4 : base) : (pre ? base - 4 * count : base - 4 * count + 4);
    const u32 finalBase = up ? base + 4 * count : base - 4 * count;

    // With S and no r15, r13 and r14 are the user-mode registers. In user and
    // system mode those are the live registers themselves.
    const u32 currentMode = s.cpsr & psr::kModeMask;
    const bool userBank = userBankForm && !pcInList && currentMode != mode::kUser && currentMode != mode::kSystem;

    if (load) {
        const u32 originalBase = s.r[rn];
        for (u32 reg = 0; reg < 16; ++reg) {
            if (!(list & (1u << reg))) continue;
            const u32 value = bus_.read32(address);
            if (bus_.pendingFaultStatus != 0) {
                // Registers loaded so far keep their values, but the base is
                // put back so that the abort handler can restart the transfer.
                s.r[rn] = originalBase;
                abortPending();
                return;
            }
            if (reg == 15) {
                s.r[15] = value & 0xFFFFFFFC;
            } else if (userBank && reg >= 13) {
                s.bankUser[reg - 13] = value;
            } else {
                s.r[reg] = value;
            }
            address += 4;
        }
        if (writeBack && !(list & (1u << rn))) s.r[rn] = finalBase;
        // The exception return comes last, so the write-back above went to
        // the base register of the mode being left.
        if (pcInList && userBankForm) restoreCpsrFromSpsr();
        return;
    }

    for (u32 reg = 0; reg < 16; ++reg) {
        if (!(list & (1u << reg))) continue;
        u32 value;
        if (reg == 15) {
            value = s.r[15] + 4;
        } else if (userBank && reg >= 13) {
            value = s.bankUser[reg - 13];
        } else {
            value = s.r[reg];
        }
        bus_.write32(address, value);
        if (abortPending()) return;
        address += 4;
    }
    if (writeBack) s.r[rn] = finalBase;
}

void ARM920T::executeSwap(u32 instruction) {
    ARM920TState& s = *state_;
    lastCycles = 2;
    const u32 address = s.r[(instruction >> 16) & 15];
    const u32 rd = (instruction >> 12) & 15;
    const u32 source = s.r[instruction & 15];

    if (!(instruction & (1u << 22))) {
        const u32 word = bus_.read32(address & ~3u);
        if (abortPending()) return;
        bus_.write32(address & ~3u, source);
        if (abortPending()) return;
        s.r[rd] = rotateLoadedWord(word, address);
        return;
    }

    const u8 byte = bus_.read8(address);
    if (abortPending()) return;
    // The write half is translated on its own: a read-only page lets the
    // read through and faults the write.
    u32 physical;
    if (!bus_.translateForAccess(address, true, physical)) {
        abortPending();
        return;
    }
    bus_.write8PhysSlow(physical, static_cast<u8>(source));
    s.r[rd] = byte;
}

}  // namespace zelmorvant
