/*
 * Writes a headerless RGB24 video stream whose frames follow host time, not guest frames. open()
 * truncates the file, sets the first due time and sizes one reusable buffer of 240 x 160 x 3 =
 * 115,200 bytes. Each writeDue() call converts the decoded frame into that buffer once, then
 * appends it once for each 1/30 s slot that has passed. A bad frame or a failed write closes the
 * file; after that, writeDue() does nothing and isOpen() is false.
 */
#include "session/frame_recording.h"

#include <ostream>

namespace zelmorvant {

FrameRecording::~FrameRecording() { close(); }

bool FrameRecording::open(const std::string& path, std::uint64_t startNs) {
    // Closing first lets open() restart a recording that is already running; its frame count is
    // reset below.
    close();
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) return false;
    path_ = path;
    nextNs_ = startNs;
    frames_ = 0;
    rgb_.assign(static_cast<std::size_t>(kWidth) * kHeight * 3, 0);
    return true;
}

void FrameRecording::writeDue(std::uint64_t nowNs, const std::vector<std::uint32_t>& pixels, int rows,
                              std::ostream& err) {
    // Returns before converting anything while the next frame is not yet due, so a call on every
    // guest frame mostly ends here.
    if (file_ == nullptr || nowNs < nextNs_) return;
    if (rows <= 0 || pixels.size() < static_cast<std::size_t>(rows) * kWidth) {
        err << "[Video] Invalid decoded LCD frame; stopping recording.\n";
        err.flush();
        std::fclose(file_);
        file_ = nullptr;
        return;
    }
    // Output row y shows decoded row y * rows / 160: any row count fills the frame.
    std::uint8_t* out = rgb_.data();
    for (int y = 0; y < kHeight; ++y) {
        // Example: with rows = 144, output row 159 reads decoded row 159 * 144 / 160 = 143, the
        // last one; with rows = 160 each row maps to itself.
        const std::uint32_t* row = pixels.data() + static_cast<std::size_t>(y) * rows / kHeight * kWidth;
        for (int x = 0; x < kWidth; ++x) {
            const std::uint32_t p = row[x];
            *out++ = static_cast<std::uint8_t>(p >> 16);
            *out++ = static_cast<std::uint8_t>(p >> 8);
            *out++ = static_cast<std::uint8_t>(p);
        }
    }
    // Repeat the frame for every 1/30 s that has passed since the last one.
    while (nowNs >= nextNs_) {
        // Example: when nowNs is 70 ms past nextNs_, three copies are written and nextNs_ ends 30
        // ms ahead of nowNs; each copy counts in frames_.
        if (std::fwrite(rgb_.data(), 1, rgb_.size(), file_) != rgb_.size()) {
            err << "[Video] Failed while writing LCD frames.\n";
            err.flush();
            std::fclose(file_);
            file_ = nullptr;
            return;
        }
        ++frames_;
        nextNs_ += kFrameIntervalNs;
    }
    // A full disk shows when the buffered frames reach the file.
    if (std::fflush(file_) != 0) {
        err << "[Video] Failed while writing LCD frames.\n";
        err.flush();
        std::fclose(file_);
        file_ = nullptr;
    }
}

// frames_ is only reset by open(), so after a failure this still returns the count written before
// it.
std::uint64_t FrameRecording::close() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    return frames_;
}

}  // namespace zelmorvant
