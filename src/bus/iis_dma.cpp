// IIS audio interface and DMA channel 2: the guest's sound path from SDRAM
// to the audio sink.
#include "bus/iis_dma.h"

#include <algorithm>
#include <cstring>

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
    settleTicks();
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
    const u64 bytes = std::max<u32>(dma2.totalBytes, 1);
    const u32 granule = std::max<u32>(dma2.unit, 2);
    const u64 dueBytes = std::min<u64>(u64{dma2.streamedBytes} + granule, dma2.totalBytes);
    dma2.nextStreamPoint = total - std::min(total, mulDivCeil(dueBytes, total, bytes));
    // The point after it, and what one more chunk adds to its due time.
    const u64 followingBytes = u64{dma2.streamedBytes} + 2 * granule;
    if (followingBytes <= dma2.totalBytes) {
        const u128 due = static_cast<u128>(followingBytes) * total;
        dma2.followingDue = static_cast<u64>(due / bytes);
        dma2.followingRemainder = static_cast<u64>(due % bytes);
        dma2.followingStreamPoint = total - (dma2.followingDue + (dma2.followingRemainder != 0));
    } else {
        dma2.followingStreamPoint = 0;
    }
    const u128 chunk = static_cast<u128>(granule) * total;
    dma2.chunkDue = static_cast<u64>(chunk / bytes);
    dma2.chunkRemainder = static_cast<u64>(chunk % bytes);
    armDma2();
}

