/*
 * Implements the monotonic host clock and the pacer that holds guest progress to host time. pace()
 * turns the steps or ticks done since a PacingBase into a host deadline and sleeps through the
 * clock until that deadline. When the host has fallen too far behind, pace() moves the base
 * forward instead. The base is the only state carried between calls.
 */
#include "session/host_pacer.h"

#include <cerrno>
#include <ctime>

namespace zelmorvant {

namespace {
// Automatic timing counts guest time in these ticks: 20,000,000 ticks since the base equal one
// second of host time.
constexpr std::uint64_t kTicksPerGuestSecond = 20'000'000;
}

std::uint64_t SteadyHostClock::nowNs() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

void SteadyHostClock::sleepUntil(std::uint64_t deadlineNs) {
    if (!timerWait_) {
        const std::uint64_t now = nowNs();
        if (now >= deadlineNs) return;
        timespec wait{};
        wait.tv_sec = static_cast<time_t>((deadlineNs - now) / 1'000'000'000ull);
        wait.tv_nsec = static_cast<long>((deadlineNs - now) % 1'000'000'000ull);
        nanosleep(&wait, nullptr);
        return;
    }
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(deadlineNs / 1'000'000'000ull);
    ts.tv_nsec = static_cast<long>(deadlineNs % 1'000'000'000ull);
    // A signal cuts the sleep short; the deadline is absolute, so just resume.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

void HostPacer::waitUntil(std::uint64_t deadlineNs) {
    if (clock_.nowNs() >= deadlineNs) return;
    clock_.sleepUntil(deadlineNs);
}

std::uint64_t HostPacer::pace(PacingBase& base, bool automaticTiming, double limitMips, std::uint64_t steps,
                              std::uint64_t ticks) {
    // Written as a negated comparison so that NaN disables pacing as well as zero and negatives.
    if (!(limitMips > 0.0)) return 0;
    const double targetSeconds =
        automaticTiming ? static_cast<double>(ticks - base.ticks) / static_cast<double>(kTicksPerGuestSecond)
                        : static_cast<double>(steps - base.steps) / (limitMips * 1'000'000.0);
    // Example: in legacy timing at 50 MIPS, 1,000,000 steps since the base give 0.02 s, so the
    // deadline is 20 ms after base.timeNs.
    const std::uint64_t deadline = base.timeNs + static_cast<std::uint64_t>(targetSeconds * 1e9);
    const std::uint64_t now = clock_.nowNs();
    if (now < deadline) {
        waitUntil(deadline);
        const std::uint64_t after = clock_.nowNs();
        // The wait is measured rather than assumed, so a sleep that ends late is charged as it
        // really was.
        return after > now ? after - now : 0;
    }
    // Re-anchoring at now makes the next call measure from here, so a host stall is not followed
    // by a burst of unpaced running to make up the time.
    if (now - deadline > kMaxBacklogNs) base = PacingBase{now, steps, ticks};
    return 0;
}

}  // namespace zelmorvant
