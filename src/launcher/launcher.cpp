#include "launcher/launcher.h"

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <system_error>

#include "launcher/dialogs.h"
#include "launcher/launcher_art.h"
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

// Status texts of the main window's hidden status box.
constexpr const char* kStatusRunning = "Emulator running. Details are logged in sessions\\session.log.";
constexpr const char* kStatusStopped = "Emulator stopped. Ready to launch another ROM.";
constexpr const char* kStatusFailed = "Emulator exited with error. Check session.log for details.";

// The cartridge goes to the front of the recent list, once.
void rememberRecent(win::FrontendSettings& settings, const std::filesystem::path& rom) {
    auto& recent = settings.recentRoms;
    const std::string entry = rom.string();
    std::erase(recent, entry);
    recent.insert(recent.begin(), entry);
    if (recent.size() > static_cast<std::size_t>(win::kRecentRomCount)) recent.resize(win::kRecentRomCount);
}

// The open dialog's caption: the menu item's text without its shortcut column.
QString browseTitle(const LauncherContext& context) {
    QString title = context.text(kTextLoadRom);
    const auto tab = title.indexOf(QLatin1Char('\t'));
    return tab >= 0 ? title.left(tab) : title;
}

// The sessions folder exists and takes files; otherwise the reason.
QString prepareSessionsFolder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (!error && !std::filesystem::is_directory(folder, error)) {
        error = std::make_error_code(std::errc::not_a_directory);
    }
    if (!error && ::access(folder.c_str(), W_OK) != 0) error = std::error_code(errno, std::generic_category());
    return error ? QString::fromStdString(error.message()) : QString();
}

// Step 4 of the start-up: which controller the launcher uses.
void chooseInputDevice(LauncherContext& context) {
    win::FrontendSettings& settings = context.settings;
    win::InputManager& input = context.input;
    const auto& devices = input.devices();
    const auto stadia =
        std::find_if(devices.begin(), devices.end(), [](const win::InputDevice& device) { return device.isStadia; });
    // devices[0] is always the keyboard.
    const auto fallback = [&]() -> std::string {
        if (stadia != devices.end()) return stadia->id;
        return devices.size() > 1 ? devices[1].id : std::string(win::kKeyboardDeviceId);
    };
    if (settings.device.empty()) settings.device = fallback();
    input.select(settings.device);
    // A saved controller that is not plugged in: use one that is, for this
    // run only (the setting keeps naming the saved one).
    if (input.find(settings.device) == nullptr && devices.size() > 1) input.select(fallback());
    settings.loadControllerFor(input.selectedId());
}

}  // namespace

Launcher::Launcher(LauncherContext& context) : context_(context) {}

Launcher::~Launcher() { destroyMainWindow(); }

QWidget* Launcher::mainWidget() const { return main_; }

bool Launcher::postToDisplay(const win::WindowMessage& message) const {
    return main_ != nullptr && main_->postToDisplay(message);
}

void Launcher::errorBox(const QString& message) const {
    showMessage(mainWidget(), QMessageBox::Critical, kTitle, message);
}

void Launcher::repaintMainWindow() const {
    if (main_ != nullptr) main_->update();
}

void Launcher::refreshMainMenuBar() const {
    if (main_ != nullptr) main_->refreshMenuBar();
}

void Launcher::followLanguage() const {
    refreshMainMenuBar();
    if (main_ != nullptr && !childRunning()) main_->setIdleTitle();
    repaintMainWindow();
}

// ---------------------------------------------------------------------------
// The main window

