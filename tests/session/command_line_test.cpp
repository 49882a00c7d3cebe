// Drives the real zelmorvant executable through its option table and checks
// exit codes and the exact text on standard output and standard error.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/run_process.h"

namespace {

using zelmorvant::testing::runProcess;

// Every run that gets as far as option parsing prints this first on standard output; the tests
// compare against it byte for byte.
const std::string kBanner = "=================================================\n"
                            "  Zelmorvant - Nikko digiBLAST Emulator (2005)   \n"
                            "  Hardware: Samsung SMDK2410 (S3C2410 ARM920T)   \n"
                            "=================================================\n";

// One cartridge file, written once per suite, is shared by every test of this fixture.
class CommandLine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Named per process: ctest runs this suite's tests as parallel processes.
        cartridge_ = new std::string(std::filesystem::temp_directory_path() /
                                     ("zv-command-line-cart-" + std::to_string(::getpid()) + ".bin"));
        // 4096 bytes is the size the information block reports as "4096 bytes (0.00390625 MB)",
        // that is 4096 / 1048576.
        std::vector<unsigned char> image(4096, 0);
        // Little-endian: the low byte goes at offset 0 and the high byte at offset 3, with the two
        // middle bytes left zero.
        image[0] = 0x10;  // 0xEA000010: branch at address 0
        image[3] = 0xEA;
        const std::string kernel = "Linux version 2.4";
        // The kernel text at offset 1000 is what makes the information block say "Linux Kernel:
        // Detected".
        std::copy(kernel.begin(), kernel.end(), image.begin() + 1000);
        // The temporary stream is closed at the end of this statement, so the whole file is on
        // disk before any test starts the executable.
        std::ofstream(*cartridge_, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
    }
    static void TearDownTestSuite() {
        // The file is removed before the pointer is deleted, because removal still reads the path
        // through it.
        std::filesystem::remove(*cartridge_);
        delete cartridge_;
    }

    // The cartridge path always comes first and the options follow it, so every case runs with the
    // same file.
    static zelmorvant::testing::ProcessResult run(std::vector<std::string> options) {
        std::vector<std::string> args{ZELMORVANT_BINARY, *cartridge_};
        args.insert(args.end(), options.begin(), options.end());
        return runProcess(args);
    }

    // Allocated in SetUpTestSuite and freed in TearDownTestSuite; it is null outside that window,
    // so run may only be called from this fixture's tests.
    static std::string* cartridge_;
};
std::string* CommandLine::cartridge_ = nullptr;

struct RejectedCase {
    std::vector<std::string> options;
    std::string message;
};

