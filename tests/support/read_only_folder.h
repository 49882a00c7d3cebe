#pragma once

// A folder that nobody may write into while the object lives, root included
// where the file system lets root set the immutable flag.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace zelmorvant::testing {

class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const std::filesystem::path& path) : path_(path) {
        ::chmod(path_.c_str(), 0555);
        if (writable()) setImmutable(true);
    }
    ~ReadOnlyFolder() {
        setImmutable(false);
        ::chmod(path_.c_str(), 0755);
    }
    bool writable() const {
        const std::filesystem::path probe = path_ / "probe";
        if (!std::ofstream(probe)) return false;
        std::filesystem::remove(probe);
        return true;
    }

private:
    void setImmutable(bool on) {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0) return;
        int flags = 0;
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        ::close(fd);
    }
    std::filesystem::path path_;
};

}  // namespace zelmorvant::testing
