#include "session/session.h"

#include <fstream>
#include <iostream>
#include <memory>
#include <vector>

#include "session/cart_parser.h"
#include "session/checkpoint.h"
#include "session/input_script.h"
#include "session/machine.h"
#include "session/run_loop.h"

namespace zelmorvant {

namespace {

constexpr double kTicksPerSecondF = static_cast<double>(kTicksPerSecond);
// Without cartridge presets every cartridge runs with the standard CPU ratio.
constexpr std::uint64_t kStandardCpuRatio = 1;

int fail(const std::string& line) {
    std::cout.flush();
    std::cerr << line;
    std::cerr.flush();
    return 1;
}

}  // namespace

int runSession(const SessionConfig& config) {
    auto machine = std::make_unique<Machine>();

    // NVRAM: the EEPROM behind the I2C controller is not modelled yet, so
    // there is no image to load or save; --nvram is accepted and unused.
    // The settings file and the cartridge-language byte come in here too,
    // once the frontend settings exist.

    std::vector<InputEvent> inputEvents;
    if (!config.inputScriptPath.empty()) {
        std::ifstream script(config.inputScriptPath);
        std::string error;
        if (!script) return fail("[Error] Input script: cannot open file\n");
        if (!readInputScript(script, inputEvents, error)) return fail("[Error] Input script: " + error + "\n");
    }

    std::cout << "[Loader] Opening digiBLAST Cartridge: " << config.cartridgePath << std::endl;
    if (!machine->bus.loadCartridge(config.cartridgePath)) {
        return fail("[Error] Failed to load cartridge: " + config.cartridgePath + "\n");
    }
    // The USB disk of the music cartridge is attached here once the USB
    // host controller exists; --usb-storage is accepted and unused until then.
    CartParser::printInfo(CartParser::parse(machine->bus.nand.image()), std::cout);
    // Cartridge presets and the CRC32 line follow the information block once
    // the known-title table exists; until then every cartridge is standard.

    // Processor switches and a fresh timeline for the chosen timing model.
    ARM920T& cpu = machine->cpu;
    cpu.reset(0);
    cpu.simpleAlu = config.simpleAlu;
    cpu.fpa11 = config.fpa11;
    cpu.cycleTimed = config.automaticTiming;
    cpu.verbose = config.traceFirstSteps || config.debugWatch;
    cpu.faultLog = config.faultLog;
    machine->state.waitingForInterrupt = 0;
    const std::uint64_t cpuRatio = config.resolveCpuStepsPerTick(kStandardCpuRatio);
    ExecutionTimeline& timeline = machine->timeline();
    timeline = ExecutionTimeline{};
    timeline.cycleTimed = config.automaticTiming;
    timeline.instructionsPerTick = cpuRatio;
    machine->scheduler.idleTicks = 0;

    // Only the reference interpreter exists; a request for the native
    // engine runs on it, and the title shortcut is off without the known-title table.
    if (config.nativeEngineRequested) {
        std::cout.flush();
        std::cerr << "[Warning] Native engine not available in this build; running on the interpreter." << std::endl;
    }
    std::cout << "[Engine] Requested: " << (config.nativeEngineRequested ? "jit" : "interpreter")
              << "; effective: interpreter; title shortcut: off\n";
    if (config.nativeEngineRequested && config.automaticTiming && !config.clockedNative) {
        std::cout << "[Engine] Register-cycle estimates use the reference interpreter; --jit-clocked enables the "
                     "developer path.\n";
    }

    // Display, frame capture, sound, the frame recording and the engine
    // statistics file are set up here once they exist.
    if (config.windowed) {
        // No display window can be opened yet: the session goes on headless.
        std::cout.flush();
        std::cerr << "[Warning] Failed to initialize display window; falling back to headless mode." << std::endl;
    }

    if (config.automaticTiming) {
        std::cout << "[Timing] Mode: automatic register clocks (experimental)\n"
                  << "[Timing] Model: register_cycle_estimate; hardware calibration: unverified; internal "
                     "ticks/second: 20000000\n"
                  << "[Timing] Instruction-ratio and MIPS pacing disabled; using modeled CPU time.\n";
    } else {
        std::cout << "[Timing] Mode: legacy instruction ratio\n"
                  << "[Timing] Model: legacy_instruction_ratio; hardware calibration: unverified; internal "
                     "ticks/second: 20000000\n"
                  << "[Timing] CPU steps per peripheral tick: " << cpuRatio
                  << "; GUI instruction-rate limit: " << config.resolveClockMips(cpuRatio) << " MIPS\n";
    }
    std::cout << "\n[Zelmorvant] Starting ARM920T Steppingstone execution from 0x00000000..." << std::endl;

    RunLoopSettings settings;
    settings.stepBudget = config.stepBudget;
    settings.modeledTimeBudget = config.modeledTimeBudget;
    settings.executionBatch = config.executionBatch;
    settings.automaticTiming = config.automaticTiming;
    settings.traceFirstSteps = config.traceFirstSteps;
    settings.debugWatch = config.debugWatch;
    settings.faultLog = config.faultLog;
    settings.tracePcEnabled = config.tracePcEnabled;
    settings.tracePcStart = config.tracePcStart;
    settings.tracePcEnd = config.tracePcEnd;
    // The handheld's buttons are not wired into the bus yet; script events
    // are still consumed at their exact steps.
    RunLoop loop(*machine, settings, inputEvents, nullptr, std::cout, std::cerr);
    loop.run();

    std::cout << "[Timing] Modeled seconds: " << static_cast<double>(timeline.now) / kTicksPerSecondF
              << "; idle seconds: " << static_cast<double>(machine->scheduler.idleTicks) / kTicksPerSecondF << "\n";
    std::cout << "\n[Zelmorvant] Execution finished after " << loop.steps() << " instructions." << std::endl;
    cpu.dumpState();
    std::cout.flush();

    if (!config.checkpointPrefix.empty() &&
        !writeExecutionCheckpoint(config.checkpointPrefix, machine->state, machine->bus)) {
        return fail("[Error] Cannot write execution checkpoint.\n");
    }
    return 0;
}

}  // namespace zelmorvant
