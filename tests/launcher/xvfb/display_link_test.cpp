// The launcher's end of the window-message link on a real X server (Xvfb,
// started by ctest through xvfb-run): a native widget stands in for the
// embedding widget, and a window made here with the display's class stands
// in for the emulator's display window.

#include <QApplication>
#include <QElapsedTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <vector>

#include "host/window_messages.h"
#include "launcher/display_link.h"
#include "support/x_server.h"

// Xlib last: its macros (None, Bool, Status) must not meet other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zelmorvant::win {
// Readable failure output.
static void PrintTo(const WindowMessage& m, std::ostream* out) {
    *out << "{message 0x" << std::hex << m.message << ", wParam 0x" << m.wParam << ", lParam " << std::dec << m.lParam
         << "}";
}
}  // namespace zelmorvant::win

namespace zelmorvant::launcher {
namespace {

using win::WindowMessage;

class DisplayLinkWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(zelmorvant::testing::requireXServer());
        qputenv("QT_QPA_PLATFORM", "xcb");
        widget_ = std::make_unique<QWidget>();
        widget_->setAttribute(Qt::WA_NativeWindow);
        widget_->resize(320, 200);
        widget_->show();
        embedding_ = static_cast<std::uint64_t>(widget_->winId());
        x_ = XOpenDisplay(nullptr);
        ASSERT_NE(x_, nullptr);
        atom_ = XInternAtom(x_, win::kWindowMessageAtom, False);
        QCoreApplication::processEvents();
    }

    void TearDown() override {
        widget_.reset();
        QCoreApplication::processEvents();
        if (x_ != nullptr) XCloseDisplay(x_);
    }

    // Runs Qt's event loop until done() or a second has passed.
    static bool spinUntil(const std::function<bool()>& done) {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < 1000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return done();
    }

    // A child of the embedding widget's window made on the test's own
    // connection, with the display's class when asked.
    Window makeChild(bool displayClass) {
        const int screen = DefaultScreen(x_);
        const Window child = XCreateSimpleWindow(x_, static_cast<Window>(embedding_), 0, 0, 100, 100, 0,
                                                 BlackPixel(x_, screen), BlackPixel(x_, screen));
        if (displayClass) {
            char name[] = "ZelmorvantDisplayClass";
            XClassHint hint{name, name};
            XSetClassHint(x_, child, &hint);
        }
        XMapWindow(x_, child);
        XSync(x_, False);
        return child;
    }

    // The window messages that reached windows of the test's connection.
    std::vector<std::pair<Window, WindowMessage>> received() {
        XSync(x_, False);
        std::vector<std::pair<Window, WindowMessage>> messages;
        while (XPending(x_) > 0) {
            XEvent event;
            XNextEvent(x_, &event);
            if (event.type != ClientMessage || event.xclient.message_type != atom_) continue;
            messages.emplace_back(event.xclient.window,
                                  win::windowMessageFromWords(static_cast<std::uint32_t>(event.xclient.data.l[0]),
                                                              static_cast<std::uint32_t>(event.xclient.data.l[1]),
                                                              static_cast<std::uint32_t>(event.xclient.data.l[2])));
        }
        return messages;
    }

    std::unique_ptr<QWidget> widget_;
    std::uint64_t embedding_ = 0;
    ::Display* x_ = nullptr;
    Atom atom_ = 0;
};

