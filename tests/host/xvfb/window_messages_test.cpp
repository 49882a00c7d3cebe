// The window messages between a launcher and the embedded display, on a
// real X server (Xvfb, started by ctest through xvfb-run). The test stands
// in for the launcher: it creates the parent window on its own Xlib
// connection, so the display's commands (sent with no event mask, to the
// window's creator) arrive on that connection, where the test reads them.

#include <SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "host/display.h"
#include "host/window_messages.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/x_server.h"

// Xlib last: its macros (None, Bool, Status) must not meet other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "support/sdl_x11_window.h"

namespace zelmorvant::win {
// Readable failure output.
static void PrintTo(const WindowMessage& m, std::ostream* out) {
    *out << "{message 0x" << std::hex << m.message << ", wParam 0x" << m.wParam << ", lParam " << std::dec << m.lParam
         << "}";
}
}  // namespace zelmorvant::win

namespace zelmorvant {
namespace {

using win::WindowMessage;

constexpr std::uint32_t kCtrl = 0x11;
constexpr std::uint32_t kReturn = 0x0D;
constexpr std::uint32_t kEscape = 0x1B;
constexpr std::uint32_t kF11 = 0x7A;

// Win32 key flags, written out: repeat count 1, Alt (bit 29), previously
// down (bit 30), released (bit 31).
constexpr std::int64_t kPress = 0x00000001;
constexpr std::int64_t kRepeat = 0x40000001;
constexpr std::int64_t kAltPress = 0x20000001;
constexpr std::int64_t kRelease = static_cast<std::int32_t>(0xC0000001u);
constexpr std::int64_t kAltRelease = static_cast<std::int32_t>(0xE0000001u);

using testing::x11WindowOf;

class WindowMessagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(testing::requireXServer());
        setenv("SDL_VIDEODRIVER", "x11", 1);
        x_ = XOpenDisplay(nullptr);
        ASSERT_NE(x_, nullptr);
        atom_ = XInternAtom(x_, win::kWindowMessageAtom, False);
        const int screen = DefaultScreen(x_);
        parent_ = XCreateSimpleWindow(x_, RootWindow(x_, screen), 10, 10, 700, 400, 0, BlackPixel(x_, screen),
                                      BlackPixel(x_, screen));
        XMapWindow(x_, parent_);
        XSync(x_, False);
    }

    void TearDown() override {
        display_.reset();
        if (x_ != nullptr) {
            XDestroyWindow(x_, parent_);
            XCloseDisplay(x_);
        }
    }

    // The display embedded in the parent, on a clock the test moves.
    Display& startDisplay() {
        DisplaySetup setup;
        setup.parentWindow = parent_;
        setup.plainRendererForced = true;
        display_ = std::make_unique<Display>(setup);
        display_->setMillisecondClock([this] { return now_; });
        EXPECT_TRUE(display_->init("messages"));
        EXPECT_TRUE(display_->embedded());
        child_ = x11WindowOf(display_->sdlWindow());
        pump(4);
        std::uint32_t mask;
        while (display_->takeQueuedMask(mask)) {
        }
        return *display_;
    }

