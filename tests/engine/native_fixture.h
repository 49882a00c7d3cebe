#pragma once

#include <cstring>
#include <initializer_list>
#include <vector>

#include "bus/bus.h"
#include "cpu/arm920t.h"
#include "engine/interpreter_engine.h"
#include "engine/x64_execution_engine.h"

namespace zelmorvant::test {

// ARM encodings used by the native engine tests, each checked against an
// assembler listing by hand.
namespace arm {
inline constexpr u32 kAddR1One = 0xE2811001;    // add r1, r1, #1
inline constexpr u32 kAddR1Two = 0xE2811002;    // add r1, r1, #2
inline constexpr u32 kSwi = 0xEF000000;         // swi 0 (never translated)
inline constexpr u32 kBranchSelf = 0xEAFFFFFE;  // b .
inline constexpr u32 kLdrR0R2 = 0xE5920000;     // ldr r0, [r2]
inline constexpr u32 kNop = 0xE1A00000;         // mov r0, r0
}  // namespace arm

// A processor and bus with the native engine, code placed in SDRAM.
struct NativeMachine {
    explicit NativeMachine(NativeCacheLimits limits = {}) : engine(cpu.state(), cpu, bus, limits) {}

    Bus bus;
    ARM920T cpu{bus};
    X64ExecutionEngine engine;
    ExecutionTimeline timeline;

    ARM920TState& state() { return cpu.state(); }
    const NativeEngineStats& stats() const { return engine.stats(); }

    // Words at a physical SDRAM address, written behind the store hooks (before the code first runs).
    void place(u32 physical, std::initializer_list<u32> words) {
        u32 offset = physical - Bus::kSdramBase;
        for (u32 word : words) {
            std::memcpy(bus.sdram() + offset, &word, 4);
            offset += 4;
        }
    }
    void placeRepeated(u32 physical, u32 word, u32 count) {
        for (u32 i = 0; i < count; ++i) std::memcpy(bus.sdram() + (physical - Bus::kSdramBase) + 4 * i, &word, 4);
    }
    // Selects the timing model on both the timeline and the engine, as the session does.
    void useModel(bool cycleTimed, u64 instructionsPerTick = 1) {
        timeline = ExecutionTimeline{};
        timeline.cycleTimed = cycleTimed;
        timeline.instructionsPerTick = instructionsPerTick;
        engine.enter(cycleTimed);
    }
    // Makes the next device event exactly `ticks` away (timer 4 running).
    void eventIn(u64 ticks) {
        bus.timer4.started = true;
        bus.timer4.remaining = ticks * bus.timer4.clock;
    }
    BoundaryResult boundary(u64 budget, u64 limitTick = UINT64_MAX) {
        return engine.runToBoundary(timeline, budget, limitTick);
    }
};

// Limits with compilation at first sight: every new block is native at once.
inline NativeCacheLimits eagerLimits() {
    NativeCacheLimits limits;
    limits.hotThreshold = 1;
    return limits;
}

// A first-level table at `table` with flat 1 MiB sections for the boot SRAM,
// SDRAM and the device windows, and a coarse table at `coarse` for the
// 1 MiB at `coarseVa`, all written straight into SDRAM.
inline void writeFlatTables(Bus& bus, u32 table, u32 coarse, u32 coarseVa) {
    auto put = [&](u32 address, u32 value) { std::memcpy(bus.sdram() + (address - Bus::kSdramBase), &value, 4); };
    auto section = [](u32 pa) { return (pa & 0xFFF00000u) | (3u << 10) | (1u << 4) | 2u; };
    for (u32 i = 0; i < 4096; ++i) put(table + 4 * i, 0);
    put(table, section(0));
    for (u32 mb = 0; mb < 32; ++mb) put(table + 4 * (0x300 + mb), section(0x30000000u + (mb << 20)));
    for (u32 mb = 0x480; mb < 0x5C0; ++mb) put(table + 4 * mb, section(mb << 20));
    for (u32 i = 0; i < 256; ++i) put(coarse + 4 * i, 0);
    put(table + 4 * (coarseVa >> 20), (coarse & 0xFFFFFC00u) | (1u << 4) | 1u);
}

// Maps the 4 KiB page at `va` (inside the coarse table's MiB) onto `frame`.
inline void mapSmallPage(Bus& bus, u32 coarse, u32 va, u32 frame) {
    const u32 entry = (frame & 0xFFFFF000u) | 0xFF0u | 2u;
    std::memcpy(bus.sdram() + (coarse - Bus::kSdramBase) + 4 * ((va >> 12) & 0xFF), &entry, 4);
}

// Turns the MMU on with the given table (domain 0 client), as the guest's
// MCR sequence would, and hands the new context to the engine.
inline void enableMmu(NativeMachine& m, u32 table) {
    m.state().translationTableBase = table;
    m.state().domainAccessControl = 1;
    m.state().control |= 1;
    m.engine.enter(m.timeline.cycleTimed);
}

}  // namespace zelmorvant::test
