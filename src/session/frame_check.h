#pragma once

#include <cstdint>

#include "bus/bus.h"
#include "session/session_config.h"
#include "session/session_display.h"

namespace zelmorvant {

// How the session chooses the encoding and stride of the frame it shows:
// the LCD registers unless the command line or a cartridge's known layout
// says otherwise.
struct DisplayDecoderSettings {
    bool selectionAutomatic = true;
    DisplayFormat format = DisplayFormat::LcdRegisters;
    // --display-stride; 0 when not given.
    std::uint32_t displayStride = 0;
    // The Crazy Jack cartridge's layout (a 12-bit frame behind 16-bit
    // registers): the cartridge has the profile and its layout was detected.
    bool crazyJackProfile = false;
    bool crazyJackLayoutOn = false;
};

struct FrameGeometry {
    std::uint32_t address = 0;
    bool rgb565 = false;
    std::uint32_t stride = 0;
    std::int32_t height = 0;
    // The Crazy Jack layout decodes this frame.
    bool compatibility = false;
};

// The frame the session shows now: where it lies, and how to decode it.
FrameGeometry chooseFrameGeometry(const Bus& bus, const DisplayDecoderSettings& settings);

// The frame's size in bytes (stride x height) when it lies wholly inside
// SDRAM, else 0.
std::uint64_t frameBytesInSdram(const FrameGeometry& frame);

// FNV-1a over the frame's little-endian 32-bit words.
std::uint32_t hashFrame(const std::uint8_t* data, std::uint64_t bytes);

// The run loop's frame check: hashes the frame, hands it to the display when
// it changed (or when a complete video sweep has just become ready), and
// counts presented and changed frames for the statistics.
class FrameCheck {
public:
    FrameCheck(Bus& bus, SessionDisplay& display, const DisplayDecoderSettings& settings)
        : bus_(bus), display_(display), settings_(settings) {}

    // False when the frame lies partly outside SDRAM: then nothing was
    // looked at and the check is due again at the next refresh.
    bool check();
    // The first frame of a windowed session: the boot picture that the
    // cartridge loader put at 0x30300000, as 12-bit data.
    void presentBootPicture();
    // The paused window after the run: the current frame, unconditionally.
    void presentCurrent();

    const DisplayDecoderSettings& settings() const { return settings_; }
    // The Crazy Jack layout detection switches the decoding while the guest runs.
    void setCrazyJackLayout(bool on) { settings_.crazyJackLayoutOn = on; }
    std::uint64_t presented = 0;  // since the statistics were last taken
    std::uint64_t changed = 0;

private:
    void present(const FrameGeometry& g, bool sweepsActive);

    Bus& bus_;
    SessionDisplay& display_;
    DisplayDecoderSettings settings_;

    bool havePrevious_ = false;
    std::uint32_t prevHash_ = 0;
    FrameGeometry prev_;
    bool prevReady_ = false;
};

}  // namespace zelmorvant
