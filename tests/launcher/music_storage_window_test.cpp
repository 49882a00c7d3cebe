// The MP3 storage window against real images in a scratch folder. The
// outside tools judge what the window did to an image: mtools lists and
// copies the tracks back, fsck.fat checks the volume. Every dialog is
// answered through the dialog hooks.

#include "launcher/music_storage_window.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <array>
#include <chrono>
#include <cstdio>
#include <deque>
#include <sstream>
#include <thread>

#include "launcher/dialogs.h"
#include "launcher/launcher.h"
#include "launcher/launcher_test_support.h"
#include "launcher/main_window.h"
#include "launcher/settings_window.h"
#include "storage/mp3_storage.h"
#include "storage/storage_file.h"
#include "support/shell_command.h"

namespace zelmorvant::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScratchFolder;
using zelmorvant::testing::runShell;
using zelmorvant::testing::shellQuote;
using zelmorvant::testing::ShellResult;

// --- outside tools -------------------------------------------------------

std::string mtoolsImage(const fs::path& image) { return shellQuote(image.string() + "@@512"); }

std::vector<std::string> mdirNames(const fs::path& image) {
    // Lists the root directory in bare form and keeps only the lines that begin with "::/", with
    // that prefix cut off, so the names come back in directory order. The "@@512" suffix from
    // mtoolsImage tells mtools that the FAT volume starts 512 bytes into the image.
    const ShellResult result = runShell("mdir -b -i " + mtoolsImage(image) + " ::");
    EXPECT_EQ(result.status, 0) << result.output;
    std::vector<std::string> names;
    std::istringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("::/", 0) == 0) names.push_back(line.substr(3));
    }
    return names;
}

// mdir's own count of free bytes ("268 181 504 bytes free").
std::uint64_t mdirFreeBytes(const fs::path& image) {
    // The exit status is not checked here. A missing "bytes free" line is reported as a test
    // failure through the fallback below, not by the status.
    const ShellResult result = runShell("mdir -i " + mtoolsImage(image) + " ::");
    std::istringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("bytes free") == std::string::npos) continue;
        std::string digits;
        // Only the digits before "bytes free" are kept, so any separators between digit groups
        // drop out and one number is left for stoull.
        for (const char c : line.substr(0, line.find("bytes free"))) {
            if (c >= '0' && c <= '9') digits += c;
        }
        return std::stoull(digits);
    }
    ADD_FAILURE() << "no free space in: " << result.output;
    return 0;
}

// Copies one track out of the image into a fixed scratch file and returns its bytes. Tests compare
// these bytes with mp3Bytes output.
std::string mcopyBytes(const fs::path& image, const std::string& name, const fs::path& scratch) {
    const fs::path out = scratch / "mcopy-out.bin";
    // The previous copy is removed first. If mcopy fails, a stale track from an earlier call then
    // cannot pass as this one's bytes.
    fs::remove(out);
    const ShellResult result =
        runShell("mcopy -n -i " + mtoolsImage(image) + " " + shellQuote("::" + name) + " " + shellQuote(out.string()));
    EXPECT_EQ(result.status, 0) << result.output;
    return testing::readFile(out);
}

// Copies the data extents of `from`, starting at `offset`, into a sparse `to`.
void sparseCopy(const fs::path& from, const fs::path& to, off_t offset) {
    // Both descriptors must open before anything is copied. The output is truncated to the final
    // length first, so holes at the end still give the right size.
    const int in = ::open(from.c_str(), O_RDONLY);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    struct stat info {};
    ::fstat(in, &info);
    ASSERT_EQ(::ftruncate(out, info.st_size - offset), 0);
    std::vector<char> buffer(1 << 20);
    off_t position = offset;
    // Walks the source's data extents with SEEK_DATA and SEEK_HOLE. Holes are never written, so
    // they stay holes in `to`. The 256 MB image stays cheap to copy while few clusters are used.
    while (position < info.st_size) {
        const off_t data = ::lseek(in, position, SEEK_DATA);
        // SEEK_DATA fails once no data lies at or after `position`, which ends the walk.
        if (data < 0) break;
        const off_t hole = ::lseek(in, data, SEEK_HOLE);
        for (position = data; position < hole;) {
            // Each extent is copied in pieces of at most 1 MiB, the size of the buffer.
            const auto length = static_cast<std::size_t>(std::min<off_t>(hole - position, 1 << 20));
            ASSERT_EQ(::pread(in, buffer.data(), length, position), static_cast<ssize_t>(length));
            // Every piece lands `offset` bytes earlier than in the source. With offset 512, source
            // byte 512 becomes byte 0 of the copy.
            ASSERT_EQ(::pwrite(out, buffer.data(), length, position - offset), static_cast<ssize_t>(length));
            position += static_cast<off_t>(length);
        }
    }
    ::close(in);
    ::close(out);
}

// fsck.fat -n on the partition: empty when clean, else its report.
std::string fsckProblems(const fs::path& image) {
    // fsck.fat is given a bare volume, so the image is copied from byte 512 onward. That matches
    // the partition offset used for mtools. The copy is deleted once checked.
    const fs::path volume = image.string() + ".volume";
    sparseCopy(image, volume, 512);
    // With -n, fsck.fat only reports and never writes, and it works on the copy anyway.
    const ShellResult result = runShell("fsck.fat -n " + shellQuote(volume.string()));
    fs::remove(volume);
    std::istringstream lines(result.output);
    std::string line;
    std::vector<std::string> all;
    while (std::getline(lines, line)) all.push_back(line);
    // Clean means exit status 0 and exactly two output lines, the second carrying the " files, "
    // summary. Any warning adds lines and makes the whole report the result.
    const bool clean = result.status == 0 && all.size() == 2 && all[1].find(" files, ") != std::string::npos;
    return clean ? std::string() : result.output;
}

// Everything that tells whether a file was touched: its inode, its size and
// the CRC of every data extent with its place. Holes read as zeros, so equal
// digests mean equal bytes.
struct FileDigest {
    // A different inode shows that the image was replaced by another file, even when its bytes
    // came back the same.
    ino_t inode = 0;
    off_t size = 0;
    // Each entry is a [start, end) pair from SEEK_DATA and SEEK_HOLE. crcs holds one CRC per
    // entry, at the same index.
    std::vector<std::array<off_t, 2>> extents;
    std::vector<uLong> crcs;
    // The defaulted comparison checks all four fields, so one changed byte, extent or inode makes
    // two digests differ.
    bool operator==(const FileDigest&) const = default;
};

// A file that cannot be opened yields a default digest with inode 0, size 0 and no extents. A file
// that is gone therefore differs from any digest taken while it existed.
FileDigest digest(const fs::path& file) {
    FileDigest d;
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) return d;
    struct stat info {};
    ::fstat(fd, &info);
    d.inode = info.st_ino;
    d.size = info.st_size;
    std::vector<unsigned char> buffer(1 << 20);
    off_t position = 0;
    while (position < info.st_size) {
        const off_t data = ::lseek(fd, position, SEEK_DATA);
        if (data < 0) break;
        const off_t hole = ::lseek(fd, data, SEEK_HOLE);
        // Each extent starts a fresh CRC, so a byte change is tied to the extent it lies in.
        uLong crc = ::crc32(0L, Z_NULL, 0);
        for (position = data; position < hole;) {
            const auto length = static_cast<std::size_t>(std::min<off_t>(hole - position, 1 << 20));
            // A short read stops the extent early. The CRC of the bytes read so far is still
            // recorded with the full extent bounds.
            if (::pread(fd, buffer.data(), length, position) != static_cast<ssize_t>(length)) break;
            crc = ::crc32(crc, buffer.data(), static_cast<uInt>(length));
            position += static_cast<off_t>(length);
        }
        d.extents.push_back({data, hole});
        d.crcs.push_back(crc);
        // Moves on past the hole so the next SEEK_DATA finds the following extent.
        position = hole;
    }
    ::close(fd);
    return d;
}

