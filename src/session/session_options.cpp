#include "session/session_options.h"

#include <cerrno>
#include <climits>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <ostream>
#include <string_view>

namespace zelmorvant {
namespace {

// Numeric conversions take the whole value or nothing: "12abc", "" and values
// beyond the field's type are rejected instead of being truncated.
bool parseUnsigned(const std::string& text, int base, std::uint64_t& out) {
  if (text.empty() || text[0] == '-' || text[0] == '+' || std::isspace(static_cast<unsigned char>(text[0]))) {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text.c_str(), &end, base);
  if (errno == ERANGE || end != text.c_str() + text.size()) return false;
  out = value;
  return true;
}

bool parseSigned(const std::string& text, int& out) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE || end != text.c_str() + text.size() || value < INT_MIN || value > INT_MAX) return false;
  out = static_cast<int>(value);
  return true;
}

bool parseDouble(const std::string& text, double& out) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
  errno = 0;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (errno == ERANGE || end != text.c_str() + text.size() || std::isnan(value)) return false;
  out = value;
  return true;
}

// Handles, without a message of the design's own, values that are no number.
bool invalidNumber(std::string& error, std::string_view option, const std::string& value) {
  error = "[Error] Invalid number for " + std::string(option) + ": \"" + value + "\"\n";
  return false;
}

using Values = const std::vector<std::string>&;
using Handler = bool (*)(SessionOptions&, Values, std::string&);

struct OptionSpec {
  std::string_view name;
  int valueCount;
  Handler apply;
};

bool choose(const std::string& value, std::initializer_list<std::string_view> allowed) {
  for (auto word : allowed) {
    if (value == word) return true;
  }
  return false;
}

#define ZV_FLAG(...) [](SessionOptions& o, Values, std::string&) { __VA_ARGS__; return true; }
#define ZV_VALUE(...) [](SessionOptions& o, Values v, std::string& e) -> bool __VA_ARGS__

