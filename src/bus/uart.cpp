#include "bus/uart.h"

#include "bus/bus.h"

#include <cstdio>

#include "bus/interrupts.h"

namespace zelmorvant {

namespace {
// UCON0 bits 2-3: transmit mode 01 is interrupt request or polling.
bool transmitInterruptMode(std::uint32_t ucon) { return ((ucon >> 2) & 3) == 1; }
// UCON0 bit 9: 1 = level-type transmit interrupt, 0 = pulse.
bool levelType(std::uint32_t ucon) { return (ucon & (1u << 9)) != 0; }
}  // namespace

std::uint32_t Uart::read(std::uint32_t offset) const {
    switch (offset) {
        case uart_reg::kUtrstat: return kUtrstat;
        case uart_reg::kUerstat:
        case uart_reg::kUfstat:
        case uart_reg::kUmstat:
        case uart_reg::kUtxh: return 0;
        default: return offset / 4 < kRegisterCount ? regs[offset / 4] : 0;
    }
}

void Uart::write(std::uint32_t offset, std::uint32_t value, InterruptController& interrupts) {
    switch (offset) {
        case uart_reg::kUtxh: {
            // Raw byte, no translation; flushed so it interleaves with the emulator's own lines.
            std::fputc(static_cast<int>(value & 0xFF), stdout);
            std::fflush(stdout);
            updateTxInterrupt(interrupts, true);
            break;
        }
        case uart_reg::kUrxh: break;  // nothing is ever received
        case uart_reg::kUcon: {
            const bool wasInterruptMode = transmitInterruptMode(ucon());
            regs[offset / 4] = value;
            // Switching into interrupt mode finds the transmitter empty, as if a byte had just gone.
            updateTxInterrupt(interrupts, !wasInterruptMode);
            break;
        }
        default:
            if (offset / 4 < kRegisterCount) regs[offset / 4] = value;
            break;
    }
}

void Uart::updateTxInterrupt(InterruptController& interrupts, bool transmitted) {
    const std::uint32_t ucon = this->ucon();
    const bool interruptMode = transmitInterruptMode(ucon);
    if (levelType(ucon) && interruptMode) {
        interrupts.subsrcpnd |= irq::kSubUart0Tx;
        if (interrupts.intsubmsk & irq::kSubUart0Tx) {
            txLevel = false;
            return;
        }
        txLevel = true;
    } else {
        txLevel = false;
        if (interruptMode && transmitted) interrupts.subsrcpnd |= irq::kSubUart0Tx;
        if (interrupts.intsubmsk & irq::kSubUart0Tx) return;
    }
    if (interrupts.subsrcpnd & irq::kSubUart0Tx) interrupts.request(irq::kUart0);
}

// ---- Bus side ---------------------------------------------------------------

void Bus::updateUart0TxInterrupt(bool transmitted) {
    uart.updateTxInterrupt(interrupts, transmitted);
    syncInterrupts();
}

u32 Bus::readUartRegister(u32 address) {
    const u32 offset = address & 0x00FFFFFF;
    // UART0's registers have behaviour; the rest of the block (UART1, UART2) is storage.
    if (offset <= uart_reg::kUbrdiv) return uart.read(offset);
    return registerValue(address);
}

void Bus::writeUartRegister(u32 address, u32 value) {
    const u32 offset = address & 0x00FFFFFF;
    if (offset <= uart_reg::kUbrdiv) {
        uart.write(offset, value, interrupts);
        syncInterrupts();
    } else if (u32* slot = registerSlot(address)) {
        *slot = value;
    }
}

// ---- Save states ---------------------------------------------------------------

void Uart::saveState(StateWriter& w) const {
    for (std::uint32_t v : regs) w.u32v(v);
    w.boolean(txLevel);
}

bool Uart::loadState(StateReader& r) {
    for (std::uint32_t& v : regs) v = r.u32v();
    txLevel = r.boolean();
    return r.ok();
}

}  // namespace zelmorvant
