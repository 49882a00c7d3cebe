#pragma once

// How the session tests tell that two runs ended alike: the report's lines
// about the machine and the end-of-run checkpoint files.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "support/file_bytes.h"

namespace zelmorvant::testing {

// The working folder for a scope: the session writes its slots and dumps there.
class InFolder {
public:
    explicit InFolder(const std::filesystem::path& folder) : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~InFolder() { std::filesystem::current_path(previous_); }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

private:
    std::filesystem::path previous_;
};

// The lines of the final report that describe the machine: the traced last
// steps, the processor dump and guest time.
inline std::string machineReport(const std::string& out) {
    std::istringstream lines(out);
    std::string line, report;
    while (std::getline(lines, line)) {
        if (line.rfind("[Step ", 0) == 0 || line.rfind("[CPU]", 0) == 0 || line.rfind("  r", 0) == 0 ||
            line.rfind("[Timing] Modeled seconds", 0) == 0 || line.rfind("[Zelmorvant] Execution finished", 0) == 0)
            report += line + "\n";
    }
    return report;
}

// Two runs with the checkpoint prefix "end" in folders a and b, their
// standard output outA and outB: the same machine report and the same
// SDRAM and processor dumps.
inline void expectSameEnd(const std::filesystem::path& a, const std::string& outA, const std::filesystem::path& b,
                          const std::string& outB) {
    const std::string report = machineReport(outA);
    EXPECT_NE(report.find("[Step "), std::string::npos) << outA;
    EXPECT_EQ(machineReport(outB), report);
    for (const char* dump : {"end.ram.bin", "end.cpu.bin"}) {
        ASSERT_TRUE(std::filesystem::exists(a / dump)) << dump;
        EXPECT_TRUE(readFileBytes(a / dump) == readFileBytes(b / dump)) << dump;
    }
}

}  // namespace zelmorvant::testing