// Overwrites bytes in place. There is no O_CREAT or O_TRUNC, so the file must exist and keeps its
// length. Tests use this to spoil FAT bytes or fill the root directory behind the window's back.
void writeAt(const fs::path& file, off_t offset, const std::string& bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// MPEG-1 Layer III frames (128 kbit/s, 44.1 kHz, joint stereo, no CRC):
// 417 bytes each, a 4-byte header and 32 bytes of zero side information
// (silent granules) followed by ancillary bytes that make each track's
// contents its own.
std::string mp3Bytes(std::size_t size, unsigned seed) {
    // Whole frames are appended until `size` is reached, and the last one is then cut. For 5000
    // bytes that is 12 frames, 5004 bytes, trimmed to 5000. A size of 417 * 3 is exactly three
    // frames.
    std::string bytes;
    while (bytes.size() < size) {
        std::string frame(417, '\0');
        frame[0] = static_cast<char>(0xFF);
        frame[1] = static_cast<char>(0xFB);
        frame[2] = static_cast<char>(0x90);
        frame[3] = static_cast<char>(0x64);
        // Bytes 4 to 35 stay zero. The filler from byte 36 on mixes the byte's place in the frame,
        // the seed and the frame number, which is bytes.size() / 417 before this frame is
        // appended.
        for (std::size_t i = 36; i < frame.size(); ++i) {
            frame[i] = static_cast<char>((i * 31 + seed * 101 + bytes.size() / 417) & 0xFF);
        }
        bytes += frame;
    }
    // Also covers size 0: the loop never runs and an empty string comes back.
    bytes.resize(size);
    return bytes;
}

// A program's full path (the child is started without a shell or a search).
std::string program(const std::string& name) {
    // The directories are tried in this order and the first executable hit wins.
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
        if (::access((dir + name).c_str(), X_OK) == 0) return dir + name;
    }
    // A missing tool fails the test, and the bare name comes back so the start that follows fails
    // as well.
    ADD_FAILURE() << name << " not found";
    return name;
}

// --- the window's fixture ------------------------------------------------

// The MP3 storage window that exists (closing or not), or nullptr.
MusicStorageWindow* musicWindow() {
    // A window that has been closed stays found here until its deferred deletion has run, so tests
    // call settle() before expecting nullptr.
    for (QWidget* widget : QApplication::allWidgets()) {
        if (auto* found = qobject_cast<MusicStorageWindow*>(widget)) return found;
    }
    return nullptr;
}
// This helper and the two below dereference musicWindow() without a check, so a window must exist
// when they are called.
QListWidget* musicList() { return qobject_cast<QListWidget*>(musicWindow()->control(MusicStorageWindow::kList)); }
QLineEdit* musicName() { return qobject_cast<QLineEdit*>(musicWindow()->control(MusicStorageWindow::kName)); }
QLabel* musicCapacity() { return qobject_cast<QLabel*>(musicWindow()->control(MusicStorageWindow::kCapacity)); }

// One record per call of the message hook: what was asked, with its icon, title, text, buttons and
// preselected button.
struct Shown {
    QMessageBox::Icon icon;
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton defaultButton;
};

// One record per call of the file picker hook. The start folder is not kept.
struct FilesAsked {
    QString title;
    QString filter;
    bool multiple;
};

// The refusal text the storage gives for every edit while another process holds the image's lock.
const QString kInUse = QStringLiteral("Storage is in use. Stop the emulator before editing it.");

class LauncherMusicWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder name carries the test's name, so each test works in its own scratch folder.
        scratch_ = std::make_unique<ScratchFolder>(std::string("music-") +
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        context_.folder = scratch_->path() / "sessions";
        fs::create_directories(context_.folder);
        tracksDir_ = scratch_->path() / "music";
        fs::create_directories(tracksDir_);
        image_ = context_.musicStoragePath();
        // Every message box is recorded and answered from the front of answers_. Once the queue is
        // empty, a question offering No gets No and anything else gets Ok. A question no test
        // queued for is therefore declined.
        dialogHooks().message = [this](QWidget*, QMessageBox::Icon icon, const QString& title, const QString& text,
                                       QMessageBox::StandardButtons buttons,
                                       QMessageBox::StandardButton defaultButton) {
            shown_.push_back({icon, title, text, buttons, defaultButton});
            if (!answers_.empty()) {
                const QMessageBox::StandardButton answer = answers_.front();
                answers_.pop_front();
                return answer;
            }
            return buttons.testFlag(QMessageBox::No) ? QMessageBox::No : QMessageBox::Ok;
        };
        // The file picker answers with the next queued pick. With none queued it returns an empty
        // list, as a cancelled dialog would.
        dialogHooks().openFiles = [this](QWidget*, const QString& title, const QString&, const QString& filter,
                                         bool multiple) {
            filesAsked_.push_back({title, filter, multiple});
            if (picks_.empty()) return QStringList{};
            const QStringList pick = picks_.front();
            picks_.pop_front();
            return pick;
        };
    }

    void TearDown() override {
        // The window goes before the hooks are reset, so a dialog raised while it closes still
        // reaches the recording hooks. settle() runs its deferred deletion.
        delete musicWindow();
        settle();
        storage_faults::setHook(nullptr);
        // Both children are killed and waited for: the lock holder and a process that stands for a
        // running emulator.
        if (holder_.running()) {
            holder_.kill();
            holder_.waitFor(5s);
        }
        if (context_.process.running()) {
            context_.process.kill();
            context_.process.waitFor(5s);
        }
        resetDialogHooks();
    }

    // Runs what the window left for the event loop, its own deletion included.
    static void settle() {
        // Deferred deletions are not run by a plain processEvents call outside an event loop, so
        // they are sent explicitly first.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }

    fs::path track(const std::string& name, std::size_t size, unsigned seed = 1) {
        const fs::path file = tracksDir_ / name;
        // A file of the same name is overwritten, and the seed makes its contents differ from
        // other tracks.
        testing::writeFile(file, mp3Bytes(size, seed));
        return file;
    }

    static QStringList qpaths(const std::vector<fs::path>& files) {
        QStringList list;
        for (const fs::path& file : files) list << fromPath(file);
        return list;
    }

    void makeImage(const std::vector<fs::path>& files = {}) {
        // The image is built and filled through Mp3Storage directly, without the window, so tests
        // start from a known image.
        Mp3Storage::create(image_);
        if (!files.empty()) Mp3Storage(image_).add(files);
    }

    // What the window tells whoever listens: a status line, its going away.
    void listen(MusicStorageWindow* w) {
        // closed_ is reset on every call, because one test can open several windows in turn. The
        // connections end with the window.
        closed_ = false;
        QObject::connect(w, &MusicStorageWindow::statusMessage, [this](const QString& status) { status_ = status; });
        QObject::connect(w, &MusicStorageWindow::closed, [this] { closed_ = true; });
    }

    // An existing image opens without questions.
    MusicStorageWindow* open() {
        // A null parent is passed, so the window has no owner here.
        MusicStorageWindow* w = showMusicStorage(context_, nullptr);
        EXPECT_NE(w, nullptr);
        EXPECT_EQ(musicWindow(), w);
        if (w != nullptr) listen(w);
        return w;
    }

    static QPushButton* button(int id) { return qobject_cast<QPushButton*>(musicWindow()->control(id)); }
    // A real mouse click, so a disabled button ignores it, as it would for a user.
    static void click(int id) { QTest::mouseClick(button(id), Qt::LeftButton); }

    static QStringList lines() {
        QStringList all;
        // The window's list lines in order, each formatted as "name    (N KB)".
        for (int i = 0; i < musicList()->count(); ++i) all << musicList()->item(i)->text();
        return all;
    }

    static void renameRow(int row, const QString& name) {
        // Selecting the row fills the name field, and setText then replaces that name before
        // Rename is pressed.
        musicList()->setCurrentRow(row);
        musicName()->setText(name);
        click(MusicStorageWindow::kRename);
    }

    // Holds the image's lock from another process, as an emulator that has
    // the image attached does.
    void holdImageElsewhere() {
        // One process (flock(1) would hand the lock on to its command, which
        // outlives a kill of flock itself).
        const std::string script = "import fcntl, sys, time\n"
                                   "image = open(sys.argv[1], 'rb')\n"
                                   "fcntl.flock(image, fcntl.LOCK_EX)\n"
                                   "time.sleep(60)\n";
        // The child is started from a full path with no shell. Killing it therefore ends the only
        // process that holds the lock.
        ASSERT_EQ(holder_.start({program("python3"), "-c", script, image_.string()}, scratch_->path(),
                                scratch_->path() / "holder.log"),
                  ChildProcess::StartStatus::Started);
        // The child takes the lock only after Python has started, so this polls every 10 ms for up
        // to 10 seconds. It returns once a probe finds the image in use.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            StorageLock probe;
            if (probe.acquire(image_) == StorageLock::Result::InUse) return;
            std::this_thread::sleep_for(10ms);
        }
        FAIL() << "the other process never took the lock";
    }

    void expectOnlyError(const QString& text) {
        // The size check is fatal and prints the last shown text. The icon, title and text are
        // then checked on the first entry.
        ASSERT_EQ(shown_.size(), 1u) << (shown_.empty() ? "" : shown_.back().text.toStdString());
        EXPECT_EQ(shown_[0].icon, QMessageBox::Critical);
        EXPECT_EQ(shown_[0].title, "MP3 Storage");
        EXPECT_EQ(shown_[0].text, text);
    }

    LauncherContext context_;
    // Declared after context_, so the launcher is built from an already constructed context.
    Launcher launcher_{context_};
    std::unique_ptr<ScratchFolder> scratch_;
    QString status_;
    bool closed_ = false;
    fs::path tracksDir_;
    fs::path image_;
    std::vector<Shown> shown_;
    // Queued answers for message boxes, consumed front first, one per box shown.
    std::deque<QMessageBox::StandardButton> answers_;
    std::vector<FilesAsked> filesAsked_;
    // Queued picks for the file dialog, consumed front first, one per Add press.
    std::deque<QStringList> picks_;
    ChildProcess holder_;
};

