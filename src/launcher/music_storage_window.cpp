/*
 * The launcher's MP3 storage editor: it creates the 256 MB image, adds files, renames and deletes
 * tracks, and removes the whole image. Every change goes through runEdit, which loads the image
 * afresh for that one edit. If the edit fails while a side file from an interrupted edit exists,
 * runEdit offers to delete that file and tries once more. The window keeps tracks_ as the list it
 * last showed, and rename and delete first check that the fresh image still matches it. Callers
 * use prepare, then present, then optionally waitUntilClosed; done() schedules the window's
 * deletion, and that deletion is what ends the wait.
 */
#include "launcher/music_storage_window.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QUrl>

#include <functional>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "launcher/dialogs.h"
#include "storage/storage_file.h"
#include "titles/known_titles.h"

namespace zelmorvant::launcher {

namespace {

// The title of every message box shown from this file.
const char kTitle[] = "MP3 Storage";
// Shown when the storage lock finds the image held.
const char kInUse[] = "Storage is in use. Stop the emulator before editing it.";

QString quoted(const QString& name) { return QStringLiteral("\"") + name + QStringLiteral("\""); }

// track.name holds UTF-16 code units; the length is passed explicitly, so no terminator is needed.
QString trackName(const Mp3Storage::Track& track) {
    return QString::fromUtf16(track.name.data(), static_cast<qsizetype>(track.name.size()));
}

// Reinterprets QString's UTF-16 buffer; the size counts code units, so a surrogate pair passes as
// two.
std::u16string toUtf16(const QString& text) {
    return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size()));
}

// symlink_status counts a dangling symlink as present, and so does an error that leaves the type
// unknown; only not_found means absent.
bool pathExists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found;
}

void showError(QWidget* owner, const QString& text) {
    showMessage(owner, QMessageBox::Critical, QString::fromUtf8(kTitle), text);
}

// What became of one edit.
enum class EditOutcome { Done, Failed, Stopped };

// Retry after the file was deleted; Stopped when the user declined or the delete failed;
// NotOffered when the image is held, so the original error is reported.
enum class SideFileAnswer { Retry, Stopped, NotOffered };

// A side file left behind by an interrupted edit blocks every later edit
// (the copy never overwrites). Offer to delete it, but only while nobody
// holds the image: an editor in the middle of its own edit owns that file.
SideFileAnswer offerSideFileRemoval(QWidget* owner, const std::filesystem::path& image,
                                    const std::filesystem::path& side) {
    {
        // The probe lock is released at the closing brace, so nothing is held while the question
        // waits for an answer; any result other than Locked means no offer.
        StorageLock probe;
        if (probe.acquire(image) != StorageLock::Result::Locked) return SideFileAnswer::NotOffered;
    }
    const QString question =
        QStringLiteral("An earlier change to the MP3 storage was interrupted and left this temporary file "
                       "behind:\n") +
        fromPath(side) +
        QStringLiteral("\n\nNo change can be made to the storage while it exists. Your music is not in it. "
                       "Delete it and try again?");
    // Yes is the default button.
    if (showMessage(owner, QMessageBox::Warning, QString::fromUtf8(kTitle), question,
                    QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) != QMessageBox::Yes) {
        return SideFileAnswer::Stopped;
    }
    // The lock is taken again because the image may have been taken while the question was open;
    // it stays held until return, covering the delete.
    StorageLock lock;
    if (lock.acquire(image) != StorageLock::Result::Locked) {
        showError(owner, QString::fromUtf8(kInUse));
        return SideFileAnswer::Stopped;
    }
    std::error_code error;
    // A file already gone gives false without an error, and that still leads to Retry.
    std::filesystem::remove(side, error);
    if (error) {
        showError(owner, QStringLiteral("Could not delete ") + fromPath(side) + QStringLiteral(":\n") +
                             QString::fromStdString(error.message()));
        return SideFileAnswer::Stopped;
    }
    return SideFileAnswer::Retry;
}

