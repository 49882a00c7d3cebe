#pragma once

#include <cstdint>

#include "common/state_stream.h"

namespace zelmorvant {

struct InterruptController;

// Register offsets inside the UART0 block (0x50000000).
namespace uart_reg {
inline constexpr std::uint32_t kUlcon = 0x00, kUcon = 0x04, kUfcon = 0x08, kUmcon = 0x0C, kUtrstat = 0x10,
                               kUerstat = 0x14, kUfstat = 0x18, kUmstat = 0x1C, kUtxh = 0x20, kUrxh = 0x24,
                               kUbrdiv = 0x28;
}

// UART0, the guest's serial console, transmit side only: every byte written
// to UTXH0 goes straight to the host's standard output and the transmitter
// always looks empty, so nothing ever waits and nothing is ever received.
struct Uart {
    // UTRSTAT: transmit buffer empty and transmitter empty, no receive data.
    static constexpr std::uint32_t kUtrstat = 0x6;
    static constexpr unsigned kRegisterCount = 11;

    std::uint32_t regs[kRegisterCount] = {};  // stored values, indexed by offset / 4
    // True while UCON0 selects level-type transmit interrupts in interrupt/polling
    // mode and INTSUBMSK leaves the transmit sub-interrupt unmasked: the
    // interrupt controller then re-asserts INT_UART0 whenever it is cleared.
    bool txLevel = false;

    void reset() { *this = Uart{}; }
    void saveState(StateWriter& w) const;
    bool loadState(StateReader& r);
    std::uint32_t ucon() const { return regs[uart_reg::kUcon / 4]; }

    std::uint32_t read(std::uint32_t offset) const;
    void write(std::uint32_t offset, std::uint32_t value, InterruptController& interrupts);
    void updateTxInterrupt(InterruptController& interrupts, bool transmitted);
};

}  // namespace zelmorvant
