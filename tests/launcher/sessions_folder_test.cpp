// Where the launcher keeps its sessions: beside a program in a folder of its
// own that it may write to, else in the user's data folder. An installed
// program counts as not writable whoever runs it.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "launcher/launcher.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelmorvant::launcher {
namespace {

namespace fs = std::filesystem;

const std::string kDesktopEntry = std::string(ZELMORVANT_APP_ID) + ".desktop";

void touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "[Desktop Entry]\n";
}

TEST(SessionsFolder, InstalledTreeIsKnownByTheDesktopEntryBesideItsBinFolder) {
    zelmorvant::testing::TempDir dir("sessions-folder");
    const fs::path root = dir.path();
    touch(root / "usr/share/applications" / kDesktopEntry);
    touch(root / "opt/zv/share/applications/other.desktop");
    touch(root / "portable/share/applications" / kDesktopEntry);
    fs::create_directories(root / "usr/bin");
    fs::create_directories(root / "opt/zv/bin");
    fs::create_directories(root / "portable/program");
    struct Case {
        fs::path folder;
        bool installed;
    } cases[] = {
        {root / "usr/bin", true},
        // Another program's entry, or ours beside a folder not named bin.
        {root / "opt/zv/bin", false},
        {root / "portable/program", false},
        {root / "nowhere/bin", false},
    };
    for (const Case& c : cases) EXPECT_EQ(installedLayout(c.folder), c.installed) << c.folder;

    {
        const zelmorvant::testing::ScopedEnv data("XDG_DATA_HOME", (root / "data").string());
        EXPECT_EQ(sessionsFolderFor(root / "usr/bin/zelmorvant"), root / "data/Zelmorvant/sessions");
        EXPECT_EQ(sessionsFolderFor(root / "opt/zv/bin/zelmorvant"), root / "opt/zv/bin/sessions");
    }
    const zelmorvant::testing::ScopedEnv data("XDG_DATA_HOME", "");
    const zelmorvant::testing::ScopedEnv home("HOME", (root / "home").string());
    EXPECT_EQ(sessionsFolderFor(root / "usr/bin/zelmorvant"), root / "home/.local/share/Zelmorvant/sessions");
}

}  // namespace
}  // namespace zelmorvant::launcher