// --- cartridge recognition -----------------------------------------------

TEST(LauncherMusicRom, OnlyTheMp3CartridgeDumpIsRecognised) {
    // An empty file is the seed from which the helper script forges each dump of the given size
    // and CRC.
    ScratchFolder scratch("music-rom");
    const fs::path empty = scratch.path() / "empty";
    testing::writeFile(empty, "");
    const std::string forge =
        "python3 " + shellQuote(std::string(ZELMORVANT_SOURCE_DIR) + "/tests/session/force_crc32.py");
    struct Case {
        const char* name;
        const char* options;
        bool mp3;
    } cases[] = {
        {"cartridge.bin", "0xB048A789 --size 17301504", true},
        {"one-byte-changed.bin", "0xB048A789 --size 17301504 --flip 4096", false},
        {"one-byte-longer.bin", "0xB048A789 --size 17301505", false},
        {"one-byte-shorter.bin", "0xB048A789 --size 17301503", false},
        {"other-crc.bin", "0xB048A788 --size 17301504", false},
    };
    // Every case makes its own file, and a failed forge stops the test before recognition is
    // judged.
    for (const Case& c : cases) {
        const fs::path rom = scratch.path() / c.name;
        const ShellResult made =
            runShell(forge + " " + shellQuote(empty.string()) + " " + shellQuote(rom.string()) + " " + c.options);
        ASSERT_EQ(made.status, 0) << made.output;
        EXPECT_EQ(isMp3Rom(rom), c.mp3) << c.name;
    }
    // A path that does not exist and a directory are both rejected.
    EXPECT_FALSE(isMp3Rom(scratch.path() / "missing.bin"));
    EXPECT_FALSE(isMp3Rom(scratch.path()));
}

// --- creation and opening ------------------------------------------------

TEST_F(LauncherMusicWindow, DecliningTheCreationOfferCreatesAndOpensNothing) {
    // The first refusal comes from createMusicStorage directly: one Yes/No question and no image
    // file.
    answers_ = {QMessageBox::No};
    EXPECT_FALSE(createMusicStorage(context_, nullptr));
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].icon, QMessageBox::Question);
    EXPECT_EQ(shown_[0].title, "MP3 Storage");
    EXPECT_EQ(shown_[0].text, "The MP3 cartridge needs a 256 MB storage image.\nCreate it now?");
    EXPECT_EQ(shown_[0].buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_FALSE(fs::exists(image_));

    // showMusicStorage asks the same question again, which is why shown_ reaches two. After No it
    // opens no window and no file dialog.
    answers_ = {QMessageBox::No};
    EXPECT_EQ(showMusicStorage(context_, nullptr), nullptr);
    EXPECT_EQ(musicWindow(), nullptr);
    EXPECT_EQ(shown_.size(), 2u);
    EXPECT_TRUE(filesAsked_.empty());
    EXPECT_FALSE(fs::exists(image_));
}

TEST_F(LauncherMusicWindow, AcceptingCreatesTheImageShowsItsPathOpensAndOffersFilesAtOnce) {
    // Sizes round up to kilobytes in the list: 5000 bytes shows as 5 KB and 1251 bytes as 2 KB.
    const fs::path first = track("First Song.mp3", 5000, 1);
    const fs::path second = track("second.mp3", 417 * 3, 2);
    // The hand-made frames are MPEG audio to an outside eye too.
    const ShellResult kind = runShell("file -b " + shellQuote(second.string()));
    EXPECT_NE(kind.output.find("layer III"), std::string::npos) << kind.output;

    // Yes answers the creation offer and Ok the notice that gives the new image's path.
    answers_ = {QMessageBox::Yes, QMessageBox::Ok};
    picks_ = {qpaths({first, second})};
    ASSERT_NE(showMusicStorage(context_, nullptr), nullptr);
    ASSERT_GE(shown_.size(), 2u);
    EXPECT_EQ(shown_[1].icon, QMessageBox::Information);
    EXPECT_EQ(shown_[1].title, "MP3 Storage");
    EXPECT_EQ(shown_[1].text, "Storage created in:\n" + fromPath(image_));
    // Exactly two messages, so nothing was reported about adding the picked files.
    EXPECT_EQ(shown_.size(), 2u);

    // Right after creation the window asks for files once, with multiple selection allowed.
    ASSERT_EQ(filesAsked_.size(), 1u);
    EXPECT_EQ(filesAsked_[0].title, "Add MP3 files to storage");
    EXPECT_EQ(filesAsked_[0].filter, "MP3 audio (*.mp3)");
    EXPECT_TRUE(filesAsked_[0].multiple);

    EXPECT_EQ(lines(), QStringList({"First Song.mp3    (5 KB)", "second.mp3    (2 KB)"}));
    EXPECT_EQ(mdirNames(image_), std::vector<std::string>({"First Song.mp3", "second.mp3"}));
    // The tracks are read back with mcopy and must match, byte for byte, what was written to disk.
    EXPECT_EQ(mcopyBytes(image_, "First Song.mp3", scratch_->path()), mp3Bytes(5000, 1));
    EXPECT_EQ(mcopyBytes(image_, "second.mp3", scratch_->path()), mp3Bytes(417 * 3, 2));
    EXPECT_EQ(fsckProblems(image_), "");
}

