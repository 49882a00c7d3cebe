// Memory map and access paths of the S3C2410 bus.
#include "bus/bus.h"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace zelmorvant {

namespace {

constexpr u32 kWatchpointPrints = 10;

bool inDeviceWindow(u32 physical) { return physical - Bus::kDeviceBase < Bus::kDeviceEnd - Bus::kDeviceBase; }

}  // namespace

Bus::Bus()
    // Four spare bytes past the end: the threaded interpreter compares the
    // word after a code page at the page's exit, the last page included.
    : sdram_(static_cast<u8*>(std::calloc(kSdramSize + 4, 1))), registers_(new u32[kRegisterWords]()) {
    if (!sdram_) throw std::bad_alloc();
    codePageMarks.reset(new u8[kCodePageCount]());
    codePageVersions.reset(new u32[kCodePageCount]());
    // Two spare words: generated code reads the bitmap 64 bits at a time.
    codeWordMarks.reset(new u32[kCodeWordCount / 32 + 2]());
    resetDeviceRegisters();
}

Bus::~Bus() = default;

// ---- Memory side of a reset -----------------------------------------------

void Bus::resetMemorySide() {
    ++codeGeneration;
    ++validityEpoch;
    flushTlb();
    bootSram_.fill(0);
    std::memset(sdram_.get(), 0, kSdramSize);
    std::memset(registers_.get(), 0, kRegisterWords * sizeof(u32));
    clearPendingFault();
}

// ---- Translation bookkeeping -------------------------------------------------

void Bus::flushTlb() {
    ++translationGeneration;
    ++validityEpoch;
    invalidateFetchPage();
    mmu.emptyTlb();
}

void Bus::invalidateTlbEntry(u32 virtualAddress) {
    invalidateFetchPage();
    const u32 slot = Arm920TMmu::slotOf(virtualAddress);
    if (++tlbSlotVersions[slot] == 0) ++translationGeneration;
    ++validityEpoch;
    mmu.tlb[slot].tag = 0;
}

bool Bus::noteCodeWriteRange(u32 physical, u32 length) {
    if (length == 0) return false;
    const bool sram = physical < kBootSramSize;
    if (!sram && physical - kSdramBase >= kSdramSize) return false;
    const u32 first = codeWordIndex(physical);
    u32 last = codeWordIndex(physical + length - 1);
    // A write that runs off the end of a memory stays within its last word.
    if (sram && last >= kBootSramSize / 4) last = kBootSramSize / 4 - 1;
    if (!sram && last >= kCodeWordCount) last = kCodeWordCount - 1;
    bool touched = false;
    u32 advanced = ~0u;
    for (u32 word = first; word <= last; ++word) {
        if (!codeWordMarked(word)) continue;
        touched = true;
        // Each touched page counts the write once.
        const u32 page = word >> kWordsPerPageShift;
        if (page != advanced) {
            advanceCodePage(page);
            advanced = page;
        }
    }
    return touched;
}

void Bus::markCodeWord(u32 physical) {
    const u32 index = codeWordIndex(physical);
    if (index >= kCodeWordCount) return;
    codeWordMarks[index >> 5] |= 1u << (index & 31);
    codePageMarks[index >> kWordsPerPageShift] = 1;
    codePageTracking = true;
}

// ---- Physical slow paths -----------------------------------------------------

u8 Bus::readDevice8(u32 physical) { return static_cast<u8>(readMmio(physical & ~3u, true) >> (8 * (physical & 3))); }

void Bus::writeDevice8(u32 physical, u8 value) {
    const u32 word = physical & ~3u;
    const u32 shift = 8 * (physical & 3);
    const u32 merged = (readMmio(word, true) & ~(0xFFu << shift)) | (u32{value} << shift);
    writeMmio(word, merged);
}

u8 Bus::read8PhysSlow(u32 physical) {
    if (physical < kBootSramSize) return bootSram_[physical];
    if (physical - kSdramBase < 2 * kSdramSize) return sdram_[(physical - kSdramBase) & (kSdramSize - 1)];
    if (physical == kNandData) return static_cast<u8>(readNandByte());
    if (inDeviceWindow(physical)) return readDevice8(physical);
    return 0;
}

u16 Bus::read16PhysSlow(u32 physical) {
    // The NAND data port delivers one byte whatever the access width.
    if (physical == kNandData) return static_cast<u16>(readNandByte() & 0xFF);
    if ((physical & 1) == 0) {
        u16 value;
        if (physical < kBootSramSize) {
            std::memcpy(&value, bootSram_.data() + physical, 2);
            return value;
        }
        if (physical - kSdramBase < kSdramSize) {
            std::memcpy(&value, sdram_.get() + (physical - kSdramBase), 2);
            return value;
        }
    }
    if (inDeviceWindow(physical)) {
        return static_cast<u16>(readDevice8(physical) | (readDevice8(physical + 1) << 8));
    }
    // Unaligned or mirrored memory: little-endian bytes, each from its own region.
    return static_cast<u16>(read8PhysSlow(physical) | (read8PhysSlow(physical + 1) << 8));
}

