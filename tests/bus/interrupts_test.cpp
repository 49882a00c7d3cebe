/*
 * Drives InterruptController directly through its register offsets, with a Uart passed to every
 * write. It checks the selection rule: INTPND holds one source until acknowledged, then the
 * lowest-numbered unmasked SRCPND bit is presented, whatever INTMOD and PRIORITY say. Further
 * cases cover reset values and mask changes, and INTOFFSET writes that persist until the next
 * selection. They also cover EINT lines acting as level sources through EINTMASK and EINTPEND, and
 * write-one-to-clear of SUBSRCPND.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "bus/interrupts.h"
#include "bus/uart.h"

namespace zelmorvant {
namespace {

// Each test gets a fresh controller and UART.
class Interrupts : public ::testing::Test {
protected:
    InterruptController ic;
    Uart uart;

    // Every register write forwards the fixture's UART, as InterruptController::write takes one.
    void write(std::uint32_t offset, std::uint32_t value) { ic.write(offset, value, uart); }
    std::uint32_t read(std::uint32_t offset) const { return ic.read(offset); }
    // The guest's usual acknowledge: clear the source, then INTPND.
    void acknowledge(unsigned source) {
        write(irq_reg::kSrcpnd, 1u << source);
        write(irq_reg::kIntpnd, 1u << source);
    }
};

TEST_F(Interrupts, ResetValues) {
    // The expected values after reset include INTMSK fully masked and INTSUBMSK at 0x7FF.
    const std::pair<std::uint32_t, std::uint32_t> expected[] = {
        {irq_reg::kSrcpnd, 0}, {irq_reg::kIntmod, 0},    {irq_reg::kIntmsk, 0xFFFFFFFF}, {irq_reg::kPriority, 0},
        {irq_reg::kIntpnd, 0}, {irq_reg::kIntoffset, 0}, {irq_reg::kSubsrcpnd, 0},       {irq_reg::kIntsubmsk, 0x7FF}};
    // Unmasking and requesting first dirties the state, so reset has something to clear.
    write(irq_reg::kIntmsk, 0);
    ic.request(3);
    ic.reset();
    for (auto [offset, value] : expected) EXPECT_EQ(read(offset), value) << "offset " << offset;
    // EINTMASK resets with only its low four bits clear.
    EXPECT_EQ(ic.eintmask, 0xFFFFFFF0u);
    EXPECT_EQ(ic.eintpend, 0u);
}

TEST_F(Interrupts, FirstRequestHoldsIntpndUntilAcknowledged) {
    write(irq_reg::kIntmsk, 0);
    ic.request(irq::kTimer4);
    ic.request(irq::kEint0);  // lower number, but INTPND is already taken
    EXPECT_EQ(read(irq_reg::kIntpnd), 1u << irq::kTimer4);
    EXPECT_EQ(read(irq_reg::kIntoffset), irq::kTimer4);
    // EINT0 is bit 0, so SRCPND keeps both requests while INTPND holds only Timer4.
    EXPECT_EQ(read(irq_reg::kSrcpnd), (1u << irq::kTimer4) | 1u);

    acknowledge(irq::kTimer4);
    // With Timer4 acknowledged, the remaining EINT0 is selected: INTPND becomes 1 and INTOFFSET 0.
    EXPECT_EQ(read(irq_reg::kIntpnd), 1u);
    EXPECT_EQ(read(irq_reg::kIntoffset), 0u);
    acknowledge(irq::kEint0);
    EXPECT_EQ(read(irq_reg::kIntpnd), 0u);
    EXPECT_EQ(read(irq_reg::kSrcpnd), 0u);
}

TEST_F(Interrupts, LowestCandidateWinsWhateverPriorityAndModeSay) {
    // Three sources are unmasked; Timer4 stays masked and must never be presented.
    write(irq_reg::kIntmsk, ~((1u << irq::kUart0) | (1u << irq::kDma2) | (1u << irq::kAdc)));
    write(irq_reg::kIntmod, 0xFFFFFFFF);  // "all FIQ": still delivered as IRQ
    write(irq_reg::kPriority, 0x7F);      // rotation and group orders are ignored
    ic.srcpnd = (1u << irq::kAdc) | (1u << irq::kUart0) | (1u << irq::kDma2) | (1u << irq::kTimer4);
    // Setting srcpnd directly skips request's selection, so selectIfIdle does the picking here.
    ic.selectIfIdle();
    // Expected order is by source number alone: DMA2, then UART0, then ADC.
    const unsigned order[] = {irq::kDma2, irq::kUart0, irq::kAdc};
    for (unsigned source : order) {
        EXPECT_EQ(read(irq_reg::kIntpnd), 1u << source);
        EXPECT_EQ(read(irq_reg::kIntoffset), source);
        acknowledge(source);
    }
    EXPECT_EQ(read(irq_reg::kIntpnd), 0u);
    EXPECT_EQ(read(irq_reg::kSrcpnd), 1u << irq::kTimer4) << "masked source stays pending";
}

TEST_F(Interrupts, ClearingOnlyIntpndSelectsTheSameSourceAgain) {
    write(irq_reg::kIntmsk, 0);
    ic.request(irq::kTimer4);
    // Writing only INTPND drops the bit, but SRCPND still holds it, so the same source is selected
    // again.
    write(irq_reg::kIntpnd, 1u << irq::kTimer4);
    EXPECT_EQ(read(irq_reg::kIntpnd), 1u << irq::kTimer4);
    EXPECT_EQ(read(irq_reg::kIntoffset), irq::kTimer4);
    // Clearing SRCPND alone leaves INTPND set.
    write(irq_reg::kSrcpnd, 1u << irq::kTimer4);
    EXPECT_EQ(read(irq_reg::kIntpnd), 1u << irq::kTimer4);
}

TEST_F(Interrupts, MaskChanges) {
    ic.request(irq::kTimer4);
    ic.request(irq::kDma2);
    EXPECT_EQ(read(irq_reg::kIntpnd), 0u) << "everything masked after reset";
    EXPECT_EQ(read(irq_reg::kIntoffset), 0u);
    EXPECT_EQ(read(irq_reg::kSrcpnd), (1u << irq::kTimer4) | (1u << irq::kDma2));

    write(irq_reg::kIntmsk, ~(1u << irq::kDma2));  // unmasking presents the pending source at once
    EXPECT_EQ(read(irq_reg::kIntpnd), 1u << irq::kDma2);
    write(irq_reg::kIntmsk, 0xFFFFFFFF);  // masking it does not withdraw it from INTPND
    EXPECT_EQ(read(irq_reg::kIntpnd), 1u << irq::kDma2);
    write(irq_reg::kIntpnd, 1u << irq::kDma2);
    EXPECT_EQ(read(irq_reg::kIntpnd), 0u);
    EXPECT_EQ(read(irq_reg::kIntoffset), 0u);
}

TEST_F(Interrupts, IntoffsetWriteHoldsUntilNextSelection) {
    write(irq_reg::kIntmsk, 0);
    // An INTOFFSET write is kept as written until a selection overwrites it.
    write(irq_reg::kIntoffset, 0x55);
    EXPECT_EQ(read(irq_reg::kIntoffset), 0x55u);
    ic.request(irq::kIic);
    EXPECT_EQ(read(irq_reg::kIntoffset), irq::kIic);
}

TEST_F(Interrupts, ExternalInterruptsActAsLevelSources) {
    write(irq_reg::kIntmsk, 0);
    ic.eintpend |= 1u << 11;  // a button line routed to EINT8_23
    ic.updateExtInterrupts();
    EXPECT_EQ(read(irq_reg::kSrcpnd), 0u) << "EINT11 masked in EINTMASK";

    // writeEintmask re-evaluates the EINT lines: the group bit is set in SRCPND and presented in
    // INTPND.
    ic.writeEintmask(~(1u << 11));
    EXPECT_EQ(read(irq_reg::kSrcpnd), 1u << irq::kEint8To23);
    EXPECT_EQ(read(irq_reg::kIntpnd), 1u << irq::kEint8To23);

    write(irq_reg::kSrcpnd, 1u << irq::kEint8To23);
    EXPECT_EQ(read(irq_reg::kSrcpnd), 1u << irq::kEint8To23) << "still asserted by EINTPEND";

    // writeEintpend clears by writing ones; only after this can the SRCPND clear stick.
    ic.writeEintpend(1u << 11);
    EXPECT_EQ(ic.eintpend, 0u);
    write(irq_reg::kSrcpnd, 1u << irq::kEint8To23);
    write(irq_reg::kIntpnd, 1u << irq::kEint8To23);
    EXPECT_EQ(read(irq_reg::kSrcpnd), 0u);
    EXPECT_EQ(read(irq_reg::kIntpnd), 0u);

    // EINT5 belongs to the 4-7 group and EINT20 to the 8-23 group. Both are raised together, and
    // the lower source, EINT4To7, is presented.
    ic.eintpend = (1u << 5) | (1u << 20);  // both groups in one update
    ic.writeEintmask(0);
    EXPECT_EQ(read(irq_reg::kSrcpnd), (1u << irq::kEint4To7) | (1u << irq::kEint8To23));
    EXPECT_EQ(read(irq_reg::kIntoffset), irq::kEint4To7);
}

TEST_F(Interrupts, SubSourcePendingClearsByWritingOnes) {
    // Two sub-sources are pending; writing the ADC bit clears it and leaves UART0 TX.
    ic.subsrcpnd = irq::kSubUart0Tx | irq::kSubAdc;
    write(irq_reg::kSubsrcpnd, irq::kSubAdc);
    EXPECT_EQ(read(irq_reg::kSubsrcpnd), irq::kSubUart0Tx);
}

}  // namespace
}  // namespace zelmorvant
