// The real zelmorvant binary with the buttons and the settings EEPROM: an
// input script pressing buttons under a guest button driver, a guest I2C
// master writing and reading the EEPROM across two runs with one NVRAM file,
// the NVRAM file's checks at start and its safe replacement at exit, and
// hostile paths (FIFOs, directories, oversized files) refused at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "session/session.h"
#include "support/file_bytes.h"
#include "support/read_only_folder.h"
#include "support/run_cart.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace zelmorvant {
namespace {

namespace fs = std::filesystem;
using zelmorvant::testing::ProcessResult;
using zelmorvant::testing::ReadOnlyFolder;
using zelmorvant::testing::runCart;
using zelmorvant::testing::runProcess;
using zelmorvant::testing::TempDir;

// Guest cartridge images are looked up here; the trailing slash lets a file name be appended
// directly, as in kGuestDir + "buttons.nand".
const std::string kGuestDir = std::string(ZELMORVANT_TEST_BINARY_DIR) + "/guest/";
// One exact stderr text serves every refused NVRAM path (wrong size, not a regular file,
// unreadable), and the tests compare the whole of stderr against it, so any extra output fails
// them.
const char kNvramError[] = "[Error] NVRAM file must contain exactly 2048 bytes.\n";
// Expected when the image cannot be written at exit; the tests pair it with exit code 1 and with
// the old file left byte for byte as it was.
const char kSaveError[] = "[Error] Cannot save NVRAM file.\n";

// The guest's console: everything after the boot line up to the last-steps trace.
std::string guestConsole(const std::string& out) {
    // The guest's output starts after the boot banner's ") <<<" and the blank line after it;
    // without that marker an empty string is returned, so the comparisons fail instead of reading
    // garbage.
    const auto boot = out.find(") <<<\n\n");
    if (boot == std::string::npos) return {};
    // 7 is the length of ") <<<\n\n": one parenthesis, one space, three angle brackets and two
    // newlines.
    const auto begin = boot + 7;
    // Without a "[Step " trace the console runs to the end of the output.
    auto end = out.find("[Step ", begin);
    if (end == std::string::npos) end = out.size();
    return out.substr(begin, end - begin);
}

// ---- Buttons ------------------------------------------------------------------

// Script and the driver's report, line for line. GPG0 and GPG13 are masked
// in the driver, so video-next (GPG13) shows only to its polling loop; Start
// and R share GPG8, so releasing R while Start is held changes GPF4 alone.
const char kButtonScript[] = "# step mask\n"
                             "1000000 0001   # up\n"
                             "1100000 0000\n"
                             "1200000 0080   # R: GPF4, GPG8\n"
                             "1300000 0180   # and Start: GPG10 joins\n"
                             "1400000 0100   # R released, Start held\n"
                             "1500000 1100   # video next (masked line)\n"
                             "1600000 0000\n"
                             "1700000 0014   # A and Left chord\n"
                             "1800000 0000\n"
                             "1900000 2200   # Select with play: GPG9, GPG11\n"
                             "2000000 0200   # play released: no line changes\n"
                             "2100000 0000\n";

// Lines are active-low: R (mask 0080) gives f=ef and g=feff, 0xff and 0xffff with bits 4 and 8
// cleared; adding Start clears bit 10 too (0xfeff to 0xfaff); the masked video-next clears bit 13
// (0xfaff to 0xdaff) and shows only as a poll line.
const char kButtonReport[] = "start f=ff g=ffff\n"
                             "irq 2 f=fb g=ffff\n"
                             "poll f=fb g=ffff\n"
                             "irq 2 f=ff g=ffff\n"
                             "poll f=ff g=ffff\n"
                             "irq 4 pend 00000010 f=ef g=feff\n"
                             "irq 5 pend 00010000 f=ef g=feff\n"
                             "poll f=ef g=feff\n"
                             "irq 5 pend 00040000 f=ef g=faff\n"
                             "poll f=ef g=faff\n"
                             "irq 4 pend 00000010 f=ff g=faff\n"
                             "poll f=ff g=faff\n"
                             "poll f=ff g=daff\n"
                             "irq 5 pend 00050000 f=ff g=ffff\n"
                             "poll f=ff g=ffff\n"
                             "irq 0 f=f6 g=ffff\n"
                             "irq 3 f=f6 g=ffff\n"
                             "poll f=f6 g=ffff\n"
                             "irq 0 f=ff g=ffff\n"
                             "irq 3 f=ff g=ffff\n"
                             "poll f=ff g=ffff\n"
                             "irq 5 pend 000a0000 f=ff g=f5ff\n"
                             "poll f=ff g=f5ff\n"
                             "irq 5 pend 000a0000 f=ff g=ffff\n"
                             "poll f=ff g=ffff\n";

// The same script runs under three timing and batch settings and must give the same report, so a
// press lands at its scripted step whether the emulator runs one step or 4096 steps per batch.
TEST(ButtonsSession, InputScriptPressesReachTheGuestDriverExactly) {
    TempDir dir("buttons");
    const fs::path script = dir.path() / "buttons.script";
    std::ofstream(script) << kButtonScript;
    struct Case {
        const char* timing;
        const char* batch;
    };
    for (const Case& c : {Case{"legacy", "4096"}, Case{"legacy", "1"}, Case{"auto", "4096"}}) {
        SCOPED_TRACE(std::string(c.timing) + " timing, batch " + c.batch);
        const ProcessResult r =
            runCart(kGuestDir + "buttons.nand", {"--steps", "2300000", "--timing", c.timing, "--execution-batch",
                                                 c.batch, "--input-script", script.string()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::string console = guestConsole(r.out);
        // rfind(x, 0) == 0 is a prefix test: the guest must open with its status line.
        ASSERT_EQ(console.rfind("status ", 0), 0u) << r.out;
        // find('\n') + 1 drops the status line before comparing; if there were no newline, npos +
        // 1 wraps to 0 and the whole console is compared, which fails.
        EXPECT_EQ(console.substr(console.find('\n') + 1), kButtonReport);
        EXPECT_EQ(console.find("FAIL"), std::string::npos);
    }
}

// A window that shows nothing and whose user presses buttons on a fixed
// schedule of window refreshes.
class ScriptedWindow final : public SessionDisplay {
public:
    // One scheduled press: the refresh count from which it is due and the button mask it sets.
    struct Press {
        unsigned refresh;
        std::uint32_t mask;
    };
    // The presses are copied into a deque so each can be popped from the front; they must be given
    // in ascending refresh order, because only the front one is ever checked.
    explicit ScriptedWindow(std::vector<Press> presses) : presses_(presses.begin(), presses.end()) {}
    bool init(const std::string&) override { return true; }
    // Each call counts one window refresh; this count is the only clock the scripted presses
    // follow.
    void processEvents() override { ++refreshes_; }
    bool isOpen() const override { return true; }
    void close() override {}
    void setTitle(const std::string&) override {}
    void updateFrame(const std::uint8_t*, std::uint32_t, bool, std::uint32_t, int) override {}
    void updateFrameData(const std::uint8_t*, bool, std::uint32_t, int) override {}
    std::uint64_t presentedFrames() const override { return 0; }
    bool usesSyncedPresentation() const override { return false; }
    const std::vector<std::uint32_t>& pixels() const override { return pixels_; }
    int decodedRows() const override { return 0; }
    bool paused() const override { return false; }
    bool takeStepRequest() override { return false; }
    bool takeSnapshotRequest() override { return false; }
    // Reports the mask of the last press handed out, 0 before the first one.
    std::uint32_t currentMask() const override { return current_; }
    // Returns false while the queue is empty or its front is not yet due; otherwise it hands out
    // one press per call, so two presses due at once need two calls.
    bool takeQueuedMask(std::uint32_t& mask) override {
        if (presses_.empty() || presses_.front().refresh > refreshes_) return false;
        current_ = mask = presses_.front().mask;
        presses_.pop_front();
        return true;
    }
    // Drops the pending presses but keeps current_, so currentMask() still reports the last mask
    // handed out.
    void clearMaskQueue() override { presses_.clear(); }
    int volume() const override { return 0; }

private:
    std::deque<Press> presses_;
    unsigned refreshes_ = 0;
    std::uint32_t current_ = 0;
    // Never filled: pixels() always returns an empty vector.
    std::vector<std::uint32_t> pixels_;
};

// Here the presses come from the display instead of a script: 0x0010 at refresh 10, about step
// 500,000, well after the driver is ready; a release at 12; 0x0200 at 14, which is never released,
// so the report ends with g=f5ff.
TEST(ButtonsSession, WindowButtonsReachTheGuestDriver) {
    SessionConfig config;
    config.cartridgePath = kGuestDir + "buttons.nand";
    config.windowed = true;
    config.nativeEngineRequested = false;
    config.run.stepBudget = 1500000;
    config.clockMipsGiven = true;
    config.clockMips = 0;  // unpaced
    config.exitOnLimit = true;
    HostServices host;
    // The window refreshes every 50,000 steps; the driver is ready after about 320,000.
    host.makeDisplay = [](const DisplaySetup&) {
        return std::make_unique<ScriptedWindow>(
            std::vector<ScriptedWindow::Press>{{10, 0x0010}, {12, 0x0000}, {14, 0x0200}});
    };
    ::testing::internal::CaptureStdout();
    // runSession runs in this process and the guest console goes to stdout, which is why stdout is
    // captured around the call.
    const int code = runSession(config, host);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(code, 0);
    const std::string console = guestConsole(out);
    // 0x0010 clears bit 0 of f (f=fe); 0x0200 alone clears bits 9 and 11 of g (0xffff to 0xf5ff),
    // the same lines as the script's 2200 chord, where releasing play changed nothing.
    EXPECT_EQ(console.substr(console.find('\n') + 1), "start f=ff g=ffff\n"
                                                      "irq 0 f=fe g=ffff\n"
                                                      "poll f=fe g=ffff\n"
                                                      "irq 0 f=ff g=ffff\n"
                                                      "poll f=ff g=ffff\n"
                                                      "irq 5 pend 000a0000 f=ff g=f5ff\n"
                                                      "poll f=ff g=f5ff\n")
        << out;
}

TEST(ButtonsSession, NoScriptNoEvents) {
    // Without an input script, nothing but the start line follows the status line: no irq and no
    // poll.
    const ProcessResult r = runCart(kGuestDir + "buttons.nand", {"--steps", "1500000"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string console = guestConsole(r.out);
    EXPECT_EQ(console.substr(console.find('\n') + 1), "start f=ff g=ffff\n");
}

// The emulator's child process inherits ZELMORVANT_GPH8; unset and "1" report gph8 1, while "0"
// and "0ff" report gph8 0.
TEST(ButtonsSession, ChipStatusAndTheGph8Switch) {
    struct Case {
        const char* value;  // nullptr: variable unset
        const char* line;
    };
    const Case cases[] = {
        {nullptr, "status 32410002 00000001 gph8 1\n"},
        {"1", "status 32410002 00000001 gph8 1\n"},
        {"0", "status 32410002 00000001 gph8 0\n"},
        {"0ff", "status 32410002 00000001 gph8 0\n"},
    };
    // The previous value is kept so that it can be restored after the loop; the null pointer tells
    // an unset variable apart from an empty one.
    const char* saved = std::getenv("ZELMORVANT_GPH8");
    const std::string savedValue = saved ? saved : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value) {
            setenv("ZELMORVANT_GPH8", c.value, 1);
        } else {
            unsetenv("ZELMORVANT_GPH8");
        }
        const ProcessResult r = runCart(kGuestDir + "buttons.nand", {"--steps", "1000000"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // Only the status line is checked, as a prefix of the guest console.
        EXPECT_EQ(guestConsole(r.out).rfind(c.line, 0), 0u) << r.out;
    }
    if (saved) {
        setenv("ZELMORVANT_GPH8", savedValue.c_str(), 1);
    } else {
        unsetenv("ZELMORVANT_GPH8");
    }
}

// ---- EEPROM over I2C and the NVRAM file ------------------------------------------

using Image = std::array<std::uint8_t, 2048>;

// What run n of the EEPROM program writes, with the part's page-wrap rule
// spelled out: bytes beyond the end of a 16-byte page continue at its start.
void applyRun(Image& image, unsigned n) {
    // Page span: 16 bytes from 0x2F0, run number in the high nibble and the index in the low one,
    // so run 1 writes 0x10 through 0x1F.
    for (unsigned i = 0; i < 16; ++i) image[0x2F0 + i] = static_cast<std::uint8_t>((n << 4) | i);
    // Twenty bytes start at offset 0xE of the page at 0x010 and wrap: byte i goes to offset (i +
    // 13) mod 16, so bytes 17 and 18 overwrite bytes 1 and 2, and offsets 0 and 1 end up holding
    // bytes 19 and 20 (0x33 and 0x34 in run 1).
    unsigned offset = 0xE;
    for (unsigned i = 1; i <= 20; ++i) {
        image[0x010 + offset] = static_cast<std::uint8_t>(i + 0x20 * n);
        offset = offset == 0xF ? 0 : offset + 1;
    }
    // The eight seq bytes run from 0x0FC to 0x103, across the 0x100 boundary, and reportLines
    // shows them as one span.
    for (unsigned i = 0; i < 4; ++i) image[0x0FC + i] = static_cast<std::uint8_t>(0xC0 + n + i);
    for (unsigned i = 0; i < 4; ++i) image[0x100 + i] = static_cast<std::uint8_t>(0xD0 + n + i);
    image[0x134] = static_cast<std::uint8_t>(0x50 + n);
    image[0x135] = static_cast<std::uint8_t>(0x60 + n);
    // The byte at 0x7F0 holds the run number; a file holding run 1's image makes the next run
    // report "run 2".
    image[0x7F0] = static_cast<std::uint8_t>(n);
}

// Builds the text the guest prints for one image: a header, then one line per span with its
// three-digit hex address and two-digit hex bytes; for run 1 "after" it gives "random 134: 51 61".
std::string reportLines(const Image& image, const char* when) {
    struct Span {
        const char* what;
        unsigned address, length;
    };
    std::ostringstream text;
    text << when << "\n" << std::hex;
    // The dropped span at 0x350 is never written by applyRun, so it must read the same before and
    // after each run.
    for (const Span& s : {Span{"page", 0x2F0, 16}, Span{"wrap", 0x010, 16}, Span{"seq", 0x0FC, 8},
                          Span{"random", 0x134, 2}, Span{"dropped", 0x350, 1}}) {
        text << s.what << " " << std::setfill('0') << std::setw(3) << s.address << ":";
        // unsigned{} makes the uint8_t print as a number, not as a character; setw is set again
        // for each byte because it only lasts for one output, while setfill and hex persist.
        for (unsigned i = 0; i < s.length; ++i) text << " " << std::setw(2) << unsigned{image[s.address + i]};
        text << "\n";
    }
    return text.str();
}

// The whole expected console of run n, whose "after" report is worked out from the "before" image
// by applyRun.
std::string expectedEepromConsole(const Image& before, unsigned n) {
    Image after = before;
    applyRun(after, n);
    return "run " + std::to_string(n) + "\n" + reportLines(before, "before") + reportLines(after, "after") +
           "slave 3c: ack 0 0 reads ff\n"
           "iic interrupt pending 1\n"
           "adc 750 adccon 0000cc40 int 1\n"
           "PASS\n";
}

// Turns the image into a vector so it can be compared with what readFileBytes returns.
std::vector<std::uint8_t> bytesOf(const Image& image) { return {image.begin(), image.end()}; }

TEST(EepromSession, TwoRunsWithOneNvramFile) {
    TempDir dir("eeprom");
    const fs::path nvram = dir.path() / "board.nvram";
    Image image;
    // 0xFF everywhere is the erased EEPROM, which the first run starts from when no file exists.
    image.fill(0xFF);

    // Run 1: the file does not exist yet; the EEPROM starts erased and the file appears at exit.
    const ProcessResult first = runCart(kGuestDir + "eeprom.nand", {"--steps", "3000000", "--nvram", nvram.string()});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(guestConsole(first.out), expectedEepromConsole(image, 1));
    // The model is updated by the same rule, so the file written at exit must equal it exactly.
    applyRun(image, 1);
    EXPECT_EQ(zelmorvant::testing::readFileBytes(nvram), bytesOf(image));

    // Run 2 finds run 1's data, including the bytes that crossed into block 1.
    const ProcessResult second = runCart(kGuestDir + "eeprom.nand", {"--steps", "3000000", "--nvram", nvram.string()});
    ASSERT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(guestConsole(second.out), expectedEepromConsole(image, 2));
    applyRun(image, 2);
    EXPECT_EQ(zelmorvant::testing::readFileBytes(nvram), bytesOf(image));
    // After a successful save no side file is left behind.
    EXPECT_FALSE(fs::exists(dir.path() / "board.nvram.saving"));

    // Without --nvram nothing persists: every run is run 1.
    const ProcessResult plain = runCart(kGuestDir + "eeprom.nand", {"--steps", "3000000"}, dir.path().string());
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    // This run reports run 1 even though board.nvram next to it holds run 2's data.
    EXPECT_NE(guestConsole(plain.out).find("run 1\n"), std::string::npos);
}

TEST(EepromSession, I2cLogShowsEveryWriteAndCompletion) {
    const ProcessResult quiet = runCart(kGuestDir + "eeprom.nand", {"--steps", "3000000"});
    ASSERT_EQ(quiet.exitCode, 0) << quiet.err;
    // Without --i2c-log no line carries the "[I2C" tag.
    EXPECT_EQ(quiet.out.find("[I2C"), std::string::npos);

    const ProcessResult r = runCart(kGuestDir + "eeprom.nand", {"--steps", "3000000", "--i2c-log"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Only the four register addresses 0x54000000, 0x54000004, 0x54000008 and 0x5400000c are
    // accepted.
    const std::regex write(
        R"(\[I2C WRITE\] register=0x5400000[048c] value=0x[0-9a-f]+ control=0x[0-9a-f]+ status=0x[0-9a-f]+ data=0x[0-9a-f]+)");
    const std::regex complete(R"(\[I2C COMPLETE\] ack=[01] data=0x[0-9a-f]+)");
    std::istringstream lines(r.out);
    std::size_t writes = 0, completions = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("[I2C WRITE]", 0) == 0) {
            ++writes;
            EXPECT_TRUE(std::regex_match(line, write)) << line;
        } else if (line.rfind("[I2C COMPLETE]", 0) == 0) {
            ++completions;
            EXPECT_TRUE(std::regex_match(line, complete)) << line;
        } else {
            // Any other line carrying "[I2C" is an error, so every logged line must match one of
            // the two forms.
            EXPECT_EQ(line.find("[I2C"), std::string::npos) << line;
        }
    }
    // Every byte on the wire completes once: the counter read (4 bytes), two
    // reports of five random reads (2 x (5 x 3 + 43)), six writes with one
    // acknowledge poll each (47 data + 6 x 3), the dropped write (6) and the
    // missing slave (3).
    EXPECT_EQ(completions, 4u + 116u + 65u + 6u + 3u);
    // The register writes outnumber the completions.
    EXPECT_GT(writes, completions);
    // The driver's first access sets up the controller from its reset state.
    EXPECT_NE(r.out.find("\n[I2C WRITE] register=0x54000000 value=0xaf control=0x0 status=0x0 data=0x0\n"),
              std::string::npos);
    // The missing slave: its address goes out, unanswered.
    EXPECT_NE(r.out.find("[I2C WRITE] register=0x5400000c value=0x78 "), std::string::npos);
    // The unanswered address completes with ack=0.
    EXPECT_NE(r.out.find("[I2C COMPLETE] ack=0 data=0x78\n"), std::string::npos);
    // The first byte of the run: the counter read's START to block 7.
    EXPECT_NE(r.out.find("[I2C COMPLETE] ack=1 data=0xae\n"), std::string::npos);
    // The guest's own console is unchanged by the log.
    EXPECT_NE(r.out.find("\nPASS\n"), std::string::npos);
}

TEST(EepromSession, BadNvramFilesStopTheSessionBeforeTheCartridge) {
    TempDir dir("nvram-bad");
    const fs::path aFile = dir.path() / "plain";
    zelmorvant::testing::writeFileBytes(aFile, std::vector<std::uint8_t>(2048, 0));
    const fs::path loop = dir.path() / "loop";
    // The link names itself, so resolving it loops.
    fs::create_symlink(loop.filename(), loop);
    const fs::path fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* name;
        fs::path path;
        std::size_t size;  // written first when not 0
    };
    const Case cases[] = {
        {"2047 bytes", dir.path() / "short.nvram", 2047},
        {"2049 bytes", dir.path() / "long.nvram", 2049},
        {"a directory", dir.path(), 0},
        {"a FIFO", fifo, 0},
        {"a link to itself", loop, 0},
        {"below a regular file", aFile / "board.nvram", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> original(c.size, 0x5A);
        // Only the wrong-size cases are written first, filled with 0x5A, so that they can be
        // checked unchanged afterwards.
        if (c.size != 0) zelmorvant::testing::writeFileBytes(c.path, original);
        const ProcessResult r = runCart(kGuestDir + "eeprom.nand", {"--steps", "3000000", "--nvram", c.path.string()});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, kNvramError);
        // No "[Loader]" output shows the session stopped before opening the cartridge.
        EXPECT_EQ(r.out.find("[Loader]"), std::string::npos);
        if (c.size != 0) {
            // A refused file is left as it was, not truncated or replaced.
            EXPECT_EQ(zelmorvant::testing::readFileBytes(c.path), original);
        }
    }
}

TEST(EepromSession, UnreadableNvramFile) {
    TempDir dir("nvram-mode");
    const fs::path path = dir.path() / "locked.nvram";
    zelmorvant::testing::writeFileBytes(path, std::vector<std::uint8_t>(2048, 0));
    ::chmod(path.c_str(), 0);
    // timeout bounds the run at 60 seconds.
    std::vector<std::string> args = {"/usr/bin/timeout", "60",          ZELMORVANT_BINARY, kGuestDir + "eeprom.nand",
                                     "--engine",         "interpreter", "--steps",         "3000000",
                                     "--nvram",          path.string()};
    // Root reads a file of mode 000 by its capabilities: the emulator runs
    // without the two that override file modes (util-linux's setpriv), as CI runs it.
    if (::geteuid() == 0) {
        // setpriv drops both capabilities from the bounding set before the emulator starts.
        args.insert(args.begin(), {"/usr/bin/setpriv", "--bounding-set", "-dac_override,-dac_read_search"});
    }
    const ProcessResult r = runProcess(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, kNvramError);
}

TEST(EepromSession, FailedSaveAtExitKeepsThePreviousSave) {
    TempDir dir("nvram-save");
    const fs::path nvram = dir.path() / "board.nvram";
    Image previous;
    previous.fill(0xFF);
    applyRun(previous, 1);
    // The file holds run 1's image, so a correct load makes this run report run 2.
    zelmorvant::testing::writeFileBytes(nvram, bytesOf(previous));
    // The side file's name is taken by a folder with something in it: no
    // process, root included, can create the new image there.
    fs::create_directories(dir.path() / "board.nvram.saving" / "busy");
    const ProcessResult r = runCart(kGuestDir + "eeprom.nand", {"--steps", "3000000", "--nvram", nvram.string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, kSaveError);
    EXPECT_NE(guestConsole(r.out).find("run 2\n"), std::string::npos);  // the old save was loaded
    // The failed save leaves the old file byte for byte as it was.
    EXPECT_EQ(zelmorvant::testing::readFileBytes(nvram), bytesOf(previous));
}

TEST(EepromSession, ReadOnlyFolderAtExitKeepsThePreviousSave) {
    TempDir dir("nvram-ro");
    const fs::path folder = dir.path() / "saves";
    fs::create_directories(folder);
    const fs::path nvram = folder / "board.nvram";
    zelmorvant::testing::writeFileBytes(nvram, std::vector<std::uint8_t>(2048, 0xFF));
    ReadOnlyFolder readOnly(folder);
    // If this user can still write into the folder, the failure cannot happen, so the test is
    // skipped instead of failed.
    if (readOnly.writable()) GTEST_SKIP() << "this user can write into a read-only folder";
    const ProcessResult r = runCart(kGuestDir + "eeprom.nand", {"--steps", "3000000", "--nvram", nvram.string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, kSaveError);
    // The erased image from before the run is still there, not run 1's data.
    EXPECT_EQ(zelmorvant::testing::readFileBytes(nvram), std::vector<std::uint8_t>(2048, 0xFF));
}

TEST(EepromSession, FailedCheckpointStillSavesTheNvramFile) {
    TempDir dir("nvram-checkpoint");
    const fs::path nvram = dir.path() / "board.nvram";
    // The checkpoint prefix points into a folder that does not exist, so writing the checkpoint
    // fails.
    const std::string prefix = (dir.path() / "no-such-folder" / "cp").string();
    const ProcessResult r =
        runCart(kGuestDir + "eeprom.nand", {"--steps", "3000000", "--nvram", nvram.string(), "--checkpoint", prefix});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "[Error] Cannot write execution checkpoint.\n");
    Image image;
    image.fill(0xFF);
    applyRun(image, 1);
    // Although the run exits with 1 because of the checkpoint, the NVRAM file still holds run 1's
    // image.
    EXPECT_EQ(zelmorvant::testing::readFileBytes(nvram), bytesOf(image));
}

// ---- Hostile paths --------------------------------------------------------------

TEST(HostileInput, InputScriptsThatAreNotRegularFilesAreRefusedAtOnce) {
    TempDir dir("script");
    const fs::path fifo = dir.path() / "script.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        fs::path path;
        const char* error;
    };
    // Each kind of non-regular path gets its own error text; a missing file gets the plain open
    // error.
    const Case cases[] = {
        {fifo, "[Error] Input script: not a regular file (a FIFO)\n"},
        {dir.path(), "[Error] Input script: not a regular file (a directory)\n"},
        {"/dev/null", "[Error] Input script: not a regular file (a device)\n"},
        {dir.path() / "missing.script", "[Error] Input script: cannot open file\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        const ProcessResult r =
            runCart(kGuestDir + "buttons.nand", {"--steps", "1000", "--input-script", c.path.string()});
        EXPECT_EQ(r.exitCode, 1);  // 124 would mean the open blocked
        EXPECT_EQ(r.err, c.error);
        // The script is refused before the cartridge is opened.
        EXPECT_EQ(r.out.find("[Loader]"), std::string::npos);
    }
}

TEST(HostileInput, CartridgesThatAreNotRegularFilesOrTooLargeAreRefused) {
    TempDir dir("cart");
    const fs::path fifo = dir.path() / "cart.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // One byte more than 2^24 pages of 528 bytes, the most the controller's
    // three row-address cycles reach; sparse, so it costs no disk.
    const std::uint64_t limit = (std::uint64_t{1} << 24) * 528;
    const fs::path huge = dir.path() / "huge.nand";
    std::ofstream(huge).close();
    // Resizing the empty file makes it 8,858,370,049 bytes, one more than 16,777,216 pages times
    // 528.
    fs::resize_file(huge, limit + 1);
    struct Case {
        fs::path path;
        std::string reason;
    };
    const Case cases[] = {
        {fifo, "[Bus] Error: Cartridge file is a FIFO, not a regular file: " + fifo.string() + "\n"},
        {"/dev/zero", "[Bus] Error: Cartridge file is a device, not a regular file: /dev/zero\n"},
        {dir.path(), "[Bus] Error: Could not open cartridge file: " + dir.path().string() + "\n"},
        {huge, "[Bus] Error: Cartridge file of " + std::to_string(limit + 1) +
                   " bytes is larger than any NAND flash the controller can address (" + std::to_string(limit) +
                   " bytes): " + huge.string() + "\n"},
        {dir.path() / "missing.nand",
         "[Bus] Error: Could not open cartridge file: " + (dir.path() / "missing.nand").string() + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        const ProcessResult r = runCart(c.path.string(), {"--steps", "1000"});
        EXPECT_EQ(r.exitCode, 1);  // 124 would mean the open or the read blocked
        // The specific cause comes first, then the general load failure for the same path.
        EXPECT_EQ(r.err, c.reason + "[Error] Failed to load cartridge: " + c.path.string() + "\n");
        // Unlike the script and NVRAM cases, the loader's opening line does appear: these are
        // refused while the cartridge is loaded.
        EXPECT_NE(r.out.find("[Loader] Opening digiBLAST Cartridge: " + c.path.string() + "\n"), std::string::npos);
        // No "[Bus] Loaded" line means no part of the file was accepted.
        EXPECT_EQ(r.out.find("[Bus] Loaded"), std::string::npos);
    }
}

}  // namespace
}  // namespace zelmorvant