TEST_F(LauncherMusicWindow, CreationFailureIsShownAndOpensNothing) {
    // The sessions folder does not exist, so creating the image fails after Yes.
    context_.folder = scratch_->path() / "no-such-folder";
    image_ = context_.musicStoragePath();
    answers_ = {QMessageBox::Yes};
    EXPECT_EQ(showMusicStorage(context_, nullptr), nullptr);
    // The offer comes first and the Critical failure second. No window is left behind.
    ASSERT_EQ(shown_.size(), 2u);
    EXPECT_EQ(shown_[1].icon, QMessageBox::Critical);
    EXPECT_EQ(shown_[1].title, "MP3 Storage");
    EXPECT_EQ(shown_[1].text, "Could not create storage (the file may already exist).");
    EXPECT_EQ(musicWindow(), nullptr);
}

TEST_F(LauncherMusicWindow, AnExistingImageOpensWithoutQuestionsOnItsStatusLine) {
    makeImage();
    ASSERT_NE(open(), nullptr);
    EXPECT_TRUE(shown_.empty());
    EXPECT_TRUE(filesAsked_.empty());
    // An empty new image already shows less free space than its full size.
    EXPECT_EQ(musicCapacity()->text(), QString::fromUtf8("256 MB storage · 255 MB free · 0 track(s)"));
    EXPECT_EQ(musicList()->count(), 0);
    EXPECT_TRUE(musicName()->text().isEmpty());
    // With nothing selected, Rename and Delete start disabled.
    EXPECT_FALSE(button(MusicStorageWindow::kRename)->isEnabled());
    EXPECT_FALSE(button(MusicStorageWindow::kDelete)->isEnabled());
}

TEST_F(LauncherMusicWindow, WindowAndControlsStandWhereTheyBelong) {
    makeImage();
    MusicStorageWindow* w = open();
    ASSERT_NE(w, nullptr);
    // The window has a fixed size: minimum, maximum and current size are all equal.
    EXPECT_EQ(w->windowTitle(), QString::fromUtf8("Zelmorvant — MP3 Storage"));
    EXPECT_EQ(w->size(), QSize(640, 460));
    EXPECT_EQ(w->minimumSize(), QSize(640, 460));
    EXPECT_EQ(w->maximumSize(), QSize(640, 460));
    EXPECT_EQ(w->windowModality(), Qt::ApplicationModal);
    EXPECT_TRUE(w->isVisible());
    EXPECT_TRUE(w->acceptDrops());

    struct Control {
        int id;
        const char* className;
        const char* text;
        QRect geometry;
    } controls[] = {
        {305, "QLabel", nullptr, {16, 16, 600, 22}},
        {300, "QListWidget", nullptr, {16, 46, 592, 245}},
        {306, "QLabel", "Filename (including .mp3):", {16, 304, 235, 20}},
        {304, "QLineEdit", "", {16, 327, 360, 25}},
        {302, "QPushButton", "Rename", {388, 327, 100, 26}},
        {303, "QPushButton", "Delete", {500, 327, 108, 26}},
        {301, "QPushButton", "Add MP3 files...", {16, 371, 160, 30}},
        {307, "QPushButton", "Remove Storage...", {190, 371, 160, 30}},
        {1, "QPushButton", "Close", {500, 371, 108, 30}},
    };
    // Each control is found by its id and must have the expected class and geometry. The controlId
    // property must match the id, and buttons and the fixed label must carry their texts.
    for (const Control& c : controls) {
        QWidget* widget = w->control(c.id);
        ASSERT_NE(widget, nullptr) << c.id;
        EXPECT_STREQ(widget->metaObject()->className(), c.className) << c.id;
        EXPECT_EQ(widget->geometry(), c.geometry) << c.id;
        EXPECT_EQ(widget->property("controlId").toInt(), c.id);
        if (c.text == nullptr) continue;
        if (auto* b = qobject_cast<QPushButton*>(widget)) {
            EXPECT_EQ(b->text(), c.text);
        }
        if (auto* l = qobject_cast<QLabel*>(widget)) {
            EXPECT_EQ(l->text(), c.text);
        }
    }
    EXPECT_TRUE(button(1)->isDefault());
    // Only Close (id 1) is the default button, so Enter anywhere presses it.
    for (const int id : {301, 302, 303, 307}) EXPECT_FALSE(button(id)->isDefault()) << id;
    // The name field keeps at most 255 characters, and an unknown id finds no control.
    EXPECT_EQ(musicName()->maxLength(), 255);
    EXPECT_EQ(w->control(999), nullptr);
}

TEST_F(LauncherMusicWindow, TabWalksTheControlsInOrderAndEnterEscapeOrTheCloseBoxClose) {
    makeImage({track("a.mp3", 100)});
    MusicStorageWindow* w = open();
    ASSERT_NE(w, nullptr);
    // Keyboard focus and Tab only work in the active window, so the test waits for it to become
    // active.
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));

    // Presses Tab `steps` times from whichever widget has focus and records the controlId reached
    // each time.
    const auto walk = [&](int steps) {
        std::vector<int> ids;
        for (int i = 0; i < steps; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            ids.push_back(QApplication::focusWidget()->property("controlId").toInt());
        }
        return ids;
    };
    musicList()->setFocus();
    // Rename and Delete wait for a selection and are skipped until then.
    EXPECT_EQ(walk(5), std::vector<int>({304, 301, 307, 1, 300}));
    // Once a row is selected, Rename and Delete join the chain between the name field and Add.
    musicList()->setCurrentRow(0);
    EXPECT_EQ(walk(7), std::vector<int>({304, 302, 303, 301, 307, 1, 300}));

    // Enter in the name field presses the default button, Close.
    musicName()->setFocus();
    QTest::keyClick(musicName(), Qt::Key_Return);
    // Closing deletes the window later, so settle() runs before checking that it is gone.
    settle();
    EXPECT_EQ(musicWindow(), nullptr);
    EXPECT_TRUE(closed_);

    w = open();
    ASSERT_NE(w, nullptr);
    // A fresh open() resets closed_, so the next check belongs to this window only.
    EXPECT_FALSE(closed_);
    QTest::keyClick(w, Qt::Key_Escape);
    settle();
    EXPECT_EQ(musicWindow(), nullptr);

    w = open();
    ASSERT_NE(w, nullptr);
    w->close();
    settle();
    EXPECT_EQ(musicWindow(), nullptr);
    // None of the three ways of closing raised a message box.
    EXPECT_TRUE(shown_.empty());
}

