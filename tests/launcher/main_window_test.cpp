// The launcher's main window on Qt's offscreen platform: menus in every
// language, the command table, the child's argument vector, working folder
// and log, the 200 ms child watch, stop, shortcuts, drag and drop,
// fullscreen, the failures and their message boxes, and the recent list.
//
// The child is a stand-in: a shell script written here that records its
// arguments, working folder and standard input in its folder and then
// exits, sleeps, or sleeps ignoring SIGTERM, as a file there tells it.

#include "launcher/main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDropEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <SDL.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/dialogs.h"
#include "launcher/embedded_display.h"
#include "launcher/launcher.h"
#include "launcher/launcher_art.h"
#include "launcher/launcher_test_support.h"
#include "launcher/settings_window.h"
#include "launcher/ui_text.h"
#include "session/cart_language.h"
#include "session/emulator_command_line.h"
#include "support/read_only_folder.h"

namespace zelmorvant::launcher {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::ScratchFolder;
using testing::SettingsFileScope;
using testing::writeFile;

constexpr std::uint64_t kFakeDisplay = 0x5150;

// The script runs in the sessions folder and reads its mode from fake-child-mode there. "hang"
// ignores SIGTERM, "exit N" exits with N, and any other mode sleeps 60 s through exec, so the pid
// stays the one the launcher started. It records the real path of its standard input, its physical
// working folder, and every argument including $0, one per line. Arguments go to argv.tmp first
// and are then renamed, so a reader waiting for argv.txt never sees a half-written file.
constexpr const char* kFakeChild = R"(#!/bin/sh
mode=$(cat fake-child-mode 2>/dev/null)
case "$mode" in hang) trap '' TERM ;; esac
echo 'fake emulator on stdout'
echo 'fake emulator on stderr' >&2
readlink /proc/self/fd/0 | tr -d '\n' > stdin.txt
pwd -P | tr -d '\n' > cwd.txt
for argument in "$0" "$@"; do printf '%s\n' "$argument"; done > argv.tmp
mv argv.tmp argv.txt
case "$mode" in "exit "*) exit ${mode#exit } ;; esac
exec sleep 60
)";

// Shown holds one message-box call caught by the dialog hook: its icon, title and text, in the
// order shown.
struct Shown {
    QMessageBox::Icon icon;
    QString title;
    QString text;
};

// Splits on newlines with getline, so a trailing newline adds no empty last element: "a\nb\n"
// gives {"a", "b"}.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Menu texts double an ampersand to show a literal one. Undoing that lets them be compared with
// plain strings: "beta && co.rom" becomes "beta & co.rom".
QString unescape(QString text) { return text.replace(QStringLiteral("&&"), QStringLiteral("&")); }

std::string u8(const QString& text) { return text.toStdString(); }

// One line per entry: "id text", "id* text" when checked, "-" for a
// separator, ">title" for a submenu whose entries follow indented.
std::vector<std::string> describe(const QMenu* menu, const std::string& indent = "") {
    // Recursion adds two spaces of indent per submenu level. The id is the action's data read as
    // an int, and an action without data reads as 0.
    std::vector<std::string> out;
    for (QAction* action : menu->actions()) {
        if (action->isSeparator()) {
            out.push_back(indent + "-");
        } else if (QMenu* sub = action->menu()) {
            out.push_back(indent + ">" + u8(unescape(sub->title())));
            for (auto& line : describe(sub, indent + "  ")) out.push_back(line);
        } else {
            out.push_back(indent + std::to_string(action->data().toInt()) + (action->isChecked() ? "* " : " ") +
                          u8(unescape(action->text())));
        }
    }
    return out;
}

// Counts the events of one type that reach the objects it watches.
class EventCounter : public QObject {
public:
    // The count is owned by the caller and must outlive every object this filter is installed on.
    EventCounter(QEvent::Type type, int* count) : type_(type), count_(count) {}
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == type_) ++*count_;
        // Returning false lets each event go on to the watched object, so counting paints does not
        // stop any painting.
        return false;
    }

private:
    QEvent::Type type_;
    int* count_;
};

class LauncherMain : public ::testing::Test {
protected:
    // Each test gets a private settings file, an executable shell script, and a sessions folder
    // inside its scratch directory. Dialogs and display messages go to recording hooks, so nothing
    // blocks on a real dialog and every call can be checked afterwards.
    void SetUp() override {
        // The settings path is redirected before any window exists, so both the load at start and
        // every save use windows.ini in the scratch directory.
        settingsScope_ = std::make_unique<SettingsFileScope>(scratch_.path() / "windows.ini");
        fs::create_directories(scratch_.path() / "bin");
        fs::create_directories(roms());
        fakeChild_ = scratch_.path() / "bin" / "fake-zelmorvant";
        writeFile(fakeChild_, kFakeChild);
        // owner_all gives the owner read, write and execute, which exec needs to start the script.
        fs::permissions(fakeChild_, fs::perms::owner_all);
        executable = fakeChild_;
        folder = scratch_.path() / "bin" / "sessions";
        settings = {};
        activeRomPath.clear();
        // Every message box is recorded and answered Ok at once, so a test never waits for a user.
        dialogHooks().message = [this](QWidget*, QMessageBox::Icon icon, const QString& title, const QString& text,
                                       QMessageBox::StandardButtons, QMessageBox::StandardButton) {
            shown_.push_back({icon, title, text});
            return QMessageBox::Ok;
        };
        // The open-file hook records the start folder and filter it was given and returns answer_.
        // An empty answer_ is treated by the tests as a cancelled dialog.
        dialogHooks().openFiles = [this](QWidget*, const QString&, const QString& directory, const QString& filter,
                                         bool) {
            openDialogs_.push_back({directory, filter});
            return answer_;
        };
        // A display is found only while display_ is non-zero and the window has an embed id. Tests
        // set display_ to kFakeDisplay to play a running game's embedded display.
        displayHooks().find = [this](std::uint64_t embed) { return embed != 0 ? display_ : 0; };
        // Every posted message is recorded whatever its target. Success is reported only for
        // kFakeDisplay, so posts made while no display exists fail.
        displayHooks().post = [this](std::uint64_t target, const win::WindowMessage& message) {
            posted_.push_back(message);
            return target == kFakeDisplay;
        };
        displayHooks().resize = [](std::uint64_t, int, int) {};
    }

    void TearDown() override {
        // The window is destroyed while the hooks still point at this fixture. Only then are the
        // defaults restored, so the next test starts clean.
        launcher_.destroyMainWindow();
        resetDialogHooks();
        resetDisplayHooks();
    }

    MainWindow* window() const { return launcher_.mainWindow(); }

    QMenu* topMenu(int index) {
        const auto actions = window()->menuBar()->actions();
        // Returns null for an index past the last menu of the menu bar.
        return index < actions.size() ? actions[index]->menu() : nullptr;
    }

    QAction* findAction(int id) {
        // Searches every action below the menu bar, submenus included. Separators and submenu
        // entries are skipped because their data would also read as 0.
        for (QAction* action : window()->menuBar()->findChildren<QAction*>()) {
            if (!action->isSeparator() && action->menu() == nullptr && action->data().toInt() == id) return action;
        }
        return nullptr;
    }

    // Every menu as describe() lists it, each one's title first.
    std::vector<std::string> actualMenus() const;

    void start() {
        // Messages shown while the window was being created are dropped, so tests count only what
        // their own steps cause.
        ASSERT_TRUE(launcher_.createMainWindow());
        ASSERT_NE(window(), nullptr);
        shown_.clear();
    }

    fs::path roms() const { return scratch_.path() / "roms"; }

