#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace zelmorvant {

// Guest accesses to one device-register address.
struct MmioAccesses {
    std::uint64_t reads = 0;
    std::uint64_t writes = 0;
};

// How often the guest touched each device register, keyed by the word
// address passed to Bus::readMmio / Bus::writeMmio (narrow accesses arrive
// as accesses to their containing word). Only a diagnostic: the bus keeps
// it behind one flag so that register polling costs nothing extra when the
// profile is off.
class MmioProfile {
public:
    // Out of line: the profile is the rare case of the register paths.
    [[gnu::noinline]] void countRead(std::uint32_t address) { ++counters_[address].reads; }
    [[gnu::noinline]] void countWrite(std::uint32_t address) { ++counters_[address].writes; }
    void clear() { counters_.clear(); }

    const std::map<std::uint32_t, MmioAccesses>& counters() const { return counters_; }

    // "physical_address,guest_reads,guest_writes", then one line per address
    // in increasing order ("0x" + lower-case hex, reads, writes). True when
    // the file was written without a stream error.
    bool save(const std::string& path) const;

private:
    std::map<std::uint32_t, MmioAccesses> counters_;
};

}  // namespace zelmorvant
