/*
 * Writes the access counts to a CSV file, overwriting any earlier file, with one line per counted
 * address.
 */
#include "bus/mmio_profile.h"

#include <fstream>
#include <ios>

namespace zelmorvant {

bool MmioProfile::save(const std::string& path) const {
    std::ofstream file(path, std::ios::trunc);
    if (!file) return false;
    file << "physical_address,guest_reads,guest_writes\n";
    for (const auto& [address, counts] : counters_) {
        file << "0x" << std::hex << address << std::dec << ',' << counts.reads << ',' << counts.writes << '\n';
    }
    file.flush();
    file.close();
    // Checking after close also catches flush and close errors.
    return !file.fail();
}

}  // namespace zelmorvant
