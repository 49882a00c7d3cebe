/*
 * Parses input scripts of button masks keyed by executed step. readInputScriptFile() opens and
 * checks the path, reads the file whole into memory and hands the text to readInputScript(). That
 * function validates line by line and returns either every event or none.
 */
#include "session/input_script.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <istream>
#include <sstream>

namespace zelmorvant {
namespace {

constexpr std::uint32_t kHighestMask = 0x7FFF;

// The whole token must be consumed and in range, so "12a" or an overflow fails. With base 16,
// strtoull also accepts a leading 0x, so "0x10" reads as mask 0x10. It would accept a leading
// minus and wrap it, which is why the caller rejects '-' first.
bool convertWhole(const std::string& token, int base, std::uint64_t& out) {
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(token.c_str(), &end, base);
    if (errno == ERANGE || end != token.c_str() + token.size()) return false;
    out = value;
    return true;
}

const char* fileKind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a regular file";
}

}  // namespace

bool readInputScriptFile(const std::string& path, std::vector<InputEvent>& events, std::string& error) {
    events.clear();
    error.clear();
    // Non-blocking, so that opening a FIFO returns at once; the type check follows on the open file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open file";
        return false;
    }
    struct stat info;
    std::string text;
    bool ok = ::fstat(fd, &info) == 0;
    // A FIFO or directory is refused here with its kind in the message, e.g. "not a regular file
    // (a directory)".
    if (ok && !S_ISREG(info.st_mode)) {
        error = std::string("not a regular file (") + fileKind(info.st_mode) + ")";
        ::close(fd);
        return false;
    }
    char buffer[4096];
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // An interrupted read is retried; a return of zero ends the file.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!ok) {
        error = "cannot read file";
        return false;
    }
    std::istringstream stream(text);
    return readInputScript(stream, events, error);
}

bool readInputScript(std::istream& stream, std::vector<InputEvent>& events, std::string& error) {
    events.clear();
    error.clear();
    std::string line;
    std::uint64_t lineNumber = 0;
    bool haveEvent = false;
    while (std::getline(stream, line)) {
        ++lineNumber;
        // The comment is cut off before splitting, so "120 1F # start" gives step 120 and mask
        // 0x1F. A line that is empty after the cut is skipped but still counted for error
        // messages.
        if (const auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);

        std::istringstream fields(line);
        std::string stepText, maskText, extra;
        if (!(fields >> stepText)) continue;

        std::uint64_t step = 0, mask = 0;
        // Example: after an event at step 120, both "120 2" and "100 2" fail as not strictly
        // later. "5 8000" fails as above 0x7FFF, and "5 1 2" fails for its third field.
        const bool valid = (fields >> maskText) && !(fields >> extra) && stepText[0] != '-' && maskText[0] != '-' &&
                           convertWhole(stepText, 10, step) && convertWhole(maskText, 16, mask) &&
                           mask <= kHighestMask && (!haveEvent || step > events.back().step);
        if (!valid) {
            // Events read before the bad line are dropped, so a failed script never yields part of
            // itself.
            events.clear();
            error = "Invalid input event at line " + std::to_string(lineNumber);
            return false;
        }
        events.push_back({step, static_cast<std::uint32_t>(mask)});
        haveEvent = true;
    }
    return true;
}

}  // namespace zelmorvant
