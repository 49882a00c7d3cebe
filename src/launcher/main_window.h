#pragma once

// The launcher's main window: the menu bar, the logo screen that the
// emulator child's display window is embedded into, shortcuts, drag and
// drop, and the hidden controls that mirror the settings.

#include <QImage>
#include <QMainWindow>
#include <QPointer>
#include <QRect>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "host/window_messages.h"

class QCheckBox;
class QComboBox;
class QDragEnterEvent;
class QDropEvent;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QMenuBar;
class QPushButton;
class QTimer;

namespace zelmorvant::launcher {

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
inline constexpr int kRecentRom = 300;  // + index into settings.recentRoms
}  // namespace commands

// Everything the main window does for a command id (unknown ids do nothing).
void command(int id);

// A message the embedded display sent to the launcher (WM_COMMAND with its
// Ctrl+O, Ctrl+R, fullscreen and Esc keys); others are ignored.
void handleDisplayMessage(const win::WindowMessage& message);

// The way to the embedded display window. The defaults use X11 (and find no
// window on other platforms); tests replace them.
struct DisplayHooks {
    // The display window embedded below the given window id, or 0.
    std::function<std::uint64_t(std::uint64_t embedWindow)> find;
    std::function<bool(std::uint64_t window, const win::WindowMessage& message)> post;
    std::function<void(std::uint64_t window, int width, int height)> resize;
};
DisplayHooks& displayHooks();
void resetDisplayHooks();

// The window id the child embeds its display into (--parent-hwnd), 0 before
// the main window exists.
std::uint64_t embedWindowId();
// The embedded display window, or 0.
std::uint64_t displayWindow();

// Posts message to the embedded display window; false when there is none.
bool postToDisplay(const win::WindowMessage& message);

class DisplayLink;
class MusicStorageWindow;

// Start-up once executable and folder are known: sessions folder, settings,
// images, main window with its menu, input devices, the hidden controls,
// the 200 ms child watch; shows the window. False when the window cannot be
// made.
bool createMainWindow();
// Stops a child, closes the settings window, destroys the main window and
// releases the input devices (the launcher's state is ready for another
// createMainWindow).
void destroyMainWindow();

// The 200 ms watch: a child that has exited, controllers plugged or pulled.
void pollChild();

// The artwork: our own pictures, or the PNGs of the same names in
// "assets" beside the executable when they are there.
QImage drawLogo();  // 2172 x 724
// The window symbol, size x size pixels (256 for the window; the installed
// icons at the theme's sizes).
QImage drawSymbol(int size = 256);
const QImage& logoImage();
const QImage& symbolImage();
void loadImages();
void releaseImages();

// Where the logo goes in a client area of the given size.
QRect logoRect(int clientWidth, int clientHeight, const QSize& imageSize);

// The child embeds its display window into this native widget; without a
// child it shows the logo screen.
class DisplayHost : public QWidget {
public:
    explicit DisplayHost(QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QImage scaledLogo_;
};

class MainWindow : public QMainWindow {
public:
    MainWindow();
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

    // Command 240: the MP3 storage window, modal, until it closes.
    void openMusicStorage();

    // Key rules shared by the window and its embedding widget; true when
    // the key was used.
    bool handleKey(QKeyEvent* event, bool pressed);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void createCompatibilityControls();

    DisplayHost* host_ = nullptr;
    QTimer* timer_ = nullptr;
    // The display's commands (its own Ctrl+O, Ctrl+R, F11, Esc) arrive here.
    std::unique_ptr<DisplayLink> link_;
    QPointer<MusicStorageWindow> music_;
};

// The menu bar for the current language and cartridge language.
QMenuBar* makeMenu();

// The window's running look (buttons, status, title with the cartridge's
// file name) and its idle look after a stop.
void markChildStarted(const std::filesystem::path& rom);
void markChildStopped(bool wasRunning);

}  // namespace zelmorvant::launcher
