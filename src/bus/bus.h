#pragma once

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bus/arm920t_mmu.h"
#include "bus/clocks_timers.h"
#include "bus/i2c_adc_gpio.h"
#include "bus/iis_dma.h"
#include "bus/interrupts.h"
#include "bus/lcd.h"
#include "bus/mmio_profile.h"
#include "bus/mmu_walk.h"
#include "bus/nand.h"
#include "bus/uart.h"
#include "bus/usb_ohci.h"

namespace zelmorvant {

// The S3C2410 system bus: boot SRAM, SDRAM and its mirror, the NAND data port
// and the device register windows, reached through the MMU copy it embeds.
//
// Virtual accesses never raise host exceptions: a translation or permission
// failure records a pending fault (status and address), reads return 0 and
// writes are dropped; the instruction that made the access completes the data
// abort itself and clears the pending fault.
class Bus {
public:
    static constexpr u32 kBootSramSize = 0x1000;
    static constexpr u32 kSdramBase = 0x30000000;
    static constexpr u32 kSdramSize = 0x02000000;
    static constexpr u32 kSdramMirrorBase = 0x32000000;
    static constexpr u32 kDeviceBase = 0x48000000;
    static constexpr u32 kDeviceEnd = 0x5C000000;  // exclusive
    static constexpr u32 kNandCommand = 0x4E000004;
    static constexpr u32 kNandAddress = 0x4E000008;
    static constexpr u32 kNandData = 0x4E00000C;
    static constexpr u32 kWatchedWord = 0x30207FEC;

    // One code page per KiB: 4 for the boot SRAM, then SDRAM.
    static constexpr u32 kCodePageCount = 4 + kSdramSize / 1024;
    // One bit per 32-bit word of the boot SRAM and SDRAM, 256 words a page.
    static constexpr u32 kWordsPerPageShift = 8;
    static constexpr u32 kCodeWordCount = kCodePageCount << kWordsPerPageShift;
    // Register storage: one 256-word window per device block 0x48..0x5B, plus
    // the UART1 and UART2 windows.
    static constexpr u32 kRegisterWords = 0x1600;
    static constexpr u32 kInvalidFetchTag = 0xFFFFFFFF;

    Bus();
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // ---- Memories -------------------------------------------------------
    u8* sdram() { return sdram_.get(); }
    const u8* sdram() const { return sdram_.get(); }
    u8* bootSram() { return bootSram_.data(); }
    const u8* bootSram() const { return bootSram_.data(); }

    // ---- Virtual access (MMU translation, pending fault) ----------------
    u8 read8(u32 address);
    u16 read16(u32 address);
    u32 read32(u32 address);
    void write8(u32 address, u8 value);
    void write16(u32 address, u16 value);
    void write32(u32 address, u32 value);

    // Translates a virtual address as the bus access functions do. On a fault
    // the pending fault is recorded and false is returned.
    bool translateForAccess(u32 address, bool isWrite, u32& physical);

    // ---- Physical slow paths ---------------------------------------------
    u8 read8PhysSlow(u32 physical);
    u16 read16PhysSlow(u32 physical);
    u32 read32PhysSlow(u32 physical);
    void write8PhysSlow(u32 physical, u8 value);
    void write16PhysSlow(u32 physical, u16 value);
    void write32PhysSlow(u32 physical, u32 value);

    // ---- Inspection (no fault recorded; device reads still have effects) --
    bool peek8(u32 address, u8& value) const;
    bool peek32(u32 address, u32& value) const;

    // ---- Device registers ------------------------------------------------
    // address is a physical address inside the device window; narrow paths
    // pass it with bits 0-1 cleared.
    u32 readMmio(u32 address, bool countForProfile);
    void writeMmio(u32 address, u32 value);
    // Plain storage behind every register; nullptr for addresses that have
    // no storage (beyond the first KiB of a block, the LCD palette).
    u32* registerSlot(u32 address);
    u32 registerValue(u32 address) const;

