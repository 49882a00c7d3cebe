// The .deb as `cpack -G DEB` makes it from the build: what dpkg sees of it
// (its files, owners and modes; its dependencies, found by dpkg-shlibdeps
// from what the program links), and the program from it, extracted with
// dpkg -x into a scratch folder, running our demo cartridge.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "install_layout.h"
#include "support/temp_dir.h"

namespace zelmorvant::install_testing {
namespace {

using zelmorvant::testing::ProcessResult;
using zelmorvant::testing::runProcess;
using zelmorvant::testing::TempDir;

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

TEST(DebianPackage, ListsTheInstallDependsOnTheLinkedLibrariesAndItsProgramRunsTheDemo) {
    TempDir dir("deb-package");
    const ProcessResult pack =
        runProcess({ZELMORVANT_CPACK, "-G", "DEB", "--config", std::string(ZELMORVANT_BUILD_DIR) + "/CPackConfig.cmake",
                    "-B", dir.path().string()},
                   dir.path().string());
    ASSERT_EQ(pack.exitCode, 0) << pack.out << pack.err;

    const std::string arch = trimmed(runProcess({"/usr/bin/dpkg", "--print-architecture"}).out);
    const fs::path deb = dir.path() / ("zelmorvant_" + std::string(ZELMORVANT_VERSION) + "_" + arch + ".deb");
    ASSERT_TRUE(fs::is_regular_file(deb)) << pack.out;

    {
        SCOPED_TRACE("control fields");
        const auto field = [&](const std::string& name) {
            return trimmed(runProcess({"/usr/bin/dpkg-deb", "-f", deb.string(), name}).out);
        };
        EXPECT_EQ(field("Package"), "zelmorvant");
        EXPECT_EQ(field("Version"), ZELMORVANT_VERSION);
        EXPECT_EQ(field("Architecture"), arch);
        EXPECT_EQ(field("Section"), "games");
        // dpkg-shlibdeps turned the program's libraries into packages: the
        // toolkits it links and the C library, each with a version.
        const std::string depends = field("Depends");
        for (const std::string library :
             {"libc6 (>= ", "libstdc++6 (>= ", "libqt6widgets6 (>= ", "libsdl2-2.0-0 (>= ", "libsdl2-image-2.0-0 (>= ",
              "libsimpleini1 (>= ", "zlib1g (>= ", "libx11-6"}) {
            EXPECT_NE(depends.find(library), std::string::npos) << library << " missing from: " << depends;
        }
        // Loaded by SDL at run time, so named by hand: without it a fresh
        // system had no OpenGL for the launcher's embedded game window.
        EXPECT_NE((", " + depends + ",").find(", libgl1,"), std::string::npos) << depends;
    }

    {
        SCOPED_TRACE("dpkg-deb -c");
        const ProcessResult contents = runProcess({"/usr/bin/dpkg-deb", "-c", deb.string()});
        ASSERT_EQ(contents.exitCode, 0) << contents.err;
        // "-rwxr-xr-x root/root 2586656 2026-01-01 12:00 ./usr/bin/zelmorvant"
        std::vector<std::string> files;
        std::istringstream lines(contents.out);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string mode, owner, size, date, time, path;
            fields >> mode >> owner >> size >> date >> time >> path;
            EXPECT_EQ(owner, "root/root") << line;
            EXPECT_EQ(path.rfind("./usr/", 0), 0u) << line;
            if (mode[0] != '-') continue;
            files.push_back(path.substr(6));
            EXPECT_EQ(mode, path == "./usr/bin/zelmorvant" ? "-rwxr-xr-x" : "-rw-r--r--") << line;
        }
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, expectedFiles());
    }

    {
        SCOPED_TRACE("dpkg -x, then the program");
        const fs::path root = dir.path() / "root";
        const ProcessResult extract = runProcess({"/usr/bin/dpkg", "-x", deb.string(), root.string()});
        ASSERT_EQ(extract.exitCode, 0) << extract.err;
        const fs::path program = root / "usr/bin/zelmorvant";
        const ProcessResult version = runProcess({program.string(), "--version"});
        EXPECT_EQ(version.exitCode, 0);
        EXPECT_EQ(version.out, std::string("Zelmorvant ") + ZELMORVANT_VERSION + "\n");

        const fs::path work = dir.path() / "session";
        fs::create_directories(work);
        const ProcessResult demo = runDemoHeadless(program, work);
        EXPECT_EQ(demo.exitCode, 0) << demo.err;
        EXPECT_NE(demo.out.find("Hello from the digiBLAST! This demo cartridge runs on Zelmorvant.\n"),
                  std::string::npos)
            << demo.out.substr(0, 2000);
        EXPECT_NE(demo.out.find("[Zelmorvant] Execution finished after 3000000 instructions.\n"), std::string::npos);
        EXPECT_EQ(demo.err, "");
    }
}

}  // namespace
}  // namespace zelmorvant::install_testing
