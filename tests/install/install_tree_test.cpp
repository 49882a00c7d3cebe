// `cmake --install` into a DESTDIR tree, looked at as the desktop does: the
// files where the freedesktop.org specifications say they go, each passing
// the validator of its own format, the icons drawn from the launcher's
// symbol, the man page made from the help text, and the installed launcher
// keeping its sessions in the user's data folder.
#include <gtest/gtest.h>

#include <QImage>
#include <QString>

#include <stdlib.h>
#include <sys/stat.h>

#include <regex>
#include <set>
#include <sstream>

#include "install_layout.h"
#include "launcher/launcher_art.h"
#include "launcher/ui_text.h"
#include "support/read_only_folder.h"
#include "support/temp_dir.h"
#include "support/x11_tools.h"

namespace zelmorvant::install_testing {
namespace {

using zelmorvant::testing::BackgroundProcess;
using zelmorvant::testing::ProcessResult;
using zelmorvant::testing::readText;
using zelmorvant::testing::runProcess;
using zelmorvant::testing::TempDir;

// The application id used in the installed file names. For example, kId + ".desktop" is the
// desktop entry's file name.
const std::string kId = ZELMORVANT_APP_ID;

// The patterns of the launcher's own cartridge filter: "name (*.a *.b);;...".
std::set<std::string> launcherCartridgePatterns() {
    const std::string filter = launcher::uiFilterQt(0);
    // Uses only the first filter in the list: the patterns lie between its first '(' and the next
    // ')' and are split on white space, so "Carts (*.a *.b);;..." gives {"*.a", "*.b"}.
    const auto open = filter.find('(');
    const auto close = filter.find(')', open);
    std::istringstream patterns(filter.substr(open + 1, close - open - 1));
    std::set<std::string> result;
    for (std::string p; patterns >> p;) result.insert(p);
    return result;
}

// Lines of a validator's report that are errors or warnings, not hints.
std::string problems(const std::string& report) {
    std::istringstream lines(report);
    std::string found;
    for (std::string line; std::getline(lines, line);) {
        // A line counts only if it starts with "E:" or "W:". Lines with any other start are
        // dropped, so a report made only of hints gives an empty string.
        if (line.rfind("E:", 0) == 0 || line.rfind("W:", 0) == 0) found += line + "\n";
    }
    return found;
}

class InstallTree : public ::testing::Test {
protected:
    void SetUp() override {
        // Installs the build with prefix /usr into DESTDIR, so every file should land under
        // dir_/usr. Anything installed elsewhere in dir_ shows up as an extra file.
        const ProcessResult install =
            runWithEnvironment({"DESTDIR=" + dir_.path().string()},
                               {ZELMORVANT_CMAKE, "--install", ZELMORVANT_BUILD_DIR, "--prefix", "/usr"});
        // A fatal failure in SetUp stops gtest from running the test body, so no test inspects a
        // failed install.
        ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
        prefix_ = dir_.path() / "usr";
    }

    fs::path desktopFile() const { return prefix_ / "share/applications" / (kId + ".desktop"); }
    std::string desktopEntry() const { return readText(desktopFile()); }

