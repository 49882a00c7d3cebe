// The window's save-state keys in a whole session: a window that presses
// them on a fixed schedule of refreshes, the session writing and reading the
// slots in its working folder at those refreshes. A run that saves, runs on
// and loads again ends exactly like the run that went straight on from the
// save; a slot that cannot be loaded is refused with one line and the run
// ends as if the key had never been pressed.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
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

// The demo never settles: its ship flies, its tune streams through DMA and
// timer 4 interrupts it 50 times a second, so a state taken anywhere is
// taken with work in flight. Another cartridge gives a foreign state.
const std::string kDemoCart = std::string(ZELMORVANT_TEST_BINARY_DIR) + "/../demo/demo.nand";
const std::string kOtherCart = std::string(ZELMORVANT_TEST_BINARY_DIR) + "/guest/hello.nand";

// A window that shows nothing; its user presses save-state keys at given
// refreshes (the first refresh is 1) and it keeps every title it is given.
class StateKeyWindow final : public SessionDisplay {
public:
    struct Press {
        unsigned refresh;
        StateRequest request;
    };
    StateKeyWindow(std::vector<Press> presses, std::vector<std::string>& titles)
        : presses_(presses.begin(), presses.end()), titles_(titles) {}
    bool init(const std::string&) override { return true; }
    void processEvents() override { ++refreshes_; }
    bool isOpen() const override { return true; }
    void close() override {}
    void setTitle(const std::string& text) override { titles_.push_back(text); }
    void updateFrame(const std::uint8_t*, std::uint32_t, bool, std::uint32_t, int) override {}
    void updateFrameData(const std::uint8_t*, bool, std::uint32_t, int) override {}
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
    std::uint32_t currentMask() const override { return 0; }
    bool takeQueuedMask(std::uint32_t&) override { return false; }
    void clearMaskQueue() override {}
    int volume() const override { return 0; }

private:
    std::deque<Press> presses_;
    std::vector<std::string>& titles_;
    unsigned refreshes_ = 0;
    std::vector<std::uint32_t> pixels_;
};

using testing::InFolder;

struct RunResult {
    int code = -1;
    std::string out;
    std::string err;
    std::vector<std::string> titles;
};

// A windowed, unpaced run: the window refreshes every 50,000 steps, the
// first at step 0. The end-of-run checkpoint (end.ram.bin, end.cpu.bin)
// holds SDRAM and the processor.
RunResult runWindowed(const fs::path& folder, const std::string& engine, std::uint64_t steps,
                      std::vector<StateKeyWindow::Press> presses, const std::string& cart = kDemoCart) {
    fs::create_directories(folder);
    InFolder in(folder);
    SessionConfig config;
    config.cartridgePath = cart;
    config.checkpointPrefix = "end";
    config.windowed = true;
    config.nativeEngineRequested = engine == "jit";
    config.run.stepBudget = steps;
    config.clockMipsGiven = true;
    config.clockMips = 0;  // unpaced
    config.exitOnLimit = true;
    RunResult result;
    HostServices host;
    host.makeDisplay = [&](const DisplaySetup&) {
        return std::make_unique<StateKeyWindow>(std::move(presses), result.titles);
    };
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    result.code = runSession(config, host);
    result.err = ::testing::internal::GetCapturedStderr();
    result.out = ::testing::internal::GetCapturedStdout();
    return result;
}

// What the final report says about the machine: the traced last steps, the
// processor dump and guest time.

void expectSameEnd(const fs::path& a, const RunResult& ra, const fs::path& b, const RunResult& rb) {
    testing::expectSameEnd(a, ra.out, b, rb.out);
}

bool hasTitle(const RunResult& r, const std::string& title) {
    for (const std::string& t : r.titles) {
        if (t == title) return true;
    }
    return false;
}

// The one slot file a run wrote: states/<cartridge id>/slot<N>.state.
fs::path onlySlotFile(const fs::path& folder) {
    std::vector<fs::path> files;
    if (fs::exists(folder / "states")) {
        for (const auto& entry : fs::recursive_directory_iterator(folder / "states")) {
            if (entry.is_regular_file()) files.push_back(entry.path());
        }
    }
    return files.size() == 1 ? files.front() : fs::path();
}

constexpr StateRequest save(int slot) { return {StateRequest::Kind::Save, slot}; }
constexpr StateRequest load(int slot) { return {StateRequest::Kind::Load, slot}; }

class StateSlotsSession : public ::testing::TestWithParam<const char*> {};

TEST_P(StateSlotsSession, SaveRunOnAndLoadEndsLikeTheStraightRun) {
    const std::string engine = GetParam();
    TempDir dir("zv-slots");
    // Saved at refresh 12 (step 550,000, the demo running), loaded at
    // refresh 20 (step 950,000): the run goes back to step 550,000 and ends
    // at the budget as the straight run does.
    const RunResult straight = runWindowed(dir.path() / "straight", engine, 1500000, {});
    const RunResult cut = runWindowed(dir.path() / "cut", engine, 1500000, {{12, save(3)}, {20, load(3)}});
    ASSERT_EQ(straight.code, 0) << straight.err;
    ASSERT_EQ(cut.code, 0) << cut.err;
    EXPECT_EQ(cut.err, "");

    const fs::path slot = onlySlotFile(dir.path() / "cut");
    ASSERT_FALSE(slot.empty());
    EXPECT_EQ(slot.filename(), "slot3.state");
    EXPECT_EQ(slot.parent_path().parent_path(), dir.path() / "cut" / "states");
    const std::string relative = fs::relative(slot, dir.path() / "cut").string();
    EXPECT_NE(cut.out.find("[State] Saved " + relative + " at step 550000\n"), std::string::npos) << cut.out;
    EXPECT_NE(cut.out.find("[State] Loaded " + relative + " at step 550000\n"), std::string::npos) << cut.out;
    EXPECT_TRUE(hasTitle(cut, "State 3 saved"));
    EXPECT_TRUE(hasTitle(cut, "State 3 loaded"));
    EXPECT_NE(cut.out.find("Execution finished after 1500000 instructions"), std::string::npos);
    expectSameEnd(dir.path() / "straight", straight, dir.path() / "cut", cut);

    // The machine at the load differs from the one at the end: without the
    // load taking effect the cut run would have ended elsewhere.
    const RunResult atLoad = runWindowed(dir.path() / "at-load", engine, 950000, {});
    ASSERT_EQ(atLoad.code, 0) << atLoad.err;
    EXPECT_FALSE(testing::readFileBytes(dir.path() / "at-load" / "end.ram.bin") ==
                 testing::readFileBytes(dir.path() / "straight" / "end.ram.bin"));
}

