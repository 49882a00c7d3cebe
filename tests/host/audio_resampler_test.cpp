// The linear resampler: against SoX's band-limited resampling of the same
// tones, sample for sample within the error that linear interpolation may
// make; the carried history that lets a stream arrive in any batches; and
// the rules for equal rates, new streams and bad arguments.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include "host/audio_resampler.h"
#include "support/temp_dir.h"

namespace zelmorvant {
namespace {

using Samples = std::vector<std::int16_t>;

// Two tones, one per channel, each also carrying a little of the other.
Samples stereoTones(int rate, int frames, double left, double right, double amplitude) {
    Samples out;
    for (int i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double l = std::sin(2 * std::numbers::pi * left * t) + 0.2 * std::sin(2 * std::numbers::pi * right * t);
        const double r = std::sin(2 * std::numbers::pi * right * t) - 0.2 * std::sin(2 * std::numbers::pi * left * t);
        out.push_back(static_cast<std::int16_t>(std::lround(amplitude / 1.2 * l)));
        out.push_back(static_cast<std::int16_t>(std::lround(amplitude / 1.2 * r)));
    }
    return out;
}

// SoX at its default (high) quality, dither off, on raw 16-bit stereo.
Samples soxResample(const Samples& in, int from, int to) {
    zelmorvant::testing::TempDir dir("zv-sox");
    const std::string inPath = (dir.path() / "in.raw").string();
    const std::string outPath = (dir.path() / "out.raw").string();
    {
        std::ofstream f(inPath, std::ios::binary);
        f.write(reinterpret_cast<const char*>(in.data()), static_cast<std::streamsize>(in.size() * 2));
    }
    const std::string format = " -t raw -e signed-integer -b 16 -c 2 -L ";
    const std::string command = "sox -D" + format + "-r " + std::to_string(from) + " " + inPath + format + "-r " +
                                std::to_string(to) + " " + outPath + " 2>&1";
    if (std::system(command.c_str()) != 0) return {};
    std::ifstream f(outPath, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    Samples out(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

struct SoxCase {
    int from;
    int to;
    double left, right;  // Hz
};

class ResamplerAgainstSox : public ::testing::TestWithParam<SoxCase> {};

TEST_P(ResamplerAgainstSox, FollowsTheBandLimitedResultWithinTheInterpolationError) {
    const SoxCase c = GetParam();
    constexpr double kAmplitude = 12'000;
    const Samples in = stereoTones(c.from, c.from / 2, c.left, c.right, kAmplitude);
    const Samples reference = soxResample(in, c.from, c.to);
    ASSERT_FALSE(reference.empty()) << "sox failed (scripts/install-deps.sh installs it)";

    PcmResampler resampler;
    const Samples ours = resampler.process(in.data(), in.size(), c.from, c.to, 2);
    // Output frames: one per output period up to the last input frame.
    const double expectedFrames = std::ceil((in.size() / 2 - 1) * static_cast<double>(c.to) / c.from);
    EXPECT_NEAR(static_cast<double>(ours.size() / 2), expectedFrames, 1.0);

    // Linear interpolation between samples of a tone of frequency f at rate fs
    // is off by at most A (pi f / fs)^2 / 2 (the chord below the arc); SoX's
    // filter adds a few units of ripple and rounding. Downsampling without a
    // filter is exact at these low tone frequencies up to the same bound.
    const double highest = std::max(c.left, c.right);
    const double bound = kAmplitude * std::pow(std::numbers::pi * highest / c.from, 2) / 2 + 8;
    const std::size_t frames = std::min(ours.size(), reference.size()) / 2;
    ASSERT_GT(frames, static_cast<std::size_t>(c.to / 4));
    double worst = 0;
    // SoX's filter needs some input on both sides: skip its edges.
    for (std::size_t i = 64 * 2; i < (frames - 64) * 2; ++i) {
        worst = std::max(worst, std::abs(static_cast<double>(ours[i]) - reference[i]));
    }
    EXPECT_LE(worst, bound) << "frames compared: " << frames;
    // Linear interpolation is not exact: the comparison must see a difference
    // whenever output instants fall between input samples.
    if (c.to % c.from != 0 && c.from % c.to != 0) {
        EXPECT_GT(worst, 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, ResamplerAgainstSox,
                         ::testing::Values(SoxCase{22'050, 44'100, 440, 660}, SoxCase{22'050, 48'000, 440, 660},
                                           SoxCase{21'701, 44'100, 440, 660}, SoxCase{44'100, 22'050, 440, 660},
                                           SoxCase{32'000, 44'100, 1000, 250}, SoxCase{48'000, 44'100, 440, 660}),
                         [](const auto& info) {
                             return std::to_string(info.param.from) + "_to_" + std::to_string(info.param.to);
                         });

// ---- History across calls ----------------------------------------------------

TEST(PcmResamplerHistory, AStreamCutAnywhereBetweenFramesConvertsAsOnePiece) {
    const Samples in = stereoTones(22'050, 5'000, 440, 660, 20'000);
    struct Case {
        int from, to;
        std::vector<std::size_t> cuts;  // batch sizes in frames, repeated
    };
    const Case cases[] = {
        {22'050, 44'100, {1}},           {22'050, 44'100, {1, 2, 3, 5, 8, 13}},
        {22'050, 48'000, {997}},         {22'050, 48'000, {2, 1, 1, 511, 3}},
        {44'100, 22'050, {1}},           {44'100, 22'050, {3, 7, 1}},
        {21'701, 44'100, {128, 1, 255}}, {48'000, 11'025, {5, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        PcmResampler whole;
        const Samples expected = whole.process(in.data(), in.size(), c.from, c.to, 2);
        PcmResampler pieces;
        Samples got, forgetful;
        std::size_t at = 0;
        for (std::size_t k = 0; at < in.size(); ++k) {
            const std::size_t n = std::min(c.cuts[k % c.cuts.size()] * 2, in.size() - at);
            const Samples part = pieces.process(in.data() + at, n, c.from, c.to, 2);
            got.insert(got.end(), part.begin(), part.end());
            // The same batches through a converter that forgets between calls.
            PcmResampler fresh;
            const Samples alone = fresh.process(in.data() + at, n, c.from, c.to, 2);
            forgetful.insert(forgetful.end(), alone.begin(), alone.end());
            at += n;
        }
        // Every output frame is there. The position is carried in floating
        // point and re-based as frames leave the history, so a fraction may
        // round differently than in one long run: one unit at most.
        ASSERT_EQ(got.size(), expected.size());
        int worst = 0;
        for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - expected[i]));
        EXPECT_LE(worst, 1);
        // Without the carried frames and position the batches join badly.
        const bool sameLength = forgetful.size() == expected.size();
        int forgetfulWorst = 0;
        for (std::size_t i = 0; sameLength && i < got.size(); ++i) {
            forgetfulWorst = std::max(forgetfulWorst, std::abs(forgetful[i] - expected[i]));
        }
        EXPECT_TRUE(!sameLength || forgetfulWorst > 100);
    }
}

TEST(PcmResamplerHistory, UpsamplingKeepsTheLastFrameForTheNextCall) {
    PcmResampler r;
    const Samples first = {0, 0, 100, -100, 200, -200};
    const Samples out = r.process(first.data(), first.size(), 22'050, 44'100, 2);
    // Frames at positions 0, 0.5, 1, 1.5: about two per input frame.
    EXPECT_EQ(out, (Samples{0, 0, 50, -50, 100, -100, 150, -150}));
    EXPECT_EQ(r.history(), (Samples{200, -200}));
    EXPECT_EQ(r.position(), 0.0);
    const Samples second = {300, -300};
    EXPECT_EQ(r.process(second.data(), second.size(), 22'050, 44'100, 2), (Samples{200, -200, 250, -250}));
    EXPECT_EQ(r.history(), (Samples{300, -300}));
}

TEST(PcmResamplerHistory, AnOddValueOnAStereoStreamIsLost) {
    PcmResampler r;
    const Samples in = {10, 20, 30, 40, 50};
    const Samples out = r.process(in.data(), in.size(), 11'025, 22'050, 2);
    EXPECT_EQ(out, (Samples{10, 20, 20, 30}));
    EXPECT_EQ(r.history(), (Samples{30, 40}));
    // Equal rates copy whole frames only, and forget the carried frame.
    EXPECT_EQ(r.process(in.data(), in.size(), 22'050, 22'050, 2), (Samples{10, 20, 30, 40}));
    EXPECT_TRUE(r.history().empty());
}

TEST(PcmResamplerHistory, ANewRateOrChannelCountStartsAfresh) {
    PcmResampler r;
    const Samples a = {1000, 2000, 3000, 4000};
    r.process(a.data(), a.size(), 22'050, 44'100, 2);
    ASSERT_EQ(r.history(), (Samples{3000, 4000}));
    // Same stream: the carried frame leads.
    PcmResampler same = r;
    EXPECT_EQ(same.process(a.data(), 2, 22'050, 44'100, 2), (Samples{3000, 4000, 2000, 3000}));
    // Other rates or channels: the first output frame is the new input's.
    struct Case {
        int from, to, channels;
    };
    for (const Case& c : {Case{22'050, 48'000, 2}, Case{11'025, 44'100, 2}, Case{22'050, 44'100, 1}}) {
        PcmResampler fresh = r;
        const Samples out = fresh.process(a.data(), a.size(), c.from, c.to, c.channels);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out[0], 1000);
        if (c.channels == 2) {
            EXPECT_EQ(out[1], 2000);
        }
    }
}

TEST(PcmResamplerHistory, BadArgumentsGiveNothing) {
    PcmResampler r;
    const Samples a = {1, 2, 3, 4};
    EXPECT_TRUE(r.process(nullptr, 4, 22'050, 44'100, 2).empty());
    EXPECT_TRUE(r.process(a.data(), a.size(), 0, 44'100, 2).empty());
    EXPECT_TRUE(r.process(a.data(), a.size(), 22'050, -1, 2).empty());
    EXPECT_TRUE(r.process(a.data(), a.size(), 22'050, 44'100, 0).empty());
    EXPECT_TRUE(r.process(a.data(), 1, 22'050, 44'100, 2).empty());
    EXPECT_TRUE(r.history().empty());
}

TEST(PcmResamplerHistory, FullScaleValuesStayInRange) {
    // Interpolating between the extremes never leaves the 16-bit range.
    PcmResampler r;
    Samples in;
    for (int i = 0; i < 64; ++i) in.push_back(i % 2 ? INT16_MIN : INT16_MAX);
    const Samples out = r.process(in.data(), in.size(), 8'000, 44'100, 1);
    ASSERT_GT(out.size(), 300u);
    for (std::size_t i = 0; i + 1 < out.size(); ++i) {
        // Monotone runs between extremes: consecutive outputs move by at most
        // one full swing divided by the upsampling ratio, plus rounding.
        EXPECT_LE(std::abs(static_cast<int>(out[i + 1]) - out[i]), 65535 * 8'000 / 44'100 + 2) << i;
    }
    EXPECT_EQ(out[0], INT16_MAX);
}

}  // namespace
}  // namespace zelmorvant