    TempDir dir_{"install-tree"};
    fs::path prefix_;
};

TEST_F(InstallTree, HoldsTheProgramAndWhatTheDesktopLooksForUnderThePrefixOnly) {
    EXPECT_EQ(filesUnder(prefix_), expectedFiles());
    // The prefix listing alone cannot see files placed outside /usr. Counting everything under
    // dir_ catches them.
    EXPECT_EQ(filesUnder(dir_.path()).size(), expectedFiles().size()) << "files outside the prefix";

    const fs::path program = prefix_ / "bin/zelmorvant";
    struct stat info {};
    ASSERT_EQ(::stat(program.c_str(), &info), 0);
    // Masks off the file-type bits. The program must be rwxr-xr-x, and each share/ file rw-r--r--
    // below.
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    for (const std::string& file : expectedFiles()) {
        if (file.rfind("share/", 0) == 0) {
            ASSERT_EQ(::stat((prefix_ / file).c_str(), &info), 0) << file;
            EXPECT_EQ(info.st_mode & 0777, 0644u) << file;
        }
    }
    // Runs the binary from the staged tree, which shows that it starts from there and reports the
    // build's version.
    const ProcessResult version = runProcess({program.string(), "--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, std::string("Zelmorvant ") + ZELMORVANT_VERSION + "\n");
}

TEST_F(InstallTree, IconsAreTheLaunchersSymbolDrawnAtEachThemeSize) {
    for (const int size : kIconSizes) {
        SCOPED_TRACE(size);
        const std::string folder = std::to_string(size) + "x" + std::to_string(size);
        const fs::path file = prefix_ / "share/icons/hicolor" / folder / "apps" / (kId + ".png");
        QImage icon;
        // QImage::load fails for a missing file or one that is not a PNG, so a missing size stops
        // here, before the size checks.
        ASSERT_TRUE(icon.load(QString::fromStdString(file.string()), "PNG"));
        EXPECT_EQ(icon.width(), size);
        EXPECT_EQ(icon.height(), size);
        EXPECT_TRUE(icon.hasAlphaChannel());
        // Pixel for pixel what the launcher's title bar shows, at this size.
        EXPECT_TRUE(icon.convertToFormat(QImage::Format_ARGB32) ==
                    launcher::drawSymbol(size).convertToFormat(QImage::Format_ARGB32));
    }
}

TEST_F(InstallTree, DesktopEntryValidatesAndOpensCartridgesInTheLauncher) {
    const ProcessResult check = runProcess({"/usr/bin/desktop-file-validate", desktopFile().string()});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    // The validator must print nothing at all, so even hints fail this check, unlike the metainfo
    // checks below.
    EXPECT_EQ(check.out + check.err, "");

    const std::string entry = desktopEntry();
    EXPECT_EQ(desktopValue(entry, "Type"), "Application");
    EXPECT_EQ(desktopValue(entry, "Name"), "Zelmorvant");
    // The menu starts the launcher (the field code disappears without a
    // file); a double-clicked cartridge plays in it.
    EXPECT_EQ(desktopValue(entry, "Exec"), "zelmorvant --open %f");
    EXPECT_EQ(desktopValue(entry, "TryExec"), "zelmorvant");
    // TryExec names a program without a path, so it is also checked as a file under prefix/bin to
    // tie the entry to the installed binary.
    EXPECT_TRUE(fs::is_regular_file(prefix_ / "bin" / desktopValue(entry, "TryExec")));
    EXPECT_EQ(desktopValue(entry, "Terminal"), "false");
    EXPECT_EQ(desktopValue(entry, "Categories"), "Game;Emulator;");
    EXPECT_EQ(desktopValue(entry, "Icon"), kId);
    // Icon holds a bare theme name rather than a path, so the hicolor theme must hold a file by
    // that name. 48x48 is one of kIconSizes.
    EXPECT_TRUE(fs::is_regular_file(prefix_ / "share/icons/hicolor/48x48/apps" / (kId + ".png")));
    EXPECT_EQ(desktopValue(entry, "MimeType"), "application/x-digiblast-rom;");
}

TEST_F(InstallTree, MimeDatabaseGivesTheLaunchersCartridgeNamesTheDesktopEntrysType) {
    const fs::path mime = prefix_ / "share/mime";
    // Builds globs2 and the per-type XML files in the staged share/mime from the package file
    // installed there. The system database is not touched.
    const ProcessResult update = runProcess({"/usr/bin/update-mime-database", mime.string()});
    ASSERT_EQ(update.exitCode, 0) << update.out << update.err;

    std::string type = desktopValue(desktopEntry(), "MimeType");
    ASSERT_FALSE(type.empty());
    type.pop_back();  // the list's final ';'
    // For example, application/x-digiblast-rom must have application/x-digiblast-rom.xml directly
    // under share/mime.
    EXPECT_TRUE(fs::is_regular_file(mime / (type + ".xml"))) << type << " is not in the database";

    // globs2: "weight:type:pattern" per line.
    std::set<std::string> patterns;
    std::istringstream globs(readText(mime / "globs2"));
    for (std::string line; std::getline(globs, line);) {
        const auto first = line.find(':');
        const auto second = line.find(':', first + 1);
        // Lines without two colons are skipped. The pattern is everything after the second colon.
        if (first == std::string::npos || second == std::string::npos) continue;
        if (line.substr(first + 1, second - first - 1) == type) patterns.insert(line.substr(second + 1));
    }
    // The comparison is between whole sets, so the database must give the type exactly the
    // launcher's filter patterns, with none extra and none missing.
    EXPECT_EQ(patterns, launcherCartridgePatterns());
}

TEST_F(InstallTree, MetainfoValidatesAndNamesTheInstalledEntryProgramAndType) {
    const fs::path metainfo = prefix_ / "share/metainfo" / (kId + ".metainfo.xml");
    const ProcessResult file = runProcess({"/usr/bin/appstreamcli", "validate", "--no-net", metainfo.string()});
    EXPECT_EQ(file.exitCode, 0) << file.out << file.err;
    // problems() keeps only errors and warnings, so a report made only of hints still passes.
    EXPECT_EQ(problems(file.out + file.err), "");
    // Checks the whole staged prefix, not only the one metainfo file.
    const ProcessResult tree = runProcess({"/usr/bin/appstreamcli", "validate-tree", "--no-net", prefix_.string()});
    EXPECT_EQ(tree.exitCode, 0) << tree.out << tree.err;
    EXPECT_EQ(problems(tree.out + tree.err), "");

    const std::string text = readText(metainfo);
    std::smatch m;
    // Each search takes the first matching element in the file. [^<]+ stops at the closing tag.
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(<id>([^<]+)</id>)")));
    EXPECT_EQ(m[1], kId);
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(<launchable type="desktop-id">([^<]+)</launchable>)")));
    // The launchable must be the desktop file's own name, kId + ".desktop".
    EXPECT_EQ(m[1], desktopFile().filename().string());
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(<binary>([^<]+)</binary>)")));
    EXPECT_TRUE(fs::is_regular_file(prefix_ / "bin" / m[1].str()));
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(<mediatype>([^<]+)</mediatype>)")));
    // MimeType is a list ending in ';', so the single mediatype plus ';' must equal the whole
    // list.
    EXPECT_EQ(m[1].str() + ";", desktopValue(desktopEntry(), "MimeType"));
}

TEST_F(InstallTree, ManPageRendersEveryOptionOfTheHelpText) {
    // -P cat: no pager, also as root in a container without a terminal.
    const fs::path page = prefix_ / "share/man/man1/zelmorvant.1";
    // MANWIDTH=200 keeps option lines from wrapping, LC_ALL=C.UTF-8 fixes the character set of the
    // rendering, and MAN_DISABLE_SECCOMP turns off man-db's seccomp sandbox.
    const ProcessResult man = runWithEnvironment({"MANWIDTH=200", "MAN_DISABLE_SECCOMP=1", "LC_ALL=C.UTF-8"},
                                                 {"man", "--warnings", "-l", "-P", "cat", page.string()});
    ASSERT_EQ(man.exitCode, 0) << man.err;
    // --warnings makes roff report formatting problems on stderr, so any stderr output counts as a
    // defect in the page.
    EXPECT_EQ(man.err, "") << "roff warnings";
    const std::string& text = man.out;
    // The rendered page must start with its header line, not merely contain it.
    EXPECT_EQ(text.rfind("ZELMORVANT(1)", 0), 0u) << text.substr(0, 200);
    EXPECT_NE(text.find("Zelmorvant " + std::string(ZELMORVANT_VERSION)), std::string::npos);
    for (const std::string section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT"}) {
        // Headings stand alone on their own line, so "\nOPTIONS\n" matches the heading and not the
        // word in running text.
        EXPECT_NE(text.find("\n" + section + "\n"), std::string::npos) << section;
    }

    const std::vector<HelpOption> options = helpOptions();
    // Requiring more than ten options guards against a help parse that finds few or none, which
    // would let the loop below pass without checking anything.
    ASSERT_GT(options.size(), 10u);
    // Comparing collapsed text lets man reflow and indent the help's words without failing the
    // match.
    const std::string flowing = collapsed(text);
    for (const HelpOption& option : options) {
        // A paragraph of its own: the option at the start of an indented
        // line, spelt with plain hyphens, and all the help says of it.
        EXPECT_TRUE(std::regex_search(text, std::regex("\n {7}" + option.name + "( |\n)"))) << option.name;
        EXPECT_NE(flowing.find(collapsed(option.line)), std::string::npos) << option.line;
    }
    // --help and --version must each have a paragraph of their own as well, whether or not
    // helpOptions found them.
    for (const std::string option : {"--help", "--version"}) {
        EXPECT_TRUE(std::regex_search(text, std::regex("\n {7}" + option + "( |\n)"))) << option;
    }
}

// The installed program's launcher (offscreen), until it has said which
// sessions folder it uses.
struct LauncherRun {
    // The path after "Sessions folder: " on the last [Launcher] line that has it. Empty if the
    // launcher never printed it.
    std::string sessionsLine;
    std::optional<int> exitCode;
    // Both streams as they stood when the wait ended, used only in failure messages.
    std::string output;
};

LauncherRun runLauncher(const fs::path& program, const fs::path& workDir) {
    fs::create_directories(workDir);
    BackgroundProcess launcher(workDir, {program.string()});
    LauncherRun run;
    // stdout is searched only if the line appeared. The output is captured either way for
    // messages.
    const bool said = launcher.waitForOutput("Sessions folder: ");
    run.output = launcher.out() + launcher.err();
    if (said) {
        std::istringstream lines(launcher.out());
        for (std::string line; std::getline(lines, line);) {
            const auto at = line.find("Sessions folder: ");
            // 17 is the length of "Sessions folder: ", so the rest of the line is the path. A
            // later matching line overwrites an earlier one.
            if (line.rfind("[Launcher] ", 0) == 0 && at != std::string::npos) run.sessionsLine = line.substr(at + 17);
        }
    }
    // Stopped with SIGTERM whether or not the line appeared. The tests expect an exit code of 0
    // from this stop.
    run.exitCode = launcher.stop(SIGTERM);
    return run;
}

class InstalledLauncher : public InstallTree {
protected:
    void SetUp() override {
        InstallTree::SetUp();
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // The default data folder lies inside the temporary tree, so no run uses the real home
        // folder.
        useDataFolder(dir_.path() / "home/.local/share");
    }
    void useDataFolder(const fs::path& folder) {
        data_ = folder;
        ::setenv("XDG_DATA_HOME", data_.c_str(), 1);
    }
    fs::path data_;
};

TEST_F(InstalledLauncher, KeepsSessionsInTheXdgDataFolderAndAPortableCopyBesideItself) {
    // Root may write into the installed bin folder, so only the layout can
    // tell that this program is installed.
    const fs::path portable = dir_.path() / "portable/zelmorvant";
    fs::create_directories(portable.parent_path());
    fs::copy_file(prefix_ / "bin/zelmorvant", portable);
    struct Case {
        const char* name;
        fs::path program;
        bool inDataFolder;
        fs::path notCreated;
    } cases[] = {
        {"installed", prefix_ / "bin/zelmorvant", true, prefix_ / "bin/sessions"},
        {"portable copy", portable, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh data folder, so the portable case can check that its folder was
        // never created.
        useDataFolder(dir_.path() / c.name / "data");
        // For the installed case this is dir_/installed/data/Zelmorvant/sessions. For the portable
        // case it is dir_/portable/sessions.
        const fs::path sessions = c.inDataFolder ? data_ / "Zelmorvant/sessions" : c.program.parent_path() / "sessions";
        const LauncherRun run = runLauncher(c.program, dir_.path() / c.name / "run");
        EXPECT_EQ(run.sessionsLine, sessions.string()) << run.output;
        EXPECT_TRUE(fs::is_directory(sessions));
        if (!c.inDataFolder) {
            EXPECT_FALSE(fs::exists(data_)) << "the data folder was used";
        }
        if (!c.notCreated.empty()) {
            EXPECT_FALSE(fs::exists(c.notCreated));
        }
        EXPECT_EQ(run.exitCode, std::optional<int>(0)) << run.output;
    }
}

TEST_F(InstalledLauncher, ProgramInAReadOnlyFolderKeepsSessionsInTheXdgDataFolder) {
    const fs::path folder = dir_.path() / "read-only";
    fs::create_directories(folder);
    fs::copy_file(prefix_ / "bin/zelmorvant", folder / "zelmorvant");
    zelmorvant::testing::ReadOnlyFolder readOnly(folder);
    // When the user can still write into the folder, the program could keep sessions beside
    // itself, so there is nothing to check and the test is skipped.
    if (readOnly.writable()) GTEST_SKIP() << "this user can write into a read-only folder";
    const LauncherRun run = runLauncher(folder / "zelmorvant", dir_.path() / "run");
    // A program that cannot write beside itself uses the XDG data folder, here the default that
    // SetUp set.
    EXPECT_EQ(run.sessionsLine, (data_ / "Zelmorvant/sessions").string()) << run.output;
    EXPECT_TRUE(fs::is_directory(data_ / "Zelmorvant/sessions"));
    EXPECT_EQ(run.exitCode, std::optional<int>(0)) << run.output;
}

}  // namespace
}  // namespace zelmorvant::install_testing
