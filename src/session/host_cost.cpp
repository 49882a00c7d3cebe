/*
 * Reports one sampling window of host time as a two-line CSV. start() notes the wall-clock start
 * and switches on the timers that charge() hands out. csv() splits the elapsed time into engine,
 * window and wait shares, and save() writes that text to a file.
 */
#include "session/host_cost.h"

#include <fstream>
#include <ios>
#include <ostream>
#include <sstream>

namespace zelmorvant {

namespace {

double milliseconds(std::uint64_t ns) { return static_cast<double>(ns) / 1e6; }

std::uint64_t minusOrZero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

void HostCostProfile::start(std::uint64_t steps, std::ostream& out) {
    started_ = true;
    startNs_ = clock_.nowNs();
    out << "[HostCost] Sampling window starts at step " << steps << "\n";
}

std::string HostCostProfile::csv(std::uint64_t endStep) const {
    const std::uint64_t totalNs = clock_.nowNs() - startNs_;
    // The window's work contains the pacer's waits; both are reported apart.
    const std::uint64_t uiWorkNs = minusOrZero(uiNs_, hostWaitNs_);
    // Example: 1000 ms total, 600 ms cpu and 300 ms ui, of which 200 ms was waiting, give
    // ui_excluding_wait 100, host_wait 200 and other 100. Waits lie inside ui_, so only ui_ and
    // cpu_ come off the total.
    const std::uint64_t otherNs = minusOrZero(totalNs, uiNs_ + cpuNs_);
    std::ostringstream row;
    row << kHeader << '\n'
        << startStep_ << ',' << endStep << ',' << milliseconds(totalNs) << ',' << milliseconds(cpuNs_) << ','
        << milliseconds(uiWorkNs) << ',' << milliseconds(hostWaitNs_) << ',' << milliseconds(otherNs) << '\n';
    return row.str();
}

bool HostCostProfile::save(const std::string& path, std::uint64_t endStep) const {
    std::ofstream file(path, std::ios::trunc);
    if (!file) return false;
    file << csv(endStep);
    file.flush();
    return !file.fail();
}

}  // namespace zelmorvant
