#pragma once

#include <cstdint>
#include <cstdio>
#include <iosfwd>
#include <string>
#include <vector>

namespace zelmorvant {

// A raw recording of what the window shows: headerless 240 x 160 RGB24
// frames at 30 per second of wall time, frames repeated or skipped so that
// the file plays back in real time whatever the guest's frame rate.
class FrameRecording {
public:
    static constexpr int kWidth = 240;
    static constexpr int kHeight = 160;
    static constexpr std::uint64_t kFrameIntervalNs = 33'333'333;

    FrameRecording() = default;
    ~FrameRecording();
    FrameRecording(const FrameRecording&) = delete;
    FrameRecording& operator=(const FrameRecording&) = delete;

    // Truncates or creates the file; false when it cannot be opened.
    bool open(const std::string& path, std::uint64_t startNs);
    bool isOpen() const { return file_ != nullptr; }

    // Writes every frame that is due by nowNs from the decoded pixels
    // (0x00RRGGBB, 240 per row, `rows` rows). Stops the recording with its
    // message on a bad frame or a failed write.
    void writeDue(std::uint64_t nowNs, const std::vector<std::uint32_t>& pixels, int rows, std::ostream& err);
    // Closes the file; returns the number of frames written.
    std::uint64_t close();
    std::uint64_t frames() const { return frames_; }
    const std::string& path() const { return path_; }

private:
    std::FILE* file_ = nullptr;
    std::string path_;
    std::uint64_t nextNs_ = 0;
    std::uint64_t frames_ = 0;
    std::vector<std::uint8_t> rgb_;
};

}  // namespace zelmorvant
