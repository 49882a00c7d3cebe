// The diagnostic files of a session, read back the way their users read
// them: with Python's csv module and plain byte comparisons against the
// SDRAM dump. The PC profile, the MMIO profile, the host-cost window,
// performance.csv and the end-of-run dumps, from the real binary on our
// own guest cartridges.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "session/host_cost.h"
#include "session/pc_profile.h"
#include "support/run_cart.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace zelmorvant {
namespace {

namespace fs = std::filesystem;
using zelmorvant::testing::ProcessResult;
using zelmorvant::testing::readFileText;
using zelmorvant::testing::runGuestCart;
using zelmorvant::testing::runProcess;
using zelmorvant::testing::TempDir;

// Runs a Python script on the files in `dir`; the script prints key=value
// lines, which come back as a map (a repeated key keeps its last value).
std::map<std::string, std::string> python(const std::string& script, const fs::path& dir,
                                          std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult r = runProcess(argv, dir.string());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::map<std::string, std::string> values;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

// Reads a CSV file with the csv module: its header, the number of rows,
// whether every row has the header's column count, and the rows themselves
// as "row<i>=" lines with the fields joined by '|'.
const char kReadCsv[] = R"PY(
import csv, sys
with open(sys.argv[1], newline='') as f:
    rows = list(csv.reader(f))
print('header=' + ','.join(rows[0]))
print('rows=%d' % (len(rows) - 1))
print('widths_match=%d' % all(len(r) == len(rows[0]) for r in rows))
for i, r in enumerate(rows[1:]):
    print('row%d=%s' % (i, '|'.join(r)))
)PY";

// ---- PC profile ---------------------------------------------------------------------

// Checks pc_profile.csv: fields in "0x" + lower-case hexadecimal without
// leading zeros, pairs in ascending numeric order, and the sample total.
const char kReadPcProfile[] = R"PY(
import csv, re
with open('pc_profile.csv', newline='') as f:
    rows = list(csv.reader(f))
print('header=' + ','.join(rows[0]))
hexform = re.compile(r'^0x(0|[1-9a-f][0-9a-f]*)$')
pairs, total, wellformed = [], 0, True
for r in rows[1:]:
    wellformed &= len(r) == 3 and bool(hexform.match(r[0])) and bool(hexform.match(r[1])) and r[2].isdigit()
    pairs.append((int(r[0], 16), int(r[1], 16)))
    total += int(r[2])
    wellformed &= int(r[1], 16) % 4096 == 0
print('wellformed=%d' % wellformed)
print('ascending=%d' % all(a < b for a, b in zip(pairs, pairs[1:])))
print('total=%d' % total)
print('sdram_pages=%d' % sum(1 for _, page in pairs if 0x30000000 <= page < 0x32000000))
print('boot_pages=%d' % sum(1 for _, page in pairs if page < 0x1000))
)PY";

TEST(PcProfile, SamplesEveryIntervalStepFromStepZeroAndSumsToTheRunLength) {
    struct Case {
        const char* steps;
        const char* interval;
        int samples;
        bool reachesSdram;
    };
    // 10,000 steps stay in the boot loader; 3,000,000 reach the program in SDRAM,
    // where batches would run if the profile did not force single steps.
    for (const Case c :
         {Case{"10000", "1000", 10, false}, Case{"3000000", "1000", 3000, true}, Case{"3000000", "7", 428572, true}}) {
        TempDir dir("pc-profile");
        const ProcessResult r =
            runGuestCart("hello.nand", {"--steps", c.steps, "--pc-profile", c.interval}, dir.path());
        ASSERT_EQ(r.exitCode, 0) << r.err;
        auto v = python(kReadPcProfile, dir.path());
        EXPECT_EQ(v["header"], "ttb,pc_page,samples");
        EXPECT_EQ(v["wellformed"], "1");
        EXPECT_EQ(v["ascending"], "1");
        EXPECT_EQ(v["total"], std::to_string(c.samples)) << c.steps << " / " << c.interval;
        EXPECT_EQ(v["boot_pages"], "1");
        EXPECT_EQ(v["sdram_pages"] != "0", c.reachesSdram);
        // The guest behaves as it does without the profile.
        if (c.reachesSdram) {
            EXPECT_NE(r.out.find("hello from SDRAM\nPASS\n"), std::string::npos);
        }
    }
}

