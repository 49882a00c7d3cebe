#pragma once

#include <array>
#include <cstddef>
#include <iterator>

#include "common/types.h"

namespace zelmorvant {

// Instruction classes of ARM state, as the decoder tells them apart.
enum class ArmOp : u8 {
    HalfwordTransfer,  // LDRH/STRH/LDRSB/LDRSH
    Multiply,          // MUL/MLA/UMULL/UMLAL/SMULL/SMLAL
    Swap,              // SWP/SWPB
    BranchExchange,    // BX, BLX register
    Mrs,
    MsrRegister,
    DataProcessing,  // register operand 2 (also the leftovers of the multiply space)
    MsrImmediate,
    DataProcessingImmediate,
    SingleDataTransfer,   // LDR/STR/LDRB/STRB and the T forms
    BlockDataTransfer,    // LDM/STM
    Branch,               // B/BL
    CoprocessorTransfer,  // LDC/STC space: FPA11 on coprocessors 1 and 2
    SoftwareInterrupt,
    Cp15RegisterTransfer,  // MRC/MCR with the CP15 pattern
    CoprocessorOperation,  // CDP/MRC/MCR space: FPA11 on coprocessor 1
    Count
};

// One encoding as a bit string, most significant bit first: '0' and '1' must
// match, any other character is free. 'c' marks the condition field.
struct ArmPattern {
    const char* bits;
    ArmOp op;
};

// The decoder's order: the first pattern that matches wins. The multiply
// space (bits 27-25 clear, bits 7 and 4 set) is tested before the
// BX/MRS/MSR encodings it would otherwise shadow.
inline constexpr ArmPattern kArmPatterns[] = {
    {"cccc000xxxxxxxxxxxxxxxxx1x11xxxx", ArmOp::HalfwordTransfer},  // SH = 01, 11
    {"cccc000xxxxxxxxxxxxxxxxx1101xxxx", ArmOp::HalfwordTransfer},  // SH = 10
    {"cccc0000xxxxxxxxxxxxxxxx1001xxxx", ArmOp::Multiply},
    {"cccc00010x00xxxxxxxx00001001xxxx", ArmOp::Swap},
    {"cccc000xxxxxxxxxxxxxxxxx1xx1xxxx", ArmOp::DataProcessing},
    {"cccc0001001011111111111100x1mmmm", ArmOp::BranchExchange},
    {"cccc00010x001111dddd000000000000", ArmOp::Mrs},
    {"cccc00010x10ffff1111xxxxxxxxxxxx", ArmOp::MsrRegister},
    {"cccc000xxxxxxxxxxxxxxxxxxxxxxxxx", ArmOp::DataProcessing},
    {"cccc00110x10ffff1111xxxxxxxxxxxx", ArmOp::MsrImmediate},
    {"cccc001xxxxxxxxxxxxxxxxxxxxxxxxx", ArmOp::DataProcessingImmediate},
    {"cccc01xxxxxxxxxxxxxxxxxxxxxxxxxx", ArmOp::SingleDataTransfer},
    {"cccc100xxxxxxxxxxxxxxxxxxxxxxxxx", ArmOp::BlockDataTransfer},
    {"cccc101xxxxxxxxxxxxxxxxxxxxxxxxx", ArmOp::Branch},
    {"cccc110xxxxxxxxxxxxxxxxxxxxxxxxx", ArmOp::CoprocessorTransfer},
    {"cccc1111xxxxxxxxxxxxxxxxxxxxxxxx", ArmOp::SoftwareInterrupt},
    {"cccc1110xxxxxxxxxxxx1111xxx1xxxx", ArmOp::Cp15RegisterTransfer},
    {"cccc1110xxxxxxxxxxxxxxxxxxxxxxxx", ArmOp::CoprocessorOperation},
};

struct ArmMaskValue {
    u32 mask;
    u32 value;
};

constexpr ArmMaskValue parseArmPattern(const char* bits) {
    ArmMaskValue result{0, 0};
    for (int i = 0; i < 32; ++i) {
        const u32 bit = 1u << (31 - i);
        if (bits[i] == '0') result.mask |= bit;
        if (bits[i] == '1') {
            result.mask |= bit;
            result.value |= bit;
        }
    }
    return result;
}

// The decoded-instruction record shared by the interpreter, the block
// decoder and the tests.
struct ArmDecoded {
    ArmOp op;
    u8 cond;  // bits 28-31
    u8 rn;    // bits 16-19 (RdHi of long multiplies)
    u8 rd;    // bits 12-15 (RdLo of long multiplies)
    u8 rs;    // bits 8-11 (coprocessor number in the coprocessor space)
    u8 rm;    // bits 0-3
    u32 word;
};

// Table indexed by instruction bits 27-20 and 7-4: for each index the few
// patterns, in decoder order, that can still match; only the last one of
// each list is certain from the index bits alone.
class ArmDecodeTable {
public:
    static constexpr u32 kMaxCandidates = 4;
    static constexpr u32 kIndexMask = 0x0FF000F0;

