#pragma once

// The settings window: six pages of controls on a fixed 850 x 595 client
// area (a page list on the left, the page's controls on the right). Every
// change goes into the context's settings and out at once as changed(), for
// the launcher to save; what the other windows must follow (menus, title,
// picture) and what only the launcher can do (choose, start and stop a game,
// close this window) it asks for with signals as well. The Controls page
// holds the twelve controller and keyboard bindings with their capture and a
// live picture of the selected pad.
//
// Each control that the window reacts to carries its command id in the
// dynamic property "controlId" (900 page list, 901 close, 910-916 folders and
// system, 960-962 and 980-991 / 1000-1011 controls, 965 and 970-979 the
// other pages). Static texts carry the key of their text in the property
// "textKey"; the two read-only path fields are named "romFolderField" and
// "lastRomField", the binding rows' slot names "slotLabel0" to "slotLabel11".
// Every control is placed with absolute geometry as listed; a combo box is
// as high as one line (kComboHeight) and opens a list of the listed height.

#include <QWidget>

#include <filesystem>
#include <vector>

#include "host/input_manager.h"
#include "launcher/launcher_context.h"
#include "launcher/ui_text.h"

class QComboBox;
class QLabel;
class QKeyEvent;
class QTimer;

namespace zelmorvant::launcher {

inline constexpr int kSettingsWidth = 850;
inline constexpr int kSettingsHeight = 595;
inline constexpr int kComboHeight = 25;
inline constexpr int kSettingsTimerMs = 30;
inline constexpr int kSettingsPageCount = 6;
inline constexpr const char* kControlIdProperty = "controlId";
inline constexpr const char* kTextKeyProperty = "textKey";

// Command ids.
namespace settings_id {
inline constexpr int kPageList = 900;
inline constexpr int kClose = 901;
inline constexpr int kBrowseFolder = 910;
inline constexpr int kChooseRom = 911;
inline constexpr int kStartGame = 912;
inline constexpr int kStopGame = 913;
inline constexpr int kNvram = 914;
inline constexpr int kLanguage = 915;
inline constexpr int kCartLanguage = 916;
inline constexpr int kDevice = 960;
inline constexpr int kRefreshDevices = 961;
inline constexpr int kPreset = 962;
inline constexpr int kDebugLog = 965;
inline constexpr int kAudioEnabled = 970;
inline constexpr int kVolume = 971;
inline constexpr int kAspect = 972;
inline constexpr int kIntegerScaling = 973;
inline constexpr int kSmoothScaling = 974;
inline constexpr int kWindowMode = 975;
inline constexpr int kScale = 976;
inline constexpr int kDecoder = 977;
inline constexpr int kTiming = 978;
inline constexpr int kFpsLog = 979;
inline constexpr int kControllerBinding = 980;  // + slot
inline constexpr int kKeyboardBinding = 1000;   // + slot
}  // namespace settings_id

class SettingsWindow : public QWidget {
    Q_OBJECT

public:
    SettingsWindow(LauncherContext& context, QWidget* owner, int page);
    ~SettingsWindow() override;

    int page() const { return page_; }
    void setPage(int page) { page_ = page; }
    // Shows page 0..5 (clamped), rebuilt in the current language, in front.
    void showPage(int page);
    // Destroys the page's controls, ends any capture and builds the common
    // controls and those of the current page.
    void rebuild();
    // Stops the timer and any capture (the window is about to go).
    void shutdown();

    // The binding slot being captured, or -1; whether it is the keyboard's.
    int captureSlot() const { return learnAction_; }
    bool captureIsKeyboard() const { return learnKeyboard_; }

    // The control with the command id, or nullptr.
    QWidget* control(int id) const;
    // Every control of the current page, common ones included.
    const std::vector<QWidget*>& controls() const { return children_; }

signals:
    // A setting changed (it is in the context's settings; nothing saved yet).
    void changed();
    // A setting that the main window's picture shows changed.
    void pictureChanged();
    // The UI language or the cartridge language changed (the menus follow).
    void languageChanged();
    void cartLanguageChanged();
    // Choose ROM (launch false) and Start Game without a last ROM (launch true).
    void romChoiceRequested(bool launch);
    void launchRequested(const std::filesystem::path& rom);
    void stopRequested();
    // Close, or the window's close box.
    void closeRequested();

protected:
    bool event(QEvent* event) override;
    bool pressDialogButton(const QKeyEvent& key);
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    template <class Control>
    Control* place(Control* control, int id, const QRect& geometry);
    QLabel* addStatic(TextKey key, const QRect& geometry);
    QComboBox* addCombo(int id, const QRect& geometry, int listHeight, const QStringList& items, int selection);
    void addCheck(int id, TextKey key, const QRect& geometry, bool* field, bool repaintMain);
    void addChoice(int id, const QRect& geometry, int listHeight, TextKey firstKey, TextKey lastKey, int* field);
    void addButton(int id, TextKey key, const QRect& geometry, void (SettingsWindow::*handler)());

    void buildCommon();
    void buildFoldersPage();
    void buildControlsPage();
    void buildBindingRows();
    void buildSoundPage();
    void buildVideoPage();
    void buildTimingPage();
    void buildHelpPage();

    void selectPage(int page);
    void closeWindow();
    void browseFolder();
    void chooseRom();
    void startGame();
    void stopGame();
    void selectLanguage(int index);
    void selectCartLanguage(int index);
    void selectDevice(int index);
    void refreshDevices();
    void selectPreset(int index);
    void startCapture(int slot, bool keyboard);
    void captureKey(QKeyEvent* event);
    void tick();

    LauncherContext& context_;
    int page_ = 0;
    std::vector<QWidget*> children_;
    QComboBox* deviceCombo_ = nullptr;
    QLabel* learningLabel_ = nullptr;
    QTimer* timer_ = nullptr;
    int learnAction_ = -1;
    bool learnKeyboard_ = false;
    win::BindingCapture capture_;
};

}  // namespace zelmorvant::launcher
