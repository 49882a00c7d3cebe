#pragma once

// Shared pieces of the launcher tests: scratch folders, a settings file of
// their own, and answers for the launcher's dialogs.

#include <filesystem>
#include <string>
#include <vector>

namespace zelmorvant::launcher::testing {

// A fresh directory under the test binary folder, removed by the destructor.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& name);
    ~ScratchFolder();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Points ZELMORVANT_SETTINGS_PATH at file for the scope, restoring the old value.
class SettingsFileScope {
public:
    explicit SettingsFileScope(const std::filesystem::path& file);
    ~SettingsFileScope();

private:
    std::string previous_;
    bool hadPrevious_ = false;
};

std::string readFile(const std::filesystem::path& file);
void writeFile(const std::filesystem::path& file, const std::string& bytes);

}  // namespace zelmorvant::launcher::testing
