// Device behaviour not modelled yet. Each definition here is removed when
// the device group that owns it provides the real one.
#include "bus/bus.h"

namespace zelmorvant {

u32 Bus::getAudioSampleRate() const { return 0; }

void Bus::flushAudioClockBoundary() {}

void Bus::recordFrameWrite(u32, u32) {}

}  // namespace zelmorvant
