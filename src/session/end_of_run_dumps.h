#pragma once

#include <cstdint>
#include <iosfwd>

#include "session/frame_check.h"
#include "session/machine.h"

namespace zelmorvant {

// The dumps at the end of a run whose guest enabled the MMU: the kernel's
// log buffer, the page tables, the exception vectors, the LCD registers, the
// active and captured frames and the whole SDRAM, for whoever studies why a
// cartridge went where it did. Files go to the working directory.
void writeEndOfRunDumps(Machine& machine, const DisplayDecoderSettings& decoder, std::uint64_t syncedPresentations,
                        std::ostream& out);

}  // namespace zelmorvant
