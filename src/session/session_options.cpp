/*
 * Parses the command line into SessionOptions, then prints the skipped-argument warning, the
 * banner and the usage text. The first argument is always the cartridge path. The remaining ones
 * are looked up in one table, kOptions, where each row gives an option's name, how many values
 * follow it, an optional list of allowed words, and a handler that stores the values. Unknown
 * options and options without their values are set aside for a warning. A bad value, a disallowed
 * word or a failed check across options after the scan ends parsing with a message in `error`.
 * Numbers are accepted only when the whole text converts.
 */
#include "session/session_options.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ostream>
#include <string_view>

#include "bus/guest_tick.h"

namespace zelmorvant {
namespace {

// Numeric conversions take the whole value or nothing: "12abc", "" and values
// beyond the field's type are rejected instead of being truncated.
bool parseUnsigned(const std::string& text, int base, std::uint64_t& out) {
    // strtoull skips leading whitespace itself and turns "-1" into a huge value instead of
    // failing, so signs and leading spaces are rejected before it is called.
    if (text.empty() || text[0] == '-' || text[0] == '+' || std::isspace(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    // strtoull reports overflow only through errno, so errno must be cleared first. Otherwise a
    // stale ERANGE from an earlier call would reject a valid value.
    errno = 0;
    char* end = nullptr;
    unsigned long long value = std::strtoull(text.c_str(), &end, base);
    // The end pointer must reach the terminator, so "12abc" and "0x" with nothing after it fail. A
    // value past 2^64-1 fails through ERANGE.
    if (errno == ERANGE || end != text.c_str() + text.size()) return false;
    out = value;
    return true;
}

bool parseSigned(const std::string& text, int& out) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 10);
    // strtoll works in long long, so values that fit there but not in int, such as "3000000000",
    // are rejected here instead of being narrowed. A leading sign is allowed, so "-5" parses.
    if (errno == ERANGE || end != text.c_str() + text.size() || value < INT_MIN || value > INT_MAX) return false;
    out = static_cast<int>(value);
    return true;
}

bool parseDouble(const std::string& text, double& out) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    errno = 0;
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // NaN is rejected here. Text such as "inf" still parses without ERANGE, so the later range
    // checks (clock MIPS at most 1000, emulated seconds at most 86400) are what reject infinity.
    if (errno == ERANGE || end != text.c_str() + text.size() || std::isnan(value)) return false;
    out = value;
    return true;
}

// Handles, without a message of the design's own, values that are no number.
bool invalidNumber(std::string& error, std::string_view option, const std::string& value) {
    // Always returns false, so a handler can write `parse(...) || invalidNumber(...)` and return
    // failure with the message already set.
    error = "[Error] Invalid number for " + std::string(option) + ": \"" + value + "\"\n";
    return false;
}

using Values = const std::vector<std::string>&;
using Handler = bool (*)(SessionOptions&, Values, std::string&);

// One row per option. Options whose value is a word from a fixed list name the
// list and the message for any other word; the handler then only stores it.
struct OptionRow {
    // Exact option name, matched case-sensitively.
    std::string_view name;
    // How many following arguments the option consumes (0, 1 or 2 in the table). The parser skips
    // that many after applying it.
    int valueCount;
    // A captureless lambda converted to a function pointer. It returns false only after writing a
    // message to its error argument.
    Handler apply;
    // Allowed words for the first value. This list is consulted only when invalidWord is set.
    std::initializer_list<std::string_view> words = {};
    const char* invalidWord = nullptr;
};

// Linear, case-sensitive exact comparison, so "Auto" does not match "auto". An empty list matches
// nothing.
bool isOneOf(const std::string& value, std::initializer_list<std::string_view> words) {
    for (auto word : words) {
        if (value == word) return true;
    }
    return false;
}

// Wraps one or more comma-separated statements in a handler that always succeeds. Several
// assignments can be passed as a comma expression, as --record-frames does with
// `o.frameRecordingPath = v[0], o.windowed = true`.
#define ZV_SET(...)                                 \
    [](SessionOptions& o, Values v, std::string&) { \
        __VA_ARGS__;                                \
        return true;                                \
    }
// Takes a braced body that must return bool itself. The body may set `e` and return false to
// reject a value.
#define ZV_CHECK(...) [](SessionOptions & o, Values v, std::string & e) -> bool __VA_ARGS__

// findOption returns the first row with a matching name, and aliases such as --gui and --window,
// or --audio-rate, --rate and --samplerate, are separate rows that write the same field. When an
// option is repeated, the later occurrence overwrites the earlier one.
const OptionRow kOptions[] = {
    {"--steps", 1, ZV_CHECK({
         o.stepBudgetGiven = true;
         return parseUnsigned(v[0], 10, o.run.stepBudget) || invalidNumber(e, "--steps", v[0]);
     })},
    {"--gui", 0, ZV_SET(o.windowed = true)},
    {"--window", 0, ZV_SET(o.windowed = true)},
    {"--scale", 1, ZV_CHECK({ return parseSigned(v[0], o.window.scale) || invalidNumber(e, "--scale", v[0]); })},
    {"--sound", 0, ZV_SET(o.sound = true)},
    {"--audio", 0, ZV_SET(o.sound = true)},
    {"--trace", 0, ZV_SET(o.run.traceFirstSteps = true)},
    {"--debug", 0, ZV_SET(o.run.debugWatch = true)},
    {"--clock-mips", 1, ZV_CHECK({
         o.clockMipsGiven = true;
         return parseDouble(v[0], o.clockMips) || invalidNumber(e, "--clock-mips", v[0]);
     })},
    {"--engine",
     1,
     ZV_SET(o.nativeEngineRequested = v[0] == "jit"),
     {"jit", "interpreter"},
     "[Error] Invalid execution engine.\n"},
    {"--jit-clocked", 0, ZV_SET(o.clockedNativeRequested = true)},
    {"--title-blit",
     1,
     ZV_SET(o.titleShortcutOff = v[0] == "off"),
     {"auto", "off"},
     "[Error] Invalid title blit mode.\n"},
    {"--checkpoint", 1, ZV_SET(o.checkpointPrefix = v[0])},
    {"--preset", 1, ZV_SET(o.presetAutomatic = v[0] == "auto"), {"auto", "off"}, "[Error] Invalid preset mode.\n"},
    {"--timing",
     1,
     ZV_SET(o.run.automaticTiming = v[0] == "auto"),
     {"auto", "legacy"},
     "[Error] Invalid timing mode.\n"},
    {"--emulated-seconds", 1, ZV_CHECK({
         double seconds = 0;
         if (!parseDouble(v[0], seconds)) return invalidNumber(e, "--emulated-seconds", v[0]);
         if (!(seconds > 0.0 && seconds <= 86400.0)) {
             // The duration must lie in (0, 86400] seconds, so 0, negative values and anything
             // over a day are refused. An accepted value is converted to guest ticks on the next
             // line and truncated toward zero.
             e = "[Error] Invalid modeled duration.\n";
             return false;
         }
         o.run.modeledTimeBudget = static_cast<std::uint64_t>(seconds * static_cast<double>(kTicksPerSecond));
         return true;
     })},
    {"--cpu-steps-per-tick", 1, ZV_CHECK({
         o.cpuRatioGiven = true;
         if (parseUnsigned(v[0], 10, o.cpuStepsPerTick)) return true;
         e = "[Error] Invalid CPU/peripheral ratio.\n";
         return false;
     })},
    {"--execution-batch", 1, ZV_CHECK({
         if (parseUnsigned(v[0], 10, o.run.executionBatch)) return true;
         e = "[Error] Invalid execution batch.\n";
         return false;
     })},
    {"--simple-alu", 1, ZV_SET(o.simpleAlu = v[0] == "on"), {"on", "off"}, "[Error] Invalid ALU mode.\n"},
    {"--fpa11", 1, ZV_SET(o.fpa11 = v[0] == "on"), {"on", "off"}, "[Error] Invalid FPA11 mode.\n"},
    {"--host-wait",
     1,
     ZV_SET(o.waitableTimerWait = v[0] == "timer"),
     {"timer", "sleep"},
     "[Error] Invalid host wait.\n"},
    {"--audio-rate", 1, ZV_CHECK({ return parseSigned(v[0], o.audioRate) || invalidNumber(e, "--audio-rate", v[0]); })},
    {"--rate", 1, ZV_CHECK({ return parseSigned(v[0], o.audioRate) || invalidNumber(e, "--rate", v[0]); })},
    {"--samplerate", 1, ZV_CHECK({ return parseSigned(v[0], o.audioRate) || invalidNumber(e, "--samplerate", v[0]); })},
    {"--profile", 0, ZV_SET(o.performanceLog = true)},
    {"--host-cost-profile", 1, ZV_CHECK({
         o.hostCostRequested = true;
         return parseUnsigned(v[0], 10, o.hostCostStartStep) || invalidNumber(e, "--host-cost-profile", v[0]);
     })},
    {"--snapshot-interval", 1, ZV_CHECK({
         return parseUnsigned(v[0], 10, o.snapshotInterval) || invalidNumber(e, "--snapshot-interval", v[0]);
     })},
    {"--exit-on-limit", 0, ZV_SET(o.exitOnLimit = true)},
    {"--nvram", 1, ZV_SET(o.nvramPath = v[0])},
    {"--usb-storage", 1, ZV_SET(o.usbStoragePath = v[0])},
    {"--cart-language",
     1,
     ZV_SET(o.cartLanguageMode = v[0]),
     {"auto", "ask", "menu", "flags", "en", "de", "es", "it", "nl", "fr", "tr", "keep"},
     "[Error] Invalid cartridge language mode.\n"},
    {"--pc-profile", 1,
     ZV_CHECK({ return parseUnsigned(v[0], 10, o.pcProfileInterval) || invalidNumber(e, "--pc-profile", v[0]); })},
    {"--i2c-log", 0, ZV_SET(o.i2cLog = true)},
    {"--mmio-profile", 0, ZV_SET(o.mmioProfile = true)},
    {"--display-format",
     1,
     ZV_SET({
         o.displaySelectionAutomatic = v[0] == "auto";
         o.displayFormat = v[0] == "rgb444"   ? DisplayFormat::Rgb444
                           : v[0] == "rgb565" ? DisplayFormat::Rgb565
                                              : DisplayFormat::LcdRegisters;
     }),
     {"auto", "lcd", "rgb444", "rgb565"},
     "[Error] Invalid display format.\n"},
    {"--frame-sync",
     1,
     ZV_SET(o.frameSyncAutomatic = v[0] == "auto"),
     {"auto", "raw"},
     "[Error] Invalid frame sync mode.\n"},
    {"--record-frames", 1, ZV_SET(o.frameRecordingPath = v[0], o.windowed = true)},
    {"--window-mode",
     1,
     ZV_SET(o.window.skinWindow = v[0] == "skin"),
     {"skin", "plain"},
     "[Error] Invalid window mode.\n"},
    {"--fullscreen", 0, ZV_SET(o.window.startFullscreen = o.windowed = true)},
    {"--parent-hwnd", 1, ZV_CHECK({
         o.windowed = true;
         return parseUnsigned(v[0], 0, o.window.parentWindow) || invalidNumber(e, "--parent-hwnd", v[0]);
     })},
    {"--renderer",
     1,
     ZV_SET(o.window.plainRendererForced = v[0] == "gdi"),
     {"auto", "gdi"},
     "[Error] Invalid renderer.\n"},
    {"--display-stride", 1,
     ZV_CHECK({ return parseUnsigned(v[0], 10, o.displayStride) || invalidNumber(e, "--display-stride", v[0]); })},
    {"--fault-log", 0, ZV_SET(o.run.faultLog = true)},
    {"--trace-pc", 2, ZV_CHECK({
         std::uint64_t start = 0, end = 0;
         if (!parseUnsigned(v[0], 0, start) || start > 0xFFFFFFFFu) return invalidNumber(e, "--trace-pc", v[0]);
         if (!parseUnsigned(v[1], 0, end) || end > 0xFFFFFFFFu) return invalidNumber(e, "--trace-pc", v[1]);
         o.run.tracePcEnabled = true;
         o.run.tracePcStart = static_cast<std::uint32_t>(start);
         o.run.tracePcEnd = static_cast<std::uint32_t>(end);
         return true;
     })},
    {"--input-script", 1, ZV_SET(o.inputScriptPath = v[0])},
    {"--load-state", 1, ZV_SET(o.loadStatePath = v[0])},
    {"--save-state-on-exit", 1, ZV_SET(o.saveStateOnExitPath = v[0])},
};

#undef ZV_SET
#undef ZV_CHECK

// Linear scan of the table. Returns nullptr for any argument that is not an exact option name,
// including values that stray onto this path.
const OptionRow* findOption(const std::string& name) {
    for (const auto& row : kOptions) {
        if (row.name == name) return &row;
    }
    return nullptr;
}

// Sets the message and returns false, so a check can end parsing in one statement.
bool fail(std::string& error, const char* message) {
    error = message;
    return false;
}

}  // namespace

