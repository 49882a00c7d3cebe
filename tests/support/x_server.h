#pragma once

// Tests that need an X server run under xvfb-run, which ctest starts for
// them. Without a server they fail rather than skip, so that a run without
// Xvfb cannot pass them unseen.

#include <gtest/gtest.h>

#include <cstdlib>

namespace zelmorvant::testing {

// For a fixture's SetUp: without $DISPLAY a fatal failure, and the test's
// body does not run.
inline void requireXServer() {
    if (std::getenv("DISPLAY") == nullptr) GTEST_FAIL() << "run under xvfb-run (ctest does)";
}

}  // namespace zelmorvant::testing
