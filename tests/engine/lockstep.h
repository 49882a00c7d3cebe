#pragma once

// Runs one program on two machines from the same state, one with the native
// engine and one with the reference interpreter, in equal slices of guest
// time, and compares everything the guest can see at every slice boundary:
// the whole processor state, guest time, the boot SRAM and SDRAM, and what
// the guest printed on its serial console.

#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "engine/interpreter_engine.h"
#include "engine/lockstep_machine.h"
#include "engine/x64_execution_engine.h"

namespace zelmorvant::test {

struct LockstepOptions {
    bool cycleTimed = false;
    u64 instructionsPerTick = 1;
    NativeCacheLimits limits;  // of the native side; `clocked` is needed for native cycle-model runs
    u64 sliceTicks = 20'000;   // guest time between comparisons
    u64 runLength = 4096;      // maxInstructions of each run call, as the session's batches
};

class Lockstep {
public:
    explicit Lockstep(const LockstepOptions& options) : options_(options) {
        native_.engine = std::make_unique<X64ExecutionEngine>(native_.state, native_.cpu, native_.bus, options.limits);
        nativeEngine_ = static_cast<X64ExecutionEngine*>(native_.engine.get());
        reference_.engine = std::make_unique<InterpreterEngine>(reference_.cpu, reference_.bus);
        for (Side* side : {&native_, &reference_}) {
            side->cpu.reset(0);
            side->cpu.cycleTimed = options.cycleTimed;
            side->timeline.cycleTimed = options.cycleTimed;
            side->timeline.instructionsPerTick = options.instructionsPerTick;
        }
    }

    // Loads the same cartridge into both machines and resets both processors to 0.
    bool loadCartridge(const std::string& path) {
        for (Side* side : {&native_, &reference_}) {
            if (!side->bus.loadCartridge(path)) return false;
            side->cpu.reset(0);
            side->state.waitingForInterrupt = 0;
            side->engine->enter(options_.cycleTimed);
        }
        return true;
    }

    // Applies the same preparation (code, registers) to both machines.
    void prepare(const std::function<void(Bus&, ARM920T&)>& setup) {
        for (Side* side : {&native_, &reference_}) {
            setup(side->bus, side->cpu);
            side->engine->enter(options_.cycleTimed);
        }
    }

    // Runs up to `slices` slices, comparing after each; stops early, one
    // slice after the guest printed PASS or FAIL.
    ::testing::AssertionResult run(u64 slices) {
        bool finishing = false;
        for (u64 slice = 0; slice < slices; ++slice) {
            const u64 target = native_.timeline.now + options_.sliceTicks;
            advance(native_, target);
            advance(reference_, target);
            ::testing::AssertionResult same = compare(slice);
            if (!same) return same;
            if (finishing) break;
            finishing = finished(reference_.uart);
            if (native_.state.halted != 0) break;
        }
        return ::testing::AssertionSuccess();
    }

    const std::string& output() const { return reference_.uart; }
    const NativeEngineStats& nativeStats() const { return nativeEngine_->stats(); }
    u64 now() const { return reference_.timeline.now; }

private:
    using Side = LockstepMachine;

    static bool finished(const std::string& uart) {
        return uart.find("PASS") != std::string::npos || uart.find("FAIL") != std::string::npos;
    }

    void advance(Side& side, u64 target) {
        ::testing::internal::CaptureStdout();
        advanceMachine(side, target, options_.runLength);
        side.uart += ::testing::internal::GetCapturedStdout();
    }

    ::testing::AssertionResult compare(u64 slice) const {
        const std::string difference = describeDifference(native_, reference_);
        if (difference.empty()) return ::testing::AssertionSuccess();
        std::ostringstream where;
        where << "after slice " << slice << " (tick " << reference_.timeline.now << "): ";
        return ::testing::AssertionFailure() << where.str() << difference;
    }

    LockstepOptions options_;
    Side native_;
    Side reference_;
    X64ExecutionEngine* nativeEngine_ = nullptr;
};

}  // namespace zelmorvant::test
