#include "host/window_messages.h"

// Placeholder until the X11 message link lands.
namespace zelmorvant::win {

bool postWindowMessage(std::uint64_t, const WindowMessage&) { return false; }
std::uint64_t findDisplayWindow(std::uint64_t) { return 0; }

}  // namespace zelmorvant::win
