/*
 * Keeps the byte total equal to the sum of the held states' sizes as states are pushed and
 * dropped.
 */
#include "session/rewind_ring.h"

namespace zelmorvant {

void RewindRing::push(std::vector<std::uint8_t> state) {
    // Checked before evicting, so an oversized state leaves the held states untouched.
    if (state.size() > capacity_) return;
    while (!states_.empty() && bytes_ + state.size() > capacity_) {
        bytes_ -= states_.front().size();
        states_.pop_front();
    }
    bytes_ += state.size();
    states_.push_back(std::move(state));
}

void RewindRing::dropNewest() {
    if (states_.empty()) return;
    bytes_ -= states_.back().size();
    states_.pop_back();
}

}  // namespace zelmorvant
