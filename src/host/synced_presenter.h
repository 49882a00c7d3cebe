#pragma once

// Draws the display window on a thread of its own, every presentation
// waiting for the vertical blank, so the session's thread only hands over a
// copy of the decoded pixels and goes on emulating.
//
// The window and the presenter: an SDL window can carry only one renderer,
// and SDL renderers are not thread-safe. While a presenter exists it owns
// the window's only renderer (created, used and destroyed on its thread)
// and draws the whole client area: the background the main thread prepared
// (the skin picture, or black) and the LCD texture at the LCD rectangle.
// The main thread destroys its own (plain) renderer before starting a
// presenter and makes it again only after the presenter has been stopped,
// so it never touches a renderer the presenter uses.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/display_layout.h"

struct SDL_Window;

namespace zelmorvant {

// What the presenter thread draws with. Every call happens on the presenter
// thread. The SDL backend owns a vsynced renderer; tests use one they control.
class PresenterBackend {
public:
    virtual ~PresenterBackend() = default;
    virtual bool open() = 0;
    virtual bool setBackground(const std::vector<std::uint32_t>& argb, int width, int height) = 0;
    // Called only when the frame's number of rows differs from the last one.
    virtual bool createLcdTexture(int rows) = 0;
    virtual bool uploadLcd(const std::uint32_t* pixels, int rows) = 0;
    // Draws and presents; returns after the vertical blank.
    virtual bool present() = 0;
    virtual void close() = 0;
};

// The backend on an SDL window: a renderer made with SDL_RENDERER_PRESENTVSYNC
// (refused when the driver cannot wait for the vertical blank), nearest
// scaling of the LCD texture to the fixed LCD rectangle.
std::unique_ptr<PresenterBackend> makeSdlPresenterBackend(SDL_Window* window, int driverIndex, const LcdRect& lcd);

class SyncedPresenter {
public:
    explicit SyncedPresenter(std::unique_ptr<PresenterBackend> backend);
    ~SyncedPresenter();
    SyncedPresenter(const SyncedPresenter&) = delete;
    SyncedPresenter& operator=(const SyncedPresenter&) = delete;

    // Starts the thread and waits until it has opened its backend. False
    // leaves no thread behind; the display then discards the presenter.
    bool init();

    // One copy of rows x 240 pixels under the lock; a frame still waiting
    // is replaced (only the latest is drawn).
    void handOver(const std::uint32_t* pixels, int rows);
    // A new background (ARGB, width x height), drawn with the next frame.
    void setBackground(const std::uint32_t* argb, int width, int height);

    // Asks the thread to end and joins it; a present in progress completes.
    void stop();

    // Cleared by the thread when drawing fails; the display then falls back.
    bool ready() const { return ready_.load(std::memory_order_acquire); }
    bool exited() const { return exited_.load(std::memory_order_acquire); }
    std::uint64_t presented() const { return presented_.load(std::memory_order_relaxed); }

private:
    void run();
    bool drawLoop();

    std::unique_ptr<PresenterBackend> backend_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::uint32_t> frame_;  // the waiting frame (under mutex_)
    int pendingRows_ = 0;
    bool framePending_ = false;
    std::vector<std::uint32_t> background_;
    int backgroundWidth_ = 0;
    int backgroundHeight_ = 0;
    bool backgroundPending_ = false;
    bool stopRequested_ = false;

    // Thread side: its own buffers, swapped with the waiting ones.
    std::vector<std::uint32_t> drawnFrame_;
    std::vector<std::uint32_t> drawnBackground_;
    int textureRows_ = 0;

    std::atomic<bool> ready_{false};
    std::atomic<bool> exited_{true};
    std::atomic<std::uint64_t> presented_{0};
    std::thread thread_;
};

}  // namespace zelmorvant
