// The audio output's buffering on a scripted device: opening and its single
// fallback rate, 4096-byte buffers, the delayed start, volume, the 16-buffer
// limit with its drop count, failed queue and start calls, and the played,
// queued and empty-queue counters.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "host/audio.h"

namespace zelmorvant {
namespace {

using Samples = std::vector<std::int16_t>;

// What the scripted device was asked to do, kept by the test after the
// device itself moved into the Audio object.
struct DeviceScript {
    std::vector<int> refusedRates;  // open() fails at these rates
    int openError = 4;
    bool refuseQueue = false;
    bool refuseResume = false;

    std::vector<int> opens;  // rates asked for
    int closes = 0;
    bool paused = false;
    int resumes = 0;
    std::vector<Samples> buffers;  // every buffer accepted
    std::uint64_t queued = 0;      // bytes not yet "played"

    // The device plays `bytes` of its queue.
    void play(std::uint64_t bytes) { queued -= std::min(queued, bytes); }
};

class ScriptedDevice final : public AudioDevice {
public:
    explicit ScriptedDevice(std::shared_ptr<DeviceScript> s) : s_(std::move(s)) {}
    int open(int rate, int) override {
        s_->opens.push_back(rate);
        for (int r : s_->refusedRates) {
            if (r == rate) return s_->openError;
        }
        return 0;
    }
    bool pause() override { return s_->paused = true; }
    bool resume() override {
        ++s_->resumes;
        if (s_->refuseResume) return false;
        s_->paused = false;
        return true;
    }
    bool queue(const std::uint8_t* data, std::uint32_t bytes) override {
        if (s_->refuseQueue) return false;
        Samples b(bytes / 2);
        std::memcpy(b.data(), data, bytes);
        s_->buffers.push_back(std::move(b));
        s_->queued += bytes;
        return true;
    }
    std::uint64_t queuedBytes() const override { return s_->queued; }
    void close() override {
        ++s_->closes;
        s_->queued = 0;
    }

private:
    std::shared_ptr<DeviceScript> s_;
};

class AudioOutput : public ::testing::Test {
protected:
    std::shared_ptr<DeviceScript> script = std::make_shared<DeviceScript>();
    std::unique_ptr<Audio> audio = std::make_unique<Audio>(std::make_unique<ScriptedDevice>(script));