    fs::path rom(const std::string& name) {
        const fs::path path = roms() / name;
        // 4096 'R' bytes followed by the name give each cartridge a real, distinct content.
        writeFile(path, std::string(4096, 'R') + name);
        return path;
    }

    // The mode file goes into the sessions folder because that is the child's working folder,
    // where the script reads it.
    void childMode(const std::string& mode) { writeFile(folder / "fake-child-mode", mode); }

    // The arguments of the child started last (after it wrote them).
    std::vector<std::string> childArguments() {
        // Waits up to 10 s while Qt events keep running. Because the script renames the file into
        // place, its existence means the argument list is complete.
        const fs::path file = folder / "argv.txt";
        const bool written = QTest::qWaitFor([&] { return fs::exists(file); }, 10000);
        EXPECT_TRUE(written) << "the child did not start";
        return lines(readFile(file));
    }

    // Launches and waits for the child to write its arguments.
    std::vector<std::string> launchAndRead(const fs::path& path) {
        std::error_code ignored;
        // An argv.txt left by an earlier child is removed first, so the wait below can only
        // succeed on the new child's file.
        fs::remove(folder / "argv.txt", ignored);
        launcher_.launchRom(path);
        EXPECT_TRUE(launcher_.childRunning()) << path;
        // A failed launch returns an empty list at once, instead of spending 10 s waiting for a
        // file that will never come.
        return launcher_.childRunning() ? childArguments() : std::vector<std::string>{};
    }

    std::vector<std::string> postedOf(std::uint32_t message) const {
        std::vector<std::string> out;
        for (const auto& m : posted_) {
            // Each matching message becomes "wParam/lParam"; a pulse posted with 8192 and 180
            // reads "8192/180".
            if (m.message == message) out.push_back(std::to_string(m.wParam) + "/" + std::to_string(m.lParam));
        }
        return out;
    }

    LauncherContext context_;
    // launcher_ is built from context_, so context_ must stay declared first. The reference
    // members below alias fields of the context, so a test that writes settings changes what the
    // launcher sees.
    Launcher launcher_{context_};
    win::FrontendSettings& settings = context_.settings;
    win::InputManager& input = context_.input;
    ChildProcess& process = context_.process;
    fs::path& executable = context_.executable;
    fs::path& folder = context_.folder;
    fs::path& activeRomPath = context_.activeRomPath;
    ScratchFolder scratch_{"launcher-main"};
    std::unique_ptr<SettingsFileScope> settingsScope_;
    fs::path fakeChild_;
    std::vector<Shown> shown_;
    std::vector<std::pair<QString, QString>> openDialogs_;
    QStringList answer_;
    std::uint64_t display_ = 0;
    std::vector<win::WindowMessage> posted_;
};

// ---------------------------------------------------------------------------
// The window and its menus

TEST_F(LauncherMain, WindowTitleSizeIconAndPictures) {
    // Text 30 in language 0 is the idle window title. The 1024×768 native host widget is the area
    // the child embeds into.
    start();
    EXPECT_EQ(window()->windowTitle(), QString::fromUtf8(uiText(0, 30)));
    EXPECT_EQ(window()->host()->size(), QSize(1024, 768));
    EXPECT_TRUE(window()->acceptDrops());
    EXPECT_TRUE(window()->host()->testAttribute(Qt::WA_NativeWindow));
    EXPECT_NE(window()->embedWindowId(), 0u);
    EXPECT_FALSE(window()->windowIcon().isNull());
    EXPECT_EQ(logoImage().size(), QSize(2172, 724));
    EXPECT_EQ(symbolImage().size(), QSize(256, 256));
    // Both pictures are drawn, not empty: the symbol's middle is lit.
    const QColor middle = symbolImage().pixelColor(128, 128);
    // An alpha above 200 and a blue above 120 at the centre show the symbol was drawn rather than
    // left transparent.
    EXPECT_GT(middle.alpha(), 200);
    EXPECT_GT(middle.blue(), 120);
    // The status line names the sessions folder once at start.
    EXPECT_TRUE(launcher_.statusText().contains(fromPath(folder))) << u8(launcher_.statusText());
    // The sessions folder is created at start, before any launch.
    EXPECT_TRUE(fs::is_directory(folder));
}

TEST_F(LauncherMain, PicturesBesideTheExecutableReplaceTheDrawnOnes) {
    // The assets folder sits beside the executable. The logo file has the expected 2172×724 size,
    // while the symbol file is 100×100.
    fs::create_directories(fakeChild_.parent_path() / "assets");
    QImage logo(2172, 724, QImage::Format_ARGB32);
    logo.fill(QColor(1, 2, 3));
    ASSERT_TRUE(logo.save(fromPath(fakeChild_.parent_path() / "assets" / "zelmorvant-logo.png")));
    QImage wrongSize(100, 100, QImage::Format_ARGB32);
    wrongSize.fill(QColor(9, 9, 9));
    ASSERT_TRUE(wrongSize.save(fromPath(fakeChild_.parent_path() / "assets" / "zelmorvant-symbol.png")));
    start();
    // The sampled logo pixel has the file's fill colour, so the file replaced the drawn logo.
    EXPECT_EQ(logoImage().pixelColor(1000, 300), QColor(1, 2, 3));
    // A picture of the wrong size is not taken.
    EXPECT_EQ(symbolImage().size(), QSize(256, 256));
    EXPECT_NE(symbolImage().pixelColor(128, 128), QColor(9, 9, 9));
}

