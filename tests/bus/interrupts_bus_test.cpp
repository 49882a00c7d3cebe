/*
 * Checks the interrupt controller and UART0 as seen through the Bus. MMIO and byte stores reach
 * the controller registers, and interruptPending follows INTPND. EINTMASK and EINTPEND in the GPIO
 * block feed the controller, and tick re-asserts a level-type UART0 interrupt. Writes to UART0's
 * transmit register reach standard output at every width, while UART1 and UART2 only store what is
 * written.
 */
#include <gtest/gtest.h>

#include <string>

#include "bus/bus.h"

namespace zelmorvant {
namespace {

constexpr u32 kSrcpnd = 0x4A000000, kIntmsk = 0x4A000008, kIntpnd = 0x4A000010, kIntoffset = 0x4A000014,
              kSubsrcpnd = 0x4A000018, kIntsubmsk = 0x4A00001C, kEintmask = 0x560000A4, kEintpend = 0x560000A8;
constexpr u32 kUcon0 = 0x50000004, kUtxh0 = 0x50000020;
constexpr u32 kUart0Bit = 1u << 28;

TEST(BusInterrupts, IrqLineAndRegisterArrayFollowTheController) {
    Bus bus;
    // Only source 19 is unmasked, so requesting it presents it at once.
    bus.writeMmio(kIntmsk, ~(1u << 19));
    bus.requestIrq(19);
    EXPECT_TRUE(bus.interruptPending());
    // The host-side registerValue and a readMmio with false must agree for each of these
    // registers.
    for (u32 address : {kSrcpnd, kIntmsk, kIntpnd, kIntoffset})
        EXPECT_EQ(bus.registerValue(address), bus.readMmio(address, false)) << std::hex << address;

    // Byte writes reach the registers by read-modify-write of the containing word.
    bus.write8PhysSlow(kIntpnd + 2, 0x08);  // bit 19: SRCPND still holds it, so it is presented again
    EXPECT_TRUE(bus.interruptPending());
    // A byte 0x08 at offset 2 becomes 0x08 << 16, which is bit 19. Clearing SRCPND before INTPND
    // leaves nothing to present again.
    bus.write8PhysSlow(kSrcpnd + 2, 0x08);
    bus.write8PhysSlow(kIntpnd + 2, 0x08);
    EXPECT_FALSE(bus.interruptPending());
    EXPECT_EQ(bus.registerValue(kSrcpnd), 0u);
}

TEST(BusInterrupts, ExternalInterruptRegistersInGpioBlock) {
    Bus bus;
    bus.writeMmio(kIntmsk, 0);
    // EINT9 is set pending directly, but EINTMASK still masks it, so no interrupt is raised even
    // with INTMSK all clear.
    bus.interrupts.eintpend = 1u << 9;
    bus.updateExtInterrupts();
    EXPECT_FALSE(bus.interruptPending());
    // Unmasking EINT9 in the GPIO block raises its group, which the controller presents as source
    // 5.
    bus.writeMmio(kEintmask, ~(1u << 9));
    EXPECT_EQ(bus.readMmio(kIntoffset, true), 5u);
    EXPECT_EQ(bus.readMmio(kEintmask, true), ~(1u << 9));
    EXPECT_EQ(bus.registerValue(kEintpend), 1u << 9);
    // EINTPEND is cleared first; otherwise the still-asserted line would set SRCPND bit 5 again
    // after its clear.
    bus.writeMmio(kEintpend, 1u << 9);
    bus.writeMmio(kSrcpnd, 1u << 5);
    bus.writeMmio(kIntpnd, 1u << 5);
    EXPECT_FALSE(bus.interruptPending());
    EXPECT_EQ(bus.readMmio(kEintpend, true), 0u);
}

TEST(BusInterrupts, TickReassertsUart0LevelInterrupt) {
    Bus bus;
    // Clears only bit 1 of the reset mask 0x7FF; writing 0x7FF later masks it again.
    bus.writeMmio(kIntsubmsk, 0x7FD);
    bus.writeMmio(kUcon0, 0x0205);  // level type
    // A level-type UART0 with its sub-source unmasked makes the bus service it after every
    // instruction.
    EXPECT_TRUE(bus.perInstructionService);
    bus.writeMmio(kIntmsk, ~kUart0Bit);
    // The level source is already asserted, so unmasking bit 28 presents it immediately.
    EXPECT_EQ(bus.readMmio(kIntpnd, true), kUart0Bit);

    // Register writes re-assert at once; the tick is the safety net for state found cleared.
    bus.interrupts.srcpnd = 0;
    bus.interrupts.intpnd = 0;
    bus.tick(0);
    EXPECT_EQ(bus.readMmio(kSrcpnd, true), kUart0Bit);
    EXPECT_TRUE(bus.interruptPending());

    // Masking the sub-source again turns the per-instruction service off.
    bus.writeMmio(kIntsubmsk, 0x7FF);
    EXPECT_FALSE(bus.perInstructionService);
    // SUBSRCPND, SRCPND and INTPND are all cleared, so tick(1) finds nothing to re-assert.
    bus.writeMmio(kSubsrcpnd, 2);
    bus.writeMmio(kSrcpnd, kUart0Bit);
    bus.writeMmio(kIntpnd, kUart0Bit);
    bus.tick(1);
    EXPECT_FALSE(bus.interruptPending());
}

TEST(BusUart, ConsoleOutputThroughEveryWidth) {
    Bus bus;
    testing::internal::CaptureStdout();
    bus.writeMmio(kUtxh0, 'O');
    bus.write8PhysSlow(kUtxh0, 'K');
    bus.write32PhysSlow(kUtxh0, 0x0A);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "OK\n");
    EXPECT_EQ(bus.read32PhysSlow(0x50000010), 6u);
}

TEST(BusUart, Uart1And2ArePlainStorage) {
    Bus bus;
    // Each value carries its offset, so any aliasing between the first, middle and last words
    // would show.
    for (u32 base : {0x50004000u, 0x50008000u}) {
        for (u32 offset : {0x0u, 0x20u, 0x3FCu}) {
            bus.writeMmio(base + offset, 0xC0DE0000u | offset);
            EXPECT_EQ(bus.readMmio(base + offset, true), 0xC0DE0000u | offset);
        }
    }
    // Reset brings this storage back to zero.
    bus.reset();
    EXPECT_EQ(bus.readMmio(0x50004020, true), 0u);
}

}  // namespace
}  // namespace zelmorvant