TEST(PcProfile, RewrittenWithSnapshotsAndAbsentWithoutSamplesOrProfile) {
    // No step executed: no sample, so no file, not even from the final
    // snapshot of automatic timing.
    TempDir none("pc-profile-none");
    ProcessResult r =
        runGuestCart("hello.nand", {"--steps", "0", "--pc-profile", "1000", "--timing", "auto"}, none.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(fs::exists(none.path() / "snapshot_0.txt"));
    EXPECT_FALSE(fs::exists(none.path() / "pc_profile.csv"));

    TempDir off("pc-profile-off");
    r = runGuestCart("hello.nand", {"--steps", "20000"}, off.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(fs::exists(off.path() / "pc_profile.csv"));

    // Under automatic timing the final snapshot rewrites the file too; a
    // folder in its place makes every write fail and the run still succeeds.
    TempDir blocked("pc-profile-blocked");
    fs::create_directory(blocked.path() / "pc_profile.csv");
    r = runGuestCart("hello.nand", {"--steps", "20000", "--pc-profile", "100", "--timing", "auto"}, blocked.path());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(fs::is_directory(blocked.path() / "pc_profile.csv"));
    EXPECT_EQ(r.err, "");

    // A failed checkpoint skips the profiles at the end: what is on disk is
    // what the last snapshot (step 15,000) wrote, samples 0 to 14,900.
    TempDir failed("pc-profile-snapshot");
    r = runGuestCart("hello.nand",
                     {"--steps", "20000", "--pc-profile", "100", "--mmio-profile", "--snapshot-interval", "15000",
                      "--checkpoint", (failed.path() / "missing" / "cp").string()},
                     failed.path());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "[Error] Cannot write execution checkpoint.\n");
    auto v = python(kReadPcProfile, failed.path());
    EXPECT_EQ(v["total"], "150");
    EXPECT_TRUE(fs::exists(failed.path() / "snapshot_15000_mmio.csv"));
    EXPECT_FALSE(fs::exists(failed.path() / "mmio_profile.csv"));
}

TEST(PcProfile, AnIntervalThatWouldOverflowEndsTheProfileAndLetsBatchesRun) {
    constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;
    PcProfile profile(kHalf + 1);
    ASSERT_TRUE(profile.active());
    profile.maybeSample(0, 0x30004000, 0x30008abc);
    EXPECT_EQ(profile.nextSampleStep(), kHalf + 1);
    profile.maybeSample(5, 0x30004000, 0x30008abc);  // not due
    profile.maybeSample(kHalf + 1, 0x30004000, 0x30009000);
    EXPECT_FALSE(profile.active());
    profile.maybeSample(kHalf + 1, 0x30004000, 0x30009000);
    using Key = std::pair<std::uint32_t, std::uint32_t>;
    EXPECT_EQ(profile.samples(),
              (std::map<Key, std::uint64_t>{{{0x30004000, 0x30008000}, 1}, {{0x30004000, 0x30009000}, 1}}));
    EXPECT_FALSE(PcProfile(0).active());
}

// ---- MMIO profile -------------------------------------------------------------------

// Checks an MMIO profile file: header, "0x" + lower-case hexadecimal without
// leading zeros, strictly increasing addresses, and prints the rows by address.
const char kReadMmioProfile[] = R"PY(
import csv, re, sys
with open(sys.argv[1], newline='') as f:
    rows = list(csv.reader(f))
print('header=' + ','.join(rows[0]))
print('rows=%d' % (len(rows) - 1))
hexform = re.compile(r'^0x[1-9a-f][0-9a-f]*$')
addresses = [int(r[0], 16) for r in rows[1:]]
print('wellformed=%d' % all(len(r) == 3 and hexform.match(r[0]) and r[1].isdigit() and r[2].isdigit()
                            for r in rows[1:]))
print('ascending=%d' % all(a < b for a, b in zip(addresses, addresses[1:])))
print('in_device_space=%d' % all(0x48000000 <= a < 0x5C000000 for a in addresses))
for r in rows[1:]:
    print('%s=%s,%s' % (r[0], r[1], r[2]))
)PY";

