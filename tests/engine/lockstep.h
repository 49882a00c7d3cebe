#pragma once

// Runs one program on two machines from the same state, one with the native
// engine and one with the reference interpreter, in equal slices of guest
// time, and compares everything the guest can see at every slice boundary:
// the whole processor state, guest time, the boot SRAM and SDRAM, and what
// the guest printed on its serial console.

#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "bus/bus.h"
#include "cpu/arm920t.h"
#include "engine/interpreter_engine.h"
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
    struct Side {
        Bus bus;
        ARM920TState state{};
        ARM920T cpu{bus, state};
        ExecutionTimeline timeline;
        std::unique_ptr<ExecutionEngine> engine;
        std::string uart;
    };

    static bool finished(const std::string& uart) {
        return uart.find("PASS") != std::string::npos || uart.find("FAIL") != std::string::npos;
    }

    // Runs one machine to `target` the way the session's loop does: batches
    // through the engine, single steps when a batch cannot start, and idle
    // device time while a cycle-timed processor waits for an interrupt.
    void advance(Side& side, u64 target) {
        ::testing::internal::CaptureStdout();
        ExecutionTimeline& t = side.timeline;
        while (t.now < target && side.state.halted == 0) {
            if (t.cycleTimed && side.state.waitingForInterrupt != 0 && !side.bus.interruptPending()) {
                const u64 n = std::min(side.bus.ticksUntilEvent(), target - t.now);
                side.bus.tick(n);
                t.cycleTicks += n;
                t.now += n;
                continue;
            }
            if (side.engine->run(t, options_.runLength, target) == 0) side.engine->step(t);
        }
        side.uart += ::testing::internal::GetCapturedStdout();
    }

    ::testing::AssertionResult compare(u64 slice) const {
        const ARM920TState& a = native_.state;
        const ARM920TState& b = reference_.state;
        std::ostringstream where;
        where << "after slice " << slice << " (tick " << reference_.timeline.now << "): ";
        if (std::memcmp(&a, &b, offsetof(ARM920TState, waitingForInterrupt) + 1) != 0) {
            std::ostringstream s;
            s << where.str() << "processor states differ (native / interpreter)" << std::hex;
            for (int i = 0; i < 16; ++i) {
                if (a.r[i] != b.r[i]) s << "\n  r" << std::dec << i << std::hex << ": " << a.r[i] << " / " << b.r[i];
            }
            s << "\n  cpsr: " << a.cpsr << " / " << b.cpsr << "\n  spsr: " << a.spsr << " / " << b.spsr
              << "\n  control: " << a.control << " / " << b.control << "\n  halted/waiting: " << int(a.halted)
              << int(a.waitingForInterrupt) << " / " << int(b.halted) << int(b.waitingForInterrupt);
            return ::testing::AssertionFailure() << s.str();
        }
        const ExecutionTimeline& ta = native_.timeline;
        const ExecutionTimeline& tb = reference_.timeline;
        if (ta.now != tb.now || ta.tickPhase != tb.tickPhase || ta.tickFraction != tb.tickFraction ||
            ta.cycleTicks != tb.cycleTicks) {
            return ::testing::AssertionFailure() << where.str() << "guest time differs: now " << ta.now << " / "
                                                 << tb.now << ", phase " << ta.tickPhase << " / " << tb.tickPhase
                                                 << ", fraction " << ta.tickFraction << " / " << tb.tickFraction;
        }
        if (std::memcmp(native_.bus.bootSram(), reference_.bus.bootSram(), Bus::kBootSramSize) != 0) {
            return ::testing::AssertionFailure() << where.str() << "boot SRAM differs";
        }
        const u8* sa = native_.bus.sdram();
        const u8* sb = reference_.bus.sdram();
        if (std::memcmp(sa, sb, Bus::kSdramSize) != 0) {
            u32 offset = 0;
            while (sa[offset] == sb[offset]) ++offset;
            return ::testing::AssertionFailure()
                   << where.str() << "SDRAM differs first at 0x" << std::hex << (Bus::kSdramBase + offset) << ": "
                   << int(sa[offset]) << " / " << int(sb[offset]);
        }
        if (native_.uart != reference_.uart) {
            return ::testing::AssertionFailure() << where.str() << "serial output differs:\n--- native\n"
                                                 << native_.uart << "\n--- interpreter\n"
                                                 << reference_.uart;
        }
        return ::testing::AssertionSuccess();
    }

    LockstepOptions options_;
    Side native_;
    Side reference_;
    X64ExecutionEngine* nativeEngine_ = nullptr;
};

}  // namespace zelmorvant::test
