/*
 * Keeps working copies of the S3C2410 interrupt registers and connects them to the bus.
 * Bus::readInterruptRegister and Bus::writeInterruptRegister send offsets up to INTSUBMSK to
 * InterruptController::read and write, and syncInterrupts then copies the working values into the
 * register array and interruptPendingBits. A request sets the source's SRCPND bit, and when INTPND
 * is empty the lowest-numbered unmasked pending source is selected. Writes that clear pending bits
 * or change masks re-run the external-interrupt and UART transmit checks, so level sources come
 * back. Save states carry all ten registers in one fixed order.
 */
#include "bus/interrupts.h"

#include "bus/bus.h"
#include "bus/uart.h"

namespace zelmorvant {

// Offsets between the eight registers, such as 0x02, read as 0.
std::uint32_t InterruptController::read(std::uint32_t offset) const {
    switch (offset) {
        case irq_reg::kSrcpnd: return srcpnd;
        case irq_reg::kIntmod: return intmod;
        case irq_reg::kIntmsk: return intmsk;
        case irq_reg::kPriority: return priority;
        case irq_reg::kIntpnd: return intpnd;
        case irq_reg::kIntoffset: return intoffset;
        case irq_reg::kSubsrcpnd: return subsrcpnd;
        case irq_reg::kIntsubmsk: return intsubmsk;
        default: return 0;
    }
}

void InterruptController::write(std::uint32_t offset, std::uint32_t value, Uart& uart) {
    switch (offset) {
        case irq_reg::kSrcpnd:
            // Writing 1 clears; INTPND is left alone. Level sources assert themselves again at once.
            srcpnd &= ~value;
            // If EINTPEND still holds unmasked bits, sources 4 and 5 are requested again straight
            // after the clear.
            updateExtInterrupts();
            // The UART is consulted only in transmit level mode, and only once bit 28 has actually
            // been cleared.
            if (uart.txLevel && !(srcpnd & (1u << irq::kUart0))) uart.updateTxInterrupt(*this, false);
            break;
        case irq_reg::kIntmod:
            intmod = value;  // every source stays an IRQ
            break;
        case irq_reg::kIntmsk:
            intmsk = value;
            uart.updateTxInterrupt(*this, false);
            selectIfIdle();  // masking the source already in INTPND does not withdraw it
            break;
        case irq_reg::kPriority:
            priority = value;  // arbitration is fixed
            break;
        case irq_reg::kIntpnd:
            // For example, with INTPND = bit 14 and SRCPND holding bits 14 and 28 unmasked,
            // clearing INTPND presents 14 again; if SRCPND bit 14 was cleared first, 28 is
            // presented.
            intpnd &= ~value;
            selectIfIdle();  // a source still pending in SRCPND is presented again
            break;
        // INTOFFSET is stored as written and is not checked against INTPND.
        case irq_reg::kIntoffset: intoffset = value; break;
        case irq_reg::kSubsrcpnd:
            subsrcpnd &= ~value;
            uart.updateTxInterrupt(*this, false);
            break;
        case irq_reg::kIntsubmsk:
            intsubmsk = value;
            uart.updateTxInterrupt(*this, false);
            break;
        default: break;
    }
}

// ---- Bus side ---------------------------------------------------------------

void Bus::requestIrq(u32 source) {
    interrupts.request(source);
    // The sync follows every change, so the mirrored registers never lag a request.
    syncInterrupts();
}

void Bus::selectPendingIrq() {
    interrupts.selectIfIdle();
    syncInterrupts();
}

// The USB host's interrupt behaves as a level: while its condition holds,
// every Bus::tick requests source 26 again once the guest has cleared it.
void Bus::reassertUsbInterrupt() {
    if (usbInterruptAsserted()) {
        // While bit 26 is still set, no new request is made.
        if (!(interrupts.srcpnd & (1u << irq::kUsbHost))) requestIrq(irq::kUsbHost);
        perInstructionService = true;
    } else {
        // Without the USB condition, the per-instruction service stays on only for the UART's
        // level-mode transmitter, the same rule syncInterrupts applies.
        perInstructionService = uart.txLevel;
    }
}

void Bus::updateExtInterrupts() {
    interrupts.updateExtInterrupts();
    syncInterrupts();
}

// The working copies are the truth; the register array and the processor's
// IRQ line follow every change.
void Bus::syncInterrupts() {
    interruptPendingBits = interrupts.intpnd;
    perInstructionService = uart.txLevel || usbInterruptAsserted();
    // INTMOD and PRIORITY are not copied here; writeInterruptRegister stores them directly.
    u32* block = registerSlot(kInterruptBase);
    block[irq_reg::kSrcpnd / 4] = interrupts.srcpnd;
    block[irq_reg::kIntmsk / 4] = interrupts.intmsk;
    block[irq_reg::kIntpnd / 4] = interrupts.intpnd;
    block[irq_reg::kIntoffset / 4] = interrupts.intoffset;
    block[irq_reg::kSubsrcpnd / 4] = interrupts.subsrcpnd;
    block[irq_reg::kIntsubmsk / 4] = interrupts.intsubmsk;
    u32* gpio = registerSlot(kGpioBase);
    gpio[eint_reg::kEintmask / 4] = interrupts.eintmask;
    gpio[eint_reg::kEintpend / 4] = interrupts.eintpend;
}

u32 Bus::readInterruptRegister(u32 address) {
    // Only the low 24 bits select the register: 0x4A000010 gives 0x10, INTPND. Offsets above 0x1C
    // are plain register storage.
    const u32 offset = address & 0x00FFFFFF;
    if (offset <= irq_reg::kIntsubmsk) return interrupts.read(offset);
    return registerValue(address);
}

void Bus::writeInterruptRegister(u32 address, u32 value) {
    const u32 offset = address & 0x00FFFFFF;
    if (offset <= irq_reg::kIntsubmsk) {
        interrupts.write(offset, value, uart);
        // These two have no copy in syncInterrupts, so the raw value goes into the array here.
        if (offset == irq_reg::kIntmod || offset == irq_reg::kPriority) *registerSlot(address) = value;
        syncInterrupts();
    } else if (u32* slot = registerSlot(address)) {
        *slot = value;
    }
}

u32 Bus::readGpioRegister(u32 address) {
    switch (address & 0x00FFFFFF) {
        // The external-interrupt registers are answered from the controller's copies, not from the
        // GPIO array.
        case eint_reg::kEintmask: return interrupts.eintmask;
        case eint_reg::kEintpend: return interrupts.eintpend;
        default: return readGpioPort(address);
    }
}

void Bus::writeGpioRegister(u32 address, u32 value) {
    switch (address & 0x00FFFFFF) {
        case eint_reg::kEintmask:
            interrupts.writeEintmask(value);
            syncInterrupts();
            return;
        case eint_reg::kEintpend:
            interrupts.writeEintpend(value);
            syncInterrupts();
            return;
        default:
            if (u32* slot = registerSlot(address)) *slot = value;
            return;
    }
}

// ---- Save states ---------------------------------------------------------------

void InterruptController::saveState(StateWriter& w) const {
    // loadState reads the registers in this same order.
    for (std::uint32_t v :
         {srcpnd, intmod, intmsk, priority, intpnd, intoffset, subsrcpnd, intsubmsk, eintmask, eintpend})
        w.u32v(v);
}

bool InterruptController::loadState(StateReader& r) {
    for (std::uint32_t* v :
         {&srcpnd, &intmod, &intmsk, &priority, &intpnd, &intoffset, &subsrcpnd, &intsubmsk, &eintmask, &eintpend})
        *v = r.u32v();
    // Clearing the lowest set bit leaves something only when two or more bits are set: 0x50 & 0x4F
    // = 0x40 fails, while 0 and single bits pass.
    if (r.ok() && (intpnd & (intpnd - 1)) != 0) return r.fail("INTPND holds more than one source");
    return r.ok();
}

}  // namespace zelmorvant
