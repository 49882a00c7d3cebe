#pragma once

// The two machines of the engine fuzz targets: one on the native engine, one
// on the reference interpreter, built fresh for every input (the lockstep
// tests' machine), and the end-of-run comparison of their memories.

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "engine/interpreter_engine.h"
#include "engine/lockstep_machine.h"
#include "engine/x64_execution_engine.h"
#include "fuzz_support.h"

namespace zelmorvant::fuzz {

using test::LockstepMachine;

inline std::unique_ptr<LockstepMachine> nativeMachine(const NativeCacheLimits& limits) {
    auto m = std::make_unique<LockstepMachine>();
    m->engine = std::make_unique<X64ExecutionEngine>(m->state, m->cpu, m->bus, limits);
    m->cpu.reset(0);
    return m;
}

inline std::unique_ptr<LockstepMachine> referenceMachine() {
    auto m = std::make_unique<LockstepMachine>();
    m->engine = std::make_unique<InterpreterEngine>(m->cpu, m->bus);
    m->cpu.reset(0);
    return m;
}

// Runs both machines slice by slice to `ticks`, comparing everything but the
// memories after each slice and the memories at the end; stops early once
// the processor halts.
inline void runCompared(LockstepMachine& native, LockstepMachine& reference, u64 ticks, u64 sliceTicks) {
    StdoutCapture& output = StdoutCapture::instance();
    output.take();
    for (u64 now = 0; now < ticks; now += sliceTicks) {
        test::advanceMachine(native, now + sliceTicks, 4096);
        native.uart += output.take();
        test::advanceMachine(reference, now + sliceTicks, 4096);
        reference.uart += output.take();
        const std::string difference = test::describeDifference(native, reference, false);
        if (!difference.empty())
            finding("engines differ by tick " + std::to_string(now + sliceTicks) + ": " + difference);
        if (native.state.halted != 0) break;
    }
    if (std::memcmp(native.bus.bootSram(), reference.bus.bootSram(), Bus::kBootSramSize) != 0) {
        finding("engines differ at the end: boot SRAM");
    }
    const long long at = firstDifference(native.bus.sdram(), reference.bus.sdram(), Bus::kSdramSize);
    if (at >= 0) {
        char where[160];
        std::snprintf(where, sizeof where, "engines differ at the end: SDRAM first at 0x%08llx: %02x / %02x",
                      static_cast<unsigned long long>(Bus::kSdramBase + at), native.bus.sdram()[at],
                      reference.bus.sdram()[at]);
        finding(where);
    }
}

}  // namespace zelmorvant::fuzz