TEST_F(LauncherMain, LogoScreenPlacementAndColours) {
    // Every expected rectangle fits x = (W − w)/2 and y = (H − h)/2 − 28, clamped at 0. For
    // example, 1600×1200 gives a width of 1344, capped at 960, a height of 320, x = 320 and y =
    // 440 − 28 = 412. At 300×100 the height from the width would be 84, above 0.6 × 100 = 60, so
    // the height is 60, the width 180, and y = 20 − 28 = −8, clamped to 0.
    struct Case {
        int width, height;
        QRect expected;
    } cases[] = {
        // 0.84 x 1024 = 860 wide, a third of that high.
        {1024, 768, QRect(82, 213, 860, 286)},
        // Wide: capped at 960.
        {1600, 1200, QRect(320, 412, 960, 320)},
        // Low: 0.6 x height, width following; the top never above 0.
        {2000, 500, QRect(550, 72, 900, 300)},
        {300, 100, QRect(60, 0, 180, 60)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(logoRect(c.width, c.height, QSize(2172, 724)), c.expected) << c.width << "x" << c.height;
    }

    start();
    const QImage idle = window()->host()->grab().toImage();
    ASSERT_EQ(idle.size(), QSize(1024, 768));
    // (6, 20, 36) is the idle background, checked in a corner and at the right edge.
    EXPECT_EQ(idle.pixelColor(3, 3), QColor(6, 20, 36));
    EXPECT_EQ(idle.pixelColor(1020, 400), QColor(6, 20, 36));
    // Something of the logo inside its rectangle, the text's colour in the band near the bottom.
    int logoPixels = 0;
    // Samples every fourth pixel of the 860×286 logo rectangle, about 15,000 points. More than
    // 1,000 of them must differ from the background.
    for (int y = 213; y < 213 + 286; y += 4) {
        for (int x = 82; x < 82 + 860; x += 4) logoPixels += idle.pixelColor(x, y) != QColor(6, 20, 36);
    }
    EXPECT_GT(logoPixels, 1000);
    int textPixels = 0;
    // The text band runs from 88 to 28 px above the bottom edge. Light pixels there are counted as
    // text.
    for (int y = 768 - 88; y < 768 - 28; ++y) {
        for (int x = 10; x < 1014; ++x) {
            const QColor p = idle.pixelColor(x, y);
            textPixels += p.red() > 120 && p.green() > 130 && p.blue() > 150;
        }
    }
    EXPECT_GT(textPixels, 50);
    // Nothing of the text above its band or the logo below its rectangle.
    for (int x = 0; x < 1024; x += 2) ASSERT_EQ(idle.pixelColor(x, 768 - 92), QColor(6, 20, 36)) << x;

    // With a display embedded the area is black.
    display_ = kFakeDisplay;
    // The grab repaints the host, which now finds a display through the hook and paints black
    // everywhere.
    const QImage embedded = window()->host()->grab().toImage();
    EXPECT_EQ(embedded.pixelColor(512, 384), QColor(Qt::black));
    EXPECT_EQ(embedded.pixelColor(3, 3), QColor(Qt::black));
}

std::vector<std::string> expectedMenus(int textLanguage, int cartLanguage) {
    // Builds, from uiText keys, the listing that actualMenus produces for one text language and
    // one checked cartridge language. The ids are 100–105 for the file commands, 210–215 for
    // pulses, 220–229 for cartridge languages, 250–259 and 260–269 for the save and load slots,
    // 200–205 for settings pages, and 240.
    auto t = [textLanguage](int key) { return std::string(uiText(textLanguage, key)); };
    std::vector<std::string> out = {">" + t(6), "100 " + t(9),  "101 " + t(10), "102 " + t(11),
                                    "-",        "105 " + t(12), ">" + t(7)};
    for (int i = 0; i < 4; ++i) out.push_back(std::to_string(210 + i) + " " + t(13 + i));
    out.insert(out.end(), {"-", "214 " + t(17), "215 " + t(18), "-", ">" + t(19)});
    for (int i = 0; i < 10; ++i) {
        // Language entries sit one submenu deep, hence the indent, and only the entry at index
        // cartLanguage carries the check mark.
        out.push_back("  " + std::to_string(220 + i) + (i == cartLanguage ? "* " : " ") + t(20 + i));
    }
    // No game has run: every slot is empty.
    out.push_back(">" + t(103));
    for (int slot = 0; slot < 10; ++slot) {
        std::string title = t(104);
        // The slot title holds "%1", which is replaced by the slot number. Each slot is followed
        // by the empty-slot text and its two entries.
        title.replace(title.find("%1"), 2, std::to_string(slot));
        out.insert(out.end(), {">" + title + " — " + t(105), "  " + std::to_string(250 + slot) + " " + t(106),
                               "  " + std::to_string(260 + slot) + " " + t(107)});
    }
    out.push_back(">" + t(8));
    // Settings pages 0–5 open dialogs, so their menu texts get "..." added.
    for (int page = 0; page < 6; ++page) out.push_back(std::to_string(200 + page) + " " + t(page) + "...");
    out.insert(out.end(), {"-", "240 MP3 Storage..."});
    return out;
}

std::vector<std::string> LauncherMain::actualMenus() const {
    std::vector<std::string> out;
    for (QAction* top : window()->menuBar()->actions()) {
        std::string title = ">";
        title += u8(unescape(top->menu()->title()));
        out.push_back(title);
        for (auto& line : describe(top->menu())) out.push_back(line);
    }
    return out;
}

TEST_F(LauncherMain, MenusInEveryLanguageWithTheCartLanguageChecked) {
    // Language 9 is out of range: the texts are Turkish.
    const struct {
        int language, textLanguage, cartLanguage;
    } cases[] = {{0, 0, 0}, {1, 1, 3}, {2, 2, 9}, {3, 3, 1}, {4, 4, 5}, {5, 5, 8}, {6, 6, 2}, {9, 6, 7}};
    // One window serves every case: the settings change and refreshMenuBar rebuilds the menus
    // without creating a new window.
    start();
    for (const auto& c : cases) {
        settings.language = c.language;
        settings.cartLanguage = c.cartLanguage;
        window()->refreshMenuBar();
        // Events are processed so that any menu updates queued by the refresh land before the
        // comparison.
        QCoreApplication::processEvents();
        EXPECT_EQ(actualMenus(), expectedMenus(c.textLanguage, c.cartLanguage)) << "language " << c.language;
    }
    // The shortcut column is shown, no shortcut is bound (the key rules act on first presses).
    const QAction* load = findAction(100);
    ASSERT_NE(load, nullptr);
    // The tab in the text shows the shortcut column. The loop below proves no QAction owns a
    // shortcut, so the keys reach the window's own handler.
    EXPECT_TRUE(load->text().contains(QLatin1Char('\t')));
    for (QAction* action : window()->menuBar()->findChildren<QAction*>()) {
        EXPECT_TRUE(action->shortcut().isEmpty()) << u8(action->text());
    }
}

TEST_F(LauncherMain, MenuAndTitleFollowTheLanguageOfTheSettingsFile) {
    // Language 1 and cartridge language 4 come only from this file, read when the window is
    // created.
    writeFile(scratch_.path() / "windows.ini", "[system]\nlanguage=1\ncart_language=4\n");
    start();
    EXPECT_EQ(actualMenus(), expectedMenus(1, 4));
    EXPECT_EQ(window()->windowTitle(), QString::fromUtf8(uiText(1, 30)));

    // A cartridge language from the menu: saved, the menu rebuilt with the new check.
    findAction(228)->trigger();
    QCoreApplication::processEvents();
    EXPECT_EQ(settings.cartLanguage, 8);
    EXPECT_EQ(actualMenus(), expectedMenus(1, 8));
    EXPECT_NE(readFile(scratch_.path() / "windows.ini").find("cart_language=8"), std::string::npos);
    EXPECT_FALSE(launcher_.childRunning());
}

TEST_F(LauncherMain, TheSettingsWindowsChoicesReachTheMenusTitleAndPicture) {
    start();
    int paints = 0;
    // The filter counts paint events that reach the main window itself.
    EventCounter counter(QEvent::Paint, &paints);
    window()->installEventFilter(&counter);
    launcher_.showSettings(0);
    const auto choose = [this](int controlId, int index) {
        // Looks up the settings page control by id and expects a combo box. Setting its index
        // triggers the same handler a user's choice would.
        auto* combo = qobject_cast<QComboBox*>(launcher_.settingsControl(controlId));
        ASSERT_NE(combo, nullptr) << controlId;
        combo->setCurrentIndex(index);
        // The combo box's handler is queued; the repaint it asks for comes a round later.
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    };

    // The UI language: menus, the idle title and the logo screen's hint.
    paints = 0;
    // Only the UI language changes here, so the cartridge check stays on entry 0.
    choose(settings_id::kLanguage, 5);
    EXPECT_EQ(actualMenus(), expectedMenus(5, 0));
    EXPECT_EQ(window()->windowTitle(), QString::fromUtf8(uiText(5, 30)));
    EXPECT_GT(paints, 0);

    // The cartridge language: the menu's check moves.
    choose(settings_id::kCartLanguage, 7);
    EXPECT_EQ(actualMenus(), expectedMenus(5, 7));

    // A picture setting repaints the main window.
    launcher_.showSettings(3);
    // Page 3, which holds the aspect control, gets a few rounds of events to be built and shown
    // before the paint count is reset.
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    paints = 0;
    choose(settings_id::kAspect, 2);
    EXPECT_EQ(settings.aspect, 2);
    EXPECT_GT(paints, 0);
}

// ---------------------------------------------------------------------------
// Commands

TEST_F(LauncherMain, CommandTable) {
    // Each command while a game runs with its display embedded; what it did.
    struct Case {
        int id;
        const char* effect;
    } cases[] = {
        {10, "dialog running"},
        {100, "dialog running"},
        {11, "close restarted"},
        {12, "close stopped"},
        {102, "close stopped"},
        {101, "close restarted"},
        {103, "running fullscreen"},
        {104, "close stopped"},
        {105, "close stopped closed"},
        {14, "close stopped closed"},
        {210, "pulse 8192/180 running"},
        {211, "pulse 16384/180 running"},
        {212, "pulse 2048/180 running"},
        {213, "pulse 4096/180 running"},
        {214, "pulse 2048/1500 running"},
        {215, "pulse 4096/1500 running"},
        {225, "close restarted"},
        {999, "running"},
        {13, "running settings 1"},
        {200, "running settings 0"},
        {205, "running settings 5"},
        {240, "message running"},
        {250, "save 0 running"},
        {253, "save 3 running"},
        {260, "load 0 running"},
        {269, "load 9 running"},
        {270, "running"},
    };
    // Each case opens a new window, launches game.bin with a display embedded, runs one command,
    // and writes what happened as a string. It lists, in fixed order, the dialogs, messages,
    // pulses, close, save and load slots, then whether the child stopped, was restarted with a new
    // pid or runs on, then fullscreen, a closed window and the settings page. For example, 210
    // posts a pulse of 8192/180 and leaves the child alone, giving "pulse 8192/180 running". Ids
    // 999 and 270 change nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        start();
        const fs::path game = rom("game.bin");
        display_ = kFakeDisplay;
        launchAndRead(game);
        window()->pullCompatibilityControls();  // command 11 reads lastRom back from the hidden path box
        // The pid before the command separates a restart, which gives a new pid, from a game that
        // simply runs on.
        const pid_t before = process.pid();
        // The records made by the launch itself are cleared, so only the command's effects are
        // counted.
        posted_.clear();
        openDialogs_.clear();
        shown_.clear();

        launcher_.command(c.id);
        QCoreApplication::processEvents();

        std::string effect;
        auto add = [&effect](const std::string& word) { effect += (effect.empty() ? "" : " ") + word; };
        if (!openDialogs_.empty()) add("dialog");
        if (!shown_.empty()) add("message");
        for (const auto& pulse : postedOf(win::kMessagePulse)) add("pulse " + pulse);
        if (!postedOf(win::kMessageClose).empty()) add("close");
        // For save and load only the slot number, the wParam before the slash, is kept.
        for (const auto& slot : postedOf(win::kMessageSaveState)) add("save " + slot.substr(0, slot.find('/')));
        for (const auto& slot : postedOf(win::kMessageLoadState)) add("load " + slot.substr(0, slot.find('/')));
        if (!launcher_.childRunning()) {
            add("stopped");
        } else {
            add(process.pid() != before ? "restarted" : "running");
        }
        if (window()->fullscreen()) add("fullscreen");
        if (!window()->isVisible()) add("closed");
        if (launcher_.settingsPageShown() >= 0) add("settings " + std::to_string(launcher_.settingsPageShown()));
        EXPECT_EQ(effect, c.effect);
        // Destroying the window here lets the next case's start() create a fresh one.
        launcher_.destroyMainWindow();
    }
}

