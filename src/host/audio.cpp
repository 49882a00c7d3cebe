#include "host/audio.h"

#include <SDL.h>

#include <algorithm>
#include <cstring>
#include <iostream>

namespace zelmorvant {

namespace {

// SDL's pull callback in place of wave buffers with done flags. The buffers
// wait in a ring of our own; each call of the callback hands the device the
// next period, and a buffer the device has taken whole counts as queued
// until the following call, while the device plays it, the way a wave
// buffer stays in the queue until it is done. SDL's own queue would forget a
// buffer the moment its device thread pulls it, so a stream that keeps one
// buffer in reserve would look empty while it still plays.
class SdlAudioDevice final : public AudioDevice {
public:
    ~SdlAudioDevice() override { close(); }

    int open(int rate, int channels) override {
        if (!subsystem_) {
            if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return kNoDevice;
            subsystem_ = true;
        }
        first_ = waiting_ = takenFromFirst_ = playing_ = 0;
        SDL_AudioSpec want{};
        want.freq = rate;
        want.format = AUDIO_S16SYS;
        want.channels = static_cast<Uint8>(channels);
        want.samples = static_cast<Uint16>(periodFrames(rate, channels));
        want.callback = &SdlAudioDevice::pull;
        want.userdata = this;
        SDL_AudioSpec have{};
        // No allowed changes: SDL converts to whatever the hardware takes.
        device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
        if (device_ == 0) return kGeneralError;
        return 0;
    }
    bool pause() override {
        SDL_PauseAudioDevice(device_, 1);
        return device_ != 0;
    }
    bool resume() override {
        SDL_PauseAudioDevice(device_, 0);
        return device_ != 0 && SDL_GetAudioDeviceStatus(device_) == SDL_AUDIO_PLAYING;
    }
    bool queue(const std::uint8_t* data, std::uint32_t bytes) override {
        if (device_ == 0 || bytes != Audio::kBufferBytes) return false;
        SDL_LockAudioDevice(device_);
        const bool room = waiting_ < kRingBuffers;
        if (room) {
            std::memcpy(ring_[(first_ + waiting_) % kRingBuffers].data(), data, bytes);
            ++waiting_;
        }
        SDL_UnlockAudioDevice(device_);
        return room;
    }
    std::uint64_t queuedBytes() const override {
        if (device_ == 0) return 0;
        SDL_LockAudioDevice(device_);
        const std::uint64_t buffers = waiting_ + playing_;
        SDL_UnlockAudioDevice(device_);
        return buffers * Audio::kBufferBytes;
    }
    void close() override {
        if (device_ != 0) {
            SDL_CloseAudioDevice(device_);  // the callback has returned for good
            device_ = 0;
        }
        first_ = waiting_ = takenFromFirst_ = playing_ = 0;
        if (subsystem_) {
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
            subsystem_ = false;
        }
    }

    // Frames the device asks for at a time: the longest whole number of
    // milliseconds that fits in one buffer (40 ms at 22,050 Hz, 20 ms at
    // 44,100), else one buffer. A device that times its periods in whole
    // milliseconds (SDL's disk writer) then plays at the stream's own rate,
    // or a little slower when its sleeps overrun, never faster: with
    // 1024-frame periods at 22,050 Hz it waited 46 ms for 46.4 ms of sound,
    // ran up to 1 % fast and drained a queue that real time fills.
    static unsigned periodFrames(int rate, int channels) {
        const unsigned bufferFrames = Audio::kBufferBytes / (2 * static_cast<unsigned>(channels));
        const auto r = static_cast<unsigned>(rate);
        for (unsigned ms = bufferFrames * 1000 / r; ms >= 1; --ms) {
            if (r * ms % 1000 == 0) return r * ms / 1000;
        }
        return bufferFrames;
    }

private:
    static constexpr std::uint32_t kRingBuffers = 2 * Audio::kBufferCount;

    // On SDL's audio thread, with the device locked: the buffers taken whole
    // last time are done; the next period comes from the waiting buffers,
    // silence where they run out.
    static void SDLCALL pull(void* self, Uint8* stream, int length) {
        auto& d = *static_cast<SdlAudioDevice*>(self);
        d.playing_ = 0;
        auto left = static_cast<std::uint32_t>(length);
        while (left != 0 && d.waiting_ != 0) {
            const std::uint32_t n = std::min(left, Audio::kBufferBytes - d.takenFromFirst_);
            std::memcpy(stream, d.ring_[d.first_].data() + d.takenFromFirst_, n);
            stream += n;
            left -= n;
            d.takenFromFirst_ += n;
            if (d.takenFromFirst_ == Audio::kBufferBytes) {
                d.takenFromFirst_ = 0;
                d.first_ = (d.first_ + 1) % kRingBuffers;
                --d.waiting_;
                ++d.playing_;
            }
        }
        if (left != 0) std::memset(stream, 0, left);
    }