    // ---- MMIO access profile (mmio_profile.cpp) -----------------------------
    using MmioAccesses = zelmorvant::MmioAccesses;
    // Writes the profile as CSV; true when the file was written without error.
    bool saveMmioProfile(const std::string& path) const { return mmioProfile.save(path); }

    // ---- Translation bookkeeping -----------------------------------------
    void invalidateFetchPage() {
        fetchPage.tag = kInvalidFetchTag;
        ++fetchEpoch;
    }
    // Advances translationGeneration, invalidates the fetch page, empties the TLB.
    void flushTlb();
    // Single-entry TLB invalidate by virtual address (advances the slot version).
    void invalidateTlbEntry(u32 virtualAddress);
    // Mode changes tell the MMU copy whether the processor runs in user mode.
    void setUserMode(bool user) {
        if (mmu.userMode != user) {
            mmu.userMode = user;
            invalidateFetchPage();
        }
    }
    void clearPendingFault() {
        pendingFaultStatus = 0;
        pendingFaultAddress = 0;
    }

    // Code hook, run for every store into the boot SRAM or SDRAM while
    // code-page tracking is on: a store that touches a word some cached block
    // was built from (a marked code word) advances the version of that word's
    // 1 KiB page; data that merely shares a page with code costs nothing.
    // Returns whether a marked word was touched.
    bool noteCodeWrite(u32 physical, u32 length) {
        // The common store: one word of the boot SRAM or SDRAM, one bit test.
        const u32 index = codeWordIndex(physical);
        if ((physical & 3) + length <= 4 && index < kCodeWordCount) [[likely]] {
            if (!codeWordMarked(index)) [[likely]]
                return false;
            advanceCodePage(index >> kWordsPerPageShift);
            return true;
        }
        return noteCodeWriteRange(physical, length);
    }
    // Marks the word holding `physical` (boot SRAM or SDRAM) as a cached
    // block's source and turns tracking on.
    void markCodeWord(u32 physical);
    static u32 codePageIndex(u32 physical) {
        return physical < kBootSramSize ? physical >> 10 : 4 + ((physical - kSdramBase) >> 10);
    }
    // Bit index of the word holding `physical` in the code-word bitmap, in the
    // code-page order (boot SRAM words first); kCodeWordCount or more outside
    // the boot SRAM and SDRAM.
    static u32 codeWordIndex(u32 physical) {
        return physical < kBootSramSize ? physical >> 2 : kBootSramSize / 4 + ((physical - kSdramBase) >> 2);
    }
    bool codeWordMarked(u32 index) const { return (codeWordMarks[index >> 5] >> (index & 31)) & 1; }

    // ---- Device side (interrupts, clocks, NAND, LCD, audio ...) ---------
    void reset();
    // The memory part of a reset: generations advanced, TLB and fetch page
    // invalidated, boot SRAM, SDRAM and register storage cleared.
    void resetMemorySide();
    // Advances every clocked device by `ticks` internal ticks (1/20,000,000 s);
    // a call with 0 only re-asserts level interrupts. Owed ticks go first.
    void tick(u64 ticks) {
        settleTicks();
        advanceDevices(ticks);
    }

    // ---- Owed ticks --------------------------------------------------------------
    // Inside an interpreter run the processor charges guest time without
    // touching the devices for as long as none of them has work: a charge
    // below quietLimit only adds to owedTicks. Every device access settles
    // first, handing the owed ticks to the devices in one call, which is the
    // same as one call per tick because no countdown ends and no level
    // interrupt re-asserts within them. So every device sees the time a tick
    // after every instruction would have shown it. Outside a run (between
    // openQuietStretch and closeQuietStretch) nothing is owed and a charge
    // ticks at once.
    void chargeTicks(u64 ticks) {
        if (ticks < quietLimit) [[likely]] {
            quietLimit -= ticks;
            owedTicks += ticks;
            return;
        }
        // tick(0) has work only for the level interrupts.
        if (ticks != 0 || perInstructionService) chargeNow(ticks);
    }
    // Hands the owed ticks to the devices before something looks at them or
    // changes them; the stretch stays open and its limit is worked out again
    // at the next charge.
    void settleTicks() {
        if ((owedTicks | quietLimit) != 0) [[unlikely]]
            settleOwedTicks();
    }
    // Starts owing ticks; returns the quiet limit (0 or 1: the next tick has work).
    u64 openQuietStretch() {
        quietStretchOpen = true;
        settleTicks();
        quietLimit = quietLimitNow();
        return quietLimit;
    }
    // Settles and stops owing: afterwards every charge ticks at once again.
    void closeQuietStretch() {
        settleTicks();
        quietStretchOpen = false;
    }
    // One more than the ticks the devices can take in one call with nothing
    // but their countdowns moving: 0 when even tick(0) re-asserts a level
    // interrupt.
    u64 quietLimitNow() const;

