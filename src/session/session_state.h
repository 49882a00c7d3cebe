#pragma once

#include "session/cart_presets.h"
#include "session/machine.h"
#include "session/run_loop.h"
#include "session/session_config.h"

namespace zelmorvant {

class X64ExecutionEngine;

// The session's save states at its two edges: --load-state once the machine
// and its engine are built, --save-state-on-exit as soon as the loop ends
// (before the end-of-run reports look at the machine).
class SessionStates {
public:
    // Loads, checks and applies --load-state; false (one line on standard
    // error) when the file is refused, the machine then untouched.
    bool loadAtStart(const SessionConfig& config, const ImageIdentity& cartridge, Machine& machine,
                     X64ExecutionEngine* native);
    // Puts the loop where the loaded state left it (nothing without one).
    void resume(RunLoop& loop) const;
    // Writes --save-state-on-exit; false (one line on standard error) when
    // it cannot be written, true when written or not asked for.
    bool saveAtExit(const SessionConfig& config, const ImageIdentity& cartridge, Machine& machine, const RunLoop& loop);

private:
    bool loaded_ = false;
    RunLoop::Position position_;
};

}  // namespace zelmorvant