// Each case must exit with code 1, print exactly its one message on standard error and print only
// the banner on standard output.
TEST_F(CommandLine, RejectsBadOptionsWithTheirMessageAndExitCodeOne) {
    const RejectedCase cases[] = {
        {{"--engine", "fast"}, "[Error] Invalid execution engine.\n"},
        {{"--title-blit", "on"}, "[Error] Invalid title blit mode.\n"},
        {{"--preset", "none"}, "[Error] Invalid preset mode.\n"},
        {{"--timing", "Auto"}, "[Error] Invalid timing mode.\n"},
        {{"--emulated-seconds", "0"}, "[Error] Invalid modeled duration.\n"},
        {{"--emulated-seconds", "86401"}, "[Error] Invalid modeled duration.\n"},
        {{"--cpu-steps-per-tick", "two"}, "[Error] Invalid CPU/peripheral ratio.\n"},
        {{"--execution-batch", "4k"}, "[Error] Invalid execution batch.\n"},
        {{"--simple-alu", "yes"}, "[Error] Invalid ALU mode.\n"},
        {{"--fpa11", "1"}, "[Error] Invalid FPA11 mode.\n"},
        {{"--host-wait", "spin"}, "[Error] Invalid host wait.\n"},
        {{"--cart-language", "jp"}, "[Error] Invalid cartridge language mode.\n"},
        {{"--display-format", "rgb555"}, "[Error] Invalid display format.\n"},
        {{"--frame-sync", "off"}, "[Error] Invalid frame sync mode.\n"},
        {{"--window-mode", "full"}, "[Error] Invalid window mode.\n"},
        {{"--renderer", "d3d"}, "[Error] Invalid renderer.\n"},
        // The checks after parsing, each reached on its own.
        {{"--execution-batch", "0"}, "[Error] Execution batch must be between 1 and 4096.\n"},
        {{"--execution-batch", "4097"}, "[Error] Execution batch must be between 1 and 4096.\n"},
        {{"--cpu-steps-per-tick", "17"}, "[Error] CPU steps per tick must be between 1 and 16.\n"},
        {{"--jit-clocked"}, "[Error] --jit-clocked requires --engine jit --timing auto.\n"},
        {{"--jit-clocked", "--timing", "auto", "--engine", "interpreter"},
         "[Error] --jit-clocked requires --engine jit --timing auto.\n"},
        {{"--timing", "auto", "--cpu-steps-per-tick", "2"},
         "[Error] Automatic timing cannot be combined with an instruction ratio or MIPS limit.\n"},
        {{"--timing", "auto", "--clock-mips", "5"},
         "[Error] Automatic timing cannot be combined with an instruction ratio or MIPS limit.\n"},
        {{"--display-stride", "482"}, "[Error] Invalid display stride.\n"},
        {{"--display-format", "rgb565", "--display-stride", "360"}, "[Error] Invalid display stride.\n"},
        {{"--display-format", "lcd", "--display-stride", "360"}, "[Error] Invalid display stride.\n"},
        {{"--display-stride", "8196"}, "[Error] Invalid display stride.\n"},
        {{"--trace-pc", "0x200", "0x100"}, "[Error] Invalid trace PC range.\n"},
        {{"--audio-rate", "3999"}, "[Error] Invalid clock or audio rate.\n"},
        {{"--samplerate", "192001"}, "[Error] Invalid clock or audio rate.\n"},
        {{"--clock-mips", "1000.5"}, "[Error] Invalid clock or audio rate.\n"},
        {{"--clock-mips", "-1"}, "[Error] Invalid clock or audio rate.\n"},
        // Order: the batch check comes first even when later checks would fail too.
        {{"--audio-rate", "1", "--execution-batch", "0", "--cpu-steps-per-tick", "99"},
         "[Error] Execution batch must be between 1 and 4096.\n"},
        {{"--cpu-steps-per-tick", "99", "--jit-clocked"}, "[Error] CPU steps per tick must be between 1 and 16.\n"},
        // A failure while parsing ends the parse: the later, also bad, option is never looked at.
        {{"--engine", "x", "--timing", "y"}, "[Error] Invalid execution engine.\n"},
        // Values are taken even when they look like options.
        {{"--engine", "--gui"}, "[Error] Invalid execution engine.\n"},
        // Values that are no numbers stop the session with a line naming option and value.
        {{"--steps", "12abc"}, "[Error] Invalid number for --steps: \"12abc\"\n"},
        {{"--steps", "-5"}, "[Error] Invalid number for --steps: \"-5\"\n"},
        {{"--steps", "18446744073709551616"}, "[Error] Invalid number for --steps: \"18446744073709551616\"\n"},
        {{"--scale", "3x"}, "[Error] Invalid number for --scale: \"3x\"\n"},
        {{"--rate", "99999999999"}, "[Error] Invalid number for --rate: \"99999999999\"\n"},
        {{"--clock-mips", "fast"}, "[Error] Invalid number for --clock-mips: \"fast\"\n"},
        {{"--emulated-seconds", "nan"}, "[Error] Invalid number for --emulated-seconds: \"nan\"\n"},
        {{"--parent-hwnd", "0xZZ"}, "[Error] Invalid number for --parent-hwnd: \"0xZZ\"\n"},
        {{"--trace-pc", "0x100", "0x100000000"}, "[Error] Invalid number for --trace-pc: \"0x100000000\"\n"},
        {{"--pc-profile", ""}, "[Error] Invalid number for --pc-profile: \"\"\n"},
    };
    // The options of each case are joined into the trace, so a failure names the command line that
    // caused it.
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& o : c.options) joined += o + ' ';
        SCOPED_TRACE(joined);
        const auto result = run(c.options);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err, c.message);
        // Only the banner: a rejected option stops the program before the loader line is printed.
        EXPECT_EQ(result.out, kBanner);  // nothing is loaded after a rejected option
    }
}

