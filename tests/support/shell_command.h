#pragma once

// A shell command line run for a test (outside oracles such as fsck.fat and
// mtools): its exit status and everything it printed, standard error
// included.

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace zelmorvant::testing {

struct ShellResult {
    int status = -1;  // exit code, or -1 when it did not exit normally
    std::string output;
};

inline ShellResult runShell(const std::string& command) {
    ShellResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 4096> chunk{};
    std::size_t got;
    while ((got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) result.output.append(chunk.data(), got);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// text in single quotes for the shell, whatever it holds.
inline std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace zelmorvant::testing
