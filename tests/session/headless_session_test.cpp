// The real zelmorvant binary, headless, on our own guest cartridges: boot
// from the Steppingstone, UART output, interrupts, SWI, the step and
// modeled-time budgets, checkpoints, and the same results whatever the
// execution batch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/read_only_folder.h"
#include "support/temp_dir.h"

#include "support/run_cart.h"
#include "support/run_process.h"

namespace zelmorvant {
namespace {

namespace fs = std::filesystem;
using zelmorvant::testing::kGuestCartDir;
using zelmorvant::testing::ProcessResult;
using zelmorvant::testing::runGuestCart;
using zelmorvant::testing::runProcess;

// Occurrences may overlap, because each search resumes one character past the last match: "aaa"
// holds "aa" twice.
std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

// The line stops before the step number; the ") <<<" and the blank line after it are matched
// separately once the boot line is found.
const char kBootLine[] = "\n[Zelmorvant] >>> Steppingstone Boot Complete! Jumped to SDRAM at 0x30008000 (Step ";

struct GuestCase {
    const char* cartridge;
    const char* expectedConsole;  // what the guest prints after the boot line
    // Cases that give no timing run under the legacy model.
    const char* timing = "legacy";
};

class GuestProgram : public ::testing::TestWithParam<GuestCase> {};

// What tests/guest/programs/thumb.c prints: its mix hash worked out here, so
// that a fault the ARM and Thumb paths share still fails the test.
std::string thumbConsole() {
    // data[i] is i × 0x9E3779B9 modulo 2^32. Each round XORs in a word, multiplies by the FNV
    // prime, adds h rotated right by 7, and subtracts data[i] >> 3 when the top bit is set.
    std::uint32_t data[37];
    for (std::uint32_t i = 0; i < 37; ++i) data[i] = i * 0x9E3779B9u;
    std::uint32_t h = 0x811C9DC5u;
    for (std::uint32_t i = 0; i < 37; ++i) {
        h ^= data[i];
        h *= 16777619u;
        h += (h >> 7) | (h << 25);
        if (static_cast<std::int32_t>(h) < 0) h -= data[i] >> 3;
    }
    char line[32];
    // "thumb: ", 8 hex digits and "\nPASS\n" take 21 characters plus the terminator, which fits in
    // 32.
    std::snprintf(line, sizeof line, "thumb: %08x\nPASS\n", h);
    return line;
}
// The string is a namespace-scope object, so the c_str() pointer stored in a GuestCase stays valid
// for every run of the parameterized test.
const std::string kThumbConsole = thumbConsole();

TEST_P(GuestProgram, BootsRunsAndBehavesTheSameInBatchesAndSingleSteps) {
    const GuestCase c = GetParam();
    // The batched run uses the binary's default execution batch; the second run forces batch 1 and
    // must print byte-for-byte the same output.
    const ProcessResult batched = runGuestCart(c.cartridge, {"--steps", "3000000", "--timing", c.timing});
    ASSERT_EQ(batched.exitCode, 0) << batched.err;
    const std::string& out = batched.out;
    EXPECT_EQ(count(out, "[Zelmorvant] >>> Steppingstone Boot Complete!"), 1u) << out;
    const auto boot = out.find(kBootLine);
    ASSERT_NE(boot, std::string::npos) << out;
    // The guest's console text must follow the boot line's closing ") <<<" and a blank line, with
    // the search starting at the boot line.
    EXPECT_NE(out.find(") <<<\n\n" + std::string(c.expectedConsole), boot), std::string::npos) << out;
    EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
    EXPECT_NE(out.find("\nPASS\n", boot), std::string::npos) << out;
    EXPECT_NE(out.find("\n[Zelmorvant] Execution finished after 3000000 instructions.\n"), std::string::npos);
    // The boot loader reported its load before the jump.
    EXPECT_LT(out.find("boot: loading "), boot);

    // Step by step the guest must see exactly the same machine.
    const ProcessResult single =
        runGuestCart(c.cartridge, {"--steps", "3000000", "--timing", c.timing, "--execution-batch", "1"});
    ASSERT_EQ(single.exitCode, 0) << single.err;
    EXPECT_EQ(single.out, batched.out);
}

// wfi and timer_irq appear under both timing models; the name generator joins the cartridge stem
// and the timing, giving names such as wfi_legacy and wfi_auto, so every instance name stays
// unique.
INSTANTIATE_TEST_SUITE_P(Cartridges, GuestProgram,
                         ::testing::Values(GuestCase{"hello.nand", "hello from SDRAM\nPASS\n"},
                                           GuestCase{"hello_flat.nand", "hello from SDRAM\nPASS\n"},
                                           GuestCase{"timer_irq.nand", "timer 4 interrupts: 5\nPASS\n"},
                                           GuestCase{"swi.nand", "swi result 108\nPASS\n"},
                                           GuestCase{"modes.nand", "modes checksum 2e20a867\nPASS\n"},
                                           GuestCase{"selfmod.nand", "selfmod: sum 51275, patched 7 9\nPASS\n"},
                                           GuestCase{"mmu.nand", "mmu: remaps ok, aborts 2\nPASS\n"},
                                           GuestCase{"thumb.nand", kThumbConsole.c_str()},
                                           GuestCase{"wfi.nand", "woke after 3 timer interrupts\nPASS\n"},
                                           GuestCase{"wfi.nand", "woke after 3 timer interrupts\nPASS\n", "auto"},
                                           GuestCase{"timer_irq.nand", "timer 4 interrupts: 5\nPASS\n", "auto"}),
                         [](const auto& info) {
                             std::string n = info.param.cartridge;
                             return n.substr(0, n.find('.')) + "_" + info.param.timing;
                         });

TEST(HeadlessSession, WaitForInterruptUnderAutomaticTimingSkipsIdleTime) {
    std::smatch m;
    // Group 1 captures modeled seconds and group 2 idle seconds; the pattern accepts exponent
    // forms such as 5e-05.
    const std::regex timing(R"(\[Timing\] Modeled seconds: ([0-9.e+-]+); idle seconds: ([0-9.e+-]+)\n)");
    const ProcessResult idle = runGuestCart("wfi.nand", {"--steps", "3000000", "--timing", "auto"});
    ASSERT_TRUE(std::regex_search(idle.out, m, timing)) << idle.out;
    const double idleSeconds = std::stod(m[2]);
    // Three 10 ms timer periods spent waiting: most of that time is skipped.
    EXPECT_GT(idleSeconds, 0.025);
    EXPECT_LT(idleSeconds, 0.031);
    // Modeled time must include the time spent running, not only the idle time.
    EXPECT_GT(std::stod(m[1]), idleSeconds);
    // The same program polling under the legacy model never idles.
    const ProcessResult busy = runGuestCart("wfi.nand", {"--steps", "3000000"});
    ASSERT_TRUE(std::regex_search(busy.out, m, timing)) << busy.out;
    EXPECT_EQ(std::stod(m[2]), 0.0);
}

TEST(HeadlessSession, StepBudgetTracesTheLastThirtySteps) {
    const ProcessResult r = runGuestCart("hello.nand", {"--steps", "1000"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::regex stepLine(R"(\[Step (\d+)\] PC=0x([0-9a-f]{8}) CPSR=0x[0-9a-f]+ )");
    std::vector<unsigned long> traced;
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), stepLine), end; it != end; ++it) {
        traced.push_back(std::stoul((*it)[1]));
    }
    ASSERT_EQ(traced.size(), 30u) << r.out;
    // The last 30 of 1000 steps are traced as steps 970 to 999, so steps are numbered from 0.
    for (unsigned long i = 0; i < 30; ++i) EXPECT_EQ(traced[i], 970 + i);
    EXPECT_EQ(r.out.find("Boot Complete"), std::string::npos);  // still in the boot loader
    // 5e-05 s is 1000 ticks at 20 million ticks a second, the tick rate the modeled-time budget
    // test below also assumes.
    EXPECT_NE(r.out.find("[Timing] Modeled seconds: 5e-05; idle seconds: 0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n[Zelmorvant] Execution finished after 1000 instructions.\n"), std::string::npos);
}

TEST(HeadlessSession, TraceShowsTheFirstHundredSteps) {
    const ProcessResult r = runGuestCart("hello.nand", {"--steps", "5000", "--trace"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::regex traceLine(R"(\[Trace (\d+)\] PC=0x([0-9a-f]+) CPSR=0x([0-9a-f]+) )");
    std::vector<std::pair<unsigned long, unsigned long>> traced;
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), traceLine), end; it != end; ++it) {
        traced.emplace_back(std::stoul((*it)[1]), std::stoul((*it)[2], nullptr, 16));
    }
    ASSERT_EQ(traced.size(), 100u);
    for (unsigned long i = 0; i < 100; ++i) EXPECT_EQ(traced[i].first, i);
    EXPECT_EQ(traced[0].second, 0u);     // execution starts at the reset vector
    // The reset vector's branch lands at 0x20.
    EXPECT_EQ(traced[1].second, 0x20u);  // whose branch skips the other vectors
}

