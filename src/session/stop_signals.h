#pragma once

#include <atomic>

namespace zelmorvant {

// Ctrl-C, SIGTERM and SIGHUP (the terminal closing) ask the session to stop:
// the run loop ends at its next pass and the normal exit sequence still
// writes the summary, the checkpoint and the saves. A second signal ends
// the process at once. Installed for the lifetime of the object.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    static const std::atomic<bool>& requested();
};

}  // namespace zelmorvant
