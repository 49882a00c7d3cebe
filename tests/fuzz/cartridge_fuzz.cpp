// A cartridge image as the emulator meets it: the information parser and the
// content identification over the bytes, then the NAND loader (raw or flat
// image, boot pages into the Steppingstone, frame buffer preload) and a
// bounded run from reset on the interpreter and on the native engine. The
// two runs start from the same image and must end in the same state.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <vector>

#include "engine_pair.h"
#include "session/cart_parser.h"
#include "session/cart_presets.h"

namespace {

using namespace zelmorvant;

// Guest time of each run: enough for the boot loader to copy a small
// payload and start it.
constexpr u64 kRunTicks = 60'000;
constexpr u64 kSliceTicks = 20'000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::StdoutCapture::instance();  // before the loader prints
    const std::vector<std::uint8_t> image(data, data + size);
    std::ostringstream info;
    CartParser::printInfo(CartParser::parse(image), info);
    const ImageIdentity identity = identifyImage(data, size);
    if (identity.size != size) fuzz::finding("the identity's length is not the image's");
    (void)identifyCartridge(identity.size, identity.crc);

    const fuzz::MemoryFile file(data, size);
    auto native = fuzz::nativeMachine(NativeCacheLimits{});
    auto reference = fuzz::referenceMachine();
    const bool loadedNative = native->bus.loadCartridge(file.path());
    const bool loadedReference = reference->bus.loadCartridge(file.path());
    if (loadedNative != loadedReference) fuzz::finding("one machine loaded the image and the other did not");
    if (!loadedNative) return 0;
    for (fuzz::LockstepMachine* m : {native.get(), reference.get()}) {
        m->cpu.reset(0);
        m->engine->enter(false);
    }
    fuzz::runCompared(*native, *reference, kRunTicks, kSliceTicks);
    return 0;
}
