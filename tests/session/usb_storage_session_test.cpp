// --usb-storage through the real binary: which images the session refuses,
// the attach line for a good one, and the image lock that keeps the storage
// editor out while an emulator has the disk and lets it in afterwards.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "storage/mp3_storage.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

// Tests of the emulator's handling of the USB storage image. Each test builds an image file in its
// own temporary folder and hands it to the binary through emulatorArgs. runProcess runs the binary
// to the end, and the tests then compare its standard error and output with the fixed lines below.
// The lock test instead starts the binary in the background with BackgroundEmulator, passing this
// process's environment through environ. While the binary runs, the test drives an Mp3Storage
// editor on the same image, and drives it again after the binary has stopped.
extern char** environ;

namespace zelmorvant {
namespace {

namespace fs = std::filesystem;
using zelmorvant::testing::ProcessResult;
using zelmorvant::testing::readFileText;
using zelmorvant::testing::runProcess;
using zelmorvant::testing::TempDir;

const std::string kCartridge = std::string(ZELMORVANT_TEST_BINARY_DIR) + "/guest/hello.nand";
// The tests compare whole streams with these lines, so a change of wording in the binary breaks
// them; every kind of refused image must give this same line.
const char kRefused[] = "[Error] USB storage requires an existing writable sector-aligned image file.\n";
const char kAttached[] = "[USB] Experimental mass-storage image attached; guest writes persist.\n";
// Compared with the exception text thrown by Mp3Storage::add.
const char kInUse[] = "Storage is in use. Stop the emulator before editing it.";

// The interpreter engine keeps runs comparable; steps is passed as text as the command line takes
// it.
std::vector<std::string> emulatorArgs(const std::string& image, const std::string& steps) {
    return {ZELMORVANT_BINARY, kCartridge, "--engine", "interpreter", "--steps", steps, "--usb-storage", image};
}

// Truncates any earlier content, then sets the exact length; the bytes added by the resize read as
// zeros.
void makeFile(const fs::path& path, std::uint64_t size) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).close();
    fs::resize_file(path, size);
}

// The file can no longer be opened for writing by this process; root needs
// the immutable flag on top of the mode, where the file system has one.
bool makeUnwritable(const fs::path& path) {
    ::chmod(path.c_str(), 0444);
    // Opening for reading and writing is the real probe, because a process running as root can
    // open a file of mode 0444 anyway.
    auto writable = [&] {
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return false;
        ::close(fd);
        return true;
    };
    // The mode alone was enough, so the file flags are left as they are.
    if (!writable()) return true;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        int flags = 0;
        // The flags are read first so that setting the immutable bit keeps the others. On a file
        // system without these flags the ioctl fails, and the final probe then reports the file as
        // still writable.
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        ::close(fd);
    }
    return !writable();
}

void clearImmutable(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    int flags = 0;
    // An immutable file cannot be deleted, so the bit is cleared to let TempDir remove the folder.
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL)) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    ::close(fd);
}

struct BadImage {
    const char* name;
    // Makes the path; false when this file system cannot hold such a file.
    bool (*prepare)(const fs::path& path);
};

TEST(UsbStorageSession, RefusesImagesThatCannotBeTheDisk) {
    const BadImage cases[] = {
        {"missing path", [](const fs::path&) { return true; }},
        {"a directory", [](const fs::path& p) { return fs::create_directory(p); }},
        {"a FIFO", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
        {"length 0", [](const fs::path& p) { return makeFile(p, 0), true; }},
        {"length 511", [](const fs::path& p) { return makeFile(p, 511), true; }},
        {"length 513", [](const fs::path& p) { return makeFile(p, 513), true; }},
        {"length 1 MB + 1", [](const fs::path& p) { return makeFile(p, (1 << 20) + 1), true; }},
        {"length 2^41",
         [](const fs::path& p) {
             // The error_code overload turns a file system's refusal of 2^41 bytes into a false
             // return instead of an exception.
             std::error_code error;
             std::ofstream(p, std::ios::binary).close();
             fs::resize_file(p, 1ull << 41, error);
             return !error;
         }},
    };
    // Rows that cannot be made are gathered into one list for the skip message at the end.
    std::string unmade;  // rows this file system cannot make: the test is then reported skipped
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("zv-usbsession");
        const fs::path image = dir.path() / "music.img";
        // An unmade row is skipped, but the other rows are still run and checked.
        if (!c.prepare(image)) {
            unmade += std::string(unmade.empty() ? "" : ", ") + c.name;
            continue;
        }
        // The step budget hardly matters because a refused image stops the binary before it runs
        // anything.
        const ProcessResult r = runProcess(emulatorArgs(image.string(), "1000"));
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, kRefused);
        EXPECT_EQ(r.out.find("[USB]"), std::string::npos) << r.out;
        // The cartridge was opened before the disk was looked at, and nothing ran.
        EXPECT_NE(r.out.find("[Loader] Opening digiBLAST Cartridge: "), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("[Zelmorvant] Starting"), std::string::npos) << r.out;
    }
    // The skip comes after the loop, so the expectations of the rows that could be made still
    // count.
    if (!unmade.empty()) GTEST_SKIP() << "the file system cannot make: " << unmade;
}

TEST(UsbStorageSession, RefusesAReadOnlyImage) {
    TempDir dir("zv-usbsession");
    const fs::path image = dir.path() / "music.img";
    makeFile(image, 1 << 20);
    const bool unwritable = makeUnwritable(image);
    if (!unwritable) {
        clearImmutable(image);
        GTEST_SKIP() << "this user can write a file of mode 0444 and the file system has no immutable flag";
    }
    const ProcessResult r = runProcess(emulatorArgs(image.string(), "1000"));
    // Cleared before the checks so the folder can always be removed.
    clearImmutable(image);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, kRefused);
}

