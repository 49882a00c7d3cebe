#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "session/host_pacer.h"

namespace zelmorvant {

// Adds the host time of one scope to a nanosecond accumulator. With no
// accumulator it does not even read the clock, so the run loop can wrap
// every batch in one at no cost while no sampling window runs.
class HostCostTimer {
public:
    // clock may be null when accumulator is.
    HostCostTimer(const HostClock* clock, std::uint64_t* accumulator)
        : clock_(clock), accumulator_(accumulator), startNs_(accumulator != nullptr ? clock->nowNs() : 0) {}
    ~HostCostTimer() {
        if (accumulator_ != nullptr) *accumulator_ += clock_->nowNs() - startNs_;
    }
    HostCostTimer(const HostCostTimer&) = delete;
    HostCostTimer& operator=(const HostCostTimer&) = delete;

private:
    const HostClock* clock_;
    std::uint64_t* accumulator_;
    std::uint64_t startNs_;
};

// Where the host's time goes from a chosen step on (--host-cost-profile):
// engine work (batches and single steps, devices included), window work
// (which contains the pacer's waits) and the pacer's waits alone. Whatever
// is left of the wall time is the loop's own bookkeeping.
class HostCostProfile {
public:
    static constexpr const char* kHeader =
        "start_step,end_step,host_total_ms,cpu_and_bus_ms,ui_excluding_wait_ms,host_wait_ms,other_ms";

    HostCostProfile(const HostClock& clock, std::uint64_t startStep) : clock_(clock), startStep_(startStep) {}

    std::uint64_t startStep() const { return startStep_; }
    bool started() const { return started_; }
    // Notes the start time and announces the window with its "[HostCost]" line.
    void start(std::uint64_t steps, std::ostream& out);

    // A timer for one scope of engine work, window work or pacer waiting;
    // it charges nothing before the window starts.
    enum class Account { Cpu, Ui, HostWait };
    HostCostTimer charge(Account account) {
        if (!started_) return HostCostTimer(nullptr, nullptr);
        std::uint64_t* ns = account == Account::Cpu ? &cpuNs_ : account == Account::Ui ? &uiNs_ : &hostWaitNs_;
        return HostCostTimer(&clock_, ns);
    }

    // The header and the one row for a window that ends now at endStep.
    std::string csv(std::uint64_t endStep) const;
    // Writes csv() to path; a file that cannot be opened is skipped.
    bool save(const std::string& path, std::uint64_t endStep) const;

private:
    const HostClock& clock_;
    std::uint64_t startStep_;
    bool started_ = false;
    std::uint64_t startNs_ = 0;
    std::uint64_t cpuNs_ = 0;
    std::uint64_t uiNs_ = 0;
    std::uint64_t hostWaitNs_ = 0;
};

}  // namespace zelmorvant