    // Ticks charged and not yet handed to the devices; non-zero only inside a
    // quiet stretch, and always below the limit the stretch was opened with.
    u64 owedTicks = 0;
    // A charge below this is only owed. 0 outside a stretch and after every
    // settle. The interpreter's chains count their steps themselves and leave
    // it alone while they run: they only test it for 0, which tells them that
    // a step reached a device.
    u64 quietLimit = 0;
    bool quietStretchOpen = false;
    // Internal ticks until the next device event, 1 to 20,000.
    u64 ticksUntilEvent() const;
    void requestIrq(u32 source);
    void selectPendingIrq();
    void updateExtInterrupts();
    void updateUart0TxInterrupt(bool transmitted);
    // Re-derives what depends on PCLK after a clock change.
    void updateClockedDevices();
    void flushAudioClockBoundary();
    // Loads a cartridge dump, fills the Steppingstone and preloads the frame
    // buffers; prints the "[Bus]" lines. False when the file cannot be read.
    bool loadCartridge(const std::string& path);
    // INTPND != 0.
    bool interruptPending() const { return interruptPendingBits != 0; }
    // The core's clock: FCLK when CP15 c1 nF (bit 30) is set, else HCLK.
    u32 processorClockHz(u32 control) const { return (control & (1u << 30)) != 0 ? clocks.fclk : clocks.hclk; }
    u32 readNandByte();
    void writeNandCmd(u8 value);
    void writeNandAddr(u8 value);
    u32 getAudioSampleRate() const;

    // ---- USB host controller (usb_ohci.cpp) --------------------------------
    // Hands an image opened for reading and writing (size a multiple of 512)
    // to the disk on root port 1 and makes the controller's register block
    // present; the controller starts from its reset state with the device
    // connected on port 1.
    void attachUsbStorage(int fd, u64 size);
    // The controller's interrupt condition while it is present (source 26 is
    // level-like: it is requested again whenever the guest clears it).
    bool usbInterruptAsserted() const { return usb.present && usb.interruptCondition(); }
    // Requests source 26 when the condition holds and SRCPND bit 26 is clear.
    void reassertUsbInterrupt();

    // ---- IIS audio and DMA channel 2 (iis_dma.cpp) -------------------------
    // Installs (or, with an empty sink, removes) the receiver of the samples
    // that DMA channel 2 moves into the IIS FIFO.
    void setAudioSink(AudioSink sink);
    // Recomputes the remaining-ticks value at which the next chunk is due.
    void scheduleDma2Audio();
    // Converts the bytes that have become due into samples and hands full
    // batches to the sink; final converts the rest of the transfer.
    void streamDma2Audio(bool final);
    // Completes the running transfer: last samples, auto-reload, INT_DMA2.
    void tickDma2();

    // ---- Buttons, I2C EEPROM and ADC (i2c_adc_gpio.cpp) --------------------
    // Applies a new button mask (bits 0-14 held buttons): the port F and G
    // lines that change raise their external interrupts, on press and release.
    void setButtonMask(unsigned mask);
    // Finishes the I2C byte in flight (address, word address, data or read).
    void completeI2cByte();
    // Advances the ADC conversion and the I2C byte by `ticks`.
    [[gnu::noinline]] void tickAdcI2c(u64 ticks);
    // The NVRAM file: exactly 2048 bytes, EEPROM address i at byte i. Load
    // leaves the EEPROM unchanged on any failure.
    bool loadEeprom(const std::string& path);
    bool saveEeprom(const std::string& path) const;

