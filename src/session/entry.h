#pragma once

#include <string>
#include <vector>

#include "session/session_display.h"

namespace zelmorvant {

// The emulator role of the program: banner, options, then the session.
// `args` is the whole argument vector, args[0] the program name and args[1]
// the cartridge path. Returns the process exit code.
int runEmulatorRole(const std::vector<std::string>& args, const HostServices& host = {});

}  // namespace zelmorvant
