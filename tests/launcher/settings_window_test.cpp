// The settings window on Qt's offscreen platform: every page's controls at
// their places with their texts in every language, each control's effect on
// the settings file (read back with Python's configparser), language
// switching, presets, keyboard and controller binding capture (an SDL
// virtual joystick), the binding buttons' texts and the controller picture.

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QSlider>
#include <QTest>

#include <SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/input_manager.h"
#include "launcher/controller_picture.h"
#include "launcher/dialogs.h"
#include "launcher/key_names.h"
#include "launcher/launcher.h"
#include "launcher/launcher_test_support.h"
#include "launcher/settings_window.h"
#include "launcher/ui_text.h"

// Readable failures.
static void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace zelmorvant::launcher {
namespace {

using testing::ScratchFolder;
using testing::SettingsFileScope;
namespace id = settings_id;

// Wraps the launcher's UTF-8 text table in a QString so it can be compared directly with widget
// texts. For example, uiString(language, 31) is what every test expects as the window title, and
// uiString(language, row) is what it expects for each page-list row.
QString uiString(int language, int key) { return QString::fromUtf8(uiText(language, key)); }

// Lets queued handlers run and deleted windows go.
void pump() {
    // Three rounds, because a handler run in one round may post more events or schedule more
    // deletions. Sending DeferredDelete explicitly destroys windows that called deleteLater.
    // processEvents alone does not do that outside an event loop, and without it settingsWindow()
    // would still point at a closing window.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// The whole INI file as configparser reads it: "section/key" -> value.
std::map<std::string, std::string> readIni(const std::filesystem::path& file) {
    // interpolation=None keeps a '%' inside a path as it is. optionxform = str keeps each key's
    // case, where configparser would lower-case it. Each option comes out as one
    // "section/key<TAB>value" line, which is the shape the loop below splits.
    const std::string script = "import configparser, sys\n"
                               "c = configparser.ConfigParser(interpolation=None)\n"
                               "c.optionxform = str\n"
                               "c.read(sys.argv[1], encoding='utf-8')\n"
                               "for s in c.sections():\n"
                               "    for k, v in c.items(s):\n"
                               "        print(s + '/' + k + '\\t' + v)\n";
    // The script goes into the settings file's own folder, the fixture's scratch folder, so it is
    // created and removed with each test's files.
    const std::filesystem::path scriptFile = file.parent_path() / "read_ini.py";
    testing::writeFile(scriptFile, script);
    // An empty map is the answer when the interpreter cannot be started. Lookups with operator[]
    // then give empty strings, so the failure shows up as a value mismatch in the test instead of
    // a crash here.
    std::map<std::string, std::string> values;
    // The system interpreter directly: a version manager's shim costs a second per call.
    const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    // The script and settings paths are wrapped in single quotes for the shell that popen runs, so
    // spaces in the scratch folder's path stay inside one argument.
    const std::string command = python + " '" + scriptFile.string() + "' '" + file.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    // popen failing leaves values empty. A script that fails after starting gives the same result,
    // because nothing reaches stdout.
    if (pipe == nullptr) return values;
    char line[4096];
    // fgets reads at most 4095 characters per call. Each line printed by the script is one option,
    // so one call normally holds a whole "section/key<TAB>value" pair.
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        // The split is at the first tab, so a value that contains a tab stays whole. Output lines
        // without a tab are skipped rather than stored under a bogus key.
        const auto tab = text.find('\t');
        // A key printed twice would overwrite the earlier value, so the map holds the last value
        // configparser gave for each "section/key".
        if (tab != std::string::npos) values[text.substr(0, tab)] = text.substr(tab + 1);
    }
    ::pclose(pipe);
    return values;
}

// Each test gets its own scratch folder and a settings file inside it. The members are initialised
// in declaration order: context_ before launcher_, and scratch_ before file_ before scope_. That
// order matters because file_ is built from scratch_.path() and scope_ from file_. Reordering
// these declarations would hand the constructors uninitialised objects.
class LauncherSettingsTest : public ::testing::Test {
protected:
    // The settings file is named windows.ini inside the scratch folder. SettingsFileScope receives
    // that path, and every save the launcher makes in these tests is then read back from file_.
    LauncherSettingsTest() : scratch_("settings-window"), file_(scratch_.path() / "windows.ini"), scope_(file_) {}

    // Selecting the keyboard device first makes the controller bindings of every base-fixture test
    // live in the "controller-keyboard" section, which the effect table expects.
    void SetUp() override {
        input.select(win::kKeyboardDeviceId);
        // Hooks are reset before new ones are installed, so a hook set by a previous test (for
        // example chooseFolder) cannot leak into this one.
        resetDialogHooks();
        // Message boxes are counted, never shown.
        dialogHooks().message = [this](QWidget*, QMessageBox::Icon, const QString&, const QString& text,
                                       QMessageBox::StandardButtons, QMessageBox::StandardButton) {
            // The text is recorded and Ok is returned at once, so a warning never blocks the test.
            // Tests check messages_.size() and compare the text with
            // context_.text(kTextInvalidRom).
            messages_.push_back(text);
            return QMessageBox::Ok;
        };
        // Counts each open-file dialog and answers with openAnswer_. An empty list acts as a
        // cancelled dialog: Start Game with no last ROM then opens the dialog and launches
        // nothing.
        dialogHooks().openFiles = [this](QWidget*, const QString&, const QString&, const QString&, bool) {
            ++openDialogs_;
            return openAnswer_;
        };
    }
    // Closing and pumping first lets the window's deferred deletion run, so the null check proves
    // the launcher forgot the window. A child left running, for example the sleep started by the
    // Stop Game test, is killed and waited on for up to one second. The dialog hooks are reset
    // last, because closing may still call them.
    void TearDown() override {
        launcher_.closeSettings();
        pump();
        EXPECT_EQ(settingsWindow(), nullptr);
        if (process.running()) {
            process.kill();
            process.waitFor(std::chrono::milliseconds(1000));
        }
        resetDialogHooks();
    }

    // The launcher owns the window; after a close and a pump this returns nullptr, which several
    // tests rely on.
    SettingsWindow* settingsWindow() const { return launcher_.settingsWindow(); }

    std::map<std::string, std::string> ini() const { return readIni(file_); }

    // Looks the control up by id on the open page and checks its type with qobject_cast. It
    // returns nullptr both for a missing control and for one of another type. EXPECT is used
    // instead of ASSERT because ASSERT cannot appear in a function that returns a value, so
    // callers that dereference must check first.
    template <class T>
    T* controlAs(int controlId) {
        QWidget* widget = launcher_.settingsControl(controlId);
        EXPECT_NE(widget, nullptr) << "control " << controlId;
        T* typed = qobject_cast<T*>(widget);
        EXPECT_NE(typed, nullptr) << "control " << controlId << " has another type";
        return typed;
    }
    // Labels of the open page showing text key.
    std::vector<QLabel*> staticsWithKey(int key) const {
        std::vector<QLabel*> found;
        // With no window, the empty list makes callers such as learningLabel return nullptr
        // instead of dereferencing a dead window.
        if (settingsWindow() == nullptr) return found;
        for (QWidget* widget : settingsWindow()->controls()) {
            auto* label = qobject_cast<QLabel*>(widget);
            // Labels without the property are skipped, because toInt() on an invalid QVariant
            // would give 0 and match key 0 by accident.
            if (label != nullptr && label->property(kTextKeyProperty).isValid() &&
                label->property(kTextKeyProperty).toInt() == key) {
                found.push_back(label);
            }
        }
        return found;
    }
    // The hint label keeps its kTextBindingHint key while its text changes to a capture prompt.
    // That is why the capture tests find it by key and then check its text against
    // kTextCaptureKeyboard, kTextCaptureController or kTextBindingHint.
    QLabel* learningLabel() const {
        const auto labels = staticsWithKey(kTextBindingHint);
        return labels.empty() ? nullptr : labels.front();
    }
    // The ASSERT returns only from click itself, so the calling test goes on with a recorded
    // failure. The pump afterwards lets the click's handler finish any page rebuild or deferred
    // deletion before the test reads controls again.
    void click(int controlId) {
        auto* button = controlAs<QAbstractButton>(controlId);
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton);
        pump();
    }

    // Holds the settings, input manager and child process that the launcher and the tests share.
    // It is declared first because launcher_ is constructed from it.
    LauncherContext context_;
    Launcher launcher_{context_};
    // These references alias members of context_. Writing through settings changes what the
    // launcher reads on its next showSettings or rebuildSettings, and assigning a fresh
    // FrontendSettings resets it in place.
    win::FrontendSettings& settings = context_.settings;
    win::InputManager& input = context_.input;
    ChildProcess& process = context_.process;
    ScratchFolder scratch_;
    std::filesystem::path file_;
    SettingsFileScope scope_;
    // Texts of every message box the launcher tried to show, in order.
    std::vector<QString> messages_;
    // The answer the open-file hook gives; an empty list means cancelled.
    QStringList openAnswer_;
    // Number of open-file dialogs requested since SetUp.
    int openDialogs_ = 0;
};

// ---------------------------------------------------------------------------
// Layout: every control where it belongs, with its texts, in every language.

enum class Kind { Static, Button, Check, Combo, Edit, List, Slider };

// One expected widget: which page it is on, what kind it is, how it is found, the text key it
// shows and its exact rectangle in window coordinates.
struct Placed {
    int page;  // -1: on every page
    Kind kind;
    int controlId;  // 0 for static texts (found by textKey) and edits (by name)
    int key;        // text key; for combos the first item's key (-1: the language names)
    QRect geometry;
    int lastKey = -1;                  // combos and the page list: the last item's key
    const char* objectName = nullptr;  // edits
};

// Rectangles are in pixels inside the fixed 850x595 window. The shared page list sits at the left,
// and page contents start at x = 210. Combo items run from key to lastKey inclusive: kCartLanguage
// expects keys 20 to 29, ten items. kDevice expects the single key-54 item, because no pads are
// attached in this fixture. The page list's lastKey of 5 matches its six rows.
const Placed kPlaced[] = {
    {-1, Kind::List, id::kPageList, 0, {12, 14, 180, 535}, 5},
    {-1, Kind::Button, id::kClose, 33, {720, 550, 110, 30}},
    {-1, Kind::Static, 0, 34, {210, 553, 500, 24}},
    // Folders & system.
    {0, Kind::Static, 0, 41, {210, 18, 280, 24}},
    {0, Kind::Combo, id::kLanguage, -1, {210, 42, 280, kComboHeight}},
    {0, Kind::Static, 0, 19, {510, 18, 320, 24}},
    {0, Kind::Combo, id::kCartLanguage, 20, {510, 42, 320, kComboHeight}, 29},
    {0, Kind::Static, 0, 42, {210, 84, 620, 24}},
    {0, Kind::Edit, 0, 43, {210, 108, 490, 25}, -1, "romFolderField"},
    {0, Kind::Button, id::kBrowseFolder, 44, {710, 108, 120, 25}},
    {0, Kind::Static, 0, 45, {210, 148, 620, 24}},
    {0, Kind::Edit, 0, 46, {210, 172, 490, 25}, -1, "lastRomField"},
    {0, Kind::Button, id::kChooseRom, 47, {710, 172, 120, 25}},
    {0, Kind::Button, id::kStartGame, 48, {210, 212, 150, 30}},
    {0, Kind::Button, id::kStopGame, 49, {372, 212, 150, 30}},
    {0, Kind::Static, 0, 50, {210, 264, 620, 24}},
    {0, Kind::Check, id::kNvram, 51, {210, 290, 610, 28}},
    {0, Kind::Static, 0, 52, {210, 336, 620, 48}},
    // Controls.
    {1, Kind::Static, 0, 53, {210, 16, 620, 24}},
    {1, Kind::Combo, id::kDevice, 54, {210, 42, 440, kComboHeight}, 54},
    {1, Kind::Button, id::kRefreshDevices, 56, {666, 42, 164, 25}},
    {1, Kind::Static, 0, 57, {210, 80, 65, 24}},
    {1, Kind::Combo, id::kPreset, 58, {280, 76, 370, kComboHeight}, 60},
    {1, Kind::Static, 0, 61, {210, 314, 300, 24}},
    {1, Kind::Static, 0, 61, {525, 314, 305, 24}},
    {1, Kind::Static, 0, 62, {210, 498, 620, 42}},
    // Sound.
    {2, Kind::Static, 0, 67, {210, 20, 620, 24}},
    {2, Kind::Check, id::kAudioEnabled, 68, {210, 62, 400, 30}},
    {2, Kind::Static, 0, 69, {210, 110, 620, 24}},
    {2, Kind::Slider, id::kVolume, -1, {210, 140, 580, 45}},
    {2, Kind::Static, 0, 70, {210, 220, 620, 40}},
    // Video.
    {3, Kind::Static, 0, 71, {210, 20, 620, 24}},
    {3, Kind::Combo, id::kWindowMode, 72, {210, 46, 500, kComboHeight}, 74},
    {3, Kind::Static, 0, 75, {210, 88, 620, 24}},
    {3, Kind::Combo, id::kAspect, 76, {210, 114, 500, kComboHeight}, 78},
    {3, Kind::Check, id::kIntegerScaling, 79, {210, 156, 600, 28}},
    {3, Kind::Check, id::kSmoothScaling, 80, {210, 190, 500, 28}},
    {3, Kind::Static, 0, 81, {210, 232, 620, 24}},
    {3, Kind::Combo, id::kScale, 82, {210, 258, 300, kComboHeight}, 84},
    {3, Kind::Static, 0, 85, {210, 300, 620, 24}},
    {3, Kind::Combo, id::kDecoder, 86, {210, 326, 460, kComboHeight}, 90},
    // Timing & diagnostics.
    {4, Kind::Static, 0, 91, {210, 20, 620, 24}},
    {4, Kind::Combo, id::kTiming, 92, {210, 48, 560, kComboHeight}, 97},
    {4, Kind::Check, id::kFpsLog, 98, {210, 96, 600, 28}},
    {4, Kind::Check, id::kDebugLog, 99, {210, 132, 600, 28}},
    {4, Kind::Static, 0, 100, {210, 185, 620, 48}},
    // Hotkeys & help.
    {5, Kind::Static, 0, 101, {210, 20, 620, 24}},
    {5, Kind::Static, 0, 102, {210, 56, 620, 280}},
};

// Collects the combo's item texts in order, so a whole list can be compared at once and a failure
// prints both lists.
QStringList comboItems(const QComboBox* combo) {
    QStringList items;
    for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
    return items;
}

// Builds every page in every language through showSettings, which reuses one window. Each pass
// checks the fixed size, the title and each kPlaced entry for that page. The pass ends with a
// count against controls(), so any extra widget added to a page fails the test.
TEST_F(LauncherSettingsTest, EveryPageHasItsControlsAtTheirPlacesInEveryLanguage) {
    for (int language = 0; language < kLanguageCount; ++language) {
        for (int page = 0; page < 6; ++page) {
            SCOPED_TRACE("language " + std::to_string(language) + " page " + std::to_string(page));
            settings.language = language;
            launcher_.showSettings(page);
            ASSERT_NE(settingsWindow(), nullptr);
            EXPECT_EQ(launcher_.settingsPageShown(), page);
            // Size, minimum and maximum must all be 850x595, which means the window cannot be
            // resized.
            EXPECT_EQ(settingsWindow()->size(), QSize(850, 595));
            EXPECT_EQ(settingsWindow()->minimumSize(), QSize(850, 595));
            EXPECT_EQ(settingsWindow()->maximumSize(), QSize(850, 595));
            EXPECT_EQ(settingsWindow()->windowTitle(), uiString(language, 31));
            // Counts the entries of kPlaced that apply to this page, including the shared ones
            // with page -1. The total is compared with controls().size() after the loop.
            std::size_t expectedControls = 0;
            for (const Placed& p : kPlaced) {
                if (p.page != -1 && p.page != page) continue;
                ++expectedControls;
                SCOPED_TRACE("key " + std::to_string(p.key) + " id " + std::to_string(p.controlId));
                QWidget* widget = nullptr;
                if (p.kind == Kind::Static) {
                    // Static texts are matched by key and rectangle together, because page 1 shows
                    // key 61 twice at different places. If two labels matched both, the last one
                    // found would be used.
                    for (QLabel* label : staticsWithKey(p.key)) {
                        if (label->geometry() == p.geometry) widget = label;
                    }
                    ASSERT_NE(widget, nullptr) << "no static text at its place";
                    EXPECT_EQ(static_cast<QLabel*>(widget)->text(), uiString(language, p.key));
                } else if (p.kind == Kind::Edit) {
                    // Edits have no control id, so they are found by object name among the
                    // window's children. They must be read-only, because paths are only set
                    // through the Browse and File buttons.
                    widget = settingsWindow()->findChild<QLineEdit*>(QString::fromLatin1(p.objectName));
                    ASSERT_NE(widget, nullptr);
                    auto* edit = static_cast<QLineEdit*>(widget);
                    EXPECT_TRUE(edit->isReadOnly());
                    EXPECT_EQ(edit->text(), uiString(language, p.key)) << "empty path shows the hint";
                } else {
                    // Buttons, checks, combos, the list and the slider are all reached through
                    // their ids, the same way the effect tests change them.
                    widget = launcher_.settingsControl(p.controlId);
                    ASSERT_NE(widget, nullptr);
                }
                EXPECT_EQ(widget->geometry(), p.geometry);
                EXPECT_TRUE(widget->isVisible());
                switch (p.kind) {
                    case Kind::Button: {
                        auto* button = qobject_cast<QPushButton*>(widget);
                        ASSERT_NE(button, nullptr);
                        EXPECT_EQ(button->text(), uiString(language, p.key));
                        break;
                    }
                    case Kind::Check: {
                        auto* check = qobject_cast<QCheckBox*>(widget);
                        ASSERT_NE(check, nullptr);
                        EXPECT_EQ(check->text(), uiString(language, p.key));
                        break;
                    }
                    case Kind::Combo: {
                        auto* combo = qobject_cast<QComboBox*>(widget);
                        ASSERT_NE(combo, nullptr);
                        QStringList expected;
                        // A key of -1 marks the language combo. It lists kLanguageNames as
                        // written, so its items are the same in every language.
                        if (p.key < 0) {
                            for (const char* name : kLanguageNames) expected << QString::fromUtf8(name);
                        } else {
                            // Other combos list the translated texts for keys p.key through
                            // p.lastKey. For example, kAspect expects three items: keys 76, 77 and
                            // 78.
                            for (int key = p.key; key <= p.lastKey; ++key) expected << uiString(language, key);
                        }
                        EXPECT_EQ(comboItems(combo), expected);
                        break;
                    }
                    case Kind::List: {
                        auto* list = qobject_cast<QListWidget*>(widget);
                        ASSERT_NE(list, nullptr);
                        // The list always has six rows, whose texts are keys 0 to 5, and its
                        // current row must match the page that was asked for.
                        ASSERT_EQ(list->count(), 6);
                        for (int row = 0; row < 6; ++row) EXPECT_EQ(list->item(row)->text(), uiString(language, row));
                        EXPECT_EQ(list->currentRow(), page);
                        break;
                    }
                    case Kind::Slider: {
                        auto* slider = qobject_cast<QSlider*>(widget);
                        ASSERT_NE(slider, nullptr);
                        // With default settings the volume slider runs from 0 to 100 and sits at
                        // 100. The effect table's volume cases rely on that, since 37 and 0 both
                        // differ from it.
                        EXPECT_EQ(slider->minimum(), 0);
                        EXPECT_EQ(slider->maximum(), 100);
                        EXPECT_EQ(slider->value(), 100);
                        break;
                    }
                    default: break;
                }
            }
            // The Controls page adds the binding rows: a name and two buttons each.
            if (page == 1) expectedControls += 3 * 12;
            // controls().size() returns an unsigned size, which is why expectedControls is a
            // std::size_t.
            EXPECT_EQ(settingsWindow()->controls().size(), expectedControls) << "no stray controls";
        }
    }
}

// Slots 0 to 5 fill the left column and slots 6 to 11 the right, 315 pixels further over. Each row
// is 25 pixels below the last. For slot 7 the column offset is 315 and y = 345 + 25 * 1 = 370, so
// its name is at (525, 370), its controller button at (575, 370) and its keyboard button at (732,
// 370).
TEST_F(LauncherSettingsTest, BindingRowsStandInTwoColumnsOfSix) {
    // The first four entries are null because the direction names come from directionName and are
    // translated. The other eight names are the same in every language.
    const char* const slotNames[] = {nullptr, nullptr, nullptr, nullptr, "A",      "B",
                                     "C (X)", "C (Y)", "L",     "R",     "Select", "Start"};
    for (int language = 0; language < kLanguageCount; ++language) {
        settings.language = language;
        launcher_.showSettings(1);
        for (int slot = 0; slot < 12; ++slot) {
            SCOPED_TRACE("language " + std::to_string(language) + " slot " + std::to_string(slot));
            const int column = slot < 6 ? 0 : 315;
            const int y = 345 + 25 * (slot % 6);
            // Slot labels are found by the object name slotLabel<slot>; they carry no control id.
            auto* name = settingsWindow()->findChild<QLabel*>(QStringLiteral("slotLabel%1").arg(slot));
            ASSERT_NE(name, nullptr);
            EXPECT_EQ(name->geometry(), QRect(210 + column, y, 48, 24));
            const QString expectedName =
                slot < 4 ? QString::fromUtf8(directionName(language, slot)) : QString::fromLatin1(slotNames[slot]);
            EXPECT_EQ(name->text(), expectedName);
            // Controller buttons use ids kControllerBinding + slot, and keyboard buttons use
            // kKeyboardBinding + slot.
            auto* pad = controlAs<QPushButton>(id::kControllerBinding + slot);
            auto* key = controlAs<QPushButton>(id::kKeyboardBinding + slot);
            ASSERT_TRUE(pad && key);
            EXPECT_EQ(pad->geometry(), QRect(260 + column, y, 153, 23));
            EXPECT_EQ(key->geometry(), QRect(417 + column, y, 98, 23));
        }
        // The default bindings: hat directions and buttons 1 to 8; arrows and letters.
        EXPECT_EQ(controlAs<QPushButton>(id::kControllerBinding + 0)->text(), QString::fromUtf8(hatName(language, 0)));
        EXPECT_EQ(controlAs<QPushButton>(id::kControllerBinding + 11)->text(),
                  QString::fromUtf8(buttonWord(language)) + "8");
        EXPECT_EQ(controlAs<QPushButton>(id::kKeyboardBinding + 0)->text(), QStringLiteral("Up"));
        EXPECT_EQ(controlAs<QPushButton>(id::kKeyboardBinding + 4)->text(), QStringLiteral("Z"));
        EXPECT_EQ(controlAs<QPushButton>(id::kKeyboardBinding + 10)->text(), QStringLiteral("Space"));
        EXPECT_EQ(controlAs<QPushButton>(id::kKeyboardBinding + 11)->text(), QStringLiteral("Enter"));
    }
}

// ---------------------------------------------------------------------------
// Effects: each control changes its setting and the file at once.

struct Effect {
    // Trace label shown on failure.
    const char* name;
    int page;
    // The control is looked up on page and changed to value.
    int controlId;
    int value;  // check boxes: the new state; combos: the index; slider: the position
    // Every listed pair must be in the saved file with exactly this text. Keys that are not listed
    // are not checked.
    std::vector<std::pair<std::string, std::string>> file;  // "section/key" -> value
    // Checks the in-memory settings after the change. It runs on the fixture's settings, which the
    // launcher shares.
    std::function<bool(const win::FrontendSettings&)> inMemory;
};

// A function-local static, so the table with its std::function checks is built once, on first use.
// Each value must differ from the default state, which the test asserts before changing anything.
// The preset entries write under "controller-keyboard" because SetUp selected the keyboard. Preset
// 1 rewrites slots 4 to 8 and slot 0, while preset 2 leaves the default code 0 in slot 4.
const std::vector<Effect>& effects() {
    static const std::vector<Effect> table = {
        {"nvram off",
         0,
         id::kNvram,
         0,
         {{"system/nvram", "0"}},
         [](const win::FrontendSettings& settings) { return !settings.nvram; }},
        {"language Italian",
         0,
         id::kLanguage,
         3,
         {{"system/language", "3"}},
         [](const win::FrontendSettings& settings) { return settings.language == 3; }},
        {"cartridge French",
         0,
         id::kCartLanguage,
         7,
         {{"system/cart_language", "7"}},
         [](const win::FrontendSettings& settings) { return settings.cartLanguage == 7; }},
        {"preset PlayStation",
         1,
         id::kPreset,
         1,
         {{"controller-keyboard/preset", "1"},
          {"controller-keyboard/4", "1"},
          {"controller-keyboard/5", "2"},
          {"controller-keyboard/6", "0"},
          {"controller-keyboard/7", "3"},
          {"controller-keyboard/0", "200"},
          {"controller-keyboard/8", "4"}},
         [](const win::FrontendSettings& settings) { return settings.preset == 1; }},
        {"preset custom",
         1,
         id::kPreset,
         2,
         {{"controller-keyboard/preset", "2"}, {"controller-keyboard/4", "0"}},
         [](const win::FrontendSettings& settings) { return settings.preset == 2; }},
        {"audio off",
         2,
         id::kAudioEnabled,
         0,
         {{"audio/enabled", "0"}},
         [](const win::FrontendSettings& settings) { return !settings.audioEnabled; }},
        {"volume",
         2,
         id::kVolume,
         37,
         {{"audio/volume", "37"}},
         [](const win::FrontendSettings& settings) { return settings.volume == 37; }},
        {"volume silent",
         2,
         id::kVolume,
         0,
         {{"audio/volume", "0"}},
         [](const win::FrontendSettings& settings) { return settings.volume == 0; }},
        {"window mode skin",
         3,
         id::kWindowMode,
         0,
         {{"video/window_mode", "0"}},
         [](const win::FrontendSettings& settings) { return settings.windowMode == 0; }},
        {"window mode fullscreen",
         3,
         id::kWindowMode,
         1,
         {{"video/window_mode", "1"}},
         [](const win::FrontendSettings& settings) { return settings.windowMode == 1; }},
        {"aspect 4:3",
         3,
         id::kAspect,
         1,
         {{"video/aspect", "1"}},
         [](const win::FrontendSettings& settings) { return settings.aspect == 1; }},
        {"aspect stretch",
         3,
         id::kAspect,
         2,
         {{"video/aspect", "2"}},
         [](const win::FrontendSettings& settings) { return settings.aspect == 2; }},
        {"integer scaling",
         3,
         id::kIntegerScaling,
         1,
         {{"video/integer", "1"}},
         [](const win::FrontendSettings& settings) { return settings.integerScaling; }},
        {"smooth scaling",
         3,
         id::kSmoothScaling,
         1,
         {{"video/smooth", "1"}},
         [](const win::FrontendSettings& settings) { return settings.smoothScaling; }},
        {"scale 2x",
         3,
         id::kScale,
         0,
         {{"video/scale", "0"}},
         [](const win::FrontendSettings& settings) { return settings.scale == 0; }},
        {"scale 4x",
         3,
         id::kScale,
         2,
         {{"video/scale", "2"}},
         [](const win::FrontendSettings& settings) { return settings.scale == 2; }},
        {"decoder lcd",
         3,
         id::kDecoder,
         4,
         {{"video/decoder", "4"}},
         [](const win::FrontendSettings& settings) { return settings.decoder == 4; }},
        {"decoder rgb565",
         3,
         id::kDecoder,
         3,
         {{"video/decoder", "3"}},
         [](const win::FrontendSettings& settings) { return settings.decoder == 3; }},
        {"timing 8x",
         4,
         id::kTiming,
         5,
         {{"system/timing", "5"}},
         [](const win::FrontendSettings& settings) { return settings.timing == 5; }},
        {"timing register clocks",
         4,
         id::kTiming,
         2,
         {{"system/timing", "2"}},
         [](const win::FrontendSettings& settings) { return settings.timing == 2; }},
        {"fps log off",
         4,
         id::kFpsLog,
         0,
         {{"system/fps_log", "0"}},
         [](const win::FrontendSettings& settings) { return !settings.fpsLog; }},
        {"debug log on",
         4,
         id::kDebugLog,
         1,
         {{"system/debug_log", "1"}},
         [](const win::FrontendSettings& settings) { return settings.debugLog; }},
    };
    // The same table object is returned on every call.
    return table;
}

// Each effect starts from default settings with no settings file. The file's existence afterwards
// therefore proves the change was saved at once, not on close. Combos and sliders are set in code,
// which emits the same change signals a user would trigger.
TEST_F(LauncherSettingsTest, EachControlChangesItsSettingAndTheFileAtOnce) {
    for (const Effect& effect : effects()) {
        SCOPED_TRACE(effect.name);
        settings = win::FrontendSettings{};
        std::filesystem::remove(file_);
        launcher_.showSettings(effect.page);
        QWidget* widget = launcher_.settingsControl(effect.controlId);
        ASSERT_NE(widget, nullptr);
        // The check box is clicked 8 pixels from its left edge, where the indicator is drawn,
        // instead of at the centre of a wide widget.
        if (auto* check = qobject_cast<QCheckBox*>(widget)) {
            ASSERT_NE(check->isChecked(), effect.value != 0) << "the test must change the state";
            QTest::mouseClick(check, Qt::LeftButton, {}, QPoint(8, check->height() / 2));
        } else if (auto* combo = qobject_cast<QComboBox*>(widget)) {
            // This guard makes sure setCurrentIndex really changes something. Setting an index the
            // combo already has emits no change signal, so nothing would be saved.
            ASSERT_NE(combo->currentIndex(), effect.value);
            combo->setCurrentIndex(effect.value);
        } else if (auto* slider = qobject_cast<QSlider*>(widget)) {
            slider->setValue(effect.value);
        }
        // A change may rebuild the whole page, as a language change does, so queued work and
        // deletions must finish before the checks.
        pump();
        EXPECT_TRUE(effect.inMemory(settings));
        ASSERT_TRUE(std::filesystem::exists(file_)) << "saved at once";
        const auto values = ini();
        for (const auto& [key, value] : effect.file) {
            const auto found = values.find(key);
            ASSERT_NE(found, values.end()) << key;
            EXPECT_EQ(found->second, value) << key;
        }
        // The page shows the new value after any rebuild.
        ASSERT_NE(settingsWindow(), nullptr);
        EXPECT_EQ(launcher_.settingsPageShown(), effect.page);
        // The control is fetched again because a rebuild may have replaced the widget and deleted
        // the old one. The pointer from before the change must not be used.
        QWidget* after = launcher_.settingsControl(effect.controlId);
        ASSERT_NE(after, nullptr);
        if (auto* check = qobject_cast<QCheckBox*>(after)) {
            EXPECT_EQ(check->isChecked(), effect.value != 0);
        }
        if (auto* combo = qobject_cast<QComboBox*>(after)) {
            EXPECT_EQ(combo->currentIndex(), effect.value);
        }
        if (auto* slider = qobject_cast<QSlider*>(after)) {
            EXPECT_EQ(slider->value(), effect.value);
        }
    }
}

// Picking a row in the page list shows that page and destroys the previous page's controls, so
// their ids stop resolving. The later part checks that showSettings on an open window reuses it.
TEST_F(LauncherSettingsTest, PageListSwitchesPagesAndCloseButtonClosesTheWindow) {
    launcher_.showSettings(0);
    auto* list = controlAs<QListWidget>(id::kPageList);
    ASSERT_NE(list, nullptr);
    list->setCurrentRow(3);
    pump();
    EXPECT_EQ(launcher_.settingsPageShown(), 3);
    EXPECT_NE(launcher_.settingsControl(id::kDecoder), nullptr);
    EXPECT_EQ(launcher_.settingsControl(id::kNvram), nullptr) << "page 0's controls are gone";

    // Opening it again on another page reuses the window.
    SettingsWindow* first = settingsWindow();
    launcher_.showSettings(5);
    EXPECT_EQ(settingsWindow(), first);
    EXPECT_EQ(launcher_.settingsPageShown(), 5);
    // Page 5's long help text (key 102) must appear exactly once, with no copy left from an
    // earlier page.
    EXPECT_EQ(staticsWithKey(102).size(), 1u);

    // Close goes through a real click and a pump, so the window's deferred deletion has run before
    // the null check.
    click(id::kClose);
    EXPECT_EQ(settingsWindow(), nullptr);
    // -1 is what settingsPageShown reports when no window is open.
    EXPECT_EQ(launcher_.settingsPageShown(), -1);
    // With no window, rebuildSettings, enableSettingsWindow and settingsControl must do nothing
    // and return nothing, instead of touching the window that was deleted.
    launcher_.rebuildSettings();  // nothing to rebuild
    launcher_.enableSettingsWindow(false);
    EXPECT_EQ(launcher_.settingsControl(id::kClose), nullptr);
}

// enableSettingsWindow toggles the whole window's enabled state. Closing the window directly, as
// the window manager would, must also clear the launcher's pointer once the pump has run.
TEST_F(LauncherSettingsTest, WindowManagerCloseForgetsTheWindowAndEnableTogglesIt) {
    launcher_.showSettings(2);
    ASSERT_NE(settingsWindow(), nullptr);
    launcher_.enableSettingsWindow(false);
    EXPECT_FALSE(settingsWindow()->isEnabled());
    launcher_.enableSettingsWindow(true);
    EXPECT_TRUE(settingsWindow()->isEnabled());
    settingsWindow()->close();
    pump();
    EXPECT_EQ(settingsWindow(), nullptr);
}

// The hook checks that the folder dialog is owned by the settings window and records the title it
// was asked to use. It answers with whatever offered holds at the time, so one hook serves both
// the cancel and the choose steps.
TEST_F(LauncherSettingsTest, FolderButtonStoresTheChosenFolderOrKeepsTheOldOne) {
    QString offered;
    QString asked;
    dialogHooks().chooseFolder = [&](QWidget* owner, const QString& title, const QString& directory) {
        EXPECT_EQ(owner, settingsWindow());
        asked = title;
        return offered;
    };
    settings.romFolder = "/old/roms";
    launcher_.showSettings(0);
    // An empty answer stands for Cancel. The old folder stays and no file is written.
    offered = QString();  // cancelled
    click(id::kBrowseFolder);
    EXPECT_EQ(asked, context_.text(kTextChooseRomFolder));
    EXPECT_EQ(settings.romFolder, "/old/roms");
    EXPECT_FALSE(std::filesystem::exists(file_)) << "a cancelled choice saves nothing";

    // A folder name with a space and a non-ASCII letter checks that the path goes unchanged
    // through fromPath, the settings and the UTF-8 INI that Python reads back.
    const std::filesystem::path chosen = scratch_.path() / "Spiele ü";
    offered = fromPath(chosen);
    click(id::kBrowseFolder);
    EXPECT_EQ(settings.romFolder, chosen.string());
    EXPECT_EQ(ini()["folders/rom_folder"], chosen.string());
    auto* field = settingsWindow()->findChild<QLineEdit*>(QStringLiteral("romFolderField"));
    ASSERT_NE(field, nullptr);
    // The read-only field shows the new folder only because the page was rebuilt after the choice.
    EXPECT_EQ(field->text(), fromPath(chosen)) << "rebuilt with the new folder";
}

// Covers the three ROM actions on page 0: choosing a file, starting with or without a last ROM,
// and how Enter picks which button to press.
TEST_F(LauncherSettingsTest, RomButtonsChooseLaunchAndStop) {
    launcher_.showSettings(0);
    // File...: the open dialog; the choice becomes the last ROM, nothing launches.
    const std::filesystem::path rom = scratch_.path() / "game.bin";
    // The ROM has to exist on disk for the File button to take it as the last ROM.
    testing::writeFile(rom, std::string(528, '\xff'));
    openAnswer_ = QStringList{fromPath(rom)};
    click(id::kChooseRom);
    EXPECT_EQ(openDialogs_, 1);
    EXPECT_EQ(settings.lastRom, rom.string());
    EXPECT_FALSE(process.running());
    auto* field = settingsWindow()->findChild<QLineEdit*>(QStringLiteral("lastRomField"));
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->text(), fromPath(rom));

    // Start Game without a last ROM asks for one first.
    settings.lastRom.clear();
    openAnswer_.clear();
    launcher_.rebuildSettings();
    click(id::kStartGame);
    EXPECT_EQ(openDialogs_, 2);
    EXPECT_FALSE(process.running());

    // Start Game with a last ROM that has gone launches it, which warns (text 36).
    settings.lastRom = (scratch_.path() / "gone.bin").string();
    launcher_.rebuildSettings();
    click(id::kStartGame);
    EXPECT_EQ(openDialogs_, 2) << "no dialog with a last ROM";
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0], context_.text(kTextInvalidRom));

    // Enter presses the default button, as in a dialog, wherever the focus
    // is that is not another button; on another button it presses that one.
    launcher_.rebuildSettings();
    // The window must be active, or setFocus does not make the control the focus widget and the
    // key event would not trigger the default button.
    QApplication::setActiveWindow(settingsWindow());
    // Return on control 915, which is not a button, presses the window's default button. That is
    // Start Game here, with the missing ROM still set, so a second invalid-ROM warning is
    // recorded.
    auto* language = launcher_.settingsControl(915);
    ASSERT_NE(language, nullptr);
    language->setFocus();
    QTest::keyClick(language, Qt::Key_Return);
    pump();
    ASSERT_EQ(messages_.size(), 2u);
    EXPECT_EQ(messages_[1], context_.text(kTextInvalidRom));
    auto* choose = launcher_.settingsControl(id::kChooseRom);
    choose->setFocus();
    // Enter on a focused button presses that button instead. Choose ROM opens the third dialog and
    // no new warning appears.
    QTest::keyClick(choose, Qt::Key_Enter);
    pump();
    EXPECT_EQ(openDialogs_, 3);
    EXPECT_EQ(messages_.size(), 2u);
}

