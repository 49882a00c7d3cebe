#pragma once

#include <cstdint>

namespace zelmorvant {

// The host's monotonic time and a way to sleep until a point of it. The
// pacer uses the steady clock; tests hand it a clock they control.
class HostClock {
public:
    virtual ~HostClock() = default;
    virtual std::uint64_t nowNs() const = 0;
    // Returns no earlier than deadlineNs.
    virtual void sleepUntil(std::uint64_t deadlineNs) = 0;
};

// CLOCK_MONOTONIC. The timer wait sleeps with absolute clock_nanosleep
// deadlines, which do not drift with the time it takes to set them up; the
// plain wait (--host-wait sleep) sleeps for the time still missing.
class SteadyHostClock final : public HostClock {
public:
    explicit SteadyHostClock(bool timerWait = true) : timerWait_(timerWait) {}
    std::uint64_t nowNs() const override;
    void sleepUntil(std::uint64_t deadlineNs) override;

private:
    bool timerWait_;
};

// Where the pace of a session was last anchored: host time, executed steps
// and modeled ticks at that moment.
struct PacingBase {
    std::uint64_t timeNs = 0;
    std::uint64_t steps = 0;
    std::uint64_t ticks = 0;
};

// Holds a windowed session to its instruction-rate limit (legacy timing) or
// to real time (automatic timing).
class HostPacer {
public:
    // A backlog larger than this is dropped instead of being caught up.
    static constexpr std::uint64_t kMaxBacklogNs = 250'000'000;

    explicit HostPacer(HostClock& clock) : clock_(clock) {}

    // Returns at once when the clock has reached the deadline.
    void waitUntil(std::uint64_t deadlineNs);

    // One pacing decision: waits until the host catches up with the guest
    // work done since the base, or re-anchors the base when the host is more
    // than 250 ms behind. A limit of 0 (or below) disables pacing. Returns
    // the nanoseconds spent waiting.
    std::uint64_t pace(PacingBase& base, bool automaticTiming, double limitMips, std::uint64_t steps,
                       std::uint64_t ticks);

    HostClock& clock() { return clock_; }

private:
    HostClock& clock_;
};

}  // namespace zelmorvant
