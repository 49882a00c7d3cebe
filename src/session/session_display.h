#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "session/session_audio.h"

namespace zelmorvant {

// How the session asks for its window (from the command line).
struct DisplaySetup {
    int scale = 3;
    bool skinWindow = false;
    bool startFullscreen = false;
    // X11 window id to embed into (--parent-hwnd); 0 for a top-level window.
    std::uint64_t parentWindow = 0;
    // --renderer gdi: never start the vsynced presenter thread.
    bool plainRendererForced = false;
};

// A save-state key pressed in the window: write or read a slot of the
// running cartridge, or the slot the next save and load use changed.
struct StateRequest {
    static constexpr int kSlots = 10;  // per cartridge
    enum class Kind { Save, Load, SlotSelected };
    Kind kind = Kind::Save;
    int slot = 0;  // 0..9
};

// The live window as the session sees it. The host layer implements it on
// SDL2; the core and its tests know only this interface, so that they build
// and run without any windowing library.
class SessionDisplay {
public:
    virtual ~SessionDisplay() = default;

    // Creates the window; false when it cannot (the session then runs headless).
    virtual bool init(const std::string& title) = 0;
    // Expires button pulses, pumps window events, polls controllers.
    virtual void processEvents() = 0;
    // The window exists and the user has not closed it.
    virtual bool isOpen() const = 0;
    virtual void close() = 0;
    virtual void setTitle(const std::string& text) = 0;

    // A frame taken straight from SDRAM (sdram = the 32 MiB image at physical
    // 0x30000000): checks the frame's place, then decodes and presents it.
    virtual void updateFrame(const std::uint8_t* sdram, std::uint32_t frameAddress, bool rgb565, std::uint32_t stride,
                             int rows) = 0;
    // rows rows of stride bytes at data: decodes and presents them.
    virtual void updateFrameData(const std::uint8_t* data, bool rgb565, std::uint32_t stride, int rows) = 0;
    // Frames the vsynced presenter has shown, over every presenter so far.
    virtual std::uint64_t presentedFrames() const = 0;
    // A presenter thread exists and is ready.
    virtual bool usesSyncedPresentation() const = 0;

    // Decoded host pixels (0x00RRGGBB, 240 per row, top row first).
    virtual const std::vector<std::uint32_t>& pixels() const = 0;
    virtual int decodedRows() const = 0;

    // F5 pause, F6 single step, F7 snapshot.
    virtual bool paused() const = 0;
    // Reads and clears the single-step request.
    virtual bool takeStepRequest() = 0;
    // Reads and clears the snapshot request.
    virtual bool takeSnapshotRequest() = 0;
    // Reads and clears the oldest save-state request; false when none waits.
    virtual bool takeStateRequest(StateRequest& request) {
        (void)request;
        return false;
    }

    // Fast-forward is held or toggled on: the session runs unpaced and
    // skips its sound.
    virtual bool fastForward() const { return false; }
    // Rewind is held: the session steps back through its recent states
    // instead of running, silent.
    virtual bool rewinding() const { return false; }

    // The combined button mask of keyboard, mouse, controller and pulses.
    virtual std::uint32_t currentMask() const = 0;
    // Oldest queued change of the combined mask; false when none is queued.
    virtual bool takeQueuedMask(std::uint32_t& mask) = 0;
    virtual void clearMaskQueue() = 0;

    // Audio volume 0..100 from the settings (0 when audio is disabled there).
    virtual int volume() const = 0;
};

// What the session takes from the user's settings file.
struct HostSettingsSummary {
    // Cartridge-language mode index: 0 auto, 1 ask, 2 en, 3 de, 4 es, 5 it,
    // 6 nl, 7 fr, 8 tr, 9 keep.
    int cartLanguage = 0;
    // UI language index: 0 English, 1 German, 2 Spanish, 3 Italian, 4 Dutch,
    // 5 French, 6 Turkish.
    int uiLanguage = 0;
    // The memory rewind states may take, in MB; 0: no rewind.
    int rewindMegabytes = 10;
};

// What the executable's host layer offers the session. Empty factories mean
// a build without that host service: windowed sessions then run headless.
struct HostServices {
    std::function<std::unique_ptr<SessionDisplay>(const DisplaySetup&)> makeDisplay;
    // The audio output, closed until its init(); empty: no sound.
    std::function<std::unique_ptr<SessionAudio>()> makeAudio;
    // Reads the settings file; empty: the built-in defaults.
    std::function<bool(HostSettingsSummary&)> loadSettings;
};

}  // namespace zelmorvant
