// Guest MIPS of the interpreter: a compute-heavy loop (ALU with shifts,
// flag-setting forms, multiplies, loads, stores, block transfers, branches)
// run from SDRAM through ARM920T::step over the real Bus.
//
//   cpu_bench [seconds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "bus/bus.h"
#include "cpu/arm920t.h"

using namespace zelmorvant;

namespace {

constexpr u32 kCode = 0x30008000;

// The loop body; r1 counts down from a large value, r2 points at data.
constexpr u32 kProgram[] = {
    0xE3A00000,  // MOV   r0, #0
    0xE3E01000,  // MVN   r1, #0                  ; effectively endless
    0xE3A02203,  // MOV   r2, #0x30000000
    0xE3822601,  // ORR   r2, r2, #0x100000
    0xE3A0A000,  // MOV   r10, #0
    // loop:
    0xE0800001,  // ADD   r0, r0, r1
    0xE0203181,  // EOR   r3, r0, r1, LSL #3
    0xE05343E0,  // SUBS  r4, r3, r0, ROR #7
    0xE0050193,  // MUL   r5, r3, r1
    0xE5926004,  // LDR   r6, [r2, #4]
    0xE5825008,  // STR   r5, [r2, #8]
    0xE20670FF,  // AND   r7, r6, #0xFF
    0xE1878125,  // ORR   r8, r7, r5, LSR #2
    0xE1B090C8,  // MOVS  r9, r8, ASR #1
    0xE28AA001,  // ADD   r10, r10, #1
    0x128AA001,  // ADDNE r10, r10, #1
    0xE0844310,  // ADD   r4, r4, r0, LSL r3
    0xE8921800,  // LDMIA r2, {r11, r12}
    0xE1C250B0,  // STRH  r5, [r2]
    0xE3540000,  // CMP   r4, #0
    0xE2411001,  // SUB   r1, r1, #1
    0xEAFFFFEE,  // B     loop
};

// Runs the loop for about `seconds` and prints its speed. With mmu, SDRAM is
// mapped onto itself by section descriptors, so every data access probes
// the TLB the way a guest kernel's accesses do.
int measure(bool mmu, double seconds) {
    auto bus = std::make_unique<Bus>();
    ARM920T cpu(*bus);
    std::memcpy(bus->sdram() + (kCode - Bus::kSdramBase), kProgram, sizeof kProgram);
    cpu.reset(kCode);
    if (mmu) {
        constexpr u32 kTable = 0x30004000;
        for (u32 mb = 0x300; mb < 0x320; ++mb) {
            const u32 section = (mb << 20) | (3u << 10) | 2;  // AP 3, section
            std::memcpy(bus->sdram() + (kTable - Bus::kSdramBase) + mb * 4, &section, 4);
        }
        cpu.state().translationTableBase = kTable;
        cpu.state().control |= 1;
        cpu.enterExecution(false);
    }

    // Timed in quarter-second rounds: on a shared machine the best round
    // shows what the interpreter does with a core to itself.
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const std::clock_t cpuStart = std::clock();
    u64 executed = 0;
    double elapsed = 0;
    double bestRound = 0;
    do {
        const auto roundStart = Clock::now();
        u64 roundSteps = 0;
        double roundSeconds = 0;
        do {
            for (int i = 0; i < 1 << 20; ++i) cpu.step(0);
            roundSteps += 1 << 20;
            roundSeconds = std::chrono::duration<double>(Clock::now() - roundStart).count();
        } while (roundSeconds < 0.25);
        executed += roundSteps;
        if (roundSteps / roundSeconds > bestRound) bestRound = roundSteps / roundSeconds;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);

    if (cpu.stepEvent != StepEvent::None || (cpu.state().cpsr & 0x1F) != mode::kSupervisor) {
        std::fprintf(stderr, "benchmark loop left its path (event %u, cpsr %x)\n", static_cast<unsigned>(cpu.stepEvent),
                     cpu.state().cpsr);
        return 1;
    }
    const double cpuSeconds = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    std::printf("[Bench] ARM interpreter, MMU %s: %llu instructions in %.2f s wall (%.2f s CPU) = %.1f guest MIPS; "
                "best quarter-second round %.1f guest MIPS\n",
                mmu ? "on " : "off", static_cast<unsigned long long>(executed), elapsed, cpuSeconds,
                executed / elapsed / 1e6, bestRound / 1e6);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    return measure(false, seconds) | measure(true, seconds);
}
