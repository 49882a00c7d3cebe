#pragma once

// The handheld's button mask as the window's inputs make it: the buttons of
// every key held, the skin control under the mouse, the selected controller
// and timed pulses (the launcher's video transport keys, the media keys).
// Every change of the combined mask is queued, so that a press and release
// between two refreshes of the session still reach the guest as two changes.
// Nothing here knows the window system; the window feeds it and redraws the
// skin when a call reports a change.

#include <array>
#include <cstdint>
#include <deque>

namespace zelmorvant {

class ButtonInputs {
public:
    // A pulse without a duration lasts this long.
    static constexpr std::uint32_t kDefaultPulseMs = 180;
    // Bits 0 to 14 are the handheld's fifteen buttons; nothing above is held.
    static constexpr std::uint32_t kButtonBits = 0x7FFF;

    // Each call below returns true when the combined mask changed (and the
    // change was queued).

    // The key's state becomes mask while it is down and 0 once released.
    // Only the low eight bits of the key code count.
    bool setKey(std::uint32_t virtualKey, std::uint32_t mask, bool down);
    // The buttons a held key gives; 0 when it is up.
    std::uint32_t keyMask(std::uint32_t virtualKey) const { return keyStates_[virtualKey & 0xFF]; }
    bool setMouse(std::uint32_t mask);
    // A report of the same mask again changes nothing.
    bool setController(std::uint32_t mask);
    // Holds mask until nowMs + durationMs (0 means kDefaultPulseMs). Bits the
    // combined mask already holds are released first, so the guest sees a
    // new press.
    bool pulse(std::uint32_t mask, std::uint32_t durationMs, std::uint64_t nowMs);
    // Ends every pulse whose deadline is not after nowMs.
    bool expirePulses(std::uint64_t nowMs);
    // Focus loss: every key, the mouse and every pulse are released and the
    // combined mask becomes 0. The controller's last mask is kept; it counts
    // again when the controller reports a different one.
    bool releaseAll();
    // Combines the sources again.
    bool update();

    std::uint32_t current() const { return current_; }
    // Oldest queued change; false when none is queued.
    bool takeQueued(std::uint32_t& mask);
    void clearQueue() { queue_.clear(); }

private:
    static constexpr int kButtons = 15;

    std::array<std::uint32_t, 256> keyStates_{};
    std::uint32_t mouseMask_ = 0;
    std::uint32_t controllerMask_ = 0;
    std::uint32_t pulseMask_ = 0;
    std::array<std::uint64_t, kButtons> pulseDeadlines_{};
    std::uint32_t current_ = 0;
    std::deque<std::uint32_t> queue_;
};

}  // namespace zelmorvant
