#pragma once

// The machine behind the save-state seeds and target: no cartridge, a small
// program in the boot SRAM that counts into SDRAM, and a made-up cartridge
// identity that the seeds are saved under and the target loads them as.

#include <cstdint>
#include <cstring>
#include <sstream>

#include "session/machine.h"
#include "session/run_loop.h"
#include "titles/known_titles.h"

namespace zelmorvant::fuzz {

inline constexpr ImageIdentity kStateCartridge{4096, 0x5EED5EEDu};

// mov r0, #0x30000000; loop: add r1, r1, #1; str r1, [r0], #4; b loop
inline void loadCountingProgram(Machine& machine) {
    const std::uint32_t words[] = {0xE3A00203u, 0xE2811001u, 0xE4801004u, 0xEAFFFFFCu};
    std::memcpy(machine.bus.bootSram(), words, sizeof words);
}

// Runs the loop from `position` to a step budget; the run's lines are dropped.
inline void runMachine(Machine& machine, RunLoop::Position& position, std::uint64_t budget) {
    RunLoopSettings settings;
    settings.stepBudget = budget;
    std::ostringstream out, err;
    static const std::vector<InputEvent> kNoEvents;
    Bus* bus = &machine.bus;
    RunLoop loop(
        machine, settings, kNoEvents, [bus](std::uint32_t mask) { bus->setButtonMask(mask); }, out, err);
    loop.resumeAt(position);
    loop.run();
    position = loop.position();
}

}  // namespace zelmorvant::fuzz