u32 Bus::read32PhysSlow(u32 physical) {
    if (physical == kNandData) return readNandByte() & 0xFF;
    if ((physical & 3) == 0) {
        u32 value;
        if (physical < kBootSramSize) {
            std::memcpy(&value, bootSram_.data() + physical, 4);
            return value;
        }
        if (physical - kSdramBase < kSdramSize) {
            std::memcpy(&value, sdram_.get() + (physical - kSdramBase), 4);
            return value;
        }
    }
    if (inDeviceWindow(physical)) return readMmio(physical, true);
    u32 value = 0;
    for (u32 i = 0; i < 4; ++i) value |= u32{read8PhysSlow(physical + i)} << (8 * i);
    return value;
}

// An unaligned store that stays inside the boot SRAM or SDRAM: stored at once
// and reported to the hooks once, so each touched page counts one write.
bool Bus::writeMemoryRange(u32 physical, const void* bytes, u32 length) {
    if (physical < kBootSramSize && physical + length <= kBootSramSize) {
        std::memcpy(bootSram_.data() + physical, bytes, length);
        if (codePageTracking) noteCodeWrite(physical, length);
        return true;
    }
    const u32 offset = physical - kSdramBase;
    if (offset < kSdramSize && offset + length <= kSdramSize) {
        std::memcpy(sdram_.get() + offset, bytes, length);
        if (codePageTracking) noteCodeWrite(physical, length);
        captureFrameWrite(physical, length);
        return true;
    }
    return false;
}

void Bus::write8PhysSlow(u32 physical, u8 value) {
    if (physical < kBootSramSize) {
        bootSram_[physical] = value;
        if (codePageTracking) noteCodeWrite(physical, 1);
        return;
    }
    if (physical - kSdramBase < kSdramSize) {
        sdram_[physical - kSdramBase] = value;
        if (codePageTracking) noteCodeWrite(physical, 1);
        captureFrameWrite(physical, 1);
        return;
    }
    if (physical - kSdramMirrorBase < kSdramSize) {
        // The mirror reaches the same bytes: code and frame written through it
        // count at the canonical address.
        const u32 canonical = physical - kSdramMirrorBase + kSdramBase;
        sdram_[canonical - kSdramBase] = value;
        if (codePageTracking) noteCodeWrite(canonical, 1);
        captureFrameWrite(canonical, 1);
        return;
    }
    if (physical == kNandCommand) {
        writeNandCmd(value);
        return;
    }
    if (physical == kNandAddress) {
        writeNandAddr(value);
        return;
    }
    if (inDeviceWindow(physical)) writeDevice8(physical, value);
}

void Bus::write16PhysSlow(u32 physical, u16 value) {
    if ((physical & 1) == 0) {
        if (physical < kBootSramSize) {
            std::memcpy(bootSram_.data() + physical, &value, 2);
            if (codePageTracking) noteCodeWrite(physical, 2);
            return;
        }
        if (physical - kSdramBase < kSdramSize) {
            std::memcpy(sdram_.get() + (physical - kSdramBase), &value, 2);
            if (codePageTracking) noteCodeWrite(physical, 2);
            captureFrameWrite(physical, 2);
            return;
        }
    }
    if (!writeMemoryRange(physical, &value, 2)) {
        write8PhysSlow(physical, static_cast<u8>(value));
        write8PhysSlow(physical + 1, static_cast<u8>(value >> 8));
    }
}

void Bus::write32PhysSlow(u32 physical, u32 value) {
    if (physical == kWatchedWord && watchedWordWrites++ < kWatchpointPrints) {
        std::printf("[WATCHPOINT 0x30207fec WRITE #%u] val=0x%x\n", watchedWordWrites, value);
    }
    if ((physical & 3) == 0) {
        if (physical < kBootSramSize) {
            std::memcpy(bootSram_.data() + physical, &value, 4);
            if (codePageTracking) noteCodeWrite(physical, 4);
            return;
        }
        if (physical - kSdramBase < kSdramSize) {
            std::memcpy(sdram_.get() + (physical - kSdramBase), &value, 4);
            if (codePageTracking) noteCodeWrite(physical, 4);
            captureFrameWrite(physical, 4);
            return;
        }
    }
    if (inDeviceWindow(physical)) {
        writeMmio(physical, value);
        return;
    }
    if (!writeMemoryRange(physical, &value, 4)) {
        for (u32 i = 0; i < 4; ++i) write8PhysSlow(physical + i, static_cast<u8>(value >> (8 * i)));
    }
}

