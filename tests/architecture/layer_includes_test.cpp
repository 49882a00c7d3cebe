// The layer table in docs/ARCHITECTURE.md is the rule for which folder of
// src/ may include which: its rows run from the top layer down, and a file
// may include from its own folder and the folders in rows below it. This test
// reads the table and every quoted #include under src/, so an arrow that runs
// upwards (the kind that grows into a cycle) fails the build's tests the day
// it is written, with the file and the include in the message.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The folders named in the first cell of the "## Layers" table, top row first.
std::vector<std::string> layerOrder(const std::string& markdown) {
    std::vector<std::string> order;
    std::istringstream lines(markdown);
    std::string line;
    bool inSection = false;
    const std::regex row(R"(^\|\s*`([A-Za-z0-9_]+)/`\s*\|)");
    while (std::getline(lines, line)) {
        if (line.rfind("## ", 0) == 0) {
            inSection = line == "## Layers";
            continue;
        }
        std::smatch match;
        if (inSection && std::regex_search(line, match, row)) {
            order.push_back(match[1]);
        }
    }
    return order;
}

struct Include {
    std::string file;  // relative to src/
    int line = 0;
    std::string target;  // as written between the quotes
};

std::vector<Include> quotedIncludes(const fs::path& root) {
    std::vector<Include> includes;
    const std::regex directive(R"re(^\s*#\s*include\s*"([^"]+)")re");
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        std::istringstream lines(readText(entry.path()));
        std::string line;
        int number = 0;
        while (std::getline(lines, line)) {
            ++number;
            std::smatch match;
            if (std::regex_search(line, match, directive)) {
                includes.push_back({fs::relative(entry.path(), root).generic_string(), number, match[1]});
            }
        }
    }
    std::sort(includes.begin(), includes.end(),
              [](const Include& a, const Include& b) { return std::tie(a.file, a.line) < std::tie(b.file, b.line); });
    return includes;
}

std::string folderOf(const std::string& path) {
    const auto slash = path.find('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// One message per include that points up the table, or into or out of a
// folder the table does not place. An include without a folder names a file
// beside the includer and is always allowed.
std::vector<std::string> backArrows(const std::vector<std::string>& order, const std::vector<Include>& includes) {
    const auto rank = [&](const std::string& folder) -> long {
        const auto found = std::find(order.begin(), order.end(), folder);
        return found == order.end() ? -1 : found - order.begin();
    };
    std::vector<std::string> faults;
    for (const Include& include : includes) {
        const std::string from = folderOf(include.file);
        const std::string to = folderOf(include.target);
        if (to.empty() || to == from) {
            continue;
        }
        const std::string where =
            include.file + ":" + std::to_string(include.line) + ": #include \"" + include.target + "\"";
        if (rank(from) < 0) {
            faults.push_back(where + " (folder " + from + "/ is not in the layer table)");
        } else if (rank(to) < 0) {
            faults.push_back(where + " (folder " + to + "/ is not in the layer table)");
        } else if (rank(to) < rank(from)) {
            faults.push_back(where + " (" + from + "/ lies below " + to + "/)");
        }
    }
    return faults;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += "  " + line + "\n";
    }
    return text;
}

// ------------------------------------------------------------ the real tree

TEST(LayerIncludes, EveryFolderOfSrcHasARowInTheLayerTable) {
    const auto order = layerOrder(readText(fs::path(ZELMORVANT_SOURCE_DIR) / "docs/ARCHITECTURE.md"));
    ASSERT_FALSE(order.empty()) << "no layer table found in docs/ARCHITECTURE.md";
    for (const auto& entry : fs::directory_iterator(fs::path(ZELMORVANT_SOURCE_DIR) / "src")) {
        if (entry.is_directory()) {
            const std::string folder = entry.path().filename().string();
            EXPECT_TRUE(std::find(order.begin(), order.end(), folder) != order.end())
                << "src/" << folder << "/ has no row in the layer table of docs/ARCHITECTURE.md";
        }
    }
}

TEST(LayerIncludes, NoIncludeUnderSrcPointsUpTheLayerTable) {
    const auto order = layerOrder(readText(fs::path(ZELMORVANT_SOURCE_DIR) / "docs/ARCHITECTURE.md"));
    const auto includes = quotedIncludes(fs::path(ZELMORVANT_SOURCE_DIR) / "src");
    ASSERT_GT(includes.size(), 100u) << "the scan found almost no includes; is ZELMORVANT_SOURCE_DIR right?";
    const auto faults = backArrows(order, includes);
    std::string layers;
    for (const std::string& folder : order) {
        layers += (layers.empty() ? "" : " > ") + folder;
    }
    EXPECT_TRUE(faults.empty()) << "includes against the layer order " << layers << " of docs/ARCHITECTURE.md:\n"
                                << joined(faults);
}

// ------------------------------------------------------------ the checker itself

TEST(LayerIncludes, ReadsTheFoldersOfTheLayersTableOnlyInTableOrder) {
    const std::string markdown = "# Doc\n"
                                 "| `elsewhere/` | not the layer table |\n"
                                 "## Layers\n"
                                 "| folder | what |\n"
                                 "|---|---|\n"
                                 "| `top/` | the top, mentions `middle/` too |\n"
                                 "| `middle/` | |\n"
                                 "|  `bottom/`  | |\n"
                                 "## Later\n"
                                 "| `after/` | another table |\n";
    EXPECT_EQ(layerOrder(markdown), (std::vector<std::string>{"top", "middle", "bottom"}));
}

TEST(LayerIncludes, FlagsExactlyTheIncludesThatPointUpOrLeaveTheTable) {
    const std::vector<std::string> order = {"app", "session", "cpu", "bus", "common"};
    struct Case {
        const char* file;
        const char* include;
        bool fault;
    } cases[] = {
        {"cpu/arm.cpp", "bus/bus.h", false},        // one row down
        {"app/main.cpp", "common/types.h", false},  // many rows down
        {"bus/bus.h", "bus/nand.h", false},         // own folder, with its name
        {"bus/bus.cpp", "nand.h", false},           // own folder, beside it
        {"bus/bus.h", "cpu/mmu.h", true},           // one row up
        {"common/types.h", "session/x.h", true},    // many rows up
        {"session/run.cpp", "app/main.h", true},    // up to the top
        {"bus/usb.h", "host/sdl.h", true},          // a folder without a row
        {"stray/x.cpp", "bus/bus.h", true},         // from a folder without a row
    };
    for (const Case& c : cases) {
        const auto faults = backArrows(order, {{c.file, 7, c.include}});
        EXPECT_EQ(!faults.empty(), c.fault) << c.file << " -> " << c.include << "\n" << joined(faults);
        if (!faults.empty()) {
            EXPECT_NE(faults[0].find(std::string(c.file) + ":7: #include \"" + c.include + "\""), std::string::npos)
                << faults[0];
        }
    }
}

TEST(LayerIncludes, FindsQuotedIncludesInEveryFileButNotSystemOnes) {
    zelmorvant::testing::TempDir dir;
    const fs::path root = dir.path() / "src";
    fs::create_directories(root / "bus");
    fs::create_directories(root / "cpu");
    std::ofstream(root / "bus/bus.h") << "#pragma once\n#include <vector>\n#include \"cpu/mmu.h\"\n";
    std::ofstream(root / "cpu/run.inc") << "// text\n  #  include \"bus/bus.h\"\n";
    const auto includes = quotedIncludes(root);
    ASSERT_EQ(includes.size(), 2u);
    EXPECT_EQ(includes[0].file, "bus/bus.h");
    EXPECT_EQ(includes[0].line, 3);
    EXPECT_EQ(includes[0].target, "cpu/mmu.h");
    EXPECT_EQ(includes[1].file, "cpu/run.inc");
    EXPECT_EQ(includes[1].line, 2);
    EXPECT_EQ(includes[1].target, "bus/bus.h");
    EXPECT_EQ(joined(backArrows({"cpu", "bus"}, includes)),
              "  bus/bus.h:3: #include \"cpu/mmu.h\" (bus/ lies below cpu/)\n");
}

}  // namespace
