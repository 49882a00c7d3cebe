#include "host/audio_resampler.h"

#include <algorithm>
#include <cmath>

namespace zelmorvant {

namespace {

// double -> 32-bit integer as the x86 conversion does it: truncation toward
// zero, and the "integer indefinite" 0x80000000 for anything out of range.
std::int32_t toInt32(double value) {
    if (!(value > -2147483649.0 && value < 2147483648.0)) return INT32_MIN;
    return static_cast<std::int32_t>(value);
}

}  // namespace

void PcmResampler::reset() {
    history_.clear();
    position_ = 0.0;
    inputRate_ = outputRate_ = channels_ = 0;
}

std::vector<std::int16_t> PcmResampler::process(const std::int16_t* samples, std::uint64_t count, int inputRate,
                                                int outputRate, int channels) {
    std::vector<std::int16_t> out;
    if (samples == nullptr || inputRate <= 0 || outputRate <= 0 || channels <= 0) return out;
    const std::uint64_t ch = static_cast<std::uint64_t>(channels);
    count -= count % ch;
    if (inputRate == outputRate) {
        reset();
        out.assign(samples, samples + count);
        return out;
    }
    if (inputRate != inputRate_ || outputRate != outputRate_ || channels != channels_) {
        history_.clear();
        position_ = 0.0;
        inputRate_ = inputRate;
        outputRate_ = outputRate;
        channels_ = channels;
    }

    history_.insert(history_.end(), samples, samples + count);
    const std::uint64_t frames = history_.size() / ch;
    const double step = static_cast<double>(inputRate) / static_cast<double>(outputRate);
    const std::int16_t* h = history_.data();
    out.reserve(static_cast<std::size_t>(static_cast<double>(count) / step) + 2 * ch);
    // Each output frame lies between input frames i and i + 1; the last input
    // frame waits for its successor in the next call.
    while (static_cast<double>(frames) > 1.0 + position_) {
        const std::uint64_t i = static_cast<std::uint64_t>(position_);
        const double f = position_ - static_cast<double>(i);
        const std::int16_t* a = h + i * ch;
        const std::int16_t* b = a + ch;
        for (std::uint64_t c = 0; c < ch; ++c) {
            const double value =
                (static_cast<double>(b[c]) - static_cast<double>(a[c])) * f + static_cast<double>(a[c]);
            out.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(toInt32(value))));
        }
        position_ += step;
    }
    if (frames >= 1) {
        // Keep the frames from the one the next output frame starts at.
        const std::uint64_t drop =
            std::min<std::uint64_t>(static_cast<std::uint64_t>(std::floor(position_)), frames - 1);
        history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(drop * ch));
        position_ -= static_cast<double>(drop);
    }
    return out;
}

}  // namespace zelmorvant