// An empty warning means no "[Warning] Ignored" text may appear anywhere on standard error.
struct AcceptedCase {
    std::vector<std::string> options;
    std::string warning;  // on standard error: what was skipped
};

// Each accepted command line must exit 0, report no error and print the loader line and the
// information block derived from the test image.
TEST_F(CommandLine, AcceptedCommandLinesLoadTheCartridgeAndPrintItsInformation) {
    const AcceptedCase accepted[] = {
        {{}, ""},
        {{"--steps"}, "[Warning] Ignored arguments: \"--steps\" (values missing)\n"},
        // One of two values: the option is ignored and its lone value is no option.
        {{"--trace-pc", "0x100"},
         "[Warning] Ignored arguments: \"0x100\" (no such option); \"--trace-pc\" (values missing)\n"},
        {{"stray", "words", "--Steps", "5"},
         "[Warning] Ignored arguments: \"stray\" \"words\" \"--Steps\" \"5\" (no such option)\n"},
        // A mistyped option and one missing its value: the run goes on with neither, and says so.
        {{"--stpes", "10", "--nvram"},
         "[Warning] Ignored arguments: \"--stpes\" \"10\" (no such option); \"--nvram\" (values missing)\n"},
        {{"--timing", "auto", "--cpu-steps-per-tick", "1", "--clock-mips", "0"}, ""},
        {{"--engine", "jit", "--timing", "auto", "--jit-clocked"}, ""},
        {{"--emulated-seconds", "86400"}, ""},
        {{"--display-format", "rgb444", "--display-stride", "360"}, ""},
        {{"--cart-language", "menu"}, ""},
        {{"--cart-language", "flags"}, ""},
        {{"--execution-batch", "0", "--execution-batch", "1"}, ""},  // the later occurrence wins
        {{"--trace-pc", "0x100", "0x100"}, ""},
        {{"--audio-rate", "4000", "--clock-mips", "1000"}, ""},
    };
    // This line follows the banner directly, with nothing printed between them.
    const std::string loader = "[Loader] Opening digiBLAST Cartridge: " + *cartridge_ + "\n";
    // Each line follows from the image: its size, the branch word at offset 0 and the kernel text
    // at offset 1000.
    const std::string info = "--- [digiBLAST Cartridge Information] ---\n"
                             "Cartridge:     Nikko digiBLAST Cartridge\n"
                             "ROM Size:      4096 bytes (0.00390625 MB)\n"
                             "Bootloader:    Present (ARM9 branch at 0x0)\n"
                             "Linux Kernel:  Detected\n"
                             "-----------------------------------------\n";
    for (const auto& c : accepted) {
        std::string joined;
        for (const auto& o : c.options) joined += o + ' ';
        SCOPED_TRACE(joined);
        const auto result = run(c.options);
        EXPECT_EQ(result.exitCode, 0);
        // The session runs the cartridge after its information block; the bus's
        // own load lines sit between the loader line and the block.
        EXPECT_EQ(result.err.find("[Error]"), std::string::npos) << result.err;
        if (c.warning.empty()) {
            EXPECT_EQ(result.err.find("[Warning] Ignored"), std::string::npos) << result.err;
        } else {
            // rfind with position 0 can only match at the start, so the warning must be the first
            // text on standard error.
            EXPECT_EQ(result.err.rfind(c.warning, 0), 0u) << result.err;  // the first line, before the run's own
        }
        // The output must begin with the banner immediately followed by the loader line.
        EXPECT_EQ(result.out.rfind(kBanner + loader, 0), 0u);
        // Searched anywhere rather than at a fixed place, since the bus's load lines come before
        // the block.
        EXPECT_NE(result.out.find(info), std::string::npos);
    }
}

