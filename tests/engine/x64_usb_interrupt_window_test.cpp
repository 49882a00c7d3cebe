// The USB host controller's interrupt asserted but not yet latched in SRCPND:
// native windows shrink to one instruction so that source 26 is latched right
// after the instruction at which the condition held, as with the UART0 level.

#include <gtest/gtest.h>

#include "engine/native_fixture.h"

namespace zelmorvant::test {
namespace {

constexpr u32 kBase = 0x30020000;
constexpr u32 kUsbBit = 1u << irq::kUsbHost;

TEST(X64EngineUsbInterrupt, UnlatchedUsbConditionLimitsWindowsToOneInstruction) {
    struct Case {
        const char* what;
        bool present;
        u32 enable, status, srcpnd;
        bool singleStep;
    };
    constexpr u32 kMie = ohci_int::kMasterEnable, kSf = ohci_int::kStartOfFrame;
    const Case cases[] = {
        {"condition holds, not latched", true, kMie | kSf, kSf, 0, true},
        {"already latched in SRCPND", true, kMie | kSf, kSf, kUsbBit, false},
        {"no master enable", true, kSf, kSf, 0, false},
        {"status bit not enabled", true, kMie | ohci_int::kWritebackDoneHead, kSf, 0, false},
        {"controller absent", false, kMie | kSf, kSf, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NativeMachine m(eagerLimits());
        m.placeRepeated(kBase, arm::kAddR1One, 16);
        m.place(kBase + 64, {arm::kBranchSelf});
        m.state().r[15] = kBase;
        m.bus.usb.present = c.present;
        m.bus.usb.reg(ohci_reg::kInterruptEnable) = c.enable;
        m.bus.usb.reg(ohci_reg::kInterruptStatus) = c.status;
        m.bus.interrupts.srcpnd = c.srcpnd;

        const BoundaryResult r = m.boundary(16);
        if (c.singleStep) {
            EXPECT_EQ(r.instructions, 1u);
            EXPECT_EQ(m.state().r[1], 1u);
            // The tick after that instruction latched the source.
            EXPECT_EQ(m.bus.interrupts.srcpnd & kUsbBit, kUsbBit);
        } else {
            EXPECT_EQ(r.instructions, 16u);
            EXPECT_EQ(m.state().r[1], 16u);
        }
    }
}

}  // namespace
}  // namespace zelmorvant::test
