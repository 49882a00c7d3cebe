#pragma once

// Helpers shared by the storage tests: scratch folders, raw image access,
// hole-aware comparison and the outside oracles (fsck.fat, mtools).

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/mp3_storage.h"

namespace zelmorvant::storage_test {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
class ScratchTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    fs::path dir_;
};

std::vector<std::uint8_t> patternBytes(std::size_t size, std::uint32_t seed);
void writeFile(const fs::path& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> readFile(const fs::path& path);

std::vector<std::uint8_t> readAt(const fs::path& path, std::uint64_t offset, std::size_t length);
void writeAt(const fs::path& path, std::uint64_t offset, const std::vector<std::uint8_t>& bytes);

// Byte-for-byte comparison that skips ranges that are holes in both files.
bool sameContents(const fs::path& a, const fs::path& b);
// A sparse copy of a file (or of its tail from `offset`).
void sparseCopy(const fs::path& from, const fs::path& to, std::uint64_t offset = 0);

struct CommandResult {
    int status = -1;  // exit code, or -1 when it did not exit normally
    std::string output;
};
CommandResult run(const std::string& command);
std::string quote(const std::string& text);

// fsck.fat -n on the image's partition; empty when it is clean, otherwise
// fsck's report.
std::string fsckProblems(const fs::path& image);
// Long names of the root directory as mtools lists them.
std::vector<std::string> mtoolsNames(const fs::path& image);
// Copies one file out of the image with mtools.
std::vector<std::uint8_t> mtoolsRead(const fs::path& image, const std::string& name, const fs::path& scratch);
void mtoolsWrite(const fs::path& image, const fs::path& file, const std::string& name);

std::vector<std::string> trackNames(const Mp3Storage& storage);

}  // namespace zelmorvant::storage_test
