/*
 * Drives a machine step by step or in batches until a stop condition, doing each per-step duty at
 * its exact step. Each pass of run() starts the host cost profile, polls the video and CrazyJack
 * checks, applies one scripted input event and writes a due snapshot. It then refreshes and paces
 * the window, and finally either lets devices run through an idle wait, runs a batch, or runs one
 * traced step. steps_, the pacing base and lastRefreshTicks_ are shared by all of these.
 * setSnapshots must come before resumeAt, which realigns the snapshot schedule only when snapshots
 * are already on.
 */
#include "session/run_loop.h"

#include <algorithm>
#include <iomanip>
#include <ostream>

#include "session/hex_text.h"

namespace zelmorvant {

namespace {

// Kernel addresses the debug watch points stop at.
constexpr std::uint32_t kForkWatchPc = 0x4012A608;
constexpr std::uint32_t kFirstHitWatchPc = 0x93540;
// After each visit to kForkWatchPc, this many following single steps are traced.
constexpr std::uint64_t kForkTracedSteps = 40;
// PCs below this, taken with control bit 0 set, raise the one-time low-address alert.
constexpr std::uint32_t kLowAddressLimit = 0x1000;

}  // namespace

// Only stores its arguments; the machine is not read until resumeAt or run.
RunLoop::RunLoop(Machine& machine, const RunLoopSettings& settings, const std::vector<InputEvent>& inputEvents,
                 std::function<void(std::uint32_t)> applyButtonMask, std::ostream& out, std::ostream& err)
    : machine_(machine), settings_(settings), events_(inputEvents), applyButtonMask_(std::move(applyButtonMask)),
      out_(out), err_(err) {}

// A window needs its pacer: refreshWindow uses pacer_ without a null check once window_ is set.
void RunLoop::attachWindow(RunLoopWindow& window, HostPacer& pacer, double limitMips) {
    window_ = &window;
    pacer_ = &pacer;
    limitMips_ = limitMips;
}

// Snapshots run only with a nonzero interval and a callback.
void RunLoop::setSnapshots(std::uint64_t interval, std::function<void()> writeSnapshot) {
    snapshotInterval_ = interval;
    snapshotsOn_ = interval != 0 && writeSnapshot != nullptr;
    // From step 0, or from the step a save state resumed at.
    nextSnapshot_ = interval == 0 || steps_ % interval == 0 ? steps_ : steps_ + (interval - steps_ % interval);
    writeSnapshot_ = std::move(writeSnapshot);
}

void RunLoop::resumeAt(const Position& position) {
    steps_ = position.steps;
    // Clamped so a position past the end of this script leaves no event to index.
    nextEvent_ = std::min<std::uint64_t>(position.nextEvent, events_.size());
    jumpedToSdram_ = position.jumpedToSdram;
    nextCrazyJackCheck_ = steps_;
    // The video probe never runs before kFirstRealVideoCheck, even for an early position.
    nextRealVideoCheck_ = std::max(kFirstRealVideoCheck, steps_);
    if (snapshotsOn_) setSnapshots(snapshotInterval_, std::move(writeSnapshot_));
    lastRefreshTicks_ = machine_.timeline().now;
    // Pacing restarts from the present, so host time before the resume is not owed to the guest.
    if (pacer_ != nullptr) pacingBase_ = PacingBase{pacer_->clock().nowNs(), steps_, machine_.timeline().now};
}

bool RunLoop::shouldExit() const {
    if (stopFlag_ != nullptr && stopFlag_->load(std::memory_order_relaxed)) return true;
    // Any of a user close, a halted processor, the step budget or the modeled time budget ends the
    // run.
    return windowClosed_ || machine_.state.halted != 0 || steps_ >= settings_.stepBudget ||
           machine_.timeline().now >= settings_.modeledTimeBudget;
}

bool RunLoop::refreshDue() const {
    if (window_ == nullptr) return false;
    // A paused window is refreshed on every pass so it keeps reacting while nothing executes.
    if (window_->paused()) return true;
    if (settings_.automaticTiming) return machine_.timeline().now - lastRefreshTicks_ >= kRefreshTicks;
    return steps_ % kRefreshSteps == 0;
}

// Returns Closed when the window went away, Idle when paused with nothing to run, and Run
// otherwise.
RunLoop::Refresh RunLoop::refreshWindow() {
    lastRefreshTicks_ = machine_.timeline().now;
    if (!window_->refresh()) {
        out_ << "\n[Zelmorvant] Display window closed by user." << std::endl;
        windowClosed_ = true;
        return Refresh::Closed;
    }
    if (window_->paused()) {
        // Paused time is not owed to the guest afterwards.
        const std::uint64_t now = pacer_->clock().nowNs();
        pacingBase_ = PacingBase{now, steps_, machine_.timeline().now};
        // A step request while paused lets this pass run; run() then takes a single step, never a
        // batch.
        if (window_->takeStepRequest()) return Refresh::Run;
        // Waits one millisecond so a paused session does not spin.
        pacer_->waitUntil(now + 1'000'000);
        return Refresh::Idle;
    }
    (void)window_->takeStepRequest();
    if (window_->fastForward()) {
        // Unpaced; the base moves along, so that once the key is let go the
        // guest neither owes the host time nor has any to catch up.
        pacingBase_ = PacingBase{pacer_->clock().nowNs(), steps_, machine_.timeline().now};
        return Refresh::Run;
    }
    // The pacing wait is counted as HostWait time for the timer's scope.
    const HostCostTimer waitCost = charge(HostCostProfile::Account::HostWait);
    pacer_->pace(pacingBase_, settings_.automaticTiming, limitMips_, steps_, machine_.timeline().now);
    return Refresh::Run;
}

bool RunLoop::batchAllowed(const ARM920TState& s) const {
    // Any per-step tracing, watch, fault log or active PC profile forces single steps, as does
    // executionBatch 1, a processor waiting for an interrupt, or a boot not yet in SDRAM.
    return jumpedToSdram_ && settings_.executionBatch != 1 && !settings_.traceFirstSteps && !settings_.debugWatch &&
           s.waitingForInterrupt == 0 && !settings_.faultLog && !settings_.tracePcEnabled &&
           (pcProfile_ == nullptr || !pcProfile_->active());
}

// Every duty that must happen on an exact step cuts the batch short of it.
std::uint64_t RunLoop::batchLength() const {
    // kTracedLastSteps are held back so the final steps go through singleStep's trace; run() calls
    // this only while more than that many remain, so the subtraction cannot wrap.
    std::uint64_t n = std::min(settings_.executionBatch, settings_.stepBudget - steps_ - kTracedLastSteps);
    if (nextEvent_ < events_.size()) n = std::min(n, events_[nextEvent_].step - steps_);
    if (snapshotsOn_) n = std::min(n, nextSnapshot_ - steps_);
    if (hostCost_ != nullptr && !hostCost_->started()) n = std::min(n, hostCost_->startStep() - steps_);
    if (crazyJackCheck_) n = std::min(n, nextCrazyJackCheck_ - steps_);
    // Windowed legacy sessions refresh the window at every multiple of 50,000 steps.
    if (window_ != nullptr && !settings_.automaticTiming) n = std::min(n, kRefreshSteps - steps_ % kRefreshSteps);
    return n;
}

void RunLoop::run() {
    ExecutionTimeline& timeline = machine_.timeline();
    Bus& bus = machine_.bus;
    // Starting pacing and the refresh clock here keeps setup time out of the first pacing
    // interval.
    if (pacer_ != nullptr) pacingBase_ = PacingBase{pacer_->clock().nowNs(), steps_, timeline.now};
    lastRefreshTicks_ = timeline.now;
    while (!shouldExit()) {
        if (hostCost_ != nullptr && !hostCost_->started() && steps_ >= hostCost_->startStep()) {
            hostCost_->start(steps_, out_);
        }
        if (realVideoProbe_ && steps_ >= nextRealVideoCheck_) {
            // Once the decoder is found the cartridge stays a video cartridge.
            if (realVideoProbe_()) realVideoProbe_ = nullptr;
            // Saturates instead of wrapping, so the next check stays in the future.
            nextRealVideoCheck_ = steps_ > UINT64_MAX - kRealVideoInterval ? UINT64_MAX : steps_ + kRealVideoInterval;
        }
        if (crazyJackCheck_ && steps_ >= nextCrazyJackCheck_) {
            crazyJackCheck_(steps_);
            nextCrazyJackCheck_ = steps_ + kCrazyJackInterval;
        }

        // Input script: one event per pass, at exactly its step.
        if (nextEvent_ < events_.size() && events_[nextEvent_].step == steps_) {
            // The event is consumed even when no callback is set.
            if (applyButtonMask_) applyButtonMask_(events_[nextEvent_].mask);
            ++nextEvent_;
        }

        if (snapshotsOn_ && steps_ == nextSnapshot_) {
            writeSnapshot_();
            // An interval that would overflow ends the snapshots.
            if (nextSnapshot_ > UINT64_MAX - snapshotInterval_) {
                snapshotsOn_ = false;
            } else {
                nextSnapshot_ += snapshotInterval_;
            }
        }

        bool paused = false;
        if (refreshDue()) {
            Refresh r;
            {
                const HostCostTimer uiCost = charge(HostCostProfile::Account::Ui);
                r = refreshWindow();
            }
            if (r == Refresh::Closed) break;
            // Idle starts a new pass without executing, so the pause is polled again.
            if (r == Refresh::Idle) continue;
            // Remembered so a step request granted while paused runs a single step.
            paused = window_->paused();
        }

        const ARM920TState& s = machine_.engine().state();
        // Requires both the automatic timing and the processor waiting with no interrupt pending.
        if (settings_.automaticTiming && s.halted == 0 && s.waitingForInterrupt != 0 && !bus.interruptPending() &&
            timeline.now < settings_.modeledTimeBudget) {
            // Idle: let the devices run to their next event without executing.
            const std::uint64_t n = std::min(bus.ticksUntilEvent(), settings_.modeledTimeBudget - timeline.now);
            // Devices, guest time and the idle counter all advance by the same n, capped at the
            // modeled budget; steps_ does not change.
            bus.tick(n);
            timeline.cycleTicks += n;
            timeline.now += n;
            machine_.scheduler.idleTicks += n;
            continue;
        }

        if (!paused && batchAllowed(s) && settings_.stepBudget - steps_ > kTracedLastSteps) {
            std::uint64_t limit = settings_.modeledTimeBudget;
            // Windowed automatic timing: come back for the next refresh in time.
            if (window_ != nullptr && settings_.automaticTiming) {
                // Saturating, as lastRefreshTicks_ plus kRefreshTicks could overflow near the end
                // of time.
                const std::uint64_t refreshAt =
                    lastRefreshTicks_ > UINT64_MAX - kRefreshTicks ? UINT64_MAX : lastRefreshTicks_ + kRefreshTicks;
                limit = std::min(limit, refreshAt);
            }
            const std::uint64_t n = batchLength();
            const HostCostTimer cpuCost = charge(HostCostProfile::Account::Cpu);
            // steps_ advances by the steps the engine reports, which can be fewer than n when the
            // tick limit is reached first.
            steps_ += machine_.engine().run(timeline, n, limit);
            continue;
        }
        singleStep(s);
    }
}

// With no profile an empty timer is returned, so callers can always hold a scoped timer.
HostCostTimer RunLoop::charge(HostCostProfile::Account account) {
    if (hostCost_ == nullptr) return HostCostTimer(nullptr, nullptr);
    return hostCost_->charge(account);
}

void RunLoop::singleStep(const ARM920TState& s) {
    const std::uint32_t pc = s.r[15];
    // Sampled before the step, with the state it is about to execute.
    if (pcProfile_ != nullptr) pcProfile_->maybeSample(steps_, s.translationTableBase, pc);
    if (!jumpedToSdram_ && pc >= kSdramStart) {
        out_ << "\n[Zelmorvant] >>> Steppingstone Boot Complete! Jumped to SDRAM at 0x" << Hex{pc} << " (Step "
             << steps_ << ") <<<\n"
             << std::endl;
        // From here on batchAllowed can allow batches.
        jumpedToSdram_ = true;
    }
    // Diagnostics see the state before the step executes.
    stepDiagnostics(s, pc);
    {
        const HostCostTimer cpuCost = charge(HostCostProfile::Account::Cpu);
        machine_.engine().step(machine_.timeline());
    }
    ++steps_;
}

void RunLoop::writePcHistory(std::ostream& stream) const {
    // Oldest first: the 16 entries before the next write position.
    for (std::size_t k = 1; k <= 16; ++k) {
        // Assumes at least 17 entries; with 32 entries and pcHistIdx_ 5, k 1 reads index 21 and k
        // 16 reads index 4, the last one written.
        const std::size_t idx = (pcHistIdx_ + pcHist_.size() - 17 + k) % pcHist_.size();
        stream << "  [" << k << "] 0x" << Hex{pcHist_[idx]} << "\n";
    }
}

// Runs before every single step: records the PC in the history, then emits whichever traces and
// alerts the settings and PC call for.
void RunLoop::stepDiagnostics(const ARM920TState& s, std::uint32_t pc) {
    const ARM920T& cpu = machine_.cpu;
    if (settings_.traceFirstSteps && steps_ < kTracedFirstSteps) {
        out_ << "[Trace " << steps_ << "] PC=0x" << Hex{pc} << " CPSR=0x" << Hex{s.cpsr} << " "
             << cpu.disassembleCurrentARM() << "\n";
    }

    pcHist_[pcHistIdx_] = pc;
    pcHistIdx_ = (pcHistIdx_ + 1) % pcHist_.size();
    // Fires once per run; out_ is flushed first so the alert on err_ follows the earlier output.
    if (!jumpedToLow_ && pc < kLowAddressLimit && (s.control & 1u) != 0) {
        jumpedToLow_ = true;
        out_.flush();
        err_ << "\n[ALERT] PC jumped to low address: 0x" << Hex{pc} << " at step " << steps_ << ". Last 16 PCs:\n";
        writePcHistory(err_);
        err_.flush();
    }

    if (settings_.debugWatch) {
        if (pc == kForkWatchPc) {
            ++forkVisit_;
            // Each visit restarts the countdown, so overlapping visits extend the trace.
            forkTraceSteps_ = kForkTracedSteps;
            out_ << "\n>>> [HIT 0x4012a608 Visit #" << forkVisit_ << " at Step " << steps_ << " TTB=0x"
                 << Hex{s.translationTableBase} << "] <<<\n";
            out_.flush();
            cpu.dumpState();
            out_ << "Stack at SP=0x" << Hex{s.r[13]} << ":\n";
            for (std::uint32_t offset = 0; offset <= 28; offset += 4) {
                std::uint32_t word = 0;
                (void)machine_.bus.peek32(s.r[13] + offset, word);
                out_ << "  [SP+" << offset << "]=0x" << Hex{word};
            }
            out_ << "\n";
        }
        // The countdown includes the watched step itself.
        if (forkTraceSteps_ > 0) {
            --forkTraceSteps_;
            out_ << "[FORK-V" << forkVisit_ << "-TRACE] PC=0x" << Hex{pc} << " CPSR=0x" << Hex{s.cpsr} << " "
                 << cpu.disassembleCurrentARM() << "\n";
        }
        // Only the first arrival is reported; later ones are silent.
        if (!hit93540_ && pc == kFirstHitWatchPc) {
            hit93540_ = true;
            out_ << "\n>>> [FIRST HIT 0x93540 at Step " << steps_ << "] <<<\n"
                 << "Last 16 PCs:\n";
            writePcHistory(out_);
            out_ << "Registers at 0x93540:\n";
            out_.flush();
            cpu.dumpState();
            out_ << std::string(44, '-') << "\n";
        }
    }

    // Traces each of the last kTracedLastSteps steps before the budget.
    if (settings_.stepBudget - steps_ <= kTracedLastSteps && steps_ < settings_.stepBudget) {
        out_ << "[Step " << steps_ << "] PC=0x" << Hex8{pc} << " CPSR=0x" << Hex{s.cpsr} << " "
             << cpu.disassembleCurrentARM() << "\n";
    }

    // The range is inclusive at both ends.
    if (settings_.tracePcEnabled && pc >= settings_.tracePcStart && pc <= settings_.tracePcEnd) {
        out_ << "[PC TRACE] step=" << steps_ << " PC=0x" << Hex{pc} << " TTB=0x" << Hex{s.translationTableBase} << " "
             << cpu.disassembleCurrentARM() << "\n";
        out_.flush();
        cpu.dumpState();
    }
}

}  // namespace zelmorvant