TEST_F(LauncherMusicWindow, Command240RunsItsModalLoopUntilTheWindowCloses) {
    makeImage();
    bool modal = false;
    // A zero-delay timer fires inside the modal loop that openMusicStorage runs. That is the only
    // point where the window can be checked and closed.
    QTimer::singleShot(0, [&] {
        modal = musicWindow() != nullptr && musicWindow()->isVisible() &&
                QApplication::activeModalWidget() == musicWindow();
        if (musicWindow() != nullptr) {
            listen(musicWindow());
            click(MusicStorageWindow::kClose);
        }
    });
    // Should the window not close, this ends the loop rather than the test run.
    QTimer guard;
    // The guard closes the window after 20 seconds if the click never did, so a failure ends the
    // loop instead of hanging.
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] {
        if (musicWindow() != nullptr) musicWindow()->close();
    });
    guard.start(20000);
    openMusicStorage(context_, nullptr);
    // A guard that is still active proves the loop ended through the Close click, not through the
    // guard.
    EXPECT_TRUE(guard.isActive());
    EXPECT_TRUE(modal);
    EXPECT_EQ(musicWindow(), nullptr);
    EXPECT_TRUE(closed_);
}

TEST_F(LauncherMusicWindow, Command240FromTheMainWindowOpensBesideItAndOwnedByIt) {
    // Window settings go to a scratch ini file for the length of this test.
    testing::SettingsFileScope settingsFile(scratch_->path() / "windows.ini");
    context_.executable = scratch_->path() / "zelmorvant";
    makeImage();
    ASSERT_TRUE(launcher_.createMainWindow());
    QWidget* main = launcher_.mainWindow();
    ASSERT_NE(main, nullptr);
    main->move(130, 90);
    // The music window is expected 40 pixels right of and below the main window's frame corner.
    QPoint expected = main->frameGeometry().topLeft() + QPoint(40, 40);
    QPoint placed;
    QWidget* owner = nullptr;
    bool modal = false;
    // Runs inside the modal loop started by the command. It records position, parent and modality,
    // then closes the window so the command returns.
    QTimer::singleShot(0, [&] {
        if (musicWindow() == nullptr) return;
        placed = musicWindow()->pos();
        owner = musicWindow()->parentWidget();
        modal = QApplication::activeModalWidget() == musicWindow();
        click(MusicStorageWindow::kClose);
    });
    launcher_.command(commands::kMusicStorage);
    EXPECT_EQ(placed, expected);
    EXPECT_EQ(owner, main);
    EXPECT_TRUE(modal);
    EXPECT_EQ(musicWindow(), nullptr);
    launcher_.destroyMainWindow();
}

TEST_F(LauncherMusicWindow, Command240HoldsTheSettingsWindowAndTellsTheMainWindowsStatusLine) {
    testing::SettingsFileScope settingsFile(scratch_->path() / "windows.ini");
    context_.executable = scratch_->path() / "zelmorvant";
    makeImage({track("gone.mp3", 100)});
    ASSERT_TRUE(launcher_.createMainWindow());
    launcher_.showSettings(0);
    ASSERT_NE(launcher_.settingsWindow(), nullptr);
    bool settingsEnabledWhileOpen = true;
    // The only queued answer is Yes to the Remove Storage question.
    answers_ = {QMessageBox::Yes};
    QTimer::singleShot(0, [&] {
        if (musicWindow() == nullptr) return;
        // Read while the music window is open, so it shows whether the settings window was
        // disabled meanwhile.
        settingsEnabledWhileOpen = launcher_.settingsWindow()->isEnabled();
        click(MusicStorageWindow::kRemoveStorage);
    });
    launcher_.command(commands::kMusicStorage);
    EXPECT_FALSE(fs::exists(image_));
    EXPECT_EQ(musicWindow(), nullptr);
    EXPECT_FALSE(settingsEnabledWhileOpen);
    ASSERT_NE(launcher_.settingsWindow(), nullptr);
    EXPECT_TRUE(launcher_.settingsWindow()->isEnabled()) << "enabled again once the music window is gone";
    // The removal notice reaches the main window's status line, not only the window's own signal.
    EXPECT_EQ(launcher_.mainWindow()->statusBox->text(),
              "MP3 storage removed. The next MP3 launch will offer to create a new store.");
    launcher_.destroyMainWindow();
}

TEST_F(LauncherMusicWindow, Command240RefusesWhileTheEmulatorRuns) {
    // A running child in the context counts as a running emulator, which is enough for the
    // refusal.
    ASSERT_EQ(context_.process.start({program("sleep"), "60"}, context_.folder, context_.folder / "session.log"),
              ChildProcess::StartStatus::Started);
    openMusicStorage(context_, nullptr);
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].icon, QMessageBox::Information);
    EXPECT_EQ(shown_[0].title, "MP3 Storage");
    EXPECT_EQ(shown_[0].text, "Stop the emulator before editing MP3 storage.");
    EXPECT_EQ(musicWindow(), nullptr);
    // The refusal comes before any creation offer, so no image appears either.
    EXPECT_FALSE(fs::exists(image_));
}

TEST_F(LauncherMusicWindow, ACorruptImageIsReportedAndNotOpened) {
    makeImage({track("a.mp3", 5000)});
    // One byte of the second FAT copy.
    writeAt(image_, 0x20400 + 100, "\x01");
    const FileDigest before = digest(image_);
    EXPECT_EQ(showMusicStorage(context_, nullptr), nullptr);
    expectOnlyError("FAT copies differ. Storage was not modified.");
    EXPECT_EQ(musicWindow(), nullptr);
    // Opening read the image but changed nothing, down to its inode and extents.
    EXPECT_EQ(digest(image_), before);
}

// --- listing -------------------------------------------------------------

TEST_F(LauncherMusicWindow, ListLinesRoundSizesUpToKilobytesAndTheStatusLineCountsFreeSpace) {
    struct Case {
        const char* name;
        std::size_t size;
        const char* line;
    } cases[] = {
        {"empty.mp3", 0, "empty.mp3    (0 KB)"},
        {"one.mp3", 1, "one.mp3    (1 KB)"},
        {"kilo.mp3", 1024, "kilo.mp3    (1 KB)"},
        {"kilo-plus.mp3", 1025, "kilo-plus.mp3    (2 KB)"},
        {"cluster-plus.mp3", 4097, "cluster-plus.mp3    (5 KB)"},
        {"three-megabytes.mp3", 3 * 1048576 + 5, "three-megabytes.mp3    (3073 KB)"},
    };
    std::vector<fs::path> files;
    QStringList expected;
    for (const Case& c : cases) {
        // The size doubles as the seed, so each track's contents differ.
        files.push_back(track(c.name, c.size, static_cast<unsigned>(c.size)));
        expected << c.line;
    }
    makeImage();
    ASSERT_NE(open(), nullptr);
    picks_ = {qpaths(files)};
    click(MusicStorageWindow::kAdd);
    EXPECT_TRUE(shown_.empty());
    EXPECT_EQ(lines(), expected);
    // The status line's free megabytes must equal mdir's free bytes divided by 1048576, rounded
    // down.
    const std::uint64_t freeMegabytes = mdirFreeBytes(image_) / 1048576;
    EXPECT_EQ(musicCapacity()->text(), QString::fromUtf8("256 MB storage · ") + QString::number(freeMegabytes) +
                                           QString::fromUtf8(" MB free · 6 track(s)"));
    EXPECT_EQ(freeMegabytes, 252u);
}

// --- editing -------------------------------------------------------------

