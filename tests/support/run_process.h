/*
 * Starts a program directly from an argument vector with posix_spawn, sends its standard output
 * and error to temporary files, waits for it and returns its exit code with both texts. Its
 * standard input reads /dev/null, and it can start in a given folder.
 */
#pragma once

// Runs a program with an argument vector (no shell) and captures its exit code,
// standard output and standard error, for tests that drive the real binaries.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace zelmorvant::testing {

struct ProcessResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// A missing file gives an empty string.
inline std::string readFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline ProcessResult runProcess(const std::vector<std::string>& args, const std::string& workDir = {}) {
    // Files rather than pipes mean the child never stalls on a full pipe, so the parent can wait
    // first and read afterwards.
    char outName[] = "/tmp/zv-outXXXXXX";
    char errName[] = "/tmp/zv-errXXXXXX";
    const int outFd = mkstemp(outName);
    const int errFd = mkstemp(errName);
    if (outFd < 0 || errFd < 0) throw std::runtime_error("cannot create capture files");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());

    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawn does not search PATH, so args[0] must be a path to the program.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copies on descriptors 1 and 2, so the parent's descriptors are closed
    // right after spawning.
    close(outFd);
    close(errFd);

    ProcessResult result;
    if (spawned == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        // A child killed by a signal reports 128 plus the signal number, as shells do.
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    result.out = readFileText(outName);
    result.err = readFileText(errName);
    unlink(outName);
    unlink(errName);
    // The capture files have already been read and unlinked, so a failed start leaves nothing in
    // /tmp.
    if (spawned != 0) throw std::runtime_error("cannot start " + args[0]);
    return result;
}

}  // namespace zelmorvant::testing
