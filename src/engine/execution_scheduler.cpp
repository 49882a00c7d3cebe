/*
 * Hands execution to another engine only after checking that it shares the state and bus, and that
 * neither engine owes deferred steps.
 */
#include "engine/execution_scheduler.h"

#include <stdexcept>

namespace zelmorvant {

void ExecutionScheduler::selectEngine(ExecutionEngine& next) {
    if (&active->state() != &next.state() || &next.memory() != &bus) {
        throw std::invalid_argument("Execution state and bus must match");
    }
    if (!active->canHandoff() || !next.canHandoff()) {
        throw std::logic_error("Deferred execution must finish before engine handoff");
    }
    // The new engine learns the timeline's model before it becomes active.
    next.enter(timeline.cycleTimed);
    active = &next;
}

}  // namespace zelmorvant
