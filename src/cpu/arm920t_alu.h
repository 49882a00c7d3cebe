/*
 * Computes ARM data-processing results and their flags. The two shift helpers and immediateOperand
 * turn operand 2 into a value plus a shifter carry, and operate combines that value with the first
 * operand. The carry is passed by reference and must be preset by the caller to the current C
 * flag. The shifters leave it untouched for LSL #0, a zero register amount and an unrotated
 * immediate, and RRX reads it. Arithmetic opcodes take C and V from the add/subtract rules, while
 * logical opcodes take C from the shifter and keep V.
 */
#pragma once

// The ALU and barrel shifter shared by the general data-processing path, the
// simple-ALU shortcuts and the Thumb decoder.

#include <bit>

#include "cpu/arm920t_state.h"

namespace zelmorvant::alu {

// The values follow the 4-bit opcode field (instruction bits 24-21), so (instruction >> 21) & 15
// can be used directly as an Opcode.
enum Opcode : u32 {
    kAnd = 0,
    kEor,
    kSub,
    kRsb,
    kAdd,
    kAdc,
    kSbc,
    kRsc,
    kTst,
    kTeq,
    kCmp,
    kCmn,
    kOrr,
    kMov,
    kBic,
    kMvn,
};

// Opcodes 8-11 only set flags; their results are never written to a register.
constexpr bool isCompare(u32 opcode) { return opcode >= kTst && opcode <= kCmn; }
constexpr bool isLogical(u32 opcode) { return (0xF303u >> opcode) & 1; }  // AND EOR TST TEQ ORR MOV BIC MVN

// Returns only the N and Z bits, so callers can OR the result into a cpsr whose flag bits are
// already cleared.
inline u32 nz(u32 result) { return (result & psr::kN) | (result == 0 ? psr::kZ : 0); }

// C is the unsigned carry out, computed in 64 bits. V is set when both operands differ in sign
// from the result. For example, 0x7FFFFFFF + 1 = 0x80000000 sets N and V and clears C.
inline u32 addFlags(u32 cpsr, u32 a, u32 b, u32 r) {
    const u32 c = (u64{a} + b > 0xFFFFFFFFu) ? psr::kC : 0;
    const u32 v = (((a ^ r) & (b ^ r)) >> 31) ? psr::kV : 0;
    return (cpsr & 0x0FFFFFFF) | nz(r) | c | v;
}

// C means no borrow: it is set when a >= b unsigned. For example, 1 - 2 gives 0xFFFFFFFF with N
// set and C clear. V is set when the operands differ in sign and the result's sign differs from a.
inline u32 subFlags(u32 cpsr, u32 a, u32 b, u32 r) {
    const u32 c = a >= b ? psr::kC : 0;
    const u32 v = (((a ^ b) & (a ^ r)) >> 31) ? psr::kV : 0;
    return (cpsr & 0x0FFFFFFF) | nz(r) | c | v;
}

// Immediate-amount shift (amount 0-31 from the instruction): LSR/ASR #0 mean
// #32 and ROR #0 is RRX.
inline u32 shiftImmediate(u32 value, u32 type, u32 amount, bool& carry) {
    switch (type) {
        case 0:  // LSL
            if (amount == 0) return value;
            // The carry is the last bit shifted out, bit 32 - amount, so LSL #1 carries out bit
            // 31.
            carry = (value >> (32 - amount)) & 1;
            return value << amount;
        case 1:  // LSR
            // LSR #32 clears the value and carries out bit 31.
            if (amount == 0) {
                carry = value >> 31;
                return 0;
            }
            carry = (value >> (amount - 1)) & 1;
            return value >> amount;
        case 2:  // ASR
            if (amount == 0) {
                carry = value >> 31;
                // ASR #32 fills every bit with the sign, giving 0 or 0xFFFFFFFF.
                return static_cast<u32>(static_cast<s32>(value) >> 31);
            }
            carry = (value >> (amount - 1)) & 1;
            return static_cast<u32>(static_cast<s32>(value) >> amount);
        default: {  // ROR
            if (amount == 0) {
                // RRX moves the old carry into bit 31 and moves bit 0 out as the new carry.
                const u32 result = (u32{carry} << 31) | (value >> 1);
                carry = value & 1;
                return result;
            }
            carry = (value >> (amount - 1)) & 1;
            return std::rotr(value, static_cast<int>(amount));
        }
    }
}

// Register-specified shift (amount = low byte of Rs, 0-255).
inline u32 shiftRegister(u32 value, u32 type, u32 amount, bool& carry) {
    // A zero amount returns the value and leaves the caller's preset carry unchanged.
    if (amount == 0) return value;
    switch (type) {
        case 0:  // LSL
            if (amount < 32) {
                carry = (value >> (32 - amount)) & 1;
                return value << amount;
            }
            // LSL by exactly 32 carries out bit 0; any larger amount carries out 0.
            carry = amount == 32 ? (value & 1) : false;
            return 0;
        case 1:  // LSR
            if (amount < 32) {
                carry = (value >> (amount - 1)) & 1;
                return value >> amount;
            }
            carry = amount == 32 ? (value >> 31) != 0 : false;
            return 0;
        case 2:  // ASR
            if (amount < 32) {
                carry = (value >> (amount - 1)) & 1;
                return static_cast<u32>(static_cast<s32>(value) >> amount);
            }
            // For amounts of 32 or more, every result bit and the carry equal the sign bit.
            carry = value >> 31;
            return static_cast<u32>(static_cast<s32>(value) >> 31);
        default: {  // ROR
            // A nonzero multiple of 32, such as 32 or 64, leaves the value unrotated and carries
            // out bit 31.
            const u32 rotate = amount & 31;
            if (rotate == 0) {
                carry = value >> 31;
                return value;
            }
            carry = (value >> (rotate - 1)) & 1;
            return std::rotr(value, static_cast<int>(rotate));
        }
    }
}

// Immediate operand 2: imm8 rotated right by twice the rotate field.
inline u32 immediateOperand(u32 instruction, bool& carry) {
    // Masking (instruction >> 7) with 0x1E gives twice the rotate field in bits 11-8. For example,
    // imm8 0xFF with field 4 rotates right by 8 to give 0xFF000000 with carry 1.
    const u32 rotate = (instruction >> 7) & 0x1E;
    const u32 value = std::rotr(instruction & 0xFF, static_cast<int>(rotate));
    if (rotate != 0) carry = value >> 31;
    return value;
}

// One data-processing operation. Returns the result and, when setFlags,
// updates cpsr by the rules of each opcode (compare forms included).
inline u32 operate(u32 opcode, u32 a, u32 b, bool shifterCarry, bool setFlags, u32& cpsr) {
    // The C flag from cpsr bit 29 feeds ADC, SBC and RSC.
    const u32 carryIn = (cpsr >> 29) & 1;
    u32 r;
    switch (opcode) {
        case kAnd:
        case kTst: r = a & b; break;
        case kEor:
        case kTeq: r = a ^ b; break;
        case kSub:
        case kCmp:
            r = a - b;
            if (setFlags) cpsr = subFlags(cpsr, a, b, r);
            return r;
        case kRsb:
            r = b - a;
            if (setFlags) cpsr = subFlags(cpsr, b, a, r);
            return r;
        case kAdd:
        case kCmn:
            r = a + b;
            if (setFlags) cpsr = addFlags(cpsr, a, b, r);
            return r;
        case kAdc: {
            r = a + b + carryIn;
            if (setFlags) {
                // The carry is computed in 64 bits because the 32-bit result cannot show it. For
                // example, 0xFFFFFFFF + 0 + 1 gives 0 with C set.
                const u32 c = (u64{a} + b + carryIn > 0xFFFFFFFFu) ? psr::kC : 0;
                const u32 v = (((a ^ r) & (b ^ r)) >> 31) ? psr::kV : 0;
                cpsr = (cpsr & 0x0FFFFFFF) | nz(r) | c | v;
            }
            return r;
        }
        case kSbc: {
            // The borrow is the inverted C flag. The 64-bit comparison keeps b + borrow from
            // wrapping when b is 0xFFFFFFFF.
            const u32 borrow = carryIn ^ 1;
            r = a - b - borrow;
            if (setFlags) {
                const u32 c = (u64{a} >= u64{b} + borrow) ? psr::kC : 0;
                const u32 v = (((a ^ b) & (a ^ r)) >> 31) ? psr::kV : 0;
                cpsr = (cpsr & 0x0FFFFFFF) | nz(r) | c | v;
            }
            return r;
        }
        case kRsc: {
            const u32 borrow = carryIn ^ 1;
            r = b - a - borrow;
            if (setFlags) {
                const u32 c = (u64{b} >= u64{a} + borrow) ? psr::kC : 0;
                const u32 v = (((b ^ a) & (b ^ r)) >> 31) ? psr::kV : 0;
                cpsr = (cpsr & 0x0FFFFFFF) | nz(r) | c | v;
            }
            return r;
        }
        case kOrr: r = a | b; break;
        case kMov: r = b; break;
        case kBic: r = a & ~b; break;
        default: r = ~b; break;  // MVN
    }
    // The mask 0x1FFFFFFF clears N, Z and C but keeps V, which logical opcodes leave alone.
    if (setFlags) cpsr = (cpsr & 0x1FFFFFFF) | nz(r) | (shifterCarry ? psr::kC : 0);
    return r;
}

}  // namespace zelmorvant::alu