bool Launcher::createMainWindow() {
    const QString folderProblem = prepareSessionsFolder(context_.folder);
    context_.settings.load();
    loadImages(context_.executable);

    main_ = new MainWindow(context_);
    connect(main_, &MainWindow::commandTriggered, this, &Launcher::command);
    connect(main_, &MainWindow::romDropped, this, &Launcher::launchRom);
    connect(main_, &MainWindow::closing, this, [this] {
        stop();
        closeSettings();
    });
    connect(main_, &MainWindow::childWatchTick, this, &Launcher::pollChild);
    context_.input.init();
    chooseInputDevice(context_);
    main_->syncCompatibilityControls();

    // Say once where the sessions (log, NVRAM files, music image) are kept.
    QString status = QString::fromUtf8("Select a ROM file and click Start Game to begin emulation.");
    if (folderProblem.isEmpty()) {
        status += QStringLiteral(" Sessions folder: ") + fromPath(context_.folder);
    } else {
        status = QStringLiteral("Cannot use the sessions folder ") + fromPath(context_.folder) + QStringLiteral(": ") +
                 folderProblem;
    }
    setStatusText(status);
    std::cout << "[Launcher] " << status.toStdString() << std::endl;

    main_->childTimer()->start();
    main_->show();
    main_->host()->setFocus();
    return true;
}

void Launcher::destroyMainWindow() {
    if (main_ != nullptr) {
        stop();
        closeSettings();
        main_->childTimer()->stop();
        MainWindow* closing = main_;
        main_ = nullptr;
        delete closing;
    }
    context_.input.shutdown();
    releaseImages();
}

// ---------------------------------------------------------------------------
// Commands

void Launcher::command(int id) {
    using namespace commands;
    win::FrontendSettings& settings = context_.settings;
    const std::filesystem::path& activeRomPath = context_.activeRomPath;
    QWidget* owner = mainWidget();
    switch (id) {
        case kBrowse:
        case kLoadRom: browseRom(owner, id == kLoadRom); return;
        case kStartGame:
            if (main_ != nullptr) main_->pullCompatibilityControls();
            saveSettings();
            if (!settings.lastRom.empty()) {
                launchRom(settings.lastRom);
            } else {
                browseRom(owner, true);
            }
            return;
        case kStopGame:
        case kStop: stop(); return;
        case kControlSettings: showSettings(1); return;
        case kExitButton:
        case kExit:
            if (main_ != nullptr) QMetaObject::invokeMethod(main_, &QWidget::close, Qt::QueuedConnection);
            return;
        case kRestart:
            if (!activeRomPath.empty()) {
                launchRom(activeRomPath);
            } else if (!settings.lastRom.empty()) {
                launchRom(settings.lastRom);
            }
            return;
        case kFullscreen:
            if (main_ != nullptr) main_->toggleFullscreen();
            return;
        case kEscape:
            if (main_ != nullptr && main_->fullscreen()) {
                main_->toggleFullscreen();
            } else {
                stop();
            }
            return;
        case kPlayPause: sendMediaPulseToChild(0x2000, 180); return;    // video play/pause
        case kEpisodeMenu: sendMediaPulseToChild(0x4000, 180); return;  // video stop / episode menu
        case kPrevious: sendMediaPulseToChild(0x0800, 180); return;     // previous / rewind
        case kNext: sendMediaPulseToChild(0x1000, 180); return;         // next / fast-forward
        case kSeekBackward: sendMediaPulseToChild(0x0800, 1500); return;
        case kSeekForward: sendMediaPulseToChild(0x1000, 1500); return;
        case kMusicStorage: openMusicStorage(); return;
        default: break;
    }
    if (id >= kSettingsPage && id <= kSettingsPage + 5) {
        showSettings(id - kSettingsPage);
    } else if (id >= kCartLanguage && id <= kCartLanguage + 9) {
        settings.cartLanguage = id - kCartLanguage;
        saveSettings();
        refreshMainMenuBar();
        if (settingsPageShown() == 0) rebuildSettings();
        // The language byte is written at the session's start: a running
        // game starts again to take it.
        if (childRunning() && !activeRomPath.empty()) launchRom(activeRomPath);
    } else if (id >= kSaveState && id < kSaveState + kStateMenuSlots) {
        // The game saves at its next refresh and says so in its title line.
        if (childRunning()) postToDisplay({win::kMessageSaveState, static_cast<std::uint64_t>(id - kSaveState), 0});
    } else if (id >= kLoadState && id < kLoadState + kStateMenuSlots) {
        if (childRunning()) postToDisplay({win::kMessageLoadState, static_cast<std::uint64_t>(id - kLoadState), 0});
    } else if (id >= kRecentRom && id < kRecentRom + win::kRecentRomCount) {
        const auto index = static_cast<std::size_t>(id - kRecentRom);
        if (index < settings.recentRoms.size()) launchRom(settings.recentRoms[index]);
    }
}

