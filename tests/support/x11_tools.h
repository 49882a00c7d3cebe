#pragma once

// Tools for tests that run our binary on an X server (Xvfb, started by ctest
// through xvfb-run) and look at it from outside: background processes with
// their console in files, shell commands, window titles (xprop), keys
// (xdotool), screen grabs (ImageMagick's import) and the LCD picture in a
// grab.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/file_bytes.h"

extern char** environ;

namespace zelmorvant::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Bounds for every wait, so a hang fails the test instead of stalling CI.
constexpr auto kStartTimeout = std::chrono::seconds(20);
constexpr auto kExitTimeout = std::chrono::seconds(15);

inline std::string readText(const fs::path& p) {
    const Bytes b = readFileBytes(p);
    return std::string(b.begin(), b.end());
}

// Polls `done` every 50 ms until it holds or the time is up.
inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (true) {
        if (done()) return true;
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// A shell command's standard output (and its exit status).
struct CommandResult {
    int status = -1;
    std::string out;
};

inline CommandResult command(const std::string& line) {
    CommandResult r;
    FILE* pipe = popen(line.c_str(), "r");
    if (pipe == nullptr) return r;
    char buffer[65536];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) r.out.append(buffer, n);
    const int status = pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// ---------------------------------------------------------------- processes

// One program in the background, in its own scratch folder, with its console
// going to files there. A process still running when the object goes is killed.
class BackgroundProcess {
public:
    // args[0] is the program.
    BackgroundProcess(const fs::path& dir, std::vector<std::string> args) : dir_(dir) {
        // The settings file is the folder's own windows.ini (absent:
        // defaults), so the host's settings cannot change what runs.
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (entry.rfind("ZELMORVANT_SETTINGS_PATH=", 0) == 0 || entry.rfind("SDL_VIDEODRIVER=", 0) == 0) continue;
            env.push_back(entry);
        }
        env.push_back("ZELMORVANT_SETTINGS_PATH=" + (dir / "windows.ini").string());

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (dir / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, (dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        started_ = Clock::now();
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~BackgroundProcess() {
        if (running()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    bool running() {
        if (pid_ <= 0 || exitCode_) return false;
        reap(WNOHANG);
        return !exitCode_.has_value();
    }
    std::string out() const { return readText(dir_ / "stdout.txt"); }
    std::string err() const { return readText(dir_ / "stderr.txt"); }
    double secondsSinceStart() const { return std::chrono::duration<double>(Clock::now() - started_).count(); }

    // Waits until standard output holds `text`; false when the process ended
    // or the time ran out first.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds limit = kStartTimeout) {
        return waitFor([&] { return out().find(text) != std::string::npos || !running(); }, limit) &&
               out().find(text) != std::string::npos;
    }

    // Sends the signal and waits for the exit: the exit code, or nothing when
    // the process did not end in time (it is then killed).
    std::optional<int> stop(int signal, std::chrono::milliseconds limit = kExitTimeout) {
        if (running()) ::kill(pid_, signal);
        return waitForExit(limit);
    }
    std::optional<int> waitForExit(std::chrono::milliseconds limit = kExitTimeout) {
        waitFor([&] { return !running(); }, limit);
        if (running()) {
            ::kill(pid_, SIGKILL);
            reap(0);
            return std::nullopt;
        }
        return exitCode_;
    }

private:
    void reap(int flags) {
        int status = 0;
        if (::waitpid(pid_, &status, flags) == pid_) {
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
    }

    fs::path dir_;
    pid_t pid_ = -1;
    std::optional<int> exitCode_;
    Clock::time_point started_;
};

inline std::string windowTitle(const std::string& id) {
    const CommandResult r = command("xprop -id " + id + " WM_NAME 2>/dev/null");
    const auto first = r.out.find('"');
    const auto last = r.out.rfind('"');
    if (first == std::string::npos || last <= first) return {};
    return r.out.substr(first + 1, last - first - 1);
}

// A key pressed and released on the focused window, through the XTEST
// extension, as a real keyboard would.
inline bool pressKey(const std::string& windowId, const std::string& key) {
    const CommandResult focus = command("timeout 5 xdotool windowfocus --sync " + windowId + " 2>&1");
    const CommandResult press = command("timeout 5 xdotool key " + key + " 2>&1");
    return focus.status == 0 && press.status == 0;
}

struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> px;  // 0x00RRGGBB
    std::uint32_t at(int x, int y) const { return px[static_cast<std::size_t>(y) * width + x]; }
};

// `import -window <id|root>` as a binary PPM.
inline bool grab(const std::string& window, Image& image, std::string& error) {
    const CommandResult r = command("import -silent -window " + window + " -depth 8 ppm:- 2>&1");
    if (r.status != 0 || r.out.compare(0, 2, "P6") != 0) {
        error = "import failed: " + r.out.substr(0, 300);
        return false;
    }
    std::istringstream header(r.out);
    std::string magic;
    int maxValue = 0;
    header >> magic >> image.width >> image.height >> maxValue;
    const auto offset = static_cast<std::size_t>(header.tellg()) + 1;
    if (maxValue != 255 || r.out.size() < offset + 3ull * image.width * image.height) {
        error = "unexpected PPM";
        return false;
    }
    image.px.resize(static_cast<std::size_t>(image.width) * image.height);
    const auto* p = reinterpret_cast<const unsigned char*>(r.out.data() + offset);
    for (auto& px : image.px) {
        px = (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
        p += 3;
    }
    return true;
}

// Where the LCD picture lies in a grab, in its pixels.
struct ScreenRect {
    int x = 0, y = 0, width = 0, height = 0;
};

// Compares the LCD area of a grab with the decoded frame (240 x rows host
// pixels) under nearest scaling: the number of pixels that differ, the
// first of them described in `first`; -1 when `expected` is too short. An
// integer scale is checked on every host pixel of every LCD pixel's block;
// otherwise at the centre of each block, where no rounding rule of the
// scaler can pick a neighbour.
inline int lcdMismatches(const Image& image, const ScreenRect& lcd, const std::vector<std::uint32_t>& expected,
                         int rows, std::string& first) {
    constexpr int kWidth = 240;
    int mismatches = 0;
    const auto note = [&](int sx, int sy, int x, int y, std::uint32_t got, std::uint32_t want) {
        if (mismatches++ == 0) {
            std::ostringstream s;
            s << "LCD pixel " << sx << "," << sy << " at " << x << "," << y << ": got " << std::hex << got << " want "
              << want;
            first = s.str();
        }
    };
    if (static_cast<int>(expected.size()) < rows * kWidth) {
        first = "decoded frame too short";
        return -1;
    }
    const bool integer = lcd.width % kWidth == 0 && lcd.height % rows == 0 && lcd.width / kWidth == lcd.height / rows;
    if (integer) {
        const int k = lcd.width / kWidth;
        for (int y = 0; y < lcd.height; ++y) {
            for (int x = 0; x < lcd.width; ++x) {
                const std::uint32_t want = expected[(y / k) * kWidth + x / k];
                const std::uint32_t got = image.at(lcd.x + x, lcd.y + y);
                if (got != want) note(x / k, y / k, lcd.x + x, lcd.y + y, got, want);
            }
        }
        return mismatches;
    }
    for (int sy = 0; sy < rows; ++sy) {
        for (int sx = 0; sx < kWidth; ++sx) {
            const int x = lcd.x + static_cast<int>((sx + 0.5) * lcd.width / kWidth);
            const int y = lcd.y + static_cast<int>((sy + 0.5) * lcd.height / rows);
            const std::uint32_t want = expected[sy * kWidth + sx];
            const std::uint32_t got = image.at(x, y);
            if (got != want) note(sx, sy, x, y, got, want);
        }
    }
    return mismatches;
}

}  // namespace zelmorvant::testing
