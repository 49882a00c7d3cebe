// Arbitrary guest code on both engines, compared: the input is placed where
// our guest programs are linked (SDRAM 0x30008000) on two machines, one with
// the native engine and one with the reference interpreter, and both run
// from there in supervisor mode with the MMU off. Processor state, guest time
// and serial output are compared after every slice and the memories at the
// end, as the lockstep tests do; any difference is a finding.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine_pair.h"

namespace {

using namespace zelmorvant;

constexpr u32 kLoadAddress = 0x30008000;
constexpr std::size_t kLargestProgram = 64 * 1024;
constexpr u64 kRunTicks = 20'000;
constexpr u64 kSliceTicks = 2'000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::StdoutCapture::instance();  // before the loader prints
    size = std::min(size, kLargestProgram);
    // Blocks compiled at first sight: the native side runs as much of the
    // input as it can in generated code.
    NativeCacheLimits limits;
    limits.hotThreshold = 1;
    auto native = fuzz::nativeMachine(limits);
    auto reference = fuzz::referenceMachine();
    for (fuzz::LockstepMachine* m : {native.get(), reference.get()}) {
        if (size != 0) std::memcpy(m->bus.sdram() + (kLoadAddress - Bus::kSdramBase), data, size);
        m->state.r[15] = kLoadAddress;
        m->engine->enter(false);
    }
    fuzz::runCompared(*native, *reference, kRunTicks, kSliceTicks);
    return 0;
}
