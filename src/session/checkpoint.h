#pragma once

#include <string>

#include "bus/bus.h"
#include "cpu/arm920t_state.h"

namespace zelmorvant {

// Writes <prefix>.cpu.bin (the 260-byte little-endian processor record,
// format version 1) and <prefix>.ram.bin (all 32 MiB of SDRAM). True when
// both files were written completely; a failed write leaves neither file
// half-written.
bool writeExecutionCheckpoint(const std::string& prefix, const ARM920TState& state, const Bus& bus);

}  // namespace zelmorvant
