// Decodes and presents a 240 x 160 frame many times through the display
// window and prints the mean milliseconds per frame. Runs on SDL's dummy
// video driver unless a display is set (SDL_VIDEODRIVER=x11 under xvfb-run
// measures the real renderer and the presenter thread's hand-over).
//
//   frame_present_bench [frames] [--plain]

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include <SDL.h>

#include "host/display.h"
#include "host/frame_decoder.h"

int main(int argc, char** argv) {
    using namespace zelmorvant;
    int frames = 2000;
    bool plain = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--plain") == 0) {
            plain = true;
        } else {
            frames = std::max(1, std::atoi(argv[i]));
        }
    }
    setenv("SDL_VIDEODRIVER", "dummy", 0);

    DisplaySetup setup;
    setup.scale = 3;
    setup.plainRendererForced = plain;
    Display display(setup);
    if (!display.init("frame_present_bench")) return 1;

    // Two alternating frames of both encodings so every hand-over changes pixels.
    std::vector<std::uint8_t> rgb565(480 * 160), packed(360 * 160);
    for (std::size_t i = 0; i < rgb565.size(); ++i) rgb565[i] = static_cast<std::uint8_t>(i * 31 + (i >> 9));
    for (std::size_t i = 0; i < packed.size(); ++i) packed[i] = static_cast<std::uint8_t>(i * 17 + (i >> 7));

    for (const bool is565 : {true, false}) {
        const auto& frame = is565 ? rgb565 : packed;
        const std::uint32_t stride = minimumFrameStride(is565);
        const auto start = std::chrono::steady_clock::now();
        for (int n = 0; n < frames; ++n) {
            display.updateFrameData(frame.data(), is565, stride, 160);
            display.processEvents();
        }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        std::cout << (is565 ? "RGB565" : "12-bit") << " decode+present: " << ms / frames << " ms per frame (" << frames
                  << " frames, " << (display.usesSyncedPresentation() ? "presenter thread" : "plain renderer")
                  << ", driver " << SDL_GetCurrentVideoDriver() << ")\n";
    }
    // Decoding alone.
    std::vector<std::uint32_t> out;
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < frames * 10; ++n) decodeFrame(rgb565.data(), true, 480, 160, out);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::cout << "RGB565 decode only: " << ms / (frames * 10) << " ms per frame\n";
    return 0;
}