// The countdown ran out inside this tick: what Bus::tick does for the
// transfer. Nearly always the tick has made exactly one more chunk due; that
// chunk is converted here on running sums, and anything else takes the
// general path on plain values.
void Bus::advanceDma2(u64 ticks) {
    if (!dma2.advancing) {
        dma2.countdown = Dma2Channel::kNever;
        return;
    }
    const u64 remaining = dma2.wakePoint + dma2.countdown;
    if (ticks < remaining && audioSink_) {
        // At or below the next stream point (the countdown ran out), above
        // the one after it.
        const u64 left = remaining - ticks;
        if (left > dma2.followingStreamPoint) [[likely]] {
            streamOneChunk(left);
            return;
        }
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

// streamDma2Audio(false) when its target is one chunk past the streamed
// bytes and a sink is installed, with `left` ticks remaining.
void Bus::streamOneChunk(u64 left) {
    const u32 granule = std::max<u32>(dma2.unit, 2);
    if (dma2.feedsFifo) {
        if (dma2.sourceFixed) {
            appendDma2Samples(dma2.streamedBytes, granule / 2);
        } else {
            // One or two halfwords, as SDRAM holds them.
            const u8* bytes = sdram_.get() + (dma2.source - kSdramBase) + dma2.streamedBytes;
            for (u32 k = 0; k < granule; k += 2) {
                std::int16_t sample;
                std::memcpy(&sample, bytes + k, 2);
                dma2.pending.push_back(sample);
            }
        }
    }
    dma2.streamedBytes += granule;
    const std::size_t pending = dma2.pending.size();
    if (pending >= Dma2Channel::kSinkBatch) handPendingToSink(pending - pending % Dma2Channel::kSinkBatch);

    // The next point is the one after; the one after that is one chunk later
    // still, or 0 when that chunk would pass the end of the bytes.
    const u64 total = dma2.totalTicks;
    dma2.nextStreamPoint = dma2.followingStreamPoint;
    if (u64{dma2.streamedBytes} + 2 * granule <= dma2.totalBytes) {
        // Without a branch: the carry is as good as random.
        const u64 remainder = dma2.followingRemainder + dma2.chunkRemainder;
        const bool carry = remainder >= dma2.totalBytes;
        dma2.followingRemainder = remainder - (carry ? dma2.totalBytes : 0);
        dma2.followingDue += dma2.chunkDue + carry;
        dma2.followingStreamPoint = total - (dma2.followingDue + (dma2.followingRemainder != 0));
    } else {
        dma2.followingStreamPoint = 0;
    }
    dma2.wakePoint = std::min(left, dma2.nextStreamPoint);
    dma2.countdown = left - dma2.wakePoint;
}

// Appends `count` samples taken from the transfer's bytes from `offset` on.
void Bus::appendDma2Samples(u32 offset, u32 count) {
    const u8* base = sdram_.get() + (dma2.source - kSdramBase);
    std::vector<std::int16_t>& pending = dma2.pending;
    const std::size_t at = pending.size();
    pending.resize(at + count);
    std::int16_t* out = pending.data() + at;
    if (!dma2.sourceFixed) {
        // SDRAM holds the guest's little-endian halfwords as they are.
        std::memcpy(out, base + offset, 2 * std::size_t{count});
        return;
    }
    // The FIFO keeps reading the same unit: a halfword repeats, a word
    // alternates its halves, a byte fills both halves.
    const u32 unit = dma2.unit;
    for (u32 k = 0; k < count; ++k) {
        const u32 lane = (offset + 2 * k) % unit;
        const u32 low = base[lane];
        const u32 high = base[(lane + 1) % unit];
        out[k] = static_cast<std::int16_t>(static_cast<u16>(low | (high << 8)));
    }
}

void Bus::handPendingToSink(std::size_t count) {
    if (count == 0) return;
    audioSink_(dma2.pending.data(), count);
    if (count == dma2.pending.size()) {
        dma2.pending.clear();
    } else {
        dma2.pending.erase(dma2.pending.begin(), dma2.pending.begin() + static_cast<std::ptrdiff_t>(count));
    }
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

    if (target > dma2.streamedBytes && audioSink_ && dma2.feedsFifo) {
        appendDma2Samples(dma2.streamedBytes, (target - dma2.streamedBytes) / 2);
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
    // Auto-reload restarts the channel the way the guest's own write would
    // (and counts as one in the MMIO profile), before the interrupt
    // announces the finished transfer.
    u32& trigger = *registerSlot(kDmaBase + dma_reg::kDmasktrig2);
    if (!(registerValue(kDmaBase + dma_reg::kDcon2) & kDconNoReload) && (trigger & kDmaskTrigOnOff)) {
        writeMmio(kDmaBase + dma_reg::kDmasktrig2, trigger);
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
        const u64 bytesPerSecond = (iis.psrWritten && divisor <= clocks.pclk) ? 4ull * clocks.pclk / divisor
                                                                              : 4ull * IisInterface::kDefaultSampleRate;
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
    const u64 sdramOffset = u64{dma2.source} - kSdramBase;
    dma2.feedsFifo = dma2.aimedAtIis() && dma2.source >= kSdramBase && sdramOffset + dma2.totalBytes <= kSdramSize;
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
    // Room for a batch and a chunk: the stream points add no allocation.
    dma2.pending.reserve(2 * Dma2Channel::kSinkBatch);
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
        case iis_reg::kIiscon:
            iis.conWritten = true;
            iis.iiscon = value;
            break;
        case iis_reg::kIismod:
            iis.modWritten = true;
            iis.iismod = value;
            break;
        case iis_reg::kIispsr:
            iis.psrWritten = true;
            iis.iispsr = value;
            break;
        default: break;  // IISFCON, and IISFIFO: a processor write to the FIFO plays nothing
    }
    if (u32* slot = registerSlot(address)) *slot = value;
    if (clocking) updateClockedDevices();
}

void Bus::resetIisDma() {
    iis.reset();
    dma2.reset();
}

// ---- Save states ---------------------------------------------------------------

void IisInterface::saveState(StateWriter& w) const {
    w.u32v(iiscon);
    w.u32v(iismod);
    w.u32v(iispsr);
    w.boolean(conWritten);
    w.boolean(modWritten);
    w.boolean(psrWritten);
}

bool IisInterface::loadState(StateReader& r) {
    iiscon = r.u32v();
    iismod = r.u32v();
    iispsr = r.u32v();
    conWritten = r.boolean();
    modWritten = r.boolean();
    psrWritten = r.boolean();
    return r.ok();
}

void Dma2Channel::saveState(StateWriter& w) const {
    w.boolean(active);
    w.boolean(paused);
    w.u32v(source);
    w.u32v(destination);
    w.boolean(sourceFixed);
    w.boolean(destinationFixed);
    w.u32v(unit);
    w.u32v(totalBytes);
    w.u32v(minimumChunk);
    w.u64v(totalTicks);
    w.u32v(streamedBytes);
    w.u64v(nextStreamPoint);
    w.vector16(pending);
    w.boolean(advancing);
    w.u64v(countdown);
    w.u64v(wakePoint);
    w.u64v(remainingHeld);
    w.u64v(followingStreamPoint);
    w.u64v(followingDue);
    w.u64v(followingRemainder);
    w.u64v(chunkDue);
    w.u64v(chunkRemainder);
    w.boolean(feedsFifo);
}

bool Dma2Channel::loadState(StateReader& r) {
    // More than any transfer leaves unsent: the sink takes whole batches.
    constexpr std::size_t kPendingLimit = 1u << 20;
    active = r.boolean();
    paused = r.boolean();
    source = r.u32v();
    destination = r.u32v();
    sourceFixed = r.boolean();
    destinationFixed = r.boolean();
    unit = r.u32v();
    totalBytes = r.u32v();
    minimumChunk = r.u32v();
    totalTicks = r.u64v();
    streamedBytes = r.u32v();
    nextStreamPoint = r.u64v();
    r.vector16(pending, kPendingLimit);
    advancing = r.boolean();
    countdown = r.u64v();
    wakePoint = r.u64v();
    remainingHeld = r.u64v();
    followingStreamPoint = r.u64v();
    followingDue = r.u64v();
    followingRemainder = r.u64v();
    chunkDue = r.u64v();
    chunkRemainder = r.u64v();
    feedsFifo = r.boolean();
    if (!r.ok()) return false;
    if (unit != 1 && unit != 2 && unit != 4) return r.fail("DMA channel 2 has an invalid unit");
    if (minimumChunk != 2 && minimumChunk != 4) return r.fail("DMA channel 2 has an invalid chunk");
    if (streamedBytes > totalBytes) return r.fail("DMA channel 2 streamed more than its transfer");
    constexpr std::uint64_t kSdramBase = 0x30000000, kSdramSize = 0x02000000;
    if (feedsFifo && (source < kSdramBase || std::uint64_t{source} - kSdramBase + totalBytes > kSdramSize))
        return r.fail("DMA channel 2 reads outside SDRAM");
    if (active && (totalTicks == 0 || remaining() > totalTicks))
        return r.fail("DMA channel 2 has an impossible transfer time");
    return true;
}

}  // namespace zelmorvant
