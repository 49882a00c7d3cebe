// Thumb state: one 16-bit instruction per stepThumb, decoded directly.
//
// r15 is advanced to the instruction address A + 2 before the instruction
// executes; PC as an operand reads A + 4, and the word-aligned PC is
// (A + 4) & ~3.
#include <array>
#include <bit>
#include <cstring>
#include <string_view>

#include "bus/bus.h"
#include "cpu/arm920t.h"

namespace zelmorvant {

namespace {

// Instruction forms in the order the decoder tries them; the first pattern
// that matches the top ten bits wins ('.' is either bit).
enum class ThumbForm : u8 {
    // The enumerator values index kThumbFormRunners and the chain's handler table, which are both
    // built for every value from 0 up to Nothing. Nothing must therefore stay last, and no
    // enumerator may be given an explicit value.
    AddSubtract,
    ShiftImmediate,
    Immediate,
    Alu,
    HighRegister,
    PcLoad,
    RegisterOffset,
    SignedHalfword,
    ImmediateOffset,
    HalfwordImmediate,
    SpRelative,
    LoadAddress,
    AdjustSp,
    Push,
    Pop,
    Multiple,
    Swi,
    ConditionalBranch,
    Branch,
    LongBranchPrefix,
    BlSuffix,
    BlxSuffix,
    Nothing,
};

// bits is read from instruction bit 15 downwards, one character per bit. A pattern shorter than
// ten characters leaves the remaining lower bits of the top ten unconstrained.
struct ThumbPattern {
    std::string_view bits;
    ThumbForm form;
};

// Order matters because the first match wins. "00011" must precede "000" so that ADD/SUB is not
// taken as a shift. "11011111" must precede "1101" so condition 15 becomes SWI. "10110000",
// "1011010" and "1011110" must precede the catch-all "1011".
constexpr ThumbPattern kThumbPatterns[] = {
    {"00011", ThumbForm::AddSubtract},
    {"000", ThumbForm::ShiftImmediate},
    {"001", ThumbForm::Immediate},
    {"010000", ThumbForm::Alu},
    {"010001", ThumbForm::HighRegister},
    {"01001", ThumbForm::PcLoad},
    {"0101..0", ThumbForm::RegisterOffset},
    {"0101..1", ThumbForm::SignedHalfword},
    {"011", ThumbForm::ImmediateOffset},
    {"1000", ThumbForm::HalfwordImmediate},
    {"1001", ThumbForm::SpRelative},
    {"1010", ThumbForm::LoadAddress},
    {"10110000", ThumbForm::AdjustSp},
    {"1011010", ThumbForm::Push},
    {"1011110", ThumbForm::Pop},
    {"1100", ThumbForm::Multiple},
    {"11011111", ThumbForm::Swi},
    {"1101", ThumbForm::ConditionalBranch},
    {"11100", ThumbForm::Branch},
    {"11110", ThumbForm::LongBranchPrefix},
    {"11111", ThumbForm::BlSuffix},
    {"11101", ThumbForm::BlxSuffix},
    {"1011", ThumbForm::Nothing},  // the rest of the miscellaneous group does nothing
};

// Character i is compared with bit 9 - i of top10, which is instruction bit 15 - i. Patterns must
// therefore be at most ten characters long. For example, op 0x1C00 gives top10 0x070, whose first
// five bits 00011 match AddSubtract.
constexpr bool patternMatches(std::string_view bits, u32 top10) {
    for (std::size_t i = 0; i < bits.size(); ++i) {
        const u32 bit = (top10 >> (9 - i)) & 1u;
        if (bits[i] != '.' && static_cast<u32>(bits[i] - '0') != bit) return false;
    }
    return true;
}

// Indexed by instruction bits 15-6.
constexpr std::array<ThumbForm, 1024> buildThumbTable() {
    std::array<ThumbForm, 1024> table{};
    for (u32 top = 0; top < 1024; ++top) {
        // Starts as Nothing, so a value that no pattern claims executes as a no-op.
        table[top] = ThumbForm::Nothing;
        for (const ThumbPattern& p : kThumbPatterns) {
            if (patternMatches(p.bits, top)) {
                table[top] = p.form;
                break;
            }
        }
    }
    return table;
}

// One byte per entry, because ThumbForm is a u8 enum. Indexed by op >> 6.
constexpr std::array<ThumbForm, 1024> kThumbTable = buildThumbTable();

// Sign-extends the low `bits` bits; bits must be 1 to 32 and value must have no higher bits set.
// Example with 8 bits: 0xFF ^ 0x80 = 0x7F, and 0x7F - 0x80 wraps to 0xFFFFFFFF (-1), while 0x7F
// stays 0x7F.
constexpr u32 signExtend(u32 value, unsigned bits) {
    const u32 sign = 1u << (bits - 1);
    return (value ^ sign) - sign;
}

inline u32 setCarry(u32 cpsr, bool carry) { return carry ? (cpsr | psr::kC) : (cpsr & ~psr::kC); }

// Format 4: the sixteen register-to-register ALU operations.
void thumbAlu(ARM920T& cpu, u32 op) {
    ARM920TState& s = cpu.state();
    u32* r = s.r;
    const u32 rd = op & 7;
    const u32 rsValue = r[(op >> 3) & 7];
    const u32 d = r[rd];
    // Captured before any flag update, because ADC and SBC need the carry from before this
    // instruction.
    const bool carryIn = s.cpsr & psr::kC;
    switch ((op >> 6) & 15) {
        case 0x0:
            r[rd] = d & rsValue;
            cpu.setNZFlags(r[rd]);
            return;  // AND
        case 0x1:
            r[rd] = d ^ rsValue;
            cpu.setNZFlags(r[rd]);
            return;  // EOR
        case 0x2:
        case 0x3:
        case 0x4:
        case 0x7: {  // LSL, LSR, ASR, ROR by register
            // Only the bottom byte of rs counts. A zero amount leaves rd and C untouched, but N
            // and Z are still set from rd.
            const u32 amount = rsValue & 0xFF;
            if (amount == 0) {
                cpu.setNZFlags(d);
                return;
            }
            u32 result;
            bool carry;
            switch ((op >> 6) & 15) {
                case 0x2:  // LSL
                    if (amount < 32) {
                        // C is the last bit shifted out. For d = 0x80000001 shifted by 1, C = 1
                        // and the result is 2. A shift by exactly 32 gives C from bit 0, and
                        // larger shifts clear C.
                        carry = (d >> (32 - amount)) & 1u;
                        result = d << amount;
                    } else {
                        carry = amount == 32 ? (d & 1u) : false;
                        result = 0;
                    }
                    break;
                case 0x3:  // LSR
                    if (amount < 32) {
                        // A shift by exactly 32 gives C from bit 31 and a zero result, while
                        // larger shifts clear both.
                        carry = (d >> (amount - 1)) & 1u;
                        result = d >> amount;
                    } else {
                        carry = amount == 32 ? (d >> 31) : false;
                        result = 0;
                    }
                    break;
                case 0x4:  // ASR
                    if (amount < 32) {
                        carry = (d >> (amount - 1)) & 1u;
                        result = static_cast<u32>(static_cast<s32>(d) >> amount);
                    } else {
                        // For 32 and above, every result bit and C are copies of the sign bit.
                        carry = d >> 31;
                        result = carry ? 0xFFFFFFFFu : 0;
                    }
                    break;
                default: {  // ROR
                    // The rotation is taken modulo 32. When rot is zero but amount is not (32, 64,
                    // ...), the value is unchanged and C is bit 31. Otherwise C is the last bit
                    // rotated out, for example bit 3 for an amount of 36.
                    const u32 rot = amount & 31;
                    result = std::rotr(d, static_cast<int>(rot));
                    carry = rot ? ((d >> ((amount - 1) & 31)) & 1u) : (d >> 31);
                    break;
                }
            }
            s.cpsr = setCarry(s.cpsr, carry);
            r[rd] = result;
            cpu.setNZFlags(result);
            return;
        }
        case 0x5: {  // ADC
            // Summing in 64 bits makes the carry out simply bit 32. V is set when the result's
            // sign differs from the signs of both operands.
            const u64 wide = static_cast<u64>(d) + rsValue + (carryIn ? 1 : 0);
            const u32 result = static_cast<u32>(wide);
            cpu.setNZFlags(result);
            u32 cpsr = setCarry(s.cpsr, wide > 0xFFFFFFFFull);
            cpsr = ((d ^ result) & (rsValue ^ result) & 0x80000000u) ? (cpsr | psr::kV) : (cpsr & ~psr::kV);
            s.cpsr = cpsr;
            r[rd] = result;
            return;
        }
        case 0x6: {  // SBC
            // Computes d - rs - (1 - C). C means no borrow, tested in 64 bits so that rs =
            // 0xFFFFFFFF with a borrow does not wrap. V is set when the operands differ in sign
            // and the result's sign differs from d.
            const u32 borrow = carryIn ? 0 : 1;
            const u32 result = d - rsValue - borrow;
            cpu.setNZFlags(result);
            u32 cpsr = setCarry(s.cpsr, static_cast<u64>(d) >= static_cast<u64>(rsValue) + borrow);
            cpsr = ((d ^ rsValue) & (d ^ result) & 0x80000000u) ? (cpsr | psr::kV) : (cpsr & ~psr::kV);
            s.cpsr = cpsr;
            r[rd] = result;
            return;
        }
        // Only the flags change; rd is not written.
        case 0x8: cpu.setNZFlags(d & rsValue); return;  // TST
        case 0x9:
            // Computed as 0 - rs, so the flags follow a subtraction from zero. NEG of 0 sets C,
            // and NEG of 0x80000000 sets V.
            r[rd] = 0 - rsValue;
            cpu.setSubFlags(0, rsValue, r[rd]);
            return;                                                  // NEG
        // Compares by subtraction and writes only the flags.
        case 0xA: cpu.setSubFlags(d, rsValue, d - rsValue); return;  // CMP
        case 0xB: cpu.setAddFlags(d, rsValue, d + rsValue); return;  // CMN
        case 0xC:
            r[rd] = d | rsValue;
            cpu.setNZFlags(r[rd]);
            return;  // ORR
        case 0xD: {  // MUL
            // Early termination by the multiplier, counted whatever the timing mode.
            if (rsValue < 0x100u || rsValue > 0xFFFFFEFFu) cpu.lastCycles = 2;
            else if (rsValue < 0x10000u || rsValue > 0xFFFEFFFFu)
                cpu.lastCycles = 3;
            else if (rsValue < 0x1000000u || rsValue > 0xFEFFFFFFu)
                cpu.lastCycles = 4;
            else
                cpu.lastCycles = 5;
            // The cycle count above depends only on rs: 2 when its top 24 bits are all zeros or
            // all ones, 3, 4 or 5 otherwise. For example, rs = 0xFFFFFF80 takes 2 cycles and
            // 0x00012345 takes 4.
            r[rd] = d * rsValue;
            cpu.setNZFlags(r[rd]);
            return;
        }
        case 0xE:
            r[rd] = d & ~rsValue;
            cpu.setNZFlags(r[rd]);
            return;  // BIC
        default:
            r[rd] = ~rsValue;
            cpu.setNZFlags(r[rd]);
            return;  // MVN
    }
}

}  // namespace

// One form, with the address a of the instruction op.
template <u32 Form>
[[gnu::always_inline]] inline void ARM920T::executeThumbForm(u32 op, u32 a) {
    // The caller passes a, the address of the instruction.
    ARM920TState& s = *state_;
    u32* r = s.r;
    // r15 points at the next instruction while the form runs. The chain handlers rely on this,
    // treating r15 != a + 2 afterwards as "control moved".
    r[15] = a + 2;
    const u32 pc = a + 4;  // PC as an operand
    // For example, a = 0x8002 gives pc 0x8006 and alignedPc 0x8004.
    const u32 alignedPc = pc & ~3u;

    switch (static_cast<ThumbForm>(Form)) {
        case ThumbForm::AddSubtract: {
            const u32 rd = op & 7, rs = (op >> 3) & 7;
            // Bit 10 selects a 3-bit immediate from bits 8-6 in place of register r(bits 8-6).
            const u32 operand = (op & (1u << 10)) ? ((op >> 6) & 7) : r[(op >> 6) & 7];
            const u32 lhs = r[rs];
            if (op & (1u << 9)) {
                const u32 result = lhs - operand;
                setSubFlags(lhs, operand, result);
                r[rd] = result;
            } else {
                const u32 result = lhs + operand;
                setAddFlags(lhs, operand, result);
                r[rd] = result;
            }
            return;
        }
        case ThumbForm::ShiftImmediate: {
            const u32 rd = op & 7, value = r[(op >> 3) & 7], amount = (op >> 6) & 31;
            u32 result = value;
            u32 cpsr = s.cpsr;
            switch ((op >> 11) & 3) {
                case 0:  // LSL
                    // An LSL by 0 is a plain move: C is kept and only N and Z follow the value.
                    if (amount != 0) {
                        cpsr = setCarry(cpsr, (value >> (32 - amount)) & 1u);
                        result = value << amount;
                    }
                    break;
                case 1:  // LSR, amount 0 means 32
                    if (amount == 0) {
                        cpsr = setCarry(cpsr, value >> 31);
                        result = 0;
                    } else {
                        cpsr = setCarry(cpsr, (value >> (amount - 1)) & 1u);
                        result = value >> amount;
                    }
                    break;
                default:  // ASR, amount 0 means 32
                    if (amount == 0) {
                        cpsr = setCarry(cpsr, value >> 31);
                        result = (value & 0x80000000u) ? 0xFFFFFFFFu : 0;
                    } else {
                        cpsr = setCarry(cpsr, (value >> (amount - 1)) & 1u);
                        result = static_cast<u32>(static_cast<s32>(value) >> amount);
                    }
                    break;
            }
            s.cpsr = cpsr;
            r[rd] = result;
            setNZFlags(result);
            return;
        }
        // Bits 12-11 select MOV, CMP, ADD or SUB with an 8-bit immediate on r(bits 10-8).
        case ThumbForm::Immediate: {
            const u32 rd = (op >> 8) & 7, imm = op & 0xFF, lhs = r[rd];
            switch ((op >> 11) & 3) {
                case 0:
                    r[rd] = imm;
                    setNZFlags(imm);
                    break;
                // CMP writes only the flags.
                case 1: setSubFlags(lhs, imm, lhs - imm); break;
                case 2:
                    r[rd] = lhs + imm;
                    setAddFlags(lhs, imm, lhs + imm);
                    break;
                default:
                    r[rd] = lhs - imm;
                    setSubFlags(lhs, imm, lhs - imm);
                    break;
            }
            return;
        }
        case ThumbForm::Alu: thumbAlu(*this, op); return;
        case ThumbForm::HighRegister: {
            // Bit 7 adds 8 to rd, and bits 6-3 give rs as 0-15. For example, 0x4687 decodes as
            // operation 2 (MOV) with rd 15 and rs 0, that is MOV pc, r0.
            const u32 rd = ((op >> 4) & 8) | (op & 7), rs = (op >> 3) & 15;
            // value is read before anything is written, so BLX lr branches to the old LR even
            // though r14 is overwritten below.
            const u32 value = rs == 15 ? pc : r[rs];
            switch ((op >> 8) & 3) {
                case 0:  // ADD
                    if (rd == 15) {
                        lastCycles = 3;
                        // The result has bit 0 cleared and execution stays in Thumb state; these
                        // operations never change the state.
                        r[15] = (value + pc) & ~1u;
                    } else {
                        r[rd] += value;
                    }
                    return;
                case 1: {  // CMP
                    // A compare that names r15 as its first operand sees a + 4.
                    const u32 lhs = rd == 15 ? pc : r[rd];
                    setSubFlags(lhs, value, lhs - value);
                    return;
                }
                case 2:  // MOV
                    if (rd == 15) {
                        lastCycles = 3;
                        r[15] = value & ~1u;
                    } else {
                        r[rd] = value;
                    }
                    return;
                // Bit 0 of the target picks the state. When it is set, execution stays in Thumb at
                // the halfword address. When it is clear, T is cleared and the target is
                // word-aligned for ARM. BLX leaves a + 2 with bit 0 set in LR so that the return
                // comes back in Thumb.
                default:  // BX, or BLX with bit 7
                    lastCycles = 3;
                    if (op & 0x80) r[14] = (a + 2) | 1u;
                    if (value & 1u) {
                        r[15] = value & ~1u;
                    } else {
                        s.cpsr &= ~psr::kT;
                        r[15] = value & ~3u;
                    }
                    return;
            }
        }
        case ThumbForm::PcLoad: {
            // For example, a = 0x8002 with an offset field of 1 loads from 0x8004 + 4 = 0x8008.
            const u32 value = bus_.read32(alignedPc + (op & 0xFF) * 4);
            // When an abort is pending, the destination keeps its old value.
            if (abortPending()) return;
            r[(op >> 8) & 7] = value;
            return;
        }
        case ThumbForm::RegisterOffset: {
            const u32 rd = op & 7, address = r[(op >> 3) & 7] + r[(op >> 6) & 7];
            switch ((op >> 10) & 3) {
                case 0:  // STR
                    bus_.write32(address & ~3u, r[rd]);
                    // A store has nothing to undo afterwards, so the result of abortPending is not
                    // used.
                    abortPending();
                    return;
                case 1:  // STRB
                    bus_.write8(address, static_cast<u8>(r[rd]));
                    abortPending();
                    return;
                case 2: {  // LDR, rotated like the ARM word load
                    const u32 word = bus_.read32(address & ~3u);
                    if (abortPending()) return;
                    // An unaligned address reads the aligned word rotated by eight bits per low
                    // address bit. For example, with address & 3 = 2, the word 0xAABBCCDD becomes
                    // 0xCCDDAABB.
                    r[rd] = std::rotr(word, 8 * (address & 3));
                    return;
                }
                default: {  // LDRB
                    const u32 value = bus_.read8(address);
                    if (abortPending()) return;
                    r[rd] = value;
                    return;
                }
            }
        }
        case ThumbForm::SignedHalfword: {
            const u32 rd = op & 7, address = r[(op >> 3) & 7] + r[(op >> 6) & 7];
            u32 value;
            switch ((op >> 10) & 3) {
                case 0:  // STRH
                    bus_.write16(address, static_cast<u16>(r[rd]));
                    abortPending();
                    return;
                // The byte is sign-extended, so 0x80 loads as 0xFFFFFF80.
                case 1: value = signExtend(bus_.read8(address), 8); break;     // LDSB
                case 2: value = bus_.read16(address); break;                   // LDRH
                default: value = signExtend(bus_.read16(address), 16); break;  // LDSH
            }
            // A single check covers all three loads; on an abort rd is left unchanged.
            if (abortPending()) return;
            r[rd] = value;
            return;
        }
        case ThumbForm::ImmediateOffset: {
            // The 5-bit offset counts bytes in the byte form and words in the word form.
            const u32 rd = op & 7, base = r[(op >> 3) & 7], imm = (op >> 6) & 31;
            const bool load = op & (1u << 11);
            if (op & (1u << 12)) {  // byte
                const u32 address = base + imm;
                if (load) {
                    const u32 value = bus_.read8(address);
                    if (abortPending()) return;
                    r[rd] = value;
                } else {
                    bus_.write8(address, static_cast<u8>(r[rd]));
                    abortPending();
                }
                return;
            }
            // Adding imm * 4 cannot change the low two bits, so the rotation uses base & 3. For
            // example, base 0x1001 with imm 1 reads 0x1004 rotated by 8.
            const u32 address = (base + imm * 4) & ~3u;
            if (load) {
                const u32 word = bus_.read32(address);
                if (abortPending()) return;
                r[rd] = std::rotr(word, 8 * (base & 3));
            } else {
                bus_.write32(address, r[rd]);
                abortPending();
            }
            return;
        }
        case ThumbForm::HalfwordImmediate: {
            // The 5-bit offset counts halfwords (0-62 bytes), and the address is passed to the bus
            // unmasked.
            const u32 rd = op & 7, address = r[(op >> 3) & 7] + ((op >> 6) & 31) * 2;
            if (op & (1u << 11)) {
                const u32 value = bus_.read16(address);
                if (abortPending()) return;
                r[rd] = value;
            } else {
                bus_.write16(address, static_cast<u16>(r[rd]));
                abortPending();
            }
            return;
        }
        case ThumbForm::SpRelative: {
            // The address is used as it is: no masking and no rotation.
            const u32 rd = (op >> 8) & 7, address = r[13] + (op & 0xFF) * 4;
            if (op & (1u << 11)) {
                const u32 value = bus_.read32(address);
                if (abortPending()) return;
                r[rd] = value;
            } else {
                bus_.write32(address, r[rd]);
                abortPending();
            }
            return;
        }
        case ThumbForm::LoadAddress:
            // ADD rd, SP or PC, #imm*4. The PC form uses the word-aligned pc, so a = 0x8002 with
            // an offset field of 0 gives 0x8004.
            r[(op >> 8) & 7] = (op & 0xFF) * 4 + ((op & (1u << 11)) ? r[13] : alignedPc);
            return;
        case ThumbForm::AdjustSp:
            // Bit 7 selects subtraction. The 7-bit offset counts words, giving 0 to 508 bytes.
            if (op & 0x80) {
                r[13] -= (op & 0x7F) * 4;
            } else {
                r[13] += (op & 0x7F) * 4;
            }
            return;
        case ThumbForm::Push: {
            // Registers are stored in ascending order from the new SP, with LR last and highest.
            // For example, PUSH {r0, r4, lr} lowers SP by 12 and stores r0 at SP, r4 at SP+4 and
            // LR at SP+8. An empty list without LR stores nothing and leaves SP alone.
            const u32 list = op & 0xFF;
            const bool lr = op & 0x100;
            const u32 n = registerCount(list) + (lr ? 1 : 0);
            lastCycles = n > 2 ? n : 2;
            // SP is lowered before the stores, so a fault leaves it lowered.
            r[13] -= 4 * n;
            u32 address = r[13];
            for (u32 i = 0; i < 8; ++i) {
                if (!(list & (1u << i))) continue;
                bus_.write32(address, r[i]);
                if (abortPending()) return;
                address += 4;
            }
            if (lr) {
                bus_.write32(address, r[14]);
                abortPending();
            }
            return;
        }
        case ThumbForm::Pop: {
            const u32 list = op & 0xFF;
            const bool loadPc = op & 0x100;
            const u32 n = registerCount(list) + (loadPc ? 1 : 0);
            // At least 2 cycles, plus 4 when PC is popped.
            lastCycles = (n > 2 ? n : 2) + (loadPc ? 4 : 0);
            u32 address = r[13];
            for (u32 i = 0; i < 8; ++i) {
                if (!(list & (1u << i))) continue;
                const u32 value = bus_.read32(address);
                if (abortPending()) return;
                r[i] = value;
                address += 4;
            }
            // A popped PC selects the state through bit 0, as in BX.
            if (loadPc) {
                const u32 value = bus_.read32(address);
                if (abortPending()) return;
                address += 4;
                if (value & 1u) {
                    r[15] = value & ~1u;
                } else {
                    s.cpsr &= ~psr::kT;
                    r[15] = value & ~3u;
                }
            }
            // SP is written only after every load has succeeded, so an aborted POP leaves SP and
            // the PC unchanged.
            r[13] = address;
            return;
        }
        case ThumbForm::Multiple: {
            // Registers transfer in ascending order from the base upwards. An empty list transfers
            // nothing and leaves the base as it was.
            const u32 rb = (op >> 8) & 7, list = op & 0xFF;
            const u32 n = registerCount(list);
            lastCycles = n > 2 ? n : 2;
            const u32 base = r[rb];
            u32 address = base;
            if (op & (1u << 11)) {  // LDMIA
                for (u32 i = 0; i < 8; ++i) {
                    if (!(list & (1u << i))) continue;
                    const u32 value = bus_.read32(address);
                    if (abortPending()) return;
                    r[i] = value;
                    address += 4;
                }
                // When the base is in the list of an LDMIA, the loaded value is kept and no
                // write-back happens.
                if (!(list & (1u << rb))) r[rb] = address;
            } else {  // STMIA: the base stores its value from before the instruction
                for (u32 i = 0; i < 8; ++i) {
                    if (!(list & (1u << i))) continue;
                    bus_.write32(address, i == rb ? base : r[i]);
                    if (abortPending()) return;
                    address += 4;
                }
                // Write-back follows the last store. An aborted STMIA returns before this point,
                // leaving the base unchanged.
                r[rb] = address;
            }
            return;
        }
        // The low byte of the instruction is passed as the SWI comment field.
        case ThumbForm::Swi: executeSWI(op & 0xFF); return;
        case ThumbForm::ConditionalBranch: {
            const u32 cond = (op >> 8) & 15;
            // Condition 14 does nothing. Condition 15 never arrives here, because the table routes
            // it to Swi.
            if (cond == 14 || !evaluateCondition(cond)) return;
            lastCycles = 3;
            // The 8-bit offset counts halfwords, giving -256 to +254 bytes from a + 4. For
            // example, 0xD0FE (BEQ with offset -2) branches to a itself.
            r[15] = pc + signExtend(op & 0xFF, 8) * 2;
            return;
        }
        case ThumbForm::Branch:
            lastCycles = 3;
            // The 11-bit offset counts halfwords, giving -2048 to +2046 bytes from a + 4.
            r[15] = pc + signExtend(op & 0x7FF, 11) * 2;
            return;
        // The first half of BL/BLX keeps pc plus the upper offset in LR and branches nowhere. An
        // offset field of 0x7FF is -1, giving LR = pc - 4096.
        case ThumbForm::LongBranchPrefix: r[14] = pc + (signExtend(op & 0x7FF, 11) << 12); return;
        case ThumbForm::BlSuffix: {
            lastCycles = 3;
            // The suffix adds its halfword offset to LR, and LR becomes the return address a + 2
            // with bit 0 set for Thumb.
            const u32 target = r[14] + (op & 0x7FF) * 2;
            r[14] = (a + 2) | 1u;
            // A suffix without its prefix adds to whatever LR held, perhaps a
            // Thumb return address: the PC of Thumb code has no bit 0.
            r[15] = target & ~1u;
            return;
        }
        case ThumbForm::BlxSuffix: {
            lastCycles = 3;
            // Same as BlSuffix, but the target is entered in ARM state, so T is cleared and the
            // target word-aligned.
            const u32 target = r[14] + (op & 0x7FF) * 2;
            r[14] = (a + 2) | 1u;
            s.cpsr &= ~psr::kT;
            r[15] = target & ~3u;
            return;
        }
        case ThumbForm::Nothing: return;
    }
}

namespace {

// One instantiation per form, so the form's switch is resolved at compile time.
template <u32 Form>
void runThumbForm(ARM920T& cpu, u32 op, u32 a) {
    cpu.executeThumbForm<Form>(op, a);
}

using ThumbFormRunner = void (*)(ARM920T&, u32, u32);

template <std::size_t... Form>
constexpr std::array<ThumbFormRunner, sizeof...(Form)> makeThumbFormRunners(std::index_sequence<Form...>) {
    return {{&runThumbForm<Form>...}};
}

// Indexed by the ThumbForm value, with one runner for each value from AddSubtract to Nothing.
constexpr auto kThumbFormRunners =
    makeThumbFormRunners(std::make_index_sequence<static_cast<std::size_t>(ThumbForm::Nothing) + 1>());

}  // namespace

// Requires r15 to hold the address of this instruction on entry; executeThumbForm then moves it on
// by 2. The top ten bits choose the form through kThumbTable.
void ARM920T::stepThumb(u16 instruction) {
    kThumbFormRunners[static_cast<std::size_t>(kThumbTable[instruction >> 6])](*this, instruction, state_->r[15]);
}

// ---- Threaded runs ---------------------------------------------------------
//
// The Thumb side of runArmChain: decoded 4 KiB pages of halfword slots, one
// handler per form, entered and left through the ARM side's armChainContinue
// (which also switches between the two states).

namespace {

// Forms that may write r15 with any value, switch to ARM code or change the
// mode: the chain re-enters at r15 after them.
constexpr bool thumbFormMayLeave(ThumbForm form) {
    // HighRegister covers ADD/MOV to r15 and BX/BLX, Pop may load PC, BlxSuffix enters ARM state
    // and SWI enters an exception.
    return form == ThumbForm::HighRegister || form == ThumbForm::Pop || form == ThumbForm::BlxSuffix ||
           form == ThumbForm::Swi;
}
// These always land in Thumb code, so a target in the same page can continue in this page's slots.
constexpr bool thumbFormBranches(ThumbForm form) {
    return form == ThumbForm::ConditionalBranch || form == ThumbForm::Branch || form == ThumbForm::BlSuffix;
}
// Forms that load or store: the only ones that can reach a device register.
constexpr bool thumbFormMayReachDevice(ThumbForm form) {
    // Only these forms first settle the steps owed by calling chainOweEarlierSteps.
    return form == ThumbForm::PcLoad || form == ThumbForm::RegisterOffset || form == ThumbForm::SignedHalfword ||
           form == ThumbForm::ImmediateOffset || form == ThumbForm::HalfwordImmediate ||
           form == ThumbForm::SpRelative || form == ThumbForm::Push || form == ThumbForm::Pop ||
           form == ThumbForm::Multiple;
}
constexpr std::size_t kThumbFormCount = static_cast<std::size_t>(ThumbForm::Nothing) + 1;

}  // namespace

// left is the remaining step budget; at zero the run stops. The slot's index times 2 is its byte
// offset in the page. The cached halfword is compared with host memory, so code that has been
// written since decoding gets decoded again. For slot 5, the offset is 10 and next is chainTag_ +
// 12.
[[gnu::always_inline]] inline u64 ARM920T::thumbChainNext(ARM920T& cpu, DecodedSlot* slot, u64 left) {
    if (left == 0) return left;
    const u32 offset = static_cast<u32>(slot - cpu.chainSlots_) * 2;
    u16 halfword;
    std::memcpy(&halfword, cpu.chainHost_ + offset, 2);
    if (slot->word != halfword) [[unlikely]]
        return thumbChainRedecode(cpu, slot, left);
    cpu.stepEvent = StepEvent::None;
    cpu.lastCycles = 1;
    return slot->handler(cpu, slot, left - 1, cpu.chainTag_ + offset + 2);
}

[[gnu::always_inline]] inline u64 ARM920T::thumbChainDispatch(ARM920T& cpu, DecodedSlot* slot, u64 left) {
    // A pending interrupt or a halted core returns the unused budget to the caller without running
    // the slot.
    if ((cpu.bus_.interruptPendingBits | cpu.state_->halted) != 0) return left;
    return thumbChainNext(cpu, slot, left);
}

u64 ARM920T::thumbChainEnter(ARM920T& cpu, u32 pc, u64 left) {
    // Each 4 KiB page holds 2048 halfword slots. For example, pc 0x8006 selects slot (0x4003 &
    // 0x7FF) = 3.
    return thumbChainDispatch(cpu, cpu.chainSlots_ + ((pc >> 1) & 0x7FF), left);
}

// Reached when a slot's cached halfword no longer matches memory.
u64 ARM920T::thumbChainRedecode(ARM920T& cpu, DecodedSlot* slot, u64 left) {
    const u32 index = static_cast<u32>(slot - cpu.chainSlots_);
    // The index one past the page's last slot means execution ran off the page, so it continues
    // through armChainContinue.
    if (index == ThumbDecodedPage::kInstructions) return armChainContinue(cpu, left);
    u16 halfword;
    std::memcpy(&halfword, cpu.chainHost_ + index * 2, 2);
    *slot = thumbDecodedSlot(halfword);
    return thumbChainNext(cpu, slot, left);
}

// The step (its tick owed, as in the ARM chain), then the next slot, the
// branch target in this page, or r15 by way of armChainContinue.
template <u32 Form>
[[gnu::flatten]] u64 ARM920T::thumbChainHandler(ARM920T& cpu, DecodedSlot* slot, u64 left, u32 next) {
    // Forms that cannot touch a device skip settling the owed time.
    constexpr ThumbForm form = static_cast<ThumbForm>(Form);
    if constexpr (thumbFormMayReachDevice(form)) {
        cpu.chainOweEarlierSteps(left);
        cpu.executeThumbForm<Form>(slot->word, next - 2);
        if (cpu.bus_.quietLimit == 0) [[unlikely]]
            left = cpu.chainAfterDeviceAccess(left);
    } else {
        cpu.executeThumbForm<Form>(slot->word, next - 2);
    }
    // r15 equals next unless the instruction moved it.
    const u32 pc = cpu.state_->r[15];
    if constexpr (thumbFormMayLeave(form)) {
        const u32 op = slot->word;
        bool leaves = true;
        if constexpr (form == ThumbForm::HighRegister) {
            // ADD, CMP and MOV that do not write r15 stay.
            const u32 operation = (op >> 8) & 3, rd = (op & 7) | ((op >> 4) & 8);
            // For example, MOV pc, r0 (operation 2, rd 15) leaves, while CMP with r15 never writes
            // r15 and stays.
            leaves = operation == 3 || (operation != 1 && rd == 15);
        } else if constexpr (form == ThumbForm::Pop) {
            // A POP without PC in its list stays in the chain.
            leaves = (op & (1u << 8)) != 0;
        }
        // SWI and BLX suffixes always leave. The others leave only when r15 moved, for example on
        // an exception entry.
        if (leaves || pc != next) return armChainContinue(cpu, left);
        return thumbChainDispatch(cpu, slot + 1, left);
    } else if constexpr (thumbFormBranches(form)) {
        // With chainTag_ 0x8000, a target of 0x8FFE continues in this page, while 0x9000 leaves.
        if ((pc & ~0xFFFu) == cpu.chainTag_)
            return thumbChainDispatch(cpu, cpu.chainSlots_ + ((pc >> 1) & 0x7FF), left);
        return armChainContinue(cpu, left);
    } else {
        // An exception entry moves r15 elsewhere.
        if (pc != next) [[unlikely]]
            return armChainContinue(cpu, left);
        return thumbChainDispatch(cpu, slot + 1, left);
    }
}

// The handler is picked by form. The halfword is kept in the slot so thumbChainNext can detect
// that the code has changed.
DecodedSlot ARM920T::thumbDecodedSlot(u32 halfword) {
    static constexpr auto kHandlers = []<std::size_t... Form>(std::index_sequence<Form...>) {
        return std::array<ChainHandler, sizeof...(Form)>{{&thumbChainHandler<Form>...}};
    }
    (std::make_index_sequence<kThumbFormCount>());
    return DecodedSlot{kHandlers[static_cast<std::size_t>(kThumbTable[(halfword >> 6) & 0x3FF])], halfword, 0};
}

}  // namespace zelmorvant
