#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "host/audio_resampler.h"
#include "session/session_audio.h"

namespace zelmorvant {

// What Audio needs of the host's output device: a 16-bit PCM stream that
// opens paused, takes whole buffers in order and says how much of what it
// was given is still waiting to play.
class AudioDevice {
public:
    // Error codes of open(), in the numbering of the platform's wave API.
    static constexpr int kGeneralError = 1;  // the device refused the stream
    static constexpr int kNoDevice = 2;      // no audio driver or device at all

    virtual ~AudioDevice() = default;
    // Opens the stream paused; 0 on success, else an error code.
    virtual int open(int rate, int channels) = 0;
    virtual bool pause() = 0;
    virtual bool resume() = 0;
    // Appends one buffer to the play queue; false when refused.
    virtual bool queue(const std::uint8_t* data, std::uint32_t bytes) = 0;
    // Bytes queued and not yet played.
    virtual std::uint64_t queuedBytes() const = 0;
    // Discards whatever is queued and closes the stream.
    virtual void close() = 0;
};

// The default output device on SDL2's audio queue.
std::unique_ptr<AudioDevice> makeSdlAudioDevice();

// The guest's sound on the host: batches from the bus's audio sink are
// resampled to the device rate when needed, cut into 4096-byte buffers and
// queued, at most 16 buffers deep. Output starts once two buffers wait, so
// that the first ones do not run dry at once.
class Audio final : public SessionAudio {
public:
    static constexpr int kBufferCount = 16;
    static constexpr std::uint32_t kBufferBytes = 4096;
    static constexpr int kMinRate = 4'000;
    static constexpr int kMaxRate = 192'000;
    static constexpr int kFallbackRate = 44'100;

    Audio();
    explicit Audio(std::unique_ptr<AudioDevice> device);
    ~Audio() override;
    Audio(const Audio&) = delete;
    Audio& operator=(const Audio&) = delete;

    bool init(int rate, int channels) override;
    void close() override;
    bool isOpen() const override { return open_; }
    void writeSamples(const std::int16_t* samples, std::uint64_t count, int sourceRate) override;
    void setSkipping(bool skip) override;
    bool skipping() const { return skipping_; }
    // Values thrown away while skipping.
    std::uint64_t skippedSamples() const { return skippedSamples_; }
    void setVolume(int percent) override { volume_ = percent < 0 ? 0 : percent; }
    int volume() const { return volume_; }
    std::uint64_t getQueuedFrames() const override;
    bool getPlayedFrames(std::uint64_t& frames) override;
    void observeQueue() override;
    std::uint64_t submittedFrames() const override { return submittedFrames_; }
    std::uint64_t droppedSamples() const override { return droppedSamples_; }
    std::uint64_t emptyQueueEvents() const override { return emptyQueueEvents_; }
    int outputRate() const override { return rate_; }
    int channels() const { return channels_; }
    // The device still waits for its first two buffers.
    bool startPending() const { return startPaused_; }
    std::uint64_t pendingFrames() const override {
        const int channels = channels_ > 0 ? channels_ : 1;
        return resampler_.history().size() / static_cast<std::size_t>(channels);
    }
    // Values waiting for a full buffer.
    std::size_t stagedSamples() const { return staging_.size(); }

private:
    std::uint32_t frameBytes() const { return static_cast<std::uint32_t>(channels_) * 2; }
    // Buffers handed to the device and not yet played: the device drains
    // whole buffers in order, so a partly played one still counts.
    int buffersInFlight() const;
    void submitBuffer(const std::int16_t* samples);

    std::unique_ptr<AudioDevice> device_;
    bool open_ = false;
    int rate_ = 22'050;
    int channels_ = 2;
    int volume_ = 100;
    std::array<std::uint8_t, kBufferBytes> block_{};
    std::vector<std::int16_t> staging_;
    PcmResampler resampler_;
    std::uint64_t droppedSamples_ = 0;
    std::uint64_t submittedFrames_ = 0;
    std::uint64_t emptyQueueEvents_ = 0;
    bool queueEmpty_ = false;
    bool startPaused_ = false;
    // Frames submitted when output was last paused to gather its cushion.
    std::uint64_t primedFrom_ = 0;
    bool skipping_ = false;
    std::uint64_t skippedSamples_ = 0;
    std::uint64_t lastPlayed_ = 0;
};

}  // namespace zelmorvant