TEST(UsbStorageSession, RefusesAnImageLockedByAnotherProgram) {
    TempDir dir("zv-usbsession");
    const fs::path image = dir.path() / "music.img";
    makeFile(image, 1 << 20);
    // What the storage editor holds during an edit.
    const int held = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    const ProcessResult locked = runProcess(emulatorArgs(image.string(), "1000"));
    EXPECT_EQ(locked.exitCode, 1);
    EXPECT_EQ(locked.err, kRefused);
    ::close(held);
    // The same image is accepted once the lock is gone.
    const ProcessResult freed = runProcess(emulatorArgs(image.string(), "1000"));
    EXPECT_EQ(freed.exitCode, 0) << freed.err;
    EXPECT_NE(freed.out.find(kAttached), std::string::npos) << freed.out;
}

TEST(UsbStorageSession, AttachesAGoodImageAndLeavesItIntact) {
    TempDir dir("zv-usbsession");
    // The sizes are the smallest aligned image, one sector, and the full size that the storage
    // editor creates.
    for (std::uint64_t size : {std::uint64_t{512}, std::uint64_t{Mp3Storage::kImageBytes}}) {
        SCOPED_TRACE(size);
        const fs::path image = dir.path() / ("music-" + std::to_string(size) + ".img");
        makeFile(image, size);
        const ProcessResult r = runProcess(emulatorArgs(image.string(), "200000"));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // The attach line comes after the cartridge was opened and before the run starts.
        const auto loader = r.out.find("[Loader] Opening digiBLAST Cartridge: ");
        const auto attached = r.out.find(kAttached);
        const auto start = r.out.find("[Zelmorvant] Starting");
        ASSERT_NE(attached, std::string::npos) << r.out;
        // A missing loader line gives npos, the largest value, so this comparison also fails in
        // that case.
        EXPECT_LT(loader, attached);
        EXPECT_LT(attached, start);
        // The session neither grows nor shrinks the image it attached.
        EXPECT_EQ(fs::file_size(image), size);
    }
}

// A running emulator in the background, its output in a file.
class BackgroundEmulator {
public:
    BackgroundEmulator(const std::vector<std::string>& args, const fs::path& outFile) : outFile_(outFile) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard input and standard error go to /dev/null; only standard output is kept, in
        // outFile, for waitForOutput.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv;
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        // posix_spawn does not search PATH, so argv[0] must be a full path to the binary.
        const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) throw std::runtime_error("cannot start the emulator");
    }
    // Kills and reaps a child that is still running, so a failed assertion leaves no emulator
    // holding the image lock.
    ~BackgroundEmulator() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Waits until the output shows `text` (false after 30 s or when the process ended).
    bool waitForOutput(const std::string& text) {
        // 3000 polls of 10 ms each make the 30 s limit.
        for (int i = 0; i < 3000; ++i) {
            if (readFileText(outFile_.string()).find(text) != std::string::npos) return true;
            int status = 0;
            // The child may have written the text just before it exited, so the output is read
            // once more. pid_ is then cleared so that later kills never reach a reused pid.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return readFileText(outFile_.string()).find(text) != std::string::npos;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // SIGTERM asks the session to stop; returns its exit code.
    int terminate() {
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        // A death by signal is reported the way shells report it, for example 143 for SIGTERM.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    fs::path outFile_;
    pid_t pid_ = -1;
};

TEST(UsbStorageSession, StorageEditorIsKeptOutWhileTheEmulatorRunsAndLetInAfterwards) {
    TempDir dir("zv-usbsession");
    const fs::path image = dir.path() / "music.img";
    // A freshly created image holds no tracks, which the reload check below relies on.
    Mp3Storage::create(image);
    const fs::path track = dir.path() / "song.mp3";
    {
        std::ofstream out(track, std::ios::binary);
        for (int i = 0; i < 5000; ++i) out.put(static_cast<char>(i * 13));
    }

    // A session with a budget far beyond the test's patience: it ends by SIGTERM.
    BackgroundEmulator emulator(emulatorArgs(image.string(), "100000000000"), dir.path() / "session.out");
    // The attach line means the binary has opened the image and holds its lock.
    ASSERT_TRUE(emulator.waitForOutput(kAttached)) << readFileText((dir.path() / "session.out").string());

    Mp3Storage storage(image);
    try {
        storage.add({track});
        ADD_FAILURE() << "the edit went through while the emulator held the image";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), kInUse);
    }
    // The refused edit leaves no working copy beside the image.
    EXPECT_FALSE(fs::exists(dir.path() / "music.img.editing"));
    // Rereading the image from disk shows that the refused edit changed nothing in it.
    storage.reload();
    EXPECT_TRUE(storage.tracks().empty());

    // An exit code of 0 here means SIGTERM stopped the session normally rather than killing it.
    EXPECT_EQ(emulator.terminate(), 0);
    const std::string out = readFileText((dir.path() / "session.out").string());
    EXPECT_NE(out.find("[Zelmorvant] Starting"), std::string::npos) << out;

    // The emulator has exited and no longer holds the lock, so the same edit now succeeds.
    storage.add({track});
    const auto tracks = storage.tracks();
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].name, u"song.mp3");
    EXPECT_EQ(tracks[0].size, 5000u);
}

}  // namespace
}  // namespace zelmorvant
