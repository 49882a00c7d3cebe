#pragma once

// The MP3 storage window: lists the tracks of the music image beside the
// launcher and adds, renames and deletes them, or removes the whole image.
// The window never keeps the image open: every operation loads its own
// Mp3Storage, so an emulator started afterwards finds the image free.
// Its texts are English only. It knows the launcher's context and nothing of
// the other windows: what they should learn it sends as signals.

#include <QDialog>
#include <QPointer>
#include <QStringList>

#include <exception>
#include <filesystem>
#include <vector>

#include "launcher/launcher_context.h"
#include "storage/mp3_storage.h"

class QDragEnterEvent;
class QDropEvent;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace zelmorvant::launcher {

class MusicStorageWindow : public QDialog {
    Q_OBJECT

public:
    // Control ids, also set as each widget's "controlId" property.
    enum ControlId : int {
        kClose = 1,
        kList = 300,
        kAdd = 301,
        kRename = 302,
        kDelete = 303,
        kName = 304,
        kCapacity = 305,
        kNameLabel = 306,
        kRemoveStorage = 307,
    };

    MusicStorageWindow(LauncherContext& context, QWidget* owner);
    ~MusicStorageWindow() override;

    // Refuses while an emulator runs, makes sure the image exists and is
    // valid, then makes the window (application modal, beside its owner) but
    // does not show it yet; nullptr when it is not to be opened.
    static MusicStorageWindow* prepare(LauncherContext& context, QWidget* owner);
    // Shows the window with the image's tracks; a window whose image was
    // only just made asks for the first files at once.
    void present();
    // Runs an event loop until the window is gone (at once when it is).
    static void waitUntilClosed(const QPointer<MusicStorageWindow>& window);

    // The control with this id (nullptr for an unknown id).
    QWidget* control(int id) const;
    // One command of the window, as its buttons and the list send them.
    void command(int id);
    // Reloads the list and the status line from the image.
    void refresh();

    void done(int result) override;

signals:
    // A line for the main window's status (the image was removed).
    void statusMessage(const QString& text);
    // The window is going away (sent from its destructor).
    void closed();

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // The list shows what an earlier load saw; an edit by position must
    // still find the same track there.
    void expectListedTrack(const Mp3Storage& storage, std::size_t index) const;

    LauncherContext& context_;
    QLabel* capacity_ = nullptr;
    QListWidget* list_ = nullptr;
    QLineEdit* name_ = nullptr;
    QPushButton* renameButton_ = nullptr;
    QPushButton* deleteButton_ = nullptr;
    // The tracks shown in the list, in list order.
    std::vector<Mp3Storage::Track> tracks_;
    // The image did not exist before prepare() made it.
    bool newImage_ = false;
};

// The MP3 player cartridge (by its length and CRC).
bool isMp3Rom(const std::filesystem::path& path);
// Offers to create the music image when it does not exist yet; false when
// it is still missing (refused or failed, the failure shown).
bool createMusicStorage(const LauncherContext& context, QWidget* owner);
// Asks for MP3 files and adds them.
void importMusic(const LauncherContext& context, QWidget* owner);
// Adds files one transaction each, with progress that can be cancelled
// between files. Stops at the first file that fails and names it; the files
// before it stay added.
void importMusicFiles(const LauncherContext& context, QWidget* owner, const QStringList& files);
// Shows a storage failure in the window's words.
void musicError(QWidget* owner, const std::exception& error);

// prepare() and present(): the window, shown, for the caller's event loop
// to drive; nullptr when it was not opened.
MusicStorageWindow* showMusicStorage(LauncherContext& context, QWidget* owner);
// The same with its own modal loop, until the window closes.
void openMusicStorage(LauncherContext& context, QWidget* owner);

}  // namespace zelmorvant::launcher