TEST_F(DisplayLinkWindowTest, CommandsPostedToTheEmbeddingWidgetReachTheHandler) {
    std::vector<WindowMessage> got;
    auto link = std::make_unique<DisplayLink>(embedding_, [&](const WindowMessage& m) { got.push_back(m); });
    EXPECT_EQ(link->window(), embedding_);

    const std::vector<WindowMessage> sent = {
        {win::kMessageCommand, win::kCommandOpen, 0},
        {win::kMessageCommand, win::kCommandRestart, 0},
        {win::kMessageCommand, win::kCommandFullscreen, 0},
        {win::kMessageCommand, win::kCommandEscape, 0},
        // Not only commands: the words come through whole, lParam signed.
        {0x8123, 0xFFFFFFFFu, -2},
    };
    for (const WindowMessage& m : sent) ASSERT_TRUE(win::postWindowMessage(embedding_, m));
    EXPECT_TRUE(spinUntil([&] { return got.size() >= sent.size(); }));
    EXPECT_EQ(got, sent);

    // Messages to another window are not this link's.
    got.clear();
    QWidget other;
    other.setAttribute(Qt::WA_NativeWindow);
    other.show();
    ASSERT_TRUE(win::postWindowMessage(static_cast<std::uint64_t>(other.winId()),
                                       WindowMessage{win::kMessageCommand, win::kCommandOpen, 0}));
    spinUntil([] { return false; });
    EXPECT_TRUE(got.empty());

    // A link made before the widget had its window follows setWindow.
    link->setWindow(static_cast<std::uint64_t>(other.winId()));
    ASSERT_TRUE(win::postWindowMessage(static_cast<std::uint64_t>(other.winId()),
                                       WindowMessage{win::kMessageCommand, win::kCommandRestart, 0}));
    EXPECT_TRUE(spinUntil([&] { return !got.empty(); }));
    EXPECT_EQ(got, (std::vector<WindowMessage>{{win::kMessageCommand, win::kCommandRestart, 0}}));

    // Gone with its link: nothing is delivered afterwards, not even what was
    // already queued.
    got.clear();
    ASSERT_TRUE(win::postWindowMessage(static_cast<std::uint64_t>(other.winId()),
                                       WindowMessage{win::kMessageCommand, win::kCommandEscape, 0}));
    QCoreApplication::processEvents();
    link.reset();
    spinUntil([] { return false; });
    EXPECT_TRUE(got.empty());
}

TEST_F(DisplayLinkWindowTest, HandlerMayDeleteItsLink) {
    std::unique_ptr<DisplayLink> link;
    int calls = 0;
    link = std::make_unique<DisplayLink>(embedding_, [&](const WindowMessage&) {
        ++calls;
        link.reset();  // as stop() on Esc does
    });
    ASSERT_TRUE(win::postWindowMessage(embedding_, WindowMessage{win::kMessageCommand, win::kCommandEscape, 0}));
    ASSERT_TRUE(win::postWindowMessage(embedding_, WindowMessage{win::kMessageCommand, win::kCommandEscape, 0}));
    EXPECT_TRUE(spinUntil([&] { return link == nullptr; }));
    spinUntil([] { return false; });
    EXPECT_EQ(calls, 1);
}

TEST_F(DisplayLinkWindowTest, PostFindsTheDisplayWindowBelowTheWidget) {
    const WindowMessage pulse{win::kMessagePulse, 0x2000, 180};
    // No child yet.
    EXPECT_EQ(DisplayLink::displayWindow(embedding_), 0u);
    EXPECT_FALSE(DisplayLink::post(embedding_, pulse));

    // A window of another class is not the display.
    const Window plain = makeChild(false);
    EXPECT_EQ(DisplayLink::displayWindow(embedding_), 0u);
    EXPECT_FALSE(DisplayLink::post(embedding_, pulse));

    const Window display = makeChild(true);
    EXPECT_EQ(DisplayLink::displayWindow(embedding_), display);
    EXPECT_TRUE(DisplayLink::post(embedding_, pulse));
    EXPECT_TRUE(DisplayLink::post(embedding_, WindowMessage{win::kMessageReloadSettings, 0, 0}));
    EXPECT_TRUE(DisplayLink::post(embedding_, WindowMessage{win::kMessageClose, 0, 0}));
    const auto messages = received();
    ASSERT_EQ(messages.size(), 3u);
    for (const auto& [window, message] : messages) EXPECT_EQ(window, display);
    EXPECT_EQ(messages[0].second, pulse);
    EXPECT_EQ(messages[1].second.message, win::kMessageReloadSettings);
    EXPECT_EQ(messages[2].second.message, win::kMessageClose);

    // The display exits: nothing to post to, and no X error ends us.
    XDestroyWindow(x_, display);
    XSync(x_, False);
    EXPECT_FALSE(DisplayLink::post(embedding_, pulse));
    XDestroyWindow(x_, plain);
    XSync(x_, False);
}

}  // namespace
}  // namespace zelmorvant::launcher