TEST(MmioProfileSession, CountsTheGuestsKnownAccessesAndNotTheSnapshotsInspection) {
    TempDir dir("mmio-session");
    const ProcessResult r = runGuestCart(
        "mmio_profile.nand", {"--steps", "3000000", "--mmio-profile", "--snapshot-interval", "1000000"}, dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_NE(r.out.find("mmio profile done\nPASS\n"), std::string::npos) << r.out;

    auto v = python(kReadMmioProfile, dir.path(), {"mmio_profile.csv"});
    EXPECT_EQ(v["header"], "physical_address,guest_reads,guest_writes");
    EXPECT_EQ(v["wellformed"], "1");
    EXPECT_EQ(v["ascending"], "1");
    EXPECT_EQ(v["in_device_space"], "1");
    // The program's own registers, narrow accesses counted per register call.
    EXPECT_EQ(v["0x5b000000"], "5,2");
    EXPECT_EQ(v["0x4a000010"], "3,1");
    EXPECT_EQ(v["0x51000024"], "1,1");
    EXPECT_EQ(v["0x51000030"], "2,2");
    // The boot loader's NAND status polls and the console were counted too.
    EXPECT_NE(v["0x4e000010"], "");
    EXPECT_NE(v["0x50000020"], "");
    // Registers only the snapshots read (IISPSR, TCNTO4, SUBSRCPND) are absent.
    for (const char* inspected : {"0x55000008", "0x51000040", "0x4a000018"}) EXPECT_EQ(v.count(inspected), 0u);

    // The snapshot at step 0 sees an empty table; later ones a growing one.
    EXPECT_EQ(readFileText((dir.path() / "snapshot_0_mmio.csv").string()),
              "physical_address,guest_reads,guest_writes\n");
    auto mid = python(kReadMmioProfile, dir.path(), {"snapshot_1000000_mmio.csv"});
    EXPECT_EQ(mid["wellformed"], "1");
    EXPECT_GT(std::stoi(mid["rows"]), 0);
    EXPECT_LE(std::stoi(mid["rows"]), std::stoi(v["rows"]));
}

TEST(MmioProfileSession, WithoutTheSwitchNoFileAndAnUnsavableOneFailsTheRun) {
    TempDir off("mmio-off");
    ProcessResult r =
        runGuestCart("mmio_profile.nand", {"--steps", "100000", "--snapshot-interval", "50000"}, off.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(fs::exists(off.path() / "mmio_profile.csv"));
    EXPECT_FALSE(fs::exists(off.path() / "snapshot_50000_mmio.csv"));

    TempDir blocked("mmio-blocked");
    fs::create_directory(blocked.path() / "mmio_profile.csv");
    r = runGuestCart("mmio_profile.nand", {"--steps", "100000", "--mmio-profile", "--nvram", "saved.nvram"},
                     blocked.path());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "[Error] Cannot save MMIO profile.\n");
    // The NVRAM file is still saved after the failed profile.
    EXPECT_TRUE(fs::exists(blocked.path() / "saved.nvram"));
}

// ---- Host cost ----------------------------------------------------------------------

const char kHostCostHeader[] =
    "start_step,end_step,host_total_ms,cpu_and_bus_ms,ui_excluding_wait_ms,host_wait_ms,other_ms";

struct HostCostRow {
    std::string start, end;
    double total, cpu, ui, wait, other;
};

HostCostRow readHostCost(const fs::path& dir) {
    auto v = python(kReadCsv, dir, {"host_cost.csv"});
    EXPECT_EQ(v["header"], kHostCostHeader);
    EXPECT_EQ(v["rows"], "1");
    EXPECT_EQ(v["widths_match"], "1");
    std::vector<std::string> f;
    std::istringstream fields(v["row0"]);
    for (std::string s; std::getline(fields, s, '|');) f.push_back(s);
    if (f.size() != 7) {
        ADD_FAILURE() << v["row0"];
        return {};
    }
    return {f[0], f[1], std::stod(f[2]), std::stod(f[3]), std::stod(f[4]), std::stod(f[5]), std::stod(f[6])};
}

// A clock the test moves by hand.
class ManualClock final : public HostClock {
public:
    std::uint64_t nowNs() const override { return now; }
    void sleepUntil(std::uint64_t deadlineNs) override { now = std::max(now, deadlineNs); }
    std::uint64_t now = 5'000'000'000;
};

TEST(HostCost, AccountsSplitTheWindowAndNothingIsChargedBeforeItStarts) {
    ManualClock clock;
    HostCostProfile cost(clock, 700);
    {
        const HostCostTimer early = cost.charge(HostCostProfile::Account::Cpu);
        clock.now += 9'000'000;  // before the start: charged nowhere
    }
    std::ostringstream out;
    cost.start(704, out);
    EXPECT_EQ(out.str(), "[HostCost] Sampling window starts at step 704\n");
    {
        const HostCostTimer cpu = cost.charge(HostCostProfile::Account::Cpu);
        clock.now += 2'500'000;
    }
    {
        const HostCostTimer ui = cost.charge(HostCostProfile::Account::Ui);
        clock.now += 1'000'000;
        const HostCostTimer wait = cost.charge(HostCostProfile::Account::HostWait);
        clock.now += 3'250'000;
    }
    clock.now += 750'000;  // the loop's own bookkeeping
    EXPECT_EQ(cost.csv(9000), std::string(kHostCostHeader) + "\n700,9000,7.5,2.5,1,3.25,0.75\n");

    // Waits longer than the window work they sit in never make it negative,
    // nor the rest when the accounts exceed the wall time.
    ManualClock odd;
    HostCostProfile skewed(odd, 0);
    skewed.start(0, out);
    {
        const HostCostTimer wait = skewed.charge(HostCostProfile::Account::HostWait);
        odd.now += 2'000'000;
    }
    {
        // Nested charges of one account count the same time more than once.
        const HostCostTimer a = skewed.charge(HostCostProfile::Account::Cpu);
        const HostCostTimer b = skewed.charge(HostCostProfile::Account::Cpu);
        const HostCostTimer c = skewed.charge(HostCostProfile::Account::Cpu);
        const HostCostTimer d = skewed.charge(HostCostProfile::Account::Cpu);
        odd.now += 1'000'000;
    }
    EXPECT_EQ(skewed.csv(1), std::string(kHostCostHeader) + "\n0,1,3,4,0,2,0\n");
}

TEST(HostCost, HeadlessWindowStartsAtItsExactStepAndAccountsForTheWallTime) {
    // 123,457 lies inside a batch of the program in SDRAM: the batch is cut there.
    TempDir dir("host-cost");
    const auto began = std::chrono::steady_clock::now();
    const ProcessResult r =
        runGuestCart("hello.nand", {"--steps", "3000000", "--host-cost-profile", "123457"}, dir.path());
    const double wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string line = "[HostCost] Sampling window starts at step 123457\n";
    ASSERT_NE(r.out.find(line), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("[HostCost]", r.out.find(line) + 1), std::string::npos);
    // Announced while running, before the summary.
    EXPECT_LT(r.out.find(line), r.out.find("[Zelmorvant] Execution finished after"));

    const HostCostRow row = readHostCost(dir.path());
    EXPECT_EQ(row.start, "123457");
    EXPECT_EQ(row.end, "3000000");
    EXPECT_GT(row.total, 0.0);
    EXPECT_GT(row.cpu, 0.0);
    // No window: neither window work nor pacer waits.
    EXPECT_EQ(row.ui, 0.0);
    EXPECT_EQ(row.wait, 0.0);
    EXPECT_GE(row.other, 0.0);
    // The window lies inside the process's life, and without a window the
    // emulation is most of it ("other" is what is left of the total, so a
    // sum of the parts would prove nothing).
    EXPECT_LE(row.total, wallMs);
    EXPECT_GT(row.cpu, 0.5 * row.total);
}

TEST(HostCost, NoWindowNoFile) {
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{"--steps", "20000"},
          std::vector<std::string>{"--steps", "20000", "--host-cost-profile", "20000"}}) {
        TempDir dir("host-cost-none");
        const ProcessResult r = runGuestCart("hello.nand", extra, dir.path());
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out.find("[HostCost]"), std::string::npos);
        EXPECT_FALSE(fs::exists(dir.path() / "host_cost.csv"));
    }
}

