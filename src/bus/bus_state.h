#pragma once

#include <array>
#include <vector>

#include "bus/arm920t_mmu.h"
#include "bus/clocks_timers.h"
#include "bus/i2c_adc_gpio.h"
#include "bus/iis_dma.h"
#include "bus/interrupts.h"
#include "bus/nand.h"
#include "bus/uart.h"
#include "bus/usb_ohci.h"
#include "common/state_stream.h"

namespace zelmorvant {

// Everything of the bus a save state keeps except SDRAM, which the file
// stores compressed on its own: every device group, the register storage,
// the boot SRAM, the frame capture's progress and the TLB. A plain copy, so
// that a state is read in full and checked before any of it reaches the
// running machine.
struct BusState {
    InterruptController interrupts;
    SystemClocks clocks;
    Timer4 timer4;
    NandFlash::Position nand;
    Uart uart;
    IisInterface iis;
    Dma2Channel dma2;
    I2cEeprom i2c;
    Adc adc;
    UsbOhci::Saved usb;
    bool adcI2cBusy = false;
    u32 buttonMask = 0;
    u32 watchedWordWrites = 0;
    u32 pendingFaultStatus = 0;
    u32 pendingFaultAddress = 0;

    // The frame capture: the region it watched, the last complete frame and
    // the sweep in progress; the switches (sweeps, video cartridge) stay the
    // session's.
    u32 captureBase = 0;
    u32 captureBytes = 0;
    std::vector<u8> captureBuffer;
    std::vector<u64> captureWritten;
    u64 captureWrittenCount = 0;
    bool captureWaitingForStart = true;
    bool captureFrameReady = false;
    u64 coherentFrames = 0;
    u64 partialSweeps = 0;

    std::vector<u32> registers;  // Bus::kRegisterWords
    std::array<u8, 0x1000> bootSram{};
    // The TLB's entries: a guest may still run on an entry whose table entry
    // it has changed without invalidating it, so the entries are state.
    std::vector<Arm920TMmu::TlbEntry> tlb;

    // Sections "DEVS" (the device groups), "MEMS" (registers, boot SRAM,
    // capture) and "TLB ". Load checks every length and value range;
    // usbImageSize bounds the USB disk's pending write.
    void saveState(StateWriter& w) const;
    bool loadState(StateReader& r, u64 usbImageSize);
};

}  // namespace zelmorvant
