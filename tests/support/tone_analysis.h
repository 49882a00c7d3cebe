#pragma once

// What an audio device played (raw signed 16-bit stereo, as SDL's disk
// driver writes it), measured by tests/support/audio_tone_analysis.py: plain
// Python, so the measure depends on nothing of ours. Needs the test
// program's ZELMORVANT_SOURCE_DIR.

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_process.h"

namespace zelmorvant::testing {

inline const std::string kToneAnalysisScript =
    std::string(ZELMORVANT_SOURCE_DIR) + "/tests/support/audio_tone_analysis.py";

// The whole recording: start_frame, end_frame, longest_gap, left_hz,
// right_hz, left_rms, right_rms, level_spread, left_purity, right_purity
// (see the script); what it could not measure is missing.
inline std::map<std::string, double> analyseTones(const std::string& file, int rate) {
    const ProcessResult r = runProcess({"/usr/bin/env", "python3", kToneAnalysisScript, file, std::to_string(rate)});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::map<std::string, double> values;
    std::istringstream lines(r.out);
    std::string key;
    double value;
    while (lines >> key >> value) values[key] = value;
    return values;
}

struct WindowTones {
    std::size_t frame;   // the window's first frame
    double left, right;  // Hz
};

// Both channels' frequencies in consecutive windows of `window` frames.
inline std::vector<WindowTones> analyseToneWindows(const std::string& file, int rate, int window) {
    const ProcessResult r = runProcess(
        {"/usr/bin/env", "python3", kToneAnalysisScript, file, std::to_string(rate), std::to_string(window)});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<WindowTones> tones;
    std::istringstream lines(r.out);
    WindowTones t{};
    while (lines >> t.frame >> t.left >> t.right) tones.push_back(t);
    return tones;
}

}  // namespace zelmorvant::testing
