#pragma once

// A machine as the session builds it, for the save-state tests: a guest
// cartridge, legacy timing at ratio 1, either engine, the session's loop,
// and the serial output and sound it produced.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/x64_execution_engine.h"
#include "session/cart_presets.h"
#include "session/machine.h"
#include "session/run_loop.h"

namespace zelmorvant::testing {

inline const std::string kGuestDir = std::string(ZELMORVANT_TEST_BINARY_DIR) + "/guest/";
inline const std::string kDemoCart = std::string(ZELMORVANT_TEST_BINARY_DIR) + "/../demo/demo.nand";

enum class Engine { Interpreter, Native };

inline const char* engineName(Engine e) { return e == Engine::Interpreter ? "interpreter" : "native"; }

// The timing model: legacy at an instruction ratio, or automatic (cycle
// estimates, with the clocked native engine when native).
struct Timing {
    bool automatic = false;
    std::uint64_t ratio = 1;
};

// A machine as the session builds it, on either engine.
struct TestMachine {
    TestMachine(const std::string& cart, Engine engine, Timing timing = {}) : timing(timing) {
        ::testing::internal::CaptureStdout();
        loaded = m.bus.loadCartridge(cart);
        (void)::testing::internal::GetCapturedStdout();
        m.cpu.reset(0);
        m.state.waitingForInterrupt = 0;
        m.cpu.cycleTimed = timing.automatic;
        m.timeline().cycleTimed = timing.automatic;
        m.timeline().instructionsPerTick = timing.ratio;
        // The sound, as the host would receive it: part of what must continue alike.
        m.bus.setAudioSink([this](const std::int16_t* samples, std::size_t count) {
            audio.insert(audio.end(), samples, samples + count);
        });
        if (engine == Engine::Native) {
            NativeCacheLimits limits;
            limits.maxEntries = 65536;
            limits.maxCodeBytes = 8388608;
            limits.hotThreshold = 3;
            limits.followBranches = true;
            limits.sampleColdBlocks = true;
            limits.linkWindows = true;
            limits.clocked = timing.automatic;
            native = std::make_unique<X64ExecutionEngine>(m.state, m.cpu, m.bus, limits);
            m.scheduler.selectEngine(*native);
        } else {
            m.engine().enter(timing.automatic);
        }
        identity = identifyImage(m.bus.nand.image().data(), m.bus.nand.image().size());
    }
    ~TestMachine() {
        m.bus.setAudioSink({});
        m.scheduler.active = &m.scheduler.interpreter;
    }

    Machine m;
    std::unique_ptr<X64ExecutionEngine> native;
    Timing timing;
    bool loaded = false;
    ImageIdentity identity;
    RunLoop::Position position;
    std::string uart;
    std::vector<std::int16_t> audio;
    std::vector<InputEvent> events;

    // The session's loop from the current position up to `budget` steps;
    // the caller captures the serial output.
    void runToUncaptured(std::uint64_t budget) {
        RunLoopSettings settings;
        settings.stepBudget = budget;
        settings.automaticTiming = timing.automatic;
        std::ostringstream out, err;
        Bus* bus = &m.bus;
        RunLoop loop(
            m, settings, events, [bus](std::uint32_t mask) { bus->setButtonMask(mask); }, out, err);
        loop.resumeAt(position);
        loop.run();
        position = loop.position();
    }
    void runTo(std::uint64_t budget) {
        ::testing::internal::CaptureStdout();
        runToUncaptured(budget);
        uart += ::testing::internal::GetCapturedStdout();
    }
};

}  // namespace zelmorvant::testing
