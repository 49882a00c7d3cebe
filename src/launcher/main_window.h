#pragma once

// The launcher's main window: the menu bar, the logo screen that the
// emulator child's display window is embedded into, shortcuts, drag and
// drop, and the hidden controls that mirror the settings. It shows the
// launcher's context and asks for everything else with signals: a command
// id, a dropped cartridge, its closing, the child watch's tick.

#include <QImage>
#include <QMainWindow>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <memory>

#include "host/window_messages.h"
#include "launcher/launcher_context.h"
#include "launcher/state_slots.h"

class QAction;
class QCheckBox;
class QComboBox;
class QDragEnterEvent;
class QDropEvent;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QMenu;
class QMenuBar;
class QPushButton;
class QTimer;

namespace zelmorvant::launcher {

class DisplayLink;

// Command ids: the menu's, the hidden buttons' and those the display sends.
namespace commands {
inline constexpr int kBrowse = 10;
inline constexpr int kStartGame = 11;
inline constexpr int kStopGame = 12;
inline constexpr int kControlSettings = 13;
inline constexpr int kExitButton = 14;
inline constexpr int kLoadRom = 100;
inline constexpr int kRestart = 101;
inline constexpr int kStop = 102;
inline constexpr int kFullscreen = 103;
inline constexpr int kEscape = 104;
inline constexpr int kExit = 105;
inline constexpr int kSettingsPage = 200;  // + page 0..5
inline constexpr int kPlayPause = 210;
inline constexpr int kEpisodeMenu = 211;
inline constexpr int kPrevious = 212;
inline constexpr int kNext = 213;
inline constexpr int kSeekBackward = 214;
inline constexpr int kSeekForward = 215;
inline constexpr int kCartLanguage = 220;  // + cartLanguage 0..9
inline constexpr int kMusicStorage = 240;
inline constexpr int kSaveState = 250;  // + slot 0..9
inline constexpr int kLoadState = 260;  // + slot 0..9
inline constexpr int kRecentRom = 300;  // + index into settings.recentRoms
}  // namespace commands

// The child embeds its display window into this native widget; without a
// child it shows the logo screen.
class DisplayHost : public QWidget {
public:
    DisplayHost(const LauncherContext& context, QWidget* parent);

    // The emulator's display window embedded here, or 0.
    std::uint64_t displayWindow() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    const LauncherContext& context_;
    QImage scaledLogo_;
};

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(LauncherContext& context);
    ~MainWindow() override;

    DisplayHost* host() const { return host_; }
    QTimer* childTimer() const { return timer_; }

    // The hidden controls that mirror the settings.
    QLineEdit* pathBox = nullptr;
    QComboBox* scaleBox = nullptr;
    QCheckBox* soundBox = nullptr;
    QCheckBox* profileBox = nullptr;
    QCheckBox* debugBox = nullptr;
    QComboBox* formatBox = nullptr;
    QCheckBox* nvramBox = nullptr;
    QComboBox* timingBox = nullptr;
    QComboBox* windowModeBox = nullptr;
    QPushButton* startButton = nullptr;
    QPushButton* stopButton = nullptr;
    QLabel* statusBox = nullptr;

    // The geometry before fullscreen, restored when leaving it.
    QByteArray savedPlacement;

    // Key rules shared by the window and its embedding widget; true when
    // the key was used.
    bool handleKey(QKeyEvent* event, bool pressed);

    // A message the embedded display sent to the launcher (WM_COMMAND with
    // its Ctrl+O, Ctrl+R, fullscreen and Esc keys) goes on as that command;
    // others are ignored.
    void handleDisplayMessage(const win::WindowMessage& message);

    // The window id the child embeds its display into (--parent-hwnd).
    std::uint64_t embedWindowId() const;
    // The embedded display window, or 0.
    std::uint64_t displayWindow() const;
    // Posts message to the embedded display window; false when there is none.
    bool postToDisplay(const win::WindowMessage& message) const;

    // Fullscreen without menu, or the window as it was before.
    bool fullscreen() const { return fullscreen_; }
    void toggleFullscreen();

    // A fresh menu bar for the current languages and recent list (none
    // while fullscreen).
    void refreshMenuBar();
    // The State menu (null while fullscreen) and its ten slot submenus, read
    // again from the slot files; the menu does this itself each time it opens.
    QMenu* stateMenu() const { return stateMenu_; }
    void refreshStateMenu();
    void setIdleTitle();
    void setStatusText(const QString& text);
    QString statusText() const;

    // The hidden controls from the settings, and back.
    void syncCompatibilityControls();
    void pullCompatibilityControls();

    // The window's running look (buttons, title with the cartridge's file
    // name) and its idle look once the child is gone.
    void markChildStarted(const std::filesystem::path& rom);
    void markChildStopped();

signals:
    // A command id: the menu's, the hidden buttons', a shortcut's, the display's.
    void commandTriggered(int id);
    void romDropped(const std::filesystem::path& rom);
    // The close box: the child and the settings window go first.
    void closing();
    // The 200 ms child watch.
    void childWatchTick();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void createCompatibilityControls();
    QMenuBar* makeMenu();
    QAction* addCommand(QMenu* menu, int id, const QString& label);
    void setRunningControls(bool running);
    void fillStateMenu(QMenu* menu);

    LauncherContext& context_;
    DisplayHost* host_ = nullptr;
    QTimer* timer_ = nullptr;
    bool fullscreen_ = false;
    QMenu* stateMenu_ = nullptr;  // owned by the menu bar
    CartridgeIdentityCache cartridgeIdentity_;
    // The display's commands (its own Ctrl+O, Ctrl+R, F11, Esc) arrive here.
    std::unique_ptr<DisplayLink> link_;
};

}  // namespace zelmorvant::launcher
