// The settings window on a real X server: every page in every language is
// drawn once, and no text is cut off: each label, check box, button, combo
// item, list entry and path field is measured with its own font against the
// room its control gives it (wrapped static texts against their height).

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "launcher/launcher.h"
#include "launcher/launcher_test_support.h"
#include "launcher/settings_window.h"
#include "launcher/ui_text.h"
#include "support/x_server.h"

namespace zelmorvant::launcher {
namespace {

// Runs the event loop until done() or the time is up (Qt's test library is
// not part of this program).
template <class Done>
bool waitUntil(Done done, int milliseconds = 2000) {
    // Polls done() before anything else, so a condition that already holds returns true without
    // touching the event loop; the clock is checked only after a failed poll, and each round
    // handles up to 10 ms of pending events and then sleeps 5 ms.
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > milliseconds) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // processEvents with a time limit returns as soon as nothing is pending, so this short
        // sleep keeps the loop from spinning at full speed while the X server catches up.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Indexed by settings.language, only to name the trace and the screenshot files, so the entries
// must follow the program's own numbering of languages.
const char* const kLanguageCodes[] = {"en", "de", "es", "it", "nl", "fr", "tr"};

// The room a control's text gets, as its style lays it out.
int textRoom(QWidget* widget) {
    // Each control type asks its style for the area left for text alone: check boxes without the
    // indicator, push buttons without bevel and padding, combo boxes without the arrow. Anything
    // unrecognised falls back to its full width.
    if (auto* check = qobject_cast<QCheckBox*>(widget)) {
        QStyleOptionButton option;
        option.initFrom(check);
        option.text = check->text();
        return check->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, check).width();
    }
    if (auto* button = qobject_cast<QPushButton*>(widget)) {
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        return button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button).width();
    }
    if (auto* combo = qobject_cast<QComboBox*>(widget)) {
        QStyleOptionComboBox option;
        option.initFrom(combo);
        // Measured as non-editable so the style returns the field where the current item's text is
        // painted.
        option.editable = false;
        return combo->style()
            ->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo)
            .width();
    }
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
        const QMargins margins = edit->textMargins();
        // The frame and the line edit's own 2-pixel text margin on each side.
        return edit->contentsRect().width() - margins.left() - margins.right() - 4 -
               2 * edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, edit);
    }
    if (auto* label = qobject_cast<QLabel*>(widget)) return label->contentsRect().width();
    return widget->width();
}

::testing::AssertionResult fitsOneLine(QWidget* widget, const QString& text) {
    // Measured with the widget's own font, so a bold or larger control is judged by what it really
    // draws; text exactly as wide as the room still passes.
    const int advance = widget->fontMetrics().horizontalAdvance(text);
    const int room = textRoom(widget);
    if (advance <= room) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << text.toStdString() << "\" needs " << advance << " px, has " << room;
}