    static Samples ramp(std::size_t values, int first = 1) {
        Samples s(values);
        std::iota(s.begin(), s.end(), static_cast<std::int16_t>(first));
        return s;
    }
    void write(const Samples& s, int rate) { audio->writeSamples(s.data(), s.size(), rate); }
};

TEST_F(AudioOutput, RejectsImpossibleFormatsWithoutTouchingTheDevice) {
    struct Case {
        int rate, channels;
        bool ok;
    };
    const Case cases[] = {{3'999, 2, false},  {4'000, 2, true},   {192'000, 1, true}, {192'001, 2, false},
                          {22'050, 3, false}, {22'050, 0, false}, {-5, 2, false},     {22'050, 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz x " + std::to_string(c.channels));
        const std::size_t opensBefore = script->opens.size();
        const bool wasOpen = audio->isOpen();
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(audio->init(c.rate, c.channels), c.ok);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(script->opens.size(), opensBefore + (c.ok ? 1 : 0));
        if (c.ok) {
            // Reopening closes the open device first.
            EXPECT_EQ(out, std::string(wasOpen ? "[Audio] Sound subsystem closed.\n" : "") +
                               "[Audio] Win32 waveOut initialized (" + std::to_string(c.rate) + " Hz, " +
                               std::to_string(c.channels) + " channels, 16-bit PCM, 16 buffers).\n");
            EXPECT_TRUE(audio->isOpen());
            EXPECT_TRUE(script->paused) << "opened paused";
            EXPECT_EQ(audio->outputRate(), c.rate);
            EXPECT_EQ(audio->channels(), c.channels);
        } else {
            // Refused before anything else: an open device stays open.
            EXPECT_EQ(out, "");
            EXPECT_EQ(audio->isOpen(), wasOpen);
        }
    }
}

TEST_F(AudioOutput, ARefusedRateFallsBackTo44100OnceAndResamples) {
    script->refusedRates = {22'050};
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(audio->init(22'050, 2));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[Audio] waveOutOpen failed at 22050 Hz; falling back to 44100 Hz.\n");
    EXPECT_EQ(out, "[Audio] Win32 waveOut initialized (44100 Hz, 2 channels, 16-bit PCM, 16 buffers).\n");
    EXPECT_EQ(script->opens, (std::vector<int>{22'050, 44'100}));
    EXPECT_EQ(audio->outputRate(), 44'100);

    // 2048 stereo frames at 22,050 Hz become 4094 at 44,100 (the last input
    // frame waits for its successor): three whole buffers, 1022 frames staged.
    write(ramp(4096), 22'050);
    EXPECT_EQ(audio->submittedFrames(), 3u * 1024u);
    EXPECT_EQ(audio->stagedSamples(), 2u * 1022u);
    ASSERT_GE(script->buffers.size(), 1u);
    // Interpolated halfway between neighbouring frames.
    const Samples& b = script->buffers[0];
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[1], 2);
    EXPECT_EQ(b[2], 2);  // (1 + 3) / 2
    EXPECT_EQ(b[3], 3);  // (2 + 4) / 2
    EXPECT_EQ(b[4], 3);
    // At the device's own rate the samples pass unchanged.
    const std::size_t before = script->buffers.size();
    write(ramp(2048 * 4, 7), 44'100);
    ASSERT_GT(script->buffers.size(), before);
}

TEST_F(AudioOutput, NoDeviceAtAllFailsWithTheErrorCode) {
    struct Case {
        int rate;
        std::vector<int> refused;
        const char* err;
    };
    const Case cases[] = {
        {22'050,
         {22'050, 44'100},
         "[Audio] waveOutOpen failed at 22050 Hz; falling back to 44100 Hz.\n"
         "[Audio] Failed to open waveOut device (error 4).\n"},
        // No second attempt at the rate that just failed.
        {44'100, {44'100}, "[Audio] Failed to open waveOut device (error 4).\n"},
    };
    for (const Case& c : cases) {
        script->refusedRates = c.refused;
        script->opens.clear();
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(audio->init(c.rate, 2));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
        EXPECT_FALSE(audio->isOpen());
        EXPECT_EQ(script->opens.size(), c.rate == 44'100 ? 1u : 2u);
        // Writes to a closed output are ignored.
        write(ramp(8192), 22'050);
        EXPECT_TRUE(script->buffers.empty());
        std::uint64_t played = 0;
        EXPECT_FALSE(audio->getPlayedFrames(played));
    }
}

TEST_F(AudioOutput, WholeBuffersOnlyAndOutputStartsWithTheSecond) {
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(audio->init(22'050, 2));
    ::testing::internal::GetCapturedStdout();
    // 4095 bytes' worth (2047 values, whose last frame is incomplete) queue nothing.
    write(ramp(2047), 22'050);
    EXPECT_TRUE(script->buffers.empty());
    EXPECT_EQ(audio->stagedSamples(), 2046u);
    // One more stereo frame completes the first buffer.
    write(Samples{2047, 2048}, 22'050);
    ASSERT_EQ(script->buffers.size(), 1u);
    EXPECT_EQ(script->buffers[0][0], 1);
    EXPECT_EQ(script->buffers[0][2045], 2046);
    EXPECT_EQ(script->buffers[0][2046], 2047) << "the dropped odd value left no hole";
    EXPECT_EQ(audio->submittedFrames(), 1024u);
    EXPECT_EQ(script->resumes, 0);
    EXPECT_TRUE(audio->startPending());
    write(ramp(2048), 22'050);
    EXPECT_EQ(script->resumes, 1);
    EXPECT_FALSE(script->paused);
    EXPECT_FALSE(audio->startPending());
    write(ramp(2048 * 3), 22'050);
    EXPECT_EQ(script->resumes, 1) << "started once";
    EXPECT_EQ(audio->submittedFrames(), 5u * 1024u);

    // Mono: a buffer is 2048 frames, and output starts at 4096.
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(audio->init(22'050, 1));
    ::testing::internal::GetCapturedStdout();
    write(ramp(2048), 22'050);
    EXPECT_EQ(audio->submittedFrames(), 2048u);
    EXPECT_EQ(script->resumes, 1);
    write(ramp(2048), 22'050);
    EXPECT_EQ(script->resumes, 2);
}

TEST_F(AudioOutput, VolumeScalesTowardZero) {
    struct Case {
        int volume;
        std::int16_t in, out;
    };
    const Case cases[] = {{50, -3, -1},  {50, 3, 1},    {50, -32768, -16384}, {100, -32768, -32768}, {150, 1234, 1234},
                          {0, 32767, 0}, {99, 100, 99}, {1, -99, 0},          {33, 32767, 10813},    {-20, 500, 0}};
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(audio->init(22'050, 2));
    ::testing::internal::GetCapturedStdout();
    for (const Case& c : cases) {
        audio->setVolume(c.volume);
        write(Samples(2048, c.in), 22'050);
        ASSERT_FALSE(script->buffers.empty());
        for (std::int16_t s : script->buffers.back()) ASSERT_EQ(s, c.out) << c.volume << "% of " << c.in;
    }
}

TEST_F(AudioOutput, SixteenBuffersDeepThenStagedSamplesAreDropped) {
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(audio->init(44'100, 2));
    ::testing::internal::GetCapturedStdout();
    // 16 buffers fill the device; the 17th and a half are dropped in one piece.
    write(ramp(2048 * 16), 44'100);
    EXPECT_EQ(script->buffers.size(), 16u);
    write(ramp(2048 + 1000), 44'100);
    EXPECT_EQ(script->buffers.size(), 16u);
    EXPECT_EQ(audio->droppedSamples(), 3048u);
    EXPECT_EQ(audio->stagedSamples(), 0u);
    // A partly played buffer still holds its place...
    script->play(100);
    write(ramp(2048), 44'100);
    EXPECT_EQ(audio->droppedSamples(), 3048u + 2048u);
    // ...and a fully played one frees it: writing continues normally.
    script->play(4096 - 100);
    write(ramp(2048), 44'100);
    EXPECT_EQ(script->buffers.size(), 17u);
    EXPECT_EQ(audio->droppedSamples(), 5096u);
    EXPECT_EQ(audio->submittedFrames(), 17u * 1024u);
}

TEST_F(AudioOutput, RefusedBuffersCountAsDropped) {
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(audio->init(22'050, 2));
    ::testing::internal::GetCapturedStdout();
    script->refuseQueue = true;
    write(ramp(2048 * 3 + 10), 22'050);
    EXPECT_EQ(audio->droppedSamples(), 3u * 2048u);
    EXPECT_EQ(audio->submittedFrames(), 0u);
    EXPECT_EQ(audio->stagedSamples(), 10u);
    script->refuseQueue = false;
    write(ramp(2048 - 10), 22'050);
    EXPECT_EQ(audio->submittedFrames(), 1024u);
}

TEST_F(AudioOutput, AFailedStartClosesTheOutput) {
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(audio->init(22'050, 2));
    script->refuseResume = true;
    ::testing::internal::CaptureStderr();
    write(ramp(2048 * 3), 22'050);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[Audio] Failed to start buffered output.\n");
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("[Audio] Sound subsystem closed.\n"), std::string::npos);
    EXPECT_FALSE(audio->isOpen());
    EXPECT_EQ(script->buffers.size(), 2u) << "nothing queued after the failed start";
    write(ramp(2048 * 3), 22'050);
    EXPECT_EQ(script->buffers.size(), 2u);
}

TEST_F(AudioOutput, QueuedPlayedAndEmptyQueueCounters) {
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(audio->init(22'050, 2));
    ::testing::internal::GetCapturedStdout();
    std::uint64_t played = 99;
    audio->observeQueue();
    EXPECT_EQ(audio->emptyQueueEvents(), 0u) << "nothing counts before the first buffer";
    EXPECT_TRUE(audio->getPlayedFrames(played));
    EXPECT_EQ(played, 0u);

    write(ramp(2048 * 3), 22'050);
    EXPECT_EQ(audio->getQueuedFrames(), 3u * 1024u);
    script->play(4096 + 400);
    EXPECT_EQ(audio->getQueuedFrames(), 2u * 1024u - 100u);
    ASSERT_TRUE(audio->getPlayedFrames(played));
    EXPECT_EQ(played, 1024u + 100u);

    script->play(1u << 20);
    audio->observeQueue();
    audio->observeQueue();
    EXPECT_EQ(audio->emptyQueueEvents(), 1u) << "one event per empty spell";
    ASSERT_TRUE(audio->getPlayedFrames(played));
    EXPECT_EQ(played, 3u * 1024u);
    // The next write notices the empty queue itself before it refills it.
    write(ramp(2048), 22'050);
    EXPECT_EQ(audio->emptyQueueEvents(), 1u);
    script->play(1u << 20);
    write(ramp(2048), 22'050);
    EXPECT_EQ(audio->emptyQueueEvents(), 2u);
    EXPECT_EQ(audio->getQueuedFrames(), 1024u);

    // Reopening clears every counter.
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(audio->init(22'050, 2));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(audio->submittedFrames(), 0u);
    EXPECT_EQ(audio->emptyQueueEvents(), 0u);
    EXPECT_EQ(audio->droppedSamples(), 0u);
    EXPECT_EQ(audio->getQueuedFrames(), 0u);
}

// Fast-forward: while skipping nothing reaches the device (no flood of the
// queue, nothing dropped), what was queued plays out; when skipping ends
// after the queue ran dry, output waits for two fresh buffers again, so it
// does not restart from empty a buffer at a time, and the dry spell is no
// underrun. Ending it while sound still waits keeps the device playing.
TEST_F(AudioOutput, SkippingDropsNothingQueuedAndRestartsWithACushion) {
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(audio->init(22'050, 2));
    ::testing::internal::GetCapturedStdout();
    write(ramp(2048 * 4), 22'050);
    ASSERT_EQ(script->resumes, 1);
    write(ramp(100), 22'050);  // staged, part of a buffer

    audio->setSkipping(true);
    EXPECT_EQ(audio->stagedSamples(), 0u) << "staged sound is not played after the jump";
    for (int i = 0; i < 64; ++i) write(ramp(2048), 22'050);
    EXPECT_EQ(script->buffers.size(), 4u);
    EXPECT_EQ(audio->droppedSamples(), 0u);
    EXPECT_EQ(audio->skippedSamples(), 64u * 2048u);
    EXPECT_FALSE(script->paused) << "what was queued plays out";

    script->play(1u << 20);  // the queue ran dry while fast-forwarding
    audio->setSkipping(false);
    EXPECT_TRUE(script->paused);
    EXPECT_TRUE(audio->startPending());
    write(ramp(2048), 22'050);
    EXPECT_EQ(script->resumes, 1) << "one fresh buffer is no cushion yet";
    write(ramp(2048), 22'050);
    EXPECT_EQ(script->resumes, 2);
    EXPECT_FALSE(script->paused);
    EXPECT_EQ(audio->emptyQueueEvents(), 0u);
    EXPECT_EQ(script->buffers.size(), 6u);

    // A short skip: the queue still plays, so output simply goes on.
    audio->setSkipping(true);
    audio->setSkipping(false);
    EXPECT_FALSE(script->paused);
    EXPECT_FALSE(audio->startPending());
    write(ramp(2048), 22'050);
    EXPECT_EQ(script->resumes, 2);
    EXPECT_EQ(script->buffers.size(), 7u);
}

TEST_F(AudioOutput, CloseReportsOnceAndTheDestructorClosesAnOpenDevice) {
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(audio->init(22'050, 2));
    audio->close();
    audio->close();
    ASSERT_TRUE(audio->init(22'050, 2));
    audio.reset();
    const std::string out = ::testing::internal::GetCapturedStdout();
    std::size_t closed = 0;
    for (auto p = out.find("[Audio] Sound subsystem closed.\n"); p != std::string::npos;
         p = out.find("[Audio] Sound subsystem closed.\n", p + 1)) {
        ++closed;
    }
    EXPECT_EQ(closed, 2u);
    EXPECT_EQ(script->closes, 2);
}

}  // namespace
}  // namespace zelmorvant