bool Bus::translateMiss(u32 address, bool isWrite, u32& physical) {
    u32 status = 0;
    physical = mmuwalk::walkTables<mmuwalk::kHighVectorsGuest>(mmu, sdram_.get(), address, isWrite, status);
    if (status != 0) {
        pendingFaultStatus = status;
        pendingFaultAddress = address;
        return false;
    }
    return true;
}

// ---- Inspection --------------------------------------------------------------

bool Bus::translatePeek(u32 address, u32& physical) const {
    // Same walk as a guest read, except that the high-vector page without a
    // table entry is read one page further into SDRAM.
    u32 status = 0;
    physical = mmuwalk::translateAccess<mmuwalk::kHighVectorsPeek>(mmu, sdram_.get(), address, false, status);
    return status == 0;
}

bool Bus::peek8(u32 address, u8& value) const {
    u32 physical;
    if (!translatePeek(address, physical)) return false;
    // A peek of a device register is a guest-visible access with its side effects.
    value = const_cast<Bus*>(this)->read8PhysSlow(physical);
    return true;
}

bool Bus::peek32(u32 address, u32& value) const {
    u32 physical;
    if (!translatePeek(address, physical)) return false;
    value = const_cast<Bus*>(this)->read32PhysSlow(physical);
    return true;
}

// ---- Device registers --------------------------------------------------------

u32* Bus::registerSlot(u32 address) {
    const u32 block = address >> 24;
    if (block < (kDeviceBase >> 24) || block >= (kDeviceEnd >> 24)) return nullptr;
    const u32 offset = address & 0x00FFFFFF;
    u32 window;
    if (offset < 0x400) {
        window = block - (kDeviceBase >> 24);
    } else if (block == 0x50 && offset - 0x4000 < 0x400) {
        window = 20;  // UART1
    } else if (block == 0x50 && offset - 0x8000 < 0x400) {
        window = 21;  // UART2
    } else {
        return nullptr;
    }
    return &registers_[window * 256 + ((offset & 0x3FF) >> 2)];
}

u32 Bus::registerValue(u32 address) const {
    const u32* slot = const_cast<Bus*>(this)->registerSlot(address);
    return slot ? *slot : 0;
}

// Device groups take their blocks (address bits 24-31) here as they are
// modelled; every other register is plain storage that reads back what was
// written.
u32 Bus::readMmio(u32 address, bool countForProfile) {
    settleTicks();  // the device sees the time of this instruction
    if (mmioProfileEnabled) [[unlikely]] {
        if (countForProfile) mmioProfile.countRead(address);
    }
    switch (address >> 24) {
        case 0x49: return usb.present ? usb.read(address & 0x00FFFFFF) : registerValue(address);
        case 0x4A: return readInterruptRegister(address);
        case 0x4B: return readDmaRegister(address);
        case 0x4C: return readClockRegister(address);
        case 0x4E: return readNandRegister(address);
        case 0x50: return readUartRegister(address);
        case 0x51: return readTimerRegister(address);
        case 0x54: return readI2cRegister(address);
        case 0x55: return readIisRegister(address);
        case 0x56: return readGpioRegister(address);
        case 0x58: return readAdcRegister(address);
        default: return registerValue(address);
    }
}

void Bus::writeMmio(u32 address, u32 value) {
    settleTicks();
    // Counted before the write acts: its effect may reset the bus or start
    // further register traffic of its own.
    if (mmioProfileEnabled) [[unlikely]]
        mmioProfile.countWrite(address);
    switch (address >> 24) {
        case 0x49:
            if (usb.present) {
                writeUsbRegister(address, value);
            } else if (u32* slot = registerSlot(address)) {
                *slot = value;  // no host controller: plain storage
            }
            return;
        case 0x4A: writeInterruptRegister(address, value); return;
        case 0x4B: writeDmaRegister(address, value); return;
        case 0x4C: writeClockRegister(address, value); return;
        case 0x4E: writeNandRegister(address, value); return;
        case 0x50: writeUartRegister(address, value); return;
        case 0x4D: writeLcdRegister(address, value); return;
        case 0x51: writeTimerRegister(address, value); return;
        case 0x54: writeI2cRegister(address, value); return;
        case 0x55: writeIisRegister(address, value); return;
        case 0x56: writeGpioRegister(address, value); return;
        case 0x58: writeAdcRegister(address, value); return;
        default:
            if (u32* slot = registerSlot(address)) *slot = value;
            return;
    }
}

}  // namespace zelmorvant
