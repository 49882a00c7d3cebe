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

#include "launcher/launcher_context.h"

class QWidget;

namespace zelmorvant::launcher {

class MainWindow;
class SettingsWindow;

// The launcher's one context while the windows move to it one by one; the
// names below refer into it.
LauncherContext& sharedContext();
extern win::FrontendSettings& settings;
extern win::InputManager& input;
extern MainWindow* window;
extern SettingsWindow* settingsWindow;
extern ChildProcess& process;
extern std::filesystem::path& activeRomPath;
extern std::filesystem::path& executable;
extern std::filesystem::path& folder;
extern bool mainFullscreen;

// The whole launcher: start-up, event loop, clean-up. 1 when the main window
// cannot be created, else 0. A cartridge given is launched once the main
// window shows, as if it had been dropped on it.
int run(int argc, char** argv, const std::string& cartridge = {});

// Text `key` in the current UI language (settings.language).
QString text(TextKey key);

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

// --- settings window (launch.cpp) ---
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
// The open settings window's control with the command id (nullptr when the
// window is closed or the page has no such control).
QWidget* settingsControl(int id);

// The main window's command 240: the MP3 storage window, modal, until it closes.
void openMusicStorage();

}  // namespace zelmorvant::launcher