// ---- Windowed: performance.csv and the host cost of a paced run ---------------------

const char kPerformanceHeader[] =
    "steps,seconds,present_fps,changed_fps,mips,pc,framebuffer,audio_rate,dropped_samples,"
    "audio_submitted_frames,audio_queued_frames,audio_empty_queue_events,fclk,pclk,cpu_steps_per_tick,"
    "guest_seconds,speed_percent,idle_ticks,coherent_frames,partial_sweeps,synchronized_presentations,"
    "frame_capture_active,capture_ready,audio_played_frames,audio_remaining_frames,audio_pending_frames,"
    "audio_output_rate,timing_model,timing_calibration,requested_engine,effective_engine,"
    "host_instruction_cap_mips,host_pacing";

// Checks every performance row by column name.
const char kReadPerformance[] = R"PY(
import csv
with open('performance.csv', newline='') as f:
    rows = list(csv.DictReader(f))
print('rows=%d' % len(rows))
steps = [int(r['steps']) for r in rows]
print('steps_increasing=%d' % all(a < b for a, b in zip(steps, steps[1:])))
print('seconds_ok=%d' % all(0.9 < float(r['seconds']) < 5 for r in rows))
print('integers_ok=%d' % all(r[k].isdigit() for r in rows for k in
      ('pc', 'framebuffer', 'audio_rate', 'fclk', 'pclk', 'cpu_steps_per_tick', 'idle_ticks', 'host_pacing')))