// Fields set by handlers before a failure stay set in `o`, because nothing is rolled back.
// `values` is reused across iterations so each option's values are passed as a vector of exactly
// valueCount elements.
bool parseSessionOptions(const std::vector<std::string>& args, SessionOptions& o, std::string& error) {
    error.clear();
    // The first argument is taken as the cartridge path whatever it looks like, even an option
    // name. Option scanning then starts at index 1.
    if (!args.empty()) o.cartridgePath = args[0];

    std::vector<std::string> values;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const OptionRow* row = findOption(args[i]);
        if (row == nullptr) {
            // Only the unknown word itself is skipped. A value written after it is examined on the
            // next iteration as if it were an option.
            o.unknownArguments.push_back(args[i]);  // skipped, and named in a warning
            continue;
        }
        const auto count = static_cast<std::size_t>(row->valueCount);
        // All of the option's values must exist. Example: with args {cart, "--trace-pc", "0x100"},
        // i = 1 and count = 2, so 1 + 2 = 3 >= 3 and the option is set aside. "0x100" is then
        // looked at as an option and ends up among the unknown arguments.
        if (i + count >= args.size()) {
            o.optionsMissingValues.push_back(args[i]);  // ignored, and named in a warning
            continue;
        }
        values.assign(args.begin() + static_cast<std::ptrdiff_t>(i + 1),
                      args.begin() + static_cast<std::ptrdiff_t>(i + 1 + count));
        // The word check runs before the handler, so word-list handlers can just compare and
        // store. Only the first value is checked.
        if (row->invalidWord != nullptr && !isOneOf(values[0], row->words)) return fail(error, row->invalidWord);
        // The handler has already written the message.
        if (!row->apply(o, values, error)) return false;
        // Steps past the consumed values, so a value that happens to equal an option name (for
        // example `--checkpoint --gui`) is taken as a value.
        i += count;
    }

    // These checks run only after every argument has been applied, so their results do not depend
    // on argument order. The first check that fails decides the message.
    if (o.run.executionBatch < 1 || o.run.executionBatch > 4096) {
        return fail(error, "[Error] Execution batch must be between 1 and 4096.\n");
    }
    // The default ratio of 1 passes, so only an explicit value outside 1..16 fails.
    if (o.cpuStepsPerTick < 1 || o.cpuStepsPerTick > 16) {
        return fail(error, "[Error] CPU steps per tick must be between 1 and 16.\n");
    }
    // --jit-clocked is accepted only together with both the native engine and automatic timing.
    if (o.clockedNativeRequested && (!o.nativeEngineRequested || !o.run.automaticTiming)) {
        return fail(error, "[Error] --jit-clocked requires --engine jit --timing auto.\n");
    }
    // Under automatic timing the ratio must stay 1, and an explicit MIPS limit is allowed only as
    // 0.
    if (o.run.automaticTiming && (o.cpuStepsPerTick != 1 || (o.clockMipsGiven && o.clockMips != 0.0))) {
        return fail(error, "[Error] Automatic timing cannot be combined with an instruction ratio or MIPS limit.\n");
    }
    // Copied only once the request has passed the check above, so clockedNative is never true
    // without the native engine and automatic timing.
    o.clockedNative = o.clockedNativeRequested;
    // A windowed run without --steps runs until it is closed. An explicit --steps budget is kept
    // in either order of arguments, because the flag is set when the option is seen.
    if (o.windowed && !o.stepBudgetGiven) o.run.stepBudget = kNoLimit;
    // A stride of 0 means no stride was given and skips the check. Otherwise the stride must be a
    // multiple of 4 between a format-dependent minimum and 8192. Example: 484 passes for rgb565,
    // 482 fails as not a multiple of 4, and 360 passes only with rgb444.
    if (o.displayStride != 0) {
        const std::uint64_t minimum = o.displayFormat == DisplayFormat::Rgb444 ? 360 : 480;
        if (o.displayStride % 4 != 0 || o.displayStride < minimum || o.displayStride > 8192) {
            return fail(error, "[Error] Invalid display stride.\n");
        }
    }
    // The range is inclusive, so start == end traces a single address.
    if (o.run.tracePcEnabled && o.run.tracePcEnd < o.run.tracePcStart) {
        return fail(error, "[Error] Invalid trace PC range.\n");
    }
    // MIPS must lie in [0, 1000], which also rejects the infinity parseDouble lets through, and
    // the audio rate in 4000..192000 Hz. The default 22050 passes.
    if (!(o.clockMips >= 0.0 && o.clockMips <= 1000.0) || o.audioRate < 4000 || o.audioRate > 192000) {
        return fail(error, "[Error] Invalid clock or audio rate.\n");
    }
    return true;
}