// Runs one edit on a freshly loaded image; failures go to `report`. When
// the edit failed because of a left-over side file, offers to delete it
// and runs the edit once more.
EditOutcome runEdit(QWidget* owner, const std::filesystem::path& image, const std::function<void(Mp3Storage&)>& edit,
                    const std::function<void(const std::exception&)>& report) {
    // The offer is made only on attempt 0, so an edit runs at most twice and a second failure is
    // reported.
    for (int attempt = 0;; ++attempt) {
        // Declared outside the try so the catch can see it; it stays empty when loading threw
        // before sidePath, and then nothing is offered.
        std::filesystem::path side;
        try {
            Mp3Storage storage(image);
            side = storage.sidePath();
            edit(storage);
            return EditOutcome::Done;
        } catch (const std::exception& error) {
            // Only a first failure with an existing side file leads to the offer; every other
            // failure is reported straight away.
            if (attempt == 0 && !side.empty() && pathExists(side)) {
                switch (offerSideFileRemoval(owner, image, side)) {
                    case SideFileAnswer::Retry: continue;
                    case SideFileAnswer::Stopped: return EditOutcome::Stopped;
                    // The image is held, so the original error is reported below.
                    case SideFileAnswer::NotOffered: break;
                }
            }
            report(error);
            return EditOutcome::Failed;
        }
    }
}

// control() finds widgets by this property.
void setControlId(QWidget* widget, int id) { widget->setProperty("controlId", id); }

// name + "    (" + the size in KB, rounded up, + " KB)".
QString musicListLine(const Mp3Storage::Track& track) {
    // Rounds up: 0 bytes gives 0 KB, 1 and 1024 give 1 KB, 1025 gives 2 KB; widening first keeps
    // the sum from wrapping in a narrower size type.
    const std::uint64_t kilobytes = (std::uint64_t{track.size} + 1023) / 1024;
    return trackName(track) + QStringLiteral("    (") + QString::number(kilobytes) + QStringLiteral(" KB)");
}

// Free space is truncated to whole MB: 1048575 bytes shows as 0 MB. The 256 MB is fixed text.
QString musicStatusLine(std::uint64_t freeBytes, std::size_t trackCount) {
    return QStringLiteral("256 MB storage \u00B7 ") + QString::number(freeBytes / 1048576) +
           QStringLiteral(" MB free \u00B7 ") + QString::number(trackCount) + QStringLiteral(" track(s)");
}

}  // namespace

// Decided by the path's string alone.
bool isMp3Rom(const std::filesystem::path& path) { return isMusicPlayerImage(path.string()); }

void musicError(QWidget* owner, const std::exception& error) {
    // The storage's messages are plain English; file names inside them are
    // the host's UTF-8.
    showError(owner, QString::fromUtf8(error.what()));
}

// True when anything already exists at the path, even if it is not checked as an image, or when
// creation succeeded; false when the user declines or creation throws.
bool createMusicStorage(const LauncherContext& context, QWidget* owner) {
    const std::filesystem::path path = context.musicStoragePath();
    if (pathExists(path)) return true;
    if (showMessage(owner, QMessageBox::Question, QString::fromUtf8(kTitle),
                    QStringLiteral("The MP3 cartridge needs a 256 MB storage image.\nCreate it now?"),
                    QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) != QMessageBox::Yes) {
        return false;
    }
    try {
        Mp3Storage::create(path);
    } catch (const std::exception& error) {
        musicError(owner, error);
        return false;
    }
    showMessage(owner, QMessageBox::Information, QString::fromUtf8(kTitle),
                QStringLiteral("Storage created in:\n") + fromPath(path));
    return true;
}

// The list and tracks_ are cleared first, so a failed load leaves an empty list rather than stale
// rows. The name box and buttons are reset in every case because the selection is gone.
void MusicStorageWindow::refresh() {
    list_->clear();
    tracks_.clear();
    try {
        const Mp3Storage storage(context_.musicStoragePath());
        tracks_ = storage.tracks();
        for (const Mp3Storage::Track& track : tracks_) list_->addItem(musicListLine(track));
        // Free bytes = free clusters × cluster size, widened before multiplying; e.g. 1000 × 32768
        // = 32768000 bytes shows as 31 MB.
        capacity_->setText(
            musicStatusLine(std::uint64_t{storage.freeClusters()} * storage.bytesPerCluster(), tracks_.size()));
    } catch (const std::exception& error) {
        musicError(this, error);
    }
    name_->clear();
    renameButton_->setEnabled(false);
    deleteButton_->setEnabled(false);
}

// Runs inside an edit on the freshly loaded image. It compares the name and short entry at index
// with the row shown; the runtime_error it throws goes to runEdit's report.
void MusicStorageWindow::expectListedTrack(const Mp3Storage& storage, std::size_t index) const {
    // The emulator's guest also writes the image.
    const std::vector<Mp3Storage::Track> fresh = storage.tracks();
    if (index >= fresh.size() || index >= tracks_.size() || fresh[index].name != tracks_[index].name ||
        fresh[index].shortEntry != tracks_[index].shortEntry) {
        throw std::runtime_error("The storage changed since the list was shown. Check the list and try again.");
    }
}

