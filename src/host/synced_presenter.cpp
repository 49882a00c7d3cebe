/*
 * Presents frames on a thread of its own, through a backend that is opened, used and closed only
 * on that thread. The SDL backend wraps a vsync-waiting WindowRenderer and refuses drivers that
 * cannot wait for the vertical blank. Other threads copy frames and backgrounds into the shared
 * buffers under mutex_ and wake the thread. The thread swaps those buffers with its own, then
 * uploads and presents outside the lock. init() must succeed before anything is drawn, and stop()
 * joins the thread. A drawing failure ends the loop and clears ready_.
 */
#include "host/synced_presenter.h"

#include <SDL.h>

#include <future>

#include "host/frame_decoder.h"
#include "host/window_renderer.h"

namespace zelmorvant {

namespace {

class SdlPresenterBackend final : public PresenterBackend {
public:
    // Only stores its arguments; the renderer is made later by open() on the presenter thread.
    SdlPresenterBackend(SDL_Window* window, int driverIndex, const LcdRect& lcd)
        : window_(window), driverIndex_(driverIndex), lcd_(lcd) {}

    bool open() override {
        if (!renderer_.create(window_, driverIndex_, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC)) {
            return false;
        }
        // A renderer that cannot wait for the vertical blank gains nothing
        // over the plain path. Nor does SDL's software renderer: it draws
        // into the window's surface, which SDL frees on the main thread
        // whenever the window changes size.
        if (!renderer_.vsynced() || renderer_.driverName() == "software") {
            renderer_.destroy();
            return false;
        }
        return true;
    }
    // An empty vector comes from SyncedPresenter::setBackground(nullptr, ...), which clears the
    // buffer the loop later swaps in, and means no picture.
    bool setBackground(const std::vector<std::uint32_t>& argb, int width, int height) override {
        if (argb.empty()) {
            renderer_.clearBackground();
            return true;
        }
        return renderer_.setBackground(argb.data(), width, height);
    }
    bool createLcdTexture(int rows) override { return renderer_.createLcdTexture(rows); }
    bool uploadLcd(const std::uint32_t* pixels, int rows) override { return renderer_.setLcd(pixels, rows); }
    bool present() override { return renderer_.draw(lcd_); }
    void close() override { renderer_.destroy(); }

private:
    SDL_Window* window_;
    int driverIndex_;
    LcdRect lcd_;
    win::WindowRenderer renderer_;
};

}  // namespace

std::unique_ptr<PresenterBackend> makeSdlPresenterBackend(SDL_Window* window, int driverIndex, const LcdRect& lcd) {
    return std::make_unique<SdlPresenterBackend>(window, driverIndex, lcd);
}

SyncedPresenter::SyncedPresenter(std::unique_ptr<PresenterBackend> backend) : backend_(std::move(backend)) {}

SyncedPresenter::~SyncedPresenter() { stop(); }

bool SyncedPresenter::init() {
    // Refuses a second start while a thread exists, and a missing backend.
    if (thread_.joinable() || backend_ == nullptr) return false;
    std::promise<bool> opened;
    std::future<bool> result = opened.get_future();
    exited_.store(false, std::memory_order_release);
    // opened lives on init's stack. Capturing it by reference works because init blocks in
    // result.get() until set_value, and the thread does not touch it afterwards. ready_ is stored
    // before set_value, so ready() is already true when init returns true.
    thread_ = std::thread([this, &opened] {
        const bool ok = backend_->open();
        if (ok) ready_.store(true, std::memory_order_release);
        opened.set_value(ok);
        // The backend is closed on this thread, the same thread that tried to open it.
        if (!ok) {
            backend_->close();
            exited_.store(true, std::memory_order_release);
            return;
        }
        run();
        exited_.store(true, std::memory_order_release);
    });
    // On failure the thread has already returned, so the join is immediate and no thread is left
    // behind.
    if (!result.get()) {
        thread_.join();
        return false;
    }
    return true;
}

void SyncedPresenter::handOver(const std::uint32_t* pixels, int rows) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copies rows x kLcdWidth pixels, for example 160 x 240 = 38400. A frame the thread has
        // not taken yet is overwritten, so only the newest frame is drawn.
        frame_.assign(pixels, pixels + static_cast<std::size_t>(rows) * kLcdWidth);
        pendingRows_ = rows;
        framePending_ = true;
    }
    wake_.notify_one();
}

void SyncedPresenter::setBackground(const std::uint32_t* argb, int width, int height) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (argb == nullptr) {
            background_.clear();
        } else {
            // The width is widened to size_t before multiplying, so the element count is computed
            // in size_t.
            background_.assign(argb, argb + static_cast<std::size_t>(width) * height);
        }
        backgroundWidth_ = width;
        backgroundHeight_ = height;
        backgroundPending_ = true;
    }
    wake_.notify_one();
}

void SyncedPresenter::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopRequested_ = true;
    }
    wake_.notify_one();
    // Nothing the presenter waits for needs this thread's event processing
    // (the swap waits on the X server, not on our event queue), so a plain
    // join is enough.
    if (thread_.joinable()) thread_.join();
    // ready_ is cleared only after the join, so the flag stays set while the thread may still
    // present.
    ready_.store(false, std::memory_order_release);
}

void SyncedPresenter::run() {
    // Only a failure clears ready_. A stop request returns true and leaves the flag for stop() to
    // clear. Either way the backend is closed on this thread.
    if (!drawLoop()) ready_.store(false, std::memory_order_release);
    backend_->close();
}

bool SyncedPresenter::drawLoop() {
    for (;;) {
        bool newFrame = false;
        bool newBackground = false;
        int rows = 0;
        int backgroundWidth = 0;
        int backgroundHeight = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // The predicate makes the wait ignore spurious wakeups. It also catches notifications
            // sent before the thread started waiting.
            wake_.wait(lock, [this] { return stopRequested_ || framePending_ || backgroundPending_; });
            // A stop request wins over pending work; a frame or background still waiting is not
            // drawn.
            if (stopRequested_) return true;
            // Swaps only: the copy was made by the handing-over thread.
            if (framePending_) {
                // After the swap, frame_ holds the previously drawn buffer, and handOver's
                // assign() reuses its storage.
                drawnFrame_.swap(frame_);
                rows = pendingRows_;
                framePending_ = false;
                newFrame = true;
            }
            if (backgroundPending_) {
                drawnBackground_.swap(background_);
                backgroundWidth = backgroundWidth_;
                backgroundHeight = backgroundHeight_;
                backgroundPending_ = false;
                newBackground = true;
            }
        }
        // The background goes in first so that the same present() shows it together with the new
        // frame.
        if (newBackground && !backend_->setBackground(drawnBackground_, backgroundWidth, backgroundHeight))
            return false;
        if (newFrame) {
            // textureRows_ starts at 0, so the first frame always creates the texture. After that,
            // a change such as 144 to 160 rows recreates it.
            if (rows != textureRows_) {
                if (!backend_->createLcdTexture(rows)) return false;
                textureRows_ = rows;
            }
            if (!backend_->uploadLcd(drawnFrame_.data(), rows)) return false;
        }
        // present() runs even when only the background changed. It returns after the vertical
        // blank, so frames handed over meanwhile replace each other.
        if (!backend_->present()) return false;
        presented_.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace zelmorvant