TEST_F(LauncherMusicWindow, AddRenameAndDeleteThroughTheWindowAsMtoolsSeesThem) {
    makeImage();
    ASSERT_NE(open(), nullptr);
    const fs::path a = track("Alpha.mp3", 9000, 1);
    const fs::path b = track("bravo track.mp3", 4096, 2);
    const fs::path c = track("charlie.mp3", 1, 3);
    // Two picks are queued, and each Add press takes the next one.
    picks_ = {qpaths({a, b}), qpaths({c})};
    click(MusicStorageWindow::kAdd);
    click(MusicStorageWindow::kAdd);
    EXPECT_EQ(filesAsked_.size(), 2u);
    EXPECT_EQ(lines(), QStringList({"Alpha.mp3    (9 KB)", "bravo track.mp3    (4 KB)", "charlie.mp3    (1 KB)"}));

    // Choosing a line with the mouse puts its name up for renaming.
    const QRect row = musicList()->visualItemRect(musicList()->item(1));
    QTest::mouseClick(musicList()->viewport(), Qt::LeftButton, {}, row.center());
    EXPECT_EQ(musicName()->text(), "bravo track.mp3");
    EXPECT_TRUE(button(MusicStorageWindow::kRename)->isEnabled());
    EXPECT_TRUE(button(MusicStorageWindow::kDelete)->isEnabled());
    musicName()->selectAll();
    QTest::keyClicks(musicName(), "A Much Longer Name For Bravo.MP3");
    click(MusicStorageWindow::kRename);
    EXPECT_TRUE(shown_.empty());
    // After a successful rename the field is emptied and Rename is disabled again.
    EXPECT_TRUE(musicName()->text().isEmpty());
    EXPECT_FALSE(button(MusicStorageWindow::kRename)->isEnabled());
    // The longer name needs more directory slots than the old one left: it
    // moves behind charlie, and the list keeps the directory's order.
    EXPECT_EQ(lines(), QStringList({"Alpha.mp3    (9 KB)", "charlie.mp3    (1 KB)",
                                    "A Much Longer Name For Bravo.MP3    (4 KB)"}));
    EXPECT_EQ(mdirNames(image_),
              std::vector<std::string>({"Alpha.mp3", "charlie.mp3", "A Much Longer Name For Bravo.MP3"}));

    // Delete asks first, with No preselected; No keeps the track.
    musicList()->setCurrentRow(0);
    // No is queued on purpose, and the question must also preselect No.
    answers_ = {QMessageBox::No};
    click(MusicStorageWindow::kDelete);
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].icon, QMessageBox::Question);
    EXPECT_EQ(shown_[0].title, "MP3 Storage");
    EXPECT_EQ(shown_[0].text, "Delete \"Alpha.mp3\" from MP3 storage?");
    EXPECT_EQ(shown_[0].buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(shown_[0].defaultButton, QMessageBox::No);
    EXPECT_EQ(musicList()->count(), 3);
    EXPECT_EQ(mdirNames(image_).size(), 3u);

    // Row 0 is selected again before the second Delete. This time Yes removes Alpha.mp3.
    musicList()->setCurrentRow(0);
    answers_ = {QMessageBox::Yes};
    click(MusicStorageWindow::kDelete);
    EXPECT_EQ(shown_.size(), 2u);
    EXPECT_EQ(lines(), QStringList({"charlie.mp3    (1 KB)", "A Much Longer Name For Bravo.MP3    (4 KB)"}));

    EXPECT_EQ(mdirNames(image_), std::vector<std::string>({"charlie.mp3", "A Much Longer Name For Bravo.MP3"}));
    EXPECT_EQ(mcopyBytes(image_, "A Much Longer Name For Bravo.MP3", scratch_->path()), mp3Bytes(4096, 2));
    EXPECT_EQ(mcopyBytes(image_, "charlie.mp3", scratch_->path()), mp3Bytes(1, 3));
    EXPECT_EQ(fsckProblems(image_), "");
    // The window never keeps the image: nothing else holds its lock now.
    StorageLock probe;
    // A fresh probe gets the lock, so the window released the image after its edits.
    EXPECT_EQ(probe.acquire(image_), StorageLock::Result::Locked);
}

TEST_F(LauncherMusicWindow, BadInputGetsTheStoragesMessageAndLeavesTheImageAlone) {
    makeImage({track("keep.mp3", 3000)});
    // A directory whose name ends in .mp3 checks the regular-file test apart from the name test.
    fs::create_directories(tracksDir_ / "folder.mp3");
    // 296 x's plus ".mp3" make 300 characters, longer than the name field keeps.
    const QString tooLong = QString(296, QLatin1Char('x')) + ".mp3";
    struct Case {
        const char* what;
        std::function<void()> act;
        QString message;
    } cases[] = {
        {"a text file",
         [&] {
             picks_ = {qpaths({track("notes.txt", 10)})};
             click(MusicStorageWindow::kAdd);
         },
         "The filename must end in .mp3."},
        {"a forbidden character",
         [&] {
             picks_ = {qpaths({track("a:b.mp3", 10)})};
             click(MusicStorageWindow::kAdd);
         },
         "The filename contains an unsupported character."},
        {"a folder",
         [&] {
             picks_ = {qpaths({tracksDir_ / "folder.mp3"})};
             click(MusicStorageWindow::kAdd);
         },
         "Select regular MP3 files."},
        {"a name taken in another case",
         [&] {
             picks_ = {qpaths({track("KEEP.MP3", 10)})};
             click(MusicStorageWindow::kAdd);
         },
         "A track with this name already exists."},
        {"a rename to a wave file", [&] { renameRow(0, "song.wav"); }, "The filename must end in .mp3."},
        {"a rename with a bar", [&] { renameRow(0, "a|b.mp3"); }, "The filename contains an unsupported character."},
        {"a rename to a bare extension", [&] { renameRow(0, ".mp3"); },
         "Use a filename ending in .mp3 (up to 255 characters)."},
        // The field keeps 255 characters: the extension falls off the end.
        {"a 300-character rename",
         [&] {
             musicList()->setCurrentRow(0);
             musicName()->clear();
             QTest::keyClicks(musicName(), tooLong);
             // The field cuts the typed text to its first 255 characters, all x's, so the rename
             // sees no .mp3 at all.
             EXPECT_EQ(musicName()->text(), tooLong.left(255));
             click(MusicStorageWindow::kRename);
         },
         "The filename must end in .mp3."},
    };
    ASSERT_NE(open(), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with no messages recorded and a digest taken just before it.
        shown_.clear();
        const FileDigest before = digest(image_);
        c.act();
        expectOnlyError(c.message);
        EXPECT_EQ(digest(image_), before);
        // A refused edit leaves no ".editing" side file beside the image.
        EXPECT_FALSE(fs::exists(image_.string() + ".editing"));
        EXPECT_EQ(lines(), QStringList({"keep.mp3    (3 KB)"}));
    }

    // An image spoilt while the window is open: every edit is refused.
    writeAt(image_, 0x20400 + 7, "\x12");
    const FileDigest spoilt = digest(image_);
    shown_.clear();
    renameRow(0, "other.mp3");
    ASSERT_GE(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].text, "FAT copies differ. Storage was not modified.");
    EXPECT_EQ(digest(image_), spoilt);
}

