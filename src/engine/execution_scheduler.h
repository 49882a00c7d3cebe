#pragma once

#include <cstdint>

#include "engine/interpreter_engine.h"

namespace zelmorvant {

// Owns the interpreter and the timeline and points at the engine that runs;
// the only place where the active engine changes.
class ExecutionScheduler {
public:
    ExecutionScheduler(ARM920T& cpu, Bus& bus) : bus(bus), interpreter(cpu, bus), active(&interpreter) {}
    ExecutionScheduler(const ExecutionScheduler&) = delete;
    ExecutionScheduler& operator=(const ExecutionScheduler&) = delete;

    // Hands execution to next. Throws std::invalid_argument when next does
    // not share the state and bus, std::logic_error while either engine owes
    // deferred steps; active is then unchanged.
    void selectEngine(ExecutionEngine& next);

    Bus& bus;
    InterpreterEngine interpreter;
    ExecutionEngine* active;
    ExecutionTimeline timeline;
    // Ticks skipped by the session's idle fast-forward.
    std::uint64_t idleTicks = 0;
};

}  // namespace zelmorvant