TEST_F(LauncherMain, BrowseUsesTheRomFilterAndFolderAndRemembersTheChoice) {
    start();
    // The folder and language decide the dialog's start folder and its filter text.
    settings.romFolder = roms().string();
    settings.language = 2;
    const fs::path game = rom("picked game.rom");

    answer_ = {fromPath(game)};
    launcher_.command(commands::kBrowse);  // choose only
    ASSERT_EQ(openDialogs_.size(), 1u);
    EXPECT_EQ(openDialogs_[0].first, fromPath(roms()));
    EXPECT_EQ(openDialogs_[0].second, QString::fromUtf8(openRomFilterQt(2)));
    // The browse command only chooses: lastRom changes and is saved to disk at once, as the fresh
    // FrontendSettings loaded below shows, but nothing starts.
    EXPECT_EQ(settings.lastRom, game.string());
    EXPECT_FALSE(launcher_.childRunning());
    win::FrontendSettings saved;
    saved.load(scratch_.path() / "windows.ini");
    EXPECT_EQ(saved.lastRom, game.string());

    answer_ = {};
    launcher_.command(commands::kLoadRom);  // cancelled: nothing happens
    EXPECT_FALSE(launcher_.childRunning());

    answer_ = {fromPath(game)};
    launcher_.command(commands::kLoadRom);  // choose and launch
    EXPECT_TRUE(launcher_.childRunning());
    // Argument 1 is the cartridge, right after the executable.
    EXPECT_EQ(childArguments().at(1), game.string());

    // Start Game without a ROM set asks for one.
    launcher_.stop();
    // lastRom is cleared and pushed into the hidden path box, because Start Game takes its ROM
    // from there. With nothing set, it must ask through the open dialog.
    settings.lastRom.clear();
    window()->syncCompatibilityControls();
    answer_ = {};
    openDialogs_.clear();
    launcher_.command(commands::kStartGame);
    EXPECT_EQ(openDialogs_.size(), 1u);
    EXPECT_FALSE(launcher_.childRunning());
}

TEST_F(LauncherMain, CommandsFromTheDisplay) {
    start();
    const fs::path game = rom("game.bin");
    launchAndRead(game);
    const pid_t first = process.pid();
    // Restart gives a new pid. The first Escape only leaves fullscreen, while the child runs on.
    window()->handleDisplayMessage({win::kMessageCommand, win::kCommandRestart, 0});
    EXPECT_TRUE(launcher_.childRunning());
    EXPECT_NE(process.pid(), first);
    window()->handleDisplayMessage({win::kMessageCommand, win::kCommandFullscreen, 0});
    EXPECT_TRUE(window()->fullscreen());
    window()->handleDisplayMessage({win::kMessageCommand, win::kCommandEscape, 0});
    EXPECT_FALSE(window()->fullscreen());
    EXPECT_TRUE(launcher_.childRunning());
    // Only the display's four commands are taken: not a pulse, not another id.
    window()->handleDisplayMessage({win::kMessagePulse, win::kCommandEscape, 0});
    // A pulse carrying the Escape code and an unknown command id are both ignored. The final
    // Escape, with no fullscreen left to leave, stops the game.
    window()->handleDisplayMessage({win::kMessageCommand, 102, 0});
    EXPECT_TRUE(launcher_.childRunning());
    window()->handleDisplayMessage({win::kMessageCommand, win::kCommandEscape, 0});
    EXPECT_FALSE(launcher_.childRunning());
}

