// Block formation for the native engine: decodes a run of guest instructions
// into records the code generator understands, and stops at the first one it
// would have to leave to the interpreter.
#include "engine/translation_block.h"

#include <algorithm>
#include <cstring>

#include "bus/bus.h"

namespace zelmorvant::translation {

namespace {

constexpr u32 kPageMask = ~0x3FFu;  // code is grouped in 1 KiB pages
constexpr u32 kMaxInstructions = 32;
constexpr u32 kMaxBytes = 128;

constexpr u32 field(u32 word, u32 shift, u32 width) { return (word >> shift) & ((1u << width) - 1u); }
constexpr bool bit(u32 word, u32 n) { return ((word >> n) & 1u) != 0; }
constexpr u32 rotateRight(u32 value, u32 amount) {
    amount &= 31;
    return amount == 0 ? value : (value >> amount) | (value << (32 - amount));
}
constexpr u32 signExtend(u32 value, u32 bits) {
    const u32 sign = 1u << (bits - 1);
    return (value ^ sign) - sign;
}

// ARM immediate shift fields: LSR #0 and ASR #0 shift by 32, ROR #0 is RRX.
void immediateShift(u32 type, u32 amount, u32& shiftType, u8& shiftAmount) {
    if (type == kShiftRor && amount == 0) {
        shiftType = kShiftRrx;
        shiftAmount = 1;
        return;
    }
    shiftType = type;
    shiftAmount = static_cast<u8>((amount == 0 && (type == kShiftLsr || type == kShiftAsr)) ? 32 : amount);
}

// True for the opcodes whose flags come from the adder: SUB, RSB, ADD, ADC,
// SBC, RSC, CMP and CMN.
constexpr bool arithmeticOpcode(u32 opcode) { return (opcode >= 2 && opcode <= 7) || opcode == 10 || opcode == 11; }

// MUL and MLA; long multiplies have bit 23 set and fall outside the mask.
bool decodeArmMultiply(u32 word, IntegerOperation& op) {
    if ((word & 0x0FC000F0u) != 0x90u) return false;
    const u32 rd = field(word, 16, 4), rn = field(word, 12, 4), rs = field(word, 8, 4), rm = field(word, 0, 4);
    const bool accumulate = bit(word, 21);
    if (rd == 15 || rs == 15 || rm == 15) return false;
    if (accumulate ? rn == 15 : rn != 0) return false;
    op = IntegerOperation{};
    op.op = kOpMul;
    op.firstIsRegister = 1;
    op.first = rm;
    op.secondIsRegister = 1;
    op.second = rs;
    op.destination = static_cast<u8>(rd);
    op.writesDestination = true;
    op.accumulate = accumulate;
    op.accumulator = static_cast<u8>(accumulate ? rn : 0);
    op.flagMode = bit(word, 20) ? kFlagsLogical : kFlagsNone;
    return true;
}

bool decodeArmDataProcessing(u32 word, IntegerOperation& result) {
    if (field(word, 26, 2) != 0) return false;
    const bool immediate = bit(word, 25);
    // Bits 7 and 4 both set without the immediate bit: multiply, swap and
    // halfword transfers, never data processing.
    if (!immediate && bit(word, 7) && bit(word, 4)) return false;
    const u32 opcode = field(word, 21, 4);
    const bool setFlags = bit(word, 20);
    const bool compare = opcode >= 8 && opcode <= 11;
    const bool noFirst = opcode == 13 || opcode == 15;  // MOV, MVN
    const u32 rn = field(word, 16, 4), rd = field(word, 12, 4);
    if (compare && !setFlags) return false;  // MRS, MSR, BX and friends live here
    if (rn == 15 && !noFirst) return false;
    if (rd == 15 && !compare) return false;

    // Filled locally: a rejection further down leaves the caller's record alone.
    IntegerOperation op;
    op.op = kDataProcessingCodes[opcode];
    op.firstIsRegister = noFirst ? 0 : 1;
    op.first = noFirst ? 0 : rn;
    op.destination = static_cast<u8>(rd);
    op.writesDestination = !compare;
    op.flagMode = !setFlags ? kFlagsNone : arithmeticOpcode(opcode) ? kFlagsArithmetic : kFlagsLogical;

    if (immediate) {
        const u32 rotation = field(word, 8, 4) * 2;
        const u32 value = rotateRight(field(word, 0, 8), rotation);
        op.secondIsRegister = 0;
        op.second = value;
        op.carryMode = rotation == 0 ? kCarryKeep : (value >> 31) ? kCarryOne : kCarryZero;
        result = op;
        return true;
    }
    const u32 rm = field(word, 0, 4);
    if (rm == 15) return false;
    op.secondIsRegister = 1;
    op.second = rm;
    const u32 type = field(word, 5, 2);
    if (bit(word, 4)) {
        const u32 rs = field(word, 8, 4);
        if (rs == 15) return false;
        op.shiftByRegister = true;
        op.shiftRegister = static_cast<u8>(rs);
        op.shiftType = type;
        op.carryMode = kCarryShift;
        result = op;
        return true;
    }
    const u32 amount = field(word, 7, 5);
    if (type != kShiftLsl || amount != 0) {  // LSL #0 is the plain register, carry unchanged
        immediateShift(type, amount, op.shiftType, op.shiftAmount);
        op.carryMode = kCarryShift;
    }
    result = op;
    return true;
}

// Outcome of decoding one instruction.
enum class Decoded { Accepted, Rejected, RejectedControlFlow };

// The offset of an LDR/STR encoding: a 12-bit immediate, or Rm shifted by
// an immediate amount (bit 25 set).
void singleTransferOffset(u32 word, MemoryOperation& memory) {
    if (!bit(word, 25)) {
        memory.offset = field(word, 0, 12);
        return;
    }
    memory.registerOffset = true;
    memory.offsetRegister = static_cast<u8>(field(word, 0, 4));
    u32 shiftType = kShiftLsl;
    immediateShift(field(word, 5, 2), field(word, 7, 5), shiftType, memory.shiftAmount);
    memory.shiftType = static_cast<u8>(shiftType);
}

// LDR PC, [Rn, #+/-imm] and LDR PC, [Rn, +/-Rm, <shift> #n]: literal loads
// and jump tables (ldrls pc, [pc, r0, lsl #2]) pre-indexed, where Rn may be PC
// (it reads as the instruction + 8); with write-back, pre- or post-indexed,
// on any other base: the one-register pop (ldr pc, [sp], #4).
bool decodeArmLoadPc(u32 word, MemoryOperation& memory) {
    if ((word & 0x0C50F000u) != 0x0410F000u) return false;  // 01 I P U 0 W 1, Rd = 15: word load
    const bool preIndex = bit(word, 24);
    const bool writeBit = bit(word, 21);
    if (!preIndex && writeBit) return false;  // LDRT
    const bool writeback = !preIndex || writeBit;
    const bool registerForm = bit(word, 25);
    const u32 rn = field(word, 16, 4);
    const u32 rm = field(word, 0, 4);
    if (registerForm && (bit(word, 4) || rm == 15)) return false;
    if (writeback && rn == 15) return false;
    memory = MemoryOperation{};
    memory.base = static_cast<u8>(rn);
    memory.data = 15;
    memory.load = true;
    memory.preIndex = preIndex;
    memory.add = bit(word, 23);
    memory.writeback = writeback;
    singleTransferOffset(word, memory);
    return true;
}

// Thumb single transfers as MemoryOperation records: pre-indexed, adding, no
// write-back.
MemoryOperation thumbTransfer(u32 base, u32 data, bool load) {
    MemoryOperation memory;
    memory.base = static_cast<u8>(base);
    memory.data = static_cast<u8>(data);
    memory.load = load;
    memory.preIndex = true;
    memory.add = true;
    return memory;
}

// Data processing without flags on registers or immediates (Thumb SP and PC
// arithmetic, high-register ADD and MOV, the BL prefix).
void plainOperation(IntegerOperation& op, u32 code, u32 rd, bool firstIsRegister, u32 first, bool secondIsRegister,
                    u32 second) {
    op = IntegerOperation{};
    op.op = code;
    op.firstIsRegister = firstIsRegister ? 1 : 0;
    op.first = first;
    op.secondIsRegister = secondIsRegister ? 1 : 0;
    op.second = second;
    op.destination = static_cast<u8>(rd);
    op.writesDestination = true;
}

Decoded decodeArm(u32 address, u32 word, Instruction& out) {
    const u32 condition = word >> 28;
    // Condition 15 is never accepted; in the branch space it is BLX <label>.
    if (condition == 15) return field(word, 25, 3) == 5 ? Decoded::RejectedControlFlow : Decoded::Rejected;
    out.condition = static_cast<u8>(condition);

    if (field(word, 25, 3) == 5) {  // B, BL
        out.isBranch = true;
        out.branchLink = bit(word, 24);
        out.branchTarget = address + 8 + (signExtend(field(word, 0, 24), 24) << 2);
        return Decoded::Accepted;
    }
    if ((word & 0x0FFFFFF0u) == 0x01A0F000u) {  // MOV pc, Rm
        const u32 rm = field(word, 0, 4);
        if (rm == 15) return Decoded::Rejected;
        out.isBranch = true;
        out.isRegisterBranch = true;
        out.isIndirectBranch = true;
        out.branchRegister = static_cast<u8>(rm);
        return Decoded::Accepted;
    }
    if ((word & 0x0FFFFFF0u) == 0x012FFF10u) {  // BX Rm
        const u32 rm = field(word, 0, 4);
        if (rm == 15) return Decoded::RejectedControlFlow;
        out.isBranch = true;
        out.isRegisterBranch = true;
        out.isIndirectBranch = true;
        out.interworking = true;
        out.branchRegister = static_cast<u8>(rm);
        return Decoded::Accepted;
    }
    if (decodeArmLoadPc(word, out.memory)) {
        out.isMemory = true;
        out.isIndirectBranch = true;
        out.interworking = true;  // ARMv4T's LDR PC as our processor runs it: bit 0 selects Thumb
        return Decoded::Accepted;
    }
    if (decodeArmMultiply(word, out.integer)) return Decoded::Accepted;
    if (decodeArmDataProcessing(word, out.integer)) return Decoded::Accepted;
    if (decodeArmMemory(word, out.memory) || decodeArmHalfword(word, out.memory)) {
        out.isMemory = true;
        return Decoded::Accepted;
    }
    if (field(word, 25, 3) == 4 && !bit(word, 22)) {  // LDM, STM without the S bit
        const u32 rn = field(word, 16, 4);
        const u32 list = field(word, 0, 16);
        if (rn == 15 || list == 0) return Decoded::Rejected;
        out.isBlockTransfer = true;
        out.blockBase = static_cast<u8>(rn);
        out.registerList = static_cast<u16>(list);
        out.blockLoad = bit(word, 20);
        out.blockPreIndex = bit(word, 24);
        out.blockUp = bit(word, 23);
        out.blockWriteback = bit(word, 21);
        return Decoded::Accepted;
    }
    return Decoded::Rejected;
}

Decoded decodeThumb(u32 address, u32 half, const Instruction* previous, Instruction& out) {
    out.condition = 14;
    IntegerOperation& op = out.integer;
    if (half < 0x1800) {  // LSL, LSR, ASR Rd, Rs, #n
        const u32 type = field(half, 11, 2);
        const u32 amount = field(half, 6, 5);
        op.op = kOpMov;
        op.secondIsRegister = 1;
        op.second = field(half, 3, 3);
        op.destination = static_cast<u8>(field(half, 0, 3));
        op.writesDestination = true;
        op.flagMode = kFlagsLogical;
        if (type == kShiftLsl && amount == 0) return Decoded::Accepted;  // MOVS: carry unchanged
        op.shiftType = type;
        op.shiftAmount = static_cast<u8>(amount == 0 ? 32 : amount);
        op.carryMode = kCarryShift;
        return Decoded::Accepted;
    }
    if (half < 0x2000) {  // ADD, SUB Rd, Rs, Rn or #3
        op.op = bit(half, 9) ? kOpSub : kOpAdd;
        op.firstIsRegister = 1;
        op.first = field(half, 3, 3);
        op.secondIsRegister = bit(half, 10) ? 0 : 1;
        op.second = field(half, 6, 3);
        op.destination = static_cast<u8>(field(half, 0, 3));
        op.writesDestination = true;
        op.flagMode = kFlagsArithmetic;
        return Decoded::Accepted;
    }
    if (half < 0x4000) {  // MOV, CMP, ADD, SUB Rd, #8
        static constexpr u32 kOps[4] = {kOpMov, kOpSub, kOpAdd, kOpSub};
        const u32 which = field(half, 11, 2);
        const u32 rd = field(half, 8, 3);
        op.op = kOps[which];
        op.firstIsRegister = which == 0 ? 0 : 1;
        op.first = which == 0 ? 0 : rd;
        op.second = field(half, 0, 8);
        op.destination = static_cast<u8>(rd);
        op.writesDestination = which != 1;
        op.flagMode = which == 0 ? kFlagsLogical : kFlagsArithmetic;
        return Decoded::Accepted;
    }
    if (half < 0x4400) {  // ALU operations on low registers
        struct AluForm {
            bool accepted;
            u32 op;
            bool writes;
            bool arithmetic;
        };
        static constexpr AluForm kForms[16] = {
            {true, kOpAnd, true, false},   // AND
            {true, kOpEor, true, false},   // EOR
            {false, 0, false, false},      // LSL by register
            {false, 0, false, false},      // LSR by register
            {false, 0, false, false},      // ASR by register
            {true, kOpAdc, true, true},    // ADC
            {true, kOpSbc, true, true},    // SBC
            {false, 0, false, false},      // ROR by register
            {true, kOpAnd, false, false},  // TST
            {true, kOpSub, true, true},    // NEG
            {true, kOpSub, false, true},   // CMP
            {true, kOpAdd, false, true},   // CMN
            {true, kOpOrr, true, false},   // ORR
            {true, kOpMul, true, false},   // MUL: the multiplier (Rs) decides the cycles
            {true, kOpBic, true, false},   // BIC
            {true, kOpMvn, true, false},   // MVN
        };
        const u32 which = field(half, 6, 4);
        const AluForm& form = kForms[which];
        if (!form.accepted) return Decoded::Rejected;
        const u32 rd = field(half, 0, 3);
        const bool noFirst = which == 9 || which == 15;  // NEG subtracts from 0; MVN has no first operand
        op.op = form.op;
        op.firstIsRegister = noFirst ? 0 : 1;
        op.first = noFirst ? 0 : rd;
        op.secondIsRegister = 1;
        op.second = field(half, 3, 3);
        op.destination = static_cast<u8>(rd);
        op.writesDestination = form.writes;
        op.flagMode = form.arithmetic ? kFlagsArithmetic : kFlagsLogical;
        return Decoded::Accepted;
    }
    const u32 pcOperand = address + 4;      // PC as an operand
    const u32 alignedPc = pcOperand & ~3u;  // PC of the PC-relative forms
    if (half < 0x4800) {                    // high registers: ADD, CMP, MOV, BX/BLX
        const u32 which = field(half, 8, 2);
        const u32 rd = (bit(half, 7) ? 8u : 0u) | field(half, 0, 3);
        const u32 rs = field(half, 3, 4);
        if (which == 3) {  // BX Rs; BLX Rs with bit 7. BX PC switches to ARM at the aligned PC + 4.
            out.isBranch = true;
            out.isRegisterBranch = true;
            out.isIndirectBranch = true;
            out.interworking = true;
            out.branchLink = bit(half, 7);
            out.branchRegister = static_cast<u8>(rs);
            return Decoded::Accepted;
        }
        if (which == 1) {  // CMP: PC reads as A + 4 on either side
            op.op = kOpSub;
            op.firstIsRegister = rd == 15 ? 0 : 1;
            op.first = rd == 15 ? pcOperand : rd;
            op.secondIsRegister = rs == 15 ? 0 : 1;
            op.second = rs == 15 ? pcOperand : rs;
            op.flagMode = kFlagsArithmetic;
            return Decoded::Accepted;
        }
        if (rd == 15) {  // ADD PC, Rs and MOV PC, Rs: bit 0 cleared, no change of state
            if (rs == 15) return Decoded::Rejected;
            out.isBranch = true;
            out.isRegisterBranch = true;
            out.isIndirectBranch = true;
            out.branchRegister = static_cast<u8>(rs);
            out.branchAddend = which == 0 ? pcOperand : 0;
            return Decoded::Accepted;
        }
        if (which == 0) {
            plainOperation(op, kOpAdd, rd, true, rd, rs != 15, rs == 15 ? pcOperand : rs);
        } else {
            plainOperation(op, kOpMov, rd, false, 0, rs != 15, rs == 15 ? pcOperand : rs);
        }
        return Decoded::Accepted;
    }
    if (half < 0x5000) {  // LDR Rd, [PC, #imm8 * 4]
        out.memory = thumbTransfer(15, field(half, 8, 3), true);
        out.memory.offset = field(half, 0, 8) * 4;
        out.isMemory = true;
        return Decoded::Accepted;
    }
    if (half < 0x6000) {  // register offset: [Rb, Ro]
        static constexpr struct {
            bool load;
            bool byte;
            bool halfword;
            bool signedLoad;
        } kForms[8] = {
            {false, false, false, false},  // STR
            {false, true, false, false},   // STRB
            {true, false, false, false},   // LDR
            {true, true, false, false},    // LDRB
            {false, false, true, false},   // STRH
            {true, true, false, true},     // LDSB
            {true, false, true, false},    // LDRH
            {true, false, true, true},     // LDSH
        };
        const auto& form = kForms[(bit(half, 9) ? 4u : 0u) | field(half, 10, 2)];
        out.memory = thumbTransfer(field(half, 3, 3), field(half, 0, 3), form.load);
        out.memory.registerOffset = true;
        out.memory.offsetRegister = static_cast<u8>(field(half, 6, 3));
        out.memory.byte = form.byte;
        out.memory.halfword = form.halfword;
        out.memory.signedLoad = form.signedLoad;
        out.isMemory = true;
        return Decoded::Accepted;
    }
    if (half < 0x9000) {  // [Rb, #imm5]: words scaled by 4, bytes by 1, halfwords by 2
        const bool halfword = half >= 0x8000;
        const bool byte = !halfword && bit(half, 12);
        out.memory = thumbTransfer(field(half, 3, 3), field(half, 0, 3), bit(half, 11));
        out.memory.offset = field(half, 6, 5) * (halfword ? 2 : byte ? 1 : 4);
        out.memory.byte = byte;
        out.memory.halfword = halfword;
        out.isMemory = true;
        return Decoded::Accepted;
    }
    if (half < 0xA000) {  // [SP, #imm8 * 4]: the address is used unaligned (the code generator's business)
        out.memory = thumbTransfer(13, field(half, 8, 3), bit(half, 11));
        out.memory.offset = field(half, 0, 8) * 4;
        out.isMemory = true;
        return Decoded::Accepted;
    }
    if (half < 0xB000) {  // ADD Rd, SP/PC, #imm8 * 4
        const u32 rd = field(half, 8, 3), offset = field(half, 0, 8) * 4;
        if (bit(half, 11)) {
            plainOperation(op, kOpAdd, rd, true, 13, false, offset);
        } else {
            plainOperation(op, kOpMov, rd, false, 0, false, alignedPc + offset);
        }
        return Decoded::Accepted;
    }
    if ((half & 0xFF00) == 0xB000) {  // ADD/SUB SP, #imm7 * 4
        plainOperation(op, bit(half, 7) ? kOpSub : kOpAdd, 13, true, 13, false, field(half, 0, 7) * 4);
        return Decoded::Accepted;
    }
    const bool push = (half & 0xFE00) == 0xB400, pop = (half & 0xFE00) == 0xBC00;
    if (push || pop || (half & 0xF000) == 0xC000) {
        // PUSH = STMDB SP!, POP = LDMIA SP!; LDMIA/STMIA Rb! with Rb in bits 8-10.
        const bool stack = push || pop;
        u32 list = field(half, 0, 8);
        if (stack && bit(half, 8)) list |= push ? 1u << 14 : 1u << 15;
        if (list == 0) return Decoded::Rejected;
        op = IntegerOperation{};
        out.isBlockTransfer = true;
        out.blockBase = static_cast<u8>(stack ? 13 : field(half, 8, 3));
        out.registerList = static_cast<u16>(list);
        out.blockLoad = stack ? pop : bit(half, 11);
        out.blockPreIndex = push;
        out.blockUp = !push;
        out.blockWriteback = true;
        if (list & 0x8000) {
            out.isIndirectBranch = true;
            out.interworking = true;  // our processor's POP {PC}: bit 0 clear switches to ARM
        }
        return Decoded::Accepted;
    }
    if ((half & 0xF000) == 0xD000) {
        const u32 condition = field(half, 8, 4);
        if (condition >= 14) return Decoded::RejectedControlFlow;  // undefined, SWI
        out.condition = static_cast<u8>(condition);
        out.isBranch = true;
        out.branchTarget = address + 4 + (signExtend(field(half, 0, 8), 8) << 1);
        return Decoded::Accepted;
    }
    if ((half & 0xF800) == 0xE000) {
        out.isBranch = true;
        out.branchTarget = address + 4 + (signExtend(field(half, 0, 11), 11) << 1);
        return Decoded::Accepted;
    }
    if (half >= 0xF000 && half < 0xF800) {  // BL prefix: LR = PC + (offset << 12)
        plainOperation(op, kOpMov, 14, false, 0, false, pcOperand + (signExtend(field(half, 0, 11), 11) << 12));
        return Decoded::Accepted;
    }
    if (half >= 0xF800) {
        // BL suffix: a direct branch with link when its prefix is the record
        // just before it, so that the target is known; alone it needs the LR
        // of whatever ran before and is left to the interpreter.
        const bool paired = previous != nullptr && previous->address + 2 == address && previous->encoding >= 0xF000 &&
                            previous->encoding < 0xF800;
        if (!paired) return Decoded::RejectedControlFlow;
        out.isBranch = true;
        out.branchLink = true;
        out.branchTarget = previous->integer.second + field(half, 0, 11) * 2;
        return Decoded::Accepted;
    }
    return Decoded::Rejected;
}

}  // namespace

bool decodeArmMemory(u32 encoding, MemoryOperation& memory) {
    if ((encoding >> 28) == 15 || field(encoding, 26, 2) != 1) return false;
    const bool registerForm = bit(encoding, 25);
    const u32 rm = field(encoding, 0, 4);
    if (registerForm && (bit(encoding, 4) || rm == 15)) return false;
    const bool preIndex = bit(encoding, 24), writeBit = bit(encoding, 21), load = bit(encoding, 20);
    const u32 rn = field(encoding, 16, 4), rd = field(encoding, 12, 4);
    bool writeback;
    if (preIndex && !writeBit) {
        if (rd == 15) return false;
        // PC as base only for a literal load.
        if (rn == 15 && (registerForm || !load)) return false;
        writeback = false;
    } else if (!preIndex && writeBit) {
        return false;  // LDRT, STRT and their byte forms
    } else {
        if (rn == 15 || rd == 15) return false;
        if (load && rn == rd) return false;
        writeback = true;
    }
    memory = MemoryOperation{};
    memory.base = static_cast<u8>(rn);
    memory.data = static_cast<u8>(rd);
    memory.load = load;
    memory.byte = bit(encoding, 22);
    memory.preIndex = preIndex;
    memory.add = bit(encoding, 23);
    memory.writeback = writeback;
    singleTransferOffset(encoding, memory);
    return true;
}

bool decodeArmHalfword(u32 encoding, MemoryOperation& memory) {
    const u32 sh = field(encoding, 5, 2);
    if ((encoding >> 28) == 15 || (encoding & 0x0E000090u) != 0x90u || sh == 0) return false;
    const bool preIndex = bit(encoding, 24), writeBit = bit(encoding, 21), load = bit(encoding, 20);
    const bool immediate = bit(encoding, 22);
    const u32 rn = field(encoding, 16, 4), rd = field(encoding, 12, 4), rm = field(encoding, 0, 4);
    if (!load && sh != 1) return false;  // only STRH among the stores
    if (rd == 15) return false;
    if (!preIndex && writeBit) return false;
    const bool writeback = !(preIndex && !writeBit);
    if (load && writeback && (rn == rd || rn == 15)) return false;
    if (rn == 15 && !(preIndex && !writeback && immediate && load)) return false;
    if (!immediate && (field(encoding, 8, 4) != 0 || rm == 15)) return false;
    memory = MemoryOperation{};
    memory.base = static_cast<u8>(rn);
    memory.data = static_cast<u8>(rd);
    memory.load = load;
    memory.preIndex = preIndex;
    memory.add = bit(encoding, 23);
    memory.writeback = writeback;
    if (immediate) {
        memory.offset = field(encoding, 8, 4) * 16 + field(encoding, 0, 4);
    } else {
        memory.registerOffset = true;
        memory.offsetRegister = static_cast<u8>(rm);
    }
    memory.byte = sh == 2;
    memory.halfword = sh == 1 || sh == 3;
    memory.signedLoad = sh == 2 || sh == 3;
    return true;
}

u32 blockTransferEncoding(const Instruction& in) {
    return 0xE8000000u | u32{in.blockPreIndex} << 24 | u32{in.blockUp} << 23 | u32{in.blockWriteback} << 21 |
           u32{in.blockLoad} << 20 | u32{in.blockBase} << 16 | in.registerList;
}

bool MemoryCodeSource::fetch(u32 address, bool thumb, u32& physical, u32& encoding) {
    // The same translation as the processor's own fetch: a TLB refill is
    // shared, the fault registers and the pending fault are left alone.
    Arm920TMmu::MmuFault fault;
    physical = bus_.mmu.translate(address, bus_.sdram(), &fault, false);
    if (fault.status != 0) return false;
    const u32 sdramOffset = physical - Bus::kSdramBase;
    const bool inSdram = sdramOffset < Bus::kSdramSize;
    if (!inSdram && physical >= Bus::kBootSramSize) return false;
    const u32 alignment = thumb ? 1u : 3u;
    if (inSdram && (physical & alignment) == 0) {
        if (thumb) {
            u16 half;
            std::memcpy(&half, bus_.sdram() + sdramOffset, 2);
            encoding = half;
        } else {
            std::memcpy(&encoding, bus_.sdram() + sdramOffset, 4);
        }
        return true;
    }
    encoding = thumb ? bus_.read16PhysSlow(physical) : bus_.read32PhysSlow(physical);
    return true;
}

void formBlock(const BlockRequest& request, CodeSource& source, Block& block, SourceList& sourceWords) {
    const bool thumb = request.thumb;
    const u32 size = thumb ? 2 : 4;
    const u32 start = request.pc;
    const u32 limit = std::min(request.limit, kMaxInstructions);

    block.thumb = thumb ? 1 : 0;
    block.start = start;
    block.end = start;
    block.stop = BlockStop::Untranslatable;
    block.terminator = 0;
    block.hasTerminator = false;
    block.cutShort = false;
    block.instructions.clear();
    sourceWords.clear();

    if (start & (size - 1)) {
        block.stop = BlockStop::Misaligned;
        return;
    }
    if (limit == 0) {
        block.stop = BlockStop::LengthLimit;
        return;
    }

    block.instructions.reserve(limit);
    u32 address = start;
    u32 bytes = size;
    const auto stopAt = [&](BlockStop stop, u32 end) {
        block.stop = stop;
        block.end = end;
    };
    const auto stopOn = [&](BlockStop stop, u32 end, u32 encoding) {
        stopAt(stop, end);
        block.terminator = encoding;
        block.hasTerminator = true;
    };
    for (;;) {
        if ((address ^ start) & kPageMask) {
            stopAt(BlockStop::PageBoundary, address);
            break;
        }
        u32 physical = 0, encoding = 0;
        if (!source.fetch(address, thumb, physical, encoding)) {
            stopAt(BlockStop::FetchFailed, address);
            break;
        }
        sourceWords.emplace_back(physical, encoding);

        Instruction record;
        record.address = address;
        record.encoding = encoding;
        record.size = static_cast<u8>(size);
        const Instruction* previous = block.instructions.empty() ? nullptr : &block.instructions.back();
        const Decoded decoded =
            thumb ? decodeThumb(address, encoding, previous, record) : decodeArm(address, encoding, record);
        if (decoded != Decoded::Accepted) {
            stopOn(decoded == Decoded::RejectedControlFlow ? BlockStop::ControlFlow : BlockStop::Untranslatable,
                   address, encoding);
            break;
        }
        block.instructions.push_back(record);
        const u32 count = static_cast<u32>(block.instructions.size());
        const u32 next = address + size;

        if (record.isBranch) {
            const u32 target = record.branchTarget;
            const bool followable = !record.isRegisterBranch && record.condition == 14 &&
                                    ((target ^ start) & kPageMask) == 0 && request.followBranches &&
                                    bytes <= kMaxBytes - 1;
            if (followable && count >= limit) block.cutShort = limit < kMaxInstructions;
            if (!followable || count >= limit) {
                stopOn(BlockStop::ControlFlow, next, encoding);
                break;
            }
            const bool backEdge = std::any_of(block.instructions.begin(), block.instructions.end(),
                                              [target](const Instruction& i) { return i.address == target; });
            if (backEdge) {
                stopOn(BlockStop::ControlFlow, next, encoding);
                break;
            }
            // Followed: the code between the branch and its target is skipped.
            // The byte count is still below 128, so the target fits.
            bytes += size;
            address = target;
            continue;
        }
        if (record.isIndirectBranch || (record.isBlockTransfer && record.blockLoad && (record.registerList & 0x8000))) {
            stopOn(BlockStop::ControlFlow, next, encoding);
            break;
        }
        if (next < address) {
            stopAt(BlockStop::AddressWrap, next);
            break;
        }
        if (count >= limit) {
            stopAt(BlockStop::LengthLimit, next);
            block.cutShort = limit < kMaxInstructions;
            break;
        }
        if (bytes + size > kMaxBytes) {
            stopAt(BlockStop::ByteLimit, next);
            break;
        }
        bytes += size;
        address = next;
    }

    if (request.cycleModel) {
        // The cycle model charges LDM/STM and multiplies per operand and a
        // load into PC five cycles: those run in the interpreter, so the
        // block ends before the first of them.
        const auto cut = std::find_if(block.instructions.begin(), block.instructions.end(), [](const Instruction& i) {
            return i.isBlockTransfer || (!i.isBranch && i.integer.op == kOpMul) || (i.isMemory && i.memory.data == 15);
        });
        if (cut != block.instructions.end()) {
            stopOn(BlockStop::Untranslatable, cut->address, cut->encoding);
            block.instructions.erase(cut, block.instructions.end());
        }
    }

    const std::size_t keep = std::max<std::size_t>(block.instructions.size(), 1);
    if (sourceWords.size() > keep) sourceWords.resize(keep);
}

}  // namespace zelmorvant::translation
