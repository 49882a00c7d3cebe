/*
 * Installs one shared handler for SIGINT, SIGTERM and SIGHUP that sets a process-wide stop flag,
 * and restores the previous handlers on destruction.
 */
#include "session/stop_signals.h"

#include <signal.h>
#include <unistd.h>

namespace zelmorvant {

namespace {

std::atomic<bool> stopRequested{false};
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction previous[3];

// The first signal only sets the flag; a second one while it is still set exits at once with
// status 130, without destructors or stream flushing.
extern "C" void onStopSignal(int) {
    // exchange is lock-free on every platform we build for, so async-signal-safe.
    if (stopRequested.exchange(true)) _exit(130);
}

}  // namespace

StopSignals::StopSignals() {
    // The flag is cleared at construction, so a new instance starts without a pending stop.
    stopRequested.store(false);
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &action, &previous[i]);
}

StopSignals::~StopSignals() {
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &previous[i], nullptr);
}

const std::atomic<bool>& StopSignals::requested() { return stopRequested; }

}  // namespace zelmorvant
