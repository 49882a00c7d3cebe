/*
 * Test helpers for the storage suite: each test gets a scratch folder, and the helpers build
 * repeatable byte patterns, read and write whole files or byte ranges, and compare or copy sparse
 * files by walking their data extents with SEEK_DATA and SEEK_HOLE. The outside checks run
 * fsck.fat and mtools through the shell on a disk image whose volume starts at byte 512. fsck.fat
 * is given a sparse copy of that tail, while mtools reaches it through the "@@512" offset suffix.
 * Failed tool runs are flagged with gtest expectations, and the parsed results are returned as
 * plain values.
 */
#include "storage_test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "storage/utf16_text.h"
#include "support/shell_command.h"

namespace zelmorvant::storage_test {

namespace {

// Owns one descriptor and closes it at scope exit, so every early return or throw in the helpers
// below releases the file. A negative value from open throws before the object exists, so the
// destructor never sees it.
struct Fd {
    int fd;
    explicit Fd(int value) : fd(value) {
        if (fd < 0) throw std::runtime_error("test file open failed");
    }
    ~Fd() { ::close(fd); }
};

// Start of the next data extent at or after `offset`, or `size` when none.
std::uint64_t nextData(int fd, std::uint64_t offset, std::uint64_t size) {
    // SEEK_DATA fails, for example with ENXIO, when no data lies at or past the offset; that
    // failure maps to `size`, which callers read as end of file.
    const off_t at = ::lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
    return at < 0 ? size : static_cast<std::uint64_t>(at);
}

}  // namespace

void ScratchTest::SetUp() {
    // mkdtemp rewrites the six trailing X characters in place, so the string's own buffer is
    // passed and afterwards holds the created folder's name.
    std::string pattern = (fs::temp_directory_path() / "zelmorvant-storage-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
}

void ScratchTest::TearDown() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(dir_, ignored);
}

std::vector<std::uint8_t> patternBytes(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(size);
    // An xorshift32 generator. The +1 makes seed 0 start at 1 rather than the all-zero state,
    // which xorshift never leaves. The same size and seed always give the same bytes.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Only the top byte of each state is kept.
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return bytes;
}

void writeFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The stream state after the write is the only check, so a failed open shows up here as well.
    if (!out) throw std::runtime_error("test file write failed");
}

std::vector<std::uint8_t> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Nothing is checked: an unreadable file yields an empty vector.
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::uint8_t> readAt(const fs::path& path, std::uint64_t offset, std::size_t length) {
    Fd file(::open(path.c_str(), O_RDONLY));
    std::vector<std::uint8_t> bytes(length);
    // A short read, such as one running past end of file, fails just like an error, because
    // exactly `length` bytes are required.
    if (::pread(file.fd, bytes.data(), length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length)) {
        throw std::runtime_error("test read failed");
    }
    return bytes;
}

void writeAt(const fs::path& path, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
    // Opens without O_CREAT or O_TRUNC, so the file must already exist and bytes outside the range
    // keep their values.
    Fd file(::open(path.c_str(), O_WRONLY));
    if (::pwrite(file.fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) !=
        static_cast<ssize_t>(bytes.size())) {
        throw std::runtime_error("test write failed");
    }
}

bool sameContents(const fs::path& a, const fs::path& b) {
    Fd fa(::open(a.c_str(), O_RDONLY));
    Fd fb(::open(b.c_str(), O_RDONLY));
    struct stat sa {
    }, sb{};
    ::fstat(fa.fd, &sa);
    ::fstat(fb.fd, &sb);
    // Equal sizes give both files one shared end, which the hole skipping below relies on.
    if (sa.st_size != sb.st_size) return false;
    const auto size = static_cast<std::uint64_t>(sa.st_size);
    constexpr std::size_t kChunk = 1 << 20;
    std::vector<std::uint8_t> ba(kChunk), bb(kChunk);
    std::uint64_t offset = 0;
    while (offset < size) {
        // Jump over stretches that are holes in both files: they read as zeros.
        const std::uint64_t data = std::min(nextData(fa.fd, offset, size), nextData(fb.fd, offset, size));
        if (data >= size) break;
        offset = data;
        // A chunk may run past the data extent into a hole, which reads as zeros; with size 3 MiB
        // and offset 2.5 MiB the length is 524288.
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - offset));
        if (::pread(fa.fd, ba.data(), length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length) ||
            ::pread(fb.fd, bb.data(), length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length)) {
            return false;
        }
        if (std::memcmp(ba.data(), bb.data(), length) != 0) return false;
        offset += length;
    }
    return true;
}