print('no_sound_ok=%d' % all(r['audio_played_frames'] == '' and r['audio_remaining_frames'] == ''
                             and r['audio_submitted_frames'] == '0' for r in rows))
guest = [float(r['guest_seconds']) for r in rows]
print('guest_seconds_increasing=%d' % all(a < b for a, b in zip(guest, guest[1:])))
print('framebuffer=%s' % rows[-1]['framebuffer'])
print('words=%s' % '|'.join(rows[-1][k] for k in ('timing_model', 'timing_calibration', 'requested_engine',
                                                    'effective_engine', 'host_instruction_cap_mips', 'host_pacing')))
print('mips_max=%f' % max(float(r['mips']) for r in rows))
)PY";

TEST(WindowedDiagnostics, PerformanceRowsAndTheHostCostOfAPacedRun) {
    TempDir dir("windowed-diag");
    ::setenv("SDL_VIDEODRIVER", "dummy", 1);
    ::setenv("ZELMORVANT_SETTINGS_PATH", (dir.path() / "windows.ini").c_str(), 1);
    // 50 million steps at 20 MIPS: about 2.5 seconds, most of it waiting.
    const auto began = std::chrono::steady_clock::now();
    const ProcessResult r = runGuestCart(
        "hello.nand",
        {"--gui", "--profile", "--steps", "50000000", "--exit-on-limit", "--host-cost-profile", "1000000"}, dir.path());
    const double wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    ::unsetenv("SDL_VIDEODRIVER");
    ::unsetenv("ZELMORVANT_SETTINGS_PATH");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(r.err.find("falling back to headless"), std::string::npos) << r.err;

    auto header = python(kReadCsv, dir.path(), {"performance.csv"});
    EXPECT_EQ(header["header"], kPerformanceHeader);
    EXPECT_EQ(header["widths_match"], "1");
    auto v = python(kReadPerformance, dir.path());
    EXPECT_GE(std::stoi(v["rows"]), 2);
    EXPECT_EQ(v["steps_increasing"], "1");
    EXPECT_EQ(v["seconds_ok"], "1");
    EXPECT_EQ(v["integers_ok"], "1");
    EXPECT_EQ(v["no_sound_ok"], "1");
    EXPECT_EQ(v["guest_seconds_increasing"], "1");
    EXPECT_EQ(v["framebuffer"], std::to_string(0x30300000));
    EXPECT_EQ(v["words"], "legacy_instruction_ratio|unverified|interpreter|interpreter|20|1");
    EXPECT_LT(std::stod(v["mips_max"]), 21.0);

    const HostCostRow row = readHostCost(dir.path());
    EXPECT_EQ(row.start, "1000000");
    EXPECT_EQ(row.end, "50000000");
    // 49 million paced steps take about 2.45 s of wall time.
    EXPECT_GT(row.total, 2000.0);
    EXPECT_GT(row.cpu, 0.0);
    EXPECT_GT(row.wait, 0.0);
    EXPECT_GE(row.ui, 0.0);
    EXPECT_GE(row.other, 0.0);
    // The window lies inside the process's life, and a run paced at 20 MIPS
    // spends most of it waiting for the pacer (interpreting 49 million steps
    // takes a fraction of a second).
    EXPECT_LE(row.total, wallMs);
    EXPECT_GT(row.wait, 0.5 * row.total);
}

