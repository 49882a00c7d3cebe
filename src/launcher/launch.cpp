// Starting, watching and stopping the emulator child, and the settings
// saves that go with it.

#include <QMessageBox>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "launcher/dialogs.h"
#include "launcher/launcher.h"
#include "launcher/main_window.h"
#include "launcher/music_storage_window.h"
#include "launcher/settings_window.h"
#include "launcher/ui_text.h"
#include "session/cart_language.h"
#include "session/emulator_command_line.h"
#include "storage/mp3_storage.h"

namespace zelmorvant::launcher {

namespace {

const QString kTitle = QStringLiteral("Zelmorvant");

void errorBox(const QString& message) { showMessage(mainWidget(), QMessageBox::Critical, kTitle, message); }

// The cartridge goes to the front of the recent list, once.
void rememberRecent(const std::filesystem::path& rom) {
    auto& recent = settings.recentRoms;
    const std::string entry = rom.string();
    // std::erase drops any earlier copy before the insert, so each cartridge appears at most once;
    // for example, launching "a" with the list [b, a, c] gives [a, b, c]. When the list then grows
    // past kRecentRomCount, the oldest entries at its end are cut off.
    std::erase(recent, entry);
    recent.insert(recent.begin(), entry);
    if (recent.size() > static_cast<std::size_t>(win::kRecentRomCount)) recent.resize(win::kRecentRomCount);
}

// The open dialog's caption: the menu item's text without its shortcut column.
QString browseTitle() {
    QString title = text(kTextLoadRom);
    // Everything from the first tab onward is dropped, so "Load ROM\tCtrl+O" becomes "Load ROM";
    // text with no tab is kept whole.
    const auto tab = title.indexOf(QLatin1Char('\t'));
    return tab >= 0 ? title.left(tab) : title;
}

}  // namespace

// Only the first chosen file is used. It is saved as the last ROM before any launch, so the choice
// is kept even when the launch then fails.
void browseRom(QWidget* owner, bool launch) {
    const QStringList chosen = dialogHooks().openFiles(owner, browseTitle(), QString::fromStdString(settings.romFolder),
                                                       QString::fromUtf8(openRomFilterQt(settings.language)), false);
    // A cancelled dialog gives an empty list or an empty first name, and nothing changes.
    if (chosen.isEmpty() || chosen.first().isEmpty()) return;
    const std::filesystem::path path = toPath(chosen.first());
    settings.lastRom = path.string();
    saveSettings();
    if (launch) launchRom(path);
}

// Steps run in this order: check the path, stop the old child, prepare music storage, record the
// ROM in the settings, then build the child's arguments and start it. Any failure on the way
// returns with no child running.
void launchRom(const std::filesystem::path& requested) {
    std::error_code error;
    if (requested.empty() || !std::filesystem::exists(requested, error) ||
        std::filesystem::is_directory(requested, error)) {
        showMessage(mainWidget(), QMessageBox::Warning, kTitle, text(kTextInvalidRom));
        return;
    }
    // The child works in the sessions folder: a relative path would lose its way.
    const std::filesystem::path path =
        requested.is_absolute() ? requested : std::filesystem::absolute(requested, error);
    // The running game is stopped here, before the checks below, so a later failure still leaves
    // no game running.
    stop();

    const bool mp3 = isMp3Rom(path);
    std::filesystem::path storage;
    if (mp3) {
        storage = sharedContext().musicStoragePath();
        // Whether the image existed is read before createMusicStorage, so music is imported only
        // into an image made by this launch.
        const bool existed = std::filesystem::exists(storage, error);
        if (!createMusicStorage(sharedContext(), mainWidget())) return;
        try {
            const Mp3Storage check(storage);  // a damaged image is reported before the game sees it
        } catch (const std::exception& failure) {
            musicError(mainWidget(), failure);
            return;
        }
        if (!existed) importMusic(sharedContext(), mainWidget());
    }

    // The ROM is recorded only after the music storage has passed its checks.
    activeRomPath = path;
    settings.lastRom = path.string();
    // Only the first launch sets the ROM folder; later launches leave a chosen folder alone.
    if (settings.romFolder.empty()) settings.romFolder = path.parent_path().string();
    rememberRecent(path);
    saveSettings();
    refreshMainMenuBar();  // the recent list changed

    EmulatorLaunchSettings launch;
    launch.executablePath = executable.string();
    launch.romPath = path.string();
    launch.scale = settings.scale;
    launch.parentWindow = embedWindowId();
    launch.mp3Cartridge = mp3;
    launch.storagePath = storage.string();
    launch.windowMode = settings.windowMode;
    // Window mode 1 makes the main window fullscreen. The toggle runs only when it is not already
    // fullscreen, so it never switches back out.
    if (settings.windowMode == 1 && !mainFullscreen) toggleMainFullscreen();
    launch.audioEnabled = settings.audioEnabled;
    launch.fpsLog = settings.fpsLog;
    launch.debugLog = settings.debugLog;
    launch.timing = settings.timing;
    launch.decoder = settings.decoder;
    launch.nvram = settings.nvram;
    // A failure here returns after the settings were already saved, and no child is started.
    if (settings.nvram) {
        try {
            launch.nvramPath = prepareCartridgeNvram(folder, path).string();
        } catch (const std::exception& failure) {
            errorBox(QString::fromUtf8(failure.what()));
            return;
        }
    }
    launch.cartLanguage = settings.cartLanguage;

    // The launcher's own output says what it started; the child's goes to its log.
    std::cout << "[Launcher] " << buildEmulatorCommandLine(launch) << std::endl;
    // The child runs in the sessions folder and writes to session.log there. Each failure status
    // shows its own error and skips markChildStarted.
    switch (process.start(buildEmulatorArguments(launch), folder, folder / "session.log")) {
        case ChildProcess::StartStatus::LogFailed: errorBox(text(kTextLogFailed)); return;
        case ChildProcess::StartStatus::SpawnFailed: errorBox(text(kTextSpawnFailed)); return;
        case ChildProcess::StartStatus::Started: break;
    }
    markChildStarted(path);
}

// A close request gets 500 ms, then a kill gets 200 ms. A child still alive after that is
// forgotten and not waited on further.
void stop() {
    const bool wasRunning = process.running();
    if (wasRunning) {
        // The display's close and the emulator's normal exit (NVRAM written),
        // then the hard way for a child that does not listen.
        postToDisplay({win::kMessageClose, 0, 0});
        process.requestClose();
        if (!process.waitFor(std::chrono::milliseconds(500))) {
            process.kill();
            if (!process.waitFor(std::chrono::milliseconds(200))) process.forget();
        }
    }
    // This is called even when nothing was running; wasRunning tells the callee which case it is.
    markChildStopped(wasRunning);
}

void saveSettings() {
    // The file is saved together with the selected input device's id. The controls are synced even
    // when the save fails.
    if (!settings.save(input.selectedId())) errorBox(text(kTextSaveFailed));
    syncCompatibilityControls();
    // A running child reads the file again.
    postToDisplay({win::kMessageReloadSettings, 0, 0});
}

void sendMediaPulseToChild(std::uint32_t mask, std::uint32_t milliseconds) {
    // The mask goes in the message's first field and the duration in milliseconds in the second.
    postToDisplay({win::kMessagePulse, mask, static_cast<std::int64_t>(milliseconds)});
}

// --- the settings window ----------------------------------------------------

void showSettings(int page) {
    // An open window only switches page, and that page is not clamped. A new window clamps it, so
    // -1 opens page 0.
    if (settingsWindow != nullptr) {
        settingsWindow->showPage(page);
        return;
    }
    auto* opened = new SettingsWindow(sharedContext(), mainWidget(), std::clamp(page, 0, kSettingsPageCount - 1));
    settingsWindow = opened;
    // The global is cleared only while it still names this window, so a window destroyed late
    // cannot clear a newer one.
    QObject::connect(opened, &QObject::destroyed, [opened] {
        // The main window may take its owned window down with it.
        if (settingsWindow == opened) settingsWindow = nullptr;
    });
    const auto repaintMain = [] {
        if (QWidget* main = mainWidget()) main->update();
    };
    // Each connection uses the window itself as its context, so the handlers go away with the
    // window.
    QObject::connect(opened, &SettingsWindow::changed, opened, [] { saveSettings(); });
    QObject::connect(opened, &SettingsWindow::pictureChanged, opened, repaintMain);
    QObject::connect(opened, &SettingsWindow::languageChanged, opened, [repaintMain] {
        refreshMainMenuBar();
        if (!childRunning()) setIdleTitle();
        repaintMain();
    });
    QObject::connect(opened, &SettingsWindow::cartLanguageChanged, opened, [] { refreshMainMenuBar(); });
    QObject::connect(opened, &SettingsWindow::romChoiceRequested, opened,
                     [opened](bool launch) { browseRom(opened, launch); });
    QObject::connect(opened, &SettingsWindow::launchRequested, opened,
                     [](const std::filesystem::path& rom) { launchRom(rom); });
    QObject::connect(opened, &SettingsWindow::stopRequested, opened, [] { stop(); });
    // closeSettings may already have detached this window; the identity check keeps it from
    // closing a newer one.
    QObject::connect(opened, &SettingsWindow::closeRequested, opened, [opened] {
        if (settingsWindow == opened) closeSettings();
    });
    opened->show();
}

void rebuildSettings() {
    if (settingsWindow != nullptr) settingsWindow->rebuild();
}

int settingsPageShown() { return settingsWindow != nullptr ? settingsWindow->page() : -1; }

void closeSettings() {
    SettingsWindow* closing = settingsWindow;
    if (closing == nullptr) return;
    // The global is cleared before shutdown and hide, so any call made during them sees no window
    // open.
    settingsWindow = nullptr;
    closing->shutdown();
    closing->hide();
    // It may be closing from one of its own handlers.
    closing->deleteLater();
}

void enableSettingsWindow(bool enabled) {
    if (settingsWindow != nullptr) settingsWindow->setEnabled(enabled);
}

// Returns nullptr when the window is closed.
QWidget* settingsControl(int id) { return settingsWindow != nullptr ? settingsWindow->control(id) : nullptr; }

}  // namespace zelmorvant::launcher