    // One pass of the session loop: the clock moves on 1 ms so the display
    // pumps its messages again.
    void pump(int passes = 1) {
        for (int i = 0; i < passes && display_->isOpen(); ++i) {
            ++now_;
            display_->processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Pumps until the display queues a mask (or about two seconds pass).
    std::optional<std::uint32_t> nextMask() {
        std::uint32_t mask = 0;
        for (int i = 0; i < 400; ++i) {
            if (display_->takeQueuedMask(mask)) return mask;
            pump();
        }
        return std::nullopt;
    }

    void post(const WindowMessage& message) { ASSERT_TRUE(win::postWindowMessage(child_, message)); }
    void postKey(std::uint32_t message, std::uint32_t key, std::int64_t flags) {
        post(WindowMessage{message, key, flags});
    }

    // The commands the display sent to the parent so far (after pumping the
    // display a little so that what was posted is handled and sent).
    std::vector<WindowMessage> commandsAtParent(int passes = 20) {
        pump(passes);
        XSync(x_, False);
        std::vector<WindowMessage> commands;
        while (XPending(x_) > 0) {
            XEvent event;
            XNextEvent(x_, &event);
            if (event.type != ClientMessage || event.xclient.message_type != atom_) continue;
            EXPECT_EQ(event.xclient.window, parent_);
            EXPECT_EQ(event.xclient.format, 32);
            commands.push_back(win::windowMessageFromWords(static_cast<std::uint32_t>(event.xclient.data.l[0]),
                                                           static_cast<std::uint32_t>(event.xclient.data.l[1]),
                                                           static_cast<std::uint32_t>(event.xclient.data.l[2])));
        }
        return commands;
    }

    static WindowMessage command(std::uint32_t id) { return WindowMessage{win::kMessageCommand, id, 0}; }

    zelmorvant::testing::TempDir scratch_{"zv-messages"};
    std::filesystem::path settingsFile_ = scratch_.path() / "windows.ini";
    zelmorvant::testing::ScopedEnv settingsEnv_{"ZELMORVANT_SETTINGS_PATH", settingsFile_.string()};
    ::Display* x_ = nullptr;
    Atom atom_ = 0;
    Window parent_ = 0;
    std::uint64_t child_ = 0;
    std::uint64_t now_ = 1000;
    std::unique_ptr<Display> display_;
};

TEST_F(WindowMessagesTest, FindsTheDisplayWindowByItsClass) {
    // A plain sibling made first does not count.
    const int screen = DefaultScreen(x_);
    const Window other =
        XCreateSimpleWindow(x_, parent_, 0, 0, 50, 50, 0, BlackPixel(x_, screen), BlackPixel(x_, screen));
    XMapWindow(x_, other);
    XSync(x_, False);
    EXPECT_EQ(win::findDisplayWindow(parent_), 0u);

    startDisplay();
    ASSERT_NE(child_, 0u);
    EXPECT_EQ(win::findDisplayWindow(parent_), child_);
    XClassHint hint{};
    ASSERT_NE(XGetClassHint(x_, child_, &hint), 0);
    EXPECT_STREQ(hint.res_class, "ZelmorvantDisplayClass");
    XFree(hint.res_name);
    XFree(hint.res_class);

    // Stale or missing windows: nothing found, nothing posted, and the
    // process lives on (BadWindow is caught).
    EXPECT_EQ(win::findDisplayWindow(0x3FFFFF), 0u);
    EXPECT_EQ(win::findDisplayWindow(0), 0u);
    EXPECT_FALSE(win::postWindowMessage(0x3FFFFF, WindowMessage{win::kMessageReloadSettings, 0, 0}));
    EXPECT_FALSE(win::postWindowMessage(0, WindowMessage{win::kMessageReloadSettings, 0, 0}));
    EXPECT_NE(win::windowMessageAtom(), 0u);
    EXPECT_EQ(win::windowMessageAtom(), atom_);
    XDestroyWindow(x_, other);
}

TEST_F(WindowMessagesTest, PulseHoldsTheButtonsForTheGivenTime) {
    struct Case {
        const char* name;
        std::uint32_t mask;
        std::int64_t durationMs;
        std::uint64_t heldMs;
    };
    const Case cases[] = {
        {"300 ms", 0x2000, 300, 300},
        {"0 ms counts as 180", 0x1000, 0, 180},
        {"negative counts as 180", 0x0800, -5, 180},
        {"two buttons, 1500 ms", 0x4000 | 0x0800, 1500, 1500},
    };
    startDisplay();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        post(WindowMessage{win::kMessagePulse, c.mask, c.durationMs});
        const auto press = nextMask();
        ASSERT_TRUE(press.has_value());
        EXPECT_EQ(*press, c.mask);
        // The pulse began at the pass that handled the message.
        const std::uint64_t start = now_;
        now_ = start + c.heldMs - 2;
        pump();
        std::uint32_t mask = 0;
        EXPECT_FALSE(display_->takeQueuedMask(mask)) << "released early: " << mask;
        EXPECT_EQ(display_->currentMask(), c.mask);
        now_ = start + c.heldMs - 1;  // pump() adds the last millisecond
        pump();
        ASSERT_TRUE(display_->takeQueuedMask(mask));
        EXPECT_EQ(mask, 0u);
    }
}

TEST_F(WindowMessagesTest, ForwardedKeysPressAndReleaseButtons) {
    startDisplay();
    postKey(win::kMessageKeyDown, 'Z', kPress);
    EXPECT_EQ(nextMask(), 0x10u);
    // Auto-repeat changes nothing; Down joins in.
    postKey(win::kMessageKeyDown, 'Z', kRepeat);
    postKey(win::kMessageKeyDown, 0x28, kPress);
    EXPECT_EQ(nextMask(), 0x12u);
    postKey(win::kMessageKeyUp, 'Z', kRelease);
    EXPECT_EQ(nextMask(), 0x02u);
    postKey(win::kMessageKeyUp, 0x28, kRelease);
    EXPECT_EQ(nextMask(), 0x00u);
    // With Alt held (the system variants) a button key still works.
    postKey(win::kMessageSysKeyDown, 'X', kAltPress);
    EXPECT_EQ(nextMask(), 0x20u);
    postKey(win::kMessageSysKeyUp, 'X', kAltRelease);
    EXPECT_EQ(nextMask(), 0x00u);
    EXPECT_TRUE(commandsAtParent().empty());
}

TEST_F(WindowMessagesTest, CloseMessageClosesTheDisplay) {
    startDisplay();
    post(WindowMessage{win::kMessageClose, 0, 0});
    for (int i = 0; i < 200 && display_->isOpen(); ++i) pump();
    EXPECT_FALSE(display_->isOpen());
}

TEST_F(WindowMessagesTest, ReloadMessageRereadsTheSettingsFile) {
    Display& d = startDisplay();
    // Defaults: 3:2 in a 700 x 400 client, "M" is no button.
    EXPECT_EQ(d.lcdRect(), (LcdRect{50, 0, 600, 400}));

    // Written by hand, as another program would: 4:3, and slot 4 (the A
    // button, 0x10) on "M".
    std::ofstream(settingsFile_) << "[video]\naspect=1\n[keyboard]\n4=77\n";
    postKey(win::kMessageKeyDown, 'M', kPress);
    pump(20);
    EXPECT_EQ(d.currentMask(), 0u);
    postKey(win::kMessageKeyUp, 'M', kRelease);

    post(WindowMessage{win::kMessageReloadSettings, 0, 0});
    for (int i = 0; i < 200 && d.viewSettings().aspect != AspectMode::Ratio4x3; ++i) pump();
    EXPECT_EQ(d.viewSettings().aspect, AspectMode::Ratio4x3);
    // Laid out again: the height fills, the width is 4/3 of it.
    EXPECT_EQ(d.lcdRect(), (LcdRect{83, 0, 533, 400}));
    postKey(win::kMessageKeyDown, 'M', kPress);
    EXPECT_EQ(nextMask(), 0x10u);
}

struct CommandCase {
    const char* name;
    std::vector<WindowMessage> keys;  // forwarded to the display in order
    std::vector<std::uint32_t> commands;
};

TEST_F(WindowMessagesTest, CommandKeysGoToTheParentOnTheFirstPressOnly) {
    using win::kMessageKeyDown;
    using win::kMessageKeyUp;
    using win::kMessageSysKeyDown;
    using win::kMessageSysKeyUp;
    const std::vector<CommandCase> cases = {
        {"Ctrl+O",
         {{kMessageKeyDown, kCtrl, kPress},
          {kMessageKeyDown, 'O', kPress},
          {kMessageKeyDown, 'O', kRepeat},
          {kMessageKeyUp, 'O', kRelease},
          {kMessageKeyUp, kCtrl, kRelease}},
         {win::kCommandOpen}},
        {"Ctrl+R",
         {{kMessageKeyDown, kCtrl, kPress},
          {kMessageKeyDown, 'R', kPress},
          {kMessageKeyDown, 'R', kRepeat},
          {kMessageKeyUp, 'R', kRelease},
          {kMessageKeyUp, kCtrl, kRelease}},
         {win::kCommandRestart}},
        {"O and R without Ctrl are plain keys",
         {{kMessageKeyDown, 'O', kPress},
          {kMessageKeyUp, 'O', kRelease},
          {kMessageKeyDown, 'R', kPress},
          {kMessageKeyUp, 'R', kRelease}},
         {}},
        {"Ctrl released before O",
         {{kMessageKeyDown, kCtrl, kPress},
          {kMessageKeyUp, kCtrl, kRelease},
          {kMessageKeyDown, 'O', kPress},
          {kMessageKeyUp, 'O', kRelease}},
         {}},
        {"F11",
         {{kMessageKeyDown, kF11, kPress}, {kMessageKeyDown, kF11, kRepeat}, {kMessageKeyUp, kF11, kRelease}},
         {win::kCommandFullscreen}},
        {"Ctrl+F11",
         {{kMessageKeyDown, kCtrl, kPress},
          {kMessageKeyDown, kF11, kPress},
          {kMessageKeyUp, kF11, kRelease},
          {kMessageKeyUp, kCtrl, kRelease}},
         {win::kCommandFullscreen}},
        {"Alt+Enter",
         {{kMessageSysKeyDown, kReturn, kAltPress},
          {kMessageSysKeyDown, kReturn, kAltPress | kRepeat},
          {kMessageSysKeyUp, kReturn, kAltRelease}},
         {win::kCommandFullscreen}},
        {"Esc",
         {{kMessageKeyDown, kEscape, kPress}, {kMessageKeyDown, kEscape, kRepeat}, {kMessageKeyUp, kEscape, kRelease}},
         {win::kCommandEscape}},
        {"every command in turn",
         {{kMessageKeyDown, kCtrl, kPress},
          {kMessageKeyDown, 'O', kPress},
          {kMessageKeyUp, 'O', kRelease},
          {kMessageKeyDown, 'R', kPress},
          {kMessageKeyUp, 'R', kRelease},
          {kMessageKeyUp, kCtrl, kRelease},
          {kMessageKeyDown, kF11, kPress},
          {kMessageKeyUp, kF11, kRelease},
          {kMessageKeyDown, kEscape, kPress},
          {kMessageKeyUp, kEscape, kRelease}},
         {win::kCommandOpen, win::kCommandRestart, win::kCommandFullscreen, win::kCommandEscape}},
    };
    Display& d = startDisplay();
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const WindowMessage& key : c.keys) post(key);
        std::vector<WindowMessage> want;
        for (std::uint32_t id : c.commands) want.push_back(command(id));
        EXPECT_EQ(commandsAtParent(), want);
        // The launcher decides: the display neither closes nor goes
        // fullscreen by itself, and no command key pressed a button.
        EXPECT_TRUE(d.isOpen());
        EXPECT_FALSE(d.isFullscreen());
        std::uint32_t mask = 0;
        while (d.takeQueuedMask(mask)) EXPECT_NE(mask & 0x100u, 0x100u) << "Enter reached the guest";
        EXPECT_EQ(d.currentMask(), 0u);
    }
}