TEST(HeadlessSession, PcTraceRangeCatchesTheJumpToSdram) {
    // The range 0x30008000 to 0x30008003 covers exactly one 4-byte ARM instruction, the SDRAM
    // entry point.
    const ProcessResult r = runGuestCart("hello.nand", {"--steps", "400000", "--trace-pc", "0x30008000", "0x30008003"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::smatch boot, hit;
    ASSERT_TRUE(std::regex_search(r.out, boot, std::regex(R"(Jumped to SDRAM at 0x30008000 \(Step (\d+)\))")));
    ASSERT_TRUE(std::regex_search(r.out, hit, std::regex(R"(\[PC TRACE\] step=(\d+) PC=0x30008000 TTB=0x0 )")));
    // The traced step equals the step the boot message reports for the jump.
    EXPECT_EQ(hit[1], boot[1]);
    EXPECT_EQ(count(r.out, "[PC TRACE]"), 1u);  // the entry point runs once
}

// Legacy timing: the instruction whose tick reaches the limit is the last one.
std::uint64_t legacyStepsWithin(std::uint64_t ratio, std::uint64_t ticks) {
    // The clock advances only on steps where phase is 0, that is every ratio-th step, and the loop
    // stops after the step that reaches the limit. With ratio 3 and 2 ticks, steps 1 and 4 advance
    // the clock, so the result is 4; in general it is (ticks − 1) × ratio + 1.
    std::uint64_t now = 0, phase = 0, steps = 0;
    while (now < ticks) {
        if (phase == 0) ++now;
        phase = (phase + 1) % ratio;
        ++steps;
    }
    return steps;
}

TEST(HeadlessSession, ModeledTimeBudgetEndsTheRun) {
    for (const char* batch : {"4096", "1"}) {
        for (std::uint64_t ratio : {1u, 3u}) {
            const ProcessResult r = runGuestCart(
                "timer_irq.nand", {"--steps", "100000000", "--emulated-seconds", "0.02", "--cpu-steps-per-tick",
                                   std::to_string(ratio), "--execution-batch", batch});
            ASSERT_EQ(r.exitCode, 0) << r.err;
            // 0.02 s × 20 000 000 ticks a second gives 400000 ticks. That is 400000 steps at ratio
            // 1 and 1199998 at ratio 3, and both batch sizes must end on the same count.
            const std::uint64_t steps = legacyStepsWithin(ratio, 20'000'000 / 50);
            EXPECT_NE(r.out.find("[Timing] Modeled seconds: 0.02; idle seconds: 0\n"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("Execution finished after " + std::to_string(steps) + " instructions."),
                      std::string::npos)
                << "batch " << batch << " ratio " << ratio << "\n"
                << r.out.substr(r.out.size() > 400 ? r.out.size() - 400 : 0);
        }
    }
}

TEST(HeadlessSession, ModeledTimeBudgetUnderAutomaticTimingCountsIdleTime) {
    for (const char* batch : {"4096", "1"}) {
        const ProcessResult r = runGuestCart("wfi.nand", {"--steps", "100000000", "--timing", "auto",
                                                          "--emulated-seconds", "0.2", "--execution-batch", batch});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(
            r.out, m, std::regex(R"(\[Timing\] Modeled seconds: ([0-9.e+-]+); idle seconds: ([0-9.e+-]+)\n)")));
        // The last instruction may carry time a few cycles past the budget.
        EXPECT_GE(std::stod(m[1]), 0.2) << batch;
        EXPECT_LT(std::stod(m[1]), 0.2001) << batch;
        // After its three interrupts the guest spins with interrupts masked, so
        // the idle time is what it spent waiting for them.
        EXPECT_GT(std::stod(m[2]), 0.025) << batch;
        EXPECT_NE(r.out.find("woke after 3 timer interrupts\nPASS\n"), std::string::npos);
    }
}

std::vector<std::uint8_t> readBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // A file that cannot be opened yields an empty vector, because the stream starts at end of
    // file.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t off) {
    // The top byte is widened to 32 bits before the shift by 24, so bit 31 is set without shifting
    // into the sign of an int. The bytes 78 56 34 12 give 0x12345678.
    return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | std::uint32_t{b[off + 3]} << 24;
}

using zelmorvant::testing::TempDir;

TEST(HeadlessSession, CheckpointHoldsThePredictedRegistersAndAllSdram) {
    TempDir dir;
    // The run's working folder is the temp dir, so the "cp" prefix produces cp.cpu.bin and
    // cp.ram.bin there.
    const ProcessResult r = runGuestCart("checkpoint.nand", {"--steps", "400000", "--checkpoint", "cp"}, dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("park at ([0-9a-f]{8})\n"))) << r.out;
    // The guest prints its park loop address, and the saved PC must equal it.
    const std::uint32_t parkLoop = static_cast<std::uint32_t>(std::stoul(m[1], nullptr, 16));

    const auto cpu = readBytes(dir.path() / "cp.cpu.bin");
    // 260 bytes are laid out as: version at offset 0, r0 to r15 at 4 + 4i (so PC at 64), CPSR at
    // 68, CP15 control at 132, and the halted and waiting words at 252 and 256.
    ASSERT_EQ(cpu.size(), 260u);
    EXPECT_EQ(le32(cpu, 0), 1u);  // format version
    for (std::uint32_t i = 0; i <= 12; ++i) EXPECT_EQ(le32(cpu, 4 + 4 * i), 0xC0DE0000u + i) << "r" << i;
    EXPECT_EQ(le32(cpu, 4 + 4 * 15), parkLoop);
    EXPECT_EQ(le32(cpu, 68) & 0xFF, 0xD3u);  // supervisor mode, IRQ and FIQ masked
    EXPECT_EQ(le32(cpu, 132), 0x70u);        // CP15 control untouched: MMU off
    EXPECT_EQ(le32(cpu, 252), 0u);           // not halted
    EXPECT_EQ(le32(cpu, 256), 0u);           // not waiting

    const auto ram = readBytes(dir.path() / "cp.ram.bin");
    ASSERT_EQ(ram.size(), 32u * 1024 * 1024);
    // The program the boot loader copied to 0x30008000 is in the SDRAM image.
    const auto program = readBytes(kGuestCartDir + "guest-obj/guest_checkpoint.bin");
    ASSERT_FALSE(program.empty());
    // SDRAM offset 0x8000 is address 0x30008000, where the boot loader placed the program.
    EXPECT_TRUE(std::equal(program.begin(), program.end(), ram.begin() + 0x8000));
    // No temporary checkpoint file is left behind after a successful write.
    EXPECT_FALSE(fs::exists(dir.path() / "cp.cpu.bin.tmp"));
}

