/*
 * Builds and drives a settings window whose controls are all re-created by rebuild(): a page
 * switch, a command or a finished capture deletes every placed control and builds the common
 * controls plus those of the current page again. The controls therefore never outlive their page,
 * and each handler reads its state back from the context's settings. The add* helpers create
 * controls through place(), which records them in children_ so that control() can find them by
 * their "controlId" property. Most connections are queued, so a handler that rebuilds does not
 * delete the widget whose signal is still being delivered. A 30 ms timer polls input for
 * controller capture and repaints the pad picture on the Controls page, and event() hands every
 * key to a running capture before shortcuts or Enter handling can see it.
 */
#include "launcher/settings_window.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QSlider>
#include <QTimer>

#include <algorithm>

#include "launcher/controller_picture.h"
#include "launcher/dialogs.h"
#include "launcher/key_names.h"
#include "launcher/ui_text.h"

namespace zelmorvant::launcher {

namespace {

// A static text given only a width is one line high.
constexpr int kLineHeight = 24;

// Relies on the keys from first to last being adjacent in TextKey and includes both ends; when
// last comes before first the list is empty.
QStringList textRange(const LauncherContext& context, TextKey first, TextKey last) {
    QStringList items;
    for (int key = first; key <= last; ++key) items << context.text(TextKey(key));
    return items;
}

// The slot names' column is narrow: a long direction word ("Omhoog") gets a
// slightly smaller font rather than losing its last letters.
void shrinkToWidth(QLabel* label, int width) {
    QFont font = label->font();
    // Steps down half a point at a time until the text fits or the size is no longer above 6.5 pt.
    // For example, a 9 pt word that is still too wide at 8.5 pt but fits at 8 pt takes two steps;
    // text still too wide at the 6.5 pt floor stays clipped.
    while (QFontMetrics(font).horizontalAdvance(label->text()) > width && font.pointSizeF() > 6.5) {
        font.setPointSizeF(font.pointSizeF() - 0.5);
    }
    // Only a label that actually shrank gets a font of its own; the others keep the inherited
    // font.
    if (font != label->font()) label->setFont(font);
}

}  // namespace

// CustomizeWindowHint drops the default decorations, so the window has a title bar, a system menu
// and a close box, but no minimize or maximize button.
SettingsWindow::SettingsWindow(LauncherContext& context, QWidget* owner, int page)
    : QWidget(owner, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                         Qt::WindowCloseButtonHint),
      context_(context), page_(page) {
    setObjectName(QStringLiteral("ZelmorvantSettings"));
    setFixedSize(kSettingsWidth, kSettingsHeight);
    setWindowTitle(context_.text(kTextSettingsTitle));
    setCursor(Qt::ArrowCursor);
    timer_ = new QTimer(this);
    timer_->setInterval(kSettingsTimerMs);
    connect(timer_, &QTimer::timeout, this, &SettingsWindow::tick);
    // The constructor, unlike showPage(), does not clamp the page: an out-of-range page builds
    // only the common controls (the default case).
    rebuild();
    // The timer starts only after the first build, so the first tick already finds the page's
    // controls.
    timer_->start();
}

SettingsWindow::~SettingsWindow() = default;

void SettingsWindow::showPage(int page) {
    // For example, 9 gives page 5 and -1 gives page 0.
    page_ = std::clamp(page, 0, kSettingsPageCount - 1);
    // rebuild() never sets the title, so it is read again here in case the language changed while
    // the window was hidden.
    setWindowTitle(context_.text(kTextSettingsTitle));
    rebuild();
    show();
    raise();
    activateWindow();
}

void SettingsWindow::shutdown() {
    timer_->stop();
    // With no slot being learnt, tick() and event() stop treating input as capture.
    learnAction_ = -1;
    capture_.cancel();
}

QWidget* SettingsWindow::control(int id) const {
    // Returns the first match in placement order. Because rebuild() clears children_, only
    // controls of the current page can be found.
    for (QWidget* widget : children_) {
        if (widget->property(kControlIdProperty).toInt() == id) return widget;
    }
    return nullptr;
}

// --- building -----------------------------------------------------------

template <class Control>
Control* SettingsWindow::place(Control* control, int id, const QRect& geometry) {
    control->setParent(this);
    control->setGeometry(geometry);
    // Id 0 means the control sends no command, so it gets no property at all.
    if (id != 0) control->setProperty(kControlIdProperty, id);
    // A child added to an already visible parent is not shown on its own, and every rebuild adds
    // its controls to a window that may be visible.
    control->show();
    // The Qt parent alone does not decide the control's lifetime here: rebuild() deletes exactly
    // the widgets listed in children_.
    children_.push_back(control);
    return control;
}

QLabel* SettingsWindow::addStatic(TextKey key, const QRect& geometry) {
    auto* label = new QLabel(context_.text(key));
    // Static texts start at their top-left corner and wrap at word breaks.
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setWordWrap(true);
    // Plain text keeps a translated string from being read as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setProperty(kTextKeyProperty, key);
    return place(label, 0, geometry);
}

QComboBox* SettingsWindow::addCombo(int id, const QRect& geometry, int listHeight, const QStringList& items,
                                    int selection) {
    auto* combo = new QComboBox;
    combo->addItems(items);
    // A stored index outside the list, such as a setting beyond the listed items, leaves the box
    // with no current item instead of a wrong one.
    combo->setCurrentIndex(selection >= 0 && selection < items.size() ? selection : -1);
    // The listed height is the drop-down list's: the box itself is one line.
    combo->setMaxVisibleItems(std::max(1, (listHeight - kComboHeight) / 18));
    // Only the position and width of the given geometry are used; the height always becomes
    // kComboHeight.
    return place(combo, id, QRect(geometry.x(), geometry.y(), geometry.width(), kComboHeight));
}

void SettingsWindow::addCheck(int id, TextKey key, const QRect& geometry, bool* field, bool repaintMain) {
    auto* check = place(new QCheckBox(context_.text(key)), id, geometry);
    // The state is set before connect(), so the initial value neither writes to the field nor
    // emits changed().
    check->setChecked(*field);
    connect(
        check, &QCheckBox::toggled, this,
        [this, field, repaintMain](bool checked) {
            // A toggle that only repeats the stored value is ignored, so changed() fires once per
            // real change.
            if (*field == checked) return;
            *field = checked;
            emit changed();
            // Only settings that the main window's picture shows pass repaintMain as true. NVRAM
            // passes false, for example.
            if (repaintMain) emit pictureChanged();
        },
        Qt::QueuedConnection);
}

void SettingsWindow::addChoice(int id, const QRect& geometry, int listHeight, TextKey firstKey, TextKey lastKey,
                               int* field) {
    // count is the number of texts in the range; an index outside it, such as -1 when the box is
    // cleared, is ignored by the handler.
    const int count = lastKey - firstKey + 1;
    QComboBox* combo = addCombo(id, geometry, listHeight, textRange(context_, firstKey, lastKey), *field);
    connect(
        combo, &QComboBox::currentIndexChanged, this,
        [this, field, count](int index) {
            if (index < 0 || index >= count || *field == index) return;
            *field = index;
            emit changed();
            // A choice always emits pictureChanged(), whereas for a check box it depends on
            // repaintMain.
            emit pictureChanged();
        },
        Qt::QueuedConnection);
}

void SettingsWindow::addButton(int id, TextKey key, const QRect& geometry, void (SettingsWindow::*handler)()) {
    auto* button = place(new QPushButton(context_.text(key)), id, geometry);
    // Handlers rebuild the page, which deletes the button: they run once its
    // click has been delivered.
    connect(button, &QPushButton::clicked, this, handler, Qt::QueuedConnection);
}

void SettingsWindow::rebuild() {
    // The capture ends first, so a slot being learnt cannot receive input after its button has
    // been deleted.
    learnAction_ = -1;
    capture_.cancel();
    // These pointers are cleared before the deletes, so nothing refers to a deleted widget between
    // the deletes and the next build.
    deviceCombo_ = nullptr;
    learningLabel_ = nullptr;
    for (QWidget* widget : children_) delete widget;
    children_.clear();

    buildCommon();
    switch (page_) {
        case 0: buildFoldersPage(); break;
        case 1: buildControlsPage(); break;
        case 2: buildSoundPage(); break;
        case 3: buildVideoPage(); break;
        case 4: buildTimingPage(); break;
        case 5: buildHelpPage(); break;
        default: break;
    }
    // Repaints the whole window, so the pad picture appears or disappears with the Controls page.
    update();
}

void SettingsWindow::buildCommon() {
    auto* pages = new QListWidget;
    pages->addItems(textRange(context_, kTextPageFolders, kTextPageHelp));
    // The row is set before connect(), so showing the current page does not trigger selectPage().
    pages->setCurrentRow(page_);
    place(pages, settings_id::kPageList, QRect(12, 14, 180, 535));
    // Queued because selectPage() rebuilds, which deletes this list while its signal is still
    // being delivered.
    connect(pages, &QListWidget::currentRowChanged, this, &SettingsWindow::selectPage, Qt::QueuedConnection);

    addButton(settings_id::kClose, kTextClose, QRect(720, 550, 110, 30), &SettingsWindow::closeWindow);
    addStatic(kTextSavedLocally, QRect(210, 553, 500, 24));
}

void SettingsWindow::buildFoldersPage() {
    using namespace settings_id;
    addStatic(kTextUiLanguage, QRect(210, 18, 280, kLineHeight));
    QStringList languages;
    for (const char* name : kLanguageNames) languages << QString::fromUtf8(name);
    QComboBox* language = addCombo(kLanguage, QRect(210, 42, 280, 200), 200, languages, context_.settings.language);
    connect(language, &QComboBox::currentIndexChanged, this, &SettingsWindow::selectLanguage, Qt::QueuedConnection);

    addStatic(kTextCartLanguage, QRect(510, 18, 320, kLineHeight));
    QComboBox* cart =
        addCombo(kCartLanguage, QRect(510, 42, 320, 240), 240,
                 textRange(context_, kTextCartLanguageAuto, kTextCartLanguageKeep), context_.settings.cartLanguage);
    connect(cart, &QComboBox::currentIndexChanged, this, &SettingsWindow::selectCartLanguage, Qt::QueuedConnection);

    // Path fields have no command id: tests and lookups find them by object name. An empty setting
    // shows the text of emptyKey, and cursor position 0 keeps the start of a long path visible.
    const auto addPathField = [this](const char* name, const std::string& value, TextKey emptyKey, int y) {
        auto* field = new QLineEdit(value.empty() ? context_.text(emptyKey) : QString::fromStdString(value));
        field->setReadOnly(true);
        field->setCursorPosition(0);
        field->setObjectName(QString::fromLatin1(name));
        place(field, 0, QRect(210, y, 490, 25));
    };
    addStatic(kTextRomFolder, QRect(210, 84, 620, 24));
    addPathField("romFolderField", context_.settings.romFolder, kTextDefaultFolder, 108);
    addButton(kBrowseFolder, kTextBrowse, QRect(710, 108, 120, 25), &SettingsWindow::browseFolder);
    addStatic(kTextSelectedRom, QRect(210, 148, 620, 24));
    addPathField("lastRomField", context_.settings.lastRom, kTextNoRomSelected, 172);
    addButton(kChooseRom, kTextChooseRomFile, QRect(710, 172, 120, 25), &SettingsWindow::chooseRom);

    addButton(kStartGame, kTextStartGame, QRect(210, 212, 150, 30), &SettingsWindow::startGame);
    // Makes Start Game the button that pressDialogButton() presses on Enter when no push button
    // has focus.
    static_cast<QPushButton*>(control(kStartGame))->setDefault(true);
    addButton(kStopGame, kTextStopGameButton, QRect(372, 212, 150, 30), &SettingsWindow::stopGame);
    // Reflects whether the game was running when the page was last built; tick() does not update
    // it, but every command here rebuilds.
    control(kStopGame)->setEnabled(context_.childRunning());

    addStatic(kTextNvramHeading, QRect(210, 264, 620, 24));
    addCheck(kNvram, kTextNvramCheck, QRect(210, 290, 610, 28), &context_.settings.nvram, false);
    addStatic(kTextDropTip, QRect(210, 336, 620, 48));
}

void SettingsWindow::buildControlsPage() {
    using namespace settings_id;
    addStatic(kTextSelectController, QRect(210, 16, 620, 24));

    // The connected devices; a saved pad that is not plugged in keeps its
    // place as an extra entry, which selects nothing.
    const std::string saved =
        context_.settings.device.empty() ? std::string(win::kKeyboardDeviceId) : context_.settings.device;
    QStringList names;
    int selection = -1;
    const auto& devices = context_.input.devices();
    for (std::size_t i = 0; i < devices.size(); ++i) {
        names << (devices[i].id == win::kKeyboardDeviceId ? context_.text(kTextKeyboardOnly)
                                                          : QString::fromStdString(devices[i].displayName));
        // The names are built in device order, so a combo index equals a device index;
        // selectDevice() relies on this.
        if (devices[i].id == saved) selection = static_cast<int>(i);
    }
    if (selection < 0) {
        names << context_.text(kTextSavedControllerMissing);
        // With two devices, for example, the missing pad becomes entry 2. selectDevice(2) then
        // fails its bounds check against the two devices.
        selection = static_cast<int>(names.size()) - 1;
    }
    deviceCombo_ = addCombo(kDevice, QRect(210, 42, 440, 180), 180, names, selection);
    connect(deviceCombo_, &QComboBox::currentIndexChanged, this, &SettingsWindow::selectDevice, Qt::QueuedConnection);
    addButton(kRefreshDevices, kTextRefreshDevices, QRect(666, 42, 164, 25), &SettingsWindow::refreshDevices);

    addStatic(kTextPreset, QRect(210, 80, 65, 24));
    QComboBox* preset = addCombo(kPreset, QRect(280, 76, 370, 160), 160,
                                 textRange(context_, kTextPresetStadia, kTextPresetCustom), context_.settings.preset);
    connect(preset, &QComboBox::currentIndexChanged, this, &SettingsWindow::selectPreset, Qt::QueuedConnection);

    addStatic(kTextBindingHeader, QRect(210, 314, 300, 24));
    // The same header is placed once for each of the two binding columns.
    addStatic(kTextBindingHeader, QRect(525, 314, 305, 24));
    buildBindingRows();
    // Kept so that startCapture() can replace the hint with the capture prompt.
    learningLabel_ = addStatic(kTextBindingHint, QRect(210, 498, 620, 42));
}

void SettingsWindow::buildBindingRows() {
    for (int slot = 0; slot < win::kBindingSlots; ++slot) {
        // Slots 0-5 form the left column and slots 6-11 the right one. For example, slot 7 gets
        // offset 315 and y = 345 + 25 * 1 = 370.
        const int offset = 315 * (slot / 6);
        const int y = 345 + 25 * (slot % 6);
        // The first four slots are directions and are named in the UI language; the rest use fixed
        // names from kSlotNames.
        const QString name = slot < 4 ? QString::fromUtf8(directionName(context_.settings.language, slot))
                                      : QString::fromLatin1(win::kSlotNames[slot]);
        auto* label = new QLabel(name);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        label->setObjectName(QStringLiteral("slotLabel%1").arg(slot));
        shrinkToWidth(label, 48);
        place(label, 0, QRect(210 + offset, y, 48, 24));

        auto* pad = place(new QPushButton(controllerBindingText(context_.settings.language,
                                                                context_.settings.controllerBindings[slot])),
                          settings_id::kControllerBinding + slot, QRect(260 + offset, y, 153, 23));
        connect(
            pad, &QPushButton::clicked, this, [this, slot] { startCapture(slot, false); }, Qt::QueuedConnection);
        auto* key =
            place(new QPushButton(keyBindingText(context_.settings.language, context_.settings.keyboardBindings[slot])),
                  settings_id::kKeyboardBinding + slot, QRect(417 + offset, y, 98, 23));
        connect(
            key, &QPushButton::clicked, this, [this, slot] { startCapture(slot, true); }, Qt::QueuedConnection);
    }
}

void SettingsWindow::buildSoundPage() {
    addStatic(kTextSoundHeading, QRect(210, 20, 620, 24));
    addCheck(settings_id::kAudioEnabled, kTextAudioEnabled, QRect(210, 62, 400, 30), &context_.settings.audioEnabled,
             true);
    addStatic(kTextVolume, QRect(210, 110, 620, 24));
    auto* volume = new QSlider(Qt::Horizontal);
    volume->setRange(0, 100);
    // A stored volume outside 0-100 is shown at the nearer end, but the setting is not written
    // back unless the slider moves.
    volume->setValue(std::clamp(context_.settings.volume, 0, 100));
    place(volume, settings_id::kVolume, QRect(210, 140, 580, 45));
    // A direct connection: this handler does not rebuild, so the slider survives its own signal.
    // Each step of a drag emits changed(), but never pictureChanged().
    connect(volume, &QSlider::valueChanged, this, [this](int value) {
        if (value < 0 || value > 100 || value == context_.settings.volume) return;
        context_.settings.volume = value;
        emit changed();
    });
    addStatic(kTextSoundNote, QRect(210, 220, 620, 40));
}

void SettingsWindow::buildVideoPage() {
    using namespace settings_id;
    addStatic(kTextDisplayMode, QRect(210, 20, 620, kLineHeight));
    // Each choice writes its combo index straight into the named settings field.
    addChoice(kWindowMode, QRect(210, 46, 500, 140), 140, kTextWindowModeSkin, kTextWindowModeStandard,
              &context_.settings.windowMode);
    addStatic(kTextAspectRatio, QRect(210, 88, 620, kLineHeight));
    addChoice(kAspect, QRect(210, 114, 500, 140), 140, kTextAspectOriginal, kTextAspectStretch,
              &context_.settings.aspect);
    addCheck(kIntegerScaling, kTextIntegerScaling, QRect(210, 156, 600, 28), &context_.settings.integerScaling, true);
    addCheck(kSmoothScaling, kTextSmoothScaling, QRect(210, 190, 500, 28), &context_.settings.smoothScaling, true);
    addStatic(kTextStandaloneScale, QRect(210, 232, 620, 24));
    addChoice(kScale, QRect(210, 258, 300, 120), 120, kTextScale2, kTextScale4, &context_.settings.scale);
    addStatic(kTextDisplayDecoder, QRect(210, 300, 620, kLineHeight));
    addChoice(kDecoder, QRect(210, 326, 460, 150), 150, kTextDecoderAutomatic, kTextDecoderRegisters,
              &context_.settings.decoder);
}

void SettingsWindow::buildTimingPage() {
    using namespace settings_id;
    addStatic(kTextTimingHeading, QRect(210, 20, 620, kLineHeight));
    addChoice(kTiming, QRect(210, 48, 560, 160), 160, kTextTimingAutomatic, kTextTimingEightfold,
              &context_.settings.timing);
    addCheck(kFpsLog, kTextFpsLog, QRect(210, 96, 600, 28), &context_.settings.fpsLog, true);
    addCheck(kDebugLog, kTextDebugLog, QRect(210, 132, 600, 28), &context_.settings.debugLog, true);
    addStatic(kTextTimingNote, QRect(210, 185, 620, 48));
}

void SettingsWindow::buildHelpPage() {
    addStatic(kTextHelpHeading, QRect(210, 20, 620, 24));
    addStatic(kTextHelpText, QRect(210, 56, 620, 280));
}

// --- commands -----------------------------------------------------------

void SettingsWindow::selectPage(int page) {
    // Rejects -1, which the list sends when it has no current row.
    if (page < 0 || page >= kSettingsPageCount) return;
    page_ = page;
    rebuild();
}

// Only asks the receiver to close the window; nothing closes here.
void SettingsWindow::closeWindow() { emit closeRequested(); }

void SettingsWindow::browseFolder() {
    const QString chosen = dialogHooks().chooseFolder(this, context_.text(kTextChooseRomFolder),
                                                      QString::fromStdString(context_.settings.romFolder));
    // An empty result means the dialog was cancelled, so the folder setting stays unchanged.
    if (!chosen.isEmpty()) {
        context_.settings.romFolder = toPath(chosen).string();
        emit changed();
    }
    // Rebuilds in both cases, so the read-only path field shows the folder as it now stands.
    rebuild();
}

void SettingsWindow::chooseRom() {
    emit romChoiceRequested(false);
    // If a receiver has stored a ROM by the time the emit returns, the rebuilt path field shows
    // it.
    rebuild();
}

void SettingsWindow::startGame() {
    if (!context_.settings.lastRom.empty()) {
        // With a remembered ROM the game starts directly; without one, romChoiceRequested(true)
        // asks for a file and launches it.
        emit launchRequested(std::filesystem::path(context_.settings.lastRom));
    } else {
        emit romChoiceRequested(true);
    }
    rebuild();
}

void SettingsWindow::stopGame() {
    emit stopRequested();
    rebuild();
}

void SettingsWindow::selectLanguage(int index) {
    // Checks against kLanguageCount, not the combo's item count.
    if (index < 0 || index >= kLanguageCount) return;
    context_.settings.language = index;
    emit changed();
    emit languageChanged();
    // changed() and languageChanged() are emitted before the title and the rebuild, which both
    // read the new language.
    setWindowTitle(context_.text(kTextSettingsTitle));
    rebuild();
}

void SettingsWindow::selectCartLanguage(int index) {
    // Accepts indices 0 to 9; there is no rebuild, so this combo stays in place.
    if (index < 0 || index > 9) return;
    context_.settings.cartLanguage = index;
    emit changed();
    // A running game keeps its language until it is restarted.
    emit cartLanguageChanged();
}

void SettingsWindow::selectDevice(int index) {
    const auto& devices = context_.input.devices();
    // Also rejects the extra entry for a saved pad that is not plugged in, whose index is one past
    // the devices.
    if (index < 0 || index >= static_cast<int>(devices.size())) return;
    const std::string id = devices[static_cast<std::size_t>(index)].id;
    context_.input.select(id);
    context_.settings.device = id;
    // Loads the bindings stored for that device into the settings; the rebuild then shows them on
    // the binding buttons.
    context_.settings.loadControllerFor(id);
    emit changed();
    rebuild();
}

void SettingsWindow::refreshDevices() {
    // Remembers the selected id, refreshes the device list, then selects that id again.
    const std::string id = context_.input.selectedId();
    context_.input.refresh();
    context_.input.select(id);
    rebuild();
}

void SettingsWindow::selectPreset(int index) {
    // Accepts presets 0 to 2. A preset replaces all controller bindings with its table and leaves
    // the keyboard bindings as they are.
    if (index < 0 || index > 2) return;
    context_.settings.preset = index;
    context_.settings.controllerBindings = win::presetBindings(index);
    emit changed();
    rebuild();
}

// --- capture ------------------------------------------------------------

void SettingsWindow::startCapture(int slot, bool keyboard) {
    learnAction_ = slot;
    learnKeyboard_ = keyboard;
    // A keyboard capture cancels any controller capture. A controller capture starts from the
    // input as it is right now.
    if (keyboard) capture_.cancel();
    else
        capture_.start(context_.input.poll());
    if (learningLabel_ != nullptr)
        learningLabel_->setText(context_.text(keyboard ? kTextCaptureKeyboard : kTextCaptureController));
    // Focus brings the following key presses to this window's event().
    setFocus(Qt::OtherFocusReason);
}

void SettingsWindow::captureKey(QKeyEvent* event) {
    // Escape cancels any capture, controller ones included, through rebuild(), which resets the
    // slot and the capture without touching a binding.
    if (event->key() == Qt::Key_Escape) {
        rebuild();
        return;
    }
    // During a controller capture, other keys are still consumed by event() but change nothing.
    if (!learnKeyboard_) return;
    const std::uint32_t code = virtualKeyFromQt(event->key(), event->modifiers(), event->nativeVirtualKey());
    // A key code of 0 or above 255 is refused and the capture keeps waiting; for example, an
    // unmapped key changes no binding.
    if (code == 0 || code > 255) return;
    context_.settings.keyboardBindings[static_cast<std::size_t>(learnAction_)] = code;
    emit changed();
    rebuild();
}

void SettingsWindow::tick() {
    const win::InputState now = context_.input.poll();
    if (learnAction_ >= 0 && !learnKeyboard_) {
        if (isActiveWindow()) {
            // A result is taken only while this window is active; it becomes the slot's binding
            // and ends the capture through the rebuild.
            if (const std::optional<int> code = capture_.update(now)) {
                context_.settings.controllerBindings[static_cast<std::size_t>(learnAction_)] = *code;
                emit changed();
                rebuild();
            }
        } else {
            // Input made while another window is in front does not count,
            // also when it is still held once this window is back.
            capture_.start(now);
        }
    }
    // On the Controls page only the pad picture's area is repainted, every 30 ms.
    if (page_ == 1) update(kControllerArea);
}

// --- events -------------------------------------------------------------

bool SettingsWindow::event(QEvent* event) {
    if (learnAction_ >= 0) {
        // A capture takes every key, Tab and shortcuts included.
        if (event->type() == QEvent::ShortcutOverride) {
            event->accept();
            return true;
        }
        if (event->type() == QEvent::KeyPress) {
            captureKey(static_cast<QKeyEvent*>(event));
            return true;
        }
    }
    // Outside a capture, Enter is handled before the base class sees it.
    if (event->type() == QEvent::KeyPress && pressDialogButton(*static_cast<QKeyEvent*>(event))) return true;
    return QWidget::event(event);
}

bool SettingsWindow::pressDialogButton(const QKeyEvent& key) {
    // Dialog keyboard rules in a plain window: Enter presses the focused
    // push button, else the page's default button (Start Game on page 0).
    if ((key.key() != Qt::Key_Return && key.key() != Qt::Key_Enter) || key.isAutoRepeat()) return false;
    // A focused push button comes first. Otherwise the search covers all descendants and takes the
    // last default button it finds.
    auto* target = qobject_cast<QPushButton*>(focusWidget());
    if (target == nullptr) {
        for (auto* button : findChildren<QPushButton*>()) {
            if (button->isDefault()) target = button;
        }
    }
    // Returning false lets QWidget::event() handle the key normally.
    if (target == nullptr || !target->isVisible() || !target->isEnabled()) return false;
    target->click();
    return true;
}

void SettingsWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The background is filled by hand because the window paints itself; only the Controls page
    // adds the pad picture.
    painter.fillRect(rect(), palette().color(QPalette::Window));
    if (page_ == 1) {
        drawController(painter, context_.input.lastState(), context_.settings.preset,
                       controllerDisplayName(context_.input, context_.input.selectedId(), context_.settings.language),
                       context_.input.live(), context_.settings.language);
    }
}

void SettingsWindow::closeEvent(QCloseEvent* event) {
    // Accepting lets the close proceed, and the same signal as the Close button lets the receiver
    // handle both alike.
    event->accept();
    emit closeRequested();
}

}  // namespace zelmorvant::launcher