TEST(CommandLineStart, UnreadableCartridgeFailsAfterTheLoaderLine) {
    // One path does not exist and the other is a directory; both must fail to open with the same
    // two lines.
    for (const std::string path : {"/nonexistent/cart.bin", "/tmp"}) {
        // Ten steps keep the run short if the load were to succeed.
        const auto result = runProcess({ZELMORVANT_BINARY, path, "--steps", "10"});
        EXPECT_EQ(result.exitCode, 1);
        // Standard output stops after the loader line, because the cartridge information is never
        // printed.
        EXPECT_EQ(result.out, kBanner + "[Loader] Opening digiBLAST Cartridge: " + path + "\n");
        EXPECT_EQ(result.err, "[Bus] Error: Could not open cartridge file: " + path +
                                  "\n[Error] Failed to load cartridge: " + path + "\n");
    }
}

TEST(CommandLineStart, HelpAndVersionExitZero) {
    // Both spellings of the help flag must give the same usage text and exit code.
    for (const std::string flag : {"--help", "-h"}) {
        const auto result = runProcess({ZELMORVANT_BINARY, flag});
        EXPECT_EQ(result.exitCode, 0);
        // The usage line names the binary exactly as it was passed in, so the expected prefix is
        // built from the same path.
        EXPECT_EQ(result.out.rfind(std::string("Usage: ") + ZELMORVANT_BINARY +
                                       " <cartridge.bin> [--steps <N>] [--gui] [--scale <2|3|4>] [--sound] [--trace]\n"
                                       "  --clock-mips <N>  GUI step-rate limit",
                                   0),
                  0u);
        // Checks a later line of the help text, so a cut-short help output fails too.
        EXPECT_NE(result.out.find("\n  --input-script <path>   Replay step/mask events (decimal steps, hex masks)\n"),
                  std::string::npos);
    }
    const auto version = runProcess({ZELMORVANT_BINARY, "--version"});
    EXPECT_EQ(version.exitCode, 0);
    // The version line must be the whole standard output, with the build's version string.
    EXPECT_EQ(version.out, std::string("Zelmorvant ") + ZELMORVANT_VERSION + "\n");
}

TEST(CommandLineStart, NoArgumentsOrOpenWithoutADisplayExplainsHowToRunACartridge) {
    // Without arguments, and with --open (what the desktop entry runs, with or
    // without a cartridge), the program is the launcher; with no display to
    // show it on, it says so and how to run a cartridge instead of aborting.
    const std::vector<std::vector<std::string>> launcherStarts = {{}, {"--open"}, {"--open", "/tmp/cart.bin"}};
    for (const auto& extra : launcherStarts) {
        // env -u removes these three variables for the child process only, so no display is found
        // whatever the test host has set.
        std::vector<std::string> args = {"/usr/bin/env",    "-u", "DISPLAY",         "-u",
                                         "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM", ZELMORVANT_BINARY};
        args.insert(args.end(), extra.begin(), extra.end());
        // The process runs without a cartridge option table, so only the launcher path is taken.
        const auto bare = runProcess(args);
        // Streaming the number of extra arguments tells which of the three starts failed.
        EXPECT_EQ(bare.exitCode, 1) << extra.size();
        // Not even the banner is printed, since the program never reaches the cartridge session.
        EXPECT_EQ(bare.out, "");
        // The message names the binary as it was started and ends with how to run a cartridge
        // without a window.
        EXPECT_EQ(bare.err,
                  std::string("[Launcher] No display for the launcher window; to run a cartridge without one: ") +
                      ZELMORVANT_BINARY + " <cartridge.bin> --steps <N> (see --help)\n");
    }
}

}  // namespace
