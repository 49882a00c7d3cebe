#pragma once

#include <cstdint>

#include "common/state_stream.h"

namespace zelmorvant {

struct Uart;

// Interrupt sources the system raises (SRCPND bit numbers, INTOFFSET values).
namespace irq {
inline constexpr unsigned kEint0 = 0;
inline constexpr unsigned kEint4To7 = 4;
inline constexpr unsigned kEint8To23 = 5;
inline constexpr unsigned kTimer4 = 14;
inline constexpr unsigned kDma2 = 19;
inline constexpr unsigned kUsbHost = 26;
inline constexpr unsigned kIic = 27;
inline constexpr unsigned kUart0 = 28;
inline constexpr unsigned kAdc = 31;
// SUBSRCPND / INTSUBMSK bits.
inline constexpr std::uint32_t kSubUart0Tx = 1u << 1;
inline constexpr std::uint32_t kSubAdc = 1u << 10;
}  // namespace irq

// Register offsets inside the interrupt controller block (0x4A000000).
namespace irq_reg {
inline constexpr std::uint32_t kSrcpnd = 0x00, kIntmod = 0x04, kIntmsk = 0x08, kPriority = 0x0C, kIntpnd = 0x10,
                               kIntoffset = 0x14, kSubsrcpnd = 0x18, kIntsubmsk = 0x1C;
}
// External-interrupt registers of the GPIO block (0x56000000).
namespace eint_reg {
inline constexpr std::uint32_t kEintmask = 0xA4, kEintpend = 0xA8;
}

// The S3C2410 interrupt controller with the fixed arbitration this machine
// uses: every source is an IRQ, the lowest-numbered unmasked pending source
// wins, and INTPND holds that one source until the guest clears it. There is
// no edge or level memory in SRCPND; level behaviour (EINT4_7, EINT8_23, the
// UART0 transmitter in level mode) comes from re-requesting.
struct InterruptController {
    static constexpr std::uint32_t kIntmskReset = 0xFFFFFFFF;
    static constexpr std::uint32_t kIntsubmskReset = 0x7FF;
    static constexpr std::uint32_t kEintmaskReset = 0xFFFFFFF0;

    std::uint32_t srcpnd = 0;
    std::uint32_t intmod = 0;
    std::uint32_t intmsk = kIntmskReset;
    std::uint32_t priority = 0;
    std::uint32_t intpnd = 0;
    std::uint32_t intoffset = 0;
    std::uint32_t subsrcpnd = 0;
    std::uint32_t intsubmsk = kIntsubmskReset;
    std::uint32_t eintmask = kEintmaskReset;
    std::uint32_t eintpend = 0;

    void reset() { *this = InterruptController{}; }
    // Save states: every register, in a fixed order; load reads into *this
    // (a copy the caller applies once the whole state has been read).
    void saveState(StateWriter& w) const;
    bool loadState(StateReader& r);

    void request(unsigned source) {
        srcpnd |= 1u << (source & 31);
        if (intpnd == 0) select();
    }
    // Picks the next source into INTPND/INTOFFSET; callers only run it while INTPND is 0.
    void select() {
        const std::uint32_t candidates = srcpnd & ~intmsk;
        if (candidates == 0) {
            intpnd = 0;
            intoffset = 0;
            return;
        }
        const unsigned winner = static_cast<unsigned>(__builtin_ctz(candidates));
        intpnd = 1u << winner;
        intoffset = winner;
    }
    void selectIfIdle() {
        if (intpnd == 0) select();
    }
    // EINTPEND bits not masked by EINTMASK hold sources 4 (bits 4-7) and 5 (bits 8-23) asserted.
    void updateExtInterrupts() {
        const std::uint32_t pending = eintpend & ~eintmask;
        if (pending & 0x000000F0) request(irq::kEint4To7);
        if (pending & 0x00FFFF00) request(irq::kEint8To23);
    }

    // Guest access to the 0x4A000000 block (offset inside it). Writes that can
    // re-arm the UART0 transmit interrupt consult the UART.
    std::uint32_t read(std::uint32_t offset) const;
    void write(std::uint32_t offset, std::uint32_t value, Uart& uart);
    // EINTMASK and EINTPEND live in the GPIO block but feed sources 4 and 5.
    void writeEintmask(std::uint32_t value) {
        eintmask = value;
        updateExtInterrupts();
    }
    void writeEintpend(std::uint32_t value) {
        eintpend &= ~value;
        updateExtInterrupts();
    }
};

}  // namespace zelmorvant