// The Stop button's enabled state is worked out when the page is built. That is why the test
// rebuilds after starting the child and why Stop Game itself rebuilds the page after stopping it.
TEST_F(LauncherSettingsTest, StopButtonIsEnabledOnlyWhileAChildRuns) {
    launcher_.showSettings(0);
    EXPECT_FALSE(controlAs<QPushButton>(id::kStopGame)->isEnabled());
    // A real child, /bin/sleep 30, started in the scratch folder with its log there. TearDown
    // kills it if the test ends early.
    ASSERT_EQ(process.start({"/bin/sleep", "30"}, scratch_.path(), scratch_.path() / "child.log"),
              ChildProcess::StartStatus::Started);
    launcher_.rebuildSettings();
    EXPECT_TRUE(controlAs<QPushButton>(id::kStopGame)->isEnabled());
    click(id::kStopGame);
    EXPECT_FALSE(launcher_.childRunning()) << "Stop Game stopped the child";
    EXPECT_FALSE(controlAs<QPushButton>(id::kStopGame)->isEnabled()) << "and the page was rebuilt";
}

// ---------------------------------------------------------------------------
// Languages.

TEST_F(LauncherSettingsTest, ChoosingALanguageRebuildsTitleAndPageInIt) {
    // The languages are visited in the order 1, 6, 2, 0, so the window is switched away and back.
    // Each choice must save system/language, rebuild the title, the list, the buttons, the static
    // texts and the combos in that language, and keep the language combo's index.
    launcher_.showSettings(0);
    for (int language : {1, 6, 2, 0}) {
        SCOPED_TRACE(language);
        controlAs<QComboBox>(id::kLanguage)->setCurrentIndex(language);
        pump();
        EXPECT_EQ(settings.language, language);
        EXPECT_EQ(ini()["system/language"], std::to_string(language));
        EXPECT_EQ(settingsWindow()->windowTitle(), uiString(language, 31));
        auto* list = controlAs<QListWidget>(id::kPageList);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->item(4)->text(), uiString(language, 4));
        EXPECT_EQ(controlAs<QPushButton>(id::kStartGame)->text(), uiString(language, 48));
        ASSERT_EQ(staticsWithKey(41).size(), 1u);
        EXPECT_EQ(staticsWithKey(41)[0]->text(), uiString(language, 41));
        EXPECT_EQ(controlAs<QComboBox>(id::kCartLanguage)->itemText(0), uiString(language, 20));
        EXPECT_EQ(controlAs<QComboBox>(id::kLanguage)->currentIndex(), language);
    }
}

