#pragma once

// The emulator child: started from an argument vector (never a shell), with
// its working directory, standard input from /dev/null and standard output
// and error into one log file; polled for its exit; asked to close, then
// ended.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zelmorvant::launcher {

class ChildProcess {
public:
    enum class StartStatus { Started, LogFailed, SpawnFailed };

    ChildProcess() = default;
    // Leaves a running child alone (the launcher stops it before it exits).
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // arguments[0] is the program. The log is created or truncated. A child
    // already held is forgotten first (callers stop it before).
    StartStatus start(const std::vector<std::string>& arguments, const std::filesystem::path& workingDirectory,
                      const std::filesystem::path& logPath);

    // A child is held (started and not yet reaped).
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // When the held child has exited: reaps it and returns its exit code (a
    // child ended by a signal gives 128 + the signal). Otherwise nothing.
    std::optional<int> poll();
    // Waits up to timeout for the held child to exit; true when it did (and
    // was reaped).
    bool waitFor(std::chrono::milliseconds timeout);
    // SIGTERM: the emulator ends its session through the normal exit
    // sequence, as when its window is closed.
    void requestClose();
    // SIGKILL.
    void kill();
    // Stops holding the child without waiting; it is reaped by a later
    // poll() once it has gone.
    void forget();

private:
    pid_t pid_ = -1;
};

}  // namespace zelmorvant::launcher