// Each file gets its own runEdit, and the first outcome other than Done ends the run. A progress
// dialog appears only for more than one file. When one of several fails, the message counts the
// files skipped: with 5 files and the third failing, i = 2 and after = 2.
void importMusicFiles(const LauncherContext& context, QWidget* owner, const QStringList& files) {
    if (files.isEmpty()) return;
    const qsizetype count = files.size();
    std::unique_ptr<QProgressDialog> progress;
    if (count > 1) {
        progress =
            std::make_unique<QProgressDialog>(QString(), QStringLiteral("Cancel"), 0, static_cast<int>(count), owner);
        progress->setWindowTitle(QString::fromUtf8(kTitle));
        progress->setWindowModality(Qt::WindowModal);
        // The dialog shows only if the run lasts longer than 300 ms.
        progress->setMinimumDuration(300);
        // With auto close and reset off, the dialog stays until the explicit close at the end.
        progress->setAutoClose(false);
        progress->setAutoReset(false);
        progress->setObjectName(QStringLiteral("musicImportProgress"));
    }
    for (qsizetype i = 0; i < count; ++i) {
        const QString name = QFileInfo(files[i]).fileName();
        if (progress) {
            progress->setLabelText(QStringLiteral("Adding ") + quoted(name) + QStringLiteral(" (") +
                                   QString::number(i + 1) + QStringLiteral(" of ") + QString::number(count) +
                                   QStringLiteral(")..."));
            // Lets a click on Cancel arrive; it is honoured between files.
            progress->setValue(static_cast<int>(i));
            // Cancel takes effect before the next file; the file being added is not interrupted.
            if (progress->wasCanceled()) break;
        }
        const std::filesystem::path file = toPath(files[i]);
        const EditOutcome outcome = runEdit(
            owner, context.musicStoragePath(), [&](Mp3Storage& storage) { storage.add({file}); },
            [&](const std::exception& error) {
                // A lone file gets the storage's own message, without the skipped-files note.
                if (count == 1) {
                    musicError(owner, error);
                    return;
                }
                QString message = quoted(name) + QStringLiteral(" was not added.\n") + QString::fromUtf8(error.what());
                const qsizetype after = count - i - 1;
                if (after > 0) {
                    message += QStringLiteral("\nThe ") + QString::number(after) +
                               QStringLiteral(" file(s) after it were not added either.");
                }
                showError(owner, message);
            });
        // Failed or Stopped ends the whole import.
        if (outcome != EditOutcome::Done) break;
    }
    if (progress) progress->close();
}

// A cancelled picker yields an empty list, and importMusicFiles returns at once.
void importMusic(const LauncherContext& context, QWidget* owner) {
    const QStringList files = dialogHooks().openFiles(owner, QStringLiteral("Add MP3 files to storage"), QString(),
                                                      QStringLiteral("MP3 audio (*.mp3)"), true);
    importMusicFiles(context, owner, files);
}

// Fixed-size, application-modal and accepting drops. Every control is tagged with a controlId, and
// each button's click goes to command with its id.
MusicStorageWindow::MusicStorageWindow(LauncherContext& context, QWidget* owner) : QDialog(owner), context_(context) {
    setWindowTitle(QStringLiteral("Zelmorvant \u2014 MP3 Storage"));
    setFixedSize(640, 460);
    setWindowModality(Qt::ApplicationModal);
    setAcceptDrops(true);
    setObjectName(QStringLiteral("musicStorageWindow"));

    auto* capacity = capacity_ = new QLabel(this);
    capacity->setGeometry(16, 16, 600, 22);
    setControlId(capacity, kCapacity);

    auto* list = list_ = new QListWidget(this);
    list->setGeometry(16, 46, 592, 245);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    list->setFocusPolicy(Qt::StrongFocus);
    setControlId(list, kList);

    auto* label = new QLabel(QStringLiteral("Filename (including .mp3):"), this);
    label->setGeometry(16, 304, 235, 20);
    setControlId(label, kNameLabel);

    auto* name = name_ = new QLineEdit(this);
    name->setGeometry(16, 327, 360, 25);
    // Matches the 255-character cut applied again when renaming.
    name->setMaxLength(255);
    setControlId(name, kName);

    auto makeButton = [this](const char* text, int id, int x, int y, int w, int h) {
        auto* button = new QPushButton(QString::fromUtf8(text), this);
        button->setGeometry(x, y, w, h);
        setControlId(button, id);
        connect(button, &QPushButton::clicked, this, [this, id] { command(id); });
        return button;
    };
    renameButton_ = makeButton("Rename", kRename, 388, 327, 100, 26);
    deleteButton_ = makeButton("Delete", kDelete, 500, 327, 108, 26);
    QPushButton* add = makeButton("Add MP3 files...", kAdd, 16, 371, 160, 30);
    QPushButton* remove = makeButton("Remove Storage...", kRemoveStorage, 190, 371, 160, 30);
    QPushButton* close = makeButton("Close", kClose, 500, 371, 108, 30);
    close->setDefault(true);

    // Tab walks the controls in the order they stand in the window.
    setTabOrder(list, name);
    setTabOrder(name, renameButton_);
    setTabOrder(renameButton_, deleteButton_);
    setTabOrder(deleteButton_, add);
    setTabOrder(add, remove);
    setTabOrder(remove, close);

    // Selection changes also go through command, so the name box follows the selected track.
    connect(list, &QListWidget::itemSelectionChanged, this, [this] { command(kList); });
}

