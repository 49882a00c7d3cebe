// IIS audio interface and DMA channel 2: the guest's sound path from SDRAM
// to the audio sink.
#include "bus/iis_dma.h"

#include <algorithm>

#include "bus/bus.h"

namespace zelmorvant {

namespace {

__extension__ typedef unsigned __int128 u128;

constexpr u32 kDmaBase = 0x4B000000;
constexpr u32 kDmaskTrigOnOff = 1u << 1;
constexpr u32 kDmaskTrigStop = 1u << 2;
constexpr u32 kDconNoReload = 1u << 22;

// ceil(a * b / c) without overflow; c is never 0.
u64 mulDivCeil(u64 a, u64 b, u64 c) { return static_cast<u64>((static_cast<u128>(a) * b + c - 1) / c); }
u64 mulDivFloor(u64 a, u64 b, u64 c) { return static_cast<u64>(static_cast<u128>(a) * b / c); }

}  // namespace

// ---- Sample rate and pacing -------------------------------------------------

u32 Bus::getAudioSampleRate() const { return iis.sampleRate(clocks.pclk); }

void Bus::setAudioSink(AudioSink sink) {
    holdDma2();
    audioSink_ = std::move(sink);
    armDma2();
}

// Freezes the hot-path countdown into remainingHeld, so that the slow paths
// can work on plain values.
void Bus::holdDma2() {
    dma2.remainingHeld = dma2.remaining();
    dma2.advancing = false;
    dma2.countdown = Dma2Channel::kNever;
}

// Arms the countdown to the next tick that needs the bus: the stream point
// while samples are owed to a sink, else the end of the transfer.
void Bus::armDma2() {
    dma2.advancing = dma2.active && !(dma2.paused && dma2.aimedAtIis());
    if (!dma2.advancing) {
        dma2.countdown = Dma2Channel::kNever;
        return;
    }
    const u64 remaining = dma2.remainingHeld;
    dma2.wakePoint = audioSink_ ? std::min(remaining, dma2.nextStreamPoint) : 0;
    dma2.countdown = remaining - dma2.wakePoint;
}

void Bus::scheduleDma2Audio() {
    holdDma2();
    const u64 total = dma2.totalTicks;
    const u32 granule = std::max<u32>(dma2.unit, 2);
    const u64 dueBytes = std::min<u64>(u64{dma2.streamedBytes} + granule, dma2.totalBytes);
    const u64 dueAfter = mulDivCeil(dueBytes, total, std::max<u32>(dma2.totalBytes, 1));
    dma2.nextStreamPoint = total - std::min(total, dueAfter);
    armDma2();
}

// The countdown ran out inside this tick: what Bus::tick does for the
// transfer, on plain values.
void Bus::advanceDma2(u64 ticks) {
    if (!dma2.advancing) {
        dma2.countdown = Dma2Channel::kNever;
        return;
    }
    holdDma2();
    if (ticks < dma2.remainingHeld) {
        dma2.remainingHeld -= ticks;
        if (audioSink_ && dma2.remainingHeld <= dma2.nextStreamPoint) streamDma2Audio(false);
        armDma2();
    } else {
        tickDma2();
    }
}

void Bus::handPendingToSink(std::size_t count) {
    if (count == 0) return;
    audioSink_(dma2.pending.data(), count);
    dma2.pending.erase(dma2.pending.begin(), dma2.pending.begin() + static_cast<std::ptrdiff_t>(count));
}

void Bus::streamDma2Audio(bool final) {
    holdDma2();
    const u32 granule = std::max<u32>(dma2.unit, 2);
    u32 target;
    if (final) {
        target = dma2.totalBytes;
    } else {
        const u64 elapsed = dma2.totalTicks - dma2.remainingHeld;
        target = static_cast<u32>(mulDivFloor(elapsed, dma2.totalBytes, dma2.totalTicks));
    }
    target -= target % granule;

    const u64 sdramOffset = u64{dma2.source} - kSdramBase;
    const bool sourceInSdram =
        dma2.source >= kSdramBase && sdramOffset + dma2.totalBytes <= kSdramSize;
    if (target > dma2.streamedBytes && audioSink_ && dma2.aimedAtIis() && sourceInSdram) {
        const u8* base = sdram_.get() + sdramOffset;
        const u32 count = (target - dma2.streamedBytes) / 2;
        for (u32 k = 0; k < count; ++k) {
            const u32 o = dma2.streamedBytes + 2 * k;
            u8 low, high;
            if (dma2.sourceFixed) {
                // The FIFO keeps reading the same unit: a halfword repeats, a
                // word alternates its halves, a byte fills both halves.
                const u32 lane = o % dma2.unit;
                low = base[lane];
                high = base[(lane + 1) % dma2.unit];
            } else {
                low = base[o];
                high = base[o + 1];
            }
            dma2.pending.push_back(static_cast<std::int16_t>(static_cast<u16>(low | (high << 8))));
        }
    }
    dma2.streamedBytes = target;

    if (audioSink_) {
        if (!final) {
            if (dma2.pending.size() >= Dma2Channel::kSinkBatch) {
                handPendingToSink(dma2.pending.size() - dma2.pending.size() % Dma2Channel::kSinkBatch);
            }
        } else {
            handPendingToSink(dma2.pending.size() & ~std::size_t{1});
            dma2.pending.clear();
        }
    } else if (final) {
        dma2.pending.clear();
    }
    scheduleDma2Audio();
}

void Bus::tickDma2() {
    streamDma2Audio(true);
    holdDma2();
    dma2.active = false;
    dma2.remainingHeld = 0;
    armDma2();
    *registerSlot(kDmaBase + dma_reg::kDstat2) = 0;
    *registerSlot(kDmaBase + dma_reg::kDcsrc2) = dma2.source + (dma2.sourceFixed ? 0 : dma2.totalBytes);
    *registerSlot(kDmaBase + dma_reg::kDcdst2) = dma2.destination + (dma2.destinationFixed ? 0 : dma2.totalBytes);
    // Auto-reload restarts the channel the way the guest's own write would,
    // before the interrupt announces the finished transfer.
    u32& trigger = *registerSlot(kDmaBase + dma_reg::kDmasktrig2);
    if (!(registerValue(kDmaBase + dma_reg::kDcon2) & kDconNoReload) && (trigger & kDmaskTrigOnOff)) {
        writeDmaRegister(kDmaBase + dma_reg::kDmasktrig2, trigger);
    } else {
        trigger &= ~kDmaskTrigOnOff;
    }
    requestIrq(irq::kDma2);
}

void Bus::flushAudioClockBoundary() {
    if (audioSink_ && dma2.pending.size() >= 2) handPendingToSink(dma2.pending.size() & ~std::size_t{1});
}

// A new PCLK or IIS setting: the transmitter may now hold or release the
// FIFO, and a running transfer plays its remaining share at the new rate.
void Bus::updateIisDmaClock() {
    holdDma2();
    dma2.paused = iis.transmitPaused();
    if (dma2.active && dma2.totalTicks != 0) {
        const u32 divisor = iis.divisor();
        const u64 bytesPerSecond =
            (iis.psrWritten && divisor <= clocks.pclk) ? 4ull * clocks.pclk / divisor : 4ull * IisInterface::kDefaultSampleRate;
        const u64 newTotal = std::max<u64>(u64{dma2.totalBytes} * kTicksPerSecond / bytesPerSecond, 1);
        if (newTotal != dma2.totalTicks) {
            const long double share =
                static_cast<long double>(dma2.remainingHeld) / static_cast<long double>(dma2.totalTicks);
            const long double scaled = static_cast<long double>(newTotal) * share + 0.5L;
            dma2.remainingHeld = std::max<u64>(static_cast<u64>(scaled), 1);
            dma2.totalTicks = newTotal;
            scheduleDma2Audio();
        }
    }
    armDma2();
}

// ---- Channel start and stop -------------------------------------------------

void Bus::startDma2() {
    if (dma2.active) return;  // a running transfer continues unchanged
    const u32 dcon = registerValue(kDmaBase + dma_reg::kDcon2);
    const u32 count = dcon & 0xFFFFF;
    switch ((dcon >> 20) & 0x3) {
        case 1: dma2.unit = 2; break;
        case 2: dma2.unit = 4; break;
        default: dma2.unit = 1; break;  // DSZ 3 is reserved; taken as bytes
    }
    dma2.active = true;
    dma2.source = registerValue(kDmaBase + dma_reg::kDisrc2);
    dma2.destination = registerValue(kDmaBase + dma_reg::kDidst2);
    dma2.sourceFixed = (registerValue(kDmaBase + dma_reg::kDisrcc2) & 1) != 0;
    dma2.destinationFixed = (registerValue(kDmaBase + dma_reg::kDidstc2) & 1) != 0;
    dma2.totalBytes = count * dma2.unit;
    dma2.minimumChunk = dma2.unit == 4 ? 4 : 2;
    *registerSlot(kDmaBase + dma_reg::kDcsrc2) = dma2.source;
    *registerSlot(kDmaBase + dma_reg::kDcdst2) = dma2.destination;
    *registerSlot(kDmaBase + dma_reg::kDstat2) = count;

    // Four bytes make one stereo frame at the interface's sample rate.
    const u64 rate = getAudioSampleRate();
    if (dma2.totalBytes == 0 || rate == 0) {
        dma2.totalTicks = Dma2Channel::kEmptyTransferTicks;
    } else {
        dma2.totalTicks = std::max<u64>(u64{dma2.totalBytes} * kTicksPerSecond / (rate * 4), 1);
    }
    dma2.remainingHeld = dma2.totalTicks;
    dma2.streamedBytes = 0;
    dma2.pending.clear();
    // The first chunk (the minimum chunk, which equals the stream granule) is
    // due once it has played.
    scheduleDma2Audio();
}

void Bus::stopDma2() {
    holdDma2();
    if (audioSink_ && dma2.pending.size() >= 2) handPendingToSink(dma2.pending.size() & ~std::size_t{1});
    dma2.active = false;
    dma2.remainingHeld = 0;
    dma2.pending.clear();
    *registerSlot(kDmaBase + dma_reg::kDstat2) = 0;
    armDma2();
}

// ---- Register blocks --------------------------------------------------------

u32 Bus::readDmaRegister(u32 address) {
    const u32 offset = address & 0x00FFFFFF;
    const bool live = offset == dma_reg::kDstat2 || offset == dma_reg::kDcsrc2 || offset == dma_reg::kDcdst2;
    if (!live || !dma2.active || dma2.totalTicks == 0) return registerValue(address);
    // Progress of the running transfer, in whole units.
    const u64 units = dma2.totalBytes / dma2.unit;
    const u64 done = mulDivFloor(dma2.totalTicks - dma2.remaining(), units, dma2.totalTicks);
    switch (offset) {
        case dma_reg::kDstat2: return static_cast<u32>(units - done);
        case dma_reg::kDcsrc2: return dma2.source + (dma2.sourceFixed ? 0 : static_cast<u32>(dma2.unit * done));
        default: return dma2.destination + (dma2.destinationFixed ? 0 : static_cast<u32>(dma2.unit * done));
    }
}

void Bus::writeDmaRegister(u32 address, u32 value) {
    if (u32* slot = registerSlot(address)) *slot = value;
    // Channels 0, 1 and 3 are storage only.
    if ((address & 0x00FFFFFF) != dma_reg::kDmasktrig2) return;
    if (value & kDmaskTrigStop) {
        stopDma2();
    } else if (value & kDmaskTrigOnOff) {
        startDma2();
    }
}

u32 Bus::readIisRegister(u32 address) { return registerValue(address); }

void Bus::writeIisRegister(u32 address, u32 value) {
    const u32 offset = address & 0x00FFFFFF;
    const bool clocking = offset == iis_reg::kIiscon || offset == iis_reg::kIismod || offset == iis_reg::kIispsr;
    // Samples made under the old setting leave before it changes.
    if (clocking) flushAudioClockBoundary();
    switch (offset) {
        case iis_reg::kIiscon: iis.conWritten = true; iis.iiscon = value; break;
        case iis_reg::kIismod: iis.modWritten = true; iis.iismod = value; break;
        case iis_reg::kIispsr: iis.psrWritten = true; iis.iispsr = value; break;
        default: break;  // IISFCON, and IISFIFO: a processor write to the FIFO plays nothing
    }
    if (u32* slot = registerSlot(address)) *slot = value;
    if (clocking) updateClockedDevices();
}

void Bus::resetIisDma() {
    iis.reset();
    dma2.reset();
}

}  // namespace zelmorvant
