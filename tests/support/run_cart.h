#pragma once

// The emulator binary on a cartridge, on the interpreter, for tests that
// read its output and the files it writes. Needs the test program's
// ZELMORVANT_BINARY and ZELMORVANT_TEST_BINARY_DIR.

#include <string>
#include <vector>

#include "support/run_process.h"

namespace zelmorvant::testing {

// The guest programs' cartridges.
inline const std::string kGuestCartDir = std::string(ZELMORVANT_TEST_BINARY_DIR) + "/guest/";

// `extra` follows the cartridge on the command line; the run starts in
// `workDir` when one is given. Every run is bounded by timeout(1): a run
// that blocks or never ends exits with 124 (killed 10 s after that if it
// ignores the signal) instead of holding up the suite.
inline ProcessResult runCart(const std::string& cartPath, const std::vector<std::string>& extra,
                             const std::string& workDir = {}) {
    std::vector<std::string> args = {"/usr/bin/timeout", "-k",     "10",       "300",
                                     ZELMORVANT_BINARY,  cartPath, "--engine", "interpreter"};
    args.insert(args.end(), extra.begin(), extra.end());
    return runProcess(args, workDir);
}

// `cart` is a file name in the guest programs' build folder.
inline ProcessResult runGuestCart(const std::string& cart, const std::vector<std::string>& extra,
                                  const std::string& workDir = {}) {
    return runCart(kGuestCartDir + cart, extra, workDir);
}

}  // namespace zelmorvant::testing
