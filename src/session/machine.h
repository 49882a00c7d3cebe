#pragma once

#include "bus/bus.h"
#include "cpu/arm920t.h"
#include "engine/execution_scheduler.h"

namespace zelmorvant {

// One emulated handheld: the bus with its memories and devices, the
// processor state, the processor bound to both, and the scheduler with the
// interpreter engine and the timeline. Members are built in this order and
// torn down in reverse.
struct Machine {
    Machine() : cpu(bus, state), scheduler(cpu, bus) { cpu.reset(0); }
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    ExecutionEngine& engine() { return *scheduler.active; }
    ExecutionTimeline& timeline() { return scheduler.timeline; }

    Bus bus;
    ARM920TState state{};
    ARM920T cpu;
    ExecutionScheduler scheduler;
};

}  // namespace zelmorvant
