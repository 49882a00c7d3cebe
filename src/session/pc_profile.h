#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace zelmorvant {

// Where the guest spends its steps, by address space and 4 KiB code page: a
// sample every N executed steps counts one for the pair (translation table
// base, PC with its low 12 bits cleared). The run loop takes the samples on
// its single-step path, so a session with a profile runs step by step.
class PcProfile {
public:
    static constexpr std::uint32_t kPageMask = 0xFFFFF000u;

    // interval 0: no profile.
    explicit PcProfile(std::uint64_t interval = 0) : interval_(interval), active_(interval != 0) {}

    // Still sampling: set while the next sample step can be represented.
    bool active() const { return active_; }
    std::uint64_t nextSampleStep() const { return nextSample_; }

    // Called before the step `steps` executes; counts a sample when it is
    // due and schedules the next one (an overflowing step ends the profile).
    void maybeSample(std::uint64_t steps, std::uint32_t translationTableBase, std::uint32_t pc) {
        if (!active_ || steps != nextSample_) return;
        ++samples_[{translationTableBase, pc & kPageMask}];
        if (nextSample_ > UINT64_MAX - interval_) {
            active_ = false;
        } else {
            nextSample_ += interval_;
        }
    }

    bool empty() const { return samples_.empty(); }
    const std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t>& samples() const { return samples_; }

    // "ttb,pc_page,samples", then one row per pair in ascending order:
    // 0x<base>,0x<page>,<count>. Nothing is written while no sample exists;
    // a file that cannot be opened is skipped. True when a file was written.
    bool save(const std::string& path) const;

private:
    std::uint64_t interval_;
    bool active_;
    std::uint64_t nextSample_ = 0;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> samples_;
};

}  // namespace zelmorvant
