// The code-churn cartridge through the real binary: 118,784 distinct blocks
// written at run time, more than the native code cache holds, so the native
// engine compiles, evicts and recompiles all the way. Every engine and
// execution mode must end in the same processor state and SDRAM as the
// interpreter, with the guest's own check passed.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "run_guest_cart.h"
#include "support/file_bytes.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace zelmorvant {
namespace {

namespace fs = std::filesystem;
using zelmorvant::testing::kGuestCartDir;
using zelmorvant::testing::readFileBytes;
using zelmorvant::testing::ProcessResult;
using zelmorvant::testing::runProcess;
using zelmorvant::testing::TempDir;

// The program reaches PASS after about 7.5 million instructions (boot
// loader included); the rest of the budget spins in its final idle loop.
constexpr const char* kSteps = "9000000";

struct ChurnRun {
    const char* engine;
    const char* batch;  // --execution-batch, or nullptr for the default
};

struct Outcome {
    ProcessResult process;
    std::string result;  // the guest's result line
    std::vector<std::uint8_t> cpu;
    std::vector<std::uint8_t> ram;
    std::string stats;  // engine_stats.csv of a native run
};

Outcome runChurn(const ChurnRun& run) {
    TempDir dir("churn");
    std::vector<std::string> args = {ZELMORVANT_BINARY, kGuestCartDir + "churn.nand", "--engine", run.engine,
                                     "--steps", kSteps, "--checkpoint", "cp"};
    if (run.batch != nullptr) {
        args.push_back("--execution-batch");
        args.push_back(run.batch);
    }
    Outcome o;
    o.process = runProcess(args, dir.path().string());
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

TEST(CodeChurn, EveryEngineAndModeEndsInTheInterpretersStateAndMemory) {
    const ChurnRun runs[] = {
        {"interpreter", nullptr},
        {"interpreter", "1"},
        {"jit", nullptr},
        {"jit", "1"},
    };
    const std::regex resultLine("churn: repeats [0-9a-f]{8} sweeps [0-9a-f]{8} blocks run 712704\nPASS\n");
    std::vector<Outcome> outcomes;
    for (const auto& run : runs) {
        SCOPED_TRACE(std::string(run.engine) + " batch " + (run.batch ? run.batch : "default"));
        outcomes.push_back(runChurn(run));
        const Outcome& o = outcomes.back();
        ASSERT_EQ(o.process.exitCode, 0) << o.process.err;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(o.process.out, m, resultLine)) << o.process.out.substr(0, 4000);
        outcomes.back().result = m[0];
        EXPECT_NE(o.process.out.find(std::string("[Zelmorvant] Execution finished after ") + kSteps + " instructions."),
                  std::string::npos);
        ASSERT_EQ(o.cpu.size(), 260u);
        ASSERT_EQ(o.ram.size(), 32u * 1024 * 1024);
    }

    const Outcome& reference = outcomes.front();
    for (std::size_t i = 1; i < outcomes.size(); ++i) {
        SCOPED_TRACE(std::string(runs[i].engine) + " batch " + (runs[i].batch ? runs[i].batch : "default"));
        const Outcome& o = outcomes[i];
        EXPECT_EQ(o.result, reference.result);
        EXPECT_TRUE(o.cpu == reference.cpu) << "processor state differs from the interpreter's";
        if (o.ram != reference.ram) {
            std::size_t at = 0;
            while (o.ram[at] == reference.ram[at]) ++at;
            ADD_FAILURE() << "SDRAM differs from the interpreter's, first at 0x" << std::hex << 0x30000000u + at;
        }
    }

    // Batched, the native engine ran the generated code natively; stepping
    // one instruction at a time, it leaves uncompiled code to the interpreter
    // and so never fills its cache with single-instruction blocks. (The
    // engine tests churn a small cache with this program, in lockstep.)
    const Outcome& batchedJit = outcomes[2];
    const Outcome& scalarJit = outcomes[3];
    ASSERT_FALSE(batchedJit.stats.empty()) << "the native engine wrote no engine_stats.csv";
    ASSERT_FALSE(scalarJit.stats.empty()) << "the native engine wrote no engine_stats.csv";
    EXPECT_GT(statColumn(batchedJit.stats, "generated"), 1'000'000u);
    EXPECT_EQ(statColumn(scalarJit.stats, "peak_cache_entries"), 0u);
}

}  // namespace
}  // namespace zelmorvant
