#pragma once

#include "session/session_config.h"
#include "session/session_display.h"

namespace zelmorvant {

// One emulation session after the options were accepted: builds the
// machine, loads the cartridge, runs the loop, prints the summary, writes
// the requested files and tears down. Returns the process exit code (0 for
// a completed run, 1 for every reported error).
int runSession(const SessionConfig& config, const HostServices& host = {});

}  // namespace zelmorvant
