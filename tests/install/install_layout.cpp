/*
 * Builds the expectations and helpers that the install checks share. expectedFiles and filesUnder
 * both return sorted prefix-relative paths, so a whole listing can be compared with one equality.
 * Other helpers scrape the option lines from the built program's --help, collapse white space so
 * reflowed text can be compared, and look up keys in a desktop file's [Desktop Entry] group. The
 * two runners start a program with extra environment entries, or run the demo cartridge headless
 * under timeout. The functions share no state.
 */
#include "install_layout.h"

#include <algorithm>
#include <regex>
#include <sstream>

namespace zelmorvant::install_testing {

std::vector<std::string> expectedFiles() {
    const std::string id = ZELMORVANT_APP_ID;
    std::vector<std::string> files = {
        "bin/zelmorvant",
        "share/applications/" + id + ".desktop",
        "share/metainfo/" + id + ".metainfo.xml",
        "share/mime/packages/" + id + ".xml",
        "share/man/man1/zelmorvant.1",
    };
    // Adds one icon per theme size: size 48 gives share/icons/hicolor/48x48/apps/<id>.png.
    for (const int size : kIconSizes) {
        const std::string folder = std::to_string(size) + "x" + std::to_string(size);
        files.push_back("share/icons/hicolor/" + folder + "/apps/" + id + ".png");
    }
    // Sorted so that a plain equality with filesUnder's sorted listing holds whatever order the
    // entries were added in.
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::string> filesUnder(const fs::path& root) {
    std::vector<std::string> files;
    // A missing root, or one that is not a directory, gives an empty list instead of letting the
    // recursive iterator fail.
    if (!fs::is_directory(root)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), root).string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<HelpOption> helpOptions() {
    const auto help = testing::runProcess({ZELMORVANT_BINARY, "--help"});
    std::vector<HelpOption> options;
    // Only lines that begin with exactly two spaces and a lowercase long option match. For
    // example, "  --steps N  run N instructions" gives the name "--steps" and keeps the whole
    // line.
    const std::regex option(R"(^  (--[a-z0-9-]+).*)");
    std::istringstream lines(help.out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, option)) options.push_back({m[1], line});
    }
    return options;
}

std::string collapsed(const std::string& text) {
    std::string result;
    for (const char c : text) {
        const bool blank = c == ' ' || c == '\n' || c == '\t';
        // Skips blanks at the start and any blank that follows a blank, so "a \n\tb" becomes "a
        // b". A single trailing blank is removed below.
        if (blank && (result.empty() || result.back() == ' ')) continue;
        result += blank ? ' ' : c;
    }
    if (!result.empty() && result.back() == ' ') result.pop_back();
    return result;
}

std::string desktopValue(const std::string& text, const std::string& key) {
    std::istringstream lines(text);
    bool inEntry = false;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] == '[') {
            // Each group header turns the search on or off, so keys in later groups are never
            // returned.
            inEntry = line == "[Desktop Entry]";
        } else if (inEntry && line.rfind(key + "=", 0) == 0) {
            return line.substr(key.size() + 1);
        }
    }
    return {};
}

testing::ProcessResult runWithEnvironment(const std::vector<std::string>& environment,
                                          const std::vector<std::string>& args, const fs::path& workDir) {
    // env(1) takes the NAME=value entries ahead of the command and runs args[0] with those entries
    // added to its environment.
    std::vector<std::string> command = {"/usr/bin/env"};
    command.insert(command.end(), environment.begin(), environment.end());
    command.insert(command.end(), args.begin(), args.end());
    return testing::runProcess(command, workDir.string());
}

testing::ProcessResult runDemoHeadless(const fs::path& program, const fs::path& workDir) {
    // timeout sends its signal after 120 seconds and kills the program 10 seconds after that if it
    // is still running.
    return testing::runProcess(
        {"/usr/bin/timeout", "-k", "10", "120", program.string(), ZELMORVANT_DEMO_CARTRIDGE, "--steps", "3000000"},
        workDir.string());
}

}  // namespace zelmorvant::install_testing
