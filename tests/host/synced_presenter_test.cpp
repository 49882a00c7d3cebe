// The presenter thread with a backend the test controls: drop-to-latest,
// texture re-creation, failure and prompt stopping.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/frame_decoder.h"
#include "host/synced_presenter.h"

namespace zelmorvant {
namespace {

using namespace std::chrono_literals;

// Records what the thread did; present() can be held until released.
struct Recorder {
    // Guards every field below. The backend writes them on the presenter thread and the test reads
    // them under this mutex.
    std::mutex mutex;
    // Notified by present() and close() only, so waitFor predicates should rest on the fields
    // those two change.
    std::condition_variable changed;
    bool openResult = true;
    bool presentResult = true;
    // While true, present() blocks until release() clears it, letting the test hand frames over
    // during a present.
    bool holdPresent = false;
    bool inPresent = false;
    int textureCreations = 0;
    std::vector<int> createdRows;
    std::vector<std::uint32_t> uploadedFirstPixels;
    std::vector<int> uploadedRows;
    int presents = 0;
    int backgrounds = 0;
    bool closed = false;
    // Set in open(); uploadLcd() checks it, so uploads must run on the thread that opened the
    // backend.
    std::thread::id drawingThread;

    // Returns the predicate's value when it holds or the timeout expires, so a false result fails
    // the test's ASSERT.
    template <typename Pred>
    bool waitFor(Pred pred, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, pred);
    }
};

class FakeBackend final : public PresenterBackend {
public:
    explicit FakeBackend(Recorder& r) : r_(r) {}
    bool open() override {
        std::lock_guard<std::mutex> lock(r_.mutex);
        r_.drawingThread = std::this_thread::get_id();
        return r_.openResult;
    }
    bool setBackground(const std::vector<std::uint32_t>&, int, int) override {
        std::lock_guard<std::mutex> lock(r_.mutex);
        ++r_.backgrounds;
        return true;
    }
    bool createLcdTexture(int rows) override {
        std::lock_guard<std::mutex> lock(r_.mutex);
        ++r_.textureCreations;
        r_.createdRows.push_back(rows);
        return true;
    }
    // Checks the last pixel of rows * kLcdWidth against the first. Since frameTagged fills a frame
    // with one value, this shows the full frame arrived.
    bool uploadLcd(const std::uint32_t* pixels, int rows) override {
        std::lock_guard<std::mutex> lock(r_.mutex);
        EXPECT_EQ(r_.drawingThread, std::this_thread::get_id());
        r_.uploadedFirstPixels.push_back(pixels[0]);
        r_.uploadedRows.push_back(rows);
        // The whole frame arrived: the last pixel carries the same tag.
        EXPECT_EQ(pixels[rows * kLcdWidth - 1], pixels[0]);
        return true;
    }
    // Marks inPresent and wakes waiters before blocking, so the test knows the thread is inside a
    // present. Completed presents are counted after the hold.
    bool present() override {
        std::unique_lock<std::mutex> lock(r_.mutex);
        r_.inPresent = true;
        r_.changed.notify_all();
        r_.changed.wait(lock, [this] { return !r_.holdPresent; });
        r_.inPresent = false;
        ++r_.presents;
        r_.changed.notify_all();
        return r_.presentResult;
    }
    void close() override {
        std::lock_guard<std::mutex> lock(r_.mutex);
        r_.closed = true;
        r_.changed.notify_all();
    }

private:
    Recorder& r_;
};

// Every pixel holds the tag, so an upload's first pixel identifies which frame was drawn.
std::vector<std::uint32_t> frameTagged(std::uint32_t tag, int rows) {
    return std::vector<std::uint32_t>(static_cast<std::size_t>(rows) * kLcdWidth, tag);
}

void release(Recorder& r) {
    std::lock_guard<std::mutex> lock(r.mutex);
    r.holdPresent = false;
    r.changed.notify_all();
}

// Frame 1 is held inside its present while frames 2 and 3 arrive; only the latest, 3, is drawn
// next. That gives uploads {1, 3} and exactly two presents.
TEST(SyncedPresenterTest, HandOversArrivingDuringAPresentOnlyDrawTheLatest) {
    Recorder r;
    SyncedPresenter presenter(std::make_unique<FakeBackend>(r));
    ASSERT_TRUE(presenter.init());
    EXPECT_TRUE(presenter.ready());
    EXPECT_FALSE(presenter.exited());

    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.holdPresent = true;
    }
    const auto first = frameTagged(1, 160);
    presenter.handOver(first.data(), 160);
    ASSERT_TRUE(r.waitFor([&] { return r.inPresent; }));

    // Two more frames while the thread is held in its present.
    const auto second = frameTagged(2, 160);
    const auto third = frameTagged(3, 160);
    presenter.handOver(second.data(), 160);
    presenter.handOver(third.data(), 160);
    release(r);
    ASSERT_TRUE(r.waitFor([&] { return r.presents == 2 && !r.inPresent; }));
    // Gives a wrongly queued frame 2 time to show up as a third present before the checks.
    std::this_thread::sleep_for(50ms);  // nothing further may follow