// Language 9 is outside the range. Page texts fall back to language 6, while slot names and
// binding words come out in English. Code 129 is 129 + 2 * 0, axis 0, shown as "Axis 1 +". Slot 5
// keeps its default code 1, "Button 2". Keyboard code 7 has no name, so it shows as "Key 7".
TEST_F(LauncherSettingsTest, OutOfRangeLanguageShowsTurkishTextsWithEnglishBindingWords) {
    settings.language = 9;
    settings.controllerBindings[4] = 129;
    settings.keyboardBindings[5] = 7;  // no key has this code
    launcher_.showSettings(1);
    EXPECT_EQ(settingsWindow()->windowTitle(), uiString(6, 31));
    EXPECT_EQ(controlAs<QListWidget>(id::kPageList)->item(1)->text(), uiString(6, 1));
    EXPECT_EQ(staticsWithKey(53)[0]->text(), uiString(6, 53));
    EXPECT_EQ(controlAs<QComboBox>(id::kPreset)->itemText(1), uiString(6, 59));
    auto* up = settingsWindow()->findChild<QLabel*>(QStringLiteral("slotLabel0"));
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(up->text(), QStringLiteral("Up"));
    EXPECT_EQ(controlAs<QPushButton>(id::kControllerBinding + 0)->text(), QStringLiteral("D-Pad Up"));
    EXPECT_EQ(controlAs<QPushButton>(id::kControllerBinding + 4)->text(), QStringLiteral("Axis 1 +"));
    EXPECT_EQ(controlAs<QPushButton>(id::kControllerBinding + 5)->text(), QStringLiteral("Button 2"));
    EXPECT_EQ(controlAs<QPushButton>(id::kKeyboardBinding + 5)->text(), QStringLiteral("Key 7"));
}

