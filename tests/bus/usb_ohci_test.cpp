// The OHCI host controller as the guest sees it: registers, root hub, frames,
// and endpoint/transfer descriptor lists built in SDRAM the way a host stack
// builds them, served by the real disk device on port 1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "bus/bus.h"
#include "support/temp_dir.h"

namespace zelmorvant {
namespace {

constexpr u32 kHc = 0x49000000;
constexpr u32 kSrcpnd = 0x4A000000, kIntmsk = 0x4A000008, kIntpnd = 0x4A000010;
constexpr u32 kUsbBit = 1u << 26;
constexpr u32 kImageSectors = 64;

// Guest memory layout used by the tests (physical SDRAM addresses).
constexpr u32 kEdA = 0x30100000, kEdB = 0x30100010;
constexpr u32 kTdBase = 0x30101000;  // TD i at kTdBase + 16 * i
constexpr u32 kBuffer = 0x30110000;
constexpr u32 kHcca = 0x30120000;
constexpr u32 kDeviceAddress = 5;

// HcControl: control and bulk lists enabled, functional state UsbOperational.
constexpr u32 kCle = 1u << 4, kBle = 1u << 5, kOperational = 2u << 6;

u32 td(u32 index) { return kTdBase + 16 * index; }

// Transfer descriptor control: R, DP, DI, T; CC starts as "not accessed" (0xF).
u32 tdControl(u32 dp, u32 di = 7, u32 toggle = 0, bool rounding = false) {
    return (rounding ? 1u << 18 : 0) | (dp << 19) | (di << 21) | (toggle << 24) | (0xFu << 28);
}
constexpr u32 kSetup = 0, kOut = 1, kIn = 2;
constexpr u32 kToggleData0 = 2, kToggleData1 = 3;  // T = 1x: toggle from the TD

u32 edControl(u32 address, u32 endpoint, u32 maxPacket, bool skip = false) {
    return address | (endpoint << 7) | (skip ? 1u << 14 : 0) | (maxPacket << 16);
}
u32 completionOf(u32 control) { return control >> 28; }

const std::vector<u8> kDeviceDescriptor = {0x12, 0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x40, 0x00,
                                           0x00, 0x01, 0x00, 0x00, 0x01, 0x01, 0x02, 0x00, 0x01};

std::vector<u8> setupPacket(u8 type, u8 request, u16 value, u16 index, u16 length) {
    return {type, request, u8(value), u8(value >> 8), u8(index), u8(index >> 8), u8(length), u8(length >> 8)};
}

// Byte i of sector s of the test image.
u8 imageByte(u32 sector, u32 i) { return static_cast<u8>(sector * 37 + i * 11 + (i >> 8)); }

// A bus with a disk image attached and the SDRAM helpers a test needs.
class AttachedBus {
public:
    AttachedBus() {
        const auto path = dir_.path() / "disk.img";
        {
            std::ofstream out(path, std::ios::binary);
            for (u32 s = 0; s < kImageSectors; ++s)
                for (u32 i = 0; i < 512; ++i) out.put(static_cast<char>(imageByte(s, i)));
        }
        const int fd = ::open(path.c_str(), O_RDWR);
        EXPECT_GE(fd, 0);
        bus.attachUsbStorage(fd, u64{kImageSectors} * 512);
        imagePath = path.string();
    }

    u32 hc(u32 offset) { return bus.readMmio(kHc + offset, false); }
    void setHc(u32 offset, u32 value) { bus.writeMmio(kHc + offset, value); }

    void put32(u32 address, u32 value) { std::memcpy(bus.sdram() + (address - Bus::kSdramBase), &value, 4); }
    u32 get32(u32 address) const {
        u32 value;
        std::memcpy(&value, bus.sdram() + (address - Bus::kSdramBase), 4);
        return value;
    }
    void putBytes(u32 address, const std::vector<u8>& bytes) {
        std::memcpy(bus.sdram() + (address - Bus::kSdramBase), bytes.data(), bytes.size());
    }
    std::vector<u8> getBytes(u32 address, u32 length) const {
        const u8* p = bus.sdram() + (address - Bus::kSdramBase);
        return std::vector<u8>(p, p + length);
    }

    void putEd(u32 at, u32 control, u32 tail, u32 head, u32 next) {
        put32(at, control);
        put32(at + 4, tail);
        put32(at + 8, head);
        put32(at + 12, next);
    }
    // A TD; cbp 0 is a zero-length transfer, otherwise the buffer is [cbp, be].
    void putTd(u32 at, u32 control, u32 cbp, u32 next, u32 be) {
        put32(at, control);
        put32(at + 4, cbp);
        put32(at + 8, next);
        put32(at + 12, be);
    }
    // A TD whose buffer is `length` bytes at `address` (0 bytes: no buffer).
    void putTdBuffer(u32 at, u32 control, u32 address, u32 length, u32 next) {
        putTd(at, control, length ? address : 0, next, length ? address + length - 1 : 0);
    }

    void schedule(u32 head) { bus.usb.schedule(head, bus.sdram(), Bus::kSdramSize, Bus::kSdramBase); }

    // Brings the device to kDeviceAddress and configuration 1 through its own
    // control interface.
    void addressAndConfigure() {
        auto stage = [&](std::vector<u8> setup) {
            u32 length = 8;
            ASSERT_EQ(bus.usb.device.controlTransfer(kSetup, setup.data(), length), UsbMassStorage::kSuccess);
            u8 none = 0;
            length = 0;
            ASSERT_EQ(bus.usb.device.controlTransfer(kIn, &none, length), UsbMassStorage::kSuccess);
        };
        stage(setupPacket(0x00, 5, kDeviceAddress, 0, 0));
        stage(setupPacket(0x00, 9, 1, 0, 0));
        ASSERT_EQ(bus.usb.device.address(), kDeviceAddress);
        ASSERT_TRUE(bus.usb.device.configured());
    }

    // Port reset, HCCA, both list heads and the operational state, as a host
    // stack starts the controller.
    void startController(u32 controlHead, u32 bulkHead) {
        setHc(ohci_reg::kRhPortStatus1, ohci_port::kReset);
        setHc(ohci_reg::kHcca, kHcca);
        setHc(ohci_reg::kControlHeadEd, controlHead);
        setHc(ohci_reg::kBulkHeadEd, bulkHead);
        setHc(ohci_reg::kControl, kCle | kBle | kOperational);
    }