const OptionSpec kOptions[] = {
    {"--steps", 1, ZV_VALUE({
       if (!parseUnsigned(v[0], 10, o.stepBudget)) return invalidNumber(e, "--steps", v[0]);
       o.stepBudgetGiven = true;
       return true;
     })},
    {"--gui", 0, ZV_FLAG(o.windowed = true)},
    {"--window", 0, ZV_FLAG(o.windowed = true)},
    {"--scale", 1, ZV_VALUE({ return parseSigned(v[0], o.scale) || invalidNumber(e, "--scale", v[0]); })},
    {"--sound", 0, ZV_FLAG(o.sound = true)},
    {"--audio", 0, ZV_FLAG(o.sound = true)},
    {"--trace", 0, ZV_FLAG(o.traceFirstSteps = true)},
    {"--debug", 0, ZV_FLAG(o.debugWatch = true)},
    {"--clock-mips", 1, ZV_VALUE({
       if (!parseDouble(v[0], o.clockMips)) return invalidNumber(e, "--clock-mips", v[0]);
       o.clockMipsGiven = true;
       return true;
     })},
    {"--engine", 1, ZV_VALUE({
       if (!choose(v[0], {"jit", "interpreter"})) {
         e = "[Error] Invalid execution engine.\n";
         return false;
       }
       o.nativeEngineRequested = v[0] == "jit";
       return true;
     })},
    {"--jit-clocked", 0, ZV_FLAG(o.clockedNativeRequested = true)},
    {"--title-blit", 1, ZV_VALUE({
       if (!choose(v[0], {"auto", "off"})) {
         e = "[Error] Invalid title blit mode.\n";
         return false;
       }
       o.titleShortcutOff = v[0] == "off";
       return true;
     })},
    {"--checkpoint", 1, ZV_VALUE({
       o.checkpointPrefix = v[0];
       return true;
     })},
    {"--preset", 1, ZV_VALUE({
       if (!choose(v[0], {"auto", "off"})) {
         e = "[Error] Invalid preset mode.\n";
         return false;
       }
       o.presetAutomatic = v[0] == "auto";
       return true;
     })},
    {"--timing", 1, ZV_VALUE({
       if (!choose(v[0], {"auto", "legacy"})) {
         e = "[Error] Invalid timing mode.\n";
         return false;
       }
       o.automaticTiming = v[0] == "auto";
       return true;
     })},
    {"--emulated-seconds", 1, ZV_VALUE({
       double seconds = 0;
       if (!parseDouble(v[0], seconds)) return invalidNumber(e, "--emulated-seconds", v[0]);
       if (!(seconds > 0.0 && seconds <= 86400.0)) {
         e = "[Error] Invalid modeled duration.\n";
         return false;
       }
       o.modeledTimeBudget = static_cast<std::uint64_t>(seconds * static_cast<double>(kTicksPerSecond));
       return true;
     })},
    {"--cpu-steps-per-tick", 1, ZV_VALUE({
       if (!parseUnsigned(v[0], 10, o.cpuStepsPerTick)) {
         e = "[Error] Invalid CPU/peripheral ratio.\n";
         return false;
       }
       o.cpuRatioGiven = true;
       return true;
     })},
    {"--execution-batch", 1, ZV_VALUE({
       if (!parseUnsigned(v[0], 10, o.executionBatch)) {
         e = "[Error] Invalid execution batch.\n";
         return false;
       }
       return true;
     })},
    {"--simple-alu", 1, ZV_VALUE({
       if (!choose(v[0], {"on", "off"})) {
         e = "[Error] Invalid ALU mode.\n";
         return false;
       }
       o.simpleAlu = v[0] == "on";
       return true;
     })},
    {"--fpa11", 1, ZV_VALUE({
       if (!choose(v[0], {"on", "off"})) {
         e = "[Error] Invalid FPA11 mode.\n";
         return false;
       }
       o.fpa11 = v[0] == "on";
       return true;
     })},
    {"--host-wait", 1, ZV_VALUE({
       if (!choose(v[0], {"timer", "sleep"})) {
         e = "[Error] Invalid host wait.\n";
         return false;
       }
       o.waitableTimerWait = v[0] == "timer";
       return true;
     })},
    {"--audio-rate", 1, ZV_VALUE({ return parseSigned(v[0], o.audioRate) || invalidNumber(e, "--audio-rate", v[0]); })},
    {"--rate", 1, ZV_VALUE({ return parseSigned(v[0], o.audioRate) || invalidNumber(e, "--rate", v[0]); })},
    {"--samplerate", 1, ZV_VALUE({ return parseSigned(v[0], o.audioRate) || invalidNumber(e, "--samplerate", v[0]); })},
    {"--profile", 0, ZV_FLAG(o.performanceLog = true)},
    {"--host-cost-profile", 1, ZV_VALUE({
       if (!parseUnsigned(v[0], 10, o.hostCostStartStep)) return invalidNumber(e, "--host-cost-profile", v[0]);
       o.hostCostRequested = true;
       return true;
     })},
    {"--snapshot-interval", 1, ZV_VALUE({
       return parseUnsigned(v[0], 10, o.snapshotInterval) || invalidNumber(e, "--snapshot-interval", v[0]);
     })},
    {"--exit-on-limit", 0, ZV_FLAG(o.exitOnLimit = true)},
    {"--nvram", 1, ZV_VALUE({
       o.nvramPath = v[0];
       return true;
     })},
    {"--usb-storage", 1, ZV_VALUE({
       o.usbStoragePath = v[0];
       return true;
     })},
    {"--cart-language", 1, ZV_VALUE({
       if (!choose(v[0], {"auto", "ask", "menu", "flags", "en", "de", "es", "it", "nl", "fr", "tr", "keep"})) {
         e = "[Error] Invalid cartridge language mode.\n";
         return false;
       }
       o.cartLanguageMode = v[0];
       return true;
     })},
    {"--pc-profile", 1, ZV_VALUE({
       return parseUnsigned(v[0], 10, o.pcProfileInterval) || invalidNumber(e, "--pc-profile", v[0]);
     })},
    {"--i2c-log", 0, ZV_FLAG(o.i2cLog = true)},
    {"--mmio-profile", 0, ZV_FLAG(o.mmioProfile = true)},
    {"--display-format", 1, ZV_VALUE({
       if (!choose(v[0], {"auto", "lcd", "rgb444", "rgb565"})) {
         e = "[Error] Invalid display format.\n";
         return false;
       }
       o.displaySelectionAutomatic = v[0] == "auto";
       o.displayFormat = v[0] == "rgb444"   ? DisplayFormat::Rgb444
                         : v[0] == "rgb565" ? DisplayFormat::Rgb565
                                            : DisplayFormat::LcdRegisters;
       return true;
     })},
    {"--frame-sync", 1, ZV_VALUE({
       if (!choose(v[0], {"auto", "raw"})) {
         e = "[Error] Invalid frame sync mode.\n";
         return false;
       }
       o.frameSyncAutomatic = v[0] == "auto";
       return true;
     })},
    {"--record-frames", 1, ZV_VALUE({
       o.frameRecordingPath = v[0];
       o.windowed = true;
       return true;
     })},
    {"--window-mode", 1, ZV_VALUE({
       if (!choose(v[0], {"skin", "plain"})) {
         e = "[Error] Invalid window mode.\n";
         return false;
       }
       o.skinWindow = v[0] == "skin";
       return true;
     })},
    {"--fullscreen", 0, ZV_FLAG(o.startFullscreen = o.windowed = true)},
    {"--parent-hwnd", 1, ZV_VALUE({
       if (!parseUnsigned(v[0], 0, o.parentWindowHandle)) return invalidNumber(e, "--parent-hwnd", v[0]);
       o.windowed = true;
       return true;
     })},
    {"--renderer", 1, ZV_VALUE({
       if (!choose(v[0], {"auto", "gdi"})) {
         e = "[Error] Invalid renderer.\n";
         return false;
       }
       o.gdiRendererForced = v[0] == "gdi";
       return true;
     })},
    {"--display-stride", 1, ZV_VALUE({
       return parseUnsigned(v[0], 10, o.displayStride) || invalidNumber(e, "--display-stride", v[0]);
     })},
    {"--fault-log", 0, ZV_FLAG(o.faultLog = true)},
    {"--trace-pc", 2, ZV_VALUE({
       std::uint64_t start = 0, end = 0;
       if (!parseUnsigned(v[0], 0, start) || start > 0xFFFFFFFFu) return invalidNumber(e, "--trace-pc", v[0]);
       if (!parseUnsigned(v[1], 0, end) || end > 0xFFFFFFFFu) return invalidNumber(e, "--trace-pc", v[1]);
       o.tracePcEnabled = true;
       o.tracePcStart = static_cast<std::uint32_t>(start);
       o.tracePcEnd = static_cast<std::uint32_t>(end);
       return true;
     })},
    {"--input-script", 1, ZV_VALUE({
       o.inputScriptPath = v[0];
       return true;
     })},
};