    // ---- LCD controller and frame capture (lcd.cpp) ------------------------
    // Pixel format, line stride and line count of the frame the LCD
    // registers describe.
    bool isLcd16Bpp() const;
    u32 getFramebufferStride() const;
    s32 getFramebufferHeight() const;
    s32 getFramebufferSize() const;
    // Physical address of the frame shown from SDRAM.
    u32 frameAddress() const;
    // Recomputes the capture region after an LCD register or capture flag changed.
    void refreshHostFrameCapture();
    // Frame-capture hook for a store of length bytes at a physical SDRAM address:
    // one subtraction and compare unless the store starts inside the region.
    void captureFrameWrite(u32 address, u32 length) {
        if (storeInCapture(address)) [[unlikely]]
            recordFrameWrite(address, length);
    }
    void recordFrameWrite(u32 address, u32 length);
    // A store the capture must see: one that starts inside the region (a store
    // that starts before it is not part of a sweep).
    bool storeInCapture(u32 address) const { return address - frameCaptureBase < frameCaptureBytes; }

    // ---- Plain state read by the processor and the engines ---------------
    Arm920TMmu mmu;
    u32 pendingFaultStatus = 0;
    u32 pendingFaultAddress = 0;

    // One-entry instruction fetch cache: 1 KiB-aligned virtual tag and the
    // host bytes of that page.
    struct FetchPage {
        u32 tag = kInvalidFetchTag;
        const u8* host = nullptr;
    } fetchPage;
    // Advanced by every invalidation of the fetch page: a page translated for
    // fetching stays valid for as long as this count is unchanged.
    u64 fetchEpoch = 0;

    u64 translationGeneration = 1;
    std::array<u32, Arm920TMmu::kTlbEntries> tlbSlotVersions{};
    bool codePageTracking = false;
    std::unique_ptr<u8[]> codePageMarks;      // kCodePageCount entries
    std::unique_ptr<u32[]> codePageVersions;  // kCodePageCount entries
    // kCodeWordCount bits in 32-bit words: the words cached blocks were built
    // from (never cleared; a stale mark only costs a version advance).
    std::unique_ptr<u32[]> codeWordMarks;
    u64 codeGeneration = 1;
    // Advanced with every change of translationGeneration, a TLB-slot
    // version, codeGeneration or a code-page version: a cached validity check
    // stays true while this has not moved.
    u64 validityEpoch = 1;

    // Kept by the interrupt controller: its INTPND value.
    u32 interruptPendingBits = 0;
    // Set while a device needs Bus::tick after every instruction (UART0
    // transmit level, attached USB device).
    bool perInstructionService = false;
    // The session's switch for the title-blit shortcut.
    bool titleBlitEnabled = false;
    // The region the frame capture watches (0 bytes: none).
    u32 frameCaptureBase = 0;
    u32 frameCaptureBytes = 0;
    FrameCapture capture;
    // Writes seen to the watched word through write32PhysSlow.
    u32 watchedWordWrites = 0;

