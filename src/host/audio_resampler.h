#pragma once

#include <cstdint>
#include <vector>

namespace zelmorvant {

// Linear-interpolation sample-rate converter for interleaved 16-bit PCM. The
// fractional read position and the input frames it still needs are carried
// from one call to the next, so a stream cut into batches anywhere converts
// exactly as if it came in one piece. No filtering: the guest's audio is
// already band-limited well below either rate in practice, and the
// converter must cost next to nothing per sample.
class PcmResampler {
public:
    // Converts `count` values (a trailing incomplete frame is ignored) from
    // inputRate to outputRate. Equal rates pass the input through and forget
    // the carried state; a new (input, output, channels) triple starts afresh.
    std::vector<std::int16_t> process(const std::int16_t* samples, std::uint64_t count, int inputRate, int outputRate,
                                      int channels);
    // Forgets the carried frames and the position.
    void reset();

    // Carried input frames (interleaved) and the position, in input frames
    // from the first of them, of the next output frame.
    const std::vector<std::int16_t>& history() const { return history_; }
    double position() const { return position_; }

private:
    std::vector<std::int16_t> history_;
    double position_ = 0.0;
    int inputRate_ = 0;
    int outputRate_ = 0;
    int channels_ = 0;
};

}  // namespace zelmorvant
