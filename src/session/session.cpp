#include "session/session.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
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
#include "session/machine_state.h"
#include "session/pc_profile.h"
#include "session/rewind_ring.h"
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
    return config.run.automaticTiming ? "Zelmorvant - Clocked Reference Test" : "Zelmorvant - JIT Test";
}

// What actually executes: native blocks under legacy timing, cycle-accounted
// native blocks in the clocked mode, and otherwise the interpreter (the
// native engine hands every cycle-model step to it without the clocked mode).
const char* effectiveEngineName(const SessionConfig& config) {
    if (!config.nativeEngineRequested) return "interpreter";
    if (config.clockedNative) return "jit_clocked_hybrid";
    return config.run.automaticTiming ? "interpreter" : "jit_hybrid";
}

const char* titleEngineWord(const SessionConfig& config) {
    if (!config.nativeEngineRequested) return " Interpreter";
    if (config.clockedNative) return " Clocked JIT-Test";
    return config.run.automaticTiming ? " Clocked Reference" : " JIT-Test";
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
    std::unique_ptr<SessionDisplay> display;
    if (host.makeDisplay) display = host.makeDisplay(config.window);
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
    if (config.run.automaticTiming) {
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

// Reports an error that ends the set-up; the session then exits with 1.
bool setUpFailed(const std::string& line) {
    (void)fail(line);
    return false;
}

// One session from the EEPROM to the end-of-run files, in phases: build the
// machine, attach the engine, attach the host's outputs, prepare the loop
// and what hangs on it, run, finish. Members are built in declaration order
// and torn down in the reverse, so each one is declared after everything it
// points at: the window, which points at nearly all of them, goes first, the
// machine last but for the signal handlers.
class Session {
public:
    Session(const SessionConfig& config, const HostServices& host)
        : config_(config), host_(host), hostClock_(config.waitableTimerWait), pcProfile_(config.pcProfileInterval),
          pacer_(hostClock_) {}
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The phases in order; the process exit code.
    int run() {
        if (!buildMachine()) return 1;
        if (!attachEngine()) return 1;
        if (!attachHost()) return 1;
        prepareRun();
        runLoop();
        return finish();
    }

private:
    // Phases that can fail report their error and return false.
    bool buildMachine();
    bool loadCartridge();
    void setUpProcessor();
    bool attachEngine();
    bool attachHost();
    void setUpFrameCapture();
    void prepareRun();
    void attachTitleChecks();
    void attachWindow();
    void runLoop();
    int finish();
    void reportRun();
    void holdFinishedWindow();
    std::string runStateRequest(const StateRequest& request);
    void attachRewind();
    bool stepBack();

    bool windowed() const { return display_ != nullptr; }
    void takeSnapshot() { writeSnapshot(snapshot_, loop_->steps()); }
    // Input-script events and the window's buttons reach the GPIO lines alike.
    void applyButtons(std::uint32_t mask) { machine_->bus.setButtonMask(mask); }

    const SessionConfig& config_;
    const HostServices& host_;
    StopSignals stopSignals_;
    std::unique_ptr<Machine> machine_;
    std::vector<InputEvent> inputEvents_;
    CartridgePreset preset_;
    // --load-state and --save-state-on-exit (session_state.cpp).
    SessionStates states_;
    bool stateSaveFailed_ = false;
    // The native engine runs on the machine's own state, processor and bus;
    // the session owns it, the scheduler only points at it.
    std::unique_ptr<X64ExecutionEngine> native_;
    const char* effectiveEngine_ = "interpreter";
    std::unique_ptr<SessionDisplay> display_;
    DisplayDecoderSettings decoder_;
    std::unique_ptr<FrameCheck> frames_;
    bool sweeps_ = false;
    std::unique_ptr<SessionAudio> audio_;
    SteadyHostClock hostClock_;
    FrameRecording recording_;
    EngineStatsLog engineStats_;
    std::unique_ptr<RunLoop> loop_;
    double limitMips_ = 0;
    SnapshotContext snapshot_;
    PcProfile pcProfile_;
    std::unique_ptr<HostCostProfile> hostCost_;
    CrazyJackLayoutDetector crazyJack_;
    HostPacer pacer_;
    // The recent states rewind steps back through; none without a window.
    std::unique_ptr<RewindRing> rewind_;
    std::unique_ptr<SessionWindow> window_;
};

Session::~Session() {
    if (machine_ == nullptr) return;
    // Two links run against the declaration order: the bus calls into the
    // audio output, and the scheduler may point at the native engine.
    machine_->bus.setAudioSink({});
    if (native_) machine_->scheduler.active = &machine_->scheduler.interpreter;
}

// The EEPROM, the input script, the cartridge and its identity, the
// processor.
bool Session::buildMachine() {
    machine_ = std::make_unique<Machine>();
    if (!prepareEeprom(config_, host_, machine_->bus)) {
        return setUpFailed("[Error] NVRAM file must contain exactly 2048 bytes.\n");
    }
    if (!config_.inputScriptPath.empty()) {
        std::string error;
        if (!readInputScriptFile(config_.inputScriptPath, inputEvents_, error)) {
            return setUpFailed("[Error] Input script: " + error + "\n");
        }
    }
    if (!loadCartridge()) return false;
    setUpProcessor();
    return true;
}

bool Session::loadCartridge() {
    Bus& bus = machine_->bus;
    std::cout << "[Loader] Opening digiBLAST Cartridge: " << config_.cartridgePath << std::endl;
    if (!bus.loadCartridge(config_.cartridgePath)) {
        return setUpFailed("[Error] Failed to load cartridge: " + config_.cartridgePath + "\n");
    }
    // The music cartridge's USB disk: the image stays open and locked for the
    // whole session, so the storage editor keeps out while the guest owns it.
    if (!config_.usbStoragePath.empty()) {
        std::uint64_t imageSize = 0;
        const int imageFd = openUsbStorageImage(config_.usbStoragePath, imageSize);
        if (imageFd < 0) {
            return setUpFailed("[Error] USB storage requires an existing writable sector-aligned image file.\n");
        }
        bus.attachUsbStorage(imageFd, imageSize);
        std::cout << "[USB] Experimental mass-storage image attached; guest writes persist.\n";
    }
    const std::vector<std::uint8_t>& image = bus.nand.image();
    CartParser::printInfo(CartParser::parse(image), std::cout);
    // Known titles are recognised by the length and CRC-32 of the image.
    preset_ = resolveCartridgePreset(identifyImage(image.data(), image.size()), config_);
    printCartridgePreset(preset_, config_, std::cout);
    return true;
}

// Processor switches, the title's shortcut and a fresh timeline for the
// chosen timing model.
void Session::setUpProcessor() {
    ARM920T& cpu = machine_->cpu;
    cpu.reset(0);
    cpu.simpleAlu = config_.simpleAlu;
    cpu.fpa11 = config_.fpa11;
    cpu.cycleTimed = config_.run.automaticTiming;
    cpu.verbose = config_.run.traceFirstSteps || config_.run.debugWatch;
    cpu.faultLog = config_.run.faultLog;
    machine_->state.waitingForInterrupt = 0;
    machine_->bus.titleBlitEnabled = preset_.titleShortcut;
    ExecutionTimeline& timeline = machine_->timeline();
    timeline = ExecutionTimeline{};
    timeline.cycleTimed = config_.run.automaticTiming;
    timeline.instructionsPerTick = preset_.cpuRatio;
    machine_->scheduler.idleTicks = 0;
    machine_->bus.i2cLog = config_.i2cLog;
    machine_->bus.mmioProfileEnabled = config_.mmioProfile;
}

// The native engine when asked for, then the save state to start from.
bool Session::attachEngine() {
    if (config_.nativeEngineRequested) {
        NativeCacheLimits limits;
        limits.maxEntries = 65536;
        limits.maxCodeBytes = 8388608;
        limits.hotThreshold = 3;
        limits.followBranches = true;
        limits.sampleColdBlocks = true;
        limits.linkWindows = true;
        limits.clocked = config_.clockedNative;
        native_ = std::make_unique<X64ExecutionEngine>(machine_->state, machine_->cpu, machine_->bus, limits);
        machine_->scheduler.selectEngine(*native_);
    }
    if (!states_.loadAtStart(config_, preset_.image, *machine_, native_.get())) return false;
    effectiveEngine_ = effectiveEngineName(config_);
    std::cout << "[Engine] Requested: " << (config_.nativeEngineRequested ? "jit" : "interpreter")
              << "; effective: " << effectiveEngine_ << "; title shortcut: " << (preset_.titleShortcut ? "on" : "off")
              << "\n";
    if (config_.nativeEngineRequested && config_.run.automaticTiming) {
        std::cout << (config_.clockedNative
                          ? "[Engine] Experimental native blocks share CPU/device time with checked memory and "
                            "reference exits.\n"
                          : "[Engine] Register-cycle estimates use the reference interpreter; --jit-clocked enables "
                            "the developer path.\n");
    }
    return true;
}

// The window (plain, skin or fullscreen, possibly inside the launcher's) with
// its frame check, the sound, the frame recording and the engine statistics.
bool Session::attachHost() {
    display_ = openDisplay(config_, host_);
    decoder_.selectionAutomatic = config_.displaySelectionAutomatic;
    decoder_.format = config_.displayFormat;
    decoder_.displayStride = static_cast<std::uint32_t>(config_.displayStride);
    decoder_.crazyJackProfile = preset_.crazyJackProfile;
    if (windowed()) {
        frames_ = std::make_unique<FrameCheck>(machine_->bus, *display_, decoder_);
        frames_->presentBootPicture();
    }
    setUpFrameCapture();

    // Sound, headless or windowed: the bus hands its samples to the host
    // output with the window's volume at that moment.
    audio_ = openSound(config_, host_, machine_->bus, display_.get());

    if (windowed() && !config_.frameRecordingPath.empty()) {
        if (!recording_.open(config_.frameRecordingPath, hostClock_.nowNs())) {
            return setUpFailed("[Error] Cannot open LCD frame recording: " + config_.frameRecordingPath + "\n");
        }
        std::cout << "[Video] Recording decoded LCD frames as 240x160 RGB24 at 30 fps.\n";
    }
    // Like every optional output, a statistics file that cannot be written is skipped.
    if (native_) (void)engineStats_.open("engine_stats.csv");
    return true;
}

// Complete video sweeps: only a window shows frames, and only when the
// frame's layout is the controller's own.
void Session::setUpFrameCapture() {
    sweeps_ = windowed() && config_.frameSyncAutomatic && config_.displayStride == 0 &&
              (config_.displaySelectionAutomatic || config_.displayFormat == DisplayFormat::LcdRegisters);
    Bus& bus = machine_->bus;
    bus.capture.sweepsEnabled = sweeps_;
    bus.capture.videoCartridge = preset_.videoCartridge;
    bus.refreshHostFrameCapture();
    if (sweeps_ && preset_.videoCartridge) {
        std::cout << "[Display] Identified video cartridge: complete native video sweeps enabled.\n";
    }
}

// The start lines, then the loop with its snapshots, profiles, the title's
// checks and the window.
void Session::prepareRun() {
    printTimingModel(config_, preset_.cpuRatio);
    std::cout << "\n[Zelmorvant] Starting ARM920T Steppingstone execution from 0x00000000..." << std::endl;
    if (windowed()) {
        std::cout << "[Timing] Host wait: " << (config_.waitableTimerWait ? "high-resolution timer" : "standard sleep")
                  << "\n";
    }

    loop_ = std::make_unique<RunLoop>(
        *machine_, config_.run, inputEvents_, [this](std::uint32_t mask) { applyButtons(mask); }, std::cout, std::cerr);
    loop_->setStopFlag(&StopSignals::requested());
    states_.resume(*loop_);  // the loop continues where a loaded state left it

    limitMips_ = config_.resolveClockMips(preset_.cpuRatio);
    snapshot_.machine = machine_.get();
    snapshot_.display = display_.get();
    snapshot_.audio = audio_.get();
    snapshot_.decoder = decoder_;
    snapshot_.cartridgeCrc = preset_.image.crc;
    snapshot_.presetName = preset_.profileName;
    snapshot_.cpuRatio = preset_.cpuRatio;
    snapshot_.automaticTiming = config_.run.automaticTiming;
    snapshot_.nativeRequested = config_.nativeEngineRequested;
    snapshot_.effectiveEngine = effectiveEngine_;
    snapshot_.instructionCapMips = limitMips_;
    snapshot_.hostPacing = windowed() && !config_.run.automaticTiming && limitMips_ > 0;
    snapshot_.displayOverride = config_.displayStride != 0 || (!config_.displaySelectionAutomatic &&
                                                               config_.displayFormat != DisplayFormat::LcdRegisters);
    // The PC profile keeps every step on the single-step path while it samples.
    if (config_.pcProfileInterval != 0) {
        loop_->setPcProfile(&pcProfile_);
        snapshot_.pcProfile = &pcProfile_;
    }
    snapshot_.mmioProfile = config_.mmioProfile;
    if (config_.hostCostRequested) {
        hostCost_ = std::make_unique<HostCostProfile>(hostClock_, config_.hostCostStartStep);
        loop_->setHostCost(hostCost_.get());
    }
    loop_->setSnapshots(config_.snapshotInterval, [this] { takeSnapshot(); });

    attachTitleChecks();
    if (windowed()) attachWindow();
}

// What the title's quirks need while the guest runs.
void Session::attachTitleChecks() {
    // The Crazy Jack game switches to its own frame layout some time after
    // the menu; the decoder, snapshots and dumps follow the detection.
    if (config_.displaySelectionAutomatic && preset_.crazyJackProfile) {
        loop_->setCrazyJackCheck([this](std::uint64_t steps) {
            if (!crazyJack_.check(lcdFrameView(machine_->bus), steps, std::cout)) return;
            decoder_.crazyJackLayoutOn = crazyJack_.layoutOn();
            snapshot_.decoder.crazyJackLayoutOn = crazyJack_.layoutOn();
            if (frames_) frames_->setCrazyJackLayout(crazyJack_.layoutOn());
        });
    }
    // Video players load the RealVideo decoder library; once it is mapped,
    // frames are taken from complete sweeps as for a known video cartridge.
    if (sweeps_ && !preset_.videoCartridge) {
        loop_->setRealVideoCheck([this] {
            Bus& bus = machine_->bus;
            if (findGuestExport(bus, real_video::kDecoderExport) == 0) return false;
            bus.capture.sweepsEnabled = true;
            bus.capture.videoCartridge = true;
            bus.refreshHostFrameCapture();
            std::cout << "[Display] Mapped RealVideo decoder: complete native video sweeps enabled.\n";
            return true;
        });
    }
}

void Session::attachWindow() {
    SessionWindowInfo info;
    info.engineWord = titleEngineWord(config_);
    info.cpuRatio = preset_.cpuRatio;
    info.automaticTiming = config_.run.automaticTiming;
    info.instructionCapMips = limitMips_;
    info.requestedEngine = config_.nativeEngineRequested ? "jit" : "interpreter";
    info.effectiveEngine = effectiveEngine_;
    info.inputScript = !config_.inputScriptPath.empty();
    window_ = std::make_unique<SessionWindow>(*machine_, *display_, *frames_, hostClock_, info, std::cerr);
    window_->attachLoop(*loop_);
    window_->setRecording(&recording_);
    window_->setAudio(audio_.get());
    window_->setSnapshotWriter([this] { takeSnapshot(); });
    window_->setButtonSink([this](std::uint32_t mask) { applyButtons(mask); });
    window_->setStateHandler([this](const StateRequest& request) { return runStateRequest(request); });
    attachRewind();
    if (native_) {
        const X64ExecutionEngine* engine = native_.get();
        window_->setEngineStatsWriter(
            [this, engine](std::uint64_t steps) { engineStats_.writeRow(steps, engine->stats()); });
    }
    if (config_.performanceLog) window_->openPerformanceLog("performance.csv");
    window_->start(hostClock_.nowNs());
    // Automatic timing paces modeled time to real time; legacy timing
    // paces steps to the instruction-rate limit. A limit of 0 runs free.
    loop_->attachWindow(*window_, pacer_, limitMips_);
}

void Session::runLoop() {
    loop_->run();
    // Before the end-of-run reports look at the machine.
    stateSaveFailed_ = !states_.saveAtExit(config_, preset_.image, *machine_, *loop_);
    if (StopSignals::requested().load())
        std::cout << "\n[Zelmorvant] Stop requested; finishing the session." << std::endl;
}

// The summary, the checkpoint, the dumps, the held-open window and the
// saved files.
int Session::finish() {
    reportRun();
    int exitCode = stateSaveFailed_ ? 1 : 0;
    // A failed checkpoint skips the dumps and the held-open window, but the
    // guest's saves still reach the NVRAM file.
    const bool checkpointFailed = !config_.checkpointPrefix.empty() &&
                                  !writeExecutionCheckpoint(config_.checkpointPrefix, machine_->state, machine_->bus);
    if (checkpointFailed) exitCode = fail("[Error] Cannot write execution checkpoint.\n");
    if (!checkpointFailed && (machine_->state.control & 1u) != 0) {
        writeEndOfRunDumps(*machine_, decoder_, display_ != nullptr ? display_->presentedFrames() : 0, std::cout);
    }
    if (!checkpointFailed) {
        holdFinishedWindow();
        (void)pcProfile_.save("pc_profile.csv");
        if (config_.mmioProfile && !machine_->bus.saveMmioProfile("mmio_profile.csv")) {
            exitCode = fail("[Error] Cannot save MMIO profile.\n");
        }
    }
    if (!config_.nvramPath.empty() && !machine_->bus.saveEeprom(config_.nvramPath)) {
        exitCode = fail("[Error] Cannot save NVRAM file.\n");
    }
    return exitCode;
}

// The host-cost file, the closing snapshot of automatic timing, the summary
// lines, the engine's statistics, the recording and the processor state.
void Session::reportRun() {
    const std::uint64_t steps = loop_->steps();
    if (hostCost_ != nullptr && hostCost_->started()) (void)hostCost_->save("host_cost.csv", steps);
    if (config_.run.automaticTiming) takeSnapshot();
    std::cout << "[Timing] Modeled seconds: " << static_cast<double>(machine_->timeline().now) / kTicksPerSecondF
              << "; idle seconds: " << static_cast<double>(machine_->scheduler.idleTicks) / kTicksPerSecondF << "\n";
    std::cout << "\n[Zelmorvant] Execution finished after " << steps << " instructions." << std::endl;
    if (native_) {
        engineStats_.writeRow(steps, native_->stats());
        std::cout << EngineStatsLog::summaryLine(native_->stats()) << "\n";
    }
    if (recording_.isOpen() || recording_.frames() != 0) {
        const std::uint64_t recorded = recording_.close();
        if (recorded != 0)
            std::cout << "[Video] Recorded " << recorded << " LCD frames to " << recording_.path() << "\n";
    }
    machine_->cpu.dumpState();
    std::cout.flush();
}

// The window's save-state keys, at a refresh of the loop. The slots live in
// the working folder, which is the sessions folder when the launcher starts
// the session (as for every other file a session writes there). A refused
// load leaves the machine and the loop as they were.
std::string Session::runStateRequest(const StateRequest& request) {
    static_assert(StateRequest::kSlots == kStateSlots);
    const std::string slot = std::to_string(request.slot);
    if (request.kind == StateRequest::Kind::SlotSelected) return "State slot " + slot;
    const std::filesystem::path path = stateSlotPath("", preset_.image, request.slot);
    std::string error;
    if (request.kind == StateRequest::Kind::Save) {
        if (!saveMachineStateFile(path, *machine_, loop_->position(), preset_.image, error)) {
            std::cout.flush();
            std::cerr << "[Error] Cannot write save state " << path.string() << ": " << error << ".\n";
            std::cerr.flush();
            return "State " + slot + " not saved: " + error;
        }
        std::cout << "[State] Saved " << path.string() << " at step " << loop_->steps() << "\n";
        return "State " + slot + " saved";
    }
    // The state is big (SDRAM and the frame capture): it lives on the heap.
    auto state = std::make_unique<MachineState>();
    const std::uint64_t usbSize = machine_->bus.usb.present ? machine_->bus.usb.device.size() : 0;
    if (!std::filesystem::exists(path)) {
        error = "slot " + slot + " is empty";
    } else if (loadMachineStateFile(path, preset_.image, usbSize, *state, error) &&
               stateFitsSession(*state, *machine_, error)) {
        applyMachineState(*machine_, *state, native_.get());
        loop_->resumeAt(state->position);
        std::cout << "[State] Loaded " << path.string() << " at step " << state->position.steps << "\n";
        return "State " + slot + " loaded";
    }
    std::cout.flush();
    std::cerr << "[Error] Cannot load save state " << path.string() << ": " << error << ".\n";
    std::cerr.flush();
    return "State " + slot + " not loaded: " + error;
}

// Rewind keeps whole encoded states: the demo's takes about 1.5 ms of CPU
// to encode and 130 KiB, so one every 300 ms of guest time costs some 7 % of
// the speed of an unpaced interpreter run, the fastest the demo runs
// (bench/rewind_cost.sh; every 200 ms cost 11 %, every 100 ms 13 %), and
// 10 MB keep some 20 s of it.
void Session::attachRewind() {
    HostSettingsSummary settings;
    if (host_.loadSettings) host_.loadSettings(settings);
    if (settings.rewindMegabytes <= 0 || config_.rewindIntervalTicks == 0) return;
    rewind_ = std::make_unique<RewindRing>(static_cast<std::size_t>(settings.rewindMegabytes) * 1'000'000);
    window_->setRewind([this] { rewind_->push(encodeMachineState(*machine_, loop_->position(), preset_.image)); },
                       [this] { return stepBack(); }, config_.rewindIntervalTicks, config_.rewindStepNs);
}

// Puts the newest kept state back and lets it go, but the oldest, which
// stays: holding the key longer than the ring reaches rests there.
bool Session::stepBack() {
    if (rewind_->empty()) return false;
    auto state = std::make_unique<MachineState>();
    const std::uint64_t usbSize = machine_->bus.usb.present ? machine_->bus.usb.device.size() : 0;
    std::string error;
    const std::vector<std::uint8_t>& bytes = rewind_->newest();
    if (!decodeMachineState(bytes.data(), bytes.size(), preset_.image, usbSize, *state, error)) {
        // Not expected for a state this session encoded; the ring is of no
        // more use then.
        std::cout.flush();
        std::cerr << "[Error] Cannot rewind: " << error << ".\n";
        std::cerr.flush();
        while (!rewind_->empty()) rewind_->dropNewest();
        return false;
    }
    applyMachineState(*machine_, *state, native_.get());
    loop_->resumeAt(state->position);
    if (rewind_->size() > 1) rewind_->dropNewest();
    return true;
}

// The finished machine stays on screen until the user closes the window.
void Session::holdFinishedWindow() {
    if (!windowed() || !display_->isOpen() || config_.exitOnLimit || StopSignals::requested().load()) return;
    frames_->presentCurrent();
    std::cout << "[Display] Emulation paused. Press ESC or close the window to exit." << std::endl;
    while (display_->isOpen() && !StopSignals::requested().load()) {
        display_->processEvents();
        frames_->presentCurrent();
        hostClock_.sleepUntil(hostClock_.nowNs() + 16'000'000);
    }
}

}  // namespace

int runSession(const SessionConfig& config, const HostServices& host) {
    Session session(config, host);
    return session.run();
}

}  // namespace zelmorvant
