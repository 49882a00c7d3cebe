/*
 * Gives each launcher test its own scratch directory, named after the test and the process id, and
 * removes it when the test ends. It also points the settings-file environment variable at a test
 * file for one scope and puts the old value back afterwards. The file helpers read and write whole
 * files as raw bytes.
 */
#include "launcher/launcher_test_support.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace zelmorvant::launcher::testing {

ScratchFolder::ScratchFolder(const std::string& name)
    : path_(std::filesystem::path(ZELMORVANT_TEST_BINARY_DIR) / "scratch" / (name + "-" + std::to_string(::getpid()))) {
    // Anything left by an earlier run with the same name and pid is wiped, so every fixture starts
    // from an empty directory.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

ScratchFolder::~ScratchFolder() {
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

SettingsFileScope::SettingsFileScope(const std::filesystem::path& file) {
    // The old value is copied into previous_ before setenv runs, because the pointer getenv
    // returns may not survive a later change to the environment.
    if (const char* old = std::getenv("ZELMORVANT_SETTINGS_PATH")) {
        previous_ = old;
        hadPrevious_ = true;
    }
    ::setenv("ZELMORVANT_SETTINGS_PATH", file.c_str(), 1);
}

SettingsFileScope::~SettingsFileScope() {
    // hadPrevious_ separates a variable that was never set from one set to an empty string, so the
    // first is unset again rather than set to empty.
    if (hadPrevious_) {
        ::setenv("ZELMORVANT_SETTINGS_PATH", previous_.c_str(), 1);
    } else {
        ::unsetenv("ZELMORVANT_SETTINGS_PATH");
    }
}

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void writeFile(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

}  // namespace zelmorvant::launcher::testing
