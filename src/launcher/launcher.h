#pragma once

// The launcher: started without arguments, the program shows one main window
// (menus, a logo screen, drag and drop, shortcuts) and runs the emulator as a
// child process of the same executable whose display window sits inside the
// main window. The launcher never emulates anything itself.
//
// Launcher is the one place that knows all of its windows: it owns the main
// window and the settings window, opens the MP3 storage window, and connects
// their signals to what has to happen (launch, stop, save, rebuild). The
// windows know only the LauncherContext they are given, never each other.

#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <string>

#include "host/window_messages.h"
#include "launcher/launcher_context.h"

class QWidget;

namespace zelmorvant::launcher {

class MainWindow;
class MusicStorageWindow;
class SettingsWindow;

class Launcher : public QObject {
    Q_OBJECT

public:
    explicit Launcher(LauncherContext& context);
    ~Launcher() override;

    LauncherContext& context() const { return context_; }

    // Start-up once the context's executable and folder are known: sessions
    // folder, settings, images, main window with its menu, input devices, the
    // hidden controls, the 200 ms child watch; shows the window. False when
    // the window cannot be made.
    bool createMainWindow();
    // Stops a child, closes the settings window, destroys the main window and
    // releases the input devices (ready for another createMainWindow).
    void destroyMainWindow();
    // The main window (nullptr before createMainWindow).
    MainWindow* mainWindow() const { return main_; }

    // Everything the launcher does for a command id (unknown ids do nothing).
    void command(int id);
    // The 200 ms watch: a child that has exited, controllers plugged or pulled.
    void pollChild();

    // The Open dialog (owned by owner); the choice becomes the last ROM and
    // is launched when launch is set.
    void browseRom(QWidget* owner, bool launch);
    void launchRom(const std::filesystem::path& path);
    void stop();
    // Writes the settings file, mirrors it in the hidden controls and tells
    // a running child to read it again.
    void saveSettings();
    void sendMediaPulseToChild(std::uint32_t mask, std::uint32_t milliseconds);
    // A child is running (started and not yet seen to exit).
    bool childRunning() const { return context_.childRunning(); }

    // The main window's status text (the hidden statusBox); kept here until
    // the window exists.
    void setStatusText(const QString& text);
    QString statusText() const;

    // Opens the settings window on page 0..5, or shows that page in it.
    void showSettings(int page);
    // Rebuilds the open settings window's page (nothing when it is closed).
    void rebuildSettings();
    // The page the settings window shows, or -1 when it is closed.
    int settingsPageShown() const;
    // Closes the settings window when open.
    void closeSettings();
    // Enables or disables the open settings window (the music window is modal).
    void enableSettingsWindow(bool enabled);
    // The open settings window (nullptr when closed).
    SettingsWindow* settingsWindow() const;
    // The open settings window's control with the command id (nullptr when
    // the window is closed or the page has no such control).
    QWidget* settingsControl(int id) const;

    // Command 240: the MP3 storage window, modal, until it closes.
    void openMusicStorage();

private:
    // The main window as an owner for dialogs and windows (nullptr before it exists).
    QWidget* mainWidget() const;
    bool postToDisplay(const win::WindowMessage& message) const;
    void errorBox(const QString& message) const;
    void repaintMainWindow() const;
    void refreshMainMenuBar() const;
    // The UI language changed: menus, idle title and logo hint follow.
    void followLanguage() const;

    LauncherContext& context_;
    MainWindow* main_ = nullptr;
    QPointer<SettingsWindow> settings_;
    QPointer<MusicStorageWindow> music_;
    QString status_;
};

// The whole launcher: start-up, event loop, clean-up. 1 when the main window
// cannot be created, else 0. A cartridge given is launched once the main
// window shows, as if it had been dropped on it.
int run(int argc, char** argv, const std::string& cartridge = {});

}  // namespace zelmorvant::launcher
