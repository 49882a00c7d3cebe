// Save states of the bus: the device groups, the memories beside SDRAM and
// the TLB, read into a BusState first and put into place in one go.
#include "bus/bus_state.h"

#include <algorithm>
#include <cstring>

#include "bus/bus.h"

namespace zelmorvant {

// The field order inside each section is the order loadState reads back, so a change to one needs
// the same change in the other.
void BusState::saveState(StateWriter& w) const {
    w.beginSection("DEVS");
    interrupts.saveState(w);
    clocks.saveState(w);
    timer4.saveState(w);
    nand.saveState(w);
    uart.saveState(w);
    iis.saveState(w);
    dma2.saveState(w);
    i2c.saveState(w);
    adc.saveState(w);
    usb.saveState(w);
    w.boolean(adcI2cBusy);
    w.u32v(buttonMask);
    w.u32v(watchedWordWrites);
    w.u32v(pendingFaultStatus);
    w.u32v(pendingFaultAddress);
    w.endSection();

    w.beginSection("MEMS");
    // The register count goes ahead of the words so that a load can refuse a state whose register
    // storage has another size.
    w.u32v(static_cast<u32>(registers.size()));
    for (u32 v : registers) w.u32v(v);
    w.raw(bootSram.data(), bootSram.size());
    w.u32v(captureBase);
    w.u32v(captureBytes);
    // Written as a blob, so its length travels with it; loadState reads it back bounded by the
    // SDRAM size.
    w.blob(captureBuffer.data(), captureBuffer.size());
    w.u32v(static_cast<u32>(captureWritten.size()));
    for (u64 v : captureWritten) w.u64v(v);
    w.u64v(captureWrittenCount);
    w.boolean(captureWaitingForStart);
    w.boolean(captureFrameReady);
    w.u64v(coherentFrames);
    w.u64v(partialSweeps);
    w.endSection();

    w.beginSection("TLB ");
    w.u32v(static_cast<u32>(tlb.size()));
    for (const Arm920TMmu::TlbEntry& e : tlb) {
        w.u32v(e.tag);
        w.u32v(e.page);
    }
    w.endSection();
}

// Each section is read through its own sub-reader, and the first missing or failing section
// returns false. A false return can leave this object partly overwritten.
bool BusState::loadState(StateReader& r, u64 usbImageSize) {
    StateReader devices(nullptr, 0);
    if (!r.section("DEVS", devices)) return false;
    // Each group stops at its first failure; the reader keeps that message.
    (void)(interrupts.loadState(devices) && clocks.loadState(devices) && timer4.loadState(devices) &&
           nand.loadState(devices) && uart.loadState(devices) && iis.loadState(devices) && dma2.loadState(devices) &&
           i2c.loadState(devices) && adc.loadState(devices) && usb.loadState(devices, usbImageSize));
    // These reads still run after a failed device group; only the devices.ok() checks below skip
    // their own tests.
    adcI2cBusy = devices.boolean();
    buttonMask = devices.u32v();
    watchedWordWrites = devices.u32v();
    pendingFaultStatus = devices.u32v();
    pendingFaultAddress = devices.u32v();
    // Bus::updateClockedDevices keeps timer 4's clock equal to PCLK, so a state where the two
    // differ cannot have come from a running bus.
    if (devices.ok() && timer4.clock != clocks.pclk) devices.fail("timer 4 does not run on PCLK");
    if (devices.ok() && buttonMask > buttons::kMaskBits) devices.fail("the button mask has unknown buttons");
    if (!devices.finish(r)) return false;

    StateReader memories(nullptr, 0);
    if (!r.section("MEMS", memories)) return false;
    // The size is tested after the read so that an earlier read failure keeps its own message.
    if (memories.u32v() != Bus::kRegisterWords && memories.ok())
        memories.fail("the register storage has the wrong size");
    // Always kRegisterWords words, even on a size mismatch, so applyState's memcpy of that many
    // words never reads past the vector.
    registers.assign(Bus::kRegisterWords, 0);
    for (u32& v : registers) v = memories.u32v();
    memories.raw(bootSram.data(), bootSram.size());
    captureBase = memories.u32v();
    captureBytes = memories.u32v();
    memories.blob(captureBuffer, Bus::kSdramSize);
    const u32 words = memories.u32v();
    // One bit per capture byte and 64 bits per word, so no region inside SDRAM needs more than
    // kSdramSize / 64 words; the extra word covers rounding up.
    if (memories.ok() && words > Bus::kSdramSize / 64 + 1) memories.fail("the capture bitmap is too long");
    // A forged word count larger than the bytes left fails here, before resize can allocate for
    // it.
    if (memories.ok() && memories.remaining() < std::size_t{words} * 8) memories.fail("the capture bitmap is cut");
    if (memories.ok()) {
        captureWritten.resize(words);
        for (u64& v : captureWritten) v = memories.u64v();
    }
    captureWrittenCount = memories.u64v();
    captureWaitingForStart = memories.boolean();
    captureFrameReady = memories.boolean();
    coherentFrames = memories.u64v();
    partialSweeps = memories.u64v();
    // This is checked only while a capture region is set. For example, 100 capture bytes need a
    // 100-byte buffer and (100 + 63) / 64 = 2 bitmap words. The end is summed in 64 bits so that
    // base plus length cannot wrap.
    if (memories.ok() && captureBytes != 0 &&
        (captureBuffer.size() != captureBytes || captureWritten.size() != (captureBytes + 63) / 64 ||
         captureWrittenCount > captureBytes || captureBase < Bus::kSdramBase ||
         u64{captureBase} - Bus::kSdramBase + captureBytes > Bus::kSdramSize))
        memories.fail("the frame capture does not fit its region");
    if (!memories.finish(r)) return false;

    StateReader entries(nullptr, 0);
    if (!r.section("TLB ", entries)) return false;
    // On a count mismatch the vector is not resized and no entries are read.
    if (entries.u32v() != Arm920TMmu::kTlbEntries) {
        entries.fail("the TLB has the wrong size");
    } else {
        tlb.resize(Arm920TMmu::kTlbEntries);
        for (Arm920TMmu::TlbEntry& e : tlb) {
            e.tag = entries.u32v();
            e.page = entries.u32v();
        }
    }
    return entries.finish(r);
}

// settleTicks comes first so the devices are copied after the ticks they still owe have been
// applied.
void Bus::captureState(BusState& out) {
    settleTicks();
    out.interrupts = interrupts;
    out.clocks = clocks;
    out.timer4 = timer4;
    out.nand = nand.position();
    out.uart = uart;
    out.iis = iis;
    out.dma2 = dma2;
    out.i2c = i2c;
    out.adc = adc;
    out.usb = usb.saved();
    out.adcI2cBusy = adcI2cBusy;
    out.buttonMask = buttonMask;
    out.watchedWordWrites = watchedWordWrites;
    out.pendingFaultStatus = pendingFaultStatus;
    out.pendingFaultAddress = pendingFaultAddress;
    out.captureBase = frameCaptureBase;
    out.captureBytes = frameCaptureBytes;
    out.captureBuffer = capture.buffer;
    out.captureWritten = capture.writtenBits;
    out.captureWrittenCount = capture.writtenCount;
    out.captureWaitingForStart = capture.waitingForStart;
    out.captureFrameReady = capture.frameReady;
    out.coherentFrames = capture.coherentFrames;
    out.partialSweeps = capture.partialSweeps;
    out.registers.assign(registers_.get(), registers_.get() + kRegisterWords);
    std::memcpy(out.bootSram.data(), bootSram_.data(), kBootSramSize);
    out.tlb.assign(mmu.tlb.begin(), mmu.tlb.end());
}

// The copied devices already include the ticks settled at capture time, so no owed ticks or quiet
// stretch carry over into the restored machine.
void Bus::applyState(const BusState& in) {
    owedTicks = 0;
    quietLimit = 0;
    quietStretchOpen = false;
    interrupts = in.interrupts;
    clocks = in.clocks;
    timer4 = in.timer4;
    nand.setPosition(in.nand);
    uart = in.uart;
    iis = in.iis;
    dma2 = in.dma2;
    i2c = in.i2c;
    adc = in.adc;
    usb.restore(in.usb);
    adcI2cBusy = in.adcI2cBusy;
    buttonMask = in.buttonMask;
    watchedWordWrites = in.watchedWordWrites;
    pendingFaultStatus = in.pendingFaultStatus;
    pendingFaultAddress = in.pendingFaultAddress;
    std::memcpy(registers_.get(), in.registers.data(), kRegisterWords * sizeof(u32));
    std::memcpy(bootSram_.data(), in.bootSram.data(), kBootSramSize);
    // Memory changed behind the store hooks.
    ++codeGeneration;
    ++validityEpoch;
    // This leaves the TLB empty; restoreTlb puts the saved entries back and must run after
    // applyState, or this flush would drop them.
    flushTlb();
    // This runs once the controller and every device flag are restored, so the interrupt lines
    // match the loaded state.
    syncInterrupts();

    // The capture watches the region the restored registers describe; its
    // progress comes back when that is the region it was saved with.
    frameCaptureBase = 0;
    frameCaptureBytes = 0;
    capture.buffer.clear();
    capture.writtenBits.clear();
    capture.writtenCount = 0;
    capture.waitingForStart = true;
    capture.frameReady = false;
    // This recomputes frameCaptureBase and frameCaptureBytes from the restored registers. If it
    // gives no region, or a different one, the cleared capture above stays and waits for a frame
    // start.
    refreshHostFrameCapture();
    if (frameCaptureBytes != 0 && frameCaptureBase == in.captureBase && frameCaptureBytes == in.captureBytes) {
        capture.buffer = in.captureBuffer;
        capture.writtenBits = in.captureWritten;
        capture.writtenCount = in.captureWrittenCount;
        capture.waitingForStart = in.captureWaitingForStart;
        capture.frameReady = in.captureFrameReady;
    }
    // The frame counters come back whether or not the region matched.
    capture.coherentFrames = in.coherentFrames;
    capture.partialSweeps = in.partialSweeps;
}

// This copies at most kTlbEntries entries, fewer if the state holds fewer. tlbEmpty stays true
// only when every copied tag is 0, so a state with no entries leaves the TLB flushed and marked
// empty.
void Bus::restoreTlb(const BusState& in) {
    flushTlb();
    bool empty = true;
    for (u32 i = 0; i < Arm920TMmu::kTlbEntries && i < in.tlb.size(); ++i) {
        mmu.tlb[i] = in.tlb[i];
        if (in.tlb[i].tag != 0) empty = false;
    }
    mmu.tlbEmpty = empty;
}

}  // namespace zelmorvant
