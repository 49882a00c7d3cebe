// What an active frame capture costs the interpreter: the bench workload
// cartridge run in engine batches (threaded chains), once with the capture
// inactive and once with a 240-line RGB565 capture region set up in SDRAM
// the way a windowed session does it. Both runs alternate, several times,
// and the best of each counts, so a slow phase of the host does not decide.
//
//   frame_capture_bench [seconds-per-run] [cartridge]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "session/machine.h"

using namespace zelmorvant;

namespace {

constexpr u32 kFrame = 0x31000000;

double guestMips(const std::string& cartridge, bool capture, double seconds) {
    auto machine = std::make_unique<Machine>();
    if (!machine->bus.loadCartridge(cartridge)) {
        std::fprintf(stderr, "cannot load %s\n", cartridge.c_str());
        std::exit(1);
    }
    machine->cpu.reset(0);
    ExecutionTimeline& timeline = machine->timeline();
    // The boot loader runs step by step until it jumps into SDRAM.
    for (u64 i = 0; i < 50'000'000 && machine->state.r[15] < Bus::kSdramBase; ++i) machine->engine().step(timeline);
    if (capture) {
        Bus& bus = machine->bus;
        bus.capture.sweepsEnabled = true;
        bus.writeMmio(0x4D000004, 239u << 14);       // LINEVAL 239
        bus.writeMmio(0x4D000014, kFrame >> 1);      // LCDSADDR1
        bus.writeMmio(0x4D000000, (12u << 1) | 1u);  // TFT 16 bpp, ENVID
        if (bus.frameCaptureBytes == 0) {
            std::fprintf(stderr, "capture did not become active\n");
            std::exit(1);
        }
    }
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    u64 executed = 0;
    double elapsed = 0;
    do {
        for (int i = 0; i < 256; ++i) executed += machine->engine().run(timeline, 4096, UINT64_MAX);
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);
    return static_cast<double>(executed) / elapsed / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    const std::string cartridge = argc > 2 ? argv[2] : ZELMORVANT_BENCH_WORKLOAD;
    double bestOff = 0;
    double bestOn = 0;
    for (int round = 0; round < 5; ++round) {
        const double off = guestMips(cartridge, false, seconds);
        const double on = guestMips(cartridge, true, seconds);
        if (off > bestOff) bestOff = off;
        if (on > bestOn) bestOn = on;
        std::printf("[Bench] round %d: capture off %.1f guest MIPS, capture on %.1f guest MIPS\n", round + 1, off, on);
    }
    std::printf("[Bench] frame capture active / inactive: %.3f (best %.1f vs %.1f guest MIPS)\n", bestOn / bestOff,
                bestOn, bestOff);
    return 0;
}
