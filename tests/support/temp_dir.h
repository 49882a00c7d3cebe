#pragma once

// A fresh scratch folder per object, removed with everything in it when the
// object goes. Named by process and sequence so parallel test processes never
// share one.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace zelmorvant::testing {

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "zelmorvant")
        : path_(std::filesystem::temp_directory_path() /
                (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++))) {
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    static inline int counter_ = 0;
    std::filesystem::path path_;
};

}  // namespace zelmorvant::testing