// Returns an empty string when nothing was skipped. Otherwise it returns one line such as
// `[Warning] Ignored arguments: "--foo" (no such option); "--steps" (values missing)`, with the
// semicolon only when both lists are non-empty.
std::string skippedArgumentsWarning(const SessionOptions& o) {
    if (o.unknownArguments.empty() && o.optionsMissingValues.empty()) return {};
    const auto quoted = [](const std::vector<std::string>& words) {
        std::string text;
        for (const std::string& word : words) {
            if (!text.empty()) text += ' ';
            text.append(1, '"').append(word).append(1, '"');
        }
        return text;
    };
    std::string line = "[Warning] Ignored arguments:";
    if (!o.unknownArguments.empty()) line.append(" ").append(quoted(o.unknownArguments)).append(" (no such option)");
    if (!o.unknownArguments.empty() && !o.optionsMissingValues.empty()) line.append(";");
    if (!o.optionsMissingValues.empty())
        line.append(" ").append(quoted(o.optionsMissingValues)).append(" (values missing)");
    line.append("\n");
    return line;
}

// resize pads each text line to the width of the 49-character rule and would cut a longer line to
// that width.
void printBanner(std::ostream& out) {
    const std::string rule(49, '=');
    auto padded = [](std::string line) {
        line.resize(49, ' ');
        return line;
    };
    out << rule << '\n'
        << padded("  Zelmorvant - Nikko digiBLAST Emulator (2005)") << '\n'
        << padded("  Hardware: Samsung SMDK2410 (S3C2410 ARM920T)") << '\n'
        << rule << '\n';
}

