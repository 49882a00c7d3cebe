// The guest's sound path through the real binary: DMA channel 2 transfers
// timed by the guest itself with timer 4, the tone programs' set-up, and the
// tones as the host audio device plays them (SDL's disk driver writes them
// to a file that an independent script analyses).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_cart.h"
#include "support/run_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/tone_analysis.h"

namespace zelmorvant {
namespace {

using zelmorvant::testing::analyseTones;
using zelmorvant::testing::ProcessResult;
using zelmorvant::testing::runGuestCart;
using zelmorvant::testing::ScopedEnv;

// ---- Transfer timing, measured by the guest ------------------------------------

struct TimingCase {
    const char* clocking;
    std::uint32_t tc, dsz;
};

TEST(SoundSession, DmaTransfersLastAsLongAsTheirSamplesPlay) {
    const ProcessResult r = runGuestCart("dma_timing.nand", {"--steps", "12000000"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_NE(r.out.find("\nPASS\n"), std::string::npos) << r.out;

    // What the guest programmed: timer 4 counts at PCLK / (prescaler + 1) / 4,
    // and the interface plays at its default 22,050 Hz, then at PCLK / 1024.
    struct Clocking {
        double pclk;
        double timerPrescaler;
        double rate;
    };
    const std::map<std::string, Clocking> clockings = {
        {"default", {12e6, 0, 22'050}},
        {"44117", {180'705'882.0 / 4, 1, std::floor(45'176'470.0 / 1024)}},
    };
    const TimingCase cases[] = {{"default", 64, 1}, {"default", 600, 1}, {"default", 150, 2}, {"default", 333, 0},
                                {"default", 1, 2},  {"44117", 64, 1},    {"44117", 600, 1},   {"44117", 150, 2},
                                {"44117", 333, 0},  {"44117", 1, 2}};
    for (const TimingCase& c : cases) {
        const std::string prefix = std::string("dma ") + c.clocking + " tc " + std::to_string(c.tc) + " dsz " +
                                   std::to_string(c.dsz) + " counts ";
        const auto at = r.out.find(prefix);
        ASSERT_NE(at, std::string::npos) << prefix << "\n" << r.out;
        const double counts = std::stod(r.out.substr(at + prefix.size()));
        const Clocking& k = clockings.at(c.clocking);
        // Four bytes per stereo frame: the transfer lasts bytes / (4 x rate) seconds.
        const double bytes = static_cast<double>(c.tc) * (c.dsz == 2 ? 4 : c.dsz == 1 ? 2 : 1);
        const double seconds = bytes / (4 * k.rate);
        const double expected = seconds * k.pclk / ((k.timerPrescaler + 1) * 4);
        // The guest's polling loop and the register writes between starting the
        // timer and the channel cost a few instructions: a few counts at most.
        EXPECT_NEAR(counts, expected, 6.0) << prefix;
    }
}

// ---- Tone programs -------------------------------------------------------------------

struct ToneCase {
    const char* cartridge;
    const char* name;
    // The guest's clocks: MPLL from the 12 MHz crystal, PCLK a quarter of
    // FCLK, and the IIS master clock of fs x (prescaler + 1) PCLK cycles per frame.
    double mdiv, pdiv, sdiv, fs, prescaler;
    double frames;  // frames per buffer; the tones make 20 and 30 cycles in one

    double pclk() const { return (mdiv + 8) * 12e6 / ((pdiv + 2) * std::pow(2.0, sdiv)) / 4; }
    double guestRate() const { return pclk() / (fs * (prescaler + 1)); }
};

const ToneCase kTones[] = {
    {"tone_22050.nand", "tone_22050", 119, 7, 0, 384, 4, 1000},
    {"tone_44100.nand", "tone_44100", 248, 15, 0, 256, 3, 2000},
};

TEST(SoundSession, ToneProgramsSetTheirRateAndKeepPlaying) {
    for (const ToneCase& c : kTones) {
        SCOPED_TRACE(c.name);
        for (const char* timing : {"legacy", "auto"}) {
            const ProcessResult r =
                runGuestCart(c.cartridge, {"--steps", "50000000", "--emulated-seconds", "0.6", "--timing", timing});
            ASSERT_EQ(r.exitCode, 0) << r.err;
            const std::string rate = std::to_string(static_cast<int>(c.guestRate()));
            EXPECT_NE(r.out.find(std::string(c.name) + ": rate " + rate + " Hz, left 44"), std::string::npos) << r.out;
            // Ten auto-reloaded buffers of 45 ms each, each announced by INT_DMA2.
            EXPECT_NE(r.out.find(std::string(c.name) + ": 10 buffers played\n"), std::string::npos) << timing << r.out;
            EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;

            // The rate the sound really plays at in guest time: nine buffers
            // timed by timer 4 at PCLK / 4096.
            const std::string prefix = std::string(c.name) + ": 9 buffers in ";
            const auto at = r.out.find(prefix);
            ASSERT_NE(at, std::string::npos) << timing << r.out;
            const double counts = std::stod(r.out.substr(at + prefix.size()));
            const double measuredRate = 9 * c.frames / (counts / (c.pclk() / 4096));
            // One timer count in some 4,200 to 4,700, about 5 Hz.
            EXPECT_NEAR(measuredRate, c.guestRate(), 12) << timing << " counts " << counts;
        }
    }
}

// ---- The tones on the host's audio device -------------------------------------------

struct PlaybackCase {
    const ToneCase* tone;
    int hostRate;
};

class TonePlayback : public ::testing::TestWithParam<PlaybackCase> {};

TEST_P(TonePlayback, BothChannelsPlayTheirToneWithoutGaps) {
    const PlaybackCase c = GetParam();
    zelmorvant::testing::TempDir dir("zv-sound");
    const std::string file = (dir.path() / "played.raw").string();
    ProcessResult r;
    {
        const ScopedEnv env{{"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", file}, {"SDL_VIDEODRIVER", "dummy"}};
        // A windowed session is paced against the host clock, so the device
        // (which the disk driver drains in real time) gets its samples in time.
        r = runGuestCart(c.tone->cartridge,
                         {"--gui", "--sound", "--audio-rate", std::to_string(c.hostRate), "--timing", "auto",
                          "--emulated-seconds", "2", "--steps", "400000000", "--exit-on-limit"});
    }
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("[Audio] Win32 waveOut initialized (" + std::to_string(c.hostRate) +
                         " Hz, 2 channels, 16-bit PCM, 16 buffers).\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.err.find("[Audio]"), std::string::npos) << r.err;

    const std::map<std::string, double> a = analyseTones(file, c.hostRate);
    ASSERT_GE(a.count("start_frame"), 1u);
    ASSERT_GE(a.at("start_frame"), 0) << "nothing but silence was played";
    // Most of the two guest seconds reached the device.
    const double playedSeconds = (a.at("end_frame") - a.at("start_frame")) / c.hostRate;
    EXPECT_GT(playedSeconds, 1.5);
    // No silence once the sound has started (a tone crosses zero, but never
    // both channels for more than a sample together).
    EXPECT_LE(a.at("longest_gap"), 2) << "the queue ran dry or samples were lost";
    // The guest's tones: 20 and 30 cycles per buffer at its own rate, kept by
    // the resampling to the host rate.
    const double left = c.tone->guestRate() * 20 / c.tone->frames;
    const double right = c.tone->guestRate() * 30 / c.tone->frames;
    EXPECT_NEAR(a.at("left_hz"), left, 0.5);
    EXPECT_NEAR(a.at("right_hz"), right, 0.5);
    EXPECT_GT(a.at("left_purity"), 30) << "left carries the right channel's tone";
    EXPECT_GT(a.at("right_purity"), 30) << "right carries the left channel's tone";
    // A steady level: 8000 peak is 5657 RMS, and no 50 ms block strays.
    EXPECT_NEAR(a.at("left_rms"), 5657, 150);
    EXPECT_NEAR(a.at("right_rms"), 5657, 150);
    EXPECT_LT(a.at("level_spread"), 0.05);
}

INSTANTIATE_TEST_SUITE_P(HostRates, TonePlayback,
                         ::testing::Values(PlaybackCase{&kTones[0], 22'050}, PlaybackCase{&kTones[0], 44'100},
                                           PlaybackCase{&kTones[0], 48'000}, PlaybackCase{&kTones[1], 22'050},
                                           PlaybackCase{&kTones[1], 44'100}, PlaybackCase{&kTones[1], 48'000}),
                         [](const auto& info) {
                             return std::string(info.param.tone->name) + "_at_" + std::to_string(info.param.hostRate);
                         });

}  // namespace
}  // namespace zelmorvant
