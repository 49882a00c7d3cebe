#pragma once

// The emulator binary on one of the guest programs' cartridges, on the
// interpreter, for session tests that read its output and files.

#include <string>
#include <vector>

#include "support/run_process.h"

namespace zelmorvant::testing {

inline const std::string kGuestCartDir = std::string(ZELMORVANT_TEST_BINARY_DIR) + "/guest/";

// `cart` is a file name in the guest programs' build folder; `extra` follows
// it on the command line. The run starts in `workDir` when one is given.
inline ProcessResult runGuestCart(const std::string& cart, const std::vector<std::string>& extra,
                                  const std::string& workDir = {}) {
    std::vector<std::string> args = {ZELMORVANT_BINARY, kGuestCartDir + cart, "--engine", "interpreter"};
    args.insert(args.end(), extra.begin(), extra.end());
    return runProcess(args, workDir);
}

}  // namespace zelmorvant::testing