// closed is emitted from the destructor, so it comes once the window is being destroyed.
MusicStorageWindow::~MusicStorageWindow() {
    // The list still emits while its items go; this window is no longer there to hear it.
    disconnect(list_, nullptr, this, nullptr);
    emit closed();
}

// Searches direct children only and returns the first whose controlId equals id, or null.
QWidget* MusicStorageWindow::control(int id) const {
    for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (child->property("controlId").toInt() == id) return child;
    }
    return nullptr;
}

// After the dialog closes it schedules its own deletion; the destroyed signal is what
// waitUntilClosed waits for.
void MusicStorageWindow::done(int result) {
    QDialog::done(result);
    deleteLater();
}

void MusicStorageWindow::command(int id) {
    // The selected line (a focus-in gives the list a current row without selecting it).
    int index = -1;
    // The selected item is used, not the current row, which focus alone can set.
    if (!list_->selectedItems().isEmpty()) index = list_->row(list_->selectedItems().front());
    // The index is valid only within tracks_, the list last shown.
    const bool valid = index >= 0 && static_cast<std::size_t>(index) < tracks_.size();
    const std::filesystem::path image = context_.musicStoragePath();
    const auto report = [this](const std::exception& error) { musicError(this, error); };
    switch (id) {
        case kList:
            if (valid) {
                name_->setText(trackName(tracks_[static_cast<std::size_t>(index)]));
                renameButton_->setEnabled(true);
                deleteButton_->setEnabled(true);
            }
            break;
        case kAdd:
            importMusic(context_, this);
            // The list is reloaded whether or not the import succeeded.
            refresh();
            break;
        case kRename: {
            if (!valid) break;
            // The name is cut to 255 characters before conversion.
            const std::u16string name = toUtf16(name_->text().left(255));
            // The outcome is not checked; the refresh shows whatever the image now holds.
            runEdit(
                this, image,
                [&](Mp3Storage& storage) {
                    expectListedTrack(storage, static_cast<std::size_t>(index));
                    // The index is a position in the storage's track list, checked by
                    // expectListedTrack just before.
                    storage.rename(static_cast<std::uint64_t>(index), name);
                },
                report);
            refresh();
            break;
        }
        case kDelete: {
            if (!valid) break;
            const QString name = trackName(tracks_[static_cast<std::size_t>(index)]);
            // No is the default, so Enter does not delete.
            if (showMessage(this, QMessageBox::Question, QString::fromUtf8(kTitle),
                            QStringLiteral("Delete ") + quoted(name) + QStringLiteral(" from MP3 storage?"),
                            QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes) {
                break;
            }
            runEdit(
                this, image,
                [&](Mp3Storage& storage) {
                    expectListedTrack(storage, static_cast<std::size_t>(index));
                    storage.remove(static_cast<std::uint64_t>(index));
                },
                report);
            refresh();
            break;
        }
        case kRemoveStorage: {
            if (showMessage(this, QMessageBox::Warning, QStringLiteral("Remove MP3 Storage"),
                            QStringLiteral("Remove the entire MP3 storage image and all music stored in it?\n"
                                           "Your original MP3 files and cartridge dump will remain unchanged."),
                            QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes) {
                break;
            }
            const std::filesystem::path& path = image;
            // Held while the image goes, so that no emulator has it attached.
            StorageLock lock;
            // Only InUse refuses; any other result goes on to the removal.
            if (lock.acquire(path) == StorageLock::Result::InUse) {
                showError(this, QString::fromUtf8(kInUse));
                break;
            }
            std::error_code error;
            // false without an error means nothing was at the path.
            const bool removed = std::filesystem::remove(path, error);
            if (error) {
                musicError(this, std::filesystem::filesystem_error("Could not remove storage", path, error));
                break;
            }
            if (!removed) {
                showError(this, QStringLiteral("Storage was not found."));
                break;
            }
            // A copy left by an interrupted edit belongs to the image that is gone.
            std::filesystem::path side = path;
            side += ".editing";
            std::filesystem::remove(side, error);
            // Released only after both removals.
            lock.release();
            emit statusMessage(
                QStringLiteral("MP3 storage removed. The next MP3 launch will offer to create a new store."));
            // The close ends in done(), which deletes the window.
            close();
            break;
        }
        case kClose: close(); break;
        default: break;
    }
}

// Accepts when any URL is a local file; the extension is checked on drop.
void MusicStorageWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasUrls()) {
        for (const QUrl& url : event->mimeData()->urls()) {
            if (url.isLocalFile()) {
                event->acceptProposedAction();
                return;
            }
        }
    }
    event->ignore();
}

