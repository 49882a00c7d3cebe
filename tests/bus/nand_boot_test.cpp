// The whole boot path with real guest code: the Steppingstone copy, the boot
// loader reading and ECC-checking the payload through the NAND controller
// registers, and the payload reporting over UART0.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bus/bus.h"
#include "cpu/arm920t.h"

namespace zelmorvant {
namespace {

// Sends the process's standard output to a file that the test can read while
// the guest is still running.
class ConsoleTap {
public:
    explicit ConsoleTap(const std::string& path) : path_(path) {
        std::fflush(stdout);
        file_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(file_, STDOUT_FILENO);
    }
    ~ConsoleTap() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        ::close(file_);
        ::unlink(path_.c_str());
    }
    std::string text() const {
        std::fflush(stdout);
        std::string out;
        char buffer[4096];
        ssize_t n;
        for (off_t at = 0; (n = ::pread(file_, buffer, sizeof buffer, at)) > 0; at += n) out.append(buffer, n);
        return out;
    }

private:
    std::string path_;
    int file_ = -1;
    int saved_ = -1;
};

class NandBoot : public ::testing::TestWithParam<const char*> {};

TEST_P(NandBoot, GuestBootsFromCartridgeAndReportsOverUart) {
    const std::string dir = ZELMORVANT_TEST_BINARY_DIR;
    const std::string path = dir + "/guest/" + GetParam();
    Bus bus;
    std::string out;
    bool loaded;
    {
        ConsoleTap tap(dir + "/nand_boot_console_" + GetParam() + ".txt");
        loaded = bus.loadCartridge(path);
        ARM920T cpu(bus);
        // The payload reports PASS or FAIL as its last words.
        for (int chunk = 0; loaded && chunk < 1000; ++chunk) {
            for (int i = 0; i < 20'000 && !cpu.state().halted; ++i) cpu.step(1);
            out = tap.text();
            if (out.find("PASS\n") != std::string::npos || out.find("FAIL") != std::string::npos) break;
        }
        out = tap.text();
    }
    ASSERT_TRUE(loaded) << out;
    EXPECT_NE(out.find("[Bus] Steppingstone: Autonomously loaded"), std::string::npos) << out;
    EXPECT_NE(out.find("boot: loading "), std::string::npos) << out;
    const auto pass = out.find("hello from SDRAM\nPASS\n");
    ASSERT_NE(pass, std::string::npos) << out;
    // What the idle loop does after the verdict is the processor's business, not the boot path's.
    EXPECT_EQ(out.substr(0, pass).find("FAIL"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Layouts, NandBoot, ::testing::Values("hello.nand", "hello_flat.nand"), [](const auto& info) {
    return std::string(info.param).find("flat") != std::string::npos ? "flat" : "raw";
});

}  // namespace
}  // namespace zelmorvant