// ---------------------------------------------------------------------------
// Binding texts.

// Buttons and axes are counted from 1 on the buttons: code 128 + 2k and
// 129 + 2k are axis k, shown as "Axis k+1".
struct CodeText {
    // The binding code held in the settings.
    int code;
    const char* english;
    const char* german;
};

// Codes 0 to 127 are buttons 1 to 128. Codes 128 to 139 are six axes with two signs each: 133 =
// 129 + 2 * 2 is "Axis 3 +", and 136 = 128 + 2 * 4 is "Axis 5 -". Codes 200 to 203 are the hat
// directions. Codes 140, 150, 204 and -1 fall in no range and are "Unbound".
const CodeText kCodeTexts[] = {
    {0, "Button 1", "Taste 1"},         {127, "Button 128", "Taste 128"},     {128, "Axis 1 -", "Achse 1 -"},
    {129, "Axis 1 +", "Achse 1 +"},     {133, "Axis 3 +", "Achse 3 +"},       {136, "Axis 5 -", "Achse 5 -"},
    {139, "Axis 6 +", "Achse 6 +"},     {200, "D-Pad Up", "D-Pad oben"},      {201, "D-Pad Down", "D-Pad unten"},
    {202, "D-Pad Left", "D-Pad links"}, {203, "D-Pad Right", "D-Pad rechts"}, {150, "Unbound", "Nicht belegt"},
    {140, "Unbound", "Nicht belegt"},   {-1, "Unbound", "Nicht belegt"},      {204, "Unbound", "Nicht belegt"},
};