// ---- Snapshot text ------------------------------------------------------------------

// Reads a snapshot's key=value lines: the key order, the number forms, and
// the device values recomputed from what the tone program programs (FCLK
// from MPLLCON with a 12 MHz crystal, the 1:2:4 divider, 384 fs with
// prescaler 4 + 1).
const char kCheckSnapshot[] = R"PY(
import re, sys
pairs = [line.split('=', 1) for line in open(sys.argv[1]).read().split('\n') if line]
keys = [k for k, _ in pairs]
v = dict(pairs)
expected_keys = ('steps PC CPSR TTB framebuffer format lcd_format stride height coherent_frames partial_sweeps '
    'synced_presentations display_selection display_compatibility cartridge_crc32 lcdcon1 timing guest_ticks '
    'idle_ticks cartridge_preset cpu_steps_per_tick display_override audio_rate fclk hclk pclk execution_clock '
    'cp15_control mpllcon clkslow clkdivn dropped_samples audio_submitted_frames audio_queued_frames '
    'audio_empty_queue_events dma_source dma_remaining iismod iiscon tcfg0 tcfg1 tcon tcntb4 tcnto4 iispsr '
    'iiccon iicstat ucon0 srcpnd intpnd intmsk subsrcpnd intsubmsk').split() + ['r%d' % i for i in range(16)] + \
    'timing_model timing_calibration requested_engine effective_engine internal_ticks_per_second ' \
    'host_instruction_cap_mips host_pacing'.split()
print('keys=%d' % (keys == expected_keys))
hex_keys = ('PC CPSR TTB framebuffer cartridge_crc32 lcdcon1 cp15_control mpllcon clkslow clkdivn dma_source '
    'dma_remaining iismod iiscon tcfg0 tcfg1 tcon tcntb4 tcnto4 iispsr iiccon iicstat ucon0 srcpnd intpnd intmsk '
    'subsrcpnd intsubmsk').split() + ['r%d' % i for i in range(16)]
print('hex_forms=%d' % all(re.fullmatch(r'0|[1-9a-f][0-9a-f]*', v[k]) for k in hex_keys))
print('dec_forms=%d' % all(re.fullmatch(r'0|[1-9][0-9]*', v[k]) for k in
      'steps stride height guest_ticks idle_ticks fclk hclk pclk execution_clock audio_rate'.split()))
