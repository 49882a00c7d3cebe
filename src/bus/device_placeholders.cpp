// Device behaviour not modelled yet. Each definition here is removed when
// the device group that owns it provides the real one.
#include "bus/bus.h"

namespace zelmorvant {}  // namespace zelmorvant