// Checks the formatting function in English (0) and German (1) first, then the same texts on built
// pages.
TEST_F(LauncherSettingsTest, ControllerBindingButtonsNameTheirCodes) {
    for (const CodeText& row : kCodeTexts) {
        SCOPED_TRACE(row.code);
        EXPECT_EQ(controllerBindingText(0, row.code), QString::fromUtf8(row.english));
        EXPECT_EQ(controllerBindingText(1, row.code), QString::fromUtf8(row.german));
    }
    // The same on the page, slot by slot.
    for (int language : {0, 1}) {
        settings.language = language;
        // The 15 rows fill slot i % 12, so rows 12 to 14 write to slots 0 to 2 again. The page is
        // rebuilt after each write, so each button shows the code just stored. For example, row
        // 13, code -1, shows "Unbound" in slot 1.
        for (std::size_t i = 0; i < std::size(kCodeTexts); ++i) {
            settings.controllerBindings[i % 12] = kCodeTexts[i].code;
            launcher_.showSettings(1);
            EXPECT_EQ(controlAs<QPushButton>(id::kControllerBinding + static_cast<int>(i % 12))->text(),
                      QString::fromUtf8(language == 0 ? kCodeTexts[i].english : kCodeTexts[i].german))
                << kCodeTexts[i].code;
        }
    }
}

struct KeyText {
    std::uint32_t code;
    const char* name;
};

// What a US layout names each key; Insert and Delete share their scan codes
// with the keypad's 0 and decimal point and are named after them.
const KeyText kKeyTexts[] = {
    {38, "Up"},       {40, "Down"},     {37, "Left"},         {39, "Right"},   {33, "Page Up"},   {34, "Page Down"},
    {35, "End"},      {36, "Home"},     {45, "Num 0"},        {46, "Num Del"}, {65, "A"},         {90, "Z"},
    {48, "0"},        {57, "9"},        {13, "Enter"},        {32, "Space"},   {27, "Esc"},       {9, "Tab"},
    {8, "Backspace"}, {16, "Shift"},    {17, "Ctrl"},         {18, "Alt"},     {20, "Caps Lock"}, {112, "F1"},
    {123, "F12"},     {135, "F24"},     {96, "Num 0"},        {103, "Num 7"},  {106, "Num *"},    {107, "Num +"},
    {109, "Num -"},   {110, "Num Del"}, {111, "/"},           {186, ";"},      {187, "="},        {188, ","},
    {189, "-"},       {190, "."},       {191, "/"},           {192, "`"},      {219, "["},        {220, "\\"},
    {221, "]"},       {222, "'"},       {161, "Right Shift"},
};

// Named keys keep their US-layout name in every language, so language 5 gives the same texts as 0.
// Keys without a name get the localized word and the decimal code. Language -3 falls back to
// English "Key", just as an out-of-range language does on the page.
TEST_F(LauncherSettingsTest, KeyboardBindingButtonsNameTheirKeys) {
    for (const KeyText& row : kKeyTexts) {
        SCOPED_TRACE(row.code);
        EXPECT_EQ(keyBindingText(0, row.code), QString::fromUtf8(row.name));
        EXPECT_EQ(keyBindingText(5, row.code), QString::fromUtf8(row.name)) << "key names follow the keyboard";
    }
    // Keys without a name: the localized word and the code.
    for (std::uint32_t code : {0u, 7u, 0x5Bu, 0xB3u, 255u}) {
        EXPECT_EQ(keyBindingText(0, code), "Key " + QString::number(code));
        EXPECT_EQ(keyBindingText(1, code), "Taste " + QString::number(code));
        EXPECT_EQ(keyBindingText(2, code), QString::fromUtf8("Tecla ") + QString::number(code));
        EXPECT_EQ(keyBindingText(-3, code), "Key " + QString::number(code));
    }
    // On the page in language 1, code 38 keeps its name "Up", while the unnamed code 255 gets the
    // German word.
    settings.keyboardBindings[0] = 38;
    settings.keyboardBindings[7] = 255;
    settings.language = 1;
    launcher_.showSettings(1);
    EXPECT_EQ(controlAs<QPushButton>(id::kKeyboardBinding + 0)->text(), QStringLiteral("Up"));
    EXPECT_EQ(controlAs<QPushButton>(id::kKeyboardBinding + 7)->text(), QStringLiteral("Taste 255"));
}

// ---------------------------------------------------------------------------
// Presets.

