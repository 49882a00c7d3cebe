// Rewind in a whole session: a window that holds the rewind key for a few
// refreshes and presses the save-state keys, the session keeping a state at
// every refresh. After K steps back the machine is exactly the machine kept
// K states before, and from there the run ends as the straight run does.

#include <gtest/gtest.h>

#include <unistd.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "session/session.h"
#include "session_end_compare.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace zelmorvant {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The demo keeps its ship flying, its tune streaming and timer 4 firing:
// no two states a refresh apart are alike.
const std::string kDemoCart = std::string(ZELMORVANT_TEST_BINARY_DIR) + "/../demo/demo.nand";

// Refreshes count from 1. Rewind is held at the refreshes [rewindFrom,
// rewindFrom + rewindFor); save-state requests come at their refreshes.
class RewindWindow final : public SessionDisplay {
public:
    struct Press {
        unsigned refresh;
        StateRequest request;
    };
    RewindWindow(unsigned rewindFrom, unsigned rewindFor, std::vector<Press> presses, unsigned& presented)
        : rewindFrom_(rewindFrom), rewindFor_(rewindFor), presses_(presses.begin(), presses.end()),
          presented_(presented) {}
    bool init(const std::string&) override { return true; }
    void processEvents() override { ++refreshes_; }
    bool isOpen() const override { return true; }
    void close() override {}
    void setTitle(const std::string&) override {}
    void updateFrame(const std::uint8_t*, std::uint32_t, bool, std::uint32_t, int) override { count(); }
    void updateFrameData(const std::uint8_t*, bool, std::uint32_t, int) override { count(); }
    std::uint64_t presentedFrames() const override { return 0; }
    bool usesSyncedPresentation() const override { return false; }
    const std::vector<std::uint32_t>& pixels() const override { return pixels_; }
    int decodedRows() const override { return 0; }
    bool paused() const override { return false; }
    bool takeStepRequest() override { return false; }
    bool takeSnapshotRequest() override { return false; }
    bool takeStateRequest(StateRequest& request) override {
        if (presses_.empty() || presses_.front().refresh > refreshes_) return false;
        request = presses_.front().request;
        presses_.pop_front();
        return true;
    }
    bool rewinding() const override { return refreshes_ >= rewindFrom_ && refreshes_ < rewindFrom_ + rewindFor_; }
    std::uint32_t currentMask() const override { return 0; }
    bool takeQueuedMask(std::uint32_t&) override { return false; }
    void clearMaskQueue() override {}
    int volume() const override { return 0; }

private:
    // Frames shown while rewinding: the restored machine's LCD.
    void count() {
        if (rewinding()) ++presented_;
    }
    unsigned rewindFrom_;
    unsigned rewindFor_;
    std::deque<Press> presses_;
    unsigned& presented_;
    unsigned refreshes_ = 0;
    std::vector<std::uint32_t> pixels_;
};

using testing::InFolder;

struct RunResult {
    int code = -1;
    std::string out;
    std::string err;
    unsigned presentedWhileRewinding = 0;
};

// A windowed, unpaced legacy-timing run: a refresh every 50,000 steps, the
// first at step 0, and a rewind state kept at each one (an interval of one
// tick), so that the K-th step back lands on the refresh K before the hold.
// Each refresh of the hold steps back once. The end-of-run checkpoint holds
// SDRAM and the processor.
RunResult runWindowed(const fs::path& folder, const std::string& engine, std::uint64_t steps, unsigned rewindFrom,
                      unsigned rewindFor, std::vector<RewindWindow::Press> presses, int rewindMegabytes = 10) {
    fs::create_directories(folder);
    InFolder in(folder);
    SessionConfig config;
    config.cartridgePath = kDemoCart;
    config.checkpointPrefix = "end";
    config.windowed = true;
    config.nativeEngineRequested = engine == "jit";
    config.run.stepBudget = steps;
    config.clockMipsGiven = true;
    config.clockMips = 0;
    config.exitOnLimit = true;
    config.rewindIntervalTicks = 1;
    config.rewindStepNs = 0;
    RunResult result;
    HostServices host;
    host.makeDisplay = [&](const DisplaySetup&) {
        return std::make_unique<RewindWindow>(rewindFrom, rewindFor, std::move(presses),
                                              result.presentedWhileRewinding);
    };
    host.loadSettings = [rewindMegabytes](HostSettingsSummary& settings) {
        settings.rewindMegabytes = rewindMegabytes;
        return true;
    };
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    result.code = runSession(config, host);
    result.err = ::testing::internal::GetCapturedStderr();
    result.out = ::testing::internal::GetCapturedStdout();
    return result;
}