    SDL_AudioDeviceID device_ = 0;
    bool subsystem_ = false;
    std::array<std::array<std::uint8_t, Audio::kBufferBytes>, kRingBuffers> ring_{};
    // Shared with the callback under the device lock.
    std::uint32_t first_ = 0;           // the ring entry the device reads next
    std::uint32_t waiting_ = 0;         // buffers not yet taken whole
    std::uint32_t takenFromFirst_ = 0;  // bytes of the first one already taken
    std::uint32_t playing_ = 0;         // buffers taken whole by the last call
};

}  // namespace

std::unique_ptr<AudioDevice> makeSdlAudioDevice() { return std::make_unique<SdlAudioDevice>(); }

Audio::Audio() : Audio(makeSdlAudioDevice()) {}

Audio::Audio(std::unique_ptr<AudioDevice> device) : device_(std::move(device)) {}

Audio::~Audio() {
    if (open_) close();
}

bool Audio::init(int rate, int channels) {
    if (rate < kMinRate || rate > kMaxRate || (channels != 1 && channels != 2)) return false;
    if (open_) close();
    int error = device_->open(rate, channels);
    if (error != 0 && rate != kFallbackRate) {
        std::cout.flush();
        std::cerr << "[Audio] waveOutOpen failed at " << rate << " Hz; falling back to 44100 Hz." << std::endl;
        device_->close();
        rate = kFallbackRate;
        error = device_->open(rate, channels);
    }
    if (error != 0) {
        device_->close();
        std::cout.flush();
        std::cerr << "[Audio] Failed to open waveOut device (error " << error << ")." << std::endl;
        return false;
    }
    open_ = true;
    rate_ = rate;
    channels_ = channels;
    startPaused_ = device_->pause();
    primedFrom_ = 0;
    staging_.clear();
    resampler_.reset();
    droppedSamples_ = submittedFrames_ = emptyQueueEvents_ = 0;
    queueEmpty_ = false;
    lastPlayed_ = 0;
    std::cout << "[Audio] Win32 waveOut initialized (" << rate << " Hz, " << channels << " channels, 16-bit PCM, "
              << kBufferCount << " buffers)." << std::endl;
    return true;
}

void Audio::close() {
    if (!open_) return;
    device_->close();
    open_ = false;
    staging_.clear();
    std::cout << "[Audio] Sound subsystem closed." << std::endl;
}

int Audio::buffersInFlight() const {
    const std::uint64_t queued = device_->queuedBytes();
    return static_cast<int>((queued + kBufferBytes - 1) / kBufferBytes);
}

std::uint64_t Audio::getQueuedFrames() const {
    if (!open_) return 0;
    return device_->queuedBytes() / frameBytes();
}

void Audio::observeQueue() {
    if (!open_ || submittedFrames_ == 0) return;
    if (getQueuedFrames() != 0) {
        queueEmpty_ = false;
    } else if (!queueEmpty_) {
        ++emptyQueueEvents_;
        queueEmpty_ = true;
    }
}

bool Audio::getPlayedFrames(std::uint64_t& frames) {
    if (!open_) return false;
    // Everything submitted that no longer waits in the queue has gone to the device.
    const std::uint64_t queued = getQueuedFrames();
    if (queued > submittedFrames_) return false;
    const std::uint64_t played = submittedFrames_ - queued;
    if (played < lastPlayed_) return false;
    lastPlayed_ = played;
    frames = played;
    return true;
}

void Audio::submitBuffer(const std::int16_t* samples) {
    std::memcpy(block_.data(), samples, kBufferBytes);
    if (volume_ < 100) {
        for (std::uint32_t i = 0; i < kBufferBytes; i += 2) {
            std::int16_t s;
            std::memcpy(&s, block_.data() + i, 2);
            s = static_cast<std::int16_t>(volume_ * s / 100);  // truncates toward zero
            std::memcpy(block_.data() + i, &s, 2);
        }
    }
    if (!device_->queue(block_.data(), kBufferBytes)) {
        droppedSamples_ += kBufferBytes / 2;
        return;
    }
    queueEmpty_ = false;
    submittedFrames_ += kBufferBytes / frameBytes();
    if (startPaused_ && submittedFrames_ - primedFrom_ >= 2 * kBufferBytes / frameBytes()) {
        if (!device_->resume()) {
            std::cout.flush();
            std::cerr << "[Audio] Failed to start buffered output." << std::endl;
            close();
            return;
        }
        startPaused_ = false;
    }
}

void Audio::setSkipping(bool skip) {
    if (skip == skipping_) return;
    skipping_ = skip;
    // The samples around the jump do not belong together: neither the
    // staged ones nor the resampler's history carry over.
    staging_.clear();
    resampler_.reset();
    if (skip || !open_ || startPaused_) return;
    // The queue has played out: start again paused until two buffers wait,
    // as at the beginning, rather than feed the device one buffer at a time
    // from empty. The drained queue is no underrun of the guest's sound.
    if (device_->queuedBytes() == 0 && device_->pause()) {
        startPaused_ = true;
        primedFrom_ = submittedFrames_;
        queueEmpty_ = true;
    }
}

void Audio::writeSamples(const std::int16_t* samples, std::uint64_t count, int sourceRate) {
    if (!open_ || samples == nullptr || count == 0) return;
    if (skipping_) {
        skippedSamples_ += count;
        return;
    }
    if (submittedFrames_ != 0) observeQueue();
    const std::uint64_t whole = count - count % static_cast<std::uint64_t>(channels_);
    if (sourceRate < 1 || sourceRate == rate_) {
        resampler_.reset();
        staging_.insert(staging_.end(), samples, samples + whole);
    } else {
        const std::vector<std::int16_t> converted = resampler_.process(samples, whole, sourceRate, rate_, channels_);
        staging_.insert(staging_.end(), converted.begin(), converted.end());
    }

    constexpr std::size_t kValuesPerBuffer = kBufferBytes / 2;
    std::size_t used = 0;
    while (open_ && staging_.size() - used >= kValuesPerBuffer) {
        if (buffersInFlight() >= kBufferCount) {
            // The device fell more than 16 buffers behind: drop what waits.
            droppedSamples_ += staging_.size() - used;
            staging_.clear();
            return;
        }
        submitBuffer(staging_.data() + used);
        used += kValuesPerBuffer;
    }
    if (!open_) return;
    staging_.erase(staging_.begin(), staging_.begin() + static_cast<std::ptrdiff_t>(used));
}

}  // namespace zelmorvant
