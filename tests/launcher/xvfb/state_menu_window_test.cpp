// The State menu with the real emulator as the child, on an X server (Xvfb,
// from ctest through xvfb-run): the launcher runs in this process, the demo
// cartridge in the child's display window embedded in it. Saving a slot
// through the menu makes the child write the slot file at its next refresh;
// the menu then shows that file's thumbnail; loading it through the menu
// makes the child load it.

// The machine headers before Qt's: its keyword macros must not meet them.
#include "session/machine_state.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QWidgetAction>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/launcher.h"
#include "launcher/launcher_test_support.h"
#include "launcher/main_window.h"
#include "support/x_server.h"

// Xlib last: its macros (None, Bool, Status) must not meet other headers.
#include <X11/Xlib.h>

namespace zelmorvant::launcher {
namespace {

namespace fs = std::filesystem;
using testing::ScratchFolder;
using testing::SettingsFileScope;

// Runs Qt's event loop until done() or the time is up.
bool spinUntil(const std::function<bool()>& done, int milliseconds) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < milliseconds) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return done();
}

std::string readLog(const fs::path& file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The X window's name.
std::string windowName(std::uint64_t window) {
    ::Display* x = XOpenDisplay(nullptr);
    if (x == nullptr) return {};
    char* name = nullptr;
    std::string text;
    if (XFetchName(x, static_cast<Window>(window), &name) != 0 && name != nullptr) text = name;
    if (name != nullptr) XFree(name);
    XCloseDisplay(x);
    return text;
}

QAction* command(QMenu* menu, int id) {
    for (QAction* slot : menu->actions()) {
        if (QMenu* sub = slot->menu()) {
            for (QAction* action : sub->actions()) {
                if (action->menu() == nullptr && !action->isSeparator() && action->data().toInt() == id) return action;
            }
        }
    }
    return nullptr;
}

// Opens the menu as the user does (its aboutToShow reads the slots) and closes it.
QMenu* open(MainWindow& window) {
    QMenu* menu = window.stateMenu();
    if (menu == nullptr) return nullptr;
    menu->popup(window.mapToGlobal(QPoint(0, 0)));
    QCoreApplication::processEvents();
    menu->hide();
    QCoreApplication::processEvents();
    return menu;
}

TEST(StateMenuWindow, SavesAndLoadsASlotOfTheRunningGame) {
    ASSERT_NO_FATAL_FAILURE(zelmorvant::testing::requireXServer());
    ScratchFolder scratch("state-menu-window");
    SettingsFileScope settingsFile(scratch.path() / "windows.ini");
    LauncherContext context;
    context.executable = ZELMORVANT_BINARY;
    context.folder = scratch.path() / "sessions";
    context.settings.audioEnabled = false;
    context.settings.fpsLog = false;
    Launcher launcher(context);
    ASSERT_TRUE(launcher.createMainWindow());
    MainWindow& window = *launcher.mainWindow();
    window.show();

    const fs::path cartridge = ZELMORVANT_DEMO_CARTRIDGE;
    std::ifstream in(cartridge, std::ios::binary);
    ImageIdentity identity;
    ASSERT_TRUE(identifyImageStream(in, identity));
    const fs::path slotFile = stateSlotPath(context.folder, identity, 3);
    const fs::path log = context.folder / "session.log";

    // Before a game runs nothing can be chosen.
    QMenu* menu = open(window);
    ASSERT_NE(menu, nullptr);
    ASSERT_NE(command(menu, commands::kSaveState + 3), nullptr);
    EXPECT_FALSE(command(menu, commands::kSaveState + 3)->isEnabled());

    launcher.launchRom(cartridge);
    ASSERT_TRUE(launcher.childRunning());
    ASSERT_TRUE(spinUntil([&] { return window.displayWindow() != 0 || !launcher.childRunning(); }, 30000) &&
                window.displayWindow() != 0)
        << readLog(log);
    // Let the demo draw its title screen, so the thumbnail is a picture.
    spinUntil([] { return false; }, 1500);

    menu = open(window);
    QAction* save = command(menu, commands::kSaveState + 3);
    ASSERT_NE(save, nullptr);
    ASSERT_TRUE(save->isEnabled());
    EXPECT_FALSE(command(menu, commands::kLoadState + 3)->isEnabled());
    save->trigger();
    // The title line says so, as for the window's own key (an embedded
    // display puts it on the window it is embedded in).
    const std::uint64_t display = window.embedWindowId();
    std::string title;
    EXPECT_TRUE(
        spinUntil([&] { return (title = windowName(display)).find("State 3 saved") != std::string::npos; }, 20000))
        << title;
    ASSERT_TRUE(spinUntil([&] { return fs::exists(slotFile); }, 20000)) << readLog(log);

    // The menu shows the new file, with the thumbnail the child wrote.
    StateHeader header;
    std::string error;
    ASSERT_TRUE(readStateHeader(slotFile, header, error)) << error;
    EXPECT_NE(std::count(header.thumbnail.begin(), header.thumbnail.end(), header.thumbnail[0]),
              static_cast<std::ptrdiff_t>(header.thumbnail.size()))
        << "the demo's picture is not one flat colour";
    menu = open(window);
    QMenu* slot = menu->actions().at(3)->menu();
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->title().toStdString().find("empty"), std::string::npos);
    QImage shown;
    for (QAction* action : slot->actions()) {
        if (auto* preview = qobject_cast<QWidgetAction*>(action)) {
            shown = qobject_cast<QLabel*>(preview->defaultWidget())->pixmap().toImage();
        }
    }
    ASSERT_EQ(shown.size(), QSize(240, 160));
    shown = shown.convertToFormat(QImage::Format_RGB16);
    for (int y = 0; y < 160; ++y) {
        const auto* line = reinterpret_cast<const std::uint16_t*>(shown.constScanLine(y));
        ASSERT_TRUE(std::equal(line, line + 240, header.thumbnail.begin() + y * 240)) << "line " << y;
    }

    // Loading it through the menu.
    QAction* load = command(menu, commands::kLoadState + 3);
    ASSERT_NE(load, nullptr);
    ASSERT_TRUE(load->isEnabled());
    load->trigger();
    EXPECT_TRUE(
        spinUntil([&] { return (title = windowName(display)).find("State 3 loaded") != std::string::npos; }, 20000))
        << title;

    // The session's log (written out when it ends) has both, for that file.
    launcher.stop();
    ASSERT_TRUE(spinUntil([&] { return readLog(log).find("Execution finished after") != std::string::npos; }, 20000))
        << readLog(log);
    const std::string relative = fs::relative(slotFile, context.folder).string();
    const std::string text = readLog(log);
    EXPECT_NE(text.find("[State] Saved " + relative), std::string::npos) << text;
    EXPECT_NE(text.find("[State] Loaded " + relative), std::string::npos) << text;
    EXPECT_EQ(text.find("[Error]"), std::string::npos) << text;
    launcher.destroyMainWindow();
}

}  // namespace
}  // namespace zelmorvant::launcher
