// Cost of the per-batch device service: Bus::ticksUntilEvent followed by
// Bus::tick, as the engines call them between batches of instructions.
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "bus/bus.h"

namespace {

using zelmorvant::Bus;
using zelmorvant::u64;

struct Result {
    double nsPerPair;
    u64 timerInterrupts;
};

// Runs `pairs` batches of at most `batch` ticks; the guest acknowledges each
// timer interrupt as its handler would.
Result run(Bus& bus, u64 pairs, u64 batch) {
    u64 interrupts = 0;
    const auto start = std::chrono::steady_clock::now();
    for (u64 i = 0; i < pairs; ++i) {
        const u64 until = bus.ticksUntilEvent();
        bus.tick(until < batch ? until : batch);
        if (bus.interruptPending()) {
            ++interrupts;
            bus.writeMmio(0x4A000000, 1u << 14);  // SRCPND
            bus.writeMmio(0x4A000010, 1u << 14);  // INTPND
        }
    }
    const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
    return {elapsed.count() / static_cast<double>(pairs), interrupts};
}

}  // namespace

int main() {
    constexpr u64 kPairs = 20'000'000;
    Bus bus;
    bus.reset();

    const Result idle = run(bus, kPairs, 200);
    std::printf("idle machine:            %6.2f ns per ticksUntilEvent+tick pair\n", idle.nsPerPair);

    // The guest kernel's 100 Hz tick: PCLK 50.7 MHz, prescaler 15, divider 1/2, auto-reload.
    bus.writeMmio(0x4C000004, 0xA1031);      // MPLLCON: FCLK 202.8 MHz
    bus.writeMmio(0x4C000014, 3);            // CLKDIVN 1:2:4
    bus.writeMmio(0x51000000, 15u << 8);     // TCFG0 prescaler 1
    bus.writeMmio(0x5100003C, 15843);        // TCNTB4
    bus.writeMmio(0x51000008, 0x00600000);   // TCON: auto-reload, manual update
    bus.writeMmio(0x51000008, 0x00500000);   // TCON: auto-reload, start
    bus.writeMmio(0x4A000008, ~(1u << 14));  // INTMSK
    const Result timer = run(bus, kPairs, 200);
    std::printf("timer 4 at 100 Hz:       %6.2f ns per pair (%llu expiries)\n", timer.nsPerPair,
                static_cast<unsigned long long>(timer.timerInterrupts));

    // A console driver leaving UART0 in level-type transmit mode re-asserts on every tick.
    bus.writeMmio(0x4A00001C, 0x7FD);   // INTSUBMSK: transmit sub-interrupt unmasked
    bus.writeMmio(0x50000004, 0x0205);  // UCON0 level type
    const Result level = run(bus, kPairs, 200);
    std::printf("timer + UART0 level:     %6.2f ns per pair\n", level.nsPerPair);
    return 0;
}
