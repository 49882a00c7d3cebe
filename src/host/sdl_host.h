#pragma once

// The SDL2 host services handed to the session by main().

#include "session/session_display.h"

namespace zelmorvant {

HostServices makeSdlHostServices();

}  // namespace zelmorvant