    // ---- Device models -------------------------------------------------------
    InterruptController interrupts;
    SystemClocks clocks;
    Timer4 timer4;
    NandFlash nand;
    Uart uart;
    IisInterface iis;
    Dma2Channel dma2;
    I2cEeprom i2c;
    Adc adc;
    // The OHCI controller with its disk; its registers exist only while `usb.present`.
    UsbOhci usb;
    // True while an ADC conversion or an I2C byte is under way.
    bool adcI2cBusy = false;
    u32 buttonMask = 0;
    // Prints every I2C register write and byte completion.
    bool i2cLog = false;
    // Counts guest register accesses into mmioProfile (--mmio-profile); the
    // session sets it before the guest runs, Bus::reset empties the profile.
    bool mmioProfileEnabled = false;
    MmioProfile mmioProfile;

private:
    // What tick does once nothing is owed: every clocked device advances by `ticks`.
    void advanceDevices(u64 ticks) {
        // A level-type UART0 transmit interrupt that the guest cleared asserts itself again.
        if (uart.txLevel && !(interrupts.srcpnd & (1u << irq::kUart0))) [[unlikely]]
            updateUart0TxInterrupt(false);
        if (ticks == 0) {
            if (usb.present) [[unlikely]]
                reassertUsbInterrupt();
            return;
        }
        // Device order: the USB host's frame timer comes before timer 4; DMA channel 2,
        // then the ADC and I2C countdowns follow it.
        if (usb.present) [[unlikely]]
            tickUsb(ticks);
        if (timer4.advance(ticks)) [[unlikely]]
            requestIrq(irq::kTimer4);
        // DMA channel 2: a countdown to its next stream point or its end.
        if (ticks >= dma2.countdown) [[unlikely]] {
            advanceDma2(ticks);
        } else {
            dma2.countdown -= ticks;
        }
        // The ADC conversion and the I2C byte in flight, both rare and short.
        if (adcI2cBusy) [[unlikely]]
            tickAdcI2c(ticks);
    }
    // A charge that reaches the devices: at once outside a stretch, else
    // after the owed ticks, with the limit worked out again.
    void chargeNow(u64 ticks) {
        if (quietStretchOpen) [[unlikely]] {
            chargeInStretch(ticks);
            return;
        }
        advanceDevices(ticks);
    }
    [[gnu::noinline]] void chargeInStretch(u64 ticks);
    [[gnu::noinline]] void settleOwedTicks();

    template <typename T>
    T readSlow(u32 physical);
    template <typename T>
    void writeSlow(u32 physical, T value);
    u8 readDevice8(u32 physical);
    void writeDevice8(u32 physical, u8 value);
    bool translatePeek(u32 address, u32& physical) const;

    // Device register blocks, one pair per device group (address bits 24-31).
    static constexpr u32 kInterruptBase = 0x4A000000;
    static constexpr u32 kClockBase = 0x4C000000;
    static constexpr u32 kGpioBase = 0x56000000;
    u32 readInterruptRegister(u32 address);
    void writeInterruptRegister(u32 address, u32 value);
    u32 readClockRegister(u32 address);
    void writeClockRegister(u32 address, u32 value);
    u32 readNandRegister(u32 address);
    void writeNandRegister(u32 address, u32 value);
    u32 readUartRegister(u32 address);
    void writeUartRegister(u32 address, u32 value);
    u32 readDmaRegister(u32 address);
    void writeDmaRegister(u32 address, u32 value);
    u32 readIisRegister(u32 address);
    void writeIisRegister(u32 address, u32 value);
    void writeUsbRegister(u32 address, u32 value);
    // Reset countdown, frames and list walks of the USB host for `ticks`.
    [[gnu::noinline]] void tickUsb(u64 ticks);
    void startDma2();
    void stopDma2();
    // The DMA countdown ran out within a tick of `ticks`.
    [[gnu::noinline]] void advanceDma2(u64 ticks);
    void streamOneChunk(u64 left);
    void appendDma2Samples(u32 offset, u32 count);
    void holdDma2();
    void armDma2();
    void handPendingToSink(std::size_t count);
    // The IIS and DMA part of updateClockedDevices: pause state and re-pacing.
    void updateIisDmaClock();
    void resetIisDma();
    u32 readTimerRegister(u32 address);
    void writeTimerRegister(u32 address, u32 value);
    u32 readGpioRegister(u32 address);
    void writeGpioRegister(u32 address, u32 value);
    // GPIO data and status registers that are not plain storage.
    u32 readGpioPort(u32 address);
    u32 readI2cRegister(u32 address);
    void writeI2cRegister(u32 address, u32 value);
    void startI2cByte();
    u32 readAdcRegister(u32 address);
    void writeAdcRegister(u32 address, u32 value);
    void completeAdcConversion();
    void resetAdcI2c();
    void writeLcdRegister(u32 address, u32 value);
    LcdGeometryInput lcdGeometryInput() const;
    void resetFrameCapture();
    // Mirrors the interrupt controller into the register storage and the IRQ line.
    void syncInterrupts();
    // Power-on values that live in the register storage.
    void resetDeviceRegisters();
    bool writeMemoryRange(u32 physical, const void* bytes, u32 length);
    void advanceCodePage(u32 page) {
        if (++codePageVersions[page] == 0) ++codeGeneration;
        ++validityEpoch;
    }
    [[gnu::noinline]] bool noteCodeWriteRange(u32 physical, u32 length);
    // The table walk after a TLB miss, kept out of line so that the access
    // functions stay small enough to inline into every load and store.
    [[gnu::noinline]] bool translateMiss(u32 address, bool isWrite, u32& physical);

