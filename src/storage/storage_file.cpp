/*
 * Wraps POSIX descriptors for the image files. StorageStream owns one close-on-exec descriptor and
 * does full-length positioned reads and writes. StorageLock keeps such a stream once a
 * non-blocking flock on it succeeds and the locked file is still the one the path names.
 * copyToNewFile makes a side copy of an open image by cloning it, or else by copying only its data
 * extents through copyRange, which falls back to pread and writeAll when copy_file_range is
 * refused. replaceFile and writeFileReplacing put a finished file in place with one rename and
 * then sync its directory, while setHook and hit share one process-wide fault hook.
 */
#include "storage/storage_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

namespace zelmorvant {

namespace {

// Null means hit() returns false at every fault point.
storage_faults::Hook faultHook = nullptr;

// Wraps the errno in generic_category so the exception's message is the system's own text for that
// error.
std::filesystem::filesystem_error copyError(const std::filesystem::path& from, const std::filesystem::path& to,
                                            int error) {
    return std::filesystem::filesystem_error("cannot copy file", from, to,
                                             std::error_code(error, std::generic_category()));
}

// pwrite may write fewer bytes than asked, so this loops on the remainder; EINTR is retried, and a
// zero-byte write becomes EIO so the loop cannot spin and callers still find a cause in errno.
bool writeAll(int fd, std::uint64_t offset, const void* data, std::size_t length) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (length > 0) {
        const ssize_t put = ::pwrite(fd, bytes, length, static_cast<off_t>(offset));
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (put == 0) {
            errno = EIO;
            return false;
        }
        bytes += put;
        offset += static_cast<std::uint64_t>(put);
        length -= static_cast<std::size_t>(put);
    }
    return true;
}

// Copies [offset, offset + length) with copy_file_range, falling back to
// plain reads and writes where the kernel or file system cannot. Returns 0,
// -1 for a copy that stopped early, or an errno.
int copyRange(int in, int out, std::uint64_t offset, std::uint64_t length) {
    // Once set, this stays set for the rest of the range, so a refused copy_file_range is not
    // tried again on every chunk.
    bool plain = false;
    while (length > 0) {
        if (!plain) {
            loff_t inOffset = static_cast<loff_t>(offset);
            loff_t outOffset = static_cast<loff_t>(offset);
            // Both offsets start equal because each byte keeps its position; passing pointers
            // leaves the descriptors' own file offsets untouched, and one call moves at most 1
            // GiB.
            const ssize_t done = ::copy_file_range(
                in, &inOffset, out, &outOffset, static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 30)), 0);
            if (done < 0) {
                if (errno == EINTR) continue;
                // These errors mean the kernel or this pair of files cannot do the in-kernel copy,
                // so the same remaining range is redone with reads and writes.
                if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
                    plain = true;
                    continue;
                }
                return errno;
            }
            // Zero bytes while length remains means the source ended early, reported as -1 rather
            // than an errno.
            if (done == 0) return -1;
            offset += static_cast<std::uint64_t>(done);
            length -= static_cast<std::uint64_t>(done);
            continue;
        }
        // At most 1 MiB per round; e.g. a 3.5 MiB range takes reads of 1, 1, 1 and 0.5 MiB.
        std::vector<unsigned char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 20)));
        const ssize_t got = ::pread(in, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (got == 0) return -1;
        if (!writeAll(out, offset, buffer.data(), static_cast<std::size_t>(got))) return errno;
        offset += static_cast<std::uint64_t>(got);
        length -= static_cast<std::uint64_t>(got);
    }
    return 0;
}

}  // namespace

