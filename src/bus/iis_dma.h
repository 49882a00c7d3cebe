#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "bus/guest_tick.h"
#include "common/state_stream.h"

namespace zelmorvant {

// Receives interleaved signed 16-bit stereo samples (left, right) and their
// count. Called synchronously on the emulation thread; it must not call back
// into the bus.
using AudioSink = std::function<void(const std::int16_t* samples, std::size_t count)>;

// Register offsets inside the IIS block (0x55000000).
namespace iis_reg {
inline constexpr std::uint32_t kIiscon = 0x00, kIismod = 0x04, kIispsr = 0x08, kIisfcon = 0x0C, kIisfifo = 0x10;
}
// Register offsets of DMA channel 2 inside the DMA block (0x4B000000).
namespace dma_reg {
inline constexpr std::uint32_t kDisrc2 = 0x80, kDisrcc2 = 0x84, kDidst2 = 0x88, kDidstc2 = 0x8C, kDcon2 = 0x90,
                               kDstat2 = 0x94, kDcsrc2 = 0x98, kDcdst2 = 0x9C, kDmasktrig2 = 0xA0;
}

// The IIS transmit path: its sample clock and whether it accepts data.
struct IisInterface {
    // The rate the interface is taken to play at until the guest programs the prescaler.
    static constexpr std::uint32_t kDefaultSampleRate = 22'050;
    static constexpr std::uint32_t kFifoAddress = 0x55000010;

    std::uint32_t iiscon = 0;
    std::uint32_t iismod = 0;
    std::uint32_t iispsr = 0;
    bool conWritten = false;
    bool modWritten = false;
    bool psrWritten = false;

    void reset() { *this = IisInterface{}; }
    void saveState(StateWriter& w) const;
    bool loadState(StateReader& r);

    // CODECLK divisor: 384 or 256 fs (IISMOD bit 2), times prescaler A + 1
    // (IISPSR bits 5-9) while the prescaler is enabled (IISCON bit 1) or
    // IISCON still has its never-written state.
    std::uint32_t divisor() const {
        std::uint32_t d = (modWritten && (iismod & 0x4)) ? 384 : 256;
        if (!conWritten || (iiscon & 0x2)) d *= ((iispsr >> 5) & 0x1F) + 1;
        return d;
    }
    // Output sample rate at the given PCLK; a divisor above PCLK cannot clock
    // the codec, and the default rate stands in.
    std::uint32_t sampleRate(std::uint32_t pclk) const {
        if (!psrWritten) return kDefaultSampleRate;
        const std::uint32_t d = divisor();
        return pclk < d ? kDefaultSampleRate : pclk / d;
    }
    // Transmission is held unless the interface is enabled (IISCON bit 0),
    // transmit DMA is on (bit 5) and the transmit channel is not idle (bit 3);
    // before IISCON is written, IISMOD's transmit-enable bit 7 decides.
    bool transmitPaused() const {
        if (conWritten) return (iiscon & 0x29) != 0x21;
        return modWritten && !(iismod & 0x80);
    }
};

// DMA channel 2 moving samples from SDRAM into the IIS FIFO. Each transfer
// lasts as long as its bytes take to play (4 bytes per stereo sample); the
// samples are converted as the transfer progresses.
struct Dma2Channel {
    // Duration of a transfer whose length or rate is zero.
    static constexpr std::uint64_t kEmptyTransferTicks = 150'000;
    // Hand-over granule during a transfer: 128 stereo frames.
    static constexpr std::size_t kSinkBatch = 256;
    static constexpr std::uint64_t kNever = ~std::uint64_t{0};

    bool active = false;
    bool paused = false;  // the IIS transmitter holds the FIFO
    std::uint32_t source = 0;
    std::uint32_t destination = 0;
    bool sourceFixed = false;
    bool destinationFixed = false;
    std::uint32_t unit = 1;  // 1, 2 or 4 bytes
    std::uint32_t totalBytes = 0;
    std::uint32_t minimumChunk = 2;  // 2 for byte and halfword units, 4 for words
    std::uint64_t totalTicks = 0;
    std::uint32_t streamedBytes = 0;
    // A remaining-ticks value at or below which the next chunk is due.
    std::uint64_t nextStreamPoint = 0;
    std::vector<std::int16_t> pending;

    // Time is kept two ways. While the transfer advances, the hot path only
    // counts `countdown` down to the next point where the bus has work (a
    // stream point or the end); the remaining ticks are then wakePoint +
    // countdown. Otherwise `remainingHeld` holds them and countdown is only
    // guaranteed to be far from zero (it starts at kNever and shrinks by the
    // ticks that pass, which no run can exhaust).
    bool advancing = false;
    std::uint64_t countdown = kNever;
    std::uint64_t wakePoint = 0;
    std::uint64_t remainingHeld = 0;

    // The stream point after the next one: the remaining-ticks value at which
    // the chunk after the next is due (0 when the next chunk ends the
    // transfer's bytes). A tick that lands above it, at or below the next
    // stream point, makes exactly one chunk due, which the bus converts
    // without a division. followingDue/followingRemainder hold the quotient
    // and remainder of (streamedBytes + 2 x chunk) x totalTicks / totalBytes,
    // chunkDue/chunkRemainder those of chunk x totalTicks / totalBytes, so
    // that the point after that follows by addition.
    std::uint64_t followingStreamPoint = 0;
    std::uint64_t followingDue = 0;
    std::uint64_t followingRemainder = 0;
    std::uint64_t chunkDue = 0;
    std::uint64_t chunkRemainder = 0;
    // The transfer moves samples: its destination is the IIS FIFO and its
    // whole source range lies in SDRAM.
    bool feedsFifo = false;

    std::uint64_t remaining() const { return advancing ? wakePoint + countdown : remainingHeld; }
    bool aimedAtIis() const { return destination == IisInterface::kFifoAddress; }

    void reset() { *this = Dma2Channel{}; }
    // A transfer in flight is saved whole: its pacing, progress and the
    // samples not yet handed to the sink. Load refuses a transfer whose
    // source would leave SDRAM or whose sizes contradict each other.
    void saveState(StateWriter& w) const;
    bool loadState(StateReader& r);
};

}  // namespace zelmorvant
