// The OHCI USB host controller: registers, root hub, frames and the
// control/bulk list walk.
#include "bus/usb_ohci.h"

#include <cstring>

#include "bus/bus.h"

namespace zelmorvant {

namespace {

constexpr u32 kRevisionValue = 0x10;        // OHCI 1.0
constexpr u32 kFmIntervalReset = 0x2EDF;    // 11999 bit times per frame
constexpr u32 kRhDescriptorAValue = 0x202;  // two ports, no power switching
// Offsets inside the guest's HCCA block: runFrame stores the 16-bit frame number at the first and
// the done-queue head at the second, each only after a contains() check.
constexpr u32 kHccaFrameNumber = 0x80;
constexpr u32 kHccaDoneHead = 0x84;

// The guest memory the controller reaches by DMA, as host bytes.
struct GuestMemory {
    u8* bytes;
    u32 size;
    u32 base;

    // The subtraction is unsigned, so an address below base wraps to a huge offset and fails
    // `offset < size`. Comparing `length` against `size - offset` instead of adding it to offset
    // avoids overflow. Example: with base 0x30000000, address 0x2FFFFFF0 gives offset 0xFFFFFFF0
    // and is rejected.
    bool contains(u32 address, u32 length) const {
        const u32 offset = address - base;
        return offset < size && length <= size - offset;
    }
    // None of these accessors checks bounds; callers must pass contains() first. memcpy allows
    // unaligned addresses and moves values in host byte order.
    u32 load32(u32 address) const {
        u32 value;
        std::memcpy(&value, bytes + (address - base), 4);
        return value;
    }
    void store32(u32 address, u32 value) { std::memcpy(bytes + (address - base), &value, 4); }
    void store16(u32 address, u16 value) { std::memcpy(bytes + (address - base), &value, 2); }
    u8* at(u32 address) { return bytes + (address - base); }
};

// Endpoint descriptor control word.
u32 functionAddress(u32 control) { return control & 0x7F; }
u32 endpointNumber(u32 control) { return (control >> 7) & 0xF; }
u32 edDirection(u32 control) { return (control >> 11) & 3; }
bool edSkip(u32 control) { return (control & (1u << 14)) != 0; }
bool edIsochronous(u32 control) { return (control & (1u << 15)) != 0; }
u32 maxPacketSize(u32 control) { return (control >> 16) & 0x7FF; }
// Flag bits in the low nibble of the ED's head-pointer word; this is why the TD address is always
// taken as `head & ~0xF`.
constexpr u32 kHeadHalted = 1u << 0;
constexpr u32 kHeadToggleCarry = 1u << 1;

// Transfer descriptor control word.
bool bufferRounding(u32 control) { return (control & (1u << 18)) != 0; }
u32 tdDirection(u32 control) { return (control >> 19) & 3; }
u32 delayInterrupt(u32 control) { return (control >> 21) & 7; }
constexpr u32 kNoDelayInterrupt = 7;
// When set in a TD, the TD's own toggle bit (kTdToggle) is used instead of the carry kept in the
// ED head.
constexpr u32 kToggleFromTd = 1u << 25;
constexpr u32 kTdToggle = 1u << 24;

// The same numbering UsbMassStorage::controlTransfer takes for its pid, so a pid decoded from a
// descriptor is passed straight to the device.
constexpr u32 kPidSetup = 0, kPidOut = 1, kPidIn = 2;

}  // namespace

void UsbOhci::reset() {
    regs.fill(0);
    reg(ohci_reg::kRevision) = kRevisionValue;
    reg(ohci_reg::kFmInterval) = kFmIntervalReset;
    reg(ohci_reg::kRhDescriptorA) = kRhDescriptorAValue;
    // Only when an image is open does port 1 show a connected device with its connect-change bit
    // set, so the guest's first root-hub poll finds it; otherwise the port is just powered.
    reg(ohci_reg::kRhPortStatus1) =
        device.isOpen() ? ohci_port::kConnectChange | ohci_port::kPowered | ohci_port::kConnected : ohci_port::kPowered;
    reg(ohci_reg::kRhPortStatus2) = ohci_port::kPowered;
    frameCountdown = kTicksPerFrame;
    resetCountdown = 0;
    pendingDoneHead = 0;
    writeBackRequested = false;
    resetDevice();
}

u32 UsbOhci::read(u32 offset) const {
    // Register index is offset/4, so the valid offsets are 0x00 to 0x5C in steps of 4.
    if ((offset & 3) != 0 || offset >= kRegisterCount * 4) return 0;
    return regs[offset / 4];
}

void UsbOhci::write(u32 offset, u32 value) {
    if ((offset & 3) != 0 || offset >= kRegisterCount * 4) return;
    switch (offset) {
        case ohci_reg::kCommandStatus:
            if (value & 1) {
                // HCR: the controller returns to UsbReset for 200 ticks; the
                // device sees a bus reset.
                resetCountdown = kResetTicks;
                // Control 0 puts HCFS in UsbReset, so operational() is false and advance runs no
                // frames until the guest sets UsbOperational again.
                reg(ohci_reg::kControl) = 0;
                // HCR stays visible until advance clears it once resetCountdown runs out.
                reg(ohci_reg::kCommandStatus) = 1;
                resetDevice();
                pendingDoneHead = 0;
                writeBackRequested = false;
            } else {
                reg(ohci_reg::kCommandStatus) |= value & 6;  // CLF, BLF
            }
            return;
        // Write-one-to-clear: writing 0x4 acknowledges SF and leaves the other bits.
        case ohci_reg::kInterruptStatus: reg(offset) &= ~value; return;
        case ohci_reg::kInterruptEnable: reg(offset) |= value; return;
        // Enable and Disable share one mask, kept in the InterruptEnable slot; the Disable slot
        // itself is never written.
        case ohci_reg::kInterruptDisable: reg(ohci_reg::kInterruptEnable) &= ~value; return;
        // The HCCA base is kept 256-byte aligned and ED list heads 16-byte aligned by dropping the
        // low bits.
        case ohci_reg::kHcca: reg(offset) = value & ~0xFFu; return;
        case ohci_reg::kControlHeadEd:
        case ohci_reg::kBulkHeadEd: reg(offset) = value & ~0xFu; return;
        case ohci_reg::kRhStatus:
            if (value & (1u << 16)) {  // LPSC: set global power
                reg(ohci_reg::kRhPortStatus1) |= ohci_port::kPowered;
                reg(ohci_reg::kRhPortStatus2) |= ohci_port::kPowered;
            }
            return;
        case ohci_reg::kRhPortStatus1:
        case ohci_reg::kRhPortStatus2: writePortStatus(offset, value); return;
        case ohci_reg::kRevision:
        case ohci_reg::kDoneHead:
        case ohci_reg::kFmRemaining:
        case ohci_reg::kFmNumber:
        case ohci_reg::kRhDescriptorA:
        case ohci_reg::kRhDescriptorB: return;
        default: reg(offset) = value; return;
    }
}

void UsbOhci::writePortStatus(u32 offset, u32 value) {
    // Change bits (16-20) are write-one-to-clear; other written bits do not land in the register
    // directly. Example: writing 0x00100000 clears only PRSC.
    u32 port = reg(offset) & ~(value & ohci_port::kChangeBits);
    if (value & ohci_port::kConnected) port &= ~ohci_port::kEnabled;  // CCS written: clear port enable
    const bool connected = (port & ohci_port::kConnected) != 0;
    if ((value & ohci_port::kEnabled) && connected) port |= ohci_port::kEnabled;
    // A reset on an unconnected port does nothing. On the connected port the device returns to
    // address 0 and unconfigured, and RHSC is raised; the bus checks the interrupt condition after
    // the write.
    if ((value & ohci_port::kReset) && connected) {
        // The port reset completes at once: enabled, reset-change reported.
        port = (port | ohci_port::kEnabled | ohci_port::kResetChange) & ~ohci_port::kReset;
        resetDevice();
        reg(ohci_reg::kInterruptStatus) |= ohci_int::kRootHubStatusChange;
    }
    if (value & ohci_port::kPowered) port |= ohci_port::kPowered;
    // Applied after set-power, so a write with both bits leaves the port unpowered.
    if (value & ohci_port::kClearPower) port &= ~ohci_port::kPowered;
    reg(offset) = port;
}

void UsbOhci::advance(u64 ticks, u8* memory, u32 memorySize, u32 memoryBase) {
    if (resetCountdown != 0) {
        if (ticks >= resetCountdown) {
            resetCountdown = 0;
            reg(ohci_reg::kCommandStatus) &= ~1u;
        } else {
            resetCountdown -= ticks;
        }
    }
    // The reset countdown runs in any state, but the frame countdown freezes while not operational
    // and resumes from its remainder. Example: frameCountdown 100 and ticks 250 runs one frame at
    // 100, then ends with kTicksPerFrame - 150 left if that is positive.
    if (!operational()) return;
    while (ticks >= frameCountdown) {
        ticks -= frameCountdown;
        frameCountdown = kTicksPerFrame;
        runFrame(memory, memorySize, memoryBase);
    }
    frameCountdown -= ticks;
}

void UsbOhci::runFrame(u8* memory, u32 memorySize, u32 memoryBase) {
    GuestMemory mem{memory, memorySize, memoryBase};
    reg(ohci_reg::kInterruptStatus) |= ohci_int::kStartOfFrame;
    // FmNumber wraps at 16 bits: 0xFFFF becomes 0.
    const u32 frame = (reg(ohci_reg::kFmNumber) + 1) & 0xFFFF;
    reg(ohci_reg::kFmNumber) = frame;
    const u32 hcca = reg(ohci_reg::kHcca);
    if (mem.contains(hcca + kHccaFrameNumber, 2)) mem.store16(hcca + kHccaFrameNumber, static_cast<u16>(frame));

    // Lists are walked only after the guest has enabled port 1. The control list goes before the
    // bulk list in the same frame.
    if (device.isOpen() && (reg(ohci_reg::kRhPortStatus1) & ohci_port::kEnabled)) {
        const u32 control = reg(ohci_reg::kControl);
        if (control & (1u << 4)) schedule(reg(ohci_reg::kControlHeadEd), memory, memorySize, memoryBase);  // CLE
        if (control & (1u << 5)) schedule(reg(ohci_reg::kBulkHeadEd), memory, memorySize, memoryBase);     // BLE
    }

    // The done queue goes out only after the guest has acknowledged the last one (WDH clear).
    if (pendingDoneHead != 0 && writeBackRequested &&
        (reg(ohci_reg::kInterruptStatus) & ohci_int::kWritebackDoneHead) == 0 && hcca != 0) {
        if (mem.contains(hcca + kHccaDoneHead, 4)) mem.store32(hcca + kHccaDoneHead, pendingDoneHead);
        reg(ohci_reg::kInterruptStatus) |= ohci_int::kWritebackDoneHead;
        reg(ohci_reg::kDoneHead) = pendingDoneHead;
        // Clearing both fields means the next batch of retired TDs starts a new chain.
        pendingDoneHead = 0;
        writeBackRequested = false;
    }
}

void UsbOhci::schedule(u32 listHead, u8* memory, u32 memorySize, u32 memoryBase) {
    GuestMemory mem{memory, memorySize, memoryBase};
    u32& status = reg(ohci_reg::kInterruptStatus);
    // One budget covers every ED in this walk. Together with kEndpointBudget it bounds the work in
    // a frame even when the guest's lists loop.
    u32 budget = kTransferBudget;
    u32 ed = listHead;
    for (u32 visited = 0; ed != 0 && visited < kEndpointBudget; ++visited) {
        // An ED that is misaligned or outside memory sets UE and abandons the rest of the list.
        if ((ed & 3) != 0 || !mem.contains(ed, 16)) {
            status |= ohci_int::kUnrecoverableError;
            return;
        }
        const u32 edControl = mem.load32(ed);
        const u32 tail = mem.load32(ed + 4) & ~0xFu;
        u32 head = mem.load32(ed + 8);
        const u32 nextEd = mem.load32(ed + 12);
        // An ED that is skipped, isochronous, halted or for another address is passed over, but
        // the walk still follows its next pointer.
        const bool serviced = !edSkip(edControl) && !edIsochronous(edControl) && (head & kHeadHalted) == 0 &&
                              functionAddress(edControl) == device.address();

        // The TD queue is empty when the head address equals the tail.
        while (serviced && (head & ~0xFu) != tail && budget != 0) {
            --budget;
            const u32 td = head & ~0xFu;
            if (!mem.contains(td, 16)) {
                status |= ohci_int::kUnrecoverableError;
                return;
            }
            u32 tdControl = mem.load32(td);
            const u32 cbp = mem.load32(td + 4);
            const u32 nextTd = mem.load32(td + 8);
            const u32 be = mem.load32(td + 12);

            Buffer buffer;
            // CBP 0 is a zero-length transfer: the buffer stays empty and length is 0.
            if (cbp != 0) {
                buffer.firstAddress = cbp;
                // Example of the two-page case: CBP 0x30001F00 with BE 0x30002010 gives 0x100
                // bytes to the page end, then 0x11 bytes from 0x30002000, for 0x111 in all.
                if (((cbp ^ be) & ~0xFFFu) == 0) {
                    if (be < cbp) {
                        status |= ohci_int::kUnrecoverableError;
                        return;
                    }
                    buffer.firstLength = be - cbp + 1;
                } else {
                    // Past the end of CBP's page the bytes continue at the start of BE's page.
                    buffer.firstLength = 0x1000 - (cbp & 0xFFF);
                    buffer.secondAddress = be & ~0xFFFu;
                    buffer.secondLength = (be & 0xFFF) + 1;
                }
                // The 8192-byte cap keeps every transfer within scratch_.
                if (buffer.length() > kMaxTransferBytes || !mem.contains(buffer.firstAddress, buffer.firstLength) ||
                    (buffer.secondLength != 0 && !mem.contains(buffer.secondAddress, buffer.secondLength))) {
                    status |= ohci_int::kUnrecoverableError;
                    return;
                }
            }
            const u32 length = buffer.length();
            // A nonzero ED direction overrides the TD's; 0 defers to the TD's direction field.
            const u32 pid = edDirection(edControl) != 0 ? edDirection(edControl) : tdDirection(tdControl);

            // Returns before the TD is touched, so it stays queued.
            if (!device.isOpen()) return;
            if (pid == kPidSetup || pid == kPidOut) {
                std::memcpy(scratch_.data(), mem.at(buffer.firstAddress), buffer.firstLength);
                if (buffer.secondLength != 0)
                    std::memcpy(scratch_.data() + buffer.firstLength, mem.at(buffer.secondAddress),
                                buffer.secondLength);
            }

            u32 moved = length;
            u32 completion = ohci_cc::kNoError;
            const u32 endpoint = endpointNumber(edControl);
            if (endpoint == 0) {
                if (device.controlTransfer(pid, scratch_.data(), moved) == UsbMassStorage::kStall)
                    completion = ohci_cc::kStall;
            } else if (device.configured() && ((endpoint == 2 && pid == kPidOut) || (endpoint == 1 && pid == kPidIn))) {
                const UsbMassStorage::BulkResult result =
                    pid == kPidOut ? device.bulkOut(scratch_.data(), moved) : device.bulkIn(scratch_.data(), moved);
                // The device has nothing to send yet: the TD stays queued for a later frame.
                if (result == UsbMassStorage::BulkResult::Pending) break;
                if (result == UsbMassStorage::BulkResult::Stall) completion = ohci_cc::kStall;
            } else {
                completion = ohci_cc::kStall;
            }
            if (completion != ohci_cc::kNoError) {
                moved = 0;
            } else if (moved > length) {
                // A device that reports more than the buffer holds is clamped to the buffer
                // length.
                moved = length;
            } else if (moved < length && !bufferRounding(tdControl)) {
                completion = ohci_cc::kDataUnderrun;  // a short packet without R
            }

            // IN data is copied from scratch_ into the guest buffer, continuing into the second
            // page piece when it spans both.
            if (pid == kPidIn && moved != 0) {
                const u32 first = moved < buffer.firstLength ? moved : buffer.firstLength;
                std::memcpy(mem.at(buffer.firstAddress), scratch_.data(), first);
                if (moved > first) std::memcpy(mem.at(buffer.secondAddress), scratch_.data() + first, moved - first);
            }

            // Retire the TD onto the done queue.
            tdControl = (tdControl & 0x0FFFFFFF) | (completion << 28);
            mem.store32(td, tdControl);
            // CBP becomes 0 when the whole buffer moved, otherwise the address of the first
            // unmoved byte. In the two-page example, 0x100 moved gives 0x30002000.
            mem.store32(td + 4, moved == length ? 0 : buffer.addressOf(moved));
            // Each retired TD links to the previous one, so the done queue lists the newest TD
            // first.
            mem.store32(td + 8, pendingDoneHead);
            pendingDoneHead = td;
            // TDs with the no-interrupt value still join the chain, but they wait until some TD
            // requests a write-back.
            if (delayInterrupt(tdControl) != kNoDelayInterrupt) writeBackRequested = true;

            // Data toggle: each packet flips it; the ED carries it to the next TD.
            const u32 toggle =
                (tdControl & kToggleFromTd) ? (tdControl & kTdToggle) >> 24 : (head & kHeadToggleCarry) >> 1;
            const u32 packetSize = maxPacketSize(edControl) != 0 ? maxPacketSize(edControl) : 1;
            // A zero-byte transfer still counts as one packet. Example: max packet 64 and 100
            // bytes moved gives 2 packets, leaving the toggle unchanged.
            u32 packets = (moved + packetSize - 1) / packetSize;
            if (packets == 0) packets = 1;
            head = (nextTd & ~0xFu) | ((toggle ^ (packets & 1)) << 1) |
                   (completion != ohci_cc::kNoError ? kHeadHalted : 0);
            mem.store32(ed + 8, head);
            // An error sets Halted, so the ED's remaining TDs wait until the guest clears it.
            if (completion != ohci_cc::kNoError) break;
        }
        // A next pointer below 16 (0 or only flag bits) ends the walk.
        if (nextEd < 16) return;
        ed = nextEd;
    }
}

// ---- Bus side ---------------------------------------------------------------

void Bus::attachUsbStorage(int fd, u64 size) {
    settleTicks();
    usb.device.attach(fd, size);
    usb.present = true;
    // Must follow attach: reset() reads device.isOpen() to decide whether port 1 shows a
    // connection.
    usb.reset();
    reassertUsbInterrupt();
}

void Bus::writeUsbRegister(u32 address, u32 value) {
    // Only the offset inside the controller block is passed on; write() ignores offsets beyond its
    // registers.
    usb.write(address & 0x00FFFFFF, value);
    if (usb.interruptCondition()) requestIrq(irq::kUsbHost);
    reassertUsbInterrupt();
}

void Bus::tickUsb(u64 ticks) {
    reassertUsbInterrupt();
    // The controller writes descriptors, data and the HCCA into SDRAM behind
    // the store hooks, so cached code cannot be trusted while it runs.
    const bool active = usb.resetting() || usb.operational();
    usb.advance(ticks, sdram_.get(), kSdramSize, kSdramBase);
    if (active) {
        // Both counters move on every tick that began resetting or operational, even if no frame
        // ran.
        ++codeGeneration;
        ++validityEpoch;
    }
    reassertUsbInterrupt();
}

// ---- Save states ---------------------------------------------------------------

UsbOhci::Saved UsbOhci::saved() const {
    return Saved{
        present,           regs, frameCountdown, resetCountdown, pendingDoneHead, writeBackRequested, device.size(),
        device.transport()};
}

// diskSize is carried in Saved but not applied here; only the transport state goes back into the
// device.
void UsbOhci::restore(const Saved& s) {
    present = s.present;
    regs = s.regs;
    frameCountdown = s.frameCountdown;
    resetCountdown = s.resetCountdown;
    pendingDoneHead = s.pendingDoneHead;
    writeBackRequested = s.writeBackRequested;
    device.setTransport(s.device);
}

// Field order must match loadState exactly.
void UsbOhci::Saved::saveState(StateWriter& w) const {
    w.boolean(present);
    for (u32 v : regs) w.u32v(v);
    w.u64v(frameCountdown);
    w.u64v(resetCountdown);
    w.u32v(pendingDoneHead);
    w.boolean(writeBackRequested);
    w.u64v(diskSize);
    device.saveState(w);
}

bool UsbOhci::Saved::loadState(StateReader& r, u64 imageSize) {
    present = r.boolean();
    for (u32& v : regs) v = r.u32v();
    frameCountdown = r.u64v();
    resetCountdown = r.u64v();
    pendingDoneHead = r.u32v();
    writeBackRequested = r.boolean();
    diskSize = r.u64v();
    // The device checks its offsets and write position against the currently open image's size and
    // can reject the state on its own.
    if (!device.loadState(r, imageSize)) return false;
    // Accepts only values advance itself can leave behind: a frame countdown from 1 to
    // kTicksPerFrame, and a reset countdown no longer than kResetTicks.
    if (r.ok() && (frameCountdown == 0 || frameCountdown > kTicksPerFrame || resetCountdown > kResetTicks))
        return r.fail("the USB host's timers are out of range");
    return r.ok();
}

}  // namespace zelmorvant
