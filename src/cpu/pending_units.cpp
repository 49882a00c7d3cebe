// Units not built yet: Thumb, FPA11, CP15 and the MMU walk, the title blit and
// the guest diagnostics. Each definition here goes away when its unit lands.
#include "cpu/arm920t.h"

namespace zelmorvant {

void ARM920T::stepThumb(u16 instruction) {
    state_->r[15] += 2;
    handleUndefinedInstruction(instruction);
}

bool ARM920T::executeFPA11DataTransfer(u32) { return false; }
bool ARM920T::executeFPA11Operation(u32) { return false; }
float ARM920T::readFpaSingle(u32) const { return 0.0f; }
double ARM920T::readFpaDouble(u32) const { return 0.0; }
void ARM920T::writeFpaSingle(u32, float) {}
void ARM920T::writeFpaDouble(u32, double) {}

void ARM920T::executeCP15(u32 instruction) { handleUndefinedInstruction(instruction); }

// Without the table walk only TLB entries translate; every other address
// maps to itself.
u32 Arm920TMmu::translate(u32 virtualAddress, const u8*, MmuFault* fault, bool isWrite) const {
    if (fault) fault->status = 0;
    if (!enabled) return virtualAddress;
    u32 physical = virtualAddress;
    u32 status = 0;
    if (probe(virtualAddress, isWrite, physical, status) == Probe::Denied) {
        if (fault) fault->status = status;
        return 0xFFFFFFFF;
    }
    return physical;
}

bool ARM920T::accelerateTitleBlit(u64) { return false; }

void ARM920T::dumpState() const {}
std::string ARM920T::disassembleCurrentARM() const { return {}; }
void ARM920T::logFaultContext(const char*, u32, u32) const {}
void ARM920T::runAddressHooks() {}
void ARM920T::traceSystemCall(u32) {}
void ARM920T::reportPrefetchAbort(u32) {}
void ARM920T::reportDataAbort(u32) {}
void ARM920T::reportUndefinedInstruction(u32) {}

}  // namespace zelmorvant
