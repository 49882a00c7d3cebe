#include "launcher/main_window.h"

#include <QAction>
#include <QActionGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "launcher/display_link.h"
#include "launcher/launcher.h"
#include "launcher/music_storage_window.h"

namespace zelmorvant::launcher {

namespace {

constexpr int kClientWidth = 1024;
constexpr int kClientHeight = 768;
constexpr int kChildWatchMilliseconds = 200;

const QColor kLogoScreenColour(6, 20, 36);
const QColor kLogoTextColour(180, 195, 213);

// Status texts of the hidden status box.
constexpr const char* kStatusReady = "Select a ROM file and click Start Game to begin emulation.";
constexpr const char* kStatusStopped = "Emulator stopped. Ready to launch another ROM.";
constexpr const char* kStatusFailed = "Emulator exited with error. Check session.log for details.";

// Until the main window exists the status text is kept here.
QString& detachedStatus() {
    static QString status;
    return status;
}

// Menu texts show '&' literally (Qt would take it for a mnemonic).
QString menuText(const QString& text) {
    QString escaped = text;
    escaped.replace(QLatin1Char('&'), QLatin1String("&&"));
    return escaped;
}

QAction* addCommand(QMenu* menu, int id, const QString& label) {
    QAction* action = menu->addAction(menuText(label));
    action->setData(id);
    QObject::connect(action, &QAction::triggered, action, [id] { command(id); });
    return action;
}

// The recent cartridges that still exist, as (index in settings.recentRoms, path).
std::vector<std::pair<int, std::filesystem::path>> existingRecentRoms() {
    std::vector<std::pair<int, std::filesystem::path>> entries;
    for (std::size_t index = 0; index < settings.recentRoms.size(); ++index) {
        const std::filesystem::path path(settings.recentRoms[index]);
        std::error_code error;
        if (std::filesystem::is_regular_file(path, error)) entries.emplace_back(static_cast<int>(index), path);
    }
    return entries;
}

void setRunningControls(bool running) {
    if (window == nullptr) return;
    window->startButton->setEnabled(!running);
    window->stopButton->setEnabled(running);
}

// The first press of a key that is one of the main window's own shortcuts.
enum class Shortcut { None, Open, Restart, Fullscreen, LeaveFullscreen };

Shortcut shortcutOf(const QKeyEvent& event) {
    const Qt::KeyboardModifiers modifiers = event.modifiers();
    const bool control = modifiers.testFlag(Qt::ControlModifier);
    const bool alt = modifiers.testFlag(Qt::AltModifier);
    switch (event.key()) {
        case Qt::Key_O: return control && !alt ? Shortcut::Open : Shortcut::None;
        case Qt::Key_R: return control && !alt ? Shortcut::Restart : Shortcut::None;
        case Qt::Key_F11: return alt ? Shortcut::None : Shortcut::Fullscreen;  // F11, Ctrl+F11
        case Qt::Key_Return:
        case Qt::Key_Enter: return alt ? Shortcut::Fullscreen : Shortcut::None;  // Alt+Enter, Ctrl+Alt+Enter
        case Qt::Key_Escape: return mainFullscreen && !alt ? Shortcut::LeaveFullscreen : Shortcut::None;
        default: return Shortcut::None;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// The logo screen and the embedding

QRect logoRect(int clientWidth, int clientHeight, const QSize& imageSize) {
    if (imageSize.isEmpty() || clientWidth <= 0 || clientHeight <= 0) return {};
    const double aspect = static_cast<double>(imageSize.width()) / imageSize.height();
    double width = std::min(960.0, 0.84 * clientWidth);
    double height = width / aspect;
    if (height > 0.6 * clientHeight) {
        height = 0.6 * clientHeight;
        width = height * aspect;
    }
    const int w = static_cast<int>(width);
    const int h = static_cast<int>(height);
    const int left = (clientWidth - w) / 2;
    const int top = std::max(0, (clientHeight - h) / 2 - 28);
    return {left, top, w, h};
}

DisplayHost::DisplayHost(QWidget* parent) : QWidget(parent) {
    // A window of its own: its X11 id is what the child embeds into.
    setAttribute(Qt::WA_NativeWindow);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::StrongFocus);
    setAcceptDrops(false);  // drops go to the main window
}

void DisplayHost::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (displayWindow() != 0) {
        painter.fillRect(rect(), Qt::black);
        return;
    }
    painter.fillRect(rect(), kLogoScreenColour);
    const QImage& logo = logoImage();
    const QRect target = logoRect(width(), height(), logo.size());
    if (!target.isEmpty()) {
        const qreal ratio = devicePixelRatioF();
        const QSize pixels(qRound(target.width() * ratio), qRound(target.height() * ratio));
        if (scaledLogo_.size() != pixels) {
            scaledLogo_ = logo.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            scaledLogo_.setDevicePixelRatio(ratio);
        }
        painter.drawImage(target.topLeft(), scaledLogo_);
    }
    painter.setPen(kLogoTextColour);
    painter.setFont(QGuiApplication::font());
    const QRect textArea(QPoint(10, height() - 88), QPoint(width() - 10, height() - 28));
    painter.drawText(textArea, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, text(kTextLogoHint));
}

void DisplayHost::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (const std::uint64_t display = displayWindow(); display != 0 && displayHooks().resize) {
        const qreal ratio = devicePixelRatioF();
        displayHooks().resize(display, qRound(width() * ratio), qRound(height() * ratio));
    }
    update();
}

std::uint64_t embedWindowId() { return window != nullptr ? static_cast<std::uint64_t>(window->host()->winId()) : 0; }

std::uint64_t displayWindow() {
    const std::uint64_t embed = embedWindowId();
    return embed != 0 && displayHooks().find ? displayHooks().find(embed) : 0;
}

// ---------------------------------------------------------------------------
// The main window

MainWindow::MainWindow() {
    setWindowTitle(text(kTextMainTitle));
    setAcceptDrops(true);
    host_ = new DisplayHost(this);
    host_->installEventFilter(this);
    setCentralWidget(host_);
    link_ = std::make_unique<DisplayLink>(static_cast<std::uint64_t>(host_->winId()),
                                          [](const win::WindowMessage& message) { handleDisplayMessage(message); });
    setMenuBar(makeMenu());
    if (!symbolImage().isNull()) setWindowIcon(QIcon(QPixmap::fromImage(symbolImage())));
    createCompatibilityControls();
    // The client area (below the menu bar) is 1024 x 768.
    resize(kClientWidth, kClientHeight + menuBar()->sizeHint().height());
    timer_ = new QTimer(this);
    timer_->setInterval(kChildWatchMilliseconds);
    connect(timer_, &QTimer::timeout, this, [] { pollChild(); });
}

MainWindow::~MainWindow() {
    // An open music window goes with this one: there is nothing to raise by then.
    if (!music_.isNull()) disconnect(music_, nullptr, this, nullptr);
}

void MainWindow::createCompatibilityControls() {
    // Never shown: they mirror the settings for whoever drives the window
    // through them, as the first launcher's form did.
    auto* box = new QWidget(this);
    box->setObjectName(QStringLiteral("compatibilityControls"));
    box->hide();
    auto combo = [box](const char* name, std::initializer_list<const char*> items) {
        auto* combo = new QComboBox(box);
        combo->setObjectName(QString::fromUtf8(name));
        for (const char* item : items) combo->addItem(QString::fromUtf8(item));
        return combo;
    };
    auto check = [box](const char* name, const char* label) {
        auto* check = new QCheckBox(QString::fromUtf8(label), box);
        check->setObjectName(QString::fromUtf8(name));
        return check;
    };
    pathBox = new QLineEdit(box);
    pathBox->setObjectName(QStringLiteral("pathBox"));
    scaleBox = combo("scaleBox", {"2× (480 × 320)", "3× (720 × 480)", "4× (960 × 640)"});
    soundBox = check("soundBox", "Enable Audio");
    profileBox = check("profileBox", "FPS Log");
    debugBox = check("debugBox", "Debug Log");
    formatBox = combo("formatBox", {"Automatic (default)", "RGB444, 480-byte rows (diagnostic)", "RGB444 (diagnostic)",
                                    "RGB565 (diagnostic)", "LCD registers (diagnostic)"});
    nvramBox = check("nvramBox", "Keep Device Settings");
    timingBox = combo("timingBox",
                      {"Automatic ROM settings (default)", "Standard: 1x", "Automatic register clocks (experimental)",
                       "More CPU work: 2× (experimental)", "More CPU work: 4× (experimental)", "More CPU work: 8×"});
    windowModeBox = combo("windowModeBox", {"Console Skin", "Fullscreen", "Plain Window (default)"});
    startButton = new QPushButton(QStringLiteral("Start Game"), box);
    startButton->setObjectName(QStringLiteral("startButton"));
    startButton->setProperty("commandId", commands::kStartGame);
    connect(startButton, &QPushButton::clicked, this, [] { command(commands::kStartGame); });
    stopButton = new QPushButton(QStringLiteral("Stop Game"), box);
    stopButton->setObjectName(QStringLiteral("stopButton"));
    stopButton->setProperty("commandId", commands::kStopGame);
    stopButton->setEnabled(false);
    connect(stopButton, &QPushButton::clicked, this, [] { command(commands::kStopGame); });
    statusBox = new QLabel(detachedStatus().isEmpty() ? QString::fromUtf8(kStatusReady) : detachedStatus(), box);
    statusBox->setObjectName(QStringLiteral("statusBox"));
}

void MainWindow::openMusicStorage() {
    if (!music_.isNull()) return;
    music_ = MusicStorageWindow::prepare(sharedContext(), this);
    if (music_.isNull()) return;
    connect(music_, &MusicStorageWindow::statusMessage, this, [](const QString& status) { setStatusText(status); });
    connect(music_, &MusicStorageWindow::closed, this, [this] {
        enableSettingsWindow(true);
        raise();
        activateWindow();
    });
    // The music window is modal; the settings window is a window of its own.
    enableSettingsWindow(false);
    music_->present();
    MusicStorageWindow::waitUntilClosed(music_);
}

bool MainWindow::handleKey(QKeyEvent* event, bool pressed) {
    if (pressed) {
        const Shortcut shortcut = shortcutOf(*event);
        if (shortcut != Shortcut::None) {
            // A held shortcut acts once.
            if (event->isAutoRepeat()) return true;
            switch (shortcut) {
                case Shortcut::Open: browseRom(this, true); break;
                case Shortcut::Restart: command(commands::kRestart); break;
                case Shortcut::Fullscreen:
                case Shortcut::LeaveFullscreen: toggleMainFullscreen(); break;
                case Shortcut::None: break;
            }
            return true;
        }
    }
    const std::uint64_t display = displayWindow();
    if (display == 0) return false;
    const win::WindowMessage message = keyMessageFor(*event);
    if (message.message != 0 && displayHooks().post) displayHooks().post(display, message);
    return true;
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
    if (!handleKey(event, true)) QMainWindow::keyPressEvent(event);
}

void MainWindow::keyReleaseEvent(QKeyEvent* event) {
    if (!handleKey(event, false)) QMainWindow::keyReleaseEvent(event);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    // The embedding widget has the focus most of the time: its keys follow
    // the window's rules, and it has none of its own.
    if (watched == host_ && (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease)) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (!handleKey(key, event->type() == QEvent::KeyPress)) {
            if (event->type() == QEvent::KeyPress) {
                QMainWindow::keyPressEvent(key);
            } else {
                QMainWindow::keyReleaseEvent(key);
            }
        }
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* event) {
    const QList<QUrl> urls = event->mimeData()->urls();
    if (urls.isEmpty() || !urls.first().isLocalFile()) return;
    event->acceptProposedAction();
    launchRom(toPath(urls.first().toLocalFile()));
}

void MainWindow::closeEvent(QCloseEvent* event) {
    stop();
    closeSettings();
    event->accept();
    QCoreApplication::quit();
}

// ---------------------------------------------------------------------------
// Menus

QMenuBar* makeMenu() {
    using namespace commands;
    auto* bar = new QMenuBar;

    QMenu* file = bar->addMenu(menuText(text(kTextMenuFile)));
    file->setToolTipsVisible(true);
    addCommand(file, kLoadRom, text(kTextLoadRom));
    addCommand(file, kRestart, text(kTextRestartGame));
    addCommand(file, kStop, text(kTextStopGame));
    const auto recent = existingRecentRoms();
    if (!recent.empty()) {
        file->addSeparator();
        for (const auto& [index, path] : recent) {
            QAction* action = addCommand(file, kRecentRom + index, fromPath(path.filename()));
            action->setToolTip(fromPath(path));
            action->setStatusTip(fromPath(path));
        }
    }
    file->addSeparator();
    addCommand(file, kExit, text(kTextExit));

    QMenu* playback = bar->addMenu(menuText(text(kTextMenuPlayback)));
    for (int key = kTextPlayPause; key <= kTextNext; ++key) {
        addCommand(playback, kPlayPause + (key - kTextPlayPause), text(TextKey(key)));
    }
    playback->addSeparator();
    addCommand(playback, kSeekBackward, text(kTextSeekBackward));
    addCommand(playback, kSeekForward, text(kTextSeekForward));
    playback->addSeparator();
    QMenu* language = playback->addMenu(menuText(text(kTextCartLanguage)));
    auto* group = new QActionGroup(language);
    for (int index = 0; index < 10; ++index) {
        QAction* action = addCommand(language, kCartLanguage + index, text(TextKey(kTextCartLanguageAuto + index)));
        action->setCheckable(true);
        action->setChecked(index == settings.cartLanguage);
        group->addAction(action);
    }

    QMenu* settingsMenu = bar->addMenu(menuText(text(kTextMenuSettings)));
    for (int page = 0; page <= 5; ++page) {
        addCommand(settingsMenu, kSettingsPage + page, text(TextKey(kTextPageFolders + page)) + QStringLiteral("..."));
    }
    settingsMenu->addSeparator();
    addCommand(settingsMenu, kMusicStorage, QStringLiteral("MP3 Storage..."));
    return bar;
}

void refreshMainMenuBar() {
    // In fullscreen there is no menu; leaving fullscreen installs a fresh one.
    if (window == nullptr || mainFullscreen) return;
    QMenuBar* bar = makeMenu();
    window->setMenuBar(bar);
    bar->show();  // a bar added to a shown window would appear only with the next event round
}

void setIdleTitle() {
    if (window != nullptr) window->setWindowTitle(text(kTextMainTitle));
}

// ---------------------------------------------------------------------------
// Commands

void command(int id) {
    using namespace commands;
    QWidget* owner = mainWidget();
    switch (id) {
        case kBrowse:
        case kLoadRom: browseRom(owner, id == kLoadRom); return;
        case kStartGame:
            pullCompatibilityControls();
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
            if (window != nullptr) QMetaObject::invokeMethod(window, &QWidget::close, Qt::QueuedConnection);
            return;
        case kRestart:
            if (!activeRomPath.empty()) {
                launchRom(activeRomPath);
            } else if (!settings.lastRom.empty()) {
                launchRom(settings.lastRom);
            }
            return;
        case kFullscreen: toggleMainFullscreen(); return;
        case kEscape:
            if (mainFullscreen) {
                toggleMainFullscreen();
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
    } else if (id >= kRecentRom && id < kRecentRom + win::kRecentRomCount) {
        const auto index = static_cast<std::size_t>(id - kRecentRom);
        if (index < settings.recentRoms.size()) launchRom(settings.recentRoms[index]);
    }
}

void handleDisplayMessage(const win::WindowMessage& message) {
    if (message.message != win::kMessageCommand) return;
    switch (message.wParam) {
        case win::kCommandOpen:
        case win::kCommandRestart:
        case win::kCommandFullscreen:
        case win::kCommandEscape: command(static_cast<int>(message.wParam)); break;
        default: break;
    }
}

// ---------------------------------------------------------------------------
// Window state

void toggleMainFullscreen() {
    if (window == nullptr) return;
    if (!mainFullscreen) {
        window->savedPlacement = window->saveGeometry();
        mainFullscreen = true;
        window->menuBar()->hide();
        // The window manager drops the frame of a fullscreen window; the
        // geometry covers the screen also where no manager runs.
        if (QScreen* screen = window->screen()) window->setGeometry(screen->geometry());
        window->showFullScreen();
    } else {
        mainFullscreen = false;
        window->showNormal();
        if (!window->savedPlacement.isEmpty()) window->restoreGeometry(window->savedPlacement);
        refreshMainMenuBar();
    }
    window->host()->update();
}

void syncCompatibilityControls() {
    if (window == nullptr) return;
    window->pathBox->setText(QString::fromStdString(settings.lastRom));
    window->scaleBox->setCurrentIndex(settings.scale);
    window->soundBox->setChecked(settings.audioEnabled);
    window->profileBox->setChecked(settings.fpsLog);
    window->debugBox->setChecked(settings.debugLog);
    window->formatBox->setCurrentIndex(settings.decoder);
    window->nvramBox->setChecked(settings.nvram);
    window->timingBox->setCurrentIndex(settings.timing);
    window->windowModeBox->setCurrentIndex(settings.windowMode);
}

void pullCompatibilityControls() {
    if (window == nullptr) return;
    auto index = [](const QComboBox* box) { return std::max(0, box->currentIndex()); };
    settings.lastRom = toPath(window->pathBox->text()).string();
    settings.scale = index(window->scaleBox);
    settings.audioEnabled = window->soundBox->isChecked();
    settings.fpsLog = window->profileBox->isChecked();
    settings.debugLog = window->debugBox->isChecked();
    settings.decoder = index(window->formatBox);
    settings.nvram = window->nvramBox->isChecked();
    settings.timing = index(window->timingBox);
    settings.windowMode = index(window->windowModeBox);
}

void openMusicStorage() {
    if (window == nullptr) {
        openMusicStorage(sharedContext(), nullptr);
        return;
    }
    window->openMusicStorage();
}

void setStatusText(const QString& status) {
    detachedStatus() = status;
    if (window != nullptr) window->statusBox->setText(status);
}

QString statusText() { return window != nullptr ? window->statusBox->text() : detachedStatus(); }

QWidget* mainWidget() { return window; }

bool childRunning() { return process.running(); }

// ---------------------------------------------------------------------------
// The child watch

void pollChild() {
    if (const std::optional<int> exitCode = process.poll()) {
        setRunningControls(false);
        setStatusText(QString::fromUtf8(*exitCode != 0 ? kStatusFailed : kStatusStopped));
        setIdleTitle();
        if (window != nullptr) window->host()->update();
        if (settingsPageShown() == 0) rebuildSettings();
    }
    if (input.processDeviceEvents()) {
        // A controller came or went: the list changes, the choice stays.
        const std::string selected = input.selectedId();
        input.refresh();
        input.select(selected);
        rebuildSettings();
        syncCompatibilityControls();
        postToDisplay({win::kMessageReloadSettings, 0, 0});
    }
}

void markChildStarted(const std::filesystem::path& rom) {
    setRunningControls(true);
    setStatusText(QStringLiteral("Emulator running. Details are logged in sessions\\session.log."));
    if (window != nullptr) {
        window->setWindowTitle(QStringLiteral("Zelmorvant — ") + fromPath(rom.filename()));
        window->host()->update();
    }
}

void markChildStopped(bool wasRunning) {
    setRunningControls(false);
    if (wasRunning) setStatusText(QString::fromUtf8(kStatusStopped));
    setIdleTitle();
    if (window != nullptr) window->host()->update();
}

}  // namespace zelmorvant::launcher