// Option lines are printed in this fixed order. The options that take part in the one-line
// synopsis printed first are not repeated below it.
void printUsage(std::ostream& out, const std::string& programName) {
    static const char* const kLines[] = {
        "  --clock-mips <N>  GUI step-rate limit (default 20 times CPU ratio; 0 disables pacing)",
        "  --engine <interpreter|jit> CPU backend (JIT developer build only)",
        "  --title-blit <auto|off> Legacy title shortcut (disabled for JIT)",
        "  --checkpoint <prefix> Write canonical CPU state and SDRAM on exit",
        "  --preset <auto|off> Content-based cartridge settings (default auto); explicit CPU ratio overrides",
        "  --timing <legacy|auto> Uncalibrated timing models; auto uses interpreter cycle estimates",
        "  --emulated-seconds <N> Stop after a bounded amount of modeled time",
        "  --cpu-steps-per-tick <N> Diagnostic CPU work per peripheral tick (1..16; overrides cartridge preset)",
        "  --execution-batch <N> Host bookkeeping batch (1..4096; 1 selects scalar execution)",
        "  --simple-alu <on|off> Common ARM ALU execution path (default on)",
        "  --host-wait <timer|sleep> GUI pacing wait (default high-resolution timer when supported)",
        "  --audio-rate <Hz> Host output rate (default 22050)",
        "  --profile          Write GUI performance.csv, including audio rate and dropped samples",
        "  --jit-clocked      Experimental cycle-accounted JIT; requires --engine jit --timing auto",
        "  --host-cost-profile <start-step>  Write host_cost.csv from this instruction step",
        "  --snapshot-interval <N> Save framebuffer/state every N instructions",
        "  --exit-on-limit         Close GUI after the instruction budget is exhausted",
        "  --nvram <path>          Load/save a separate 2048-byte EEPROM image",
        "  --usb-storage <path>    Experimental writable USB disk image (existing file only)",
        "  --cart-language <auto|ask|en|de|es|it|nl|fr|tr|keep> Cartridge/video language",
        "  --pc-profile <N>        Sample execution pages every N instructions",
        "  --i2c-log               Trace I2C register writes and byte completions",
        "  --mmio-profile          Count guest MMIO accesses (excludes host inspection)",
        "  --display-format <auto|lcd|rgb444|rgb565> Display decoder (default auto)",
        "  --frame-sync <auto|raw> Complete video write sweeps (default auto)",
        "  --record-frames <path> Record decoded LCD frames as 240x160 RGB24 at 30 fps",
        "  --window-mode <skin|plain> Window appearance (default plain); F11 toggles fullscreen",
        "  --fullscreen Start with a borderless fullscreen LCD",
        "  --renderer <auto|gdi> Vsynced DXGI output with GDI fallback (default auto)",
        "  --display-stride <bytes> Diagnostic host scanline stride",
        "  --fault-log             Log all exception contexts, including expected page faults",
        "  --trace-pc <start> <end> Trace an inclusive PC range (decimal or 0x addresses)",
        "  --input-script <path>   Replay step/mask events (decimal steps, hex masks)",
        "  --load-state <path>     Start from a save state of this cartridge",
        "  --save-state-on-exit <path> Write a save state when the session ends",
        "  --open [<cartridge.bin>] Start the launcher, playing the cartridge in its window (first argument only)",
    };
    out << "Usage: " << programName << " <cartridge.bin> [--steps <N>] [--gui] [--scale <2|3|4>] [--sound] [--trace]\n";
    for (const char* line : kLines) out << line << '\n';
}

}  // namespace zelmorvant