TEST_F(LauncherMain, ControllerPluggedInOrOutRefreshesTheListsAndTellsTheDisplay) {
    // Only the virtual pad this test attaches.
    SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI, "0");
    start();
    display_ = kFakeDisplay;
    launcher_.showSettings(1);
    const auto comboHas = [this](const QString& name) {
        // 960 is the id of the controller combo box on settings page 1, opened above.
        const auto* combo = qobject_cast<QComboBox*>(launcher_.settingsControl(960));
        return combo != nullptr && combo->findText(name) >= 0;
    };
    const auto listed = [this] {
        for (const auto& device : input.devices()) {
            if (device.displayName == "Hotplug Pad") return true;
        }
        return false;
    };
    const std::string selectedBefore = input.selectedId();

    SDL_VirtualJoystickDesc desc;
    // The descriptor is zeroed and its version set before attaching, as SDL's virtual joystick API
    // requires.
    SDL_zero(desc);
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_ARCADE_STICK;
    desc.nbuttons = 8;
    desc.name = "Hotplug Pad";
    const int index = SDL_JoystickAttachVirtualEx(&desc);
    ASSERT_GE(index, 0) << SDL_GetError();
    // The instance id is kept because device indexes can shift. Detaching looks up the current
    // index by that instance id.
    const SDL_JoystickID instance = SDL_JoystickGetDeviceInstanceID(index);
    posted_.clear();
    // pollChild notices the changed device list. It refreshes the input devices and the combo box,
    // keeps the selected controller, and posts exactly one reload-settings message to the display.
    launcher_.pollChild();
    EXPECT_TRUE(listed());
    EXPECT_TRUE(comboHas(QStringLiteral("Hotplug Pad")));
    EXPECT_EQ(input.selectedId(), selectedBefore);  // the choice stays
    EXPECT_EQ(postedOf(win::kMessageReloadSettings).size(), 1u);

    for (int i = 0; i < SDL_NumJoysticks(); ++i) {
        if (SDL_JoystickGetDeviceInstanceID(i) == instance) SDL_JoystickDetachVirtual(i);
    }
    posted_.clear();
    launcher_.pollChild();
    EXPECT_FALSE(listed());
    EXPECT_FALSE(comboHas(QStringLiteral("Hotplug Pad")));
    EXPECT_EQ(postedOf(win::kMessageReloadSettings).size(), 1u);
    // Nothing changed since: no refresh, no message.
    posted_.clear();
    launcher_.pollChild();
    EXPECT_TRUE(postedOf(win::kMessageReloadSettings).empty());
}

// ---------------------------------------------------------------------------
// The child's command line, folder and log

TEST_F(LauncherMain, ArgumentVectorFollowsTheSettings) {
    // tail holds the expected arguments after the executable and the cartridge. Scale 0, 1 and 2
    // give "--scale" 2, 3 and 4. Window mode 0 gives skin and 2 gives plain. Timing 1 gives
    // "--preset off", 2 gives "--timing auto", and 3 to 5 give 2, 4 and 8 CPU steps per tick.
    // Decoder 1 gives rgb444 with stride 480, 2 gives rgb444, 3 rgb565 and 4 lcd. Timing 0 and
    // decoder 0 add nothing.
    const struct Case {
        int scale, windowMode;
        bool audio, fps, debug;
        int timing, decoder;
        bool nvram;
        int cartLanguage;
        std::vector<std::string> tail;  // after the executable and the cartridge; "<nvram>" the prepared file
    } cases[] = {
        {0,
         0,
         false,
         false,
         false,
         0,
         0,
         false,
         0,
         {"--gui", "--scale", "2", "--parent-hwnd", "<hwnd>", "--window-mode", "skin", "--cart-language", "auto"}},
        {1, 2, true, true, true, 1, 1, true, 9, {"--gui",
                                                 "--scale",
                                                 "3",
                                                 "--parent-hwnd",
                                                 "<hwnd>",
                                                 "--window-mode",
                                                 "plain",
                                                 "--sound",
                                                 "--profile",
                                                 "--debug",
                                                 "--preset",
                                                 "off",
                                                 "--display-format",
                                                 "rgb444",
                                                 "--display-stride",
                                                 "480",
                                                 "--nvram",
                                                 "<nvram>",
                                                 "--cart-language",
                                                 "keep"}},
        {2,
         2,
         true,
         false,
         false,
         2,
         2,
         false,
         2,
         {"--gui", "--scale", "4", "--parent-hwnd", "<hwnd>", "--window-mode", "plain", "--sound", "--timing", "auto",
          "--display-format", "rgb444", "--cart-language", "en"}},
        {1,
         0,
         false,
         true,
         false,
         3,
         3,
         true,
         6,
         {"--gui", "--scale", "3", "--parent-hwnd", "<hwnd>", "--window-mode", "skin", "--profile",
          "--cpu-steps-per-tick", "2", "--display-format", "rgb565", "--nvram", "<nvram>", "--cart-language", "nl"}},
        {1,
         2,
         false,
         false,
         true,
         4,
         4,
         false,
         1,
         {"--gui", "--scale", "3", "--parent-hwnd", "<hwnd>", "--window-mode", "plain", "--debug",
          "--cpu-steps-per-tick", "4", "--display-format", "lcd", "--cart-language", "ask"}},
        {1,
         2,
         false,
         false,
         false,
         5,
         0,
         false,
         8,
         {"--gui", "--scale", "3", "--parent-hwnd", "<hwnd>", "--window-mode", "plain", "--cpu-steps-per-tick", "8",
          "--cart-language", "tr"}},
    };
    start();
    const fs::path game = rom("game.bin");
    for (const auto& c : cases) {
        // Each case has a different timing value, 0 to 5, so the trace tells the cases apart.
        SCOPED_TRACE(c.timing);
        settings.scale = c.scale;
        settings.windowMode = c.windowMode;
        settings.audioEnabled = c.audio;
        settings.fpsLog = c.fps;
        settings.debugLog = c.debug;
        settings.timing = c.timing;
        settings.decoder = c.decoder;
        settings.nvram = c.nvram;
        settings.cartLanguage = c.cartLanguage;
        const std::vector<std::string> args = launchAndRead(game);

        // The script's $0 is the executable path the launcher started, and the cartridge follows
        // it.
        std::vector<std::string> expected = {fakeChild_.string(), game.string()};
        for (const auto& word : c.tail) {
            if (word == "<hwnd>") {
                // The host's native window id stands in for "<hwnd>". prepareCartridgeNvram gives
                // the same path for the same folder and cartridge, so calling it again here
                // matches what the launcher passed.
                expected.push_back(std::to_string(window()->host()->winId()));
            } else if (word == "<nvram>") {
                expected.push_back(prepareCartridgeNvram(folder, game).string());
            } else {
                expected.push_back(word);
            }
        }
        EXPECT_EQ(args, expected);

        EmulatorLaunchSettings launch;
        launch.executablePath = executable.string();
        launch.romPath = game.string();
        launch.scale = c.scale;
        launch.parentWindow = window()->embedWindowId();
        launch.windowMode = c.windowMode;
        launch.audioEnabled = c.audio;
        launch.fpsLog = c.fps;
        launch.debugLog = c.debug;
        launch.timing = c.timing;
        launch.decoder = c.decoder;
        launch.nvram = c.nvram;
        launch.nvramPath = c.nvram ? prepareCartridgeNvram(folder, game).string() : "";
        launch.cartLanguage = c.cartLanguage;
        // Building the arguments directly from the same values must give the same vector, so the
        // launcher adds nothing beyond buildEmulatorArguments.
        EXPECT_EQ(args, buildEmulatorArguments(launch));
        if (c.nvram) {
            // The prepared NVRAM file holds 2048 bytes.
            EXPECT_EQ(fs::file_size(prepareCartridgeNvram(folder, game)), 2048u);
        }
    }
}

