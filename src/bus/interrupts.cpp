#include "bus/interrupts.h"

#include "bus/uart.h"

namespace zelmorvant {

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
            updateExtInterrupts();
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
            intpnd &= ~value;
            selectIfIdle();  // a source still pending in SRCPND is presented again
            break;
        case irq_reg::kIntoffset:
            intoffset = value;
            break;
        case irq_reg::kSubsrcpnd:
            subsrcpnd &= ~value;
            uart.updateTxInterrupt(*this, false);
            break;
        case irq_reg::kIntsubmsk:
            intsubmsk = value;
            uart.updateTxInterrupt(*this, false);
            break;
        default:
            break;
    }
}

}  // namespace zelmorvant
