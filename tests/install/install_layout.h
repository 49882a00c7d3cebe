#pragma once

// What an installed Zelmorvant holds, shared by the DESTDIR install test and
// the .deb test, and the checks both make of the program they find in it.

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_process.h"

namespace zelmorvant::install_testing {

namespace fs = std::filesystem;

// The sizes of the hicolor theme that desktops and software centres ask for.
inline constexpr int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256, 512};

// Every file an install puts under its prefix, relative to the prefix
// ("bin/zelmorvant", "share/..."), sorted.
std::vector<std::string> expectedFiles();

// The regular files under root, relative to it, sorted.
std::vector<std::string> filesUnder(const fs::path& root);

// The option lines of the build's `zelmorvant --help`, in its order: the
// option's name and the rest of its line (its values and what it does).
struct HelpOption {
    std::string name;
    std::string line;
};
std::vector<HelpOption> helpOptions();

// text with every run of white space made one blank.
std::string collapsed(const std::string& text);

// The value of key in the [Desktop Entry] group of a desktop file's text;
// empty when it is not there.
std::string desktopValue(const std::string& text, const std::string& key);

// args[0] run with extra environment entries ("NAME=value").
testing::ProcessResult runWithEnvironment(const std::vector<std::string>& environment,
                                          const std::vector<std::string>& args, const fs::path& workDir = {});

// The program on our demo cartridge, headless, for a bounded number of steps
// in workDir (where the session writes its files). Bounded by timeout(1) too.
testing::ProcessResult runDemoHeadless(const fs::path& program, const fs::path& workDir);

}  // namespace zelmorvant::install_testing
