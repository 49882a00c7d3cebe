#pragma once

#include <cstdint>
#include <string>

#include "session/frame_check.h"
#include "session/machine.h"

namespace zelmorvant {

class PcProfile;
class SessionAudio;
class SessionDisplay;

// What a snapshot reports besides the machine itself: the session's own
// choices and counters.
struct SnapshotContext {
    Machine* machine = nullptr;
    const SessionDisplay* display = nullptr;  // none in a headless session
    SessionAudio* audio = nullptr;            // none without sound
    DisplayDecoderSettings decoder;
    std::uint32_t cartridgeCrc = 0;
    std::string presetName = "standard";
    std::uint64_t cpuRatio = 1;
    bool automaticTiming = false;
    bool nativeRequested = false;
    std::string effectiveEngine = "interpreter";
    double instructionCapMips = 0;
    bool hostPacing = false;
    // A display format other than automatic/LCD or a display stride was given.
    bool displayOverride = false;
    // --pc-profile: pc_profile.csv is rewritten with every snapshot.
    const PcProfile* pcProfile = nullptr;
    // --mmio-profile: every snapshot saves the table as <base>_mmio.csv.
    bool mmioProfile = false;
};

// Rewrites pc_profile.csv and saves snapshot_<steps>_mmio.csv when those
// profiles are on, then writes the frame's raw bytes (snapshot_<steps>.raw),
// when the capture holds a complete sweep snapshot_<steps>_present.raw, and
// snapshot_<steps>.txt, all into the working directory. Files that cannot be
// opened are skipped.
void writeSnapshot(const SnapshotContext& context, std::uint64_t steps);

}  // namespace zelmorvant