TEST_F(LauncherMain, AwkwardPathArrivesUnchangedAndTheChildRunsInTheSessionsFolder) {
    start();
    // Semicolons, quotes, $HOME and backticks would be split or expanded if the command line
    // passed through a shell. An exact match of argument 1 shows it did not.
    fs::create_directories(roms() / "Größe; \"quoted\" 'n' $HOME");
    const fs::path game = rom("Größe; \"quoted\" 'n' $HOME/Winx Club; ünï \"2\" `x`.bin");
    // "exit 0" lets the child finish, so the log can be compared once waitFor returns.
    childMode("exit 0");
    const std::vector<std::string> args = launchAndRead(game);
    ASSERT_GE(args.size(), 2u);
    EXPECT_EQ(args[0], fakeChild_.string());
    EXPECT_EQ(args[1], game.string());
    EXPECT_EQ(window()->windowTitle(), QStringLiteral("Zelmorvant — ") + fromPath(game.filename()));
    EXPECT_EQ(launcher_.statusText(), QStringLiteral("Emulator running. Details are logged in sessions\\session.log."));
    EXPECT_FALSE(window()->startButton->isEnabled());
    EXPECT_TRUE(window()->stopButton->isEnabled());

    // The script records its folder with "pwd -P", so the comparison uses the canonical path.
    EXPECT_EQ(readFile(folder / "cwd.txt"), fs::canonical(folder).string());
    EXPECT_EQ(readFile(folder / "stdin.txt"), "/dev/null");
    ASSERT_TRUE(process.waitFor(std::chrono::seconds(10)));
    // Both output streams end up in session.log, in the order the script wrote them.
    EXPECT_EQ(readFile(folder / "session.log"), "fake emulator on stdout\nfake emulator on stderr\n");
    // The launch is remembered.
    EXPECT_EQ(activeRomPath, game);
    EXPECT_EQ(settings.lastRom, game.string());
    // The launch stores the cartridge as the last ROM and its parent folder as the ROM folder.
    EXPECT_EQ(settings.romFolder, game.parent_path().string());
}

// ---------------------------------------------------------------------------
// Watching and stopping the child

TEST_F(LauncherMain, TheWatchReportsHowTheChildEnded) {
    const struct {
        const char* mode;
        const char* status;
    } cases[] = {{"exit 0", "Emulator stopped. Ready to launch another ROM."},
                 {"exit 1", "Emulator exited with error. Check session.log for details."}};
    start();
    // The 200 ms watch runs from start, even with no child.
    EXPECT_EQ(window()->childTimer()->interval(), 200);
    EXPECT_TRUE(window()->childTimer()->isActive());
    for (const auto& c : cases) {
        childMode(c.mode);
        launchAndRead(rom("game.bin"));
        // The watch is given up to 10 s to notice the exit. The status text then tells exit code 0
        // apart from a failure.
        ASSERT_TRUE(QTest::qWaitFor([this] { return !launcher_.childRunning(); }, 10000)) << c.mode;
        EXPECT_EQ(launcher_.statusText(), QString::fromUtf8(c.status));
        EXPECT_EQ(window()->windowTitle(), QString::fromUtf8(uiText(0, 30)));
        EXPECT_TRUE(window()->startButton->isEnabled());
        EXPECT_FALSE(window()->stopButton->isEnabled());
    }
}

TEST_F(LauncherMain, StopEndsAChildThatIgnoresTheCloseRequest) {
    start();
    display_ = kFakeDisplay;
    childMode("hang");
    launchAndRead(rom("stubborn.bin"));
    // In "hang" mode the script ignores SIGTERM, so a close request and SIGTERM alone cannot end
    // it.
    const pid_t pid = process.pid();
    EXPECT_NE(window()->windowTitle(), QString::fromUtf8(uiText(0, 30)));

    const auto begin = std::chrono::steady_clock::now();
    launcher_.stop();
    const auto took = std::chrono::steady_clock::now() - begin;
    // The bounds require stop() to wait at least about half a second before it gives up on the
    // child ending by itself, and to finish within two seconds.
    EXPECT_GE(took, std::chrono::milliseconds(480));
    EXPECT_LT(took, std::chrono::milliseconds(2000));
    EXPECT_FALSE(launcher_.childRunning());
    // Signal 0 only checks that the process exists. A child that was not yet reaped would still
    // answer, so −1 means it is gone.
    EXPECT_EQ(::kill(pid, 0), -1);  // gone and reaped
    EXPECT_EQ(postedOf(win::kMessageClose).size(), 1u);
    EXPECT_EQ(window()->windowTitle(), QString::fromUtf8(uiText(0, 30)));
    EXPECT_TRUE(window()->startButton->isEnabled());
    EXPECT_EQ(launcher_.statusText(), QStringLiteral("Emulator stopped. Ready to launch another ROM."));
}

TEST_F(LauncherMain, ClosingTheWindowStopsTheChild) {
    start();
    // Closing the window must end the child without a separate stop call.
    launchAndRead(rom("game.bin"));
    window()->close();
    EXPECT_FALSE(launcher_.childRunning());
}

// ---------------------------------------------------------------------------
// Keys and drops

TEST_F(LauncherMain, CtrlRBeforeAnyLaunchStartsTheLastRom) {
    const fs::path game = rom("last time.bin");
    // The last ROM is known only from the [folders] section of the settings file.
    writeFile(scratch_.path() / "windows.ini", "[folders]\nlast_rom=" + game.string() + "\n");
    start();
    // Ctrl+R goes to the host widget before any launch has happened.
    QTest::keyClick(window()->host(), Qt::Key_R, Qt::ControlModifier);
    ASSERT_TRUE(launcher_.childRunning());
    EXPECT_EQ(childArguments().at(1), game.string());
}

TEST_F(LauncherMain, KeysActOnFirstPressesAndTheRestGoToTheDisplay) {
    // Each case sends a key press and, unless it is a repeat, a release. The expected messages
    // carry the key code as wParam and the flags as lParam: a repeat count of 1, bit 29 with Alt,
    // bit 30 for repeat and release, and bit 31 on release. The cases run in order on one window,
    // so fullscreen carries over from one case to the next. Shortcut presses go to the launcher
    // and their releases still go to the display.
    start();
    display_ = kFakeDisplay;
    auto press = [](QWidget* target, int key, Qt::KeyboardModifiers modifiers, bool repeat = false) {
        QKeyEvent down(QEvent::KeyPress, key, modifiers, QString(), repeat);
        QCoreApplication::sendEvent(target, &down);
        if (!repeat) {
            QKeyEvent up(QEvent::KeyRelease, key, modifiers, QString(), false);
            QCoreApplication::sendEvent(target, &up);
        }
    };
    // The flags travel as a signed 32-bit word.
    auto flags = [](std::uint32_t bits) { return static_cast<std::int64_t>(static_cast<std::int32_t>(bits)); };
    const std::uint32_t alt = 1u << 29, repeat = 1u << 30, release = 1u << 31;
    struct Case {
        int key;
        Qt::KeyboardModifiers modifiers;
        bool repeat;
        bool fullscreenAfter;
        int dialogs;
        std::vector<win::WindowMessage> messages;
    } cases[] = {
        {Qt::Key_Z,
         Qt::NoModifier,
         false,
         false,
         0,
         {{0x100, 0x5A, flags(1)}, {0x101, 0x5A, flags(1 | repeat | release)}}},
        {Qt::Key_Left, Qt::NoModifier, true, false, 0, {{0x100, 0x25, flags(1 | repeat)}}},
        {Qt::Key_X,
         Qt::AltModifier,
         false,
         false,
         0,
         {{0x104, 0x58, flags(1 | alt)}, {0x105, 0x58, flags(1 | alt | repeat | release)}}},
        {Qt::Key_Escape,
         Qt::NoModifier,
         false,
         false,
         0,
         {{0x100, 0x1B, flags(1)}, {0x101, 0x1B, flags(1 | repeat | release)}}},
        {Qt::Key_F8,
         Qt::NoModifier,
         false,
         false,
         0,
         {{0x100, 0x77, flags(1)}, {0x101, 0x77, flags(1 | repeat | release)}}},
        // Shortcuts: the press is the launcher's, the release still goes to the display.
        {Qt::Key_O, Qt::ControlModifier, false, false, 1, {{0x101, 0x4F, flags(1 | repeat | release)}}},
        {Qt::Key_O, Qt::ControlModifier, true, false, 0, {}},
        {Qt::Key_F11, Qt::NoModifier, false, true, 0, {{0x101, 0x7A, flags(1 | repeat | release)}}},
        {Qt::Key_F11, Qt::NoModifier, true, true, 0, {}},  // a held F11 does not toggle back
        {Qt::Key_Escape, Qt::NoModifier, false, false, 0, {{0x101, 0x1B, flags(1 | repeat | release)}}},
        {Qt::Key_Return, Qt::AltModifier, false, true, 0, {{0x105, 0x0D, flags(1 | alt | repeat | release)}}},
        {Qt::Key_Escape, Qt::ControlModifier, false, false, 0, {{0x101, 0x1B, flags(1 | repeat | release)}}},
        {Qt::Key_Enter,
         Qt::ControlModifier | Qt::AltModifier,
         false,
         true,
         0,
         {{0x105, 0x0D, flags(1 | alt | repeat | release)}}},
        {Qt::Key_F11, Qt::ControlModifier, false, false, 0, {{0x101, 0x7A, flags(1 | repeat | release)}}},
    };
    int step = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(step++);
        posted_.clear();
        openDialogs_.clear();
        // Both the window and the embedding widget (which has the focus) follow the rules.
        press(step % 2 == 0 ? static_cast<QWidget*>(window()) : window()->host(), c.key, c.modifiers, c.repeat);
        EXPECT_EQ(window()->fullscreen(), c.fullscreenAfter);
        EXPECT_EQ(static_cast<int>(openDialogs_.size()), c.dialogs);
        EXPECT_EQ(posted_, c.messages);
    }

    // Without a display nothing is posted and the keys are not taken.
    display_ = 0;
    posted_.clear();
    press(window()->host(), Qt::Key_Z, Qt::NoModifier);
    // With display_ at 0 the display cannot be found, so nothing is posted even for an ordinary
    // key.
    EXPECT_TRUE(posted_.empty());
}