void Launcher::pollChild() {
    if (const std::optional<int> exitCode = context_.process.poll()) {
        setStatusText(QString::fromUtf8(*exitCode != 0 ? kStatusFailed : kStatusStopped));
        if (main_ != nullptr) main_->markChildStopped();
        if (settingsPageShown() == 0) rebuildSettings();
    }
    win::InputManager& input = context_.input;
    if (input.processDeviceEvents()) {
        // A controller came or went: the list changes, the choice stays.
        const std::string selected = input.selectedId();
        input.refresh();
        input.select(selected);
        rebuildSettings();
        if (main_ != nullptr) main_->syncCompatibilityControls();
        postToDisplay({win::kMessageReloadSettings, 0, 0});
    }
}

// ---------------------------------------------------------------------------
// Starting, watching and stopping the emulator child, and the settings
// saves that go with it

void Launcher::browseRom(QWidget* owner, bool launch) {
    win::FrontendSettings& settings = context_.settings;
    const QStringList chosen =
        dialogHooks().openFiles(owner, browseTitle(context_), QString::fromStdString(settings.romFolder),
                                QString::fromUtf8(openRomFilterQt(settings.language)), false);
    if (chosen.isEmpty() || chosen.first().isEmpty()) return;
    const std::filesystem::path path = toPath(chosen.first());
    settings.lastRom = path.string();
    saveSettings();
    if (launch) launchRom(path);
}

void Launcher::launchRom(const std::filesystem::path& requested) {
    win::FrontendSettings& settings = context_.settings;
    std::error_code error;
    if (requested.empty() || !std::filesystem::exists(requested, error) ||
        std::filesystem::is_directory(requested, error)) {
        showMessage(mainWidget(), QMessageBox::Warning, kTitle, context_.text(kTextInvalidRom));
        return;
    }
    // The child works in the sessions folder: a relative path would lose its way.
    const std::filesystem::path path =
        requested.is_absolute() ? requested : std::filesystem::absolute(requested, error);
    stop();

    const bool mp3 = isMp3Rom(path);
    std::filesystem::path storage;
    if (mp3) {
        storage = context_.musicStoragePath();
        const bool existed = std::filesystem::exists(storage, error);
        if (!createMusicStorage(context_, mainWidget())) return;
        try {
            const Mp3Storage check(storage);  // a damaged image is reported before the game sees it
        } catch (const std::exception& failure) {
            musicError(mainWidget(), failure);
            return;
        }
        if (!existed) importMusic(context_, mainWidget());
    }

    context_.activeRomPath = path;
    settings.lastRom = path.string();
    if (settings.romFolder.empty()) settings.romFolder = path.parent_path().string();
    rememberRecent(settings, path);
    saveSettings();
    refreshMainMenuBar();  // the recent list changed

    EmulatorLaunchSettings launch;
    launch.executablePath = context_.executable.string();
    launch.romPath = path.string();
    launch.scale = settings.scale;
    launch.parentWindow = main_ != nullptr ? main_->embedWindowId() : 0;
    launch.mp3Cartridge = mp3;
    launch.storagePath = storage.string();
    launch.windowMode = settings.windowMode;
    if (settings.windowMode == 1 && main_ != nullptr && !main_->fullscreen()) main_->toggleFullscreen();
    launch.audioEnabled = settings.audioEnabled;
    launch.fpsLog = settings.fpsLog;
    launch.debugLog = settings.debugLog;
    launch.timing = settings.timing;
    launch.decoder = settings.decoder;
    launch.nvram = settings.nvram;
    if (settings.nvram) {
        try {
            launch.nvramPath = prepareCartridgeNvram(context_.folder, path).string();
        } catch (const std::exception& failure) {
            errorBox(QString::fromUtf8(failure.what()));
            return;
        }
    }
    launch.cartLanguage = settings.cartLanguage;

    // The launcher's own output says what it started; the child's goes to its log.
    std::cout << "[Launcher] " << buildEmulatorCommandLine(launch) << std::endl;
    switch (context_.process.start(buildEmulatorArguments(launch), context_.folder, context_.folder / "session.log")) {
        case ChildProcess::StartStatus::LogFailed: errorBox(context_.text(kTextLogFailed)); return;
        case ChildProcess::StartStatus::SpawnFailed: errorBox(context_.text(kTextSpawnFailed)); return;
        case ChildProcess::StartStatus::Started: break;
    }
    setStatusText(QString::fromUtf8(kStatusRunning));
    if (main_ != nullptr) main_->markChildStarted(path);
}

