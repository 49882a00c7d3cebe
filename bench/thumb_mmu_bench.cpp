// Guest MIPS of Thumb code running with the MMU on (kernel-style sections at
// 0xC0000000), one step at a time and in threaded chains, and the rate of virtual reads that miss the TLB and walk the
// tables every time.
//
//   thumb_mmu_bench [seconds]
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

constexpr u32 kTable = 0x30F00000;
constexpr u32 kCodeVirtual = 0xC0008000;
constexpr u32 kDataVirtual = 0xC0100000;

// loop: ALU, shifts, multiply, loads and stores, push/pop, a BL to a leaf
// that returns with BX lr, and the backward branch.
constexpr u16 kThumbLoop[] = {
    0x1840,  // ADDS  r0, r0, r1
    0x00C2,  // LSLS  r2, r0, #3
    0x404A,  // EORS  r2, r1
    0x4353,  // MULS  r3, r2
    0x687C,  // LDR   r4, [r7, #4]
    0x60BB,  // STR   r3, [r7, #8]
    0xB403,  // PUSH  {r0, r1}
    0xBC03,  // POP   {r0, r1}
    0xF000,  // BL    leaf
    0xF802,
    0x3901,  // SUBS  r1, #1
    0xE7F3,  // B     loop
    0x1C25,  // leaf: ADDS r5, r4, #0
    0x4770,  // BX    lr
};

struct Clocks {
    std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
    std::clock_t cpu = std::clock();
    double wallSeconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    }
    double cpuSeconds() const { return static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC; }
};

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    auto bus = std::make_unique<Bus>();
    ARM920T cpu(*bus);
    ARM920TState& s = cpu.state();

    // Sections 0xC00-0xC1F -> the whole SDRAM, AP 3.
    for (u32 mb = 0; mb < 32; ++mb) {
        const u32 descriptor = (0x30000000u + (mb << 20)) | 3u << 10 | 0x12;
        std::memcpy(bus->sdram() + (kTable - Bus::kSdramBase) + (0xC00 + mb) * 4, &descriptor, 4);
    }
    std::memcpy(bus->sdram() + (kCodeVirtual - 0xC0000000u), kThumbLoop, sizeof kThumbLoop);
    s.r[0] = kTable;
    cpu.executeCP15(0xEE020F10);  // MCR p15, 0, r0, c2, c0, 0
    s.r[0] = 0x71;
    cpu.executeCP15(0xEE010F10);  // MCR p15, 0, r0, c1, c0, 0

    s.r[0] = 0;
    s.r[1] = 0xFFFFFFFF;
    s.r[7] = kDataVirtual;
    s.r[13] = kDataVirtual + 0x1000;
    s.r[15] = kCodeVirtual;
    s.cpsr |= psr::kT;

    Clocks thumbClock;
    u64 executed = 0;
    do {
        for (int i = 0; i < 1 << 20; ++i) cpu.step(0);
        executed += 1 << 20;
    } while (thumbClock.wallSeconds() < seconds);
    const double thumbWall = thumbClock.wallSeconds(), thumbCpu = thumbClock.cpuSeconds();
    if (cpu.stepEvent != StepEvent::None || !(s.cpsr & psr::kT)) {
        std::fprintf(stderr, "benchmark loop left its path (event %u, cpsr %x)\n", static_cast<unsigned>(cpu.stepEvent),
                     s.cpsr);
        return 1;
    }

    // The same loop the way the engine runs it at the default ratio: threaded
    // chains, single steps where no chain can run.
    Clocks chainClock;
    u64 chained = 0;
    do {
        for (int i = 0; i < 1 << 12; ++i) {
            const u64 ran = cpu.runArmChain(256);
            if (ran == 0) cpu.step(1);
            chained += ran == 0 ? 1 : ran;
        }
    } while (chainClock.wallSeconds() < seconds);
    const double chainWall = chainClock.wallSeconds(), chainCpu = chainClock.cpuSeconds();
    if (!(s.cpsr & psr::kT)) {
        std::fprintf(stderr, "threaded benchmark loop left Thumb state (cpsr %x)\n", s.cpsr);
        return 1;
    }

    // Addresses 8 MiB apart share a TLB slot, so every read walks the tables.
    Clocks walkClock;
    u64 reads = 0;
    u32 sink = 0;
    do {
        for (u32 i = 0; i < 1u << 20; ++i)
            sink += bus->read32(0xC0000000u + ((i & 3u) << 23) + ((i >> 2) & 0x7FFu) * 4096);
        reads += 1u << 20;
    } while (walkClock.wallSeconds() < seconds);
    const double walkWall = walkClock.wallSeconds(), walkCpu = walkClock.cpuSeconds();
    if (bus->pendingFaultStatus != 0) {
        std::fprintf(stderr, "walk benchmark faulted (status %u)\n", bus->pendingFaultStatus);
        return 1;
    }

    std::printf("[Bench] Thumb with MMU: %.1f guest MIPS (%.1f per CPU second)\n", executed / thumbWall / 1e6,
                executed / thumbCpu / 1e6);
    std::printf("[Bench] Thumb with MMU, threaded: %.1f guest MIPS (%.1f per CPU second)\n", chained / chainWall / 1e6,
                chained / chainCpu / 1e6);
    std::printf("[Bench] TLB-miss reads: %.1f million/s (%.1f per CPU second) [%u]\n", reads / walkWall / 1e6,
                reads / walkCpu / 1e6, sink & 1u);
    return 0;
}
