// ARM state: the decoder, data processing with its barrel shifter, multiply,
// branches, PSR transfer and SWI.
#include <cstdio>
#include <cstring>

#include "cpu/arm920t.h"
#include "cpu/arm920t_alu.h"
#include "cpu/arm920t_decode.h"

namespace zelmorvant {

namespace {

// Process-wide count of undefined ARM instructions; the first few are reported.
u32 gUndefinedArmCount = 0;
// Only the first ten calls in the process can print, and only while verbose is set.
constexpr u32 kUndefinedArmReports = 10;

}  // namespace

void ARM920T::reportUndefinedArm(u32 instruction) {
    // The counter advances on every call, verbose or not, so printing stops after ten calls in
    // total.
    if (gUndefinedArmCount++ < kUndefinedArmReports && verbose) {
        std::fprintf(stderr, "[CPU] Undefined/Unhandled ARM instruction 0x%8x at PC 0x%x\n", instruction,
                     state_->r[15] - 4);
    }
}

namespace {

// Index bits (the instruction's bits 27-20 and 7-4) that change what each
// instruction class does; the others are immediate or offset bits.
constexpr u32 armHandlerIndexMask(ArmOp op, u32 index) {
    // Returns a mask over the 12-bit table index, where bits 11-4 are instruction bits 27-20 and
    // bits 3-0 are bits 7-4. Index bits outside the mask are folded away so that many indices
    // share one specialised handler. A zero mask means no specialisation.
    switch (op) {
        case ArmOp::DataProcessing:
            // Bit 7 is part of an immediate shift amount unless bit 4 selects a register shift.
            return (index & 1) ? 0xFFF : 0xFF7;
        case ArmOp::DataProcessingImmediate:
        case ArmOp::BlockDataTransfer: return 0xFF0;
        case ArmOp::SingleDataTransfer:
            // A register offset keeps its shift type (bits 6-5); bit 4 is ignored.
            return (index & 0x200) ? 0xFF6 : 0xFF0;
        case ArmOp::HalfwordTransfer:
        case ArmOp::Multiply: return 0xFFF;
        case ArmOp::Branch: return 0xF10;  // the link bit
        default: return 0;
    }
}

// This key selects the handler that decodes the whole word through executeArmClass.
constexpr u32 kGeneralKey = 0xFFFFFFFF;

// Indices whose class the table decides get the key index & mask. Ambiguous indices (decidedOp
// gives Count) and classes with a zero mask get the general key.
constexpr u32 armHandlerKey(u32 index) {
    const ArmOp op = kArmDecodeTable.decidedOp(index);
    const u32 mask = armHandlerIndexMask(op, index);
    if (mask == 0) return kGeneralKey;
    // A shared key must decide the same class (an immediate-shift TST with bit 7
    // clear, for one, is still ambiguous with MRS); otherwise the index is its own key.
    const u32 key = index & mask;
    // Falling back to the index itself is always correct, but it costs one more template
    // instantiation.
    return kArmDecodeTable.decidedOp(key) == op && armHandlerIndexMask(op, key) == mask ? key : index;
}

// Instruction bits from index bits.
constexpr u32 instructionBitsOf(u32 index) { return ((index & 0xFF0) << 16) | ((index & 0xF) << 4); }

// A key stands for every index it was made from: same class, same mask.
constexpr bool armHandlerKeysHold() {
    // Checked at compile time over all 4096 indices.
    for (u32 index = 0; index < 4096; ++index) {
        const u32 key = armHandlerKey(index);
        if (key == kGeneralKey) continue;
        const ArmOp op = kArmDecodeTable.decidedOp(index);
        if (kArmDecodeTable.decidedOp(key) != op || armHandlerIndexMask(op, key) != armHandlerIndexMask(op, index)) {
            return false;
        }
    }
    return true;
}
static_assert(armHandlerKeysHold());

}  // namespace

// Because Key is a compile-time constant, the class dispatch disappears and the handler calls one
// execute function directly.
template <u32 Key>
[[gnu::flatten]] void ARM920T::armHandler(ARM920T& cpu, u32 instruction) {
    if constexpr (Key == kGeneralKey) {
        cpu.executeArmClass(instruction);
    } else {
        constexpr ArmOp op = kArmDecodeTable.decidedOp(Key);
        constexpr u32 fixedMask = instructionBitsOf(armHandlerIndexMask(op, Key));
        // The same word: its fixed bits already equal the key's.
        const u32 word = (instruction & ~fixedMask) | instructionBitsOf(Key);
        if constexpr (op == ArmOp::DataProcessing || op == ArmOp::DataProcessingImmediate) {
            // The simple path runs only when simpleAlu is set and Rd is not r15. When it returns
            // false, the full handler runs.
            if (cpu.simpleAlu && ((word >> 12) & 15) != 15 && cpu.executeSimpleDataProcessing(word)) return;
            cpu.executeDataProcessing(word);
        } else if constexpr (op == ArmOp::SingleDataTransfer) {
            cpu.executeSingleDataTransfer(word);
        } else if constexpr (op == ArmOp::HalfwordTransfer) {
            cpu.executeHalfwordTransfer(word);
        } else if constexpr (op == ArmOp::BlockDataTransfer) {
            cpu.executeBlockDataTransfer(word);
        } else if constexpr (op == ArmOp::Multiply) {
            cpu.executeMultiply(word);
        } else {
            static_assert(op == ArmOp::Branch);
            cpu.executeBranch(word);
        }
    }
}

template <std::size_t... Index>
constexpr std::array<ARM920T::ArmHandler, 4096> ARM920T::makeArmHandlers(std::index_sequence<Index...>) {
    // There is one function pointer per index; indices with equal keys share one instantiation.
    return {{&armHandler<armHandlerKey(Index)>...}};
}

const std::array<ARM920T::ArmHandler, 4096> ARM920T::armHandlers_ = makeArmHandlers(std::make_index_sequence<4096>());

void ARM920T::stepARM(u32 instruction) {
    ARM920TState& s = *state_;
    if (verbose) runAddressHooks();
    // r15 is advanced before dispatch, so handlers see r15 as the instruction address + 4.
    s.r[15] += 4;
    const u32 cond = instruction >> 28;
    // Conditions 14 and 15 skip evaluation; 15 is the unconditional space used by BLX <label>. A
    // failed condition leaves lastCycles unchanged.
    if (cond < 14 && !evaluateCondition(cond)) return;
    armHandlers_[ArmDecodeTable::indexOf(instruction)](*this, instruction);
}

void ARM920T::executeArmClass(u32 instruction) {
    // Full decode for indices that carry the general key.
    switch (kArmDecodeTable.lookup(instruction)) {
        case ArmOp::DataProcessing:
        case ArmOp::DataProcessingImmediate:
            if (simpleAlu && ((instruction >> 12) & 15) != 15 && executeSimpleDataProcessing(instruction)) return;
            executeDataProcessing(instruction);
            return;
        case ArmOp::HalfwordTransfer: executeHalfwordTransfer(instruction); return;
        case ArmOp::Multiply: executeMultiply(instruction); return;
        case ArmOp::Swap: executeSwap(instruction); return;
        case ArmOp::BranchExchange: executeBX(instruction); return;
        case ArmOp::Mrs: executeMRS(instruction); return;
        case ArmOp::MsrRegister:
        case ArmOp::MsrImmediate: executeMSR(instruction); return;
        case ArmOp::SingleDataTransfer: executeSingleDataTransfer(instruction); return;
        case ArmOp::BlockDataTransfer: executeBlockDataTransfer(instruction); return;
        case ArmOp::Branch: executeBranch(instruction); return;
        case ArmOp::CoprocessorTransfer: {
            const u32 cp = (instruction >> 8) & 15;
            // LDC/STC on coprocessor 1 or 2 goes to FPA11 only when fpa11 is set. A false return
            // falls through to the undefined path.
            if (fpa11 && (cp == 1 || cp == 2) && executeFPA11DataTransfer(instruction)) return;
            break;
        }
        case ArmOp::SoftwareInterrupt: executeSWI(instruction); return;
        case ArmOp::Cp15RegisterTransfer: executeCP15(instruction); return;
        case ArmOp::CoprocessorOperation:
            if (fpa11 && ((instruction >> 8) & 15) == 1 && executeFPA11Operation(instruction)) return;
            break;
        case ArmOp::Count: break;
    }
    // Every break in the switch reaches this point: coprocessor forms that were not handled, and
    // Count.
    reportUndefinedArm(instruction);
    handleUndefinedInstruction(instruction);
}

u32 ARM920T::shiftOperand(u32 value, u32 type, u32 amount, bool& carryOut, bool immediateForm) const {
    // The carry is preset to C so that shifts producing no carry keep the flag. Immediate amounts
    // are cut to 5 bits and register amounts to the low byte.
    carryOut = (state_->cpsr >> 29) & 1;
    return immediateForm ? alu::shiftImmediate(value, type & 3, amount & 31, carryOut)
                         : alu::shiftRegister(value, type & 3, amount & 0xFF, carryOut);
}

void ARM920T::executeDataProcessing(u32 instruction) {
    ARM920TState& s = *state_;
    const u32 opcode = (instruction >> 21) & 15;
    const bool setFlags = (instruction >> 20) & 1;
    const u32 rd = (instruction >> 12) & 15;
    const bool compare = alu::isCompare(opcode);
    const bool registerShift = !(instruction & (1u << 25)) && (instruction & (1u << 4));

    // A register shift adds a cycle, and writing the PC from a non-compare adds two. A compare
    // with Rd = 15 costs 1 in the immediate forms and 2 with a register shift.
    if (registerShift) {
        lastCycles = (rd == 15 && !compare) ? 4 : 2;
    } else if (rd == 15) {
        lastCycles = compare ? 1 : 3;
    } else {
        lastCycles = 1;
    }

    const u32 a = readOperand((instruction >> 16) & 15);
    bool carry = (s.cpsr >> 29) & 1;
    u32 op2;
    if (instruction & (1u << 25)) {
        op2 = alu::immediateOperand(instruction, carry);
    } else {
        const u32 rm = readOperand(instruction & 15);
        const u32 type = (instruction >> 5) & 3;
        if (registerShift) {
            op2 = alu::shiftRegister(rm, type, s.r[(instruction >> 8) & 15] & 0xFF, carry);
        } else {
            op2 = alu::shiftImmediate(rm, type, (instruction >> 7) & 31, carry);
        }
    }

    // A compare opcode with S clear changes no register or flag; only lastCycles has been set.
    if (compare && !setFlags) return;
    u32 cpsr = s.cpsr;
    const u32 result = alu::operate(opcode, a, op2, carry, setFlags, cpsr);
    s.cpsr = cpsr;
    if (compare) return;
    if (rd == 15) {
        // The order matters: the flags are stored first, and then, with S set, the restore from
        // SPSR replaces the whole cpsr.
        s.r[15] = result & 0xFFFFFFFC;
        if (setFlags) restoreCpsrFromSpsr();
        return;
    }
    s.r[rd] = result;
}

// Fast path that returns false before changing any state for forms it does not cover; the caller
// then runs executeDataProcessing.
bool ARM920T::executeSimpleDataProcessing(u32 instruction) {
    ARM920TState& s = *state_;
    const u32 opcode = (instruction >> 21) & 15;
    const bool setFlags = (instruction >> 20) & 1;
    const u32 rd = (instruction >> 12) & 15;
    const bool immediate = (instruction >> 25) & 1;
    if (rd == 15) return false;
    // Register-shifted operand 2 is left to the full path.
    if (!immediate && (instruction & (1u << 4))) return false;
    if (alu::isCompare(opcode) && !setFlags) return false;

    const u32 rn = (instruction >> 16) & 15;
    // Reading r15 as an operand gives the instruction address + 8, because r15 already holds + 4.
    const u32 a = rn == 15 ? s.r[15] + 4 : s.r[rn];
    bool carry = (s.cpsr >> 29) & 1;
    u32 op2;
    if (immediate) {
        op2 = alu::immediateOperand(instruction, carry);
    } else {
        const u32 rm = instruction & 15;
        op2 = alu::shiftImmediate(rm == 15 ? s.r[15] + 4 : s.r[rm], (instruction >> 5) & 3, (instruction >> 7) & 31,
                                  carry);
    }
    u32 cpsr = s.cpsr;
    const u32 result = alu::operate(opcode, a, op2, carry, setFlags, cpsr);
    s.cpsr = cpsr;
    if (!alu::isCompare(opcode)) s.r[rd] = result;
    // Always one cycle, since Rd is never r15 and operand 2 has no register shift here.
    lastCycles = 1;
    return true;
}

void ARM920T::executeMultiply(u32 instruction) {
    ARM920TState& s = *state_;
    const u32 rdHi = (instruction >> 16) & 15;
    const u32 rdLo = (instruction >> 12) & 15;
    const u32 rsValue = s.r[(instruction >> 8) & 15];
    const u32 rmValue = s.r[instruction & 15];
    const bool longForm = (instruction >> 23) & 1;
    const bool signedForm = (instruction >> 22) & 1;
    const bool accumulate = (instruction >> 21) & 1;
    const bool setFlags = (instruction >> 20) & 1;

    // The value m counts the extra 8-bit multiplier steps. For example, Rs = 0x1234 gives m = 1,
    // and a signed Rs of 0xFFFFFFF0 gives m = 0. The cost is 2 + m for MUL/MLA and 3 + m for the
    // long forms.
    if (cycleTimed) {
        // Early termination: the multiplier stops once the remaining bits of
        // Rs are all zeros (or all ones, except for the unsigned long forms).
        u32 m = rsValue < 0x100 ? 0 : rsValue < 0x10000 ? 1 : rsValue < 0x1000000 ? 2 : 3;
        // The all-ones shortcut does not apply to UMULL/UMLAL.
        if (!(longForm && !signedForm)) {
            if (rsValue >= 0xFFFFFF00) m = 0;
            else if (rsValue >= 0xFFFF0000)
                m = m < 1 ? m : 1;
            else if (rsValue > 0xFEFFFFFF)
                m = m < 2 ? m : 2;
        }
        lastCycles = (longForm ? 3 : 2) + m;
    }

    // For MUL/MLA the destination is bits 16-19 and the accumulator is bits 12-15.
    if (!longForm) {
        u32 result = rmValue * rsValue;
        if (accumulate) result += s.r[rdLo];
        s.r[rdHi] = result;
        if (setFlags) setNZFlags(result);
        return;
    }
    // A signed multiply sign-extends both operands to 64 bits. The accumulate step adds RdHi:RdLo
    // and wraps modulo 2^64.
    u64 result = signedForm ? static_cast<u64>(s64{static_cast<s32>(rmValue)} * static_cast<s32>(rsValue))
                            : u64{rmValue} * rsValue;
    if (accumulate) result += (u64{s.r[rdHi]} << 32) | s.r[rdLo];
    s.r[rdLo] = static_cast<u32>(result);
    s.r[rdHi] = static_cast<u32>(result >> 32);
    if (setFlags) {
        // N is taken from bit 63 and Z from all 64 bits; C and V are kept.
        s.cpsr = (s.cpsr & 0x3FFFFFFF) | (static_cast<u32>(result >> 32) & psr::kN) | (result == 0 ? psr::kZ : 0);
    }
}

void ARM920T::executeBranch(u32 instruction) {
    ARM920TState& s = *state_;
    lastCycles = 3;
    // The 24-bit field is shifted up 8 and then arithmetically down 6, which sign-extends it and
    // multiplies it by 4. For example, 0xFFFFFE becomes -8.
    const u32 offset = static_cast<u32>(static_cast<s32>(instruction << 8) >> 6);
    if ((instruction >> 28) == 15) [[unlikely]] {
        // BLX <label>: always links, enters Thumb state, and bit 24 (H) adds a
        // halfword to the target.
        s.r[14] = s.r[15];
        s.cpsr |= psr::kT;
        // The target is the instruction address + 8 + offset. Bit 24 shifted right by 23 adds 2.
        s.r[15] = s.r[15] + 4 + offset + ((instruction >> 23) & 2);
        return;
    }
    // The link holds the instruction address + 4, the return address.
    if (instruction & (1u << 24)) s.r[14] = s.r[15];
    s.r[15] = s.r[15] + 4 + offset;
}

void ARM920T::executeBX(u32 instruction) {
    ARM920TState& s = *state_;
    lastCycles = 3;
    const u32 target = readOperand(instruction & 15);
    // Bit 5 marks BLX. The target is read before r14 is written, so BLX lr jumps to the old lr.
    if (instruction & (1u << 5)) s.r[14] = s.r[15];
    writePcInterworking(target);
}

void ARM920T::writePcInterworking(u32 value) {
    ARM920TState& s = *state_;
    // Bit 0 selects Thumb: Thumb targets are halfword-aligned and ARM targets word-aligned.
    if (value & 1) {
        s.cpsr |= psr::kT;
        s.r[15] = value & 0xFFFFFFFE;
    } else {
        s.cpsr &= ~psr::kT;
        s.r[15] = value & 0xFFFFFFFC;
    }
}

void ARM920T::executeMRS(u32 instruction) {
    ARM920TState& s = *state_;
    const u32 rd = (instruction >> 12) & 15;
    // A destination of r15 is ignored.
    if (rd == 15) return;
    s.r[rd] = (instruction & (1u << 22)) ? s.spsr : s.cpsr;
}

void ARM920T::executeMSR(u32 instruction) {
    ARM920TState& s = *state_;
    u32 operand;
    if (instruction & (1u << 25)) {
        // Decoded like a data-processing immediate, but no carry is produced.
        operand = std::rotr(instruction & 0xFF, static_cast<int>((instruction >> 7) & 0x1E));
    } else {
        operand = readOperand(instruction & 15);
    }
    u32 mask = 0;
    // Bits 16-19 each select one byte of the PSR, from the lowest byte up.
    if (instruction & (1u << 16)) mask |= 0x000000FF;
    if (instruction & (1u << 17)) mask |= 0x0000FF00;
    if (instruction & (1u << 18)) mask |= 0x00FF0000;
    if (instruction & (1u << 19)) mask |= 0xFF000000;

    // Bit 22 selects the SPSR, which takes every selected byte with no mode check.
    if (instruction & (1u << 22)) {
        s.spsr = (s.spsr & ~mask) | (operand & mask);
        return;
    }
    // In user mode only the flags byte can be written.
    if ((s.cpsr & psr::kModeMask) == mode::kUser) mask &= 0xFF000000;
    const u32 value = (s.cpsr & ~mask) | (operand & mask);
    // switchMode runs while s.cpsr still holds the old mode, and the new value is stored
    // afterwards.
    if ((value & psr::kModeMask) != (s.cpsr & psr::kModeMask)) switchMode(value & psr::kModeMask);
    s.cpsr = value;
}

}  // namespace zelmorvant

// The transfer handlers join this translation unit so that stepARM inlines them.
#include "cpu/arm_memory.inc"

// The threaded interpreter shares the handlers above.
#include "cpu/arm_threaded.inc"
