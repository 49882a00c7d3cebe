#pragma once

// Small helpers shared by the fuzz targets: inputs handed to code that opens
// files by name without touching the disk, one scratch folder per process
// for the code that must write real files, the capture of what the guest
// prints, and the report of a finding.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace zelmorvant::fuzz {

// An anonymous in-memory regular file holding a copy of the input, reachable
// by name through /proc: the loaders see an ordinary file (fstat S_ISREG).
class MemoryFile {
public:
    MemoryFile(const std::uint8_t* data, std::size_t size) : fd_(::memfd_create("zelmorvant-fuzz", MFD_CLOEXEC)) {
        if (fd_ < 0) std::abort();
        for (std::size_t done = 0; done < size;) {
            const ssize_t n = ::write(fd_, data + done, size - done);
            if (n <= 0) std::abort();
            done += static_cast<std::size_t>(n);
        }
    }
    ~MemoryFile() { ::close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    int fd() const { return fd_; }
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_;
};

// The process's scratch folder, on /dev/shm when there is one (no disk
// writes, and flushes to it cost nothing), removed when the process ends.
inline const std::filesystem::path& scratchFolder() {
    struct Folder {
        std::filesystem::path path;
        Folder() {
            std::error_code ec;
            std::filesystem::path base = "/dev/shm";
            if (!std::filesystem::is_directory(base, ec)) base = std::filesystem::temp_directory_path();
            path = base / ("zelmorvant-fuzz-" + std::to_string(::getpid()));
            std::filesystem::remove_all(path, ec);
            std::filesystem::create_directories(path);
        }
        ~Folder() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static Folder folder;
    return folder.path;
}

// Empties a folder's contents (the folder itself stays).
inline void emptyFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) std::filesystem::remove_all(entry, ec);
}

// Standard output moved into an in-memory file for the whole process: the
// serial console and the loaders' "[Bus]" lines are kept from the terminal
// and the guest's output can be compared. take() returns what was printed
// since the last call.
class StdoutCapture {
public:
    static StdoutCapture& instance() {
        static StdoutCapture capture;
        return capture;
    }
    std::string take() {
        std::fflush(stdout);
        std::string text;
        const off_t end = ::lseek(fd_, 0, SEEK_CUR);
        if (end > 0) {
            text.resize(static_cast<std::size_t>(end));
            if (::pread(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) std::abort();
        }
        if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) std::abort();
        return text;
    }

private:
    StdoutCapture() : fd_(::memfd_create("zelmorvant-fuzz-stdout", MFD_CLOEXEC)) {
        std::fflush(stdout);
        if (fd_ < 0 || ::dup2(fd_, STDOUT_FILENO) < 0) std::abort();
    }
    int fd_;
};

// Where two equally long memories first differ, or -1. Pages that neither
// process has ever touched (mincore: not resident) are zero in both and are
// skipped: a fresh machine's 32 MB of SDRAM is mostly such pages, and
// reading them would fault every one of them in.
inline long long firstDifference(const std::uint8_t* a, const std::uint8_t* b, std::size_t size) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    auto residency = [&](const std::uint8_t* base, std::uintptr_t& start, std::vector<unsigned char>& map) {
        start = (reinterpret_cast<std::uintptr_t>(base) + page - 1) & ~(page - 1);
        const std::size_t pages = (reinterpret_cast<std::uintptr_t>(base) + size - start) / page;
        map.assign(pages, 1);
        if (pages != 0 && ::mincore(reinterpret_cast<void*>(start), pages * page, map.data()) != 0)
            map.assign(pages, 1);
    };
    std::uintptr_t startA, startB;
    std::vector<unsigned char> mapA, mapB;
    residency(a, startA, mapA);
    residency(b, startB, mapB);
    // Page-sized steps along `a`'s pages; `b` may sit at another page offset,
    // so a step is compared whenever either side may hold data there.
    auto resident = [&](std::uintptr_t start, const std::vector<unsigned char>& map, const std::uint8_t* base,
                        std::size_t from, std::size_t to) {
        const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(base) + from;
        const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(base) + to - 1;
        if (first < start) return true;  // the unaligned head
        for (std::uintptr_t p = (first - start) / page; p <= (last - start) / page; ++p) {
            if (p >= map.size() || (map[p] & 1) != 0) return true;
        }
        return false;
    };
    for (std::size_t from = 0; from < size;) {
        const std::size_t to = std::min(size, from + page);
        if (resident(startA, mapA, a, from, to) || resident(startB, mapB, b, from, to)) {
            if (std::memcmp(a + from, b + from, to - from) != 0) {
                for (std::size_t i = from; i < to; ++i) {
                    if (a[i] != b[i]) return static_cast<long long>(i);
                }
            }
        }
        from = to;
    }
    return -1;
}

// A finding: the message goes to standard error and the process aborts, which
// libFuzzer reports with the input and the regression runner as a failure.
[[noreturn]] inline void finding(const std::string& what) {
    std::fprintf(stderr, "FINDING: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace zelmorvant::fuzz