// Non-local URLs are skipped silently. Local files split into .mp3 tracks (any case) and others,
// which are listed by name before the tracks are imported.
void MusicStorageWindow::dropEvent(QDropEvent* event) {
    QStringList tracks;
    QStringList others;
    for (const QUrl& url : event->mimeData()->urls()) {
        if (!url.isLocalFile()) continue;
        const QString file = url.toLocalFile();
        if (file.endsWith(QStringLiteral(".mp3"), Qt::CaseInsensitive)) {
            tracks << file;
        } else {
            others << QFileInfo(file).fileName();
        }
    }
    event->acceptProposedAction();
    if (!others.isEmpty()) {
        showMessage(
            this, QMessageBox::Information, QString::fromUtf8(kTitle),
            QStringLiteral("Only MP3 files can be added. These were left out:\n") + others.join(QStringLiteral("\n")));
    }
    if (tracks.isEmpty()) return;
    importMusicFiles(context_, this, tracks);
    refresh();
}

// Returns null whenever it refuses: while the emulator runs, when creation is declined or fails,
// or when the image cannot be loaded. Loading once surfaces a broken image before any window
// opens.
MusicStorageWindow* MusicStorageWindow::prepare(LauncherContext& context, QWidget* owner) {
    if (context.childRunning()) {
        showMessage(owner, QMessageBox::Information, QString::fromUtf8(kTitle),
                    QStringLiteral("Stop the emulator before editing MP3 storage."));
        return nullptr;
    }
    // Recorded before createMusicStorage so present knows the image is new.
    const bool existed = pathExists(context.musicStoragePath());
    if (!createMusicStorage(context, owner)) return nullptr;
    try {
        const Mp3Storage check(context.musicStoragePath());
    } catch (const std::exception& error) {
        musicError(owner, error);
        return nullptr;
    }

    auto* storageWindow = new MusicStorageWindow(context, owner);
    // Offset 40 pixels right and down from the owner's frame.
    if (owner != nullptr) storageWindow->move(owner->frameGeometry().topLeft() + QPoint(40, 40));
    storageWindow->newImage_ = !existed;
    return storageWindow;
}

// For a newly created image it opens the file picker right after the first list is shown.
void MusicStorageWindow::present() {
    show();
    refresh();
    if (newImage_) {
        importMusic(context_, this);
        refresh();
    }
}

// A null pointer, including a window already destroyed, returns at once; otherwise a local event
// loop runs until the window is destroyed.
void MusicStorageWindow::waitUntilClosed(const QPointer<MusicStorageWindow>& window) {
    if (window.isNull()) return;
    QEventLoop loop;
    QObject::connect(window.data(), &QObject::destroyed, &loop, &QEventLoop::quit);
    loop.exec();
}

// Returns the shown window, or null when prepare refused.
MusicStorageWindow* showMusicStorage(LauncherContext& context, QWidget* owner) {
    MusicStorageWindow* storageWindow = MusicStorageWindow::prepare(context, owner);
    if (storageWindow != nullptr) storageWindow->present();
    return storageWindow;
}

// The blocking form: it returns only after the window has been destroyed.
void openMusicStorage(LauncherContext& context, QWidget* owner) {
    MusicStorageWindow::waitUntilClosed(showMusicStorage(context, owner));
}

}  // namespace zelmorvant::launcher