// Real key presses in the display window (XTEST through xdotool, the focus
// on the display), as a user at the keyboard would make them.
TEST_F(WindowMessagesTest, TypedCommandKeysReachTheParent) {
    startDisplay();
    const std::string id = std::to_string(child_);
    ASSERT_EQ(std::system(("xdotool windowfocus --sync " + id).c_str()), 0);
    pump(20);
    commandsAtParent();
    struct Typed {
        const char* keys;
        std::uint32_t command;
    };
    for (const Typed& t : {Typed{"ctrl+o", win::kCommandOpen}, Typed{"ctrl+r", win::kCommandRestart},
                           Typed{"F11", win::kCommandFullscreen}, Typed{"alt+Return", win::kCommandFullscreen},
                           Typed{"Escape", win::kCommandEscape}}) {
        SCOPED_TRACE(t.keys);
        ASSERT_EQ(std::system((std::string("xdotool key --clearmodifiers ") + t.keys).c_str()), 0);
        std::vector<WindowMessage> got;
        for (int i = 0; i < 10 && got.empty(); ++i) got = commandsAtParent();
        EXPECT_EQ(got, std::vector<WindowMessage>{command(t.command)});
    }
    EXPECT_TRUE(display_->isOpen());
}

}  // namespace
}  // namespace zelmorvant
