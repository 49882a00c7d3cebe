/*
 * Checks UART0 against a real InterruptController: transmitted bytes go to standard output
 * unchanged, and a transmit or UCON write can set the UART0 transmit sub-source and, when it is
 * unmasked, the UART0 source bit. Every InterruptController write is also handed the Uart, so
 * changes to masks or pending bits can switch the transmitter between pulse and level behaviour,
 * which the tests watch through txLevel.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "bus/interrupts.h"
#include "bus/uart.h"

namespace zelmorvant {
namespace {

constexpr std::uint32_t kPulse = 0x0005;  // transmit and receive in interrupt/polling mode, pulse type
constexpr std::uint32_t kLevel = 0x0205;  // the same with a level-type transmit interrupt
constexpr std::uint32_t kUart0Bit = 1u << irq::kUart0;

class Uart0 : public ::testing::Test {
protected:
    InterruptController ic;
    Uart uart;

    // UART0 and its transmit sub-source are unmasked here; tests that need them masked rewrite
    // INTSUBMSK themselves.
    void SetUp() override {
        ic.write(irq_reg::kIntmsk, ~kUart0Bit, uart);
        ic.write(irq_reg::kIntsubmsk, ~irq::kSubUart0Tx, uart);
    }
    std::string transmit(const std::string& text) {
        testing::internal::CaptureStdout();
        // The upper 24 bits are set in each write, so output equal to text shows that only the low
        // byte of a UTXH write is sent.
        for (char c : text) uart.write(uart_reg::kUtxh, 0xFFFFFF00u | static_cast<unsigned char>(c), ic);
        return testing::internal::GetCapturedStdout();
    }
    // The sub-source is cleared before SRCPND and INTPND; a sub-source left pending lets a later
    // UCON write raise UART0 again, as the UconRewrite test shows.
    void acknowledge() {
        ic.write(irq_reg::kSubsrcpnd, irq::kSubUart0Tx, uart);
        ic.write(irq_reg::kSrcpnd, kUart0Bit, uart);
        ic.write(irq_reg::kIntpnd, kUart0Bit, uart);
    }
};

TEST_F(Uart0, TransmitWritesRawBytesAndPulsesOnce) {
    uart.write(uart_reg::kUcon, kPulse, ic);
    acknowledge();  // entering interrupt mode finds the transmitter empty
    ASSERT_EQ(ic.intpnd, 0u);

    EXPECT_EQ(transmit("A"), "A");
    EXPECT_EQ(ic.subsrcpnd, irq::kSubUart0Tx);
    EXPECT_EQ(ic.intpnd, kUart0Bit);
    acknowledge();
    EXPECT_EQ(ic.intpnd, 0u);
    EXPECT_FALSE(uart.txLevel);

    // Bytes are not translated: line feeds, NULs and high bytes go out as they are.
    const std::string raw("x\n\r\0\xff", 5);
    EXPECT_EQ(transmit(raw), raw);
}

TEST_F(Uart0, UconRewriteInSameModeRequestsOnlyWhileSubPending) {
    uart.write(uart_reg::kUcon, kPulse, ic);
    EXPECT_EQ(ic.intpnd, kUart0Bit);
    acknowledge();
    uart.write(uart_reg::kUcon, kPulse, ic);
    EXPECT_EQ(ic.srcpnd, 0u) << "no byte sent, transmitter already in interrupt mode";

    ic.subsrcpnd |= irq::kSubUart0Tx;  // left pending by the guest
    // With SUBSRCPND still set and SRCPND cleared, writing the same UCON value raises UART0 again.
    ic.write(irq_reg::kSrcpnd, kUart0Bit, uart);
    uart.write(uart_reg::kUcon, kPulse, ic);
    EXPECT_EQ(ic.intpnd, kUart0Bit);
}

TEST_F(Uart0, PulseModeMaskedSubSourceStaysQuiet) {
    // 0x7FF masks every sub-source bit, including the UART0 transmit one.
    ic.write(irq_reg::kIntsubmsk, 0x7FF, uart);
    uart.write(uart_reg::kUcon, kPulse, ic);
    EXPECT_EQ(transmit("z"), "z");
    EXPECT_EQ(ic.subsrcpnd, irq::kSubUart0Tx);
    EXPECT_EQ(ic.srcpnd, 0u);
    ic.write(irq_reg::kIntsubmsk, ~irq::kSubUart0Tx, uart);  // unmasking delivers the pending sub-source
    EXPECT_EQ(ic.intpnd, kUart0Bit);
}

TEST_F(Uart0, LevelModeReassertsWhenCleared) {
    uart.write(uart_reg::kUcon, kLevel, ic);
    EXPECT_TRUE(uart.txLevel);
    EXPECT_EQ(ic.intpnd, kUart0Bit);
    // In level mode, clearing SRCPND and INTPND does not stick: both read as set again at once.
    ic.write(irq_reg::kSrcpnd, kUart0Bit, uart);
    ic.write(irq_reg::kIntpnd, kUart0Bit, uart);
    EXPECT_EQ(ic.srcpnd, kUart0Bit);
    EXPECT_EQ(ic.intpnd, kUart0Bit);

    // Masking the sub-source ends level mode: clearing now sticks.
    ic.write(irq_reg::kIntsubmsk, 0x7FF, uart);
    EXPECT_FALSE(uart.txLevel);
    acknowledge();
    EXPECT_EQ(ic.srcpnd, 0u);
    EXPECT_EQ(ic.intpnd, 0u);
    // With the sub-source masked, a transmit leaves SRCPND clear.
    EXPECT_EQ(transmit("q"), "q");
    EXPECT_EQ(ic.srcpnd, 0u);

    ic.write(irq_reg::kIntsubmsk, ~irq::kSubUart0Tx, uart);
    EXPECT_TRUE(uart.txLevel);
    EXPECT_EQ(ic.intpnd, kUart0Bit);

    uart.write(uart_reg::kUcon, kPulse, ic);  // back to pulse type
    EXPECT_FALSE(uart.txLevel);
}

TEST_F(Uart0, StatusRegistersAndStorage) {
    // Each stored value carries its own offset in the low bits, so a write that landed in the
    // wrong register would be caught.
    const std::uint32_t stored[] = {uart_reg::kUlcon, uart_reg::kUfcon, uart_reg::kUmcon, uart_reg::kUbrdiv};
    for (std::uint32_t offset : stored) {
        uart.write(offset, 0xA5000000u | offset, ic);
        EXPECT_EQ(uart.read(offset), 0xA5000000u | offset);
    }
    // Status reads are fixed whatever is written.
    const std::pair<std::uint32_t, std::uint32_t> fixed[] = {{uart_reg::kUtrstat, 6},
                                                             {uart_reg::kUerstat, 0},
                                                             {uart_reg::kUfstat, 0},
                                                             {uart_reg::kUmstat, 0},
                                                             {uart_reg::kUrxh, 0}};
    for (auto [offset, value] : fixed) {
        uart.write(offset, 0xFFFFFFFF, ic);
        EXPECT_EQ(uart.read(offset), value) << "offset " << offset;
    }
    EXPECT_EQ(transmit("!"), "!");
    EXPECT_EQ(uart.read(uart_reg::kUtxh), 0u);
    // reset clears the stored registers and leaves level mode off.
    uart.reset();
    EXPECT_EQ(uart.read(uart_reg::kUlcon), 0u);
    EXPECT_FALSE(uart.txLevel);
}

}  // namespace
}  // namespace zelmorvant