TEST_F(LauncherSettingsTest, PlayStationPresetMovesTheFaceButtons) {
    // Every slot starts at code 5, so each slot the preset writes must really change. The expected
    // array keeps the hat codes 200 to 203 in slots 0 to 3 and puts codes 1, 2, 0, 3 into the face
    // slots 4 to 7 instead of the default 0, 1, 2, 3.
    settings.controllerBindings = {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};
    launcher_.showSettings(1);
    controlAs<QComboBox>(id::kPreset)->setCurrentIndex(1);
    pump();
    // Must match settings.controllerBindings element by element, including the unchanged codes 4
    // to 7 in slots 8 to 11.
    const std::array<int, 12> playStation = {200, 201, 202, 203, 1, 2, 0, 3, 4, 5, 6, 7};
    EXPECT_EQ(settings.controllerBindings, playStation);
    const auto values = ini();
    for (int slot = 0; slot < 12; ++slot) {
        // at() throws on a missing key, which GoogleTest reports as an error, so every slot 0 to
        // 11 must have been written.
        EXPECT_EQ(values.at("controller-keyboard/" + std::to_string(slot)), std::to_string(playStation[slot])) << slot;
    }
    EXPECT_EQ(controlAs<QPushButton>(id::kControllerBinding + 4)->text(), QStringLiteral("Button 2"));
    EXPECT_EQ(controlAs<QPushButton>(id::kControllerBinding + 5)->text(), QStringLiteral("Button 3"));
    EXPECT_EQ(controlAs<QPushButton>(id::kControllerBinding + 6)->text(), QStringLiteral("Button 1"));
    EXPECT_EQ(controlAs<QPushButton>(id::kControllerBinding + 7)->text(), QStringLiteral("Button 4"));

    // Preset 0 brings back kDefaultControllerBindings in full, whatever was there before. Slot 6
    // goes back from code 0 to 2, which is "Button 3".
    controlAs<QComboBox>(id::kPreset)->setCurrentIndex(0);
    pump();
    EXPECT_EQ(settings.controllerBindings, win::kDefaultControllerBindings);
    EXPECT_EQ(ini().at("controller-keyboard/6"), "2");
    EXPECT_EQ(ini().at("controller-keyboard/preset"), "0");
}

// ---------------------------------------------------------------------------
// Keyboard capture.

struct CapturedKey {
    // Trace label shown on failure.
    const char* name;
    // The key and modifiers sent through QTest.
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    // The code the launcher must store and write under "keyboard/<slot>".
    std::uint32_t code;
    // The button text expected after the capture.
    const char* shown;
};

// The stored code depends on the key, not on the character it types. Keypad keys are told apart by
// KeypadModifier: keypad 7 gives 103, while keypad Enter gives the same 13 as Return. Keypad Home,
// keypad 7 with Num Lock off, gives 36 like Home. The question mark stores 191, the same code as
// '/', whose name it then shows. Delete stores 46, shown as "Num Del".
const CapturedKey kCapturedKeys[] = {
    {"letter", Qt::Key_Q, Qt::NoModifier, 81, "Q"},
    {"digit", Qt::Key_4, Qt::NoModifier, 52, "4"},
    {"arrow", Qt::Key_Up, Qt::NoModifier, 38, "Up"},
    {"page down", Qt::Key_PageDown, Qt::NoModifier, 34, "Page Down"},
    {"function key", Qt::Key_F5, Qt::NoModifier, 116, "F5"},
    {"enter", Qt::Key_Return, Qt::NoModifier, 13, "Enter"},
    {"space", Qt::Key_Space, Qt::NoModifier, 32, "Space"},
    {"tab", Qt::Key_Tab, Qt::NoModifier, 9, "Tab"},
    {"backspace", Qt::Key_Backspace, Qt::NoModifier, 8, "Backspace"},
    {"shift", Qt::Key_Shift, Qt::ShiftModifier, 16, "Shift"},
    {"control", Qt::Key_Control, Qt::ControlModifier, 17, "Ctrl"},
    {"keypad 7", Qt::Key_7, Qt::KeypadModifier, 103, "Num 7"},
    {"keypad plus", Qt::Key_Plus, Qt::KeypadModifier, 107, "Num +"},
    {"keypad enter", Qt::Key_Enter, Qt::KeypadModifier, 13, "Enter"},
    {"keypad 7 without Num Lock", Qt::Key_Home, Qt::KeypadModifier, 36, "Home"},
    {"comma", Qt::Key_Comma, Qt::NoModifier, 188, ","},
    {"question mark", Qt::Key_Question, Qt::NoModifier, 191, "/"},
    {"delete", Qt::Key_Delete, Qt::NoModifier, 46, "Num Del"},
};

// The slot is moved on before each row, so the 18 rows use slots 1 to 11, then 0, then 1 to 6.
// Each capture therefore lands on a slot it has not just written. Activating the window makes the
// key reach the window's focus.
TEST_F(LauncherSettingsTest, KeyboardCaptureTakesTheNextKeyAndSavesIt) {
    int slot = 0;
    for (const CapturedKey& row : kCapturedKeys) {
        SCOPED_TRACE(row.name);
        slot = (slot + 1) % 12;
        launcher_.showSettings(1);
        QApplication::setActiveWindow(settingsWindow());
        click(id::kKeyboardBinding + slot);
        // While capturing, captureSlot is the slot being bound and captureIsKeyboard tells a
        // keyboard capture from a controller capture; -1 means no capture.
        EXPECT_EQ(settingsWindow()->captureSlot(), slot);
        EXPECT_TRUE(settingsWindow()->captureIsKeyboard());
        ASSERT_NE(learningLabel(), nullptr);
        EXPECT_EQ(learningLabel()->text(), context_.text(kTextCaptureKeyboard));
        // The key goes where the keyboard focus is: the window itself, not
        // the binding button just clicked (Space or Enter would press it).
        ASSERT_EQ(QApplication::focusWidget(), settingsWindow());
        QTest::keyClick(QApplication::focusWidget(), row.key, row.modifiers);
        pump();
        // The code lands in memory and in the file's "keyboard" section at once, and the capture
        // ends with the hint text restored.
        EXPECT_EQ(settings.keyboardBindings[slot], row.code);
        EXPECT_EQ(ini()["keyboard/" + std::to_string(slot)], std::to_string(row.code));
        EXPECT_EQ(settingsWindow()->captureSlot(), -1);
        EXPECT_EQ(learningLabel()->text(), context_.text(kTextBindingHint));
        EXPECT_EQ(controlAs<QPushButton>(id::kKeyboardBinding + slot)->text(), QString::fromUtf8(row.shown));
    }
}

// Both capture kinds start on slot 3. In a controller capture a key such as X is ignored and the
// capture stays open. Escape ends either kind without changing any binding or writing the settings
// file.
TEST_F(LauncherSettingsTest, EscapeCancelsEitherCaptureAndKeepsTheBinding) {
    launcher_.showSettings(1);
    for (const bool keyboard : {true, false}) {
        SCOPED_TRACE(keyboard ? "keyboard" : "controller");
        const int control = (keyboard ? id::kKeyboardBinding : id::kControllerBinding) + 3;
        click(control);
        ASSERT_EQ(settingsWindow()->captureSlot(), 3);
        EXPECT_EQ(learningLabel()->text(), context_.text(keyboard ? kTextCaptureKeyboard : kTextCaptureController));
        if (!keyboard) {
            // Keys do not bind a controller slot.
            QTest::keyClick(settingsWindow(), Qt::Key_X);
            pump();
            EXPECT_EQ(settingsWindow()->captureSlot(), 3);
        }
        QTest::keyClick(settingsWindow(), Qt::Key_Escape);
        pump();
        EXPECT_EQ(settingsWindow()->captureSlot(), -1);
        EXPECT_EQ(learningLabel()->text(), context_.text(kTextBindingHint));
        EXPECT_EQ(settings.keyboardBindings, win::kDefaultKeyboardBindings);
        EXPECT_EQ(settings.controllerBindings, win::kDefaultControllerBindings);
        EXPECT_FALSE(std::filesystem::exists(file_)) << "nothing saved";
    }
    // Without a capture, keys do nothing to the bindings.
    QTest::keyClick(settingsWindow(), Qt::Key_Q);
    pump();
    EXPECT_EQ(settings.keyboardBindings, win::kDefaultKeyboardBindings);
}

// Moving to another page ends the open capture. A key pressed afterwards leaves slot 2 at its
// default code 37, the key named "Left".
TEST_F(LauncherSettingsTest, ChangingPageEndsACapture) {
    launcher_.showSettings(1);
    click(id::kKeyboardBinding + 2);
    ASSERT_EQ(settingsWindow()->captureSlot(), 2);
    controlAs<QListWidget>(id::kPageList)->setCurrentRow(2);
    pump();
    EXPECT_EQ(settingsWindow()->captureSlot(), -1);
    QTest::keyClick(settingsWindow(), Qt::Key_Q);
    pump();
    EXPECT_EQ(settings.keyboardBindings[2], 37u);
}

// ---------------------------------------------------------------------------
// Controller capture and the device list, with an SDL virtual joystick.

class LauncherSettingsPadTest : public LauncherSettingsTest {
protected:
    // The base SetUp runs first, so its dialog hooks are in place. The joystick subsystem is
    // started with HIDAPI off before the virtual stick is attached. The stick is opened so the
    // test can set its buttons, axes and hat.
    void SetUp() override {
        LauncherSettingsTest::SetUp();
        // Only the virtual pad the test attaches.
        SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI, "0");
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_JOYSTICK), 0) << SDL_GetError();
        // SDL_zero clears every field of the descriptor, so anything the test does not set stays
        // zero.
        SDL_VirtualJoystickDesc desc;
        SDL_zero(desc);
        // The version field has to be filled in before SDL_JoystickAttachVirtualEx accepts the
        // descriptor.
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        desc.type = SDL_JOYSTICK_TYPE_ARCADE_STICK;  // a plain joystick: buttons, axes and hat as numbered
        // Six axes, sixteen buttons and one hat are enough for the codes the tests use: axes 2 and
        // 4 and buttons up to 9.
        desc.naxes = 6;
        desc.nbuttons = 16;
        desc.nhats = 1;
        desc.vendor_id = 0x2345;
        desc.product_id = 0x0077;
        desc.name = "Test Stick";
        // The return value is the new device index, which SDL_JoystickOpen needs; a negative value
        // means attaching failed.
        const int index = SDL_JoystickAttachVirtualEx(&desc);
        ASSERT_GE(index, 0) << SDL_GetError();
        stick_ = SDL_JoystickOpen(index);
        ASSERT_NE(stick_, nullptr) << SDL_GetError();
        // input.init() runs after the stick is attached, so its device list already holds "Test
        // Stick". The pad's id is taken from that list by display name, not built by the test.
        ASSERT_TRUE(input.init());
        for (const win::InputDevice& device : input.devices()) {
            if (device.displayName == "Test Stick") padId_ = device.id;
        }
        ASSERT_FALSE(padId_.empty());
        // Both the input manager and the settings select the pad, so the page shows the pad's
        // bindings and saves them under section().
        input.select(padId_);
        settings.device = padId_;
    }
    // Closing the window first stops its timer before the input manager shuts down. The virtual
    // stick is closed and then detached by matching its instance id, because the device index may
    // have changed. The base TearDown's second closeSettings then finds no window.
    void TearDown() override {
        launcher_.closeSettings();
        pump();
        input.shutdown();
        if (stick_ != nullptr) {
            const SDL_JoystickID instance = SDL_JoystickInstanceID(stick_);
            SDL_JoystickClose(stick_);
            for (int i = 0; i < SDL_NumJoysticks(); ++i) {
                if (SDL_JoystickGetDeviceInstanceID(i) == instance) SDL_JoystickDetachVirtual(i);
            }
        }
        SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
        LauncherSettingsTest::TearDown();
    }

    // Captures and polling only act while the window is active, as the background-window test
    // shows. The assert makes sure the platform really activated it.
    void showActive(int page) {
        launcher_.showSettings(page);
        settingsWindow()->activateWindow();
        QApplication::setActiveWindow(settingsWindow());
        pump();
        ASSERT_TRUE(settingsWindow()->isActiveWindow()) << "the offscreen platform activates windows";
    }
    // Lets the 30 ms timer run a few times.
    static void ticks(int count = 4) { QTest::qWait(count * kSettingsTimerMs + 10); }
    // The INI section prefix for the selected pad, for example "controller-<id>/4" for slot 4.
    std::string section() const { return "controller-" + padId_ + "/"; }

    // Opened in SetUp and closed and detached in TearDown.
    SDL_Joystick* stick_ = nullptr;
    // The pad's id as the input manager reports it.
    std::string padId_;
};