void Launcher::stop() {
    ChildProcess& process = context_.process;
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
    if (wasRunning) setStatusText(QString::fromUtf8(kStatusStopped));
    if (main_ != nullptr) main_->markChildStopped();
}

void Launcher::saveSettings() {
    if (!context_.settings.save(context_.input.selectedId())) errorBox(context_.text(kTextSaveFailed));
    if (main_ != nullptr) main_->syncCompatibilityControls();
    // A running child reads the file again.
    postToDisplay({win::kMessageReloadSettings, 0, 0});
}

void Launcher::sendMediaPulseToChild(std::uint32_t mask, std::uint32_t milliseconds) {
    postToDisplay({win::kMessagePulse, mask, static_cast<std::int64_t>(milliseconds)});
}

void Launcher::setStatusText(const QString& text) {
    status_ = text;
    if (main_ != nullptr) main_->setStatusText(text);
}

QString Launcher::statusText() const { return main_ != nullptr ? main_->statusText() : status_; }

// ---------------------------------------------------------------------------
// The settings window

void Launcher::showSettings(int page) {
    if (!settings_.isNull()) {
        settings_->showPage(page);
        return;
    }
    auto* opened = new SettingsWindow(context_, mainWidget(), std::clamp(page, 0, kSettingsPageCount - 1));
    settings_ = opened;
    connect(opened, &SettingsWindow::changed, this, &Launcher::saveSettings);
    connect(opened, &SettingsWindow::pictureChanged, this, &Launcher::repaintMainWindow);
    connect(opened, &SettingsWindow::languageChanged, this, &Launcher::followLanguage);
    connect(opened, &SettingsWindow::cartLanguageChanged, this, &Launcher::refreshMainMenuBar);
    connect(opened, &SettingsWindow::romChoiceRequested, this,
            [this, opened](bool launch) { browseRom(opened, launch); });
    connect(opened, &SettingsWindow::launchRequested, this, &Launcher::launchRom);
    connect(opened, &SettingsWindow::stopRequested, this, &Launcher::stop);
    connect(opened, &SettingsWindow::closeRequested, this, [this, opened] {
        if (settings_ == opened) closeSettings();
    });
    opened->show();
}

void Launcher::rebuildSettings() {
    if (!settings_.isNull()) settings_->rebuild();
}

SettingsWindow* Launcher::settingsWindow() const { return settings_; }

int Launcher::settingsPageShown() const { return !settings_.isNull() ? settings_->page() : -1; }

void Launcher::closeSettings() {
    SettingsWindow* closing = settings_;
    if (closing == nullptr) return;
    settings_ = nullptr;
    closing->shutdown();
    closing->hide();
    // It may be closing from one of its own handlers.
    closing->deleteLater();
}