    static constexpr u32 indexOf(u32 word) { return ((word >> 16) & 0xFF0) | ((word >> 4) & 0xF); }

    ArmOp lookup(u32 word) const {
        const Entry& entry = entries_[indexOf(word)];
        for (u32 i = 0; i + 1 < entry.count; ++i) {
            const ArmMaskValue& p = patterns_[entry.candidates[i]];
            if ((word & p.mask) == p.value) return entry.ops[i];
        }
        return entry.ops[entry.count - 1];
    }

    // The class the index bits alone decide, or ArmOp::Count when the
    // remaining bits still choose between candidates.
    constexpr ArmOp decidedOp(u32 index) const {
        const Entry& entry = entries_[index & 0xFFF];
        return entry.count == 1 ? entry.ops[0] : ArmOp::Count;
    }

    // Built at compile time from kArmPatterns.
    constexpr ArmDecodeTable() {
        for (std::size_t i = 0; i < std::size(kArmPatterns); ++i) patterns_[i] = parseArmPattern(kArmPatterns[i].bits);
        for (u32 index = 0; index < 4096; ++index) {
            const u32 keyBits = ((index & 0xFF0) << 16) | ((index & 0xF) << 4);
            Entry& entry = entries_[index];
            for (std::size_t i = 0; i < std::size(kArmPatterns); ++i) {
                const ArmMaskValue& p = patterns_[i];
                if ((keyBits & p.mask & kIndexMask) != (p.value & kIndexMask)) continue;
                entry.ops[entry.count] = kArmPatterns[i].op;
                entry.candidates[entry.count++] = static_cast<u8>(i);
                // Decided by the index bits alone (the condition field aside): stop.
                if ((p.mask & ~kIndexMask & 0x0FFFFFFF) == 0) break;
            }
        }
    }

private:
    struct Entry {
        u8 count = 0;
        ArmOp ops[kMaxCandidates] = {};
        u8 candidates[kMaxCandidates] = {};
    };
    std::array<ArmMaskValue, std::size(kArmPatterns)> patterns_{};
    std::array<Entry, 4096> entries_{};
};

inline constexpr ArmDecodeTable kArmDecodeTable{};

// Registers in a block-transfer list (no popcnt instruction assumed).
inline u32 registerCount(u32 list) {
    static constexpr u8 kNibble[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
    return kNibble[list & 15] + kNibble[(list >> 4) & 15] + kNibble[(list >> 8) & 15] + kNibble[(list >> 12) & 15];
}

inline ArmDecoded decodeArm(u32 word) {
    return ArmDecoded{kArmDecodeTable.lookup(word),
                      static_cast<u8>(word >> 28),
                      static_cast<u8>((word >> 16) & 15),
                      static_cast<u8>((word >> 12) & 15),
                      static_cast<u8>((word >> 8) & 15),
                      static_cast<u8>(word & 15),
                      word};
}

}  // namespace zelmorvant