// Button 3 is held before the capture starts. It must be released and pressed again before it
// counts, so a button still down from an earlier action is not taken. The capture then stores code
// 3, shown as "Button 4".
TEST_F(LauncherSettingsPadTest, HeldButtonCountsOnlyAfterReleaseAndPressAgain) {
    showActive(1);
    SDL_JoystickSetVirtualButton(stick_, 3, 1);
    ticks();
    click(id::kControllerBinding + 4);
    ASSERT_EQ(settingsWindow()->captureSlot(), 4);
    EXPECT_FALSE(settingsWindow()->captureIsKeyboard());
    EXPECT_EQ(learningLabel()->text(), context_.text(kTextCaptureController));
    ticks();
    EXPECT_EQ(settingsWindow()->captureSlot(), 4) << "a button held since before the capture is not taken";
    SDL_JoystickSetVirtualButton(stick_, 3, 0);
    ticks();
    EXPECT_EQ(settingsWindow()->captureSlot(), 4);
    SDL_JoystickSetVirtualButton(stick_, 3, 1);
    ticks();
    EXPECT_EQ(settingsWindow()->captureSlot(), -1);
    EXPECT_EQ(settings.controllerBindings[4], 3);
    EXPECT_EQ(ini()[section() + "4"], "3");
    EXPECT_EQ(controlAs<QPushButton>(id::kControllerBinding + 4)->text(), QStringLiteral("Button 4"));
    SDL_JoystickSetVirtualButton(stick_, 3, 0);
}

// The hat's left direction stores code 202. It is centred again before the next capture starts so
// it cannot be taken a second time. Axis 2 at 11000 stays inside the dead zone and the capture
// stays open. At 20000 it binds 129 + 2 * 2 = 133, "Axis 3 +".
TEST_F(LauncherSettingsPadTest, HatDirectionAndAxisBeyondTheThresholdAreCaptured) {
    showActive(1);
    click(id::kControllerBinding + 5);
    SDL_JoystickSetVirtualHat(stick_, 0, SDL_HAT_LEFT);
    ticks();
    EXPECT_EQ(settings.controllerBindings[5], 202);
    EXPECT_EQ(ini()[section() + "5"], "202");
    EXPECT_EQ(controlAs<QPushButton>(id::kControllerBinding + 5)->text(), QStringLiteral("D-Pad Left"));
    SDL_JoystickSetVirtualHat(stick_, 0, SDL_HAT_CENTERED);
    ticks();

    click(id::kControllerBinding + 6);
    SDL_JoystickSetVirtualAxis(stick_, 2, 11000);  // within the dead zone
    ticks();
    EXPECT_EQ(settingsWindow()->captureSlot(), 6);
    SDL_JoystickSetVirtualAxis(stick_, 2, 20000);
    ticks();
    EXPECT_EQ(settingsWindow()->captureSlot(), -1);
    EXPECT_EQ(settings.controllerBindings[6], 133);
    EXPECT_EQ(ini()[section() + "6"], "133");
    EXPECT_EQ(controlAs<QPushButton>(id::kControllerBinding + 6)->text(), QStringLiteral("Axis 3 +"));
    SDL_JoystickSetVirtualAxis(stick_, 2, 0);

    // The trigger axis pulled back (negative) binds the negative code.
    click(id::kControllerBinding + 7);
    // A negative pull on axis 4 binds 128 + 2 * 4 = 136. Each axis is set back to 0 so it does not
    // carry into the next check.
    SDL_JoystickSetVirtualAxis(stick_, 4, -30000);
    ticks();
    EXPECT_EQ(settings.controllerBindings[7], 136);
    SDL_JoystickSetVirtualAxis(stick_, 4, 0);
}

// While another window is active, a press of button 9 is ignored and slot 8 keeps its default code
// 4. Once the settings window is in front again the button, still held, does not count. It binds
// code 9 only after a release and a fresh press.
TEST_F(LauncherSettingsPadTest, NoCaptureWhileAnotherWindowIsActive) {
    showActive(1);
    click(id::kControllerBinding + 8);
    // A plain top-level widget on the stack. Showing and activating it takes activation away from
    // the settings window.
    QWidget other;
    other.setWindowTitle("other");
    other.resize(100, 100);
    other.show();
    other.activateWindow();
    QApplication::setActiveWindow(&other);
    pump();
    ASSERT_FALSE(settingsWindow()->isActiveWindow());
    SDL_JoystickSetVirtualButton(stick_, 9, 1);
    ticks();
    EXPECT_EQ(settingsWindow()->captureSlot(), 8) << "background input is not captured";
    EXPECT_EQ(settings.controllerBindings[8], 4);

    // Back in front: the button still held from before does not count.
    settingsWindow()->activateWindow();
    QApplication::setActiveWindow(settingsWindow());
    pump();
    ASSERT_TRUE(settingsWindow()->isActiveWindow());
    ticks();
    EXPECT_EQ(settingsWindow()->captureSlot(), 8);
    SDL_JoystickSetVirtualButton(stick_, 9, 0);
    ticks();
    SDL_JoystickSetVirtualButton(stick_, 9, 1);
    ticks();
    EXPECT_EQ(settings.controllerBindings[8], 9);
    SDL_JoystickSetVirtualButton(stick_, 9, 0);
}

// The device combo lists the keyboard-only entry first and then the attached pads. It selects the
// pad because settings.device holds the pad's id. Choosing an entry selects that device, saves
// input/device and loads the bindings saved for it.
TEST_F(LauncherSettingsPadTest, DeviceListSelectsThePadAndMarksASavedPadThatIsGone) {
    launcher_.showSettings(1);
    auto* devices = controlAs<QComboBox>(id::kDevice);
    ASSERT_NE(devices, nullptr);
    ASSERT_EQ(devices->count(), 2);
    EXPECT_EQ(devices->itemText(0), context_.text(kTextKeyboardOnly));
    EXPECT_EQ(devices->itemText(1), QStringLiteral("Test Stick"));
    EXPECT_EQ(devices->currentIndex(), 1);
    EXPECT_EQ(controllerDisplayName(input, padId_, settings.language), QStringLiteral("Test Stick"));

    // The keyboard: its own controller section, read back for the new device.
    std::filesystem::remove(file_);
    devices->setCurrentIndex(0);
    pump();
    EXPECT_EQ(input.selectedId(), "keyboard");
    EXPECT_EQ(settings.device, "keyboard");
    EXPECT_EQ(ini()["input/device"], "keyboard");

    // Back to the pad: its own bindings, saved under its id.
    testing::writeFile(file_, "[controller-" + padId_ + "]\npreset=2\n4=11\n");
    controlAs<QComboBox>(id::kDevice)->setCurrentIndex(1);
    pump();
    EXPECT_EQ(input.selectedId(), padId_);
    EXPECT_EQ(settings.controllerBindings[4], 11) << "loaded for the chosen device";
    EXPECT_EQ(settings.preset, 2);
    EXPECT_EQ(ini()["input/device"], padId_);
    EXPECT_EQ(ini()[section() + "4"], "11");
    EXPECT_EQ(controlAs<QPushButton>(id::kControllerBinding + 4)->text(), QStringLiteral("Button 12"));

    // A saved pad that is not plugged in: an extra entry, selected, that does nothing.
    settings.device = "sdl-gone";
    launcher_.rebuildSettings();
    devices = controlAs<QComboBox>(id::kDevice);
    ASSERT_EQ(devices->count(), 3);
    EXPECT_EQ(devices->itemText(2), context_.text(kTextSavedControllerMissing));
    EXPECT_EQ(devices->currentIndex(), 2);

    // Refresh keeps the selected device.
    click(id::kRefreshDevices);
    EXPECT_EQ(input.selectedId(), padId_);
    EXPECT_EQ(controlAs<QComboBox>(id::kDevice)->count(), 3);
}

