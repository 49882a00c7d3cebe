#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <iosfwd>
#include <string>

#include "session/frame_check.h"
#include "session/frame_recording.h"
#include "session/host_pacer.h"
#include "session/run_loop.h"
#include "session/session_display.h"

namespace zelmorvant {

class SessionAudio;

// What the title line and the statistics rows say about the session.
struct SessionWindowInfo {
    std::string engineWord = " Interpreter";  // after "Zelmorvant" in the title
    std::uint64_t cpuRatio = 1;
    bool automaticTiming = false;
    double instructionCapMips = 0;
    std::string requestedEngine = "interpreter";
    std::string effectiveEngine = "interpreter";
    // Buttons come from an input script instead of the window.
    bool inputScript = false;
};

// The run loop's window refresh for a windowed session: pumps the window,
// hands the host's buttons to the guest, checks and presents the frame,
// records it, updates the title line once a second and answers the
// snapshot key.
class SessionWindow final : public RunLoopWindow {
public:
    SessionWindow(Machine& machine, SessionDisplay& display, FrameCheck& frames, HostClock& clock,
                  const SessionWindowInfo& info, std::ostream& err);

    void attachLoop(const RunLoop& loop) { loop_ = &loop; }
    void setButtonSink(std::function<void(std::uint32_t)> apply) { applyButtons_ = std::move(apply); }
    void setRecording(FrameRecording* recording) { recording_ = recording; }
    void setSnapshotWriter(std::function<void()> write) { writeSnapshot_ = std::move(write); }
    // Carries out a save-state key at the refresh (a safe point between two
    // runs of the engine) and returns the title's brief line about it.
    void setStateHandler(std::function<std::string(const StateRequest&)> handle) { handleState_ = std::move(handle); }
    // How long the title shows such a line before the statistics return.
    static constexpr std::uint64_t kNoticeNs = 2'000'000'000;
    void setAudio(SessionAudio* audio) { audio_ = audio; }
    // Rewind: `capture` keeps a state of the machine, at the first refresh
    // after every intervalTicks of guest time; while the rewind key is held
    // the guest does not run and, once every stepNs of host time, `stepBack`
    // puts the newest kept state back (false: none is left) and the window
    // shows its frame.
    void setRewind(std::function<void()> capture, std::function<bool()> stepBack, std::uint64_t intervalTicks,
                   std::uint64_t stepNs);
    // Writes the native engine's statistics row (engine_stats.csv) once a second.
    void setEngineStatsWriter(std::function<void(std::uint64_t steps)> write) { writeEngineStats_ = std::move(write); }
    // performance.csv, one row a second (--profile).
    void openPerformanceLog(const std::string& path);
    // The statistics and the frame checks start counting from here.
    void start(std::uint64_t nowNs);

    bool refresh() override;
    bool paused() const override { return display_.paused() || display_.rewinding(); }
    bool takeStepRequest() override { return display_.takeStepRequest(); }
    bool fastForward() const override { return display_.fastForward(); }

    std::string titleLine(double seconds, std::uint64_t steps, std::uint64_t ticks) const;

private:
    void applyButtons();
    void statistics(std::uint64_t nowNs);
    void stateRequests(std::uint64_t nowNs);
    void rewind(std::uint64_t nowNs);

    Machine& machine_;
    SessionDisplay& display_;
    FrameCheck& frames_;
    HostClock& clock_;
    SessionWindowInfo info_;
    std::ostream& err_;
    const RunLoop* loop_ = nullptr;
    std::function<void(std::uint32_t)> applyButtons_;
    std::function<void()> writeSnapshot_;
    std::function<std::string(const StateRequest&)> handleState_;
    bool skippingSound_ = false;
    std::function<void()> captureRewind_;
    std::function<bool()> stepBack_;
    std::uint64_t rewindIntervalTicks_ = 0;
    std::uint64_t rewindStepNs_ = 0;
    std::uint64_t lastCaptureTicks_ = 0;
    bool captured_ = false;
    std::uint64_t lastStepBackNs_ = 0;
    bool steppedBack_ = false;
    // The title keeps a notice until then (0: none shown).
    std::uint64_t noticeUntilNs_ = 0;
    std::function<void(std::uint64_t)> writeEngineStats_;
    FrameRecording* recording_ = nullptr;
    SessionAudio* audio_ = nullptr;
    std::ofstream performance_;

    std::uint32_t lastMask_ = 0;
    std::uint64_t lastFrameCheckNs_ = 0;
    bool frameChecked_ = false;
    std::uint64_t statsNs_ = 0;
    std::uint64_t statsSteps_ = 0;
    std::uint64_t statsTicks_ = 0;
};

}  // namespace zelmorvant
