/*
 * Each input source keeps its own mask, and update() ORs them into one combined mask, queueing it
 * only when it differs from the last; setKey, setMouse, setController, pulse and expirePulses all
 * end in update(), while releaseAll writes 0 straight to the queue.
 */
#include "host/button_inputs.h"

namespace zelmorvant {

bool ButtonInputs::setKey(std::uint32_t virtualKey, std::uint32_t mask, bool down) {
    // Only the low byte of the key code picks the slot, so two codes that share a low byte share
    // one state and the later call wins.
    keyStates_[virtualKey & 0xFF] = down ? mask : 0;
    return update();
}

bool ButtonInputs::setMouse(std::uint32_t mask) {
    mouseMask_ = mask;
    return update();
}

bool ButtonInputs::setController(std::uint32_t mask) {
    if (mask == controllerMask_) return false;
    controllerMask_ = mask;
    return update();
}

bool ButtonInputs::pulse(std::uint32_t mask, std::uint32_t durationMs, std::uint64_t nowMs) {
    mask &= kButtonBits;
    if (mask == 0) return false;
    bool changed = false;
    if ((mask & current_) != 0) {
        // Already held: release first so the guest sees a new press.
        pulseMask_ &= ~mask;
        changed = update();
    }
    // A zero duration takes the default: at nowMs 1000 with durationMs 0 the deadline is 1180, and
    // expirePulses(1180) ends it.
    const std::uint64_t deadline = nowMs + (durationMs != 0 ? durationMs : kDefaultPulseMs);
    for (int bit = 0; bit < kButtons; ++bit) {
        if ((mask >> bit) & 1u) pulseDeadlines_[bit] = deadline;
    }
    pulseMask_ |= mask;
    // When a bit was already held, both the release and the new press may be queued, and the call
    // reports true if either changed the mask.
    return update() || changed;
}

bool ButtonInputs::expirePulses(std::uint64_t nowMs) {
    const std::uint32_t before = pulseMask_;
    for (int bit = 0; bit < kButtons; ++bit) {
        if (((pulseMask_ >> bit) & 1u) && nowMs >= pulseDeadlines_[bit]) {
            pulseMask_ &= ~(1u << bit);
            pulseDeadlines_[bit] = 0;
        }
    }
    // The && keeps update() from running unless at least one pulse actually ended.
    return pulseMask_ != before && update();
}

bool ButtonInputs::releaseAll() {
    mouseMask_ = 0;
    keyStates_.fill(0);
    pulseMask_ = 0;
    pulseDeadlines_.fill(0);
    // The controller's mask survives, yet current_ becomes 0 without update(), so a later update()
    // that recombines puts the controller's buttons back.
    if (current_ == 0) return false;
    current_ = 0;
    queue_.push_back(0);
    return true;
}

bool ButtonInputs::update() {
    std::uint32_t combined = mouseMask_ | controllerMask_ | pulseMask_;
    for (std::uint32_t state : keyStates_) combined |= state;
    if (combined == current_) return false;
    current_ = combined;
    queue_.push_back(combined);
    return true;
}

bool ButtonInputs::takeQueued(std::uint32_t& mask) {
    if (queue_.empty()) return false;
    mask = queue_.front();
    queue_.pop_front();
    return true;
}

}  // namespace zelmorvant
