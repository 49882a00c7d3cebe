/*
 * Tests ChildProcess against real /bin/sh and /bin/sleep children. The checks cover four areas. A
 * started child runs in the given folder, and both of its output streams go into a log that
 * replaces the log's old contents. Exit codes and signal deaths come back as numbers. start names
 * the stage that failed. A close request is followed by a kill for a child that ignores it. Each
 * test keeps its working folders and logs in its own scratch folder.
 */
#include "launcher/child_process.h"

#include <gtest/gtest.h>

#include <chrono>

#include "launcher/launcher_test_support.h"

namespace zelmorvant::launcher {
namespace {

using namespace std::chrono_literals;
using testing::readFile;
using testing::ScratchFolder;

TEST(ChildProcess, RunsInItsFolderWithInputFromNullAndBothOutputsInTheLog) {
    ScratchFolder scratch("child-process");
    const auto log = scratch.path() / "session.log";
    // Pre-filled so that the exact comparison at the end proves the log is replaced, not appended
    // to.
    testing::writeFile(log, "old contents that must go\n");
    ChildProcess child;
    // Arguments arrive one by one, unquoted and unsplit.
    const std::vector<std::string> args = {"/bin/sh", "-c", "pwd; echo \"[$1]\"; cat; echo to-stderr >&2; exit 3", "sh",
                                           "a b;\"c' ü"};
    // With "sh" as $0, the last argument becomes $1, and its blanks, quotes and semicolon reach
    // echo intact.
    ASSERT_EQ(child.start(args, scratch.path(), log), ChildProcess::StartStatus::Started);
    EXPECT_TRUE(child.running());
    ASSERT_TRUE(child.waitFor(5s));
    EXPECT_FALSE(child.running());
    // pwd prints the resolved folder, hence canonical() here. cat reads from null, so it adds
    // nothing to the log.
    EXPECT_EQ(readFile(log), std::filesystem::canonical(scratch.path()).string() + "\n[a b;\"c' ü]\nto-stderr\n");
}

TEST(ChildProcess, ReportsExitCodesAndSignals) {
    ScratchFolder scratch("child-exit");
    struct Case {
        const char* script;
        int code;
    } cases[] = {{"exit 0", 0}, {"exit 1", 1}, {"kill -9 $$", 128 + 9}};
    for (const auto& c : cases) {
        ChildProcess child;
        ASSERT_EQ(child.start({"/bin/sh", "-c", c.script}, scratch.path(), scratch.path() / "log"),
                  ChildProcess::StartStatus::Started);
        std::optional<int> code;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // poll gives nothing while the child runs. Polling every 10 ms waits up to 5 s without
        // blocking.
        while (!(code = child.poll()) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(code.has_value()) << c.script;
        EXPECT_EQ(*code, c.code) << c.script;
        // The exit code is reported once. A second poll after the exit gives nothing.
        EXPECT_FALSE(child.poll().has_value());
    }
}

TEST(ChildProcess, FailuresToStart) {
    ScratchFolder scratch("child-fail");
    ChildProcess child;
    // A log in a missing folder gives LogFailed, not SpawnFailed.
    EXPECT_EQ(child.start({"/bin/true"}, scratch.path(), scratch.path() / "missing-dir" / "log"),
              ChildProcess::StartStatus::LogFailed);
    EXPECT_EQ(child.start({(scratch.path() / "no-such-program").string()}, scratch.path(), scratch.path() / "log"),
              ChildProcess::StartStatus::SpawnFailed);
    // A missing working folder counts as a spawn failure, just as a missing program does.
    EXPECT_EQ(child.start({"/bin/true"}, scratch.path() / "no-such-dir", scratch.path() / "log"),
              ChildProcess::StartStatus::SpawnFailed);
    // The same object, after three failed starts, has no running child.
    EXPECT_FALSE(child.running());
}

TEST(ChildProcess, CloseRequestThenKillForAChildThatIgnoresIt) {
    ScratchFolder scratch("child-stop");
    ChildProcess polite;
    ASSERT_EQ(polite.start({"/bin/sleep", "30"}, scratch.path(), scratch.path() / "log"),
              ChildProcess::StartStatus::Started);
    polite.requestClose();
    EXPECT_TRUE(polite.waitFor(2s));

    ChildProcess stubborn;
    ASSERT_EQ(stubborn.start({"/bin/sh", "-c", "trap '' TERM; echo ready; sleep 30"}, scratch.path(),
                             scratch.path() / "log2"),
              ChildProcess::StartStatus::Started);
    // Let the shell install its trap before asking.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The script prints only after its trap line, so a non-empty log means TERM is already
    // ignored.
    while (readFile(scratch.path() / "log2").empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    stubborn.requestClose();
    // With the trap in place, the close request alone must not end the child within 300 ms.
    EXPECT_FALSE(stubborn.waitFor(300ms));
    EXPECT_TRUE(stubborn.running());
    stubborn.kill();
    EXPECT_TRUE(stubborn.waitFor(2s));
}

}  // namespace
}  // namespace zelmorvant::launcher