::testing::AssertionResult fitsLabel(QLabel* label) {
    const QRect room = label->contentsRect();
    const QString text = label->text();
    // Wrapped text: every word must fit the width, all lines the height.
    const QRect needed = label->fontMetrics().boundingRect(QRect(0, 0, room.width(), 100000),
                                                           Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, text);
    if (needed.width() <= room.width() && needed.height() <= room.height()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << text.toStdString() << "\" needs " << needed.width() << " x "
                                         << needed.height() << " px, has " << room.width() << " x " << room.height();
}

class LauncherSettingsPagesTest : public ::testing::Test {
protected:
    // Every test starts by requiring a reachable X server, so without one the test stops here
    // before any widget is made.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(zelmorvant::testing::requireXServer());
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    void TearDown() override {
        // Closing settings may only schedule deleteLater; flushing DeferredDelete destroys those
        // windows before context_ and launcher_ are torn down.
        launcher_.closeSettings();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }

    SettingsWindow* settingsWindow() const { return launcher_.settingsWindow(); }

    // Members are built in declaration order: launcher_ needs context_ first, settings refers into
    // context_, and scope_ takes its path from scratch_.
    LauncherContext context_;
    Launcher launcher_{context_};
    win::FrontendSettings& settings = context_.settings;
    testing::ScratchFolder scratch_{"settings-pages"};
    testing::SettingsFileScope scope_{scratch_.path() / "windows.ini"};
};

TEST_F(LauncherSettingsPagesTest, EveryPageInEveryLanguageShowsItsTextsWhole) {
    const std::filesystem::path shots = std::filesystem::path(ZELMORVANT_TEST_BINARY_DIR) / "settings_pages";
    std::filesystem::create_directories(shots);
    // The longest texts the binding buttons can show.
    settings.controllerBindings = {202, 203, 127, 139, 150, 200, 201, 128, 0, 1, 2, 3};
    settings.keyboardBindings = {34, 33, 46, 255, 20, 161, 8, 110, 38, 40, 37, 39};
    // showSettings is called once per language and page, six pages each, so every page is rebuilt
    // after the language changes.
    for (int language = 0; language < kLanguageCount; ++language) {
        settings.language = language;
        for (int page = 0; page < 6; ++page) {
            SCOPED_TRACE(std::string(kLanguageCodes[language]) + " page " + std::to_string(page));
            launcher_.showSettings(page);
            ASSERT_NE(settingsWindow(), nullptr);
            QCoreApplication::processEvents();
            const QImage shot = settingsWindow()->grab().toImage();
            ASSERT_EQ(shot.size(), QSize(850, 595));
            // Saved for inspection as, for example, "de-3.png" for the German fourth page.
            shot.save(QString::fromStdString(
                (shots / (std::string(kLanguageCodes[language]) + "-" + std::to_string(page) + ".png")).string()));
            // Something is drawn in the page area.
            std::set<QRgb> colours;
            // Samples every third pixel of the area right of x = 210; a page left blank yields
            // only a few distinct colours, so more than three are required.
            for (int y = 10; y < 540; y += 3) {
                for (int x = 210; x < 830; x += 3) colours.insert(shot.pixel(x, y));
            }
            EXPECT_GT(colours.size(), 3u);

            // QLabel is tried first so wrapped labels use the height check; check boxes and push
            // buttons share the QAbstractButton branch, with textRoom choosing the right
            // sub-element. Every combo item is measured, not only the current one, and controls of
            // other types go unchecked.
            for (QWidget* widget : settingsWindow()->controls()) {
                const std::string what = widget->metaObject()->className() +
                                         (" id " + widget->property(kControlIdProperty).toString().toStdString()) +
                                         " key " + widget->property(kTextKeyProperty).toString().toStdString() + " " +
                                         widget->objectName().toStdString();
                SCOPED_TRACE(what);
                if (auto* label = qobject_cast<QLabel*>(widget)) {
                    EXPECT_TRUE(fitsLabel(label));
                } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
                    EXPECT_TRUE(fitsOneLine(button, button->text()));
                } else if (auto* combo = qobject_cast<QComboBox*>(widget)) {
                    for (int i = 0; i < combo->count(); ++i) EXPECT_TRUE(fitsOneLine(combo, combo->itemText(i)));
                } else if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
                    EXPECT_TRUE(fitsOneLine(edit, edit->text()));
                } else if (auto* list = qobject_cast<QListWidget*>(widget)) {
                    for (int i = 0; i < list->count(); ++i) {
                        const QRect item = list->visualItemRect(list->item(i));
                        // The narrower of the item rectangle and the viewport is used, less 4 px,
                        // because an item can extend past what the viewport shows.
                        EXPECT_LE(list->fontMetrics().horizontalAdvance(list->item(i)->text()),
                                  std::min(item.width(), list->viewport()->width()) - 4)
                            << list->item(i)->text().toStdString();
                    }
                }
            }
        }
    }
}

// Real key presses from the X server (XTEST through xdotool) reach the
// capture with the virtual-key codes a Windows keyboard gives.
TEST_F(LauncherSettingsPagesTest, RealKeyPressesBindTheirVirtualKeys) {
    // xdotool comes with the test tools (scripts/install-deps.sh): without it the test fails, as elsewhere.
    ASSERT_EQ(std::system("command -v xdotool >/dev/null 2>&1"), 0) << "xdotool is not installed";
    struct RealKey {
        const char* keysym;
        std::uint32_t code;
    };
    // Each X keysym is paired with the virtual-key code the binding must end up holding, e.g. "a"
    // with 65.
    const RealKey keys[] = {{"Next", 34},      {"a", 65},       {"F7", 118},      {"space", 32},
                            {"Return", 13},    {"KP_Add", 107}, {"Shift_L", 16},  {"comma", 188},
                            {"Control_R", 17}, {"Up", 38},      {"BackSpace", 8}, {"bracketleft", 219}};
    launcher_.showSettings(1);
    // xdotool without a target window types into whatever has focus, so the settings window must
    // be active before any key is sent.
    settingsWindow()->activateWindow();
    ASSERT_TRUE(waitUntil([this] { return settingsWindow()->isActiveWindow(); }));
    // Slot is advanced before use: the first key binds slot 1 and the twelfth wraps to (11 + 1) %
    // 12 = 0, so all twelve slots are covered.
    int slot = 0;
    for (const RealKey& key : keys) {
        SCOPED_TRACE(key.keysym);
        slot = (slot + 1) % 12;
        auto* button = qobject_cast<QPushButton*>(launcher_.settingsControl(settings_id::kKeyboardBinding + slot));
        ASSERT_NE(button, nullptr);
        button->click();
        // Clicking starts a capture; waiting for captureSlot to report this slot makes sure the
        // key is not typed before the capture listens.
        ASSERT_TRUE(waitUntil([this, slot] { return settingsWindow()->captureSlot() == slot; }));
        // --clearmodifiers releases any modifiers xdotool finds held, so only the named key
        // arrives.
        const std::string command = std::string("xdotool key --clearmodifiers ") + key.keysym;
        ASSERT_EQ(std::system(command.c_str()), 0);
        // The capture ends at -1 once a key is taken, and only then is the stored binding
        // compared.
        EXPECT_TRUE(waitUntil([this] { return settingsWindow()->captureSlot() == -1; }));
        EXPECT_EQ(settings.keyboardBindings[slot], key.code);
    }
}

}  // namespace
}  // namespace zelmorvant::launcher