void expectSameEnd(const fs::path& a, const RunResult& ra, const fs::path& b, const RunResult& rb) {
    testing::expectSameEnd(a, ra.out, b, rb.out);
}

std::vector<std::uint8_t> slotBytes(const fs::path& folder, int slot) {
    for (const auto& entry : fs::recursive_directory_iterator(folder / "states")) {
        if (entry.path().filename() == "slot" + std::to_string(slot) + ".state") {
            return testing::readFileBytes(entry.path());
        }
    }
    return {};
}

constexpr StateRequest save(int slot) { return {StateRequest::Kind::Save, slot}; }

class RewindSession : public ::testing::TestWithParam<const char*> {};

TEST_P(RewindSession, StepsBackToTheKeptStatesAndRunsOnFromThere) {
    const std::string engine = GetParam();
    TempDir dir("zv-rewind");
    constexpr std::uint64_t kSteps = 1'500'000;
    constexpr unsigned kHoldAt = 21;  // step 1,000,000; states kept at refreshes 1 to 20
    const RunResult straight = runWindowed(dir.path() / "straight", engine, kSteps, 0, 0, {});
    ASSERT_EQ(straight.code, 0) << straight.err;
    // Keeping states changes nothing the guest sees.
    const RunResult noRing = runWindowed(dir.path() / "no-ring", engine, kSteps, 0, 0, {}, 0);
    ASSERT_EQ(noRing.code, 0) << noRing.err;
    expectSameEnd(dir.path() / "straight", straight, dir.path() / "no-ring", noRing);

    struct Case {
        unsigned stepsBack;
        // The refresh whose kept state the steps back end at: held longer
        // than the ring reaches, rewind rests at the oldest.
        unsigned landsAt;
    };
    const Case cases[] = {{1, 20}, {3, 18}, {19, 2}, {20, 1}, {26, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stepsBack);
        const std::string name = std::to_string(c.stepsBack);
        // The machine right after the steps back, saved at the refresh the
        // key is let go (before the guest runs again), against the machine
        // saved at the refresh whose state it should be.
        const fs::path back = dir.path() / ("back-" + name);
        const RunResult r = runWindowed(back, engine, kSteps, kHoldAt, c.stepsBack, {{kHoldAt + c.stepsBack, save(1)}});
        const fs::path there = dir.path() / ("there-" + name);
        const RunResult t =
            runWindowed(there, engine, 100000 + (c.landsAt - 1) * 50000ull, 0, 0, {{c.landsAt, save(1)}});
        ASSERT_EQ(r.code, 0) << r.err;
        ASSERT_EQ(t.code, 0) << t.err;
        EXPECT_EQ(r.err, "");
        const std::string at = "at step " + std::to_string((c.landsAt - 1) * 50000ull) + "\n";
        EXPECT_NE(r.out.find(at), std::string::npos) << r.out;
        EXPECT_NE(t.out.find(at), std::string::npos) << t.out;
        const std::vector<std::uint8_t> rewound = slotBytes(back, 1);
        ASSERT_FALSE(rewound.empty());
        EXPECT_TRUE(rewound == slotBytes(there, 1));
        // Each step back showed its frame (the frame checks may show more).
        EXPECT_GE(r.presentedWhileRewinding, c.stepsBack);
        // From there the guest runs on as if it had never gone further.
        expectSameEnd(dir.path() / "straight", straight, back, r);
    }
}

INSTANTIATE_TEST_SUITE_P(BothEngines, RewindSession, ::testing::Values("interpreter", "jit"));

// Without room for a single state (0 MB) the key does nothing: the run ends
// as the straight run, and no frame is shown for a step back.
TEST(RewindSessionOff, ABoundOfZeroKeepsNoStates) {
    TempDir dir("zv-rewind-off");
    const RunResult straight = runWindowed(dir.path() / "straight", "interpreter", 1'200'000, 0, 0, {});
    const RunResult held = runWindowed(dir.path() / "held", "interpreter", 1'200'000, 10, 5, {}, 0);
    ASSERT_EQ(straight.code, 0) << straight.err;
    ASSERT_EQ(held.code, 0) << held.err;
    EXPECT_EQ(held.presentedWhileRewinding, 0u);
    expectSameEnd(dir.path() / "straight", straight, dir.path() / "held", held);
}

}  // namespace
}  // namespace zelmorvant
