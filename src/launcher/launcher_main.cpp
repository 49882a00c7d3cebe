// The launcher's start-up, event loop and clean-up.

#include <QApplication>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <system_error>

#include "launcher/launcher.h"
#include "launcher/main_window.h"
#include "launcher/ui_text.h"

namespace zelmorvant::launcher {

LauncherContext& sharedContext() {
    static LauncherContext context;
    return context;
}
win::FrontendSettings& settings = sharedContext().settings;
win::InputManager& input = sharedContext().input;
MainWindow* window = nullptr;
SettingsWindow* settingsWindow = nullptr;
ChildProcess& process = sharedContext().process;
std::filesystem::path& activeRomPath = sharedContext().activeRomPath;
std::filesystem::path& executable = sharedContext().executable;
std::filesystem::path& folder = sharedContext().folder;
bool mainFullscreen = false;

QString text(TextKey key) { return sharedContext().text(key); }

namespace {

bool environmentSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// The sessions folder exists and takes files; otherwise the reason.
QString prepareSessionsFolder() {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (!error && !std::filesystem::is_directory(folder, error)) {
        error = std::make_error_code(std::errc::not_a_directory);
    }
    if (!error && ::access(folder.c_str(), W_OK) != 0) error = std::error_code(errno, std::generic_category());
    return error ? QString::fromStdString(error.message()) : QString();
}

// Step 4 of the start-up: which controller the launcher uses.
void chooseInputDevice() {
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
std::unique_ptr<QSocketNotifier> watchStopSignals() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stopSignalPipe) != 0) return nullptr;
    auto notifier = std::make_unique<QSocketNotifier>(stopSignalPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [] {
        char byte = 0;
        [[maybe_unused]] const auto read = ::read(stopSignalPipe[0], &byte, 1);
        if (window != nullptr) {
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

bool createMainWindow() {
    const QString folderProblem = prepareSessionsFolder();
    settings.load();
    loadImages();

    window = new MainWindow();
    input.init();
    chooseInputDevice();
    syncCompatibilityControls();

    // Say once where the sessions (log, NVRAM files, music image) are kept.
    QString status = QString::fromUtf8("Select a ROM file and click Start Game to begin emulation.");
    if (folderProblem.isEmpty()) {
        status += QStringLiteral(" Sessions folder: ") + fromPath(folder);
    } else {
        status =
            QStringLiteral("Cannot use the sessions folder ") + fromPath(folder) + QStringLiteral(": ") + folderProblem;
    }
    setStatusText(status);
    std::cout << "[Launcher] " << status.toStdString() << std::endl;

    window->childTimer()->start();
    window->show();
    window->host()->setFocus();
    return true;
}

void destroyMainWindow() {
    if (window != nullptr) {
        stop();
        closeSettings();
        window->childTimer()->stop();
        delete window;
        window = nullptr;
    }
    mainFullscreen = false;
    input.shutdown();
    releaseImages();
}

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
    std::error_code error;
    executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || executable.empty()) executable = std::filesystem::absolute(program, error);
    folder = sessionsFolderFor(executable);

    // Watched before the window says where its sessions are: a stop signal
    // sent as soon as that line appears must close the window, not kill the
    // launcher by the signal's default action.
    const auto stopSignals = watchStopSignals();
    if (!createMainWindow()) return 1;
    // Once the window shows, as if the cartridge had been dropped on it.
    if (!cartridge.empty()) QTimer::singleShot(0, [cartridge] { launchRom(std::filesystem::path(cartridge)); });
    QApplication::exec();
    destroyMainWindow();
    return 0;
}

}  // namespace zelmorvant::launcher