    std::lock_guard<std::mutex> lock(r.mutex);
    EXPECT_EQ(r.uploadedFirstPixels, (std::vector<std::uint32_t>{1, 3}));
    EXPECT_EQ(r.presents, 2);
    EXPECT_EQ(presenter.presented(), 2u);
}

// A texture is made only when rows differ from the previous frame. The sequence 160, 160, 120,
// 120, 120, 160 gives creations for 160, 120 and 160, while every frame is still uploaded.
TEST(SyncedPresenterTest, TextureIsMadeAgainOnlyWhenTheRowsChange) {
    Recorder r;
    SyncedPresenter presenter(std::make_unique<FakeBackend>(r));
    ASSERT_TRUE(presenter.init());
    const int rowsSequence[] = {160, 160, 120, 120, 120, 160};
    int handed = 0;
    for (int rows : rowsSequence) {
        const auto frame = frameTagged(static_cast<std::uint32_t>(++handed), rows);
        presenter.handOver(frame.data(), rows);
        // One frame at a time so none is dropped.
        ASSERT_TRUE(r.waitFor([&] { return r.presents == handed; }));
    }
    std::lock_guard<std::mutex> lock(r.mutex);
    EXPECT_EQ(r.createdRows, (std::vector<int>{160, 120, 160}));
    EXPECT_EQ(r.uploadedRows, (std::vector<int>{160, 160, 120, 120, 120, 160}));
}

// Stopping an idle thread must return within 200 ms and close the backend, with no present made.
TEST(SyncedPresenterTest, StopWhileWaitingReturnsPromptly) {
    Recorder r;
    SyncedPresenter presenter(std::make_unique<FakeBackend>(r));
    ASSERT_TRUE(presenter.init());
    std::this_thread::sleep_for(20ms);  // the thread is now waiting for work
    const auto start = std::chrono::steady_clock::now();
    presenter.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_TRUE(presenter.exited());
    EXPECT_FALSE(presenter.ready());
    std::lock_guard<std::mutex> lock(r.mutex);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.presents, 0);
}

// The releaser frees the held present after 50 ms. stop() must wait for that present to finish,
// which presented() then counts as one.
TEST(SyncedPresenterTest, StopDuringAPresentWaitsForItToComplete) {
    Recorder r;
    SyncedPresenter presenter(std::make_unique<FakeBackend>(r));
    ASSERT_TRUE(presenter.init());
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.holdPresent = true;
    }
    const auto frame = frameTagged(5, 160);
    presenter.handOver(frame.data(), 160);
    ASSERT_TRUE(r.waitFor([&] { return r.inPresent; }));
    std::thread releaser([&] {
        std::this_thread::sleep_for(50ms);
        release(r);
    });
    presenter.stop();
    releaser.join();
    EXPECT_EQ(presenter.presented(), 1u);
    EXPECT_TRUE(presenter.exited());
}

// With open() failing, init() reports false and the presenter reads exited and not ready.
TEST(SyncedPresenterTest, FailedOpenLeavesNoThreadAndNotReady) {
    Recorder r;
    r.openResult = false;
    SyncedPresenter presenter(std::make_unique<FakeBackend>(r));
    EXPECT_FALSE(presenter.init());
    EXPECT_FALSE(presenter.ready());
    EXPECT_TRUE(presenter.exited());
}

// A failed present closes the backend and ends the thread. It clears ready and is not counted in
// presented().
TEST(SyncedPresenterTest, FailedPresentClearsReadyAndEndsTheThread) {
    Recorder r;
    r.presentResult = false;
    SyncedPresenter presenter(std::make_unique<FakeBackend>(r));
    ASSERT_TRUE(presenter.init());
    const auto frame = frameTagged(9, 160);
    presenter.handOver(frame.data(), 160);
    ASSERT_TRUE(r.waitFor([&] { return r.closed; }));
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!presenter.exited() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(presenter.exited());
    EXPECT_FALSE(presenter.ready());
    EXPECT_EQ(presenter.presented(), 0u);
}

// A background change alone triggers a second present with the last frame. No new upload happens,
// so uploadedRows stays at one entry.
TEST(SyncedPresenterTest, BackgroundAloneRedrawsWithTheLastFrame) {
    Recorder r;
    SyncedPresenter presenter(std::make_unique<FakeBackend>(r));
    ASSERT_TRUE(presenter.init());
    const auto frame = frameTagged(4, 160);
    presenter.handOver(frame.data(), 160);
    ASSERT_TRUE(r.waitFor([&] { return r.presents == 1; }));
    const std::vector<std::uint32_t> art(16 * 8, 0xFF123456);
    presenter.setBackground(art.data(), 16, 8);
    ASSERT_TRUE(r.waitFor([&] { return r.presents == 2; }));
    std::lock_guard<std::mutex> lock(r.mutex);
    EXPECT_EQ(r.backgrounds, 1);
    EXPECT_EQ(r.uploadedRows.size(), 1u);  // no new upload for a background
}

}  // namespace
}  // namespace zelmorvant
