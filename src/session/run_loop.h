#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <vector>

#include "session/host_cost.h"
#include "session/host_pacer.h"
#include "session/input_script.h"
#include "session/machine.h"
#include "session/pc_profile.h"
#include "session/run_loop_settings.h"
#include "titles/known_titles.h"

namespace zelmorvant {

// The display side of a windowed session as the loop sees it.
class RunLoopWindow {
public:
    virtual ~RunLoopWindow() = default;
    // Pumps the window's messages, applies buttons, checks the frame and
    // does the other once-a-refresh duties; false once the user has closed
    // the window.
    virtual bool refresh() = 0;
    // F5: while paused the loop executes nothing unless one step was asked for.
    virtual bool paused() const { return false; }
    // Reads and clears the single-step request (F6).
    virtual bool takeStepRequest() { return false; }
    // Fast-forward: the loop runs unpaced as long as this holds.
    virtual bool fastForward() const { return false; }
};

// The session's main loop: engine batches once the boot code has left the
// Steppingstone, single steps wherever a diagnostic or a duty needs every
// step, and idle fast-forward while the processor waits for an interrupt
// under automatic timing. Runs until the processor halts, the step budget is
// used or the modeled-time budget is reached.
class RunLoop {
public:
    static constexpr std::uint64_t kTracedFirstSteps = 100;
    static constexpr std::uint64_t kTracedLastSteps = 30;
    static constexpr std::uint32_t kSdramStart = 0x30000000;

    // Windowed sessions refresh the window this often (legacy timing: steps;
    // automatic timing: modeled ticks).
    static constexpr std::uint64_t kRefreshSteps = 50000;
    static constexpr std::uint64_t kRefreshTicks = 20000;

    RunLoop(Machine& machine, const RunLoopSettings& settings, const std::vector<InputEvent>& inputEvents,
            std::function<void(std::uint32_t)> applyButtonMask, std::ostream& out, std::ostream& err);

    // Makes the session windowed: the window is refreshed on its schedule
    // and, with a limit above 0, the pacer holds the run to limitMips
    // (legacy timing) or to real time (automatic timing).
    void attachWindow(RunLoopWindow& window, HostPacer& pacer, double limitMips);
    // Writes a snapshot at step 0 and every `interval` steps after it.
    void setSnapshots(std::uint64_t interval, std::function<void()> writeSnapshot);
    // The loop ends at the next pass once *flag is set (Ctrl-C, SIGTERM).
    void setStopFlag(const std::atomic<bool>* flag) { stopFlag_ = flag; }
    // Samples the PC into *profile on its schedule; while it samples, every
    // step runs on the single-step path.
    void setPcProfile(PcProfile* profile) { pcProfile_ = profile; }
    // Charges host time to *cost from its start step on (--host-cost-profile).
    void setHostCost(HostCostProfile* cost) { hostCost_ = cost; }
    // Content identification while the guest runs. The Crazy Jack layout
    // check runs at step 0 and every 1,000,000 steps, on exact steps that
    // batches stop at; the RealVideo probe runs from step 1,000,000,000 every
    // 250,000,000 steps until it reports the decoder found.
    static constexpr std::uint64_t kCrazyJackInterval = crazy_jack::kCheckInterval;
    static constexpr std::uint64_t kFirstRealVideoCheck = real_video::kFirstCheck;
    static constexpr std::uint64_t kRealVideoInterval = real_video::kCheckInterval;
    void setCrazyJackCheck(std::function<void(std::uint64_t steps)> check) { crazyJackCheck_ = std::move(check); }
    void setRealVideoCheck(std::function<bool()> probe) { realVideoProbe_ = std::move(probe); }

    void run();

    std::uint64_t steps() const { return steps_; }
    bool jumpedToSdram() const { return jumpedToSdram_; }

    // Where the loop stands, as a save state keeps it: the steps run (what
    // the budget, the input script and the periodic duties count), the next
    // input-script event and whether the boot code has left the Steppingstone.
    struct Position {
        std::uint64_t steps = 0;
        std::uint64_t nextEvent = 0;
        bool jumpedToSdram = false;
    };
    Position position() const { return Position{steps_, nextEvent_, jumpedToSdram_}; }
    // Continues from a saved position: the periodic duties are due again
    // from there on; an input script shorter than the saved position has no
    // events left. Also while the loop runs (a state loaded at a window
    // refresh): pacing and the refresh schedule start afresh from the
    // loaded steps and guest time, so nothing is owed across the jump.
    void resumeAt(const Position& position);

private:
    bool shouldExit() const;
    bool refreshDue() const;
    // Closed: leave the loop; Idle: paused, execute nothing this pass.
    enum class Refresh { Run, Idle, Closed };
    Refresh refreshWindow();
    bool batchAllowed(const ARM920TState& s) const;
    std::uint64_t batchLength() const;
    void singleStep(const ARM920TState& s);
    void stepDiagnostics(const ARM920TState& s, std::uint32_t pc);
    void writePcHistory(std::ostream& stream) const;
    // Nothing is charged without a host-cost profile.
    HostCostTimer charge(HostCostProfile::Account account);

    Machine& machine_;
    RunLoopSettings settings_;
    const std::vector<InputEvent> events_;
    std::function<void(std::uint32_t)> applyButtonMask_;
    std::ostream& out_;
    std::ostream& err_;

    RunLoopWindow* window_ = nullptr;
    HostPacer* pacer_ = nullptr;
    double limitMips_ = 0.0;
    PacingBase pacingBase_;
    std::uint64_t lastRefreshTicks_ = 0;
    bool windowClosed_ = false;
    const std::atomic<bool>* stopFlag_ = nullptr;

    std::uint64_t snapshotInterval_ = 0;
    std::uint64_t nextSnapshot_ = 0;
    bool snapshotsOn_ = false;
    std::function<void()> writeSnapshot_;

    std::function<void(std::uint64_t)> crazyJackCheck_;
    std::uint64_t nextCrazyJackCheck_ = 0;
    std::function<bool()> realVideoProbe_;
    std::uint64_t nextRealVideoCheck_ = kFirstRealVideoCheck;

    PcProfile* pcProfile_ = nullptr;
    HostCostProfile* hostCost_ = nullptr;

    std::uint64_t steps_ = 0;
    std::size_t nextEvent_ = 0;
    bool jumpedToSdram_ = false;

    // The last 32 single-step PCs, for the low-address alert and watch points.
    std::array<std::uint32_t, 32> pcHist_{};
    std::size_t pcHistIdx_ = 0;
    bool jumpedToLow_ = false;
    // Debug watch points.
    std::uint64_t forkVisit_ = 0;
    std::uint64_t forkTraceSteps_ = 0;
    bool hit93540_ = false;
};

}  // namespace zelmorvant
