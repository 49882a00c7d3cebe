#pragma once

#include <cstdint>

namespace zelmorvant {

// The host audio output as the session sees it. The host layer implements it
// on SDL2; the core and its tests know only this interface, so that they
// build and run without an audio library.
//
// Everything is called from the emulation thread; the device plays what was
// queued on its own.
class SessionAudio {
public:
    virtual ~SessionAudio() = default;

    // Opens the output device at `rate` Hz with `channels` (1 or 2) 16-bit
    // channels. False when the parameters are out of range or no device can
    // be opened (the session then stays silent).
    virtual bool init(int rate, int channels) = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;

    // Queues `count` interleaved samples recorded at `sourceRate` Hz,
    // resampled to the output rate when the two differ.
    virtual void writeSamples(const std::int16_t* samples, std::uint64_t count, int sourceRate) = 0;
    // Fast-forward: while skipping, samples are thrown away instead of
    // queued; what was queued plays out. Once skipping ends the output
    // starts again as at the beginning, from fresh samples with a cushion.
    virtual void setSkipping(bool skip) { (void)skip; }
    // 0..100; 100 and above leave the samples unchanged.
    virtual void setVolume(int percent) = 0;

    // Frames queued on the device and not yet played.
    virtual std::uint64_t getQueuedFrames() const = 0;
    // Frames the device has played since it was opened; false when the
    // device cannot say (or its count went backwards).
    virtual bool getPlayedFrames(std::uint64_t& frames) = 0;
    // Notes whether the device queue ran empty, without writing anything.
    virtual void observeQueue() = 0;

    virtual std::uint64_t submittedFrames() const = 0;
    // Individual 16-bit values thrown away because the device fell behind.
    virtual std::uint64_t droppedSamples() const = 0;
    // How often the queue was seen running empty after the first submission.
    virtual std::uint64_t emptyQueueEvents() const = 0;
    // Frames the resampler holds back for its next call.
    virtual std::uint64_t pendingFrames() const { return 0; }
    // The rate the device really plays at (44,100 after a fallback).
    virtual int outputRate() const = 0;
};

}  // namespace zelmorvant
