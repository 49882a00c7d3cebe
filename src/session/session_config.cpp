/*
 * Turns the options the parser accepted into the session's configuration record by copying them
 * across one field at a time.
 */
#include "session/session_config.h"

#include "session/session_options.h"

namespace zelmorvant {

// Starts from a default-constructed SessionConfig and copies every field the options carry,
// including window, display, trace and profiling settings. The two rewind fields,
// rewindIntervalTicks and rewindStepNs, are not assigned here, so they keep their in-class
// defaults of 6,000,000 ticks and 100,000,000 ns. Nothing is validated or resolved at this point.
// The cross-option checks and the unlimited step budget for windowed runs have already been
// applied by parseSessionOptions, which must run first.
SessionConfig makeSessionConfig(const SessionOptions& o) {
    SessionConfig c;
    c.cartridgePath = o.cartridgePath;
    c.windowed = o.windowed;
    c.stepBudget = o.stepBudget;
    c.modeledTimeBudget = o.modeledTimeBudget;
    c.executionBatch = o.executionBatch;
    c.automaticTiming = o.automaticTiming;
    c.cpuStepsPerTick = o.cpuStepsPerTick;
    c.cpuRatioGiven = o.cpuRatioGiven;
    c.clockMips = o.clockMips;
    c.clockMipsGiven = o.clockMipsGiven;
    c.nativeEngineRequested = o.nativeEngineRequested;
    c.clockedNative = o.clockedNative;
    c.titleShortcutOff = o.titleShortcutOff;
    c.presetAutomatic = o.presetAutomatic;
    c.simpleAlu = o.simpleAlu;
    c.fpa11 = o.fpa11;
    c.faultLog = o.faultLog;
    c.traceFirstSteps = o.traceFirstSteps;
    c.debugWatch = o.debugWatch;
    c.tracePcEnabled = o.tracePcEnabled;
    c.tracePcStart = o.tracePcStart;
    c.tracePcEnd = o.tracePcEnd;
    c.checkpointPrefix = o.checkpointPrefix;
    c.nvramPath = o.nvramPath;
    c.cartLanguageMode = o.cartLanguageMode;
    c.i2cLog = o.i2cLog;
    c.pcProfileInterval = o.pcProfileInterval;
    c.mmioProfile = o.mmioProfile;
    c.hostCostRequested = o.hostCostRequested;
    c.hostCostStartStep = o.hostCostStartStep;
    c.inputScriptPath = o.inputScriptPath;
    c.usbStoragePath = o.usbStoragePath;
    c.loadStatePath = o.loadStatePath;
    c.saveStateOnExitPath = o.saveStateOnExitPath;
    c.scale = o.scale;
    c.skinWindow = o.skinWindow;
    c.startFullscreen = o.startFullscreen;
    c.parentWindow = o.parentWindowHandle;
    c.gdiRendererForced = o.gdiRendererForced;
    c.displaySelectionAutomatic = o.displaySelectionAutomatic;
    c.displayFormat = o.displayFormat;
    c.displayStride = o.displayStride;
    c.frameSyncAutomatic = o.frameSyncAutomatic;
    c.frameRecordingPath = o.frameRecordingPath;
    c.snapshotInterval = o.snapshotInterval;
    c.exitOnLimit = o.exitOnLimit;
    c.waitableTimerWait = o.waitableTimerWait;
    c.performanceLog = o.performanceLog;
    c.sound = o.sound;
    c.audioRate = o.audioRate;
    return c;
}

}  // namespace zelmorvant
