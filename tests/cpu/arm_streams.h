#pragma once

// Random ARM instruction streams from fixed seeds (the encoders, corner
// values and stream generators shared by the differential tests): the
// interpreter checks them against Unicorn, the native engine checks its
// compiled blocks against the interpreter.

#include <array>
#include <iterator>
#include <random>
#include <vector>

#include "cpu/arm920t_state.h"

namespace zelmorvant::test {

inline constexpr u32 kCodeRegion = 0x30000000;  // 64 KiB mapped in the oracle
inline constexpr u32 kCodeRegionSize = 0x10000;
inline constexpr u32 kCodeStart = 0x30008000;
inline constexpr u32 kDataBase = 0x30100000;  // 128 KiB of data
inline constexpr u32 kDataSize = 0x20000;
inline constexpr u32 kDataMiddle = kDataBase + kDataSize / 2;

// ---- Encoders ----------------------------------------------------------------

inline u32 encodeDataProcessingImmediate(u32 cond, u32 opcode, bool s, u32 rn, u32 rd, u32 rotate, u32 imm8) {
    return (cond << 28) | (1u << 25) | (opcode << 21) | (u32{s} << 20) | (rn << 16) | (rd << 12) | (rotate << 8) | imm8;
}
inline u32 encodeDataProcessingShiftImmediate(u32 cond, u32 opcode, bool s, u32 rn, u32 rd, u32 amount, u32 type,
                                              u32 rm) {
    return (cond << 28) | (opcode << 21) | (u32{s} << 20) | (rn << 16) | (rd << 12) | (amount << 7) | (type << 5) | rm;
}
inline u32 encodeDataProcessingShiftRegister(u32 cond, u32 opcode, bool s, u32 rn, u32 rd, u32 rs, u32 type, u32 rm) {
    return (cond << 28) | (opcode << 21) | (u32{s} << 20) | (rn << 16) | (rd << 12) | (rs << 8) | (type << 5) |
           (1u << 4) | rm;
}

// A register value that exercises the corners of the ALU and shifter.
inline u32 interestingValue(std::mt19937& rng) {
    static constexpr u32 kCorners[] = {0,          1,          2,          31,         32,         33,
                                       0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE, 0x80000001, 0x0000FFFF,
                                       0xFFFF0000, 0x100,      0xFF,       64,         255,        256};
    switch (rng() % 3) {
        case 0: return kCorners[rng() % std::size(kCorners)];
        case 1: return rng() & 0xFF;
        default: return rng();
    }
}

inline u32 randomCondition(std::mt19937& rng) {
    // Half the instructions unconditional, the rest any of EQ..AL; NV is left
    // out because this core executes it as AL where ARMv4 leaves it undefined.
    return (rng() & 1) ? 14 : rng() % 15;
}

inline u32 randomFlags(std::mt19937& rng) { return (rng() & 0xF) << 28; }

namespace arm_streams {

struct Stream {
    std::vector<u32> code;
    std::array<u32, 16> regs{};
    u32 cpsr = 0xD3;
    u32 spsr = 0;
};

using Generator = Stream (*)(std::mt19937&);

inline void randomRegisters(std::mt19937& rng, Stream& s) {
    for (int i = 0; i < 15; ++i) s.regs[i] = interestingValue(rng);
    s.cpsr = randomFlags(rng) | 0xD3;  // supervisor, IRQ and FIQ masked
    s.spsr = randomFlags(rng) | 0x10;
}

inline u32 randomDataProcessing(std::mt19937& rng, u32 rdLimit = 15) {
    const u32 cond = randomCondition(rng);
    const u32 opcode = rng() % 16;
    // The compare forms without S are the PSR-transfer space.
    const bool s = (opcode >= 8 && opcode <= 11) ? true : (rng() & 1);
    // Should-be-zero fields: Rd of the compare forms, Rn of MOV and MVN.
    const u32 rd = (opcode >= 8 && opcode <= 11) ? 0 : rng() % rdLimit;
    const bool noRn = opcode == 13 || opcode == 15;
    switch (rng() % 3) {
        case 0:
            return encodeDataProcessingImmediate(cond, opcode, s, noRn ? 0 : rng() % 16, rd, rng() % 16, rng() & 0xFF);
        case 1: {
            static constexpr u32 kAmounts[] = {0, 1, 31, 16};
            const u32 amount = (rng() & 1) ? kAmounts[rng() % 4] : rng() % 32;
            return encodeDataProcessingShiftImmediate(cond, opcode, s, noRn ? 0 : rng() % 16, rd, amount, rng() % 4,
                                                      rng() % 16);
        }
        default:
            return encodeDataProcessingShiftRegister(cond, opcode, s, noRn ? 0 : rng() % 15, rd, rng() % 15, rng() % 4,
                                                     rng() % 15);
    }
}

inline Stream dataProcessingStream(std::mt19937& rng) {
    Stream s;
    randomRegisters(rng, s);
    const int n = 4 + rng() % 8;
    for (int i = 0; i < n; ++i) s.code.push_back(randomDataProcessing(rng));
    return s;
}

inline Stream multiplyStream(std::mt19937& rng) {
    Stream s;
    randomRegisters(rng, s);
    const int n = 2 + rng() % 6;
    for (int i = 0; i < n; ++i) {
        const u32 cond = randomCondition(rng);
        const bool setFlags = rng() & 1;
        // Three distinct registers from r0-r14.
        u32 a = rng() % 15, b, c;
        do b = rng() % 15;
        while (b == a);
        do c = rng() % 15;
        while (c == a || c == b);
        const u32 rs = rng() % 15;
        if (rng() % 2) {
            const bool accumulate = rng() & 1;           // MUL / MLA: Rd = a, Rm = b
            const u32 rn = accumulate ? rng() % 15 : 0;  // should be zero for MUL
            s.code.push_back((cond << 28) | (u32{accumulate} << 21) | (u32{setFlags} << 20) | (a << 16) | (rn << 12) |
                             (rs << 8) | 0x90 | b);
        } else {
            const bool isSigned = rng() & 1;  // long forms: RdHi = a, RdLo = b, Rm = c
            const bool accumulate = rng() & 1;
            s.code.push_back((cond << 28) | (1u << 23) | (u32{isSigned} << 22) | (u32{accumulate} << 21) |
                             (u32{setFlags} << 20) | (a << 16) | (b << 12) | (rs << 8) | 0x90 | c);
        }
        if (rng() % 3 == 0) s.code.push_back(randomDataProcessing(rng));
    }
    return s;
}

// Memory streams: r8-r12 point into the data area (word aligned), r6 and r7
// hold small word-aligned offsets, loads target r0-r5.
inline constexpr u32 kPointerFirst = 8;

inline u32 pointerRegister(std::mt19937& rng) { return kPointerFirst + rng() % 5; }

inline void memoryRegisters(std::mt19937& rng, Stream& s) {
    randomRegisters(rng, s);
    for (u32 r = kPointerFirst; r <= 12; ++r) s.regs[r] = kDataMiddle + ((rng() % 0x4000) & ~3u) - 0x2000;
    s.regs[6] = (rng() % 0x100) * 4;
    s.regs[7] = (rng() % 0x100) * 4;
}

inline u32 singleTransfer(std::mt19937& rng) {
    const u32 cond = randomCondition(rng);
    const bool load = rng() & 1;
    const bool byte = rng() & 1;
    bool pre = rng() & 1;
    const bool up = rng() & 1;
    bool writeBack = rng() & 1;
    const bool registerOffset = rng() & 1;
    u32 rn = pointerRegister(rng);
    const u32 rd = load ? rng() % 6 : ((rng() % 8 == 0) ? 15 : rng() % 8);
    if (load && !registerOffset && rng() % 8 == 0) {
        rn = 15;  // PC-relative literal load
        pre = true;
        writeBack = false;
    }
    // Word accesses and any write-back keep the base word aligned.
    const bool keepAligned = !byte || writeBack || !pre;
    u32 offset;
    if (registerOffset) {
        const u32 rm = 6 + rng() % 2;
        const u32 type = keepAligned ? 0 : rng() % 3;  // LSL, or LSR/ASR for bytes
        const u32 amount = type == 0 ? rng() % 3 : rng() % 5;
        offset = (1u << 25) | (amount << 7) | (type << 5) | rm;
    } else {
        offset = keepAligned ? (rng() % 0x400) * 4 : rng() % 0x1000;
    }
    return (cond << 28) | (1u << 26) | offset | (u32{pre} << 24) | (u32{up} << 23) | (u32{byte} << 22) |
           (u32{writeBack} << 21) | (u32{load} << 20) | (rn << 16) | (rd << 12);
}

inline u32 halfwordTransfer(std::mt19937& rng) {
    const u32 cond = randomCondition(rng);
    const bool load = rng() & 1;
    const bool pre = rng() & 1;
    const bool up = rng() & 1;
    const bool writeBack = pre && (rng() & 1);  // post-indexed with W is unpredictable
    const bool immediate = rng() & 1;
    const u32 rn = pointerRegister(rng);
    const u32 sh = load ? 1 + rng() % 3 : 1;
    const u32 rd = load ? rng() % 6 : rng() % 8;
    u32 offsetBits;
    if (immediate) {
        // Halfwords stay halfword aligned; write-back keeps the base word aligned.
        const u32 offset = (writeBack || !pre) ? (rng() % 64) * 4 : (sh == 2 ? rng() % 256 : (rng() % 128) * 2);
        offsetBits = (1u << 22) | ((offset & 0xF0) << 4) | (offset & 0xF);
    } else {
        offsetBits = 6 + rng() % 2;
    }
    return (cond << 28) | (u32{pre} << 24) | (u32{up} << 23) | (u32{writeBack} << 21) | (u32{load} << 20) | (rn << 16) |
           (rd << 12) | 0x90 | (sh << 5) | offsetBits;
}

inline u32 blockTransfer(std::mt19937& rng) {
    const u32 cond = randomCondition(rng);
    const bool load = rng() & 1;
    const bool pre = rng() & 1;
    const bool up = rng() & 1;
    const bool writeBack = rng() & 1;
    const u32 rn = pointerRegister(rng);
    u32 list;
    if (load) {
        list = rng() & 0x3F;  // r0-r5
    } else {
        list = rng() & 0x7FFF;
        if (rng() % 4 == 0) list |= 0x8000;
        if (writeBack) list &= ~(1u << rn);
    }
    if (list == 0) list = 1u << (rng() % 6);
    // The user-bank form (S, no r15): r13 and r14 are the user registers,
    // which start at zero on both sides. Write-back is unpredictable with it.
    const bool userBank = !writeBack && !(list & 0x8000) && rng() % 4 == 0;
    if (userBank && load) list |= (rng() & 3) << 13;
    return (cond << 28) | (4u << 25) | (u32{pre} << 24) | (u32{up} << 23) | (u32{userBank} << 22) |
           (u32{writeBack} << 21) | (u32{load} << 20) | (rn << 16) | list;
}

inline u32 swap(std::mt19937& rng) {
    const u32 cond = randomCondition(rng);
    const bool byte = rng() & 1;
    return (cond << 28) | (1u << 24) | (u32{byte} << 22) | (pointerRegister(rng) << 16) | ((rng() % 6) << 12) | 0x90 |
           (rng() % 8);
}

inline Stream memoryStream(std::mt19937& rng) {
    Stream s;
    memoryRegisters(rng, s);
    const int n = 2 + rng() % 7;
    for (int i = 0; i < n; ++i) {
        switch (rng() % 6) {
            case 0:
            case 1: s.code.push_back(singleTransfer(rng)); break;
            case 2: s.code.push_back(halfwordTransfer(rng)); break;
            case 3: s.code.push_back(blockTransfer(rng)); break;
            case 4: s.code.push_back(swap(rng)); break;
            default: s.code.push_back(randomDataProcessing(rng, 6)); break;  // flags and values only
        }
    }
    return s;
}

// Branches only go forward, so every stream ends at its last word. BX pairs
// (ADD Rm, PC, #4k ; BX Rm) are never entered at their BX.
inline Stream branchStream(std::mt19937& rng) {
    Stream s;
    randomRegisters(rng, s);
    enum Kind { kPlain, kBranch, kExchangePair };
    std::vector<Kind> layout;
    const int n = 6 + rng() % 10;
    for (int i = 0; i < n; ++i) {
        const u32 pick = rng() % 4;
        layout.push_back(pick == 0 ? kBranch : pick == 1 ? kExchangePair : kPlain);
    }
    // Word index of every slot; the end is the word after the last slot.
    std::vector<u32> start;
    u32 words = 0;
    for (Kind k : layout) {
        start.push_back(words);
        words += k == kExchangePair ? 2 : 1;
    }
    // Landing spots after word `from`: the start of a later slot or the end.
    auto pickTarget = [&](u32 from) {
        std::vector<u32> spots;
        for (u32 w : start) {
            if (w > from && w <= from + 4) spots.push_back(w);
        }
        if (words <= from + 4) spots.push_back(words);
        return spots[rng() % spots.size()];
    };
    for (size_t i = 0; i < layout.size(); ++i) {
        const u32 at = start[i];
        switch (layout[i]) {
            case kBranch: {
                const u32 target = pickTarget(at);
                const u32 offset = (target - at - 2) & 0xFFFFFF;  // target = at + 2 + offset (in words)
                s.code.push_back((randomCondition(rng) << 28) | (5u << 25) | (u32{(rng() & 1) != 0} << 24) | offset);
                break;
            }
            case kExchangePair: {
                const u32 rm = rng() % 13;
                const u32 target = pickTarget(at + 1);
                // ADD at `at` reads PC as at + 2 words.
                s.code.push_back(encodeDataProcessingImmediate(14, 4, false, 15, rm, 0, (target - at - 2) * 4));
                s.code.push_back((randomCondition(rng) << 28) | 0x012FFF10 | rm);
                break;
            }
            case kPlain: s.code.push_back(randomDataProcessing(rng)); break;
        }
    }
    return s;
}

// MSR operands carry only the bits ARMv4 defines (NZCV, I, F, mode): this core
// stores whatever the field mask covers, ARMv4 ignores the reserved bits.
// r10-r12 hold valid PSR values for MSR CPSR; other writes go to r0-r9. Once
// the stream may have entered user or system mode, which have no SPSR, it
// stops touching the SPSR.
inline Stream psrStream(std::mt19937& rng) {
    Stream s;
    randomRegisters(rng, s);
    static constexpr u32 kModes[] = {mode::kUser,  mode::kIrq,       mode::kSupervisor,
                                     mode::kAbort, mode::kUndefined, mode::kSystem};
    for (u32 r = 10; r <= 12; ++r) {
        s.regs[r] = (rng() & 0xF0000000) | (rng() & 0xC0) | kModes[rng() % std::size(kModes)];
    }
    bool spsrUsable = true;
    const int n = 3 + rng() % 8;
    for (int i = 0; i < n; ++i) {
        const u32 cond = randomCondition(rng);
        const u32 rd = rng() % 10;
        switch (rng() % 6) {
            case 0:  // MRS Rd, CPSR / SPSR
                s.code.push_back((cond << 28) | 0x010F0000 | ((spsrUsable ? rng() & 1 : 0) << 22) | (rd << 12));
                break;
            case 1:  // MSR CPSR_f, #imm (the flag nibble rotated into bits 28-31)
                s.code.push_back((cond << 28) | 0x0328F000 | (4u << 8) | (rng() & 0xF0));
                break;
            case 2: {  // MSR CPSR_<fields>, Rm
                const u32 rm = 10 + rng() % 3;
                const u32 fields = rng() % 16;
                const u32 m = s.regs[rm] & 0x1F;
                if ((fields & 1) && (m == mode::kUser || m == mode::kSystem)) spsrUsable = false;
                s.code.push_back((cond << 28) | 0x0120F000 | (fields << 16) | rm);
                break;
            }
            case 3: {  // MSR SPSR_<fields>, Rm
                if (!spsrUsable) break;
                s.code.push_back((cond << 28) | 0x0160F000 | ((rng() % 16) << 16) | (10 + rng() % 3));
                break;
            }
            default: s.code.push_back(randomDataProcessing(rng, 10)); break;
        }
    }
    if (s.code.empty()) s.code.push_back(randomDataProcessing(rng, 10));
    return s;
}

}  // namespace arm_streams

}  // namespace zelmorvant::test
