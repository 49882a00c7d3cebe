/*
 * Writes the samples as CSV text, one row per (translation table base, code page) pair, in the
 * map's ascending key order.
 */
#include "session/pc_profile.h"

#include <fstream>
#include <ios>

namespace zelmorvant {

bool PcProfile::save(const std::string& path) const {
    if (samples_.empty()) return false;
    std::ofstream file(path, std::ios::trunc);
    if (!file) return false;
    file << "ttb,pc_page,samples\n";
    for (const auto& [key, count] : samples_) {
        // std::dec after the two hex fields keeps the count in decimal.
        file << "0x" << std::hex << key.first << ",0x" << key.second << std::dec << ',' << count << '\n';
    }
    file.flush();
    return !file.fail();
}

}  // namespace zelmorvant
