#pragma once

#include <cstring>
#include <initializer_list>

#include "bus/bus.h"
#include "cpu/arm920t.h"
#include "engine/interpreter_engine.h"

namespace zelmorvant::test {

// ARM encodings used by the engine tests.
namespace op {
inline constexpr u32 kAddR1One = 0xE2811001;          // add r1, r1, #1
inline constexpr u32 kCmpR0Zero = 0xE3500000;         // cmp r0, #0
inline constexpr u32 kBranchSelf = 0xEAFFFFFE;        // b .
inline constexpr u32 kMsrIrqMode = 0xE321F0D2;        // msr cpsr_c, #0xD2
inline constexpr u32 kMrcControl = 0xEE110F10;        // mrc p15, 0, r0, c1, c0, 0
inline constexpr u32 kOrrR0Bit30 = 0xE3800101;        // orr r0, r0, #0x40000000
inline constexpr u32 kMcrControl = 0xEE010F10;        // mcr p15, 0, r0, c1, c0, 0
inline constexpr u32 kMovR0Sdram = 0xE3A00203;        // mov r0, #0x30000000
inline constexpr u32 kMcrTableBase = 0xEE020F10;      // mcr p15, 0, r0, c2, c0, 0
inline constexpr u32 kMovR0One = 0xE3A00001;          // mov r0, #1
inline constexpr u32 kMcrDomains = 0xEE030F10;        // mcr p15, 0, r0, c3, c0, 0
inline constexpr u32 kWaitForInterrupt = 0xEE070F90;  // mcr p15, 0, r0, c7, c0, 4
inline constexpr u32 kSwi = 0xEF000000;               // swi 0
}  // namespace op

inline constexpr u32 kCodeBase = Bus::kSdramBase;

// One processor on one bus with the interpreter engine, code placed in SDRAM.
struct EngineMachine {
    Bus bus;
    ARM920T cpu{bus};
    InterpreterEngine engine{cpu, bus};
    ExecutionTimeline timeline;

    void load(std::initializer_list<u32> code) {
        u32 offset = 0;
        for (u32 word : code) {
            std::memcpy(bus.sdram() + offset, &word, 4);
            offset += 4;
        }
        cpu.state().r[15] = kCodeBase;
    }
    // n adds (r1 counts the executed ones) followed by a branch to itself.
    void loadAdds(u32 n) {
        for (u32 i = 0; i < n; ++i) std::memcpy(bus.sdram() + 4 * i, &op::kAddR1One, 4);
        std::memcpy(bus.sdram() + 4 * n, &op::kBranchSelf, 4);
        cpu.state().r[15] = kCodeBase;
    }
    ARM920TState& state() { return cpu.state(); }
};

}  // namespace zelmorvant::test