    testing::TempDir dir_{"zelmorvant-ohci"};
    Bus bus;
    std::string imagePath;
};

// ---- Registers -------------------------------------------------------------------

TEST(UsbOhciRegisters, AbsentControllerIsPlainStorage) {
    Bus bus;
    EXPECT_EQ(bus.readMmio(kHc + ohci_reg::kRevision, false), 0u);
    EXPECT_EQ(bus.readMmio(kHc + ohci_reg::kRhPortStatus1, false), 0u);
    // Whatever the guest writes reads back, and nothing acts on it.
    bus.writeMmio(kHc + ohci_reg::kCommandStatus, 1);
    bus.writeMmio(kHc + ohci_reg::kControl, kOperational);
    EXPECT_EQ(bus.readMmio(kHc + ohci_reg::kCommandStatus, false), 1u);
    EXPECT_FALSE(bus.usb.resetting());
    const u64 generation = bus.codeGeneration;
    bus.tick(100'000);
    EXPECT_EQ(bus.codeGeneration, generation);
    EXPECT_EQ(bus.readMmio(kHc + ohci_reg::kFmNumber, false), 0u);
    EXPECT_EQ(bus.ticksUntilEvent(), 20'000u);
}

TEST(UsbOhciRegisters, ResetValuesWithAttachedImage) {
    AttachedBus m;
    for (u32 offset = 0; offset < 0x60; offset += 4) {
        u32 expected = 0;
        switch (offset) {
            case 0x00: expected = 0x10; break;
            case 0x34: expected = 0x2EDF; break;
            case 0x48: expected = 0x202; break;
            case 0x54: expected = 0x10101; break;  // device connected, connect change, powered
            case 0x58: expected = 0x100; break;
        }
        EXPECT_EQ(m.hc(offset), expected) << "offset 0x" << std::hex << offset;
    }
    // Bus::reset returns to the same values after the guest changed them.
    m.setHc(ohci_reg::kHcca, kHcca);
    m.setHc(ohci_reg::kRhPortStatus1, 0x00010000);
    m.bus.reset();
    EXPECT_EQ(m.hc(ohci_reg::kHcca), 0u);
    EXPECT_EQ(m.hc(ohci_reg::kRhPortStatus1), 0x10101u);
    EXPECT_EQ(m.hc(ohci_reg::kRevision), 0x10u);
}

TEST(UsbOhciRegisters, WriteRules) {
    struct Case {
        const char* what;
        u32 presetOffset, presetValue;  // a write made first (offset 0x60: none)
        u32 offset, value;
        u32 readOffset, expected;
        u32 statusBefore = 0;  // HcInterruptStatus as the controller left it
    };
    constexpr u32 kNone = 0x60;
    const Case cases[] = {
        {"revision ignored", kNone, 0, 0x00, 0xFFFFFFFF, 0x00, 0x10},
        {"control stored", kNone, 0, 0x04, 0x0000063F, 0x04, 0x0000063F},
        {"command status ORs bits 1-2 only", 0x08, 0x2, 0x08, 0xFFFFFFFE, 0x08, 0x6},
        {"interrupt status write 1 to clear", kNone, 0, 0x0C, 0x44, 0x0C, 0x12, 0x56},
        {"interrupt enable ORs", 0x10, 0x2, 0x10, 0x80000040, 0x10, 0x80000042},
        {"interrupt disable clears enable bits", 0x10, 0x80000046, 0x14, 0x80000004, 0x10, 0x42},
        {"interrupt disable itself reads 0", 0x10, 0x80000046, 0x14, 0x80000004, 0x14, 0},
        {"HCCA low 8 bits cleared", kNone, 0, 0x18, 0x301234FF, 0x18, 0x30123400},
        {"period current ED stored", kNone, 0, 0x1C, 0x3000000F, 0x1C, 0x3000000F},
        {"control head low 4 bits cleared", kNone, 0, 0x20, 0x3000001F, 0x20, 0x30000010},
        {"control current ED stored", kNone, 0, 0x24, 0x3000001F, 0x24, 0x3000001F},
        {"bulk head low 4 bits cleared", kNone, 0, 0x28, 0x3000002C, 0x28, 0x30000020},
        {"bulk current ED stored", kNone, 0, 0x2C, 0x3000002C, 0x2C, 0x3000002C},
        {"done head ignored", kNone, 0, 0x30, 0x30000040, 0x30, 0},
        {"frame interval stored", kNone, 0, 0x34, 0x27782EDF, 0x34, 0x27782EDF},
        {"frame remaining ignored", kNone, 0, 0x38, 0x1234, 0x38, 0},
        {"frame number ignored", kNone, 0, 0x3C, 0x1234, 0x3C, 0},
        {"periodic start stored", kNone, 0, 0x40, 0x2A2F, 0x40, 0x2A2F},
        {"LS threshold stored", kNone, 0, 0x44, 0x628, 0x44, 0x628},
        {"root hub descriptor A ignored", kNone, 0, 0x48, 0, 0x48, 0x202},
        {"root hub descriptor B ignored", kNone, 0, 0x4C, 0xFFFF, 0x4C, 0},
        {"root hub status stores nothing", kNone, 0, 0x50, 0x00018000, 0x50, 0},
        {"spare word stored", kNone, 0, 0x5C, 0xCAFEF00D, 0x5C, 0xCAFEF00D},
        {"above the block: ignored, reads 0", kNone, 0, 0x60, 0x1234, 0x60, 0},
        {"far above the block", kNone, 0, 0x3FC, 0x1234, 0x3FC, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AttachedBus m;
        if (c.presetOffset != kNone) m.setHc(c.presetOffset, c.presetValue);
        m.bus.usb.reg(ohci_reg::kInterruptStatus) = c.statusBefore;
        m.setHc(c.offset, c.value);
        EXPECT_EQ(m.hc(c.readOffset), c.expected);
    }
}

TEST(UsbOhciRegisters, UnalignedOffsetsReadZeroAndIgnoreWrites) {
    UsbOhci usb;
    usb.present = true;
    usb.write(ohci_reg::kControl, 0x80);
    for (u32 offset : {0x05u, 0x06u, 0x07u, 0x11u, 0x5Du}) {
        EXPECT_EQ(usb.read(offset), 0u) << offset;
        usb.write(offset, 0xFFFFFFFF);
    }
    EXPECT_EQ(usb.read(ohci_reg::kControl), 0x80u);
    EXPECT_EQ(usb.read(ohci_reg::kInterruptEnable), 0u);
    EXPECT_EQ(usb.read(ohci_reg::kSpare), 0u);
}

TEST(UsbOhciRegisters, RootHubPowerAndPortWrites) {
    AttachedBus m;
    // Port power off on both ports, then global power brings bit 8 back on both.
    m.setHc(ohci_reg::kRhPortStatus1, ohci_port::kClearPower);
    m.setHc(ohci_reg::kRhPortStatus2, ohci_port::kClearPower);
    EXPECT_EQ(m.hc(ohci_reg::kRhPortStatus1), 0x10001u);
    EXPECT_EQ(m.hc(ohci_reg::kRhPortStatus2), 0u);
    m.setHc(ohci_reg::kRhStatus, 1u << 16);
    EXPECT_EQ(m.hc(ohci_reg::kRhPortStatus1), 0x10101u);
    EXPECT_EQ(m.hc(ohci_reg::kRhPortStatus2), 0x100u);

    // Writing a change bit as 1 clears it; set-enable works only with a device.
    m.setHc(ohci_reg::kRhPortStatus1, ohci_port::kConnectChange);
    EXPECT_EQ(m.hc(ohci_reg::kRhPortStatus1), 0x101u);
    m.setHc(ohci_reg::kRhPortStatus1, ohci_port::kEnabled);
    EXPECT_EQ(m.hc(ohci_reg::kRhPortStatus1), 0x103u);
    m.setHc(ohci_reg::kRhPortStatus2, ohci_port::kEnabled | ohci_port::kReset);
    EXPECT_EQ(m.hc(ohci_reg::kRhPortStatus2), 0x100u);
    EXPECT_EQ(m.hc(ohci_reg::kInterruptStatus), 0u);
    // Bit 0 written clears port enable.
    m.setHc(ohci_reg::kRhPortStatus1, ohci_port::kConnected);
    EXPECT_EQ(m.hc(ohci_reg::kRhPortStatus1), 0x101u);
}

TEST(UsbOhciRegisters, PortResetCompletesAtOnceAndResetsTheDevice) {
    AttachedBus m;
    m.addressAndConfigure();
    m.setHc(ohci_reg::kRhPortStatus1, ohci_port::kReset);
    // PES and PRSC set, PRS clear, CCS/CSC/PPS kept; RHSC raised.
    EXPECT_EQ(m.hc(ohci_reg::kRhPortStatus1), 0x110103u);
    EXPECT_EQ(m.hc(ohci_reg::kInterruptStatus), ohci_int::kRootHubStatusChange);
    EXPECT_EQ(m.bus.usb.device.address(), 0u);
    EXPECT_FALSE(m.bus.usb.device.configured());
    // The guest acknowledges the reset change; enable stays.
    m.setHc(ohci_reg::kRhPortStatus1, ohci_port::kResetChange | ohci_port::kConnectChange);
    EXPECT_EQ(m.hc(ohci_reg::kRhPortStatus1), 0x103u);
    m.setHc(ohci_reg::kInterruptStatus, ohci_int::kRootHubStatusChange);
    EXPECT_EQ(m.hc(ohci_reg::kInterruptStatus), 0u);
}

TEST(UsbOhciRegisters, ControllerResetLasts200Ticks) {
    AttachedBus m;
    m.addressAndConfigure();
    m.setHc(ohci_reg::kControl, kCle | kOperational);
    m.setHc(ohci_reg::kHcca, kHcca);
    m.setHc(ohci_reg::kInterruptEnable, 0x80000002);
    m.bus.usb.pendingDoneHead = td(0);
    m.bus.usb.writeBackRequested = true;

    m.setHc(ohci_reg::kCommandStatus, 1 | 2);
    EXPECT_EQ(m.hc(ohci_reg::kControl), 0u);
    EXPECT_EQ(m.hc(ohci_reg::kCommandStatus), 1u);
    EXPECT_EQ(m.hc(ohci_reg::kHcca), kHcca);  // other registers keep their values
    EXPECT_EQ(m.hc(ohci_reg::kInterruptEnable), 0x80000002u);
    EXPECT_EQ(m.bus.usb.device.address(), 0u);
    EXPECT_FALSE(m.bus.usb.device.configured());
    EXPECT_EQ(m.bus.usb.pendingDoneHead, 0u);
    EXPECT_FALSE(m.bus.usb.writeBackRequested);
    EXPECT_EQ(m.bus.ticksUntilEvent(), 200u);

    m.bus.tick(150);
    EXPECT_EQ(m.hc(ohci_reg::kCommandStatus), 1u);
    EXPECT_EQ(m.bus.ticksUntilEvent(), 50u);
    m.bus.tick(49);
    EXPECT_EQ(m.hc(ohci_reg::kCommandStatus), 1u);
    m.bus.tick(1);
    EXPECT_EQ(m.hc(ohci_reg::kCommandStatus), 0u);
    EXPECT_EQ(m.bus.ticksUntilEvent(), 20'000u);  // reset over, not operational
}

// ---- Frames --------------------------------------------------------------------

TEST(UsbOhciFrames, FramesRunOnlyWhileOperational) {
    AttachedBus m;
    m.setHc(ohci_reg::kHcca, kHcca);
    m.put32(kHcca + 0x80, 0xAAAAAAAA);
    for (u32 state : {0u, 1u, 3u}) {  // UsbReset, UsbResume, UsbSuspend
        m.setHc(ohci_reg::kControl, state << 6);
        m.bus.tick(50'000);
        EXPECT_EQ(m.hc(ohci_reg::kFmNumber), 0u) << state;
        EXPECT_EQ(m.hc(ohci_reg::kInterruptStatus), 0u) << state;
    }
    EXPECT_EQ(m.get32(kHcca + 0x80), 0xAAAAAAAAu);

    m.setHc(ohci_reg::kControl, kOperational);
    EXPECT_EQ(m.bus.ticksUntilEvent(), 20'000u);
    m.bus.tick(19'999);
    EXPECT_EQ(m.hc(ohci_reg::kFmNumber), 0u);
    EXPECT_EQ(m.bus.ticksUntilEvent(), 1u);
    m.bus.tick(1);
    EXPECT_EQ(m.hc(ohci_reg::kFmNumber), 1u);
    EXPECT_EQ(m.hc(ohci_reg::kInterruptStatus), ohci_int::kStartOfFrame);
    // The frame number goes to HCCA + 0x80 as 16 bits; the pad word beside it is untouched.
    EXPECT_EQ(m.get32(kHcca + 0x80), 0xAAAA0001u);

    // One call that spans several frames runs each of them.
    m.bus.tick(3 * 20'000 + 500);
    EXPECT_EQ(m.hc(ohci_reg::kFmNumber), 4u);
    EXPECT_EQ(m.get32(kHcca + 0x80) & 0xFFFF, 4u);
    EXPECT_EQ(m.bus.ticksUntilEvent(), 19'500u);
}

TEST(UsbOhciFrames, FrameNumberWrapsAndSkipsHccaOutsideSdram) {
    AttachedBus m;
    m.bus.usb.reg(ohci_reg::kFmNumber) = 0xFFFF;
    m.setHc(ohci_reg::kHcca, 0x00001000);  // boot SRAM: not reached by the controller
    m.setHc(ohci_reg::kControl, kOperational);
    const std::vector<u8> before(m.bus.bootSram(), m.bus.bootSram() + Bus::kBootSramSize);
    m.bus.tick(20'000);
    EXPECT_EQ(m.hc(ohci_reg::kFmNumber), 0u);
    EXPECT_EQ(std::vector<u8>(m.bus.bootSram(), m.bus.bootSram() + Bus::kBootSramSize), before);
    // The last page of SDRAM still holds the HCCA's frame number.
    m.setHc(ohci_reg::kHcca, Bus::kSdramBase + Bus::kSdramSize - 0x100);
    m.bus.tick(20'000);
    EXPECT_EQ(m.get32(Bus::kSdramBase + Bus::kSdramSize - 0x80), 1u);
}

TEST(UsbOhciFrames, FrameInterruptIsRequestedBeforeTimer4InTheSameTick) {
    AttachedBus m;
    m.bus.writeMmio(kIntmsk, ~(kUsbBit | (1u << irq::kTimer4)));
    m.setHc(ohci_reg::kInterruptEnable, ohci_int::kMasterEnable | ohci_int::kStartOfFrame);
    m.setHc(ohci_reg::kControl, kOperational);
    // Timer 4 runs out in the same call that crosses the frame boundary.
    m.bus.timer4.started = true;
    m.bus.timer4.remaining = 20'000ull * m.bus.timer4.clock;
    m.bus.tick(20'000);
    // Source 26 was requested first and holds INTPND although 14 ranks higher.
    EXPECT_EQ(m.bus.readMmio(kSrcpnd, false), kUsbBit | (1u << irq::kTimer4));
    EXPECT_EQ(m.bus.readMmio(kIntpnd, false), kUsbBit);
}

TEST(UsbOhciFrames, CodeGenerationAdvancesWhileResettingOrOperational) {
    AttachedBus m;
    const auto advancedBy = [&](u64 ticks) {
        const u64 before = m.bus.codeGeneration;
        m.bus.tick(ticks);
        return m.bus.codeGeneration - before;
    };
    EXPECT_EQ(advancedBy(5000), 0u);  // present, idle
    m.setHc(ohci_reg::kCommandStatus, 1);
    EXPECT_EQ(advancedBy(100), 1u);
    EXPECT_EQ(advancedBy(0), 0u);
    EXPECT_EQ(advancedBy(100), 1u);  // the call in which the reset ends
    EXPECT_EQ(advancedBy(100), 0u);
    m.setHc(ohci_reg::kControl, kOperational);
    EXPECT_EQ(advancedBy(1), 1u);
    EXPECT_EQ(advancedBy(1), 1u);
    EXPECT_EQ(advancedBy(60'000), 1u);
    // Owed ticks must not pass the controller's next frame.
    EXPECT_EQ(m.bus.openQuietStretch(), m.bus.usb.frameCountdown);
    m.bus.closeQuietStretch();
}

// ---- List walks ---------------------------------------------------------------

// A control read: SETUP, one IN data TD of `inLength` bytes, status OUT; the
// ED's tail is the TD after them.
struct ControlRead {
    u32 setupTd = td(0), dataTd = td(1), statusTd = td(2), tail = td(3);
};

ControlRead buildControlRead(AttachedBus& m, const std::vector<u8>& setup, u32 inLength, bool rounding,
                             u32 maxPacket = 64) {
    ControlRead r;
    m.putBytes(kBuffer, setup);
    m.putTdBuffer(r.setupTd, tdControl(kSetup, 7, kToggleData0), kBuffer, static_cast<u32>(setup.size()), r.dataTd);
    m.putTdBuffer(r.dataTd, tdControl(kIn, 7, kToggleData1, rounding), kBuffer + 0x100, inLength, r.statusTd);
    m.putTdBuffer(r.statusTd, tdControl(kOut, 7, kToggleData1), 0, 0, r.tail);
    m.putEd(kEdA, edControl(m.bus.usb.device.address(), 0, maxPacket), r.tail, r.setupTd, 0);
    return r;
}

TEST(UsbOhciLists, ControlReadCompletionCodes) {
    struct Case {
        const char* what;
        std::vector<u8> setup;
        u32 inLength;
        bool rounding;
        u32 setupCc, dataCc;
        u32 moved;  // bytes the data stage delivers
    };
    const Case cases[] = {
        {"exact length", setupPacket(0x80, 6, 0x0100, 0, 18), 18, false, 0, 0, 18},
        {"short packet without R underruns", setupPacket(0x80, 6, 0x0100, 0, 64), 64, false, 0, 9, 18},
        {"short packet with R is fine", setupPacket(0x80, 6, 0x0100, 0, 64), 64, true, 0, 0, 18},
        {"response cut to wLength", setupPacket(0x80, 6, 0x0100, 0, 8), 8, false, 0, 0, 8},
        {"unknown request stalls", setupPacket(0xC0, 0x42, 0, 0, 18), 18, false, 4, 0xF, 0},
        {"unknown descriptor type stalls", setupPacket(0x80, 6, 0x0700, 0, 18), 18, false, 4, 0xF, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AttachedBus m;
        m.put32(kBuffer + 0x100 + c.moved, 0xEEEEEEEE);
        const ControlRead r = buildControlRead(m, c.setup, c.inLength, c.rounding);
        m.schedule(kEdA);
        EXPECT_EQ(completionOf(m.get32(r.setupTd)), c.setupCc);
        EXPECT_EQ(completionOf(m.get32(r.dataTd)), c.dataCc);
        const u32 head = m.get32(kEdA + 8);
        if (c.setupCc != 0) {
            // A stall halts the ED at the TD after the failed one.
            EXPECT_EQ(head & ~0xFu, r.dataTd);
            EXPECT_EQ(head & 1, 1u);
            EXPECT_EQ(m.get32(r.setupTd + 4), kBuffer) << "CBP keeps the unmoved bytes";
            continue;
        }
        EXPECT_EQ(head & ~0xFu, c.dataCc != 0 ? r.statusTd : r.tail);
        EXPECT_EQ(head & 1, c.dataCc != 0 ? 1u : 0u);
        EXPECT_EQ(m.getBytes(kBuffer + 0x100, c.moved),
                  std::vector<u8>(kDeviceDescriptor.begin(), kDeviceDescriptor.begin() + c.moved));
        EXPECT_EQ(m.get32(kBuffer + 0x100 + c.moved), 0xEEEEEEEEu) << "nothing written past the data";
        // CBP: 0 when everything moved, else the first byte not moved.
        EXPECT_EQ(m.get32(r.dataTd + 4), c.moved == c.inLength ? 0u : kBuffer + 0x100 + c.moved);
        EXPECT_EQ(m.get32(r.setupTd + 4), 0u);
        // The status stage runs only when the data stage did not halt the ED.
        EXPECT_EQ(completionOf(m.get32(r.statusTd)), c.dataCc != 0 ? 0xFu : 0u);
    }
}

TEST(UsbOhciLists, SetupOfWrongLengthStalls) {
    AttachedBus m;
    const ControlRead r = buildControlRead(m, {0x80, 6, 0, 1, 0, 0, 18}, 18, false);
    m.schedule(kEdA);
    EXPECT_EQ(completionOf(m.get32(r.setupTd)), 4u);
    EXPECT_EQ(m.get32(kEdA + 8) & 1, 1u);
    // A halted ED is not served again until the guest clears the halt.
    m.put32(r.setupTd, tdControl(kSetup));
    m.put32(kEdA + 8, r.setupTd | 1);
    m.schedule(kEdA);
    EXPECT_EQ(completionOf(m.get32(r.setupTd)), 0xFu);
}

TEST(UsbOhciLists, SetAddressTakesEffectAfterTheStatusStage) {
    AttachedBus m;
    // SET_ADDRESS has no data stage: SETUP then a zero-length IN.
    m.putBytes(kBuffer, setupPacket(0x00, 5, kDeviceAddress, 0, 0));
    m.putTdBuffer(td(0), tdControl(kSetup, 7, kToggleData0), kBuffer, 8, td(1));
    m.putTdBuffer(td(1), tdControl(kIn, 7, kToggleData1), 0, 0, td(2));
    m.putEd(kEdA, edControl(0, 0, 64), td(2), td(0), 0);
    m.schedule(kEdA);
    EXPECT_EQ(completionOf(m.get32(td(1))), 0u);
    EXPECT_EQ(m.bus.usb.device.address(), kDeviceAddress);

    // EDs for address 0 are now skipped; those for the new address are served.
    const ControlRead r = buildControlRead(m, setupPacket(0x80, 6, 0x0100, 0, 18), 18, false);
    m.put32(kEdA, edControl(0, 0, 64));
    m.schedule(kEdA);
    EXPECT_EQ(completionOf(m.get32(r.setupTd)), 0xFu);
    m.put32(kEdA, edControl(kDeviceAddress, 0, 64));
    m.schedule(kEdA);
    EXPECT_EQ(completionOf(m.get32(r.dataTd)), 0u);
    EXPECT_EQ(m.getBytes(kBuffer + 0x100, 18), kDeviceDescriptor);
}

TEST(UsbOhciLists, SkippedAndIsochronousEdsAreNotServed) {
    for (u32 flag : {1u << 14, 1u << 15}) {
        AttachedBus m;
        const ControlRead r = buildControlRead(m, setupPacket(0x80, 6, 0x0100, 0, 18), 18, false);
        m.put32(kEdA, m.get32(kEdA) | flag);
        m.schedule(kEdA);
        EXPECT_EQ(completionOf(m.get32(r.setupTd)), 0xFu) << flag;
        EXPECT_EQ(m.get32(kEdA + 8), r.setupTd);
    }
}

TEST(UsbOhciLists, DataToggleCarry) {
    // SETUP (T=10: DATA0) then an 18-byte IN whose toggle comes from the ED's
    // carry. Each packet flips the toggle; a maximum packet size of 0 counts as 1.
    struct Case {
        u32 maxPacket;
        u32 carryAfterSetup, carryAfterData;
    };
    const Case cases[] = {
        {8, 1, 0},   // 1 setup packet; 3 data packets
        {9, 1, 1},   // 1; 2
        {18, 1, 0},  // 1; 1
        {64, 1, 0},  // 1; 1
        {0, 0, 0},   // 8; 18
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maxPacket);
        AttachedBus m;
        const ControlRead r = buildControlRead(m, setupPacket(0x80, 6, 0x0100, 0, 18), 18, false, c.maxPacket);
        m.put32(r.dataTd, tdControl(kIn, 7, 0));  // T = 0x: from the ED
        m.put32(kEdA + 4, r.dataTd);              // stop after SETUP
        m.schedule(kEdA);
        EXPECT_EQ((m.get32(kEdA + 8) >> 1) & 1, c.carryAfterSetup);
        m.put32(kEdA + 4, r.statusTd);
        m.schedule(kEdA);
        EXPECT_EQ(completionOf(m.get32(r.dataTd)), 0u);
        EXPECT_EQ((m.get32(kEdA + 8) >> 1) & 1, c.carryAfterData);
    }
    // A TD toggle (T = 11) overrides the carry: one zero-length packet leaves 1 ^ 1 = 0.
    AttachedBus m;
    m.putTdBuffer(td(0), tdControl(kOut, 7, kToggleData1), 0, 0, td(1));
    m.putEd(kEdA, edControl(0, 0, 64), td(1), td(0) | 2, 0);
    m.schedule(kEdA);
    EXPECT_EQ(m.get32(kEdA + 8), td(1));
    // A zero-length TD taking the carry flips it once.
    m.putTdBuffer(td(1), tdControl(kOut, 7, 0), 0, 0, td(2));
    m.put32(kEdA + 4, td(2));
    m.schedule(kEdA);
    EXPECT_EQ(m.get32(kEdA + 8), td(2) | 2);
}

// ---- Bulk-only transport through the controller ----------------------------

std::vector<u8> cbw(u32 tag, u32 length, bool in, std::vector<u8> cb) {
    std::vector<u8> w(31, 0);
    const u32 signature = 0x43425355;
    std::memcpy(&w[0], &signature, 4);
    std::memcpy(&w[4], &tag, 4);
    std::memcpy(&w[8], &length, 4);
    w[12] = in ? 0x80 : 0;
    w[14] = static_cast<u8>(cb.size());
    std::copy(cb.begin(), cb.end(), w.begin() + 15);
    return w;
}

std::vector<u8> read10(u32 lba, u16 blocks) {
    return {0x28, 0, u8(lba >> 24), u8(lba >> 16), u8(lba >> 8), u8(lba), 0, u8(blocks >> 8), u8(blocks), 0};
}

// Bulk OUT ED (endpoint 2) at kEdA and bulk IN ED (endpoint 1) at kEdB.
void bulkEds(AttachedBus& m, u32 outHead, u32 outTail, u32 inHead, u32 inTail) {
    m.putEd(kEdA, edControl(kDeviceAddress, 2, 64), outTail, outHead, kEdB);
    m.putEd(kEdB, edControl(kDeviceAddress, 1, 64), inTail, inHead, 0);
}

TEST(UsbOhciBulk, InquiryCommandDataAndStatus) {
    AttachedBus m;
    m.addressAndConfigure();
    m.putBytes(kBuffer, cbw(0x1234, 36, true, {0x12, 0, 0, 0, 36, 0}));
    m.putTdBuffer(td(0), tdControl(kOut), kBuffer, 31, td(1));
    m.putTdBuffer(td(2), tdControl(kIn), kBuffer + 0x100, 36, td(3));
    m.putTdBuffer(td(3), tdControl(kIn), kBuffer + 0x200, 13, td(4));
    bulkEds(m, td(0), td(1), td(2), td(4));
    m.schedule(kEdA);
    for (u32 i : {0u, 2u, 3u}) EXPECT_EQ(completionOf(m.get32(td(i))), 0u) << i;
    const std::vector<u8> inquiry = m.getBytes(kBuffer + 0x100, 36);
    EXPECT_EQ(inquiry[1], 0x80);  // removable
    EXPECT_EQ(std::string(inquiry.begin() + 8, inquiry.begin() + 16), "Zelmornt");
    EXPECT_EQ(std::string(inquiry.begin() + 16, inquiry.begin() + 32), "MP3 storage     ");
    const std::vector<u8> csw = m.getBytes(kBuffer + 0x200, 13);
    EXPECT_EQ(csw, (std::vector<u8>{'U', 'S', 'B', 'S', 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(UsbOhciBulk, InWithNothingToSendStaysQueued) {
    AttachedBus m;
    m.addressAndConfigure();
    m.putTdBuffer(td(2), tdControl(kIn), kBuffer + 0x200, 13, td(3));
    bulkEds(m, td(0), td(0), td(2), td(3));
    m.schedule(kEdA);
    EXPECT_EQ(completionOf(m.get32(td(2))), 0xFu);
    EXPECT_EQ(m.get32(kEdB + 8), td(2));
    EXPECT_EQ(m.bus.usb.pendingDoneHead, 0u);
    // Once a command has run, the same TD receives the status.
    m.putBytes(kBuffer, cbw(7, 0, false, {0x00, 0, 0, 0, 0, 0}));
    m.putTdBuffer(td(0), tdControl(kOut), kBuffer, 31, td(1));
    m.put32(kEdA + 4, td(1));
    m.schedule(kEdA);
    EXPECT_EQ(completionOf(m.get32(td(2))), 0u);
    EXPECT_EQ(m.getBytes(kBuffer + 0x200, 5), (std::vector<u8>{'U', 'S', 'B', 'S', 7}));
}

TEST(UsbOhciBulk, WrongEndpointsAndUnconfiguredDeviceStall) {
    struct Case {
        const char* what;
        bool configure;
        u32 endpoint, dp;
        bool badSignature = false;
    };
    const Case cases[] = {
        {"OUT to the IN endpoint", true, 1, kOut},
        {"IN from the OUT endpoint", true, 2, kIn},
        {"endpoint 3", true, 3, kOut},
        {"bulk before SET_CONFIGURATION", false, 2, kOut},
        {"bad CBW signature", true, 2, kOut, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AttachedBus m;
        if (c.configure) m.addressAndConfigure();
        std::vector<u8> w = cbw(1, 0, false, {0x00, 0, 0, 0, 0, 0});
        if (c.badSignature) w[3] = 'X';
        m.putBytes(kBuffer, w);
        m.putTdBuffer(td(0), tdControl(c.dp), kBuffer, 31, td(1));
        m.putEd(kEdA, edControl(m.bus.usb.device.address(), c.endpoint, 64), td(1), td(0), 0);
        m.schedule(kEdA);
        EXPECT_EQ(completionOf(m.get32(td(0))), 4u);
        EXPECT_EQ(m.get32(kEdA + 8) & 1, 1u);
    }
}

TEST(UsbOhciBulk, BufferCrossingAPageContinuesAtTheEndPage) {
    AttachedBus m;
    m.addressAndConfigure();
    // READ(10) of sector 3 into 0x100 bytes at the end of one page and the
    // rest at the start of a page two pages further on.
    constexpr u32 kFirst = 0x30130F00, kEndPage = 0x30133000, kGap = 0x30131000;
    m.putBytes(kBuffer, cbw(9, 512, true, read10(3, 1)));
    m.putTdBuffer(td(0), tdControl(kOut), kBuffer, 31, td(1));
    m.putTd(td(2), tdControl(kIn), kFirst, td(3), kEndPage + 0xFF);
    m.putTdBuffer(td(3), tdControl(kIn), kBuffer + 0x200, 13, td(4));
    bulkEds(m, td(0), td(1), td(2), td(4));
    m.put32(kGap, 0x5A5A5A5A);
    m.schedule(kEdA);
    EXPECT_EQ(completionOf(m.get32(td(2))), 0u);
    EXPECT_EQ(m.get32(td(2) + 4), 0u);
    std::vector<u8> expected(512);
    for (u32 i = 0; i < 512; ++i) expected[i] = imageByte(3, i);
    std::vector<u8> got = m.getBytes(kFirst, 0x100);
    const std::vector<u8> second = m.getBytes(kEndPage, 0x100);
    got.insert(got.end(), second.begin(), second.end());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(m.get32(kGap), 0x5A5A5A5Au);
    EXPECT_EQ(m.get32(kBuffer + 0x200 + 12) & 0xFF, 0u);  // CSW passed
}

TEST(UsbOhciBulk, ShortPacketAcrossPagesPointsCbpIntoTheEndPage) {
    AttachedBus m;
    m.addressAndConfigure();
    // The buffer is 0x100 + 0x200 bytes and the device sends 512: CBP ends
    // 0x100 bytes into the end page.
    constexpr u32 kFirst = 0x30130F00, kEndPage = 0x30133000;
    m.putBytes(kBuffer, cbw(9, 512, true, read10(1, 1)));
    m.putTdBuffer(td(0), tdControl(kOut), kBuffer, 31, td(1));
    m.putTd(td(2), tdControl(kIn), kFirst, td(3), kEndPage + 0x1FF);
    bulkEds(m, td(0), td(1), td(2), td(3));
    m.schedule(kEdA);
    EXPECT_EQ(completionOf(m.get32(td(2))), 9u);
    EXPECT_EQ(m.get32(td(2) + 4), kEndPage + 0x100);
    EXPECT_EQ(m.get32(kEdB + 8), td(3) | 1);  // halted; 8 packets keep the toggle at 0
    EXPECT_EQ(m.bus.readMmio(kHc + ohci_reg::kInterruptStatus, false) & ohci_int::kUnrecoverableError, 0u);
}

// ---- Unrecoverable errors --------------------------------------------------------

TEST(UsbOhciLists, BadAddressesRaiseUnrecoverableError) {
    constexpr u32 kSdramEnd = Bus::kSdramBase + Bus::kSdramSize;
    struct Case {
        const char* what;
        u32 edAddress;  // where the walk starts
        u32 headP;      // first TD
        u32 cbp, be;
    };
    const Case cases[] = {
        {"ED not word-aligned", kEdA + 2, td(0), kBuffer, kBuffer + 17},
        {"ED outside SDRAM", 0x20000000, td(0), kBuffer, kBuffer + 17},
        {"ED crossing the end of SDRAM", kSdramEnd - 8, td(0), kBuffer, kBuffer + 17},
        {"TD outside SDRAM", kEdA, 0x40000000, kBuffer, kBuffer + 17},
        {"BE below CBP in one page", kEdA, td(0), kBuffer + 0x20, kBuffer + 0x10},
        {"buffer starting before SDRAM", kEdA, td(0), Bus::kSdramBase - 0x10, Bus::kSdramBase + 0x10},
        {"end page outside SDRAM", kEdA, td(0), kSdramEnd - 0x10, 0x00000040},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AttachedBus m;
        m.putTd(td(0), tdControl(kIn), c.cbp, td(1), c.be);
        if (c.edAddress - Bus::kSdramBase + 16 <= Bus::kSdramSize)
            m.putEd(c.edAddress, edControl(0, 0, 64), td(1), c.headP, 0);
        m.schedule(c.edAddress);
        EXPECT_EQ(m.hc(ohci_reg::kInterruptStatus), ohci_int::kUnrecoverableError);
        EXPECT_EQ(completionOf(m.get32(td(0))), 0xFu);
        EXPECT_EQ(m.bus.usb.pendingDoneHead, 0u);
    }
}

TEST(UsbOhciLists, UnrecoverableErrorEndsTheWholeWalk) {
    AttachedBus m;
    // ED A's TD is bad; ED B after it holds a good zero-length TD that is never reached.
    m.putTd(td(0), tdControl(kOut), kBuffer + 0x20, td(1), kBuffer + 0x10);
    m.putEd(kEdA, edControl(0, 0, 64), td(1), td(0), kEdB);
    m.putTdBuffer(td(2), tdControl(kOut), 0, 0, td(3));
    m.putEd(kEdB, edControl(0, 0, 64), td(3), td(2), 0);
    m.schedule(kEdA);
    EXPECT_NE(m.hc(ohci_reg::kInterruptStatus) & ohci_int::kUnrecoverableError, 0u);
    EXPECT_EQ(completionOf(m.get32(td(2))), 0xFu);
    // A zero list head is an empty list, not an error.
    m.bus.usb.reg(ohci_reg::kInterruptStatus) = 0;
    m.schedule(0);
    EXPECT_EQ(m.hc(ohci_reg::kInterruptStatus), 0u);
}

// ---- Budgets -------------------------------------------------------------------

TEST(UsbOhciLists, TransferBudgetIsSharedByALoopingEdList) {
    AttachedBus m;
    // Two EDs pointing at each other, each with a chain of 200 zero-length
    // status-stage TDs: one walk retires 256 TDs in all and then ends.
    constexpr u32 kChain = 200;
    for (u32 i = 0; i < 2 * kChain + 2; ++i) m.putTdBuffer(td(i), tdControl(kOut), 0, 0, td(i + 1));
    m.putEd(kEdA, edControl(0, 0, 64), td(kChain), td(0), kEdB);
    m.putEd(kEdB, edControl(0, 0, 64), td(2 * kChain + 1), td(kChain + 1), kEdA);
    m.schedule(kEdA);
    EXPECT_EQ(m.get32(kEdA + 8) & ~0xFu, td(kChain));
    EXPECT_EQ(m.get32(kEdB + 8) & ~0xFu, td(kChain + 1 + (256 - kChain)));
    EXPECT_EQ(completionOf(m.get32(td(kChain + 1 + 55))), 0u);
    EXPECT_EQ(completionOf(m.get32(td(kChain + 1 + 56))), 0xFu);
    // The next walk carries on where the budget stopped.
    m.schedule(kEdA);
    EXPECT_EQ(m.get32(kEdB + 8) & ~0xFu, td(2 * kChain + 1));
}

TEST(UsbOhciLists, EdLoopWithoutWorkEnds) {
    AttachedBus m;
    m.putEd(kEdA, edControl(0, 0, 64), td(0), td(0), kEdB);
    m.putEd(kEdB, edControl(0, 0, 64), td(1), td(1), kEdA);
    m.schedule(kEdA);  // must return
    m.putEd(kEdA, edControl(0, 0, 64), td(0), td(0), kEdA);
    m.schedule(kEdA);
    EXPECT_EQ(m.hc(ohci_reg::kInterruptStatus), 0u);
}

// ---- Done queue and interrupts ----------------------------------------------------

TEST(UsbOhciDoneQueue, WriteBackOnFramesWithDelayInterrupt) {
    AttachedBus m;
    const ControlRead r = buildControlRead(m, setupPacket(0x80, 6, 0x0100, 0, 18), 18, false);
    m.startController(kEdA, 0);
    m.bus.tick(20'000);
    // All three TDs carry DI = 7: retired, but nothing is written back.
    EXPECT_EQ(completionOf(m.get32(r.statusTd)), 0u);
    EXPECT_EQ(m.get32(kHcca + 0x84), 0u);
    EXPECT_EQ(m.hc(ohci_reg::kInterruptStatus) & ohci_int::kWritebackDoneHead, 0u);
    EXPECT_EQ(m.bus.usb.pendingDoneHead, r.statusTd);

    // A TD with DI = 0 sends the whole queue, newest first, in the next frame.
    m.putTdBuffer(r.tail, tdControl(kOut, 0, kToggleData1), 0, 0, td(4));
    m.put32(kEdA + 4, td(4));
    m.bus.tick(20'000);
    EXPECT_EQ(m.get32(kHcca + 0x84), r.tail);
    EXPECT_EQ(m.hc(ohci_reg::kDoneHead), r.tail);
    EXPECT_NE(m.hc(ohci_reg::kInterruptStatus) & ohci_int::kWritebackDoneHead, 0u);
    EXPECT_EQ(m.get32(r.tail + 8), r.statusTd);
    EXPECT_EQ(m.get32(r.statusTd + 8), r.dataTd);
    EXPECT_EQ(m.get32(r.dataTd + 8), r.setupTd);
    EXPECT_EQ(m.get32(r.setupTd + 8), 0u);
    EXPECT_EQ(m.bus.usb.pendingDoneHead, 0u);

    // While WDH is set the next done TD waits; clearing WDH lets it out.
    m.putTdBuffer(td(4), tdControl(kOut, 0, kToggleData1), 0, 0, td(5));
    m.put32(kEdA + 4, td(5));
    m.bus.tick(20'000);
    EXPECT_EQ(completionOf(m.get32(td(4))), 0u);
    EXPECT_EQ(m.get32(kHcca + 0x84), r.tail);
    m.setHc(ohci_reg::kInterruptStatus, ohci_int::kWritebackDoneHead);
    m.bus.tick(20'000);
    EXPECT_EQ(m.get32(kHcca + 0x84), td(4));
    EXPECT_EQ(m.get32(td(4) + 8), 0u);
}

TEST(UsbOhciDoneQueue, ListsNeedAnEnabledPortAndTheirEnableBits) {
    AttachedBus m;
    const ControlRead r = buildControlRead(m, setupPacket(0x80, 6, 0x0100, 0, 18), 18, false);
    m.setHc(ohci_reg::kHcca, kHcca);
    m.setHc(ohci_reg::kControlHeadEd, kEdA);
    m.setHc(ohci_reg::kControl, kCle | kOperational);
    m.bus.tick(20'000);  // port 1 not enabled yet
    EXPECT_EQ(completionOf(m.get32(r.setupTd)), 0xFu);
    m.setHc(ohci_reg::kRhPortStatus1, ohci_port::kEnabled);
    m.setHc(ohci_reg::kControl, kBle | kOperational);
    m.bus.tick(20'000);  // control list disabled
    EXPECT_EQ(completionOf(m.get32(r.setupTd)), 0xFu);
    m.setHc(ohci_reg::kControl, kCle | kOperational);
    m.bus.tick(20'000);
    EXPECT_EQ(completionOf(m.get32(r.statusTd)), 0u);
}

TEST(UsbOhciInterrupts, ConditionRaisesSource26AndReassertsWhileItHolds) {
    AttachedBus m;
    m.bus.writeMmio(kIntmsk, ~kUsbBit);
    // SF without MIE: no request.
    m.setHc(ohci_reg::kInterruptEnable, ohci_int::kStartOfFrame);
    m.setHc(ohci_reg::kControl, kOperational);
    m.bus.tick(20'000);
    EXPECT_EQ(m.bus.readMmio(kSrcpnd, false), 0u);
    EXPECT_FALSE(m.bus.usbInterruptAsserted());
    // Setting MIE while SF is pending requests source 26 at the register write.
    m.setHc(ohci_reg::kInterruptEnable, ohci_int::kMasterEnable);
    EXPECT_EQ(m.bus.readMmio(kSrcpnd, false), kUsbBit);
    EXPECT_EQ(m.bus.readMmio(kIntpnd, false), kUsbBit);
    EXPECT_TRUE(m.bus.perInstructionService);

    // The guest clears SRCPND and INTPND but not the controller: the next tick,
    // even one of 0 ticks, asks again.
    m.bus.writeMmio(kSrcpnd, kUsbBit);
    m.bus.writeMmio(kIntpnd, kUsbBit);
    EXPECT_FALSE(m.bus.interruptPending());
    m.bus.tick(0);
    EXPECT_EQ(m.bus.readMmio(kIntpnd, false), kUsbBit);

    // Acknowledging SF in the controller ends the condition.
    m.setHc(ohci_reg::kInterruptStatus, ohci_int::kStartOfFrame);
    m.bus.writeMmio(kSrcpnd, kUsbBit);
    m.bus.writeMmio(kIntpnd, kUsbBit);
    EXPECT_FALSE(m.bus.perInstructionService);
    m.bus.tick(0);
    m.bus.tick(100);
    EXPECT_EQ(m.bus.readMmio(kSrcpnd, false), 0u);
    // The next frame raises it again.
    m.bus.tick(20'000);
    EXPECT_EQ(m.bus.readMmio(kSrcpnd, false), kUsbBit);
}

TEST(UsbOhciInterrupts, StatusBitsThatRaiseTheInterrupt) {
    struct Case {
        const char* what;
        u32 enable;
        bool raised;
    };
    // A port reset sets RHSC; only an enabled status bit with MIE counts.
    const Case cases[] = {
        {"RHSC enabled", ohci_int::kMasterEnable | ohci_int::kRootHubStatusChange, true},
        {"RHSC without MIE", ohci_int::kRootHubStatusChange, false},
        {"other bits enabled", ohci_int::kMasterEnable | ohci_int::kStartOfFrame | ohci_int::kWritebackDoneHead, false},
        {"MIE alone", ohci_int::kMasterEnable, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AttachedBus m;
        m.bus.writeMmio(kIntmsk, ~kUsbBit);
        m.setHc(ohci_reg::kInterruptEnable, c.enable);
        m.setHc(ohci_reg::kRhPortStatus1, ohci_port::kReset);
        EXPECT_EQ(m.bus.readMmio(kSrcpnd, false) == kUsbBit, c.raised);
    }
}

TEST(UsbOhciInterrupts, UnrecoverableErrorInAFrameRaisesTheInterrupt) {
    AttachedBus m;
    m.bus.writeMmio(kIntmsk, ~kUsbBit);
    m.setHc(ohci_reg::kInterruptEnable, ohci_int::kMasterEnable | ohci_int::kUnrecoverableError);
    m.putEd(kEdA, edControl(0, 0, 64), td(1), 0x20000000, 0);  // TD outside SDRAM
    m.startController(kEdA, 0);
    m.bus.writeMmio(kSrcpnd, kUsbBit);  // the port reset's RHSC is not enabled; clear anything stale
    m.bus.writeMmio(kIntpnd, kUsbBit);
    EXPECT_FALSE(m.bus.interruptPending());
    m.bus.tick(20'000);
    EXPECT_NE(m.hc(ohci_reg::kInterruptStatus) & ohci_int::kUnrecoverableError, 0u);
    EXPECT_EQ(m.bus.readMmio(kIntpnd, false), kUsbBit);
}

}  // namespace
}  // namespace zelmorvant