TEST(HeadlessSession, CheckpointOfARunThatNeverLeftTheBootSramIsComplete) {
    TempDir dir;
    const ProcessResult r = runGuestCart("hello.nand", {"--steps", "100", "--checkpoint", "early"}, dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(fs::file_size(dir.path() / "early.ram.bin"), 32u * 1024 * 1024);
    const auto cpu = readBytes(dir.path() / "early.cpu.bin");
    ASSERT_EQ(cpu.size(), 260u);
    // Even after only 100 steps the SDRAM image is the full 32 MiB, and the PC is below 0x1000.
    EXPECT_LT(le32(cpu, 4 + 4 * 15), 0x1000u);  // still in the Steppingstone
}

struct FailureCase {
    const char* name;
    std::vector<std::string> args;  // after the binary
    const char* stderrLine;
    // loaderLineFirst says whether the loader's opening line reaches stdout before the error.
    bool loaderLineFirst;
};

TEST(HeadlessSession, ReportsUnusableInputsWithOneLineAndExitCodeOne) {
    TempDir dir;
    const std::string hello = kGuestCartDir + "hello.nand";
    // The second line's step, 50, is lower than the first line's 100, which makes the script
    // malformed.
    std::ofstream(dir.path() / "bad.txt") << "100 1\n50 2\n";  // steps must increase
    // Input-script errors appear before the cartridge is opened; a missing cartridge and an
    // unwritable checkpoint appear after the loader line.
    const FailureCase cases[] = {
        {"missing cartridge", {(dir.path() / "none.nand").string()}, "[Error] Failed to load cartridge: ", true},
        {"missing input script",
         {hello, "--input-script", (dir.path() / "none.txt").string()},
         "[Error] Input script: cannot open file\n",
         false},
        {"malformed input script",
         {hello, "--input-script", (dir.path() / "bad.txt").string()},
         "[Error] Input script: ",
         false},
        {"unwritable checkpoint",
         {hello, "--steps", "10", "--checkpoint", (dir.path() / "no/such/dir/cp").string()},
         "[Error] Cannot write execution checkpoint.\n",
         true},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {ZELMORVANT_BINARY};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult r = runProcess(args);
        EXPECT_EQ(r.exitCode, 1) << c.name;
        EXPECT_NE(r.err.find(c.stderrLine), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(r.out.find("[Loader] Opening digiBLAST Cartridge: ") != std::string::npos, c.loaderLineFirst)
            << c.name;
    }
}

TEST(HeadlessSession, WindowedSessionWithoutADisplayRunsHeadlessToItsBudget) {
    const ProcessResult r = runGuestCart("hello.nand", {"--gui", "--steps", "3000000"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("[Warning] Failed to initialize display window; falling back to headless mode.\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("hello from SDRAM\nPASS\n"), std::string::npos);
    EXPECT_NE(r.out.find("\n[Zelmorvant] Execution finished after 3000000 instructions.\n"), std::string::npos);
}

TEST(HeadlessSession, DemoCartridgeGreetsWithTheDefaultOptions) {
    const ProcessResult r =
        runProcess({ZELMORVANT_BINARY, std::string(ZELMORVANT_TEST_BINARY_DIR) + "/../demo/demo.nand"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Hello from the digiBLAST!"), std::string::npos) << r.out;
    // With no options the run ends after 500000 instructions.
    EXPECT_NE(r.out.find("\n[Zelmorvant] Execution finished after 500000 instructions.\n"), std::string::npos);
}

TEST(HeadlessSession, ValidInputScriptIsAccepted) {
    TempDir dir;
    // Each line after the # comment gives a step and a button mask; the steps increase.
    std::ofstream(dir.path() / "buttons.txt") << "# press A, then release\n10 10\n200000 0\n";
    const ProcessResult r =
        runGuestCart("hello.nand", {"--steps", "3000000", "--input-script", (dir.path() / "buttons.txt").string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("hello from SDRAM\nPASS\n"), std::string::npos);
}

// Each engine choice names what executes; the native engine also leaves its
// statistics: engine_stats.csv with the header and a last row, and the
// "[JIT]" summary with the instructions generated code ran.
TEST(HeadlessSession, EngineChoicesNameTheEffectiveEngineAndTheNativeOneReportsItsStatistics) {
    struct Case {
        std::vector<std::string> options;
        const char* engineLine;
        const char* timingNote;  // second "[Engine]" line, or nullptr
        bool native;
        bool nativeBlocks;  // generated code runs (not only interpreter fallbacks)
    };
    // Under automatic timing without --jit-clocked the JIT request runs on the interpreter. It
    // still writes the statistics file, but no generated code runs.
    const Case cases[] = {
        {{"--engine", "interpreter"},
         "[Engine] Requested: interpreter; effective: interpreter; title shortcut: off\n",
         nullptr,
         false,
         false},
        {{}, "[Engine] Requested: jit; effective: jit_hybrid; title shortcut: off\n", nullptr, true, true},
        {{"--timing", "auto"},
         "[Engine] Requested: jit; effective: interpreter; title shortcut: off\n",
         "[Engine] Register-cycle estimates use the reference interpreter; --jit-clocked enables the developer "
         "path.\n",
         true,
         false},
        {{"--timing", "auto", "--jit-clocked"},
         "[Engine] Requested: jit; effective: jit_clocked_hybrid; title shortcut: off\n",
         "[Engine] Experimental native blocks share CPU/device time with checked memory and reference exits.\n",
         true,
         true},
    };
    for (const Case& c : cases) {
        // Each case runs in its own folder, so one case's engine_stats.csv cannot satisfy another
        // case's check.
        TempDir dir("engines");
        std::vector<std::string> args = {ZELMORVANT_BINARY, kGuestCartDir + "hello.nand", "--steps", "3000000"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ProcessResult r = runProcess(args, dir.path().string());
        SCOPED_TRACE(c.engineLine);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(count(r.err, "[Warning]"), 0u) << r.err;
        EXPECT_NE(r.out.find(c.engineLine), std::string::npos) << r.out;
        // Exactly one [Engine] line appears, or two when a timing note is expected.
        EXPECT_EQ(count(r.out, "[Engine]"), c.timingNote != nullptr ? 2u : 1u) << r.out;
        if (c.timingNote != nullptr) {
            EXPECT_NE(r.out.find(c.timingNote), std::string::npos) << r.out;
        }
        EXPECT_NE(r.out.find("hello from SDRAM\nPASS\n"), std::string::npos);

        const fs::path stats = dir.path() / "engine_stats.csv";
        ASSERT_EQ(fs::exists(stats), c.native);
        if (!c.native) {
            EXPECT_EQ(r.out.find("[JIT]"), std::string::npos);
            continue;
        }
        std::istringstream rows(zelmorvant::testing::readFileText(stats.string()));
        std::string header, last, extra;
        std::getline(rows, header);
        std::getline(rows, last);
        // A headless run ends with the header and exactly one data row.
        EXPECT_FALSE(std::getline(rows, extra)) << "one row at the end of a headless run";
        EXPECT_EQ(header,
                  "steps,generated,memory,fallback,compilations,cache_hits,evictions,failures,fast_cache_hits,"
                  "source_validations,fallback_cache_hits,fallback_entries,direct_cache_hits,peak_cache_entries,"
                  "peak_cache_bytes,mapping_revalidations,cold_block_steps,cold_cache_hits,promotions,"
                  "internal_backedges,inline_loads,sampled_fallback_steps,sampled_fallback_batches,native_windows,"
                  "window_links,fast_window_links,generated_cycles");
        std::vector<std::uint64_t> values;
        std::istringstream fields(last);
        for (std::string field; std::getline(fields, field, ',');) values.push_back(std::stoull(field));
        // The row has 27 values, one for each header column.
        ASSERT_EQ(values.size(), 27u) << last;
        // The summary line repeats the row's counters.
        const std::regex summary(
            R"(\[JIT\] Generated: (\d+) \(memory (\d+)\); fallback: (\d+); compilations: (\d+); hits: (\d+); evictions: (\d+)\n)");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.out, m, summary)) << r.out;
        // The summary's six numbers are columns 1 to 6: generated, memory, fallback, compilations,
        // cache_hits and evictions.
        EXPECT_EQ(std::stoull(m[1]), values[1]);
        EXPECT_EQ(std::stoull(m[2]), values[2]);
        EXPECT_EQ(std::stoull(m[3]), values[3]);
        EXPECT_EQ(std::stoull(m[4]), values[4]);
        EXPECT_EQ(std::stoull(m[5]), values[5]);
        EXPECT_EQ(std::stoull(m[6]), values[6]);
        // Every executed step was run by generated code or by the interpreter.
        EXPECT_EQ(values[1] + values[3], values[0]) << last;
        if (c.nativeBlocks) {
            EXPECT_GT(values[1], 0u) << last;
            // Running generated code implies at least one compilation.
            EXPECT_GT(values[4], 0u) << last;
        } else {
            EXPECT_EQ(values[1], 0u) << last;
        }
    }
}

// Snapshots go to the working folder at step 0 and every interval; a folder
// that takes no files costs the snapshots, never the run.
TEST(HeadlessSession, SnapshotsAtTheirStepsAndAnUnwritableFolderSkipsThem) {
    TempDir dir("snapshots");
    const ProcessResult r =
        runGuestCart("hello.nand", {"--steps", "2500000", "--snapshot-interval", "1000000"}, dir.path().string());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Snapshots are taken at step 0 and at every 1000000 steps within the 2500000-step run, so
    // none is taken at 3000000.
    for (const char* step : {"0", "1000000", "2000000"}) {
        const fs::path txt = dir.path() / (std::string("snapshot_") + step + ".txt");
        ASSERT_TRUE(fs::exists(txt)) << txt;
        const std::string text = zelmorvant::testing::readFileText(txt.string());
        EXPECT_EQ(text.rfind(std::string("steps=") + step + "\nPC=", 0), 0u) << text;
        // No LCD set up and the MMU off: the boot picture's place, 12-bit.
        EXPECT_NE(text.find("\nframebuffer=30300000\nformat=12bpp\nlcd_format=12bpp\nstride=360\nheight=160\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("\ntiming=legacy\n"), std::string::npos);
        EXPECT_NE(text.find("\nhost_pacing=0\n"), std::string::npos);
        // 360 bytes × 160 rows = 57600 bytes, matching the 12-bit stride and height recorded in
        // the text file.
        EXPECT_EQ(fs::file_size(dir.path() / (std::string("snapshot_") + step + ".raw")), 360u * 160);
        EXPECT_FALSE(fs::exists(dir.path() / (std::string("snapshot_") + step + "_present.raw")));
    }
    EXPECT_FALSE(fs::exists(dir.path() / "snapshot_3000000.txt"));

    const fs::path closed = dir.path() / "closed";
    fs::create_directories(closed);
    zelmorvant::testing::ReadOnlyFolder readOnly(closed);
    // Some users, such as root, can still write into a read-only folder, which would defeat the
    // check.
    if (readOnly.writable()) GTEST_SKIP() << "this user can write into a read-only folder";
    const ProcessResult blocked =
        runGuestCart("hello.nand", {"--steps", "2500000", "--snapshot-interval", "1000000"}, closed.string());
    EXPECT_EQ(blocked.exitCode, 0) << blocked.err;
    EXPECT_NE(blocked.out.find("hello from SDRAM\nPASS\n"), std::string::npos);
    // The run still succeeds while leaving the folder empty.
    EXPECT_TRUE(fs::is_empty(closed));
}

// The end-of-run dumps follow a guest that turned the MMU on, and only such a guest.
TEST(HeadlessSession, EndOfRunDumpsOnlyAfterTheGuestEnabledTheMmu) {
    TempDir withMmu("dumps-mmu");
    const ProcessResult r = runGuestCart("mmu.nand", {"--steps", "3000000"}, withMmu.path().string());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const char* heading :
         {"\n--- [Linux Kernel dmesg / Log Buffer] ---\n(Kernel log buffer not yet initialized)\n",
          "\n--- [Page Table & MMU Inspection] ---\nActive TTB: 0x",
          "\n--- [Exception Vectors Inspection (0xFFFF0000)] ---\n  [0xffff0000] PA 0x",
          "\n--- [S3C2410 LCD Controller Registers] ---\nLCDCON1:   0x0\n",
          "LCDSADDR3: 0x0\nActive framebuffer PA: 0x30310000\n",
          "\n[Display] Complete video sweeps: 0; abandoned partial sweeps: 0; captured bytes: 0; "
          "synchronized presentations: 0\n",
          "\n[Debug] Dumped sdram.bin (32 MB)\n[Debug] Memory at PA 0x30204ba0:  [+0x0]=0x"}) {
        EXPECT_NE(r.out.find(heading), std::string::npos) << heading << "\n" << r.out;
    }
    // The section table the guest built maps SDRAM: at least one section line.
    EXPECT_NE(r.out.find(" (Section PA 0x30"), std::string::npos);
    EXPECT_EQ(fs::file_size(withMmu.path() / "sdram.bin"), 32u << 20);
    // 153600 bytes is twice the 480 × 160 bytes of one 16-bit frame.
    EXPECT_EQ(fs::file_size(withMmu.path() / "fb_30300000.raw"), 153600u);
    EXPECT_EQ(fs::file_size(withMmu.path() / "fb_30310000.raw"), 153600u);
    EXPECT_EQ(fs::file_size(withMmu.path() / "fb_active.raw"), 480u * 160);  // MMU on, no LCD: 16-bit
    EXPECT_FALSE(fs::exists(withMmu.path() / "fb_present.raw"));

    TempDir withoutMmu("dumps-plain");
    const ProcessResult plain = runGuestCart("hello.nand", {"--steps", "3000000"}, withoutMmu.path().string());
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    EXPECT_EQ(plain.out.find("--- [Page Table"), std::string::npos);
    // Without the MMU turned on, no dump section is printed and no file is written to the working
    // folder.
    EXPECT_TRUE(fs::is_empty(withoutMmu.path()));
}

// A windowed run with --profile writes one performance row a second with
// every column of the header.
TEST(WindowedSession, ProfileWritesPerformanceRowsUnderTheirHeader) {
    TempDir dir("profile");
    ::setenv("SDL_VIDEODRIVER", "dummy", 1);
    ::setenv("ZELMORVANT_SETTINGS_PATH", (dir.path() / "windows.ini").c_str(), 1);
    const ProcessResult r = runGuestCart("hello.nand", {"--gui", "--profile", "--steps", "60000000", "--exit-on-limit"},
                                         dir.path().string());
    ::unsetenv("SDL_VIDEODRIVER");
    ::unsetenv("ZELMORVANT_SETTINGS_PATH");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::istringstream csv(zelmorvant::testing::readFileText((dir.path() / "performance.csv").string()));
    std::string header;
    std::getline(csv, header);
    EXPECT_EQ(header,
              "steps,seconds,present_fps,changed_fps,mips,pc,framebuffer,audio_rate,dropped_samples,"
              "audio_submitted_frames,audio_queued_frames,audio_empty_queue_events,fclk,pclk,cpu_steps_per_tick,"
              "guest_seconds,speed_percent,idle_ticks,coherent_frames,partial_sweeps,synchronized_presentations,"
              "frame_capture_active,capture_ready,audio_played_frames,audio_remaining_frames,audio_pending_frames,"
              "audio_output_rate,timing_model,timing_calibration,requested_engine,effective_engine,"
              "host_instruction_cap_mips,host_pacing");
    // 60 million steps at the 20 MIPS limit: about three seconds, so two rows at least.
    std::vector<std::string> rows;
    for (std::string row; std::getline(csv, row);) rows.push_back(row);
    ASSERT_GE(rows.size(), 2u);
    for (const std::string& row : rows) {
        // 33 header columns mean 32 commas in every row.
        EXPECT_EQ(std::count(row.begin(), row.end(), ','), 32) << row;
        // These are the last six columns: timing model, calibration, requested and effective
        // engine, instruction cap in MIPS, and host pacing.
        EXPECT_NE(row.find(",legacy_instruction_ratio,unverified,interpreter,interpreter,20,1"), std::string::npos)
            << row;
        // Paced at 20 MIPS: each second's rate lies near the limit.
        std::istringstream fields(row);
        std::string steps, seconds, present, changed, mips;
        std::getline(fields, steps, ',');
        std::getline(fields, seconds, ',');
        std::getline(fields, present, ',');
        std::getline(fields, changed, ',');
        std::getline(fields, mips, ',');
        EXPECT_LT(std::stod(mips), 21.0) << row;
    }
}

}  // namespace
}  // namespace zelmorvant