    struct FreeDeleter {
        void operator()(u8* p) const { std::free(p); }
    };

    std::array<u8, kBootSramSize> bootSram_{};
    // calloc'd: untouched SDRAM pages cost nothing until the guest uses them.
    std::unique_ptr<u8[], FreeDeleter> sdram_;
    std::unique_ptr<u32[]> registers_;  // kRegisterWords
    AudioSink audioSink_;
};

// ---- Inline hot paths ------------------------------------------------------

inline bool Bus::translateForAccess(u32 address, bool isWrite, u32& physical) {
    if (!mmu.enabled) {
        physical = address;
        return true;
    }
    u32 status = 0;
    switch (mmu.probe(address, isWrite, physical, status)) {
        case Arm920TMmu::Probe::Hit: return true;
        case Arm920TMmu::Probe::Denied:
            pendingFaultStatus = status;
            pendingFaultAddress = address;
            return false;
        case Arm920TMmu::Probe::Miss: break;
    }
    return translateMiss(address, isWrite, physical);
}

inline u32 Bus::read32(u32 address) {
    u32 physical;
    if (!translateForAccess(address, false, physical)) return 0;
    const u32 offset = physical - kSdramBase;
    if (offset < kSdramSize && (physical & 3) == 0) {
        u32 value;
        std::memcpy(&value, sdram_.get() + offset, 4);
        return value;
    }
    return read32PhysSlow(physical);
}

inline u16 Bus::read16(u32 address) {
    u32 physical;
    if (!translateForAccess(address, false, physical)) return 0;
    const u32 offset = physical - kSdramBase;
    if (offset < kSdramSize && (physical & 1) == 0) {
        u16 value;
        std::memcpy(&value, sdram_.get() + offset, 2);
        return value;
    }
    return read16PhysSlow(physical);
}

inline u8 Bus::read8(u32 address) {
    u32 physical;
    if (!translateForAccess(address, false, physical)) return 0;
    const u32 offset = physical - kSdramBase;
    if (offset < kSdramSize) return sdram_[offset];
    return read8PhysSlow(physical);
}

inline void Bus::write32(u32 address, u32 value) {
    u32 physical;
    if (!translateForAccess(address, true, physical)) return;
    const u32 offset = physical - kSdramBase;
    if (offset < kSdramSize && (physical & 3) == 0) {
        std::memcpy(sdram_.get() + offset, &value, 4);
        if (codePageTracking) noteCodeWrite(physical, 4);
        captureFrameWrite(physical, 4);
        return;
    }
    write32PhysSlow(physical, value);
}

inline void Bus::write16(u32 address, u16 value) {
    u32 physical;
    if (!translateForAccess(address, true, physical)) return;
    const u32 offset = physical - kSdramBase;
    if (offset < kSdramSize && (physical & 1) == 0) {
        std::memcpy(sdram_.get() + offset, &value, 2);
        if (codePageTracking) noteCodeWrite(physical, 2);
        captureFrameWrite(physical, 2);
        return;
    }
    write16PhysSlow(physical, value);
}

inline void Bus::write8(u32 address, u8 value) {
    u32 physical;
    if (!translateForAccess(address, true, physical)) return;
    const u32 offset = physical - kSdramBase;
    if (offset < kSdramSize) {
        sdram_[offset] = value;
        if (codePageTracking) noteCodeWrite(physical, 1);
        captureFrameWrite(physical, 1);
        return;
    }
    write8PhysSlow(physical, value);
}

}  // namespace zelmorvant