void sparseCopy(const fs::path& from, const fs::path& to, std::uint64_t offset) {
    Fd in(::open(from.c_str(), O_RDONLY));
    // O_TRUNC empties any earlier copy, so every range that is not written below stays a hole.
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    struct stat info {};
    ::fstat(in.fd, &info);
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // Setting the length first gives the copy its full size, so trailing holes in the source stay
    // holes in the copy. A 10 MiB image copied from offset 512 becomes 10485248 bytes.
    if (::ftruncate(out.fd, static_cast<off_t>(size - offset)) != 0) throw std::runtime_error("test truncate failed");
    std::vector<std::uint8_t> buffer(1 << 20);
    std::uint64_t position = offset;
    while (position < size) {
        position = nextData(in.fd, position, size);
        if (position >= size) break;
        // SEEK_HOLE finds where this data extent ends; end of file counts as a hole, and a failure
        // falls back to `size`.
        const off_t hole = ::lseek(in.fd, static_cast<off_t>(position), SEEK_HOLE);
        const std::uint64_t end = hole < 0 ? size : static_cast<std::uint64_t>(hole);
        while (position < end) {
            const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - position));
            // Each byte lands `offset` bytes earlier in the copy, so source byte 512 becomes byte
            // 0.
            if (::pread(in.fd, buffer.data(), length, static_cast<off_t>(position)) != static_cast<ssize_t>(length) ||
                ::pwrite(out.fd, buffer.data(), length, static_cast<off_t>(position - offset)) !=
                    static_cast<ssize_t>(length)) {
                throw std::runtime_error("test copy failed");
            }
            position += length;
        }
    }
}

CommandResult run(const std::string& command) {
    const zelmorvant::testing::ShellResult result = zelmorvant::testing::runShell(command);
    return {result.status, result.output};
}

std::string quote(const std::string& text) { return zelmorvant::testing::shellQuote(text); }

std::string fsckProblems(const fs::path& image) {
    // fsck.fat checks a bare volume, so hand it the partition (sector 1 on).
    const fs::path volume = image.string() + ".volume";
    // The copy keeps the image's holes instead of writing them out as zeros.
    sparseCopy(image, volume, 512);
    const CommandResult result = run("fsck.fat -n " + quote(volume.string()));
    fs::remove(volume);
    // A clean run prints its version line and one summary line, nothing else.
    std::istringstream lines(result.output);
    std::string line;
    std::vector<std::string> all;
    while (std::getline(lines, line)) all.push_back(line);
    // Anything other than status 0 with exactly those two lines counts as a problem, so a warning
    // that still exits with 0 fails the check.
    const bool clean = result.status == 0 && all.size() == 2 && all[0].rfind("fsck.fat ", 0) == 0 &&
                       all[1].find(" files, ") != std::string::npos;
    // The report carries both the status and fsck's full output, so a failing test shows them
    // together.
    return clean ? std::string() : "status " + std::to_string(result.status) + ":\n" + result.output;
}

std::vector<std::string> mtoolsNames(const fs::path& image) {
    // The "@@512" suffix points mtools at the volume 512 bytes into the image; the loop below
    // keeps only lines starting with "::/" and strips that prefix.
    const CommandResult result = run("mdir -b -i " + quote(image.string() + "@@512") + " ::");
    std::vector<std::string> names;
    std::istringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("::/", 0) == 0) names.push_back(line.substr(3));
    }
    // The non-fatal expectation runs after parsing, so a failed run still returns whatever names
    // were printed.
    EXPECT_EQ(result.status, 0) << result.output;
    return names;
}

std::vector<std::uint8_t> mtoolsRead(const fs::path& image, const std::string& name, const fs::path& scratch) {
    const fs::path out = scratch / "mtools-out.bin";
    // The old output is removed first, so if mcopy fails readFile returns an empty vector rather
    // than stale bytes.
    fs::remove(out);
    const CommandResult result =
        run("mcopy -n -i " + quote(image.string() + "@@512") + " " + quote("::" + name) + " " + quote(out.string()));
    EXPECT_EQ(result.status, 0) << result.output;
    std::vector<std::uint8_t> bytes = readFile(out);
    fs::remove(out);
    return bytes;
}

void mtoolsWrite(const fs::path& image, const fs::path& file, const std::string& name) {
    const CommandResult result =
        run("mcopy -i " + quote(image.string() + "@@512") + " " + quote(file.string()) + " " + quote("::" + name));
    // ASSERT_EQ in a void helper only returns from this function; the calling test keeps running
    // unless it checks for a fatal failure.
    ASSERT_EQ(result.status, 0) << result.output;
}

std::vector<std::string> trackNames(const Mp3Storage& storage) {
    std::vector<std::string> names;
    // Track names are UTF-16 and are converted so they compare with plain strings.
    for (const auto& track : storage.tracks()) names.push_back(utf16ToUtf8(track.name));
    return names;
}

}  // namespace zelmorvant::storage_test