#undef ZV_FLAG
#undef ZV_VALUE

const OptionSpec* findOption(const std::string& name) {
  for (const auto& spec : kOptions) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

bool fail(std::string& error, const char* message) {
  error = message;
  return false;
}

}  // namespace

std::uint64_t SessionOptions::resolveCpuStepsPerTick(std::uint64_t presetRatio) const {
  return (cpuRatioGiven || automaticTiming) ? cpuStepsPerTick : presetRatio;
}

double SessionOptions::resolveClockMips(std::uint64_t finalCpuRatio) const {
  return clockMipsGiven ? clockMips : 20.0 * static_cast<double>(finalCpuRatio);
}

bool parseSessionOptions(const std::vector<std::string>& args, SessionOptions& o, std::string& error) {
  error.clear();
  if (!args.empty()) o.cartridgePath = args[0];

  std::vector<std::string> values;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const OptionSpec* spec = findOption(args[i]);
    if (spec == nullptr) continue;  // stray words are skipped silently
    const auto count = static_cast<std::size_t>(spec->valueCount);
    if (i + count >= args.size()) continue;  // an option missing its values is ignored
    values.assign(args.begin() + static_cast<std::ptrdiff_t>(i + 1),
                  args.begin() + static_cast<std::ptrdiff_t>(i + 1 + count));
    if (!spec->apply(o, values, error)) return false;
    i += count;
  }

  if (o.executionBatch < 1 || o.executionBatch > 4096) {
    return fail(error, "[Error] Execution batch must be between 1 and 4096.\n");
  }
  if (o.cpuStepsPerTick < 1 || o.cpuStepsPerTick > 16) {
    return fail(error, "[Error] CPU steps per tick must be between 1 and 16.\n");
  }
  if (o.clockedNativeRequested && (!o.nativeEngineRequested || !o.automaticTiming)) {
    return fail(error, "[Error] --jit-clocked requires --engine jit --timing auto.\n");
  }
  if (o.automaticTiming && (o.cpuStepsPerTick != 1 || (o.clockMipsGiven && o.clockMips != 0.0))) {
    return fail(error, "[Error] Automatic timing cannot be combined with an instruction ratio or MIPS limit.\n");
  }
  o.clockedNative = o.clockedNativeRequested;
  if (o.windowed && !o.stepBudgetGiven) o.stepBudget = kNoLimit;
  if (o.displayStride != 0) {
    const std::uint64_t minimum = o.displayFormat == DisplayFormat::Rgb444 ? 360 : 480;
    if (o.displayStride % 4 != 0 || o.displayStride < minimum || o.displayStride > 8192) {
      return fail(error, "[Error] Invalid display stride.\n");
    }
  }
  if (o.tracePcEnabled && o.tracePcEnd < o.tracePcStart) {
    return fail(error, "[Error] Invalid trace PC range.\n");
  }
  if (!(o.clockMips >= 0.0 && o.clockMips <= 1000.0) || o.audioRate < 4000 || o.audioRate > 192000) {
    return fail(error, "[Error] Invalid clock or audio rate.\n");
  }
  return true;
}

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
  };
  out << "Usage: " << programName << " <cartridge.bin> [--steps <N>] [--gui] [--scale <2|3|4>] [--sound] [--trace]\n";
  for (const char* line : kLines) out << line << '\n';
}

}  // namespace zelmorvant