void Launcher::enableSettingsWindow(bool enabled) {
    if (!settings_.isNull()) settings_->setEnabled(enabled);
}

QWidget* Launcher::settingsControl(int id) const { return !settings_.isNull() ? settings_->control(id) : nullptr; }

// ---------------------------------------------------------------------------
// The MP3 storage window

void Launcher::openMusicStorage() {
    if (!music_.isNull()) return;
    music_ = MusicStorageWindow::prepare(context_, mainWidget());
    if (music_.isNull()) return;
    connect(music_, &MusicStorageWindow::statusMessage, this, &Launcher::setStatusText);
    connect(music_, &MusicStorageWindow::closed, this, [this] {
        enableSettingsWindow(true);
        if (main_ != nullptr) {
            main_->raise();
            main_->activateWindow();
        }
    });
    // The music window is modal; the settings window is a window of its own.
    enableSettingsWindow(false);
    music_->present();
    MusicStorageWindow::waitUntilClosed(music_);
}

// ---------------------------------------------------------------------------
// The process

namespace {

bool environmentSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// SIGINT, SIGTERM and SIGHUP close the main window like its close box does,
// so a running emulator child is stopped (and saves its NVRAM) rather than
// orphaned. The handler only writes a byte; the event loop does the rest. A
// second signal ends the launcher at once.
int stopSignalPipe[2] = {-1, -1};

void onStopSignal(int signal) {
    const char byte = static_cast<char>(signal);
    [[maybe_unused]] const auto written = ::write(stopSignalPipe[1], &byte, 1);
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    sigaction(signal, &plain, nullptr);
}

// The notifier that turns a stop signal into closing the main window.
std::unique_ptr<QSocketNotifier> watchStopSignals(const Launcher& launcher) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stopSignalPipe) != 0) return nullptr;
    auto notifier = std::make_unique<QSocketNotifier>(stopSignalPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [&launcher] {
        char byte = 0;
        [[maybe_unused]] const auto read = ::read(stopSignalPipe[0], &byte, 1);
        if (MainWindow* window = launcher.mainWindow()) {
            window->close();
        } else {
            QApplication::quit();
        }
    });
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
    return notifier;
}

}  // namespace

int run(int argc, char** argv, const std::string& cartridge) {
    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "zelmorvant";
    if (!environmentSet("QT_QPA_PLATFORM")) {
        if (!environmentSet("DISPLAY") && !environmentSet("WAYLAND_DISPLAY")) {
            std::cerr << "[Launcher] No display for the launcher window; to run a cartridge without one: " << program
                      << " <cartridge.bin> --steps <N> (see --help)" << std::endl;
            return 1;
        }
        // The child's display is embedded as an X11 window: prefer X11
        // (XWayland on a Wayland desktop) when there is one.
        if (environmentSet("DISPLAY")) qputenv("QT_QPA_PLATFORM", "xcb");
    }

    QApplication application(argc, argv);
    // The desktop entry this window belongs to (its icon in docks and task
    // switchers).
    QGuiApplication::setDesktopFileName(QStringLiteral(ZELMORVANT_APP_ID));
    LauncherContext context;
    std::error_code error;
    context.executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || context.executable.empty()) context.executable = std::filesystem::absolute(program, error);
    context.folder = sessionsFolderFor(context.executable);
    Launcher launcher(context);

    // Watched before the window says where its sessions are: a stop signal
    // sent as soon as that line appears must close the window, not kill the
    // launcher by the signal's default action.
    const auto stopSignals = watchStopSignals(launcher);
    if (!launcher.createMainWindow()) return 1;
    // Once the window shows, as if the cartridge had been dropped on it.
    if (!cartridge.empty()) {
        QTimer::singleShot(0, &launcher,
                           [&launcher, cartridge] { launcher.launchRom(std::filesystem::path(cartridge)); });
    }
    QApplication::exec();
    launcher.destroyMainWindow();
    return 0;
}

}  // namespace zelmorvant::launcher
