#pragma once

#include <array>
#include <cstdint>

#include "bus/guest_tick.h"
#include "bus/usb_mass_storage.h"
#include "common/types.h"

namespace zelmorvant {

// Register offsets inside the USB host controller block (0x49000000).
namespace ohci_reg {
inline constexpr u32 kRevision = 0x00, kControl = 0x04, kCommandStatus = 0x08, kInterruptStatus = 0x0C,
                     kInterruptEnable = 0x10, kInterruptDisable = 0x14, kHcca = 0x18, kPeriodCurrentEd = 0x1C,
                     kControlHeadEd = 0x20, kControlCurrentEd = 0x24, kBulkHeadEd = 0x28, kBulkCurrentEd = 0x2C,
                     kDoneHead = 0x30, kFmInterval = 0x34, kFmRemaining = 0x38, kFmNumber = 0x3C, kPeriodicStart = 0x40,
                     kLsThreshold = 0x44, kRhDescriptorA = 0x48, kRhDescriptorB = 0x4C, kRhStatus = 0x50,
                     kRhPortStatus1 = 0x54, kRhPortStatus2 = 0x58, kSpare = 0x5C;
}

// HcInterruptStatus / HcInterruptEnable bits the controller uses.
namespace ohci_int {
inline constexpr u32 kWritebackDoneHead = 1u << 1;    // WDH
inline constexpr u32 kStartOfFrame = 1u << 2;         // SF
inline constexpr u32 kUnrecoverableError = 1u << 4;   // UE
inline constexpr u32 kRootHubStatusChange = 1u << 6;  // RHSC
inline constexpr u32 kMasterEnable = 1u << 31;        // MIE
}  // namespace ohci_int

// HcRhPortStatus bits.
namespace ohci_port {
inline constexpr u32 kConnected = 1u << 0;       // CCS (write: clear port enable)
inline constexpr u32 kEnabled = 1u << 1;         // PES (write: set port enable)
inline constexpr u32 kReset = 1u << 4;           // PRS (write: set port reset)
inline constexpr u32 kPowered = 1u << 8;         // PPS (write: set port power)
inline constexpr u32 kClearPower = 1u << 9;      // write: clear port power
inline constexpr u32 kConnectChange = 1u << 16;  // CSC
inline constexpr u32 kResetChange = 1u << 20;    // PRSC
inline constexpr u32 kChangeBits = 0x1F0000;
}  // namespace ohci_port

// OHCI transfer descriptor completion codes the controller reports.
namespace ohci_cc {
inline constexpr u32 kNoError = 0;
inline constexpr u32 kStall = 4;
inline constexpr u32 kDataUnderrun = 9;
}  // namespace ohci_cc

// The S3C2410's OHCI USB host controller with one device, the mass-storage
// disk, on root port 1. Once per 1 ms frame (while operational) it walks the
// guest's control and bulk endpoint-descriptor lists in SDRAM and hands each
// transfer descriptor to the device; the periodic list is never processed.
// The bus owns it, routes the 0x49000000 block here while `present` and drives
// its frames from Bus::tick.
class UsbOhci {
public:
    static constexpr u32 kRegisterCount = 24;  // offsets 0x00-0x5C
    static constexpr u64 kTicksPerFrame = kTicksPerSecond / 1000;
    static constexpr u64 kResetTicks = 200;
    static constexpr u32 kTransferBudget = 256;     // TDs per list walk
    static constexpr u32 kEndpointBudget = 256;     // EDs per list walk
    static constexpr u32 kMaxTransferBytes = 8192;  // two 4 KB pages

    UsbOhci() { reset(); }

    // Power-on state: register reset values (port 1 shows the device only
    // when an image is open), frame countdown 1 ms, no reset under way, no
    // done head pending, the device back at address 0 and unconfigured.
    void reset();

    // Guest access by offset inside the block: above 0x5C or unaligned reads
    // 0 and ignores writes. The caller checks the interrupt condition after a write.
    u32 read(u32 offset) const;
    void write(u32 offset, u32 value);

    // MIE set and an enabled status bit among bits 0-30.
    bool interruptCondition() const {
        const u32 enable = regs[ohci_reg::kInterruptEnable / 4];
        return (enable & ohci_int::kMasterEnable) != 0 &&
               (enable & regs[ohci_reg::kInterruptStatus / 4] & ~ohci_int::kMasterEnable) != 0;
    }
    bool resetting() const { return resetCountdown != 0; }
    // HcControl HCFS (bits 6-7) = 10b, UsbOperational.
    bool operational() const { return ((regs[ohci_reg::kControl / 4] >> 6) & 3) == 2; }
    // Ticks until the reset completes or the next frame starts; 0 when idle.
    u64 ticksUntilEvent() const {
        if (resetting()) return resetCountdown < frameCountdown ? resetCountdown : frameCountdown;
        return operational() ? frameCountdown : 0;
    }

    // Advances the reset countdown and, while operational, the frame timer by
    // `ticks`; every frame boundary crossed runs one frame's work on the
    // memory [memoryBase, memoryBase + memorySize) held at `memory`.
    void advance(u64 ticks, u8* memory, u32 memorySize, u32 memoryBase);

    // Walks one endpoint-descriptor list starting at `listHead`.
    void schedule(u32 listHead, u8* memory, u32 memorySize, u32 memoryBase);

    // The controller's registers, timers and the device's transport.
    struct Saved {
        bool present = false;
        std::array<u32, kRegisterCount> regs{};
        u64 frameCountdown = kTicksPerFrame;
        u64 resetCountdown = 0;
        u32 pendingDoneHead = 0;
        bool writeBackRequested = false;
        // The disk's size when saved: the guest has read its capacity.
        u64 diskSize = 0;
        UsbMassStorage::Transport device;
        void saveState(StateWriter& w) const;
        bool loadState(StateReader& r, u64 imageSize);
    };
    Saved saved() const;
    void restore(const Saved& saved);

    u32& reg(u32 offset) { return regs[offset / 4]; }
    u32 reg(u32 offset) const { return regs[offset / 4]; }

    // Set by the session once an image is attached: the register block exists.
    bool present = false;
    UsbMassStorage device;
    std::array<u32, kRegisterCount> regs{};
    u64 frameCountdown = kTicksPerFrame;
    u64 resetCountdown = 0;   // 0: no controller reset under way
    u32 pendingDoneHead = 0;  // TD address, 0 when none
    bool writeBackRequested = false;

private:
    void writePortStatus(u32 offset, u32 value);
    void resetDevice() { device.reset(); }
    void runFrame(u8* memory, u32 memorySize, u32 memoryBase);
    // A transfer buffer is at most two pieces: CBP to the end of its page
    // (or to BE), then the start of BE's page to BE.
    struct Buffer {
        u32 firstAddress = 0, firstLength = 0, secondAddress = 0, secondLength = 0;
        u32 length() const { return firstLength + secondLength; }
        // Guest address of byte `index` of the buffer.
        u32 addressOf(u32 index) const {
            return index < firstLength ? firstAddress + index : secondAddress + (index - firstLength);
        }
    };
    std::array<u8, kMaxTransferBytes> scratch_{};
};

}  // namespace zelmorvant