fclk = 12000000 * (119 + 8) // ((7 + 2) << 0)
checks = {
    'mpllcon': '%x' % ((119 << 12) | (7 << 4)), 'clkdivn': '3', 'iismod': '8c', 'iispsr': '84', 'iiscon': '23',
    'intmsk': '%x' % (0xFFFFFFFF & ~(1 << 19)), 'fclk': str(fclk), 'hclk': str(fclk // 2),
    'pclk': str(fclk // 4), 'execution_clock': str(fclk // 2), 'audio_rate': str(fclk // 4 // (384 * 5)),
    'PC': v['r15'], 'steps': sys.argv[2],
}
print('mismatch=%s' % ' '.join('%s:%s!=%s' % (k, v.get(k), want) for k, want in checks.items() if v.get(k) != want))
print('dma_remaining_ok=%d' % (0 < int(v['dma_remaining'], 16) <= 2000))
)PY";

TEST(SnapshotText, KeysInOrderWithTheDeviceRegistersTheGuestProgrammed) {
    TempDir dir("snapshot-devices");
    const ProcessResult r =
        runGuestCart("tone_22050.nand", {"--steps", "2000001", "--snapshot-interval", "2000000"}, dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto v = python(kCheckSnapshot, dir.path(), {"snapshot_2000000.txt", "2000000"});
    EXPECT_EQ(v["keys"], "1");
    EXPECT_EQ(v["hex_forms"], "1");
    EXPECT_EQ(v["dec_forms"], "1");
    EXPECT_EQ(v["mismatch"], "");
    EXPECT_EQ(v["dma_remaining_ok"], "1");
}

// ---- End-of-run dumps ---------------------------------------------------------------

// Compares the dumps with sdram.bin and recomputes what the console says
// about them: the frame files, the active frame's place, size and nonzero
// count, the first page table's lines and the words at 0x30204ba0.
const char kCheckDumps[] = R"PY(
import re, struct, sys
out = open(sys.argv[1]).read()
ram = open('sdram.bin', 'rb').read()
print('sdram_size=%d' % len(ram))
def sdram(pa, n):
    return ram[pa - 0x30000000: pa - 0x30000000 + n]
print('fb_30300000=%d' % (open('fb_30300000.raw', 'rb').read() == sdram(0x30300000, 153600)))
print('fb_30310000=%d' % (open('fb_30310000.raw', 'rb').read() == sdram(0x30310000, 153600)))
active = int(re.search(r'Active framebuffer PA: 0x([0-9a-f]+)\n', out).group(1), 16)
m = re.search(r'Active framebuffer nonzero bytes: (\d+)/(\d+) \((16bpp RGB565|12bpp packed)\)\n', out)
frame = sdram(active, int(m.group(2)))
print('fb_active=%d' % (open('fb_active.raw', 'rb').read() == frame))
print('nonzero=%d' % (int(m.group(1)) == sum(1 for b in frame if b)))
lines = []
for i in range(4096):
    d = struct.unpack_from('<I', ram, 0x4000 + 4 * i)[0]
    if d == 0:
        continue
    line = '  VA 0x%x -> desc 0x%x' % (i << 20, d)
    if d & 3 == 2:
        line += ' (Section PA 0x%x)' % (d & 0xFFF00000)
    elif d & 3 == 1:
        line += ' (Coarse PT PA 0x%x)' % (d & 0xFFFFFC00)
    lines.append(line + '\n')
print('table_lines=%d' % len(lines))
print('table=%d' % (('TTB at 0x30004000:\n' + ''.join(lines)) in out))
words = struct.unpack_from('<8I', ram, 0x204BA0)
memory = '[Debug] Memory at PA 0x30204ba0:' + ''.join('  [+0x%x]=0x%x' % (4 * i, w) for i, w in enumerate(words))
print('memory=%d' % ((memory + '\n') in out))
)PY";

TEST(EndOfRunDumps, FilesMatchTheSdramDumpAndTheConsoleDescribesThem) {
    TempDir dir("dumps");
    const ProcessResult r = runGuestCart("mmu.nand", {"--steps", "3000000"}, dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    { std::ofstream(dir.path() / "console.txt") << r.out; }
    auto v = python(kCheckDumps, dir.path(), {"console.txt"});
    EXPECT_EQ(v["sdram_size"], std::to_string(32 << 20));
    EXPECT_EQ(v["fb_30300000"], "1");
    EXPECT_EQ(v["fb_30310000"], "1");
    EXPECT_EQ(v["fb_active"], "1");
    EXPECT_EQ(v["nonzero"], "1");
    EXPECT_NE(v["table_lines"], "0");
    EXPECT_EQ(v["table"], "1");
    EXPECT_EQ(v["memory"], "1");
}

}  // namespace
}  // namespace zelmorvant