TEST_F(LauncherMusicWindow, AFullImageAndAFullDirectoryGiveTheStoragesMessages) {
    makeImage();
    // Every cluster taken in both FAT copies (entries 2 to 65,468).
    const std::string used(65467 * 2, '\xFF');
    writeAt(image_, 0x400 + 4, used);
    writeAt(image_, 0x20400 + 4, used);
    ASSERT_NE(open(), nullptr);
    // With every cluster marked used, the status line shows 0 MB free.
    EXPECT_EQ(musicCapacity()->text(), QString::fromUtf8("256 MB storage · 0 MB free · 0 track(s)"));
    FileDigest before = digest(image_);
    // Even a one-byte track needs a cluster, so it is refused.
    picks_ = {qpaths({track("one-byte.mp3", 1)})};
    click(MusicStorageWindow::kAdd);
    expectOnlyError("There is not enough free space.");
    EXPECT_EQ(digest(image_), before);

    // A zero-byte track needs no cluster but a directory slot: fill all 512.
    shown_.clear();
    std::string root;
    // 512 root entries of 32 bytes, each with an 11-character short name. Byte 11, where snprintf
    // left the terminator, becomes the attribute byte. The rest stays zero, so every entry is a
    // live empty file.
    for (int i = 0; i < 512; ++i) {
        char entry[32] = {};
        std::snprintf(entry, sizeof entry, "F%07dTXT", i);
        entry[11] = 0x20;
        root.append(entry, 32);
    }
    // The filled entries are written over the root directory at this offset, and a new digest is
    // taken as the baseline.
    writeAt(image_, 0x40400, root);
    before = digest(image_);
    picks_ = {qpaths({track("nothing.mp3", 0)})};
    click(MusicStorageWindow::kAdd);
    expectOnlyError("The storage directory is full.");
    EXPECT_EQ(digest(image_), before);
}

TEST_F(LauncherMusicWindow, EveryEditIsRefusedWhileAnotherProcessHoldsTheImage) {
    makeImage({track("held.mp3", 2000)});
    ASSERT_NE(open(), nullptr);
    // The window is open before the lock is taken elsewhere. It holds no lock of its own while
    // idle.
    holdImageElsewhere();
    const FileDigest before = digest(image_);
    struct Case {
        const char* what;
        std::function<void()> act;
    } cases[] = {
        {"add",
         [&] {
             picks_ = {qpaths({track("new.mp3", 10)})};
             click(MusicStorageWindow::kAdd);
         }},
        {"rename", [&] { renameRow(0, "renamed.mp3"); }},
        {"delete",
         [&] {
             musicList()->setCurrentRow(0);
             answers_ = {QMessageBox::Yes};
             click(MusicStorageWindow::kDelete);
             // Delete asks first. The test drops that question so only the in-use error is left to
             // check.
             shown_.erase(shown_.begin());  // the question
         }},
        {"remove storage",
         [&] {
             answers_ = {QMessageBox::Yes};
             click(MusicStorageWindow::kRemoveStorage);
             // The same holds for Remove Storage: its question is dropped and the error checked.
             shown_.erase(shown_.begin());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        shown_.clear();
        c.act();
        expectOnlyError(kInUse);
        EXPECT_EQ(digest(image_), before);
        // Every refusal leaves the window open.
        EXPECT_NE(musicWindow(), nullptr);
    }
    EXPECT_EQ(mdirNames(image_), std::vector<std::string>({"held.mp3"}));
}

// --- imports of many files -----------------------------------------------

TEST_F(LauncherMusicWindow, AFailingFileStopsTheImportKeepsTheOnesBeforeAndIsNamed) {
    makeImage();
    ASSERT_NE(open(), nullptr);
    picks_ = {
        qpaths({track("one.mp3", 5000, 1), track("two:bad.mp3", 10), track("three.mp3", 10), track("four.mp3", 10)})};
    click(MusicStorageWindow::kAdd);
    // One message names the failing file, gives the storage's reason, and counts the files left
    // out after it.
    expectOnlyError("\"two:bad.mp3\" was not added.\nThe filename contains an unsupported character.\n"
                    "The 2 file(s) after it were not added either.");
    EXPECT_EQ(lines(), QStringList({"one.mp3    (5 KB)"}));
    EXPECT_EQ(mdirNames(image_), std::vector<std::string>({"one.mp3"}));
    EXPECT_EQ(mcopyBytes(image_, "one.mp3", scratch_->path()), mp3Bytes(5000, 1));
    EXPECT_EQ(fsckProblems(image_), "");
}

// The fault hook is a free function, so the count of Replaced points it has seen lives here. Each
// test that installs the hook resets it first.
int replacedImages = 0;

// The user presses Cancel while the second file is being stored.
bool cancelAfterSecondFile(storage_faults::Point point) {
    // At the second Replaced point the hook finds the window's progress dialog and clicks its
    // Cancel button. This stands in for a user pressing Cancel while the second file is stored. It
    // returns false in every case.
    if (point == storage_faults::Point::Replaced && ++replacedImages == 2 && musicWindow() != nullptr) {
        if (auto* progress = musicWindow()->findChild<QProgressDialog*>()) {
            for (QPushButton* b : progress->findChildren<QPushButton*>()) {
                if (b->text() == "Cancel") b->click();
            }
        }
    }
    return false;
}

TEST_F(LauncherMusicWindow, CancellingAnImportKeepsTheFilesAddedBefore) {
    makeImage();
    ASSERT_NE(open(), nullptr);
    std::vector<fs::path> files;
    // Five tracks of 3000, 6000, … 15000 bytes, each seeded with its number.
    for (int i = 1; i <= 5; ++i) files.push_back(track("track" + std::to_string(i) + ".mp3", 3000 * i, i));
    replacedImages = 0;
    // The hook is removed right after the import, before anything else touches the image.
    storage_faults::setHook(cancelAfterSecondFile);
    picks_ = {qpaths(files)};
    click(MusicStorageWindow::kAdd);
    storage_faults::setHook(nullptr);
    // Exactly two Replaced points: once Cancel is pressed, no further file is stored.
    EXPECT_EQ(replacedImages, 2);
    EXPECT_TRUE(shown_.empty());
    EXPECT_EQ(lines(), QStringList({"track1.mp3    (3 KB)", "track2.mp3    (6 KB)"}));
    EXPECT_EQ(mdirNames(image_), std::vector<std::string>({"track1.mp3", "track2.mp3"}));
    EXPECT_EQ(mcopyBytes(image_, "track2.mp3", scratch_->path()), mp3Bytes(6000, 2));
    EXPECT_EQ(fsckProblems(image_), "");
    // The progress window went with the import.
    for (QProgressDialog* progress : musicWindow()->findChildren<QProgressDialog*>()) {
        EXPECT_FALSE(progress->isVisible());
    }
}

// --- a side file left by an interrupted edit ------------------------------

TEST_F(LauncherMusicWindow, ALeftOverSideFileIsNamedAndDeletedOnlyWhenTheUserSaysSo) {
    makeImage({track("a.mp3", 2000)});
    const fs::path side = image_.string() + ".editing";
    // A side file named like the one an interrupted edit leaves is placed beside the image before
    // the window opens.
    testing::writeFile(side, "half a copy");
    ASSERT_NE(open(), nullptr);

    // No: nothing changes, and no second message follows the question.
    const FileDigest before = digest(image_);
    // The side file is offered for deletion at the first edit, not at opening. No is the answer
    // here.
    answers_ = {QMessageBox::No};
    renameRow(0, "b.mp3");
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].title, "MP3 Storage");
    EXPECT_EQ(shown_[0].buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_TRUE(shown_[0].text.contains(fromPath(side))) << shown_[0].text.toStdString();
    EXPECT_TRUE(shown_[0].text.contains("interrupted")) << shown_[0].text.toStdString();
    EXPECT_EQ(digest(image_), before);
    EXPECT_EQ(testing::readFile(side), "half a copy");
    EXPECT_EQ(lines(), QStringList({"a.mp3    (2 KB)"}));

    // While someone else holds the image the file may be theirs: not offered.
    holdImageElsewhere();
    shown_.clear();
    renameRow(0, "b.mp3");
    expectOnlyError(kInUse);
    EXPECT_TRUE(fs::exists(side));
    holder_.kill();
    // The holder must be gone before the next edit, or that edit would be refused again.
    ASSERT_TRUE(holder_.waitFor(5s));

    // Yes: the file goes and the rename is made.
    shown_.clear();
    answers_ = {QMessageBox::Yes};
    renameRow(0, "b.mp3");
    // Yes deletes the side file and the rename goes ahead with no further message.
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_FALSE(fs::exists(side));
    EXPECT_EQ(lines(), QStringList({"b.mp3    (2 KB)"}));
    EXPECT_EQ(mdirNames(image_), std::vector<std::string>({"b.mp3"}));

    // The same offer stands in front of an import.
    testing::writeFile(side, "another half copy");
    shown_.clear();
    answers_ = {QMessageBox::Yes};
    // The offer also comes before an import, once for the whole import and not once per file.
    picks_ = {qpaths({track("c.mp3", 100, 4), track("d.mp3", 100, 5)})};
    click(MusicStorageWindow::kAdd);
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_TRUE(shown_[0].text.contains(fromPath(side)));
    EXPECT_FALSE(fs::exists(side));
    EXPECT_EQ(mdirNames(image_), std::vector<std::string>({"b.mp3", "c.mp3", "d.mp3"}));
    EXPECT_EQ(fsckProblems(image_), "");
}

// --- drag and drop -------------------------------------------------------

TEST_F(LauncherMusicWindow, DroppedMp3FilesAreAddedAndOtherFilesNamed) {
    makeImage();
    MusicStorageWindow* w = open();
    ASSERT_NE(w, nullptr);
    const fs::path a = track("dropped.mp3", 7000, 7);
    const fs::path upper = track("LOUD.MP3", 300, 8);
    const fs::path text = track("cover.jpg", 30);

    QMimeData words;
    words.setText("not a file");
    // A drag that carries only text is not accepted.
    QDragEnterEvent refused(QPoint(100, 100), Qt::CopyAction, &words, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &refused);
    EXPECT_FALSE(refused.isAccepted());

    QMimeData files;
    files.setUrls(
        {QUrl::fromLocalFile(fromPath(a)), QUrl::fromLocalFile(fromPath(text)), QUrl::fromLocalFile(fromPath(upper))});
    QDragEnterEvent enter(QPoint(100, 100), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &enter);
    EXPECT_TRUE(enter.isAccepted());
    // Sent straight to the window after the accepted enter, as a real drop would follow it.
    QDropEvent drop(QPointF(100, 100), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &drop);

    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].icon, QMessageBox::Information);
    // Files without an .mp3 extension are left out and named in one Information message. The
    // extension test ignores case, since LOUD.MP3 is added.
    EXPECT_EQ(shown_[0].text, "Only MP3 files can be added. These were left out:\ncover.jpg");
    EXPECT_TRUE(filesAsked_.empty());
    // Dropped files are added without a file dialog. The 300-byte LOUD.MP3 shows as 1 KB.
    EXPECT_EQ(lines(), QStringList({"dropped.mp3    (7 KB)", "LOUD.MP3    (1 KB)"}));
    EXPECT_EQ(mdirNames(image_), std::vector<std::string>({"dropped.mp3", "LOUD.MP3"}));
    EXPECT_EQ(mcopyBytes(image_, "dropped.mp3", scratch_->path()), mp3Bytes(7000, 7));
}