// The window's timer polls the selected pad even without a capture, so a pressed button 0 reaches
// input.lastState(). The grab of kControllerArea must then contain more than 50 pixels within 30
// per channel of the lit colour.
TEST_F(LauncherSettingsPadTest, TimerPollsThePadForThePicture) {
    showActive(1);
    SDL_JoystickSetVirtualButton(stick_, 0, 1);
    ticks();
    EXPECT_TRUE(input.live());
    EXPECT_EQ(input.lastState().buttons[0], 1) << "the window's timer polls the selected pad";
    const QImage shot = settingsWindow()->grab(kControllerArea).toImage();
    int lit = 0;
    for (int y = 0; y < shot.height(); ++y) {
        for (int x = 0; x < shot.width(); ++x) {
            const QColor c = shot.pixelColor(x, y);
            if (std::abs(c.red() - 0x10) < 30 && std::abs(c.green() - 0xBC) < 30 && std::abs(c.blue() - 0xD4) < 30)
                ++lit;
        }
    }
    EXPECT_GT(lit, 50) << "the pressed button shows lit in the window";
    SDL_JoystickSetVirtualButton(stick_, 0, 0);
}

// ---------------------------------------------------------------------------
// The controller picture.

bool isLitPixel(QRgb pixel) {
    return std::abs(qRed(pixel) - 0x10) <= 36 && std::abs(qGreen(pixel) - 0xBC) <= 36 &&
           std::abs(qBlue(pixel) - 0xD4) <= 36;
}

// Draws on an image the size of the settings window filled with light grey. That matches the
// window's coordinates, in which padPartRect gives its rectangles.
QImage renderPicture(const win::InputState& state, int preset = 0, bool live = true) {
    QImage image(kSettingsWidth, kSettingsHeight, QImage::Format_RGB32);
    image.fill(QColor(240, 240, 240));
    QPainter painter(&image);
    drawController(painter, state, preset, QStringLiteral("Test Pad"), live, 0);
    painter.end();
    return image;
}

// Lit pixels inside and outside the union of the given parts' rectangles.
std::pair<int, int> litInside(const QImage& image, const std::vector<PadPart>& parts) {
    int inside = 0;
    int outside = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (!isLitPixel(image.pixel(x, y))) continue;
            bool in = false;
            for (PadPart part : parts) in = in || padPartRect(part).contains(QPointF(x + 0.5, y + 0.5));
            ++(in ? inside : outside);
        }
    }
    return {inside, outside};
}

// Button 0 and a hat value of 0 each light more than 100 pixels in their own parts, FaceA and
// HatUp. Every lit pixel outside FaceA lies in HatUp and the other way round, and an idle state
// lights nothing.
TEST(LauncherSettingsPicture, PressedButtonAndHatLightOnlyTheirParts) {
    win::InputState state;
    state.buttons[0] = 1;
    state.pov = 0;
    const QImage image = renderPicture(state);
    const auto [face, rest] = litInside(image, {PadPart::FaceA});
    const auto [hat, elsewhere] = litInside(image, {PadPart::HatUp});
    EXPECT_GT(face, 100);
    EXPECT_GT(hat, 100);
    EXPECT_EQ(litInside(image, {PadPart::FaceA, PadPart::HatUp}).second, 0) << "nothing else lit";
    EXPECT_EQ(rest, hat);
    EXPECT_EQ(elsewhere, face);

    EXPECT_EQ(litInside(renderPicture(win::InputState{}), {}).second, 0) << "an idle pad shows nothing lit";
}

// One input setting with the parts it alone may light; an empty list means nothing may light.
struct LitCase {
    const char* name;
    std::function<void(win::InputState&)> set;
    std::vector<PadPart> parts;
};

// Buttons 0 to 9 each map to one part. Sticks light only beyond 14000 either way: 14001 and -32768
// light, 14000 and -13999 do not. The hat's 4500 lights both up and right. A trigger at 20000
// lights its label, at 2000 it does not. Button 10 has no part. Each listed part needs more than
// 15 lit pixels.
TEST(LauncherSettingsPicture, EachInputLightsItsOwnPart) {
    const std::vector<LitCase> cases = {
        {"A", [](auto& s) { s.buttons[0] = 1; }, {PadPart::FaceA}},
        {"B", [](auto& s) { s.buttons[1] = 1; }, {PadPart::FaceB}},
        {"X", [](auto& s) { s.buttons[2] = 1; }, {PadPart::FaceX}},
        {"Y", [](auto& s) { s.buttons[3] = 1; }, {PadPart::FaceY}},
        {"left shoulder", [](auto& s) { s.buttons[4] = 1; }, {PadPart::LeftShoulder}},
        {"right shoulder", [](auto& s) { s.buttons[5] = 1; }, {PadPart::RightShoulder}},
        {"back", [](auto& s) { s.buttons[6] = 1; }, {PadPart::Back}},
        {"start", [](auto& s) { s.buttons[7] = 1; }, {PadPart::Start}},
        {"left stick click", [](auto& s) { s.buttons[8] = 1; }, {PadPart::LeftStick}},
        {"right stick click", [](auto& s) { s.buttons[9] = 1; }, {PadPart::RightStick}},
        {"left stick pushed left", [](auto& s) { s.axes[0] = -20000; }, {PadPart::LeftStick}},
        {"left stick pushed down", [](auto& s) { s.axes[1] = 15000; }, {PadPart::LeftStick}},
        {"right stick pushed up", [](auto& s) { s.axes[3] = -32768; }, {PadPart::RightStick}},
        {"right stick pushed right", [](auto& s) { s.axes[2] = 14001; }, {PadPart::RightStick}},
        {"hat down", [](auto& s) { s.pov = 18000; }, {PadPart::HatDown}},
        {"hat left", [](auto& s) { s.pov = 27000; }, {PadPart::HatLeft}},
        {"hat right", [](auto& s) { s.pov = 9000; }, {PadPart::HatRight}},
        {"hat up-right", [](auto& s) { s.pov = 4500; }, {PadPart::HatUp, PadPart::HatRight}},
        {"left trigger", [](auto& s) { s.triggers[0] = 32767; }, {PadPart::LeftTriggerLabel}},
        {"right trigger", [](auto& s) { s.triggers[1] = 20000; }, {PadPart::RightTriggerLabel}},
        {"stick within 14000",
         [](auto& s) {
             s.axes[0] = 14000;
             s.axes[3] = -13999;
         },
         {}},
        {"trigger at rest", [](auto& s) { s.triggers[0] = 2000; }, {}},
        {"button 10", [](auto& s) { s.buttons[10] = 1; }, {}},
    };
    for (const LitCase& c : cases) {
        SCOPED_TRACE(c.name);
        win::InputState state;
        c.set(state);
        const QImage image = renderPicture(state);
        const auto [inside, outside] = litInside(image, c.parts);
        EXPECT_EQ(outside, 0);
        if (!c.parts.empty()) {
            for (PadPart part : c.parts) EXPECT_GT(litInside(image, {part}).first, 15);
        } else {
            EXPECT_EQ(inside, 0);
        }
    }
}

// Every part lies inside the picture area from x 210 to 835 and y 110 to 314. Any two parts may
// overlap by at most 20 square pixels, and no part covers another's centre. The face buttons form
// a diamond: Y at the top, A at the bottom, X to the left and B to the right.
TEST(LauncherSettingsPicture, PartsSitInTheAreaWithTheFaceButtonsInTheirCorners) {
    const QRectF area(210, 110, 625, 204);
    for (int i = 0; i < kPadPartCount; ++i) {
        const QRectF rect = padPartRect(static_cast<PadPart>(i));
        EXPECT_TRUE(area.contains(rect)) << i;
        for (int j = 0; j < kPadPartCount; ++j) {
            if (j == i) continue;
            // Neighbours (the D-pad's arms, the face buttons) may share a
            // corner of their pen margins, never more.
            const QRectF other = padPartRect(static_cast<PadPart>(j));
            const QRectF shared = rect.intersected(other);
            EXPECT_LE(shared.width() * shared.height(), 20.0) << i << " overlaps " << j;
            EXPECT_FALSE(other.contains(rect.center())) << i << " sits on " << j;
        }
    }
    const QPointF a = padPartRect(PadPart::FaceA).center();
    const QPointF b = padPartRect(PadPart::FaceB).center();
    const QPointF x = padPartRect(PadPart::FaceX).center();
    const QPointF y = padPartRect(PadPart::FaceY).center();
    EXPECT_GT(a.y(), y.y());
    EXPECT_GT(a.y(), b.y());
    EXPECT_GT(b.x(), x.x());
    EXPECT_GT(b.x(), a.x());
    EXPECT_LT(x.x(), a.x());
    EXPECT_LT(y.y(), x.y());
}

// The two images differ only inside the four face-button rectangles, where the labels change, and
// there in more than 20 pixels.
TEST(LauncherSettingsPicture, PlayStationPresetChangesOnlyTheFaceLabels) {
    const QImage standard = renderPicture({}, 0);
    const QImage playStation = renderPicture({}, 1);
    int changedInside = 0;
    int changedOutside = 0;
    for (int py = 0; py < standard.height(); ++py) {
        for (int px = 0; px < standard.width(); ++px) {
            if (standard.pixel(px, py) == playStation.pixel(px, py)) continue;
            const QPointF point(px + 0.5, py + 0.5);
            bool face = false;
            for (PadPart part : {PadPart::FaceA, PadPart::FaceB, PadPart::FaceX, PadPart::FaceY})
                face = face || padPartRect(part).contains(point);
            ++(face ? changedInside : changedOutside);
        }
    }
    EXPECT_GT(changedInside, 20);
    EXPECT_EQ(changedOutside, 0);
}

// An input manager that was never started knows only the keyboard. The "keyboard" id gives the
// keyboard-only text, while an empty or unknown id gives the generic "Controller" in language 0.
TEST(LauncherSettingsPicture, DeviceNamesForTheHeading) {
    win::InputManager none;  // not started: the keyboard alone
    EXPECT_EQ(controllerDisplayName(none, "keyboard", 0), uiString(0, kTextKeyboardOnly));
    EXPECT_EQ(controllerDisplayName(none, "", 0), QStringLiteral("Controller"));
    EXPECT_EQ(controllerDisplayName(none, "sdl-unplugged", 0), QStringLiteral("Controller"));
}

}  // namespace
}  // namespace zelmorvant::launcher
