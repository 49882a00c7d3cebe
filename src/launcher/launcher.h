#pragma once

// The launcher: started without arguments, the program shows one main window
// (menus, a logo screen, drag and drop, shortcuts) and runs the emulator as a
// child process of the same executable whose display window sits inside the
// main window. The launcher never emulates anything itself.
//
// Its state is one set of statics: the launcher is one window per process.

#include <QString>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>

#include "host/frontend_settings.h"
#include "host/input_manager.h"
#include "launcher/child_process.h"

class QWidget;

namespace zelmorvant::launcher {

class MainWindow;
class SettingsWindow;

extern win::FrontendSettings settings;
extern win::InputManager input;
extern MainWindow* window;
extern SettingsWindow* settingsWindow;
extern ChildProcess process;
// The cartridge of the current or last child (empty until the first launch).
extern std::filesystem::path activeRomPath;
// The running program (the child is the same executable). Tests may point it
// at a stand-in.
extern std::filesystem::path executable;
// The sessions folder: the child's working directory, session.log, the NVRAM
// files and the music image.
extern std::filesystem::path folder;
extern bool mainFullscreen;

// The whole launcher: start-up, event loop, clean-up. 1 when the main window
// cannot be created, else 0. A cartridge given is launched once the main
// window shows, as if it had been dropped on it.
int run(int argc, char** argv, const std::string& cartridge = {});

// The executable's directory + "/sessions" when that directory is writable
// and not an installed program's, otherwise $XDG_DATA_HOME/Zelmorvant/sessions
// (default ~/.local/share/Zelmorvant/sessions). Not created here.
std::filesystem::path sessionsFolderFor(const std::filesystem::path& executablePath);
// The folder is the bin folder of an installed tree: our desktop entry is in
// the share/applications folder beside it.
bool installedLayout(const std::filesystem::path& programFolder);

// Text `key` in the current UI language (settings.language).
QString text(int key);

// Paths between Qt and the file system (UTF-8 on both sides).
std::filesystem::path toPath(const QString& text);
QString fromPath(const std::filesystem::path& path);

// --- main window (main_window.cpp) ---
void browseRom(QWidget* owner, bool launch);
void launchRom(const std::filesystem::path& path);
void stop();
void saveSettings();
void refreshMainMenuBar();
void setIdleTitle();
void toggleMainFullscreen();
void sendMediaPulseToChild(std::uint32_t mask, std::uint32_t milliseconds);
void syncCompatibilityControls();
void pullCompatibilityControls();
// A child is running (started and not yet seen to exit).
bool childRunning();
// The main window's status text (the hidden statusBox).
void setStatusText(const QString& text);
QString statusText();
// The main window as an owner for dialogs and windows (nullptr before it exists).
QWidget* mainWidget();

// --- settings window (settings_window.cpp) ---
// Opens the settings window on page 0..5, or shows that page in it.
void showSettings(int page);
// Rebuilds the open settings window's page (nothing when it is closed).
void rebuildSettings();
// The page the settings window shows, or -1 when it is closed.
int settingsPageShown();
// Closes the settings window when open.
void closeSettings();
// Enables or disables the open settings window (the music window is modal).
void enableSettingsWindow(bool enabled);

// --- MP3 storage (music_storage_window.cpp) ---
std::filesystem::path musicStoragePath();
bool isMp3Rom(const std::filesystem::path& path);
bool createMusicStorage(QWidget* owner);
void importMusic(QWidget* owner);
void musicError(QWidget* owner, const std::exception& error);
// The main window's command 240.
void openMusicStorage();

}  // namespace zelmorvant::launcher
