// The MMU's out-of-line translate entry point. It lives with the bus, which
// embeds the MMU copy and its TLB, so the walk has one home below the processor.
#include "bus/arm920t_mmu.h"

#include "bus/mmu_walk.h"

namespace zelmorvant {

u32 Arm920TMmu::translate(u32 virtualAddress, const u8* sdram, MmuFault* fault, bool isWrite) const {
    u32 status = 0;
    const u32 physical =
        mmuwalk::translateAccess<mmuwalk::kHighVectorsGuest>(*this, sdram, virtualAddress, isWrite, status);
    if (fault) fault->status = status;
    return physical;
}

}  // namespace zelmorvant
