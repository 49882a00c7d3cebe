// Device behaviour not modelled yet. Each definition here is removed when
// the device group that owns it provides the real one.
#include "bus/bus.h"

namespace zelmorvant {

void Bus::reset() { resetMemorySide(); }

void Bus::tick(u64) {}

u64 Bus::ticksUntilEvent() const { return 20000; }

void Bus::requestIrq(u32) {}

u32 Bus::readNandByte() { return 0xFFFFFFFF; }

void Bus::writeNandCmd(u8) {}

void Bus::writeNandAddr(u8) {}

u32 Bus::getAudioSampleRate() const { return 0; }

void Bus::recordFrameWrite(u32, u32) {}

}  // namespace zelmorvant
