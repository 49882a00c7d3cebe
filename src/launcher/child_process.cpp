#include "launcher/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

extern char** environ;

namespace zelmorvant::launcher {

namespace {

// Children given up on by stop(); reaped as soon as they are gone so none
// stays a zombie for the launcher's lifetime.
std::vector<pid_t>& forgottenChildren() {
    static std::vector<pid_t> children;
    return children;
}

void reapForgotten() {
    auto& children = forgottenChildren();
    std::erase_if(children, [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; });
}

int exitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

// A descriptor closed at scope end.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

}  // namespace

ChildProcess::~ChildProcess() {
    if (pid_ > 0) forget();
}

ChildProcess::StartStatus ChildProcess::start(const std::vector<std::string>& arguments,
                                              const std::filesystem::path& workingDirectory,
                                              const std::filesystem::path& logPath) {
    if (pid_ > 0) forget();
    reapForgotten();
    if (arguments.empty()) return StartStatus::SpawnFailed;

    Descriptor log{::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    Descriptor nul{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
    if (log.fd < 0 || nul.fd < 0) return StartStatus::LogFailed;

    SpawnActions spawn;
    // dup2 clears close-on-exec on the copies, so only these three reach the child.
    posix_spawn_file_actions_adddup2(&spawn.actions, nul.fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&spawn.actions, log.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&spawn.actions, log.fd, STDERR_FILENO);
    if (posix_spawn_file_actions_addchdir_np(&spawn.actions, workingDirectory.c_str()) != 0) {
        return StartStatus::SpawnFailed;
    }

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    // glibc reports a failed exec (and a failed chdir) as posix_spawn's result.
    if (posix_spawn(&pid, argv[0], &spawn.actions, nullptr, argv.data(), environ) != 0) {
        return StartStatus::SpawnFailed;
    }
    pid_ = pid;
    return StartStatus::Started;
}

std::optional<int> ChildProcess::poll() {
    reapForgotten();
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == 0) return std::nullopt;
    pid_ = -1;
    // Someone else reaped it (cannot happen here): report a plain exit.
    if (done < 0) return 0;
    return exitCodeOf(status);
}

bool ChildProcess::waitFor(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (pid_ <= 0 || poll().has_value()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ChildProcess::requestClose() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
}

void ChildProcess::kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
}

void ChildProcess::forget() {
    if (pid_ > 0) forgottenChildren().push_back(pid_);
    pid_ = -1;
}

}  // namespace zelmorvant::launcher