// Leaves the source at -1 so its destructor closes nothing and the descriptor has a single owner.
StorageStream::StorageStream(StorageStream&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

StorageStream& StorageStream::operator=(StorageStream&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

StorageStream::~StorageStream() {
    if (fd_ >= 0) ::close(fd_);
}

// Only EINTR is retried; any other failure gives a stream holding the negative result, so valid()
// is false and errno still tells why.
StorageStream StorageStream::open(const std::filesystem::path& path, int flags, unsigned mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    return StorageStream(fd);
}

bool StorageStream::readAt(std::uint64_t offset, void* data, std::size_t length) {
    auto* bytes = static_cast<unsigned char*>(data);
    while (length > 0) {
        const ssize_t got = ::pread(fd_, bytes, length, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return false;
        bytes += got;
        offset += static_cast<std::uint64_t>(got);
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

bool StorageStream::writeAt(std::uint64_t offset, const void* data, std::size_t length) {
    return writeAll(fd_, offset, data, length);
}

bool StorageStream::flush() { return fd_ >= 0 && ::fsync(fd_) == 0; }

bool StorageStream::close() {
    if (fd_ < 0) return true;
    // The descriptor is gone after close(2) even when it reports an error.
    return ::close(std::exchange(fd_, -1)) == 0;
}

StorageLock::Result StorageLock::acquire(const std::filesystem::path& path) {
    release();
    // A few rounds cover an image that another editor replaced between our
    // open and our flock; more than that means the image is busy.
    for (int attempt = 0; attempt < 4; ++attempt) {
        StorageStream image = StorageStream::open(path, O_RDONLY);
        // A missing file or path component is Missing; any other open failure is reported as
        // InUse.
        if (!image.valid()) return errno == ENOENT || errno == ENOTDIR ? Result::Missing : Result::InUse;
        if (!lockDescriptor(image.fd())) return Result::InUse;
        struct stat held {
        }, named{};
        if (::fstat(image.fd(), &held) != 0) return Result::InUse;
        if (::stat(path.c_str(), &named) != 0) {
            if (errno == ENOENT) return Result::Missing;
            return Result::InUse;
        }
        // Same device and inode means the locked file is still the one at the path; otherwise
        // image goes out of scope, which closes it and drops that lock, and the loop opens the
        // path again.
        if (held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            stream_ = std::move(image);
            return Result::Locked;
        }
    }
    return Result::InUse;
}

bool StorageLock::lockDescriptor(int fd) {
    int result;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

StorageStream copyToNewFile(StorageStream& source, const std::filesystem::path& sourcePath,
                            const std::filesystem::path& dest, bool& created) {
    created = false;
    struct stat info {};
    if (::fstat(source.fd(), &info) != 0) throw copyError(sourcePath, dest, errno);
    StorageStream out = StorageStream::open(dest, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (!out.valid()) throw copyError(sourcePath, dest, errno);
    // Set before any later step can throw, so a caller catching the exception still knows dest
    // must be removed.
    created = true;
    // The copy takes the image's permission bits, since it will become the image.
    if (::fchmod(out.fd(), info.st_mode & 07777) != 0) throw copyError(sourcePath, dest, errno);

    // A file system with shared extents makes the copy at once and for free.
    if (::ioctl(out.fd(), FICLONE, source.fd()) == 0) return out;

    const auto size = static_cast<std::uint64_t>(info.st_size);
    // Setting the full length first leaves every range that is never written as a hole that reads
    // as zero, including one at the end.
    if (::ftruncate(out.fd(), static_cast<off_t>(size)) != 0) throw copyError(sourcePath, dest, errno);

    // Walk the source's data extents; holes are already zero in the copy.
    std::uint64_t position = 0;
    // E.g. a 10 MiB source with data at [0, 1 MiB) and [4, 5 MiB): round one copies the first
    // extent, round two seeks to 4 MiB and copies to 5 MiB, round three gets ENXIO and stops.
    while (position < size) {
        off_t data = ::lseek(source.fd(), static_cast<off_t>(position), SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // only a hole remains
            if (errno != EINVAL) throw copyError(sourcePath, dest, errno);
            // EINVAL means the file system lacks SEEK_DATA; the current position is then taken as
            // data, and if SEEK_HOLE also fails the range runs to the end.
            data = static_cast<off_t>(position);  // no hole support: copy everything
        }
        off_t hole = ::lseek(source.fd(), data, SEEK_HOLE);
        if (hole < 0) hole = static_cast<off_t>(size);
        const auto begin = static_cast<std::uint64_t>(data);
        const auto end = std::min<std::uint64_t>(static_cast<std::uint64_t>(hole), size);
        if (end <= begin) break;
        const int result = copyRange(source.fd(), out.fd(), begin, end - begin);
        if (result > 0) throw copyError(sourcePath, dest, result);
        // A source that came out short yields an invalid stream; dest stays on disk with created
        // still true.
        if (result < 0) return StorageStream();
        position = end;
    }
    return out;
}

int replaceFile(const std::filesystem::path& replacement, const std::filesystem::path& target) {
    if (::rename(replacement.c_str(), target.c_str()) != 0) return errno;
    // The rename is done; syncing its directory only makes it survive a power
    // loss, and a failure there must not be reported as an unchanged image.
    std::filesystem::path folder = target.parent_path();
    // A bare file name has an empty parent, which means the current directory.
    if (folder.empty()) folder = ".";
    StorageStream directory = StorageStream::open(folder, O_RDONLY | O_DIRECTORY);
    if (directory.valid()) static_cast<void>(directory.flush());
    return 0;
}

bool writeFileReplacing(const std::filesystem::path& side, const std::filesystem::path& target, const void* bytes,
                        std::size_t length) {
    ::unlink(side.c_str());  // a side file left by a crashed run
    const int fd = ::open(side.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    struct stat old;
    // Permission bits are copied only from an existing regular target; otherwise the side file
    // keeps its creation mode as reduced by the umask.
    if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) ::fchmod(fd, old.st_mode & 07777);
    bool ok = writeAll(fd, 0, bytes, length) && ::fsync(fd) == 0;
    // close runs even after a failed write so the descriptor is not leaked, and a close error also
    // fails the write.
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = replaceFile(side, target) == 0;
    // Reached only on failure, including a failed rename, when side still holds bytes that must
    // not linger.
    if (!ok) ::unlink(side.c_str());
    return ok;
}

namespace storage_faults {

void setHook(Hook hook) { faultHook = hook; }

bool hit(Point point) { return faultHook != nullptr && faultHook(point); }

}  // namespace storage_faults

}  // namespace zelmorvant