// --- the list against a changed image -------------------------------------

TEST_F(LauncherMusicWindow, AListThatNoLongerMatchesTheImageNeverEditsAnotherTrack) {
    makeImage({track("first.mp3", 100, 1), track("second.mp3", 100, 2)});
    ASSERT_NE(open(), nullptr);
    // Someone else (the guest of an emulator, say) deleted the first track.
    Mp3Storage(image_).remove(0);
    musicList()->setCurrentRow(0);
    answers_ = {QMessageBox::Yes};
    // Yes confirms deleting the listed first.mp3. The window must refuse rather than delete what
    // now sits at that place, second.mp3.
    click(MusicStorageWindow::kDelete);
    ASSERT_EQ(shown_.size(), 2u);
    EXPECT_EQ(shown_[1].text, "The storage changed since the list was shown. Check the list and try again.");
    EXPECT_EQ(mdirNames(image_), std::vector<std::string>({"second.mp3"}));
    // After the refusal the list is read again and matches the image.
    EXPECT_EQ(lines(), QStringList({"second.mp3    (1 KB)"}));
}

// --- removing the whole image --------------------------------------------

TEST_F(LauncherMusicWindow, RemoveStorageAsksThenDeletesClosesAndTheNextOpenOffersANewImage) {
    makeImage({track("gone.mp3", 100)});
    ASSERT_NE(open(), nullptr);
    // The first press is declined, so the image and the window both stay.
    answers_ = {QMessageBox::No};
    click(MusicStorageWindow::kRemoveStorage);
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].icon, QMessageBox::Warning);
    EXPECT_EQ(shown_[0].title, "Remove MP3 Storage");
    EXPECT_EQ(shown_[0].text, "Remove the entire MP3 storage image and all music stored in it?\n"
                              "Your original MP3 files and cartridge dump will remain unchanged.");
    EXPECT_EQ(shown_[0].buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(shown_[0].defaultButton, QMessageBox::No);
    EXPECT_TRUE(fs::exists(image_));
    EXPECT_NE(musicWindow(), nullptr);

    answers_ = {QMessageBox::Yes};
    click(MusicStorageWindow::kRemoveStorage);
    // Closing after removal deletes the window later, so settle() runs first.
    settle();
    EXPECT_EQ(shown_.size(), 2u);
    EXPECT_FALSE(fs::exists(image_));
    // The removal notice arrives through the statusMessage signal connected by listen().
    EXPECT_EQ(status_, "MP3 storage removed. The next MP3 launch will offer to create a new store.");
    EXPECT_EQ(musicWindow(), nullptr);
    EXPECT_TRUE(closed_);

    shown_.clear();
    answers_ = {QMessageBox::No};
    // With the image gone, the next open starts again from the creation offer.
    EXPECT_EQ(showMusicStorage(context_, nullptr), nullptr);
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].text, "The MP3 cartridge needs a 256 MB storage image.\nCreate it now?");
}

TEST_F(LauncherMusicWindow, RemovingAnImageThatIsAlreadyGoneSaysSoAndStaysOpen) {
    makeImage();
    ASSERT_NE(open(), nullptr);
    // The image is deleted behind the window's back before Remove Storage is pressed.
    fs::remove(image_);
    answers_ = {QMessageBox::Yes};
    click(MusicStorageWindow::kRemoveStorage);
    settle();
    ASSERT_EQ(shown_.size(), 2u);
    EXPECT_EQ(shown_[1].icon, QMessageBox::Critical);
    EXPECT_EQ(shown_[1].text, "Storage was not found.");
    EXPECT_NE(musicWindow(), nullptr);
    // No removal notice was sent, since nothing was removed.
    EXPECT_TRUE(status_.isEmpty());
}

}  // namespace
}  // namespace zelmorvant::launcher
