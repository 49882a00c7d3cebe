#pragma once

// Plain POSIX file access for the music image: positioned reads and writes,
// the exclusive image lock, the sparse-aware side copy and the atomic
// replacement. Every descriptor is opened close-on-exec so that an emulator
// started by the launcher never inherits a lock or a half-written side file.

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace zelmorvant {

// An open file with positioned I/O. Move-only; closes on destruction.
class StorageStream {
public:
    StorageStream() = default;
    explicit StorageStream(int fd) : fd_(fd) {}
    StorageStream(const StorageStream&) = delete;
    StorageStream& operator=(const StorageStream&) = delete;
    StorageStream(StorageStream&& other) noexcept;
    StorageStream& operator=(StorageStream&& other) noexcept;
    ~StorageStream();

    // Opens with open(2) flags plus O_CLOEXEC; an invalid stream on failure
    // (errno tells why).
    static StorageStream open(const std::filesystem::path& path, int flags, unsigned mode = 0666);

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Both transfer all bytes or report failure; a short read (end of file) is a failure.
    bool readAt(std::uint64_t offset, void* data, std::size_t length);
    bool writeAt(std::uint64_t offset, const void* data, std::size_t length);
    // Pushes the file's data to the device (fsync).
    bool flush();
    // Closes now and reports a close error; the destructor closes silently.
    bool close();

private:
    int fd_ = -1;
};

// Exclusive flock on the image, the lock that both the emulator (while it
// has the image attached) and the storage editor (for one edit) hold.
class StorageLock {
public:
    enum class Result { Locked, InUse, Missing };

    StorageLock() = default;
    StorageLock(StorageLock&&) noexcept = default;
    StorageLock& operator=(StorageLock&&) noexcept = default;

    // Takes the lock without waiting. On Locked the stream is the image opened
    // for reading; the lock is re-checked against the path so that an image
    // replaced while we waited for the lock is never the one we hold.
    Result acquire(const std::filesystem::path& path);
    // Takes the lock on an already open image descriptor (used by whoever keeps
    // the image open for writing). False when someone else holds it.
    static bool lockDescriptor(int fd);

    StorageStream& stream() { return stream_; }
    void release() { stream_ = StorageStream(); }

private:
    StorageStream stream_;
};

// Copies the whole of `source` (named sourcePath) into a new file at `dest`,
// refusing to overwrite it; holes of a sparse source stay holes. System
// errors throw std::filesystem::filesystem_error carrying the system's own
// message. Returns an invalid stream when the copy came out short.
// `created` turns true once `dest` exists, so that a caller can remove it.
StorageStream copyToNewFile(StorageStream& source, const std::filesystem::path& sourcePath,
                            const std::filesystem::path& dest, bool& created);

// Puts `replacement` in the place of `target` in one rename(2) and makes the
// directory change durable. Returns 0, or the errno of the failed rename
// (the target is then untouched).
int replaceFile(const std::filesystem::path& replacement, const std::filesystem::path& target);

// Writes a whole small file crash-safely: the bytes go to `side` (made anew,
// with the mode of an existing target), reach the disk, and then replace
// `target` through replaceFile. On any failure the side file is removed,
// the target is untouched and false is returned.
bool writeFileReplacing(const std::filesystem::path& side, const std::filesystem::path& target, const void* bytes,
                        std::size_t length);

// Fault injection for the crash-safety tests: the hook sees every point of an
// edit where a crash or an I/O error matters. Returning true at Write, Flush
// or Replace makes that operation fail as if the system call had failed; the
// other points only report progress. Not reachable from any command line or
// setting.
namespace storage_faults {

enum class Point { SideFileCopied, Write, Flush, Replace, Replaced };
using Hook = bool (*)(Point point);

void setHook(Hook hook);
// Called by the storage code at each point; false without a hook.
bool hit(Point point);

}  // namespace storage_faults

}  // namespace zelmorvant
