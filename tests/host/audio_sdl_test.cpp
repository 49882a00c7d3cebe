// The audio output on SDL2's real audio queue, with the disk driver writing
// what the device plays into a file: the played stream is the written one,
// without gaps and at the right volume; the counters follow the device, a
// buffer counting as queued while it plays; a missing driver fails cleanly.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "host/audio.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelmorvant {
namespace {

using Samples = std::vector<std::int16_t>;

class SdlAudioDisk : public ::testing::Test {
protected:
    testing::TempDir dir{"zv-audio"};
    std::string file = (dir.path() / "played.raw").string();
    // The disk driver for each test; a delay a test sets ends with it.
    testing::ScopedEnv env{
        {"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", file}, {"SDL_DISKAUDIODELAY", std::nullopt}};

    Samples played() const {
        std::ifstream f(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        Samples s(bytes.size() / 2);
        std::memcpy(s.data(), bytes.data(), s.size() * 2);
        return s;
    }
    // Waits until the device has played everything queued.
    static void drain(Audio& audio) {
        for (int i = 0; i < 400 && audio.getQueuedFrames() != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(audio.getQueuedFrames(), 0u);
        // The last period leaves the device's own buffer for the file.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
};

// A stereo signal without zeros, so that the device's silence around it shows.
Samples signal(std::size_t frames) {
    Samples s;
    for (std::size_t i = 0; i < frames; ++i) {
        s.push_back(static_cast<std::int16_t>(1000 + (i * 37) % 20000));
        s.push_back(static_cast<std::int16_t>(-1000 - static_cast<int>((i * 53) % 20000)));
    }
    return s;
}

// The written stream found whole, in one piece, in what the device played.
void expectPlayedContiguously(const Samples& played, const Samples& expected) {
    std::size_t start = 0;
    while (start < played.size() && played[start] == 0) ++start;
    ASSERT_LE(start + expected.size(), played.size()) << "played " << played.size() << " values";
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(played[start + i], expected[i]) << "value " << i << " of " << expected.size();
    }
    for (std::size_t i = start + expected.size(); i < played.size(); ++i) {
        ASSERT_EQ(played[i], 0) << "only silence after the stream";
    }
}

TEST_F(SdlAudioDisk, PlaysTheStreamWithoutGapsAtEachVolume) {
    setenv("SDL_DISKAUDIODELAY", "2", 1);
    struct Case {
        int volume;
        int rate;
    };
    for (const Case& c : {Case{100, 22'050}, Case{50, 44'100}, Case{25, 48'000}}) {
        SCOPED_TRACE(c.volume);
        Audio audio;
        ::testing::internal::CaptureStdout();
        ASSERT_TRUE(audio.init(c.rate, 2));
        EXPECT_EQ(audio.outputRate(), c.rate);
        audio.setVolume(c.volume);
        // Ten buffers' worth in batches as the bus hands them over (256 values).
        const Samples in = signal(10 * 1024);
        for (std::size_t at = 0; at < in.size(); at += 256) audio.writeSamples(in.data() + at, 256, c.rate);
        EXPECT_EQ(audio.submittedFrames(), 10u * 1024u);
        EXPECT_EQ(audio.droppedSamples(), 0u);
        drain(audio);
        std::uint64_t frames = 0;
        ASSERT_TRUE(audio.getPlayedFrames(frames));
        EXPECT_EQ(frames, 10u * 1024u);
        audio.observeQueue();
        EXPECT_EQ(audio.emptyQueueEvents(), 1u);
        audio.close();
        EXPECT_NE(::testing::internal::GetCapturedStdout().find("[Audio] Sound subsystem closed."), std::string::npos);

        Samples expected = in;
        for (auto& s : expected) s = static_cast<std::int16_t>(c.volume * s / 100);
        expectPlayedContiguously(played(), expected);
    }
}

TEST_F(SdlAudioDisk, ResamplesGuestRateToTheDeviceRate) {
    setenv("SDL_DISKAUDIODELAY", "2", 1);
    Audio audio;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(audio.init(44'100, 2));
    // 4096 frames at 22,050 Hz: 8190 output frames, 7 whole buffers.
    const Samples in = signal(4096);
    audio.writeSamples(in.data(), in.size(), 22'050);
    EXPECT_EQ(audio.submittedFrames(), 7u * 1024u);
    drain(audio);
    audio.close();
    ::testing::internal::GetCapturedStdout();
    const Samples out = played();
    std::size_t start = 0;
    while (start < out.size() && out[start] == 0) ++start;
    ASSERT_LE(start + 7 * 2048, out.size());
    // Even output frames are input frames, odd ones their midpoints.
    for (std::size_t j = 0; j < 7 * 1024; ++j) {
        const std::size_t i = j / 2;
        for (int c = 0; c < 2; ++c) {
            const int a = in[2 * i + c];
            const int expected = (j % 2 == 0) ? a : static_cast<int>((in[2 * i + 2 + c] - a) * 0.5 + a);
            ASSERT_EQ(out[start + 2 * j + c], expected) << "frame " << j;
        }
    }
}

TEST_F(SdlAudioDisk, ABufferCountsAsQueuedUntilTheDeviceHasPlayedIt) {
    // Real-time pace: one 1024-frame buffer per 46 ms at 22,050 Hz. The
    // device takes the first buffer the moment output starts; it stays in
    // the queue while it plays, so the two start buffers both count until
    // the device comes back for more.
    Audio audio;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(audio.init(22'050, 2));
    const Samples in = signal(2 * 1024);
    audio.writeSamples(in.data(), in.size(), 22'050);
    ASSERT_FALSE(audio.startPending());
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(30)) {
        ASSERT_EQ(audio.getQueuedFrames(), 2u * 1024u);
        audio.observeQueue();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(audio.emptyQueueEvents(), 0u);
    // With nothing more written the queue does run dry, once.
    for (int i = 0; i < 400 && audio.getQueuedFrames() != 0; ++i) {
        audio.observeQueue();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    audio.observeQueue();
    audio.observeQueue();
    EXPECT_EQ(audio.getQueuedFrames(), 0u);
    EXPECT_EQ(audio.emptyQueueEvents(), 1u);
    std::uint64_t frames = 0;
    ASSERT_TRUE(audio.getPlayedFrames(frames));
    EXPECT_EQ(frames, 2u * 1024u);
    audio.close();
    ::testing::internal::GetCapturedStdout();
}

TEST_F(SdlAudioDisk, FallsBehindBySixteenBuffersAndDrops) {
    // Real-time pace: the device plays one 1024-frame period per 46 ms at 22,050 Hz.
    Audio audio;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(audio.init(22'050, 2));
    const Samples in = signal(24 * 1024);
    audio.writeSamples(in.data(), in.size(), 22'050);
    EXPECT_GT(audio.droppedSamples(), 0u);
    EXPECT_GE(audio.submittedFrames(), 16u * 1024u);
    // Every value was either queued or counted as dropped.
    EXPECT_EQ(audio.submittedFrames() * 2 + audio.droppedSamples(), in.size());
    EXPECT_LE(audio.getQueuedFrames(), 16u * 1024u);
    std::uint64_t first = 0, later = 0;
    ASSERT_TRUE(audio.getPlayedFrames(first));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(audio.getPlayedFrames(later));
    EXPECT_GT(later, first) << "the device plays on its own";
    EXPECT_LT(audio.getQueuedFrames(), 16u * 1024u);
    audio.close();
    ::testing::internal::GetCapturedStdout();
}

TEST(SdlAudioMissing, NoDriverFailsCleanly) {
    setenv("SDL_AUDIODRIVER", "no_such_driver", 1);
    {
        Audio audio;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(audio.init(22'050, 2));
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("[Audio] waveOutOpen failed at 22050 Hz; falling back to 44100 Hz.\n"), std::string::npos);
        EXPECT_NE(err.find("[Audio] Failed to open waveOut device (error 2).\n"), std::string::npos);
        EXPECT_FALSE(audio.isOpen());
        const Samples s(4096, 5);
        audio.writeSamples(s.data(), s.size(), 22'050);
        EXPECT_EQ(audio.submittedFrames(), 0u);
        std::uint64_t frames = 0;
        EXPECT_FALSE(audio.getPlayedFrames(frames));
    }
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    // And the subsystem comes back for the next user.
    Audio audio;
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(audio.init(22'050, 2));
    audio.close();
    ::testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace zelmorvant
