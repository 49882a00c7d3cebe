/*
 * Drives a windowed session's refresh, called by the run loop. Each refresh pumps window events,
 * feeds the button mask to the guest and toggles sound skipping. It then checks frames at a
 * limited rate, writes due recording frames and publishes statistics once a second. Last, it
 * serves the snapshot, save-state and rewind keys. start, statistics and the load and rewind paths
 * share one rate baseline of host time, steps and guest ticks, and each resets it so rates never
 * span a jump in machine time; every optional hook is skipped while unset.
 */
#include "session/session_window.h"

#include <iomanip>
#include <ostream>
#include <sstream>

#include "session/session_audio.h"

namespace zelmorvant {

namespace {
// A frame check is attempted at most once per 16 ms of host time, about 62 times a second.
constexpr std::uint64_t kFrameCheckNs = 16'000'000;
constexpr std::uint64_t kStatisticsNs = 1'000'000'000;
// Guest ticks per modeled second; 20,000,000 ticks advanced in one host second show as 100% speed.
constexpr double kTicksPerSecondF = 20'000'000.0;
}  // namespace

SessionWindow::SessionWindow(Machine& machine, SessionDisplay& display, FrameCheck& frames, HostClock& clock,
                             const SessionWindowInfo& info, std::ostream& err)
    : machine_(machine), display_(display), frames_(frames), clock_(clock), info_(info), err_(err) {}

void SessionWindow::openPerformanceLog(const std::string& path) {
    performance_.open(path, std::ios::trunc);
    if (!performance_) return;  // skipped silently, like every optional output
    // The header lists the columns in the order statistics() writes them, so the two must change
    // together.
    performance_ << "steps,seconds,present_fps,changed_fps,mips,pc,framebuffer,audio_rate,dropped_samples,"
                    "audio_submitted_frames,audio_queued_frames,audio_empty_queue_events,fclk,pclk,"
                    "cpu_steps_per_tick,guest_seconds,speed_percent,idle_ticks,coherent_frames,partial_sweeps,"
                    "synchronized_presentations,frame_capture_active,capture_ready,audio_played_frames,"
                    "audio_remaining_frames,audio_pending_frames,audio_output_rate,timing_model,"
                    "timing_calibration,requested_engine,effective_engine,host_instruction_cap_mips,host_pacing\n";
    performance_.flush();
}

void SessionWindow::start(std::uint64_t nowNs) {
    statsNs_ = nowNs;
    // Before attachLoop the step count is taken as zero.
    statsSteps_ = loop_ != nullptr ? loop_->steps() : 0;
    statsTicks_ = machine_.timeline().now;
}

bool SessionWindow::refresh() {
    display_.processEvents();
    if (!display_.isOpen()) return false;

    // With an input script the buttons come from the script, so the window's mask is neither read
    // nor applied.
    if (!info_.inputScript) applyButtons();
    // Fast-forward skips the sound rather than flood the device queue with
    // more than it can play, rewind has none to give; the output starts
    // afresh when they end.
    if ((display_.fastForward() || display_.rewinding()) != skippingSound_) {
        skippingSound_ = !skippingSound_;
        if (audio_ != nullptr) audio_->setSkipping(skippingSound_);
    }

    const std::uint64_t now = clock_.nowNs();
    // The first check is tried at once. A failed check leaves the timestamp alone, so it is
    // retried at the very next refresh; after a successful one, the next waits kFrameCheckNs.
    if (!frameChecked_ || now - lastFrameCheckNs_ >= kFrameCheckNs) {
        if (frames_.check()) {
            lastFrameCheckNs_ = now;
            frameChecked_ = true;
        }
    }
    if (recording_ != nullptr && recording_->isOpen()) {
        recording_->writeDue(now, display_.pixels(), display_.decodedRows(), err_);
    }
    // Fires once kStatisticsNs of host time has passed since the baseline set by start or the
    // previous statistics call.
    if (now - statsNs_ >= kStatisticsNs) statistics(now);
    // The request is taken from the display even without a writer, so the key press is consumed
    // either way.
    if (display_.takeSnapshotRequest() && writeSnapshot_) writeSnapshot_();
    // Last, so that a state is saved with everything this refresh gave the
    // guest, and a loaded one is not touched by it.
    stateRequests(now);
    rewind(now);
    return true;
}

void SessionWindow::setRewind(std::function<void()> capture, std::function<bool()> stepBack,
                              std::uint64_t intervalTicks, std::uint64_t stepNs) {
    captureRewind_ = std::move(capture);
    stepBack_ = std::move(stepBack);
    rewindIntervalTicks_ = intervalTicks;
    rewindStepNs_ = stepNs;
}

// When not rewinding, it captures a state each time intervalTicks of guest time have passed, and
// the first refresh always captures. While rewinding, it steps back at most once per stepNs of
// host time, with the first step at once. Example: with stepNs of 100 ms, holding the key for 350
// ms restores about four states, at 0, 100, 200 and 300 ms.
void SessionWindow::rewind(std::uint64_t nowNs) {
    if (!captureRewind_ || !stepBack_) return;
    if (!display_.rewinding()) {
        steppedBack_ = false;
        const std::uint64_t ticks = machine_.timeline().now;
        if (!captured_ || ticks - lastCaptureTicks_ >= rewindIntervalTicks_) {
            captureRewind_();
            lastCaptureTicks_ = ticks;
            captured_ = true;
        }
        return;
    }
    if (steppedBack_ && nowNs - lastStepBackNs_ < rewindStepNs_) return;
    lastStepBackNs_ = nowNs;
    steppedBack_ = true;
    // With nothing left to restore, the baseline and frame stay as they were, but the timer has
    // advanced, so the next attempt still waits stepNs.
    if (!stepBack_()) return;
    // The next state is kept an interval after the one put back, which
    // stays in the ring as the oldest or is taken again.
    lastCaptureTicks_ = machine_.timeline().now;
    frames_.presentCurrent();
    // The rates count from the restored steps and guest time on.
    start(nowNs);
}

void SessionWindow::stateRequests(std::uint64_t nowNs) {
    StateRequest request;
    while (display_.takeStateRequest(request)) {
        // Requests are drained even without a handler, so they do not pile up.
        if (!handleState_) continue;
        display_.setTitle(handleState_(request));
        noticeUntilNs_ = nowNs + kNoticeNs;
        // The rates count from the loaded steps and guest time on.
        if (request.kind == StateRequest::Kind::Load) start(nowNs);
    }
}

// Every queued change is held for at least one refresh, so a press and its
// release between two refreshes both reach the guest.
void SessionWindow::applyButtons() {
    // While paused, the current mask is taken as it stands and the queue is discarded, so no
    // queued change is replayed after unpausing.
    if (display_.paused()) {
        lastMask_ = display_.currentMask();
        display_.clearMaskQueue();
    } else {
        std::uint32_t queued;
        // An empty queue keeps the previous mask, so a held button stays applied.
        if (display_.takeQueuedMask(queued)) lastMask_ = queued;
    }
    if (applyButtons_) applyButtons_(lastMask_);
}

std::string SessionWindow::titleLine(double seconds, std::uint64_t steps, std::uint64_t ticks) const {
    const double elapsed = seconds > 0 ? seconds : 1e-9;
    const double presentFps = static_cast<double>(frames_.presented) / elapsed;
    const double changedFps = static_cast<double>(frames_.changed) / elapsed;
    const double mips = static_cast<double>(steps - statsSteps_) / elapsed / 1e6;
    // Speed compares guest time to host time: 30,000,000 ticks over 1.5 s gives 30e6 * 100 / 20e6
    // / 1.5 = 100%.
    const double speed = static_cast<double>(ticks - statsTicks_) * 100.0 / kTicksPerSecondF / elapsed;
    const ARM920TState& s = machine_.state;
    std::ostringstream t;
    t << std::fixed << std::setprecision(1);
    t << "Zelmorvant" << info_.engineWord << " | Display " << presentFps << " FPS | Changes " << changedFps << "/s | "
      << mips << " MIPS | CPU " << info_.cpuRatio << "x | Model " << speed << "%"
      << (info_.automaticTiming ? " Auto" : "") << " | PC " << std::hex << s.r[15] << " | FB "
      << machine_.bus.frameAddress() << std::dec << " | Audio " << machine_.bus.getAudioSampleRate() << " Hz | Queue "
      << (audio_ != nullptr ? audio_->getQueuedFrames() : 0) << "f | Empty "
      << (audio_ != nullptr ? audio_->emptyQueueEvents() : 0) << " | Drop "
      << (audio_ != nullptr ? audio_->droppedSamples() : 0)
      << (display_.usesSyncedPresentation() ? " | VSync" : " | GDI") << (display_.paused() ? " | PAUSE" : "");
    // What a player looks at first: speed against real time and the frame
    // rate; while fast-forwarding, the speed as a factor.
    if (display_.fastForward()) {
        t << "  -  x" << speed / 100.0 << " fast-forward, " << presentFps << " fps";
    } else {
        t << "  -  " << speed << "% speed, " << presentFps << " fps";
    }
    return t.str();
}

void SessionWindow::statistics(std::uint64_t nowNs) {
    const double seconds = static_cast<double>(nowNs - statsNs_) / 1e9;
    const std::uint64_t steps = loop_ != nullptr ? loop_->steps() : 0;
    const std::uint64_t ticks = machine_.timeline().now;
    // A state notice keeps the title until it expires; then the statistics take over again and the
    // expiry is cleared.
    if (noticeUntilNs_ == 0 || nowNs >= noticeUntilNs_) {
        display_.setTitle(titleLine(seconds, steps, ticks));
        noticeUntilNs_ = 0;
    }
    if (writeEngineStats_) writeEngineStats_(steps);

    if (performance_.is_open() && performance_) {
        const Bus& bus = machine_.bus;
        std::uint64_t played = 0;
        const bool havePlayed = audio_ != nullptr && audio_->getPlayedFrames(played);
        const std::uint64_t submitted = audio_ != nullptr ? audio_->submittedFrames() : 0;
        performance_ << steps << ',' << seconds << ',' << static_cast<double>(frames_.presented) / seconds << ','
                     << static_cast<double>(frames_.changed) / seconds << ','
                     << static_cast<double>(steps - statsSteps_) / seconds / 1e6 << ',' << machine_.state.r[15] << ','
                     << bus.frameAddress() << ',' << bus.getAudioSampleRate() << ','
                     << (audio_ != nullptr ? audio_->droppedSamples() : 0) << ',' << submitted << ','
                     << (audio_ != nullptr ? audio_->getQueuedFrames() : 0) << ','
                     << (audio_ != nullptr ? audio_->emptyQueueEvents() : 0) << ',' << bus.clocks.fclk << ','
                     << bus.clocks.pclk << ',' << info_.cpuRatio << ',' << static_cast<double>(ticks) / kTicksPerSecondF
                     << ',' << static_cast<double>(ticks - statsTicks_) * 100.0 / kTicksPerSecondF / seconds << ','
                     << machine_.scheduler.idleTicks << ',' << bus.capture.coherentFrames << ','
                     << bus.capture.partialSweeps << ',' << display_.presentedFrames() << ','
                     << (bus.frameCaptureBytes != 0 ? 1 : 0) << ',' << (bus.capture.frameReady ? 1 : 0) << ',';
        // Without a played count, the played and remaining columns are both left empty. Example:
        // submitted 5000 and played 4200 give "4200,800", and played above submitted gives a
        // remainder of 0.
        if (havePlayed) {
            performance_ << played << ',' << (submitted > played ? submitted - played : 0);
        } else {
            performance_ << ',';
        }
        performance_ << ',' << (audio_ != nullptr ? audio_->pendingFrames() : 0) << ','
                     << (audio_ != nullptr ? audio_->outputRate() : 0) << ','
                     << (info_.automaticTiming ? "register_cycle_estimate" : "legacy_instruction_ratio")
                     << ",unverified," << info_.requestedEngine << ',' << info_.effectiveEngine << ','
                     << (info_.automaticTiming ? 0.0 : info_.instructionCapMips) << ','
                     << (!info_.automaticTiming && info_.instructionCapMips > 0 ? 1 : 0) << '\n';
        performance_.flush();
    }

    // Each row and title covers only the interval since the previous call, so the frame counters
    // are zeroed along with the baseline.
    statsNs_ = nowNs;
    statsSteps_ = steps;
    statsTicks_ = ticks;
    frames_.presented = 0;
    frames_.changed = 0;
}

}  // namespace zelmorvant
