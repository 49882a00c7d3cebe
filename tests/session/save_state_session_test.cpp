// Save states through the real binary: a run cut in two by
// --save-state-on-exit and --load-state ends exactly like the run that was
// never cut, as its end-of-run dumps, final processor state and traced last
// steps show; a refused state ends the program with one line.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "session_end_compare.h"
#include "support/file_bytes.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace zelmorvant {
namespace {

namespace fs = std::filesystem;
using testing::machineReport;
using testing::ProcessResult;

const std::string kGuestDir = std::string(ZELMORVANT_TEST_BINARY_DIR) + "/guest/";

ProcessResult runCart(const std::string& cart, const std::string& engine, const std::vector<std::string>& extra,
                      const fs::path& workDir) {
    std::vector<std::string> args = {ZELMORVANT_BINARY, kGuestDir + cart, "--engine", engine};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::runProcess(args, workDir.string());
}

class SaveStateSession : public ::testing::TestWithParam<const char*> {};

TEST_P(SaveStateSession, SaveOnExitThenLoadContinuesTheRunIdentically) {
    const std::string engine = GetParam();
    testing::TempDir dir("zv-state-session");
    for (const char* sub : {"straight", "first", "second"}) fs::create_directories(dir.path() / sub);
    const fs::path state = dir.path() / "mid.state";

    // The MMU program: MMU on (so the dumps are written), saved while it
    // takes its data aborts.
    const ProcessResult straight = runCart("mmu.nand", engine, {"--steps", "60000"}, dir.path() / "straight");
    const ProcessResult first =
        runCart("mmu.nand", engine, {"--steps", "30300", "--save-state-on-exit", state.string()}, dir.path() / "first");
    const ProcessResult second =
        runCart("mmu.nand", engine, {"--steps", "60000", "--load-state", state.string()}, dir.path() / "second");
    ASSERT_EQ(straight.exitCode, 0) << straight.err;
    ASSERT_EQ(first.exitCode, 0) << first.err;
    ASSERT_EQ(second.exitCode, 0) << second.err;
    EXPECT_NE(first.out.find("[State] Saved " + state.string() + " at step 30300\n"), std::string::npos) << first.out;
    EXPECT_NE(second.out.find("[State] Loaded " + state.string() + " at step 30300\n"), std::string::npos)
        << second.out;
    // The loaded run does not boot again.
    EXPECT_EQ(second.out.find("Steppingstone Boot Complete"), std::string::npos);

    const std::string report = machineReport(straight.out);
    EXPECT_NE(report.find("[Step 59999]"), std::string::npos) << report;
    EXPECT_EQ(machineReport(second.out), report);
    for (const char* dump : {"sdram.bin", "fb_active.raw", "fb_30300000.raw", "fb_30310000.raw"}) {
        const fs::path a = dir.path() / "straight" / dump;
        ASSERT_TRUE(fs::exists(a)) << dump;
        EXPECT_TRUE(testing::readFileBytes(a) == testing::readFileBytes(dir.path() / "second" / dump)) << dump;
    }
    // The cut run itself ended elsewhere: the comparison above is not vacuous.
    EXPECT_FALSE(testing::readFileBytes(dir.path() / "first" / "sdram.bin") ==
                 testing::readFileBytes(dir.path() / "straight" / "sdram.bin"));
}

INSTANTIATE_TEST_SUITE_P(BothEngines, SaveStateSession, ::testing::Values("interpreter", "jit"));

TEST(SaveStateSessionRefusal, AStateOfAnotherCartridgeEndsTheProgramWithOneLine) {
    testing::TempDir dir("zv-state-session");
    const fs::path state = dir.path() / "hello.state";
    const ProcessResult saved =
        runCart("hello.nand", "interpreter", {"--steps", "40000", "--save-state-on-exit", state.string()}, dir.path());
    ASSERT_EQ(saved.exitCode, 0) << saved.err;
    const ProcessResult refused =
        runCart("mmu.nand", "interpreter", {"--steps", "40000", "--load-state", state.string()}, dir.path());
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(
        refused.err.rfind("[Error] Cannot load save state " + state.string() + ": saved with another cartridge (", 0),
        0u)
        << refused.err;
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
    EXPECT_EQ(refused.out.find("Starting ARM920T"), std::string::npos);

    // A state that cannot be written: the run's other results stand, the
    // exit code and one line say so.
    const fs::path blocked = dir.path() / "file-not-folder";
    testing::writeFileBytes(blocked, {1, 2, 3});
    const ProcessResult unwritable =
        runCart("hello.nand", "interpreter",
                {"--steps", "40000", "--save-state-on-exit", (blocked / "x.state").string()}, dir.path());
    EXPECT_EQ(unwritable.exitCode, 1);
    EXPECT_EQ(unwritable.err,
              "[Error] Cannot write save state " + (blocked / "x.state").string() + ": cannot write the file.\n");
    EXPECT_NE(unwritable.out.find("Execution finished after 40000 instructions"), std::string::npos);

    const ProcessResult missing =
        runCart("hello.nand", "interpreter", {"--load-state", (dir.path() / "none.state").string()}, dir.path());
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("cannot read the file"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace zelmorvant
