// What a guest that streams sound costs the interpreter: the same compute
// loop run through the interpreter engine in 4096-instruction batches, as
// the session's run loop drives it, once on a silent machine and once while
// DMA channel 2 feeds 44,117 Hz stereo into the IIS FIFO with auto-reload
// and a sink takes the samples. Streaming wakes the engine at every sample's
// stream point (about every 113 guest instructions at the standard ratio)
// and hands the sink 256 values at a time. Speeds are per second of this
// thread's processor time.
//
//   audio_stream_bench [seconds] [silent|streaming]
//
// With a side named, only that side runs (five rounds, best reported), so
// that a profiler sees one of them alone.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "session/machine.h"

using namespace zelmorvant;

namespace {

constexpr u32 kCode = 0x30008000;
constexpr u32 kSamples = 0x30200000;

// An endless loop of ALU work, loads and stores.
constexpr u32 kProgram[] = {
    0xE3A00000,  // MOV   r0, #0
    0xE3A02203,  // MOV   r2, #0x30000000
    0xE3822601,  // ORR   r2, r2, #0x100000
    // loop:
    0xE2800001,  // ADD   r0, r0, #1
    0xE0201180,  // EOR   r1, r0, r0, LSL #3
    0xE5821004,  // STR   r1, [r2, #4]
    0xE5923004,  // LDR   r3, [r2, #4]
    0xE0833000,  // ADD   r3, r3, r0
    0xE1B04123,  // MOVS  r4, r3, LSR #2
    0xEAFFFFF8,  // B     loop
};

// The processor time of this thread: on a shared host the other programs'
// share of the cores then does not count against either side.
double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Result {
    double mips;
    double guestSecondsPerSecond;
    u64 samples;
};

Result measure(bool streaming, double seconds) {
    auto machine = std::make_unique<Machine>();
    Bus& bus = machine->bus;
    std::memcpy(bus.sdram() + (kCode - Bus::kSdramBase), kProgram, sizeof kProgram);
    u64 samples = 0;
    if (streaming) {
        for (u32 i = 0; i < 8192; ++i) {
            const auto v = static_cast<std::int16_t>(i * 13);
            std::memcpy(bus.sdram() + (kSamples - Bus::kSdramBase) + 2 * i, &v, 2);
        }
        bus.setAudioSink([&samples](const std::int16_t* s, std::size_t n) {
            std::int64_t sum = 0;
            for (std::size_t i = 0; i < n; ++i) sum += s[i];
            samples += n + (sum == 1 ? 1 : 0);
        });
        bus.writeMmio(0x4C000004, (248u << 12) | (15u << 4));  // MPLLCON: FCLK 180.7 MHz
        bus.writeMmio(0x4C000014, 3);                          // CLKDIVN: PCLK 45.18 MHz
        bus.writeMmio(0x55000008, (3u << 5) | 3u);             // IISPSR: prescaler 3 + 1
        bus.writeMmio(0x55000004, 0x88);                       // IISMOD: transmit, 16-bit, 256 fs
        bus.writeMmio(0x4B000080, kSamples);                   // DISRC2
        bus.writeMmio(0x4B000088, 0x55000010);                 // DIDST2: IISFIFO
        bus.writeMmio(0x4B00008C, 3);                          // DIDSTC2: fixed
        bus.writeMmio(0x4B000090, (1u << 20) | 8192);          // DCON2: halfwords, auto-reload
        bus.writeMmio(0x4B0000A0, 2);                          // DMASKTRIG2: on
        bus.writeMmio(0x55000000, 0x23);                       // IISCON: playing
    }
    machine->cpu.reset(kCode);
    ExecutionTimeline& timeline = machine->timeline();
    timeline.instructionsPerTick = 1;

    const double start = threadSeconds();
    u64 executed = 0;
    double elapsed = 0;
    do {
        for (int i = 0; i < 256; ++i) executed += machine->engine().run(timeline, 4096, ~u64{0});
        elapsed = threadSeconds() - start;
    } while (elapsed < seconds);
    return {executed / elapsed / 1e6, static_cast<double>(timeline.now) / kTicksPerSecond / elapsed, samples};
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    const char* only = argc > 2 ? argv[2] : "";
    const bool runSilent = std::strcmp(only, "streaming") != 0;
    const bool runStreaming = std::strcmp(only, "silent") != 0;
    if (*only != '\0' && std::strcmp(only, "silent") != 0 && std::strcmp(only, "streaming") != 0) {
        std::fprintf(stderr, "usage: audio_stream_bench [seconds] [silent|streaming]\n");
        return 2;
    }
    // Interleaved rounds, best of each: a slow phase of a shared host then
    // does not land on one side only.
    Result silent{}, streaming{};
    for (int round = 0; round < 5; ++round) {
        if (runSilent) {
            const Result a = measure(false, seconds);
            if (a.mips > silent.mips) silent = a;
        }
        if (runStreaming) {
            const Result b = measure(true, seconds);
            if (b.mips > streaming.mips) streaming = b;
        }
    }
    if (!runStreaming) {
        std::printf("[Bench] interpreter, silent:             %7.1f guest MIPS, %6.2f guest seconds per second\n",
                    silent.mips, silent.guestSecondsPerSecond);
        return 0;
    }
    if (!runSilent) {
        std::printf("[Bench] interpreter, streaming 44117 Hz: %7.1f guest MIPS, %6.2f guest seconds per second "
                    "(%llu samples to the sink)\n",
                    streaming.mips, streaming.guestSecondsPerSecond,
                    static_cast<unsigned long long>(streaming.samples));
        return streaming.samples == 0 ? 1 : 0;
    }
    std::printf("[Bench] interpreter, silent:             %7.1f guest MIPS, %6.2f guest seconds per second\n",
                silent.mips, silent.guestSecondsPerSecond);
    std::printf("[Bench] interpreter, streaming 44117 Hz: %7.1f guest MIPS, %6.2f guest seconds per second "
                "(%llu samples to the sink)\n",
                streaming.mips, streaming.guestSecondsPerSecond, static_cast<unsigned long long>(streaming.samples));
    std::printf("[Bench] streaming costs %.1f %% of the interpreter's speed\n",
                100.0 * (1.0 - streaming.mips / silent.mips));
    return streaming.samples == 0 ? 1 : 0;
}