TEST_F(LauncherMain, DroppingADirectoryWarnsAndDroppingAFileLaunchesIt) {
    start();
    auto drop = [this](const fs::path& path) {
        // Only the first URL counts; the second path does not exist. The events only point at the
        // data, so it must live until both are sent.
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(fromPath(path)), QUrl::fromLocalFile(QStringLiteral("/second/ignored.bin"))});
        QDragEnterEvent enter(QPoint(100, 100), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window(), &enter);
        // The drag must be accepted on entry, or the drop that follows would not be delivered in
        // normal use.
        EXPECT_TRUE(enter.isAccepted());
        QDropEvent event(QPointF(100, 100), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window(), &event);
    };
    drop(roms());
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].icon, QMessageBox::Warning);
    EXPECT_EQ(shown_[0].title, QStringLiteral("Zelmorvant"));
    EXPECT_EQ(shown_[0].text, QString::fromUtf8(uiText(0, 36)));
    EXPECT_FALSE(launcher_.childRunning());
    // No session.log is made, so the directory was refused before any launch work started.
    EXPECT_FALSE(fs::exists(folder / "session.log"));

    shown_.clear();
    drop(roms() / "missing.bin");
    // A file that does not exist also gives exactly one message and no child.
    EXPECT_EQ(shown_.size(), 1u);
    EXPECT_FALSE(launcher_.childRunning());

    const fs::path game = rom("dropped ü.bin");
    drop(game);
    ASSERT_TRUE(launcher_.childRunning());
    EXPECT_EQ(childArguments().at(1), game.string());
}

// ---------------------------------------------------------------------------
// Fullscreen

TEST_F(LauncherMain, FullscreenWindowModeAndEscape) {
    start();
    const QRect normal = window()->geometry();
    const WId embed = window()->host()->winId();
    // Window mode 1 starts the game fullscreen, and the child is told "plain".
    settings.windowMode = 1;
    const std::vector<std::string> args = launchAndRead(rom("game.bin"));
    EXPECT_NE(std::find(args.begin(), args.end(), "plain"), args.end());
    EXPECT_TRUE(window()->fullscreen());
    EXPECT_TRUE(window()->isFullScreen());
    EXPECT_FALSE(window()->menuBar()->isVisible());
    // The host keeps its native window id, so the window the child embeds into stays valid through
    // the fullscreen change.
    EXPECT_EQ(window()->host()->winId(), embed);  // the child's parent window() stays

    // Esc leaves fullscreen and the game runs on.
    QTest::keyClick(window()->host(), Qt::Key_Escape);
    EXPECT_FALSE(window()->fullscreen());
    EXPECT_FALSE(window()->isFullScreen());
    EXPECT_TRUE(window()->menuBar()->isVisible());
    // The size comes back (where the window goes is the window manager's say).
    EXPECT_EQ(window()->geometry().size(), normal.size());
    EXPECT_EQ(window()->host()->size(), QSize(1024, 768));
    EXPECT_TRUE(launcher_.childRunning());

    // Launching again while fullscreen keeps it so; 104 then leaves it, and stops the next time.
    window()->toggleFullscreen();
    launchAndRead(rom("game.bin"));
    EXPECT_TRUE(window()->fullscreen());
    launcher_.command(commands::kEscape);
    EXPECT_FALSE(window()->fullscreen());
    EXPECT_TRUE(launcher_.childRunning());
    launcher_.command(commands::kEscape);
    EXPECT_FALSE(launcher_.childRunning());
}

// ---------------------------------------------------------------------------
// Cartridge language

TEST_F(LauncherMain, CartLanguageFromTheMenuRestartsARunningGame) {
    // words is indexed by cartridge language, 0 to 9, as it appears after "--cart-language".
    const char* words[] = {"auto", "ask", "en", "de", "es", "it", "nl", "fr", "tr", "keep"};
    start();
    const fs::path game = rom("video.bin");
    launchAndRead(game);
    // The order mixes the indexes so that each change leaves a different value and the ends, 0 and
    // 9, are covered. Every trigger restarts the running game with the new word last.
    for (int index : {4, 0, 9, 2, 3, 5, 6, 7, 8, 1}) {
        SCOPED_TRACE(index);
        std::error_code ignored;
        // The old argument file is removed so the wait picks up the restarted child.
        fs::remove(folder / "argv.txt", ignored);
        findAction(220 + index)->trigger();
        ASSERT_TRUE(launcher_.childRunning());
        const auto args = childArguments();
        ASSERT_GE(args.size(), 2u);
        EXPECT_EQ(args[1], game.string());
        EXPECT_EQ(args.back(), words[index]);
        EXPECT_EQ(args[args.size() - 2], "--cart-language");
        EXPECT_TRUE(findAction(220 + index)->isChecked());
        win::FrontendSettings saved;
        saved.load(scratch_.path() / "windows.ini");
        EXPECT_EQ(saved.cartLanguage, index);
    }
}

// ---------------------------------------------------------------------------
// Failures

TEST_F(LauncherMain, UnusableSessionsFolderShowsTheLogErrorAndStartsNothing) {
    // The sessions folder would have to be made inside a regular file.
    writeFile(scratch_.path() / "bin" / "blocker", "x");
    // The sessions folder lies under a regular file, so it cannot be created. The failure is
    // reported in the status at start.
    folder = scratch_.path() / "bin" / "blocker" / "sessions";
    start();
    EXPECT_TRUE(launcher_.statusText().contains(QStringLiteral("Cannot use the sessions folder")))
        << u8(launcher_.statusText());
    // With NVRAM off, the failure below can only come from the session log, not from NVRAM
    // preparation.
    settings.nvram = false;
    launcher_.launchRom(rom("game.bin"));
    EXPECT_FALSE(launcher_.childRunning());
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].icon, QMessageBox::Critical);
    EXPECT_EQ(shown_[0].title, QStringLiteral("Zelmorvant"));
    // Text 37 is the log error. The title stays idle, because no game was ever marked running.
    EXPECT_EQ(shown_[0].text, QString::fromUtf8(uiText(0, 37)));
    EXPECT_EQ(window()->windowTitle(), QString::fromUtf8(uiText(0, 30)));
}