INSTANTIATE_TEST_SUITE_P(BothEngines, StateSlotsSession, ::testing::Values("interpreter", "jit"));

// A slot that cannot be loaded is refused with one line on standard error
// and a brief title, and the run ends exactly as if nothing was pressed.
TEST(StateSlotsRefusal, EmptyDamagedAndForeignSlotsLeaveTheRunUntouched) {
    TempDir dir("zv-slots-refused");
    const RunResult straight = runWindowed(dir.path() / "straight", "interpreter", 1000000, {});
    ASSERT_EQ(straight.code, 0) << straight.err;

    // A good state of this cartridge and one of another, each in its slot 0.
    const RunResult own = runWindowed(dir.path() / "own", "interpreter", 600000, {{12, save(0)}});
    const RunResult other = runWindowed(dir.path() / "other", "interpreter", 60000, {{1, save(0)}}, kOtherCart);
    ASSERT_EQ(own.code, 0) << own.err;
    ASSERT_EQ(other.code, 0) << other.err;
    const fs::path ownSlot = onlySlotFile(dir.path() / "own");
    const fs::path otherSlot = onlySlotFile(dir.path() / "other");
    ASSERT_FALSE(ownSlot.empty());
    ASSERT_FALSE(otherSlot.empty());
    ASSERT_NE(ownSlot.parent_path().filename(), otherSlot.parent_path().filename());
    const std::string slotFolder = fs::relative(ownSlot.parent_path(), dir.path() / "own").string();
    const std::vector<std::uint8_t> good = testing::readFileBytes(ownSlot);

    struct Case {
        const char* name;
        // What lies in slot 4 before the run; nothing for an empty slot.
        std::function<void(const fs::path& slotFile)> prepare;
        const char* reason;  // the end of the refusal
    };
    const Case cases[] = {
        {"empty", [](const fs::path&) {}, "slot 4 is empty"},
        {"truncated",
         [&](const fs::path& f) {
             std::ofstream(f, std::ios::binary).write(reinterpret_cast<const char*>(good.data()), good.size() / 2);
         },
         nullptr},
        {"bit flipped",
         [&](const fs::path& f) {
             std::vector<std::uint8_t> bytes = good;
             bytes[bytes.size() / 3] ^= 0x10;
             std::ofstream(f, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
         },
         nullptr},
        {"another cartridge", [&](const fs::path& f) { fs::copy_file(otherSlot, f); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir.path() / (std::string("case-") + c.name);
        const fs::path slotFile = folder / slotFolder / "slot4.state";
        fs::create_directories(slotFile.parent_path());
        c.prepare(slotFile);
        const bool existed = fs::exists(slotFile);
        const std::vector<std::uint8_t> before =
            existed ? testing::readFileBytes(slotFile) : std::vector<std::uint8_t>{};

        const RunResult r = runWindowed(folder, "interpreter", 1000000, {{14, load(4)}});
        ASSERT_EQ(r.code, 0) << r.err;
        // One line on standard error, naming the slot file.
        const std::string prefix =
            "[Error] Cannot load save state " + (fs::path(slotFolder) / "slot4.state").string() + ": ";
        EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        if (c.reason != nullptr) EXPECT_EQ(r.err, prefix + c.reason + ".\n");
        // The title says it briefly, in the same words.
        const std::string why = r.err.substr(prefix.size(), r.err.size() - prefix.size() - 2);
        EXPECT_TRUE(hasTitle(r, "State 4 not loaded: " + why)) << r.err;
        EXPECT_EQ(r.out.find("[State] Loaded"), std::string::npos);
        // The run went on untouched, and the slot file is as it was.
        expectSameEnd(dir.path() / "straight", straight, folder, r);
        EXPECT_EQ(fs::exists(slotFile), existed);
        if (existed) EXPECT_TRUE(testing::readFileBytes(slotFile) == before);
    }
}

// The slot key moves the slot the title names; the save and load keys act
// on it and the title says which slot they used.
TEST(StateSlotsTitle, TitleLinesOfTheKeys) {
    TempDir dir("zv-slots-title");
    const RunResult r = runWindowed(dir.path(), "interpreter", 120000,
                                    {{1, {StateRequest::Kind::SlotSelected, 7}}, {2, save(7)}, {2, load(7)}});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> expected = {"State slot 7", "State 7 saved", "State 7 loaded"};
    std::vector<std::string> notices;
    for (const std::string& t : r.titles) {
        if (t.rfind("State ", 0) == 0) notices.push_back(t);
    }
    EXPECT_EQ(notices, expected);
    EXPECT_EQ(onlySlotFile(dir.path()).filename(), "slot7.state");
}

}  // namespace
}  // namespace zelmorvant
