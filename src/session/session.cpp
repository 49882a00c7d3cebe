#include "session/session.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "session/cart_language.h"
#include "session/cart_parser.h"
#include "session/cart_presets.h"
#include "session/checkpoint.h"
#include "session/end_of_run_dumps.h"
#include "session/engine_stats_log.h"
#include "session/frame_check.h"
#include "session/frame_recording.h"
#include "session/host_cost.h"
#include "session/input_script.h"
#include "session/machine.h"
#include "session/pc_profile.h"
#include "session/run_loop.h"
#include "session/session_audio.h"
#include "session/session_state.h"
#include "session/session_window.h"
#include "session/snapshot.h"
#include "session/stop_signals.h"
#include "storage/storage_file.h"

namespace zelmorvant {

namespace {

constexpr double kTicksPerSecondF = static_cast<double>(kTicksPerSecond);

int fail(const std::string& line) {
    std::cout.flush();
    std::cerr << line;
    std::cerr.flush();
    return 1;
}

// The window's first title says which engine runs.
const char* windowTitle(const SessionConfig& config) {
    if (!config.nativeEngineRequested) return "Zelmorvant - Nikko digiBLAST (2005)";
    if (config.clockedNative) return "Zelmorvant - Clocked JIT Test";
    return config.automaticTiming ? "Zelmorvant - Clocked Reference Test" : "Zelmorvant - JIT Test";
}

// What actually executes: native blocks under legacy timing, cycle-accounted
// native blocks in the clocked mode, and otherwise the interpreter (the
// native engine hands every cycle-model step to it without the clocked mode).
const char* effectiveEngineName(const SessionConfig& config) {
    if (!config.nativeEngineRequested) return "interpreter";
    if (config.clockedNative) return "jit_clocked_hybrid";
    return config.automaticTiming ? "interpreter" : "jit_hybrid";
}

const char* titleEngineWord(const SessionConfig& config) {
    if (!config.nativeEngineRequested) return " Interpreter";
    if (config.clockedNative) return " Clocked JIT-Test";
    return config.automaticTiming ? " Clocked Reference" : " JIT-Test";
}

// Loads the NVRAM file and sets the cartridge-language byte. False when an
// existing NVRAM file is not a whole EEPROM image.
bool prepareEeprom(const SessionConfig& config, const HostServices& host, Bus& bus) {
    // A missing NVRAM file is not an error: it is created at exit.
    if (!config.nvramPath.empty()) {
        struct stat info;
        const bool exists = ::stat(config.nvramPath.c_str(), &info) == 0;
        if ((!exists && errno != ENOENT) || (exists && !bus.loadEeprom(config.nvramPath))) return false;
    }
    // EEPROM byte 0 is the language cartridges use; it is set after the
    // NVRAM image is loaded, so that the choice is also saved at exit.
    if (config.windowed || !config.cartLanguageMode.empty()) {
        HostSettingsSummary settings;
        if (host.loadSettings) host.loadSettings(settings);
        const std::string mode = !config.cartLanguageMode.empty()
                                     ? config.cartLanguageMode
                                     : std::string(cartridgeLanguageModeWord(settings.cartLanguage));
        const int languageByte = resolveCartridgeLanguageByte(mode, settings.uiLanguage, config.cartridgePath);
        if (languageByte >= 0) bus.i2c.eeprom[0] = static_cast<std::uint8_t>(languageByte);
    }
    return true;
}

// The window, or none: headless by choice, or when it cannot be opened.
std::unique_ptr<SessionDisplay> openDisplay(const SessionConfig& config, const HostServices& host) {
    if (!config.windowed) return nullptr;
    DisplaySetup setup;
    setup.scale = config.scale;
    setup.skinWindow = config.skinWindow;
    setup.startFullscreen = config.startFullscreen;
    setup.parentWindow = config.parentWindow;
    setup.plainRendererForced = config.gdiRendererForced;
    std::unique_ptr<SessionDisplay> display;
    if (host.makeDisplay) display = host.makeDisplay(setup);
    if (display == nullptr || !display->init(windowTitle(config))) {
        std::cout.flush();
        std::cerr << "[Warning] Failed to initialize display window; falling back to headless mode." << std::endl;
        return nullptr;
    }
    return display;
}

// The host audio output with the bus's samples flowing into it, or none:
// a device that cannot open leaves the session silent, with no message of its own.
std::unique_ptr<SessionAudio> openSound(const SessionConfig& config, const HostServices& host, Bus& bus,
                                        SessionDisplay* display) {
    if (!config.sound || !host.makeAudio) return nullptr;
    std::unique_ptr<SessionAudio> audio = host.makeAudio();
    if (audio == nullptr || !audio->init(config.audioRate, 2)) return nullptr;
    auto volumeNow = [display] { return display != nullptr ? std::min(display->volume(), 100) : 100; };
    audio->setVolume(volumeNow());
    SessionAudio* out = audio.get();
    Bus* source = &bus;
    bus.setAudioSink([out, source, volumeNow](const std::int16_t* samples, std::size_t count) {
        out->setVolume(volumeNow());
        out->writeSamples(samples, count, static_cast<int>(source->getAudioSampleRate()));
    });
    return audio;
}

void printTimingModel(const SessionConfig& config, std::uint64_t cpuRatio) {
    if (config.automaticTiming) {
        std::cout << "[Timing] Mode: automatic register clocks (experimental)\n"
                  << "[Timing] Model: register_cycle_estimate; hardware calibration: unverified; internal "
                     "ticks/second: 20000000\n"
                  << "[Timing] Instruction-ratio and MIPS pacing disabled; using modeled CPU time.\n";
        return;
    }
    std::cout << "[Timing] Mode: legacy instruction ratio\n"
              << "[Timing] Model: legacy_instruction_ratio; hardware calibration: unverified; internal "
                 "ticks/second: 20000000\n"
              << "[Timing] CPU steps per peripheral tick: " << cpuRatio
              << "; GUI instruction-rate limit: " << config.resolveClockMips(cpuRatio) << " MIPS\n";
}

// Opens the USB disk image for reading and writing and takes its exclusive
// lock. It must be a regular file of whole 512-byte sectors, at least one,
// and below 2^41 bytes so that its block count fits READ CAPACITY's 32 bits.
// Returns the descriptor (its size in `size`), or -1.
int openUsbStorageImage(const std::string& path, std::uint64_t& size) {
    struct stat named {};
    if (::stat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return -1;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat opened {};
    const bool usable = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_size >= 512 &&
                        opened.st_size % 512 == 0 && static_cast<std::uint64_t>(opened.st_size) < (1ull << 41) &&
                        StorageLock::lockDescriptor(fd);
    if (!usable) {
        ::close(fd);
        return -1;
    }
    size = static_cast<std::uint64_t>(opened.st_size);
    return fd;
}

RunLoopSettings loopSettings(const SessionConfig& config) {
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
    return settings;
}

}  // namespace

int runSession(const SessionConfig& config, const HostServices& host) {
    StopSignals stopSignals;
    auto machine = std::make_unique<Machine>();

    if (!prepareEeprom(config, host, machine->bus)) {
        return fail("[Error] NVRAM file must contain exactly 2048 bytes.\n");
    }

    std::vector<InputEvent> inputEvents;
    if (!config.inputScriptPath.empty()) {
        std::string error;
        if (!readInputScriptFile(config.inputScriptPath, inputEvents, error)) {
            return fail("[Error] Input script: " + error + "\n");
        }
    }

    std::cout << "[Loader] Opening digiBLAST Cartridge: " << config.cartridgePath << std::endl;
    if (!machine->bus.loadCartridge(config.cartridgePath)) {
        return fail("[Error] Failed to load cartridge: " + config.cartridgePath + "\n");
    }
    // The music cartridge's USB disk: the image stays open and locked for the
    // whole session, so the storage editor keeps out while the guest owns it.
    if (!config.usbStoragePath.empty()) {
        std::uint64_t imageSize = 0;
        const int imageFd = openUsbStorageImage(config.usbStoragePath, imageSize);
        if (imageFd < 0) {
            return fail("[Error] USB storage requires an existing writable sector-aligned image file.\n");
        }
        machine->bus.attachUsbStorage(imageFd, imageSize);
        std::cout << "[USB] Experimental mass-storage image attached; guest writes persist.\n";
    }
    const std::vector<std::uint8_t>& image = machine->bus.nand.image();
    CartParser::printInfo(CartParser::parse(image), std::cout);
    // Known titles are recognised by the length and CRC-32 of the image.
    const CartridgePreset preset = resolveCartridgePreset(identifyImage(image.data(), image.size()), config);
    printCartridgePreset(preset, config, std::cout);
    const std::uint32_t cartridgeCrc = preset.image.crc;

    // Processor switches and a fresh timeline for the chosen timing model.
    ARM920T& cpu = machine->cpu;
    cpu.reset(0);
    cpu.simpleAlu = config.simpleAlu;
    cpu.fpa11 = config.fpa11;
    cpu.cycleTimed = config.automaticTiming;
    cpu.verbose = config.traceFirstSteps || config.debugWatch;
    cpu.faultLog = config.faultLog;
    machine->state.waitingForInterrupt = 0;
    const std::uint64_t cpuRatio = preset.cpuRatio;
    machine->bus.titleBlitEnabled = preset.titleShortcut;
    ExecutionTimeline& timeline = machine->timeline();
    timeline = ExecutionTimeline{};
    timeline.cycleTimed = config.automaticTiming;
    timeline.instructionsPerTick = cpuRatio;
    machine->scheduler.idleTicks = 0;
    machine->bus.i2cLog = config.i2cLog;
    machine->bus.mmioProfileEnabled = config.mmioProfile;

    // The native engine runs on the machine's own state, processor and bus;
    // the session owns it, the scheduler only points at it.
    std::unique_ptr<X64ExecutionEngine> native;
    if (config.nativeEngineRequested) {
        NativeCacheLimits limits;
        limits.maxEntries = 65536;
        limits.maxCodeBytes = 8388608;
        limits.hotThreshold = 3;
        limits.followBranches = true;
        limits.sampleColdBlocks = true;
        limits.linkWindows = true;
        limits.clocked = config.clockedNative;
        native = std::make_unique<X64ExecutionEngine>(machine->state, cpu, machine->bus, limits);
        machine->scheduler.selectEngine(*native);
    }
    // Save states (session_state.cpp): --load-state, once machine and engine are built.
    SessionStates states;
    if (!states.loadAtStart(config, preset.image, *machine, native.get())) return 1;
    const char* effectiveEngine = effectiveEngineName(config);
    std::cout << "[Engine] Requested: " << (config.nativeEngineRequested ? "jit" : "interpreter")
              << "; effective: " << effectiveEngine << "; title shortcut: " << (preset.titleShortcut ? "on" : "off")
              << "\n";
    if (config.nativeEngineRequested && config.automaticTiming) {
        std::cout << (config.clockedNative
                          ? "[Engine] Experimental native blocks share CPU/device time with checked memory and "
                            "reference exits.\n"
                          : "[Engine] Register-cycle estimates use the reference interpreter; --jit-clocked enables "
                            "the developer path.\n");
    }

    // The window: plain, skin or fullscreen, possibly inside the launcher's.
    std::unique_ptr<SessionDisplay> display = openDisplay(config, host);
    const bool windowed = display != nullptr;

    DisplayDecoderSettings decoder;
    decoder.selectionAutomatic = config.displaySelectionAutomatic;
    decoder.format = config.displayFormat;
    decoder.displayStride = static_cast<std::uint32_t>(config.displayStride);
    decoder.crazyJackProfile = preset.crazyJackProfile;
    std::unique_ptr<FrameCheck> frames;
    if (windowed) {
        frames = std::make_unique<FrameCheck>(machine->bus, *display, decoder);
        frames->presentBootPicture();
    }

    // Complete video sweeps: only a window shows frames, and only when the
    // frame's layout is the controller's own.
    const bool videoCartridge = preset.videoCartridge;
    const bool sweeps = windowed && config.frameSyncAutomatic && config.displayStride == 0 &&
                        (config.displaySelectionAutomatic || config.displayFormat == DisplayFormat::LcdRegisters);
    machine->bus.capture.sweepsEnabled = sweeps;
    machine->bus.capture.videoCartridge = videoCartridge;
    machine->bus.refreshHostFrameCapture();
    if (sweeps && videoCartridge) {
        std::cout << "[Display] Identified video cartridge: complete native video sweeps enabled.\n";
    }

    // Sound, headless or windowed: the bus hands its samples to the host
    // output with the window's volume at that moment.
    std::unique_ptr<SessionAudio> audio = openSound(config, host, machine->bus, display.get());

    SteadyHostClock hostClock(config.waitableTimerWait);
    FrameRecording recording;
    if (windowed && !config.frameRecordingPath.empty()) {
        if (!recording.open(config.frameRecordingPath, hostClock.nowNs())) {
            return fail("[Error] Cannot open LCD frame recording: " + config.frameRecordingPath + "\n");
        }
        std::cout << "[Video] Recording decoded LCD frames as 240x160 RGB24 at 30 fps.\n";
    }
    // Like every optional output, a statistics file that cannot be written is skipped.
    EngineStatsLog engineStats;
    if (native) (void)engineStats.open("engine_stats.csv");

    printTimingModel(config, cpuRatio);
    std::cout << "\n[Zelmorvant] Starting ARM920T Steppingstone execution from 0x00000000..." << std::endl;
    if (windowed) {
        std::cout << "[Timing] Host wait: " << (config.waitableTimerWait ? "high-resolution timer" : "standard sleep")
                  << "\n";
    }

    const RunLoopSettings settings = loopSettings(config);
    // Input-script events and the window's buttons reach the GPIO lines alike.
    Bus* buttonBus = &machine->bus;
    const auto applyButtons = [buttonBus](std::uint32_t mask) { buttonBus->setButtonMask(mask); };
    RunLoop loop(*machine, settings, inputEvents, applyButtons, std::cout, std::cerr);
    loop.setStopFlag(&StopSignals::requested());
    states.resume(loop);  // save states: the loop continues where the state left it

    const double limitMips = config.resolveClockMips(cpuRatio);
    SnapshotContext snapshot;
    snapshot.machine = machine.get();
    snapshot.display = display.get();
    snapshot.audio = audio.get();
    snapshot.decoder = decoder;
    snapshot.cartridgeCrc = cartridgeCrc;
    snapshot.presetName = preset.profileName;
    snapshot.cpuRatio = cpuRatio;
    snapshot.automaticTiming = config.automaticTiming;
    snapshot.nativeRequested = config.nativeEngineRequested;
    snapshot.effectiveEngine = effectiveEngine;
    snapshot.instructionCapMips = limitMips;
    snapshot.hostPacing = windowed && !config.automaticTiming && limitMips > 0;
    snapshot.displayOverride = config.displayStride != 0 || (!config.displaySelectionAutomatic &&
                                                             config.displayFormat != DisplayFormat::LcdRegisters);
    // The PC profile keeps every step on the single-step path while it samples.
    PcProfile pcProfile(config.pcProfileInterval);
    if (config.pcProfileInterval != 0) {
        loop.setPcProfile(&pcProfile);
        snapshot.pcProfile = &pcProfile;
    }
    snapshot.mmioProfile = config.mmioProfile;
    std::unique_ptr<HostCostProfile> hostCost;
    if (config.hostCostRequested) {
        hostCost = std::make_unique<HostCostProfile>(hostClock, config.hostCostStartStep);
        loop.setHostCost(hostCost.get());
    }
    const auto takeSnapshot = [&] { writeSnapshot(snapshot, loop.steps()); };
    loop.setSnapshots(config.snapshotInterval, takeSnapshot);

    // The Crazy Jack game switches to its own frame layout some time after
    // the menu; the decoder, snapshots and dumps follow the detection.
    CrazyJackLayoutDetector crazyJack;
    if (config.displaySelectionAutomatic && preset.crazyJackProfile) {
        loop.setCrazyJackCheck([&](std::uint64_t steps) {
            if (!crazyJack.check(machine->bus, steps, std::cout)) return;
            decoder.crazyJackLayoutOn = crazyJack.layoutOn();
            snapshot.decoder.crazyJackLayoutOn = crazyJack.layoutOn();
            if (frames) frames->setCrazyJackLayout(crazyJack.layoutOn());
        });
    }
    // Video players load the RealVideo decoder library; once it is mapped,
    // frames are taken from complete sweeps as for a known video cartridge.
    if (sweeps && !videoCartridge) {
        loop.setRealVideoCheck([&machine] {
            if (findGuestExport(machine->bus, "RV40toYUV420Transform") == 0) return false;
            machine->bus.capture.sweepsEnabled = true;
            machine->bus.capture.videoCartridge = true;
            machine->bus.refreshHostFrameCapture();
            std::cout << "[Display] Mapped RealVideo decoder: complete native video sweeps enabled.\n";
            return true;
        });
    }

    HostPacer pacer(hostClock);
    std::unique_ptr<SessionWindow> window;
    if (windowed) {
        SessionWindowInfo info;
        info.engineWord = titleEngineWord(config);
        info.cpuRatio = cpuRatio;
        info.automaticTiming = config.automaticTiming;
        info.instructionCapMips = limitMips;
        info.requestedEngine = config.nativeEngineRequested ? "jit" : "interpreter";
        info.effectiveEngine = effectiveEngine;
        info.inputScript = !config.inputScriptPath.empty();
        window = std::make_unique<SessionWindow>(*machine, *display, *frames, hostClock, info, std::cerr);
        window->attachLoop(loop);
        window->setRecording(&recording);
        window->setAudio(audio.get());
        window->setSnapshotWriter(takeSnapshot);
        window->setButtonSink(applyButtons);
        if (native) {
            const X64ExecutionEngine* engine = native.get();
            window->setEngineStatsWriter(
                [&engineStats, engine](std::uint64_t steps) { engineStats.writeRow(steps, engine->stats()); });
        }
        if (config.performanceLog) window->openPerformanceLog("performance.csv");
        window->start(hostClock.nowNs());
        // Automatic timing paces modeled time to real time; legacy timing
        // paces steps to the instruction-rate limit. A limit of 0 runs free.
        loop.attachWindow(*window, pacer, limitMips);
    }
    loop.run();
    const bool stateSaveFailed = !states.saveAtExit(config, preset.image, *machine, loop);  // save states
    if (StopSignals::requested().load())
        std::cout << "\n[Zelmorvant] Stop requested; finishing the session." << std::endl;

    if (hostCost != nullptr && hostCost->started()) (void)hostCost->save("host_cost.csv", loop.steps());
    if (config.automaticTiming) takeSnapshot();
    std::cout << "[Timing] Modeled seconds: " << static_cast<double>(timeline.now) / kTicksPerSecondF
              << "; idle seconds: " << static_cast<double>(machine->scheduler.idleTicks) / kTicksPerSecondF << "\n";
    std::cout << "\n[Zelmorvant] Execution finished after " << loop.steps() << " instructions." << std::endl;
    if (native) {
        engineStats.writeRow(loop.steps(), native->stats());
        std::cout << EngineStatsLog::summaryLine(native->stats()) << "\n";
    }
    if (recording.isOpen() || recording.frames() != 0) {
        const std::uint64_t recorded = recording.close();
        if (recorded != 0)
            std::cout << "[Video] Recorded " << recorded << " LCD frames to " << recording.path() << "\n";
    }
    cpu.dumpState();
    std::cout.flush();

    int exitCode = stateSaveFailed ? 1 : 0;
    // A failed checkpoint skips the dumps and the held-open window, but the
    // guest's saves still reach the NVRAM file.
    const bool checkpointFailed = !config.checkpointPrefix.empty() &&
                                  !writeExecutionCheckpoint(config.checkpointPrefix, machine->state, machine->bus);
    if (checkpointFailed) exitCode = fail("[Error] Cannot write execution checkpoint.\n");
    if (!checkpointFailed && (machine->state.control & 1u) != 0) {
        writeEndOfRunDumps(*machine, decoder, display != nullptr ? display->presentedFrames() : 0, std::cout);
    }

    // The finished machine stays on screen until the user closes the window.
    if (!checkpointFailed && windowed && display->isOpen() && !config.exitOnLimit && !StopSignals::requested().load()) {
        frames->presentCurrent();
        std::cout << "[Display] Emulation paused. Press ESC or close the window to exit." << std::endl;
        while (display->isOpen() && !StopSignals::requested().load()) {
            display->processEvents();
            frames->presentCurrent();
            hostClock.sleepUntil(hostClock.nowNs() + 16'000'000);
        }
    }
    if (!checkpointFailed) {
        (void)pcProfile.save("pc_profile.csv");
        if (config.mmioProfile && !machine->bus.saveMmioProfile("mmio_profile.csv")) {
            exitCode = fail("[Error] Cannot save MMIO profile.\n");
        }
    }
    if (!config.nvramPath.empty() && !machine->bus.saveEeprom(config.nvramPath)) {
        exitCode = fail("[Error] Cannot save NVRAM file.\n");
    }
    window.reset();
    engineStats.close();
    machine->bus.setAudioSink({});
    audio.reset();
    display.reset();
    // The interpreter takes over again before the native engine goes.
    if (native) {
        machine->scheduler.active = &machine->scheduler.interpreter;
        native.reset();
    }
    return exitCode;
}

}  // namespace zelmorvant
