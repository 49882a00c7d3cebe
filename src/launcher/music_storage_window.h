#pragma once

// The MP3 storage window: lists the tracks of the music image beside the
// launcher and adds, renames and deletes them, or removes the whole image.
// The window never keeps the image open: every operation loads its own
// Mp3Storage, so an emulator started afterwards finds the image free.
// Its texts are English only.

#include <QDialog>
#include <QStringList>

#include <vector>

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

    explicit MusicStorageWindow(QWidget* owner);
    ~MusicStorageWindow() override;

    // The control with this id (nullptr for an unknown id).
    QWidget* control(int id) const;
    // One command of the window, as its buttons and the list send them.
    void command(int id);

    void done(int result) override;

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    QListWidget* list_ = nullptr;
    QPushButton* renameButton_ = nullptr;
    QPushButton* deleteButton_ = nullptr;
};

// The open window (nullptr when closed); musicClosing is set when it goes
// away and ends the modal loop of openMusicStorage().
extern MusicStorageWindow* musicWindow;
extern bool musicClosing;
extern QLabel* musicCapacity;
extern QListWidget* musicList;
extern QLineEdit* musicName;
// The tracks shown in the list, in list order.
extern std::vector<Mp3Storage::Track> musicTracks;

// Reloads the list and the status line from the image.
void refreshMusic();

// Adds files one transaction each, with progress that can be cancelled
// between files. Stops at the first file that fails and names it; the files
// before it stay added.
void importMusicFiles(QWidget* owner, const QStringList& files);

// Command 240 without its modal loop: refuses while an emulator runs, makes
// sure the image exists and is valid, then shows the window (application
// modal) and returns it; nullptr when it was not opened. The caller's event
// loop drives it.
MusicStorageWindow* showMusicStorage();

}  // namespace zelmorvant::launcher
