// The code-churn cartridge through the real binary: 118,784 distinct blocks
// written at run time, more than the native code cache holds. Every engine
// and execution mode must end in the same processor state and SDRAM as the
// interpreter, with the guest's own check passed. (The engine tests churn a
// small cache with this program, in lockstep with the interpreter.)
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/file_bytes.h"
#include "support/run_cart.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace zelmorvant {
namespace {

namespace fs = std::filesystem;
using zelmorvant::testing::kGuestCartDir;
using zelmorvant::testing::ProcessResult;
using zelmorvant::testing::readFileBytes;
using zelmorvant::testing::runProcess;
using zelmorvant::testing::TempDir;

// The program reaches PASS after about 7.5 million instructions (boot
// loader included); the rest of the budget spins in its final idle loop.
constexpr const char* kSteps = "9000000";

struct ChurnRun {
    const char* engine;
    const char* batch;  // --execution-batch, or nullptr for the default
    bool native;        // the native engine, which writes engine_stats.csv
};

std::string describe(const ChurnRun& run) {
    return std::string(run.engine) + "_batch_" + (run.batch ? run.batch : "default");
}

void PrintTo(const ChurnRun& run, std::ostream* os) { *os << describe(run); }

struct Outcome {
    ProcessResult process;
    std::string result;  // the guest's result line, empty if missing
    std::vector<std::uint8_t> cpu;
    std::vector<std::uint8_t> ram;
    std::string stats;  // engine_stats.csv of a native run
};

Outcome runChurn(const ChurnRun& run) {
    TempDir dir("churn");
    std::vector<std::string> args = {ZELMORVANT_BINARY, kGuestCartDir + "churn.nand",
                                     "--engine",        run.engine,
                                     "--steps",         kSteps,
                                     "--checkpoint",    "cp"};
    if (run.batch != nullptr) {
        args.push_back("--execution-batch");
        args.push_back(run.batch);
    }
    Outcome o;
    o.process = runProcess(args, dir.path().string());
    static const std::regex resultLine("churn: repeats [0-9a-f]{8} sweeps [0-9a-f]{8} blocks run 712704\nPASS\n");
    std::smatch m;
    if (std::regex_search(o.process.out, m, resultLine)) o.result = m[0];
    o.cpu = readFileBytes(dir.path() / "cp.cpu.bin");
    o.ram = readFileBytes(dir.path() / "cp.ram.bin");
    if (fs::exists(dir.path() / "engine_stats.csv")) {
        std::ifstream in(dir.path() / "engine_stats.csv");
        std::ostringstream text;
        text << in.rdbuf();
        o.stats = text.str();
    }
    return o;
}

// A column of the last row of engine_stats.csv.
std::uint64_t statColumn(const std::string& csv, const std::string& name) {
    std::istringstream lines(csv);
    std::string header, line, last;
    std::getline(lines, header);
    while (std::getline(lines, line)) {
        if (!line.empty()) last = line;
    }
    std::istringstream names(header), values(last);
    std::string column, value;
    while (std::getline(names, column, ',') && std::getline(values, value, ',')) {
        if (column == name) return std::stoull(value);
    }
    ADD_FAILURE() << "no column " << name << " in engine_stats.csv";
    return 0;
}

void expectCompleteRun(const Outcome& o) {
    ASSERT_EQ(o.process.exitCode, 0) << o.process.err;
    ASSERT_FALSE(o.result.empty()) << "no PASS with the expected block count:\n" << o.process.out.substr(0, 4000);
    EXPECT_NE(o.process.out.find(std::string("[Zelmorvant] Execution finished after ") + kSteps + " instructions."),
              std::string::npos);
    ASSERT_EQ(o.cpu.size(), 260u);
    ASSERT_EQ(o.ram.size(), 32u * 1024 * 1024);
}

// The interpreter with the default batch, run once for all cases.
const Outcome& reference() {
    static const Outcome outcome = runChurn({"interpreter", nullptr, false});
    return outcome;
}

class CodeChurn : public ::testing::TestWithParam<ChurnRun> {};

TEST_P(CodeChurn, EndsInTheInterpretersStateAndMemory) {
    {
        SCOPED_TRACE("interpreter, default batch");
        expectCompleteRun(reference());
        if (HasFatalFailure()) return;
    }
    const Outcome o = runChurn(GetParam());
    expectCompleteRun(o);
    if (HasFatalFailure()) return;
    EXPECT_EQ(o.result, reference().result);
    EXPECT_TRUE(o.cpu == reference().cpu) << "processor state differs from the interpreter's";
    if (o.ram != reference().ram) {
        std::size_t at = 0;
        while (o.ram[at] == reference().ram[at]) ++at;
        ADD_FAILURE() << "SDRAM differs from the interpreter's, first at 0x" << std::hex << 0x30000000u + at;
    }
    if (GetParam().native) {
        ASSERT_FALSE(o.stats.empty()) << "the native engine wrote no engine_stats.csv";
        if (GetParam().batch == nullptr) {
            // Batched, the hot groups ran natively.
            EXPECT_GT(statColumn(o.stats, "generated"), 1'000'000u);
        } else {
            // One instruction at a time, uncompiled code is the interpreter's:
            // the cache never fills with one-instruction blocks.
            EXPECT_EQ(statColumn(o.stats, "peak_cache_entries"), 0u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, CodeChurn,
                         ::testing::Values(ChurnRun{"interpreter", "1", false}, ChurnRun{"jit", nullptr, true},
                                           ChurnRun{"jit", "1", true}),
                         [](const ::testing::TestParamInfo<ChurnRun>& info) { return describe(info.param); });

}  // namespace
}  // namespace zelmorvant
