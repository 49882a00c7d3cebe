/*
 * The launcher's main window. Its central DisplayHost is a native widget whose window id the child
 * embeds into. The host paints the logo screen until a display window exists below that id; after
 * that it paints black and passes its size on. MainWindow acts on none of its commands itself:
 * menu entries, shortcuts, command messages from the display link and the hidden compatibility
 * controls all become commandTriggered(id), and a dropped file becomes romDropped. Keys reach
 * handleKey directly and through an event filter on the focused host. Menus are built from the
 * shared LauncherContext, the State menu again on each opening, and
 * markChildStarted/markChildStopped switch the title and buttons.
 */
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
#include <QWidgetAction>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "launcher/display_link.h"
#include "launcher/embedded_display.h"
#include "launcher/launcher_art.h"
#include "launcher/ui_text.h"

namespace zelmorvant::launcher {

namespace {

// The client area below the menu bar; the constructor adds the bar's height to get the window
// height.
constexpr int kClientWidth = 1024;
constexpr int kClientHeight = 768;
// Period of the timer that drives childWatchTick; the constructor does not start it, the caller
// does through childTimer().
constexpr int kChildWatchMilliseconds = 200;

// Background of the logo screen, painted only while no child display is embedded.
const QColor kLogoScreenColour(6, 20, 36);
const QColor kLogoTextColour(180, 195, 213);

// The hidden status box's text until the launcher says more.
constexpr const char* kStatusReady = "Select a ROM file and click Start Game to begin emulation.";

// Menu texts show '&' literally (Qt would take it for a mnemonic).
QString menuText(const QString& text) {
    // For example "Rock & Roll" becomes "Rock && Roll", which a menu shows with one ampersand.
    QString escaped = text;
    escaped.replace(QLatin1Char('&'), QLatin1String("&&"));
    return escaped;
}

// The recent cartridges that still exist, as (index in settings.recentRoms, path).
std::vector<std::pair<int, std::filesystem::path>> existingRecentRoms(const win::FrontendSettings& settings) {
    // The index into settings.recentRoms is kept, not the position in this list, so the command
    // kRecentRom + index names the right entry when earlier entries are missing: if entry 0 is
    // gone and entry 1 exists, the result is (1, path).
    std::vector<std::pair<int, std::filesystem::path>> entries;
    for (std::size_t index = 0; index < settings.recentRoms.size(); ++index) {
        const std::filesystem::path path(settings.recentRoms[index]);
        std::error_code error;
        // The error_code overload does not throw; a path that cannot be checked is left out like a
        // missing one.
        if (std::filesystem::is_regular_file(path, error)) entries.emplace_back(static_cast<int>(index), path);
    }
    return entries;
}

// The first press of a key that is one of the main window's own shortcuts.
enum class Shortcut { None, Open, Restart, Fullscreen, LeaveFullscreen };

// O and R need Ctrl without Alt; F11 counts with any modifiers but Alt; Return and Enter count
// only with Alt; Escape counts only in fullscreen. Shift is not tested, so Ctrl+Shift+O also
// opens.
Shortcut shortcutOf(const QKeyEvent& event, bool fullscreen) {
    const Qt::KeyboardModifiers modifiers = event.modifiers();
    const bool control = modifiers.testFlag(Qt::ControlModifier);
    const bool alt = modifiers.testFlag(Qt::AltModifier);
    switch (event.key()) {
        case Qt::Key_O: return control && !alt ? Shortcut::Open : Shortcut::None;
        case Qt::Key_R: return control && !alt ? Shortcut::Restart : Shortcut::None;
        case Qt::Key_F11: return alt ? Shortcut::None : Shortcut::Fullscreen;  // F11, Ctrl+F11
        case Qt::Key_Return:
        case Qt::Key_Enter: return alt ? Shortcut::Fullscreen : Shortcut::None;  // Alt+Enter, Ctrl+Alt+Enter
        case Qt::Key_Escape: return fullscreen && !alt ? Shortcut::LeaveFullscreen : Shortcut::None;
        default: return Shortcut::None;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// The logo screen and the embedding

DisplayHost::DisplayHost(const LauncherContext& context, QWidget* parent) : QWidget(parent), context_(context) {
    // A window of its own: its X11 id is what the child embeds into.
    setAttribute(Qt::WA_NativeWindow);
    // paintEvent fills every pixel in both branches, so Qt need not erase the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::StrongFocus);
    setAcceptDrops(false);  // drops go to the main window
}

void DisplayHost::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Once a child display is embedded it draws over the host; black fills any gap around it.
    if (displayWindow() != 0) {
        painter.fillRect(rect(), Qt::black);
        return;
    }
    painter.fillRect(rect(), kLogoScreenColour);
    const QImage& logo = logoImage();
    // The rect is empty for a null logo or a zero-sized host; the hint text below is drawn even
    // then.
    const QRect target = logoRect(width(), height(), logo.size());
    if (!target.isEmpty()) {
        const qreal ratio = devicePixelRatioF();
        const QSize pixels(qRound(target.width() * ratio), qRound(target.height() * ratio));
        // The smooth scaling is cached and redone only when the device-pixel size changes, as on a
        // resize or a move to a screen with another ratio: a 960 x 320 target at ratio 1.5 needs
        // 1440 x 480 pixels.
        if (scaledLogo_.size() != pixels) {
            scaledLogo_ = logo.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            scaledLogo_.setDevicePixelRatio(ratio);
        }
        painter.drawImage(target.topLeft(), scaledLogo_);
    }
    painter.setPen(kLogoTextColour);
    painter.setFont(QGuiApplication::font());
    // A band 60 pixels high ending 28 pixels above the bottom, inset 10 pixels on each side.
    const QRect textArea(QPoint(10, height() - 88), QPoint(width() - 10, height() - 28));
    painter.drawText(textArea, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, context_.text(kTextLogoHint));
}

void DisplayHost::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The resize hook is optional and only called while a child display exists; it gets device
    // pixels, not logical ones.
    if (const std::uint64_t display = displayWindow(); display != 0 && displayHooks().resize) {
        const qreal ratio = devicePixelRatioF();
        displayHooks().resize(display, qRound(width() * ratio), qRound(height() * ratio));
    }
    // Repaints so the logo is centred again for the new size.
    update();
}

std::uint64_t DisplayHost::displayWindow() const { return displayWindowBelow(static_cast<std::uint64_t>(winId())); }

// ---------------------------------------------------------------------------
// The main window

MainWindow::MainWindow(LauncherContext& context) : context_(context) {
    setWindowTitle(context_.text(kTextMainTitle));
    setAcceptDrops(true);
    // The host must exist before link_, which is given its native window id; that host also
    // receives every key through this filter.
    host_ = new DisplayHost(context_, this);
    host_->installEventFilter(this);
    setCentralWidget(host_);
    link_ = std::make_unique<DisplayLink>(static_cast<std::uint64_t>(host_->winId()),
                                          [this](const win::WindowMessage& message) { handleDisplayMessage(message); });
    setMenuBar(makeMenu());
    // The symbol is null until loadImages has run; the window then keeps the default icon.
    if (!symbolImage().isNull()) setWindowIcon(QIcon(QPixmap::fromImage(symbolImage())));
    createCompatibilityControls();
    // The client area (below the menu bar) is 1024 x 768.
    resize(kClientWidth, kClientHeight + menuBar()->sizeHint().height());
    timer_ = new QTimer(this);
    timer_->setInterval(kChildWatchMilliseconds);
    connect(timer_, &QTimer::timeout, this, &MainWindow::childWatchTick);
}

MainWindow::~MainWindow() = default;

void MainWindow::createCompatibilityControls() {
    // Never shown: they mirror the settings for whoever drives the window
    // through them, as the first launcher's form did.
    auto* box = new QWidget(this);
    box->setObjectName(QStringLiteral("compatibilityControls"));
    box->hide();
    // Helpers for the hidden controls: each gets an object name so code driving the window can
    // find it by that name.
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
    // Item positions in these combo boxes are the integer values that syncCompatibilityControls
    // and pullCompatibilityControls exchange with the settings.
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
    // The buttons emit the same command ids as the menus, so clicking them and choosing the menu
    // entry take one path.
    startButton->setProperty("commandId", commands::kStartGame);
    connect(startButton, &QPushButton::clicked, this, [this] { emit commandTriggered(commands::kStartGame); });
    stopButton = new QPushButton(QStringLiteral("Stop Game"), box);
    stopButton->setObjectName(QStringLiteral("stopButton"));
    stopButton->setProperty("commandId", commands::kStopGame);
    // Disabled until setRunningControls(true) is called when a child starts.
    stopButton->setEnabled(false);
    connect(stopButton, &QPushButton::clicked, this, [this] { emit commandTriggered(commands::kStopGame); });
    statusBox = new QLabel(QString::fromUtf8(kStatusReady), box);
    statusBox->setObjectName(QStringLiteral("statusBox"));
}

// Returns whether the key was consumed. Shortcuts are checked only on presses; releases and other
// keys are forwarded to the display window when one exists, and such keys count as consumed even
// when keyMessageFor yields no message. Without a display, non-shortcut keys return false and fall
// to the default handlers.
bool MainWindow::handleKey(QKeyEvent* event, bool pressed) {
    if (pressed) {
        const Shortcut shortcut = shortcutOf(*event, fullscreen_);
        if (shortcut != Shortcut::None) {
            // A held shortcut acts once.
            if (event->isAutoRepeat()) return true;
            switch (shortcut) {
                case Shortcut::Open: emit commandTriggered(commands::kLoadRom); break;
                case Shortcut::Restart: emit commandTriggered(commands::kRestart); break;
                case Shortcut::Fullscreen:
                // LeaveFullscreen is only produced while fullscreen_ is set, so the toggle always
                // leaves fullscreen here.
                case Shortcut::LeaveFullscreen: toggleFullscreen(); break;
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

// Every key event of the host is consumed here: handleKey first, then QMainWindow's handlers for
// what it declines. Other events and other watched objects pass on.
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
    // Only the first URL is used and only if it is a local file; otherwise the drop is left
    // unaccepted and nothing is emitted.
    if (urls.isEmpty() || !urls.first().isLocalFile()) return;
    event->acceptProposedAction();
    emit romDropped(toPath(urls.first().toLocalFile()));
}

// closing is emitted before quit so listeners can stop the child while the event loop still runs;
// quit ends exec once control returns to the loop.
void MainWindow::closeEvent(QCloseEvent* event) {
    emit closing();
    event->accept();
    QCoreApplication::quit();
}

// ---------------------------------------------------------------------------
// Menus

QAction* MainWindow::addCommand(QMenu* menu, int id, const QString& label) {
    QAction* action = menu->addAction(menuText(label));
    action->setData(id);
    connect(action, &QAction::triggered, this, [this, id] { emit commandTriggered(id); });
    return action;
}

QMenuBar* MainWindow::makeMenu() {
    using namespace commands;
    const win::FrontendSettings& settings = context_.settings;
    const auto text = [this](TextKey key) { return context_.text(key); };
    auto* bar = new QMenuBar;

    QMenu* file = bar->addMenu(menuText(text(kTextMenuFile)));
    file->setToolTipsVisible(true);
    addCommand(file, kLoadRom, text(kTextLoadRom));
    addCommand(file, kRestart, text(kTextRestartGame));
    addCommand(file, kStop, text(kTextStopGame));
    const auto recent = existingRecentRoms(settings);
    if (!recent.empty()) {
        file->addSeparator();
        for (const auto& [index, path] : recent) {
            // The label is the file name alone; the full path goes to the tooltip and the status
            // tip.
            QAction* action = addCommand(file, kRecentRom + index, fromPath(path.filename()));
            action->setToolTip(fromPath(path));
            action->setStatusTip(fromPath(path));
        }
    }
    file->addSeparator();
    addCommand(file, kExit, text(kTextExit));

    QMenu* playback = bar->addMenu(menuText(text(kTextMenuPlayback)));
    // Relies on the text keys kTextPlayPause through kTextNext being consecutive and in the same
    // order as the command ids that start at kPlayPause.
    for (int key = kTextPlayPause; key <= kTextNext; ++key) {
        addCommand(playback, kPlayPause + (key - kTextPlayPause), text(TextKey(key)));
    }
    playback->addSeparator();
    addCommand(playback, kSeekBackward, text(kTextSeekBackward));
    addCommand(playback, kSeekForward, text(kTextSeekForward));
    playback->addSeparator();
    QMenu* language = playback->addMenu(menuText(text(kTextCartLanguage)));
    auto* group = new QActionGroup(language);
    // Ten entries from kTextCartLanguageAuto on; the QActionGroup makes them exclusive, and the
    // one matching settings.cartLanguage starts checked.
    for (int index = 0; index < 10; ++index) {
        QAction* action = addCommand(language, kCartLanguage + index, text(TextKey(kTextCartLanguageAuto + index)));
        action->setCheckable(true);
        action->setChecked(index == settings.cartLanguage);
        group->addAction(action);
    }

    // A menu of its own beside Playback rather than entries in File: ten
    // slots with a picture each would bury File's few commands, and both
    // menus act on the running game.
    QMenu* state = bar->addMenu(menuText(text(kTextMenuState)));
    // Kept so refreshStateMenu can refill the menu without waiting for it to open.
    stateMenu_ = state;
    fillStateMenu(state);
    // Saves made meanwhile (the F2 key, the menu) show the next time it opens.
    connect(state, &QMenu::aboutToShow, this, [this, state] { fillStateMenu(state); });

    QMenu* settingsMenu = bar->addMenu(menuText(text(kTextMenuSettings)));
    // Six settings pages, 0 to 5, each with the command kSettingsPage + page.
    for (int page = 0; page <= 5; ++page) {
        addCommand(settingsMenu, kSettingsPage + page, text(TextKey(kTextPageFolders + page)) + QStringLiteral("..."));
    }
    settingsMenu->addSeparator();
    addCommand(settingsMenu, kMusicStorage, QStringLiteral("MP3 Storage..."));
    return bar;
}

void MainWindow::refreshMenuBar() {
    // In fullscreen there is no menu; leaving fullscreen installs a fresh one.
    if (fullscreen_) return;
    // Each rebuild reads the settings afresh (recent list, language) and points stateMenu_ at the
    // new State menu.
    QMenuBar* bar = makeMenu();
    setMenuBar(bar);
    bar->show();  // a bar added to a shown window would appear only with the next event round
}

void MainWindow::refreshStateMenu() {
    if (stateMenu_ != nullptr) fillStateMenu(stateMenu_);
}

void MainWindow::fillStateMenu(QMenu* menu) {
    using namespace commands;
    // Cleared first so that refilling on every opening does not add the slots twice.
    menu->clear();
    const bool running = context_.childRunning();
    ImageIdentity cartridge;
    // Without an active cartridge, or when it cannot be identified, every slot reads as empty and
    // saving is disabled.
    const bool known =
        !context_.activeRomPath.empty() && cartridgeIdentity_.identify(context_.activeRomPath, cartridge);
    const StateSlots saved = known ? readStateSlots(context_.folder, cartridge) : StateSlots{};
    for (int slot = 0; slot < kStateMenuSlots; ++slot) {
        const StateSlot& entry = saved[static_cast<std::size_t>(slot)];
        // The date as digits, the same in every language and never ambiguous.
        const QString when = entry.present ? entry.written.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                                           : context_.text(kTextStateEmpty);
        // The slot text has its number filled in, followed by a dash and either the save time or
        // the localized empty text.
        QMenu* sub = menu->addMenu(menuText(context_.text(kTextStateSlot).arg(slot) + QStringLiteral(" — ") + when));
        sub->menuAction()->setData(slot);
        if (!entry.thumbnail.isNull()) {
            sub->setIcon(QIcon(QPixmap::fromImage(entry.thumbnail)));
            // The icon is small in a menu: the submenu shows the picture at
            // the LCD's own size above its two commands.
            auto* preview = new QWidgetAction(sub);
            auto* label = new QLabel;
            label->setObjectName(QStringLiteral("stateThumbnail"));
            label->setPixmap(QPixmap::fromImage(entry.thumbnail));
            label->setContentsMargins(4, 4, 4, 4);
            preview->setDefaultWidget(label);
            sub->addAction(preview);
            sub->addSeparator();
        }
        // Saving needs a running child and an identified cartridge; loading needs a running child
        // and a saved slot.
        addCommand(sub, kSaveState + slot, context_.text(kTextSaveState))->setEnabled(running && known);
        addCommand(sub, kLoadState + slot, context_.text(kTextLoadState))->setEnabled(running && entry.present);
    }
}

void MainWindow::setIdleTitle() { setWindowTitle(context_.text(kTextMainTitle)); }

// ---------------------------------------------------------------------------
// The display

void MainWindow::handleDisplayMessage(const win::WindowMessage& message) {
    // Only command messages are handled, and only four command values; the wParam itself is
    // emitted as the command id.
    if (message.message != win::kMessageCommand) return;
    switch (message.wParam) {
        case win::kCommandOpen:
        case win::kCommandRestart:
        case win::kCommandFullscreen:
        case win::kCommandEscape: emit commandTriggered(static_cast<int>(message.wParam)); break;
        default: break;
    }
}

std::uint64_t MainWindow::embedWindowId() const { return static_cast<std::uint64_t>(host_->winId()); }

std::uint64_t MainWindow::displayWindow() const { return host_->displayWindow(); }

bool MainWindow::postToDisplay(const win::WindowMessage& message) const {
    return postToDisplayBelow(embedWindowId(), message);
}

// ---------------------------------------------------------------------------
// Window state

void MainWindow::toggleFullscreen() {
    // The placement is saved before going fullscreen so restoreGeometry can put the window back
    // afterwards.
    if (!fullscreen_) {
        savedPlacement = saveGeometry();
        fullscreen_ = true;
        menuBar()->hide();
        // The window manager drops the frame of a fullscreen window; the
        // geometry covers the screen also where no manager runs.
        if (QScreen* shown = screen()) setGeometry(shown->geometry());
        showFullScreen();
    } else {
        // fullscreen_ must be cleared before refreshMenuBar, which returns early while it is set.
        fullscreen_ = false;
        showNormal();
        if (!savedPlacement.isEmpty()) restoreGeometry(savedPlacement);
        // The bar hidden on entry is replaced by a newly built one, so menu texts changed
        // meanwhile also show.
        refreshMenuBar();
    }
    // The logo is placed again for the new size of the host.
    host_->update();
}

void MainWindow::syncCompatibilityControls() {
    const win::FrontendSettings& settings = context_.settings;
    pathBox->setText(QString::fromStdString(settings.lastRom));
    scaleBox->setCurrentIndex(settings.scale);
    soundBox->setChecked(settings.audioEnabled);
    profileBox->setChecked(settings.fpsLog);
    debugBox->setChecked(settings.debugLog);
    formatBox->setCurrentIndex(settings.decoder);
    nvramBox->setChecked(settings.nvram);
    timingBox->setCurrentIndex(settings.timing);
    windowModeBox->setCurrentIndex(settings.windowMode);
}

void MainWindow::pullCompatibilityControls() {
    win::FrontendSettings& settings = context_.settings;
    // currentIndex is -1 for a box with no selection; it is clamped to 0, the first item.
    auto index = [](const QComboBox* box) { return std::max(0, box->currentIndex()); };
    // Converted through toPath so the text reaches the settings as the UTF-8 bytes of the path.
    settings.lastRom = toPath(pathBox->text()).string();
    settings.scale = index(scaleBox);
    settings.audioEnabled = soundBox->isChecked();
    settings.fpsLog = profileBox->isChecked();
    settings.debugLog = debugBox->isChecked();
    settings.decoder = index(formatBox);
    settings.nvram = nvramBox->isChecked();
    settings.timing = index(timingBox);
    settings.windowMode = index(windowModeBox);
}

void MainWindow::setStatusText(const QString& status) { statusBox->setText(status); }

QString MainWindow::statusText() const { return statusBox->text(); }

// ---------------------------------------------------------------------------
// The child's look

void MainWindow::setRunningControls(bool running) {
    startButton->setEnabled(!running);
    stopButton->setEnabled(running);
}

void MainWindow::markChildStarted(const std::filesystem::path& rom) {
    setRunningControls(true);
    // For example a cartridge at /games/demo.bin gives the title "Zelmorvant — demo.bin".
    setWindowTitle(QStringLiteral("Zelmorvant — ") + fromPath(rom.filename()));
    host_->update();
}

void MainWindow::markChildStopped() {
    setRunningControls(false);
    // Back to the localized title from kTextMainTitle that the constructor set.
    setIdleTitle();
    host_->update();
}

}  // namespace zelmorvant::launcher