TEST_F(LauncherMain, ReadOnlySessionsFolderShowsTheLogError) {
    fs::create_directories(folder);
    // started is captured inside the block. The read-only scope ends before the checks, so the
    // folder can be written again and removed with the scratch directory.
    bool started = false;
    {
        // Read-only for root too, by the immutable flag.
        const zelmorvant::testing::ReadOnlyFolder readOnly(folder);
        ASSERT_FALSE(readOnly.writable()) << "this file system lets root write into a read-only folder";
        start();
        settings.nvram = false;
        launcher_.launchRom(rom("game.bin"));
        started = launcher_.childRunning();
    }
    EXPECT_FALSE(started);
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].text, QString::fromUtf8(uiText(0, 37)));
}

TEST_F(LauncherMain, NvramPreparationFailureShowsItsMessageAndStartsNothing) {
    start();
    const fs::path game = rom("game.bin");
    // A regular file named nvram blocks the NVRAM folder. The expected text is taken from calling
    // prepareCartridgeNvram directly.
    writeFile(folder / "nvram", "a file where the NVRAM folder belongs");
    std::string expected;
    try {
        prepareCartridgeNvram(folder, game);
    } catch (const std::exception& error) {
        expected = error.what();
    }
    ASSERT_FALSE(expected.empty());
    settings.nvram = true;
    launcher_.launchRom(game);
    EXPECT_FALSE(launcher_.childRunning());
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].icon, QMessageBox::Critical);
    EXPECT_EQ(shown_[0].title, QStringLiteral("Zelmorvant"));
    // The launcher shows that exception's text unchanged. No session.log is made, so the NVRAM
    // step runs before the log is opened.
    EXPECT_EQ(u8(shown_[0].text), expected);
    EXPECT_FALSE(fs::exists(folder / "session.log"));
}

TEST_F(LauncherMain, SettingsThatCannotBeSavedShowTheSaveError) {
    start();
    // A directory named windows.ini makes the write fail, and text 35 is shown once.
    fs::create_directories(scratch_.path() / "windows.ini");  // a folder where the file belongs
    launcher_.saveSettings();
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].title, QStringLiteral("Zelmorvant"));
    EXPECT_EQ(shown_[0].text, QString::fromUtf8(uiText(0, 35)));
}

// ---------------------------------------------------------------------------
// Hidden controls and the recent list

TEST_F(LauncherMain, HiddenControlsMirrorTheSettings) {
    start();
    // These controls stay hidden. syncCompatibilityControls copies settings into them, and
    // pullCompatibilityControls reads them back.
    EXPECT_FALSE(window()->pathBox->isVisible());
    const QStringList timings = {"Automatic ROM settings (default)",         "Standard: 1x",
                                 "Automatic register clocks (experimental)", "More CPU work: 2× (experimental)",
                                 "More CPU work: 4× (experimental)",         "More CPU work: 8×"};
    QStringList items;
    for (int i = 0; i < window()->timingBox->count(); ++i) items << window()->timingBox->itemText(i);
    EXPECT_EQ(items, timings);
    EXPECT_EQ(window()->windowModeBox->itemText(2), QStringLiteral("Plain Window (default)"));
    EXPECT_EQ(window()->nvramBox->text(), QStringLiteral("Keep Device Settings"));

    settings.lastRom = "/r/a b.bin";
    settings.scale = 2;
    settings.audioEnabled = false;
    settings.fpsLog = false;
    settings.debugLog = true;
    settings.decoder = 3;
    settings.nvram = false;
    settings.timing = 4;
    settings.windowMode = 0;
    // The copy is kept so that the round trip can be checked as a whole with operator==.
    const win::FrontendSettings mirrored = settings;
    window()->syncCompatibilityControls();
    EXPECT_EQ(window()->pathBox->text(), QStringLiteral("/r/a b.bin"));
    // Decoder 3 becomes index 3 of the format box.
    EXPECT_EQ(window()->formatBox->currentIndex(), 3);
    settings.lastRom.clear();
    settings.scale = 0;
    settings.audioEnabled = true;
    settings.fpsLog = true;
    settings.debugLog = false;
    settings.decoder = 0;
    settings.nvram = true;
    settings.timing = 0;
    settings.windowMode = 2;
    // Every field was changed after the sync. Pulling from the controls must bring back each value
    // that was mirrored.
    window()->pullCompatibilityControls();
    EXPECT_EQ(settings, mirrored);

    // No selection reads as the first item.
    window()->scaleBox->setCurrentIndex(-1);
    window()->timingBox->setCurrentIndex(-1);
    window()->pullCompatibilityControls();
    EXPECT_EQ(settings.scale, 0);
    EXPECT_EQ(settings.timing, 0);
}

TEST_F(LauncherMain, RecentCartridgesAreListedNewestFirstAndKeptInTheSettingsFile) {
    start();
    const fs::path a = rom("alpha.bin");
    const fs::path b = rom("beta & co.rom");
    const fs::path c = rom("gamma.bin");
    // a, b, c, a gives newest first a, c, b. Launching a again moves it to the front instead of
    // listing it twice.
    for (const fs::path& path : {a, b, c, a}) launchAndRead(path);
    launcher_.stop();

    auto recentEntries = [this] {
        std::vector<std::string> out;
        for (QAction* action : topMenu(0)->actions()) {
            const int id = action->data().toInt();
            // Recent entries are recognised by their ids, from kRecentRom up to seven past it.
            // Each one's text is the file name, with a doubled ampersand, and its tooltip the full
            // path.
            if (id >= commands::kRecentRom && id < commands::kRecentRom + 8) {
                out.push_back(u8(unescape(action->text())) + "|" + u8(action->toolTip()));
            }
        }
        return out;
    };
    const std::vector<std::string> expected = {"alpha.bin|" + a.string(), "gamma.bin|" + c.string(),
                                               "beta & co.rom|" + b.string()};
    EXPECT_EQ(recentEntries(), expected);
    // Between Stop Game and the separator before Exit.
    const auto file = describe(topMenu(0));
    // The file menu holds 100, 101, 102, a separator, the three recent entries, a separator, then
    // 105.
    ASSERT_EQ(file.size(), 9u);
    EXPECT_EQ(file[3], "-");
    EXPECT_EQ(file[7], "-");
    EXPECT_EQ(file[8].substr(0, 4), "105 ");

    // Read back from the file; a cartridge that is gone is not shown.
    launcher_.destroyMainWindow();
    // Settings are reset so the recent list can only come from the file on the next start. c is
    // deleted: it stays in recentRoms but gets no menu entry.
    settings = {};
    fs::remove(c);
    start();
    EXPECT_EQ(settings.recentRoms, (std::vector<std::string>{a.string(), c.string(), b.string()}));
    EXPECT_EQ(recentEntries(), (std::vector<std::string>{expected[0], expected[2]}));

    // An entry launches its cartridge.
    std::error_code ignored;
    fs::remove(folder / "argv.txt", ignored);
    QAction* beta = nullptr;
    for (QAction* action : topMenu(0)->actions()) {
        // The entry is found by its tooltip, which is the full path of b.
        if (action->toolTip() == fromPath(b)) beta = action;
    }
    ASSERT_NE(beta, nullptr);
    beta->trigger();
    ASSERT_TRUE(launcher_.childRunning());
    EXPECT_EQ(childArguments().at(1), b.string());
    // Launching from the list moves b to the front.
    EXPECT_EQ(settings.recentRoms.front(), b.string());
}

}  // namespace
}  // namespace zelmorvant::launcher
