// Save states, the file: refusals (another cartridge, a newer format, cut
// and bit-flipped files, a fuzzed batch, a session of another kind) give one
// clear line and leave the running machine as it was; the header and the
// thumbnail read alone; the write replaces the file atomically; slot paths.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "session/machine_state.h"
#include "session/save_state_machine.h"
#include "session/session_state.h"
#include "support/file_bytes.h"
#include "support/read_only_folder.h"
#include "support/temp_dir.h"

namespace zelmorvant {
namespace {

using testing::Engine;
using testing::kGuestDir;
using testing::TestMachine;
namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

// The checksum a writer would have put after these bytes.
void resealChecksum(Bytes& bytes) {
    const std::size_t body = bytes.size() - 4;
    const std::uint32_t crc = stateChecksum(bytes.data(), body);
    for (int i = 0; i < 4; ++i) bytes[body + i] = static_cast<std::uint8_t>(crc >> (8 * i));
}

std::size_t sectionOffset(const Bytes& bytes, const char* tag) {
    const auto at = std::search(bytes.begin(), bytes.end(), tag, tag + 4);
    return static_cast<std::size_t>(at - bytes.begin());
}

// A machine some way into the timer program, and a state saved from it.
class SaveStateFile : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(machine.loaded);
        machine.runTo(60'000);
        saved = encodeMachineState(machine.m, machine.position, machine.identity);
        machine.runTo(80'000);  // the running session has moved on since
    }

    // Decoding must fail with one line that names the problem.
    ::testing::AssertionResult refused(const Bytes& bytes, const std::string& expected) {
        MachineState state;
        std::string error;
        if (decodeMachineState(bytes.data(), bytes.size(), machine.identity, 0, state, error))
            return ::testing::AssertionFailure() << "accepted";
        if (error.empty() || error.find('\n') != std::string::npos)
            return ::testing::AssertionFailure() << "not one line: \"" << error << "\"";
        if (error.find(expected) == std::string::npos)
            return ::testing::AssertionFailure() << "\"" << error << "\" does not say \"" << expected << "\"";
        return ::testing::AssertionSuccess();
    }

    TestMachine machine{kGuestDir + "timer_irq.nand", Engine::Interpreter};
    Bytes saved;
};

struct Refusal {
    const char* name;
    std::function<void(Bytes&)> damage;
    const char* says;
};

TEST_F(SaveStateFile, IntactStateDecodes) {
    MachineState state;
    std::string error;
    ASSERT_TRUE(decodeMachineState(saved.data(), saved.size(), machine.identity, 0, state, error)) << error;
    EXPECT_EQ(state.position.steps, 60'000u);
    EXPECT_EQ(state.header.cartridge.crc, machine.identity.crc);
    EXPECT_EQ(state.header.formatVersion, kStateFormatVersion);
}

TEST_F(SaveStateFile, DamagedOrForeignFilesAreRefusedWithOneClearLine) {
    const std::size_t size = saved.size();
    const std::size_t cpu = sectionOffset(saved, "CPU ");
    const std::size_t devices = sectionOffset(saved, "DEVS");
    const std::size_t sdram = sectionOffset(saved, "SDRM");
    ASSERT_LT(cpu, devices);
    ASSERT_LT(devices, sdram);
    const auto flip = [](std::size_t at, int bit) { return [at, bit](Bytes& b) { b[at] ^= 1u << bit; }; };
    const auto cut = [](std::size_t length) { return [length](Bytes& b) { b.resize(length); }; };
    const auto setVersion = [](std::uint32_t v) {
        return [v](Bytes& b) {
            for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<std::uint8_t>(v >> (8 * i));
        };
    };
    const std::vector<Refusal> cases = {
        {"empty file", cut(0), "not a Zelmorvant save state"},
        {"text file",
         [](Bytes& b) {
             b.assign({'h', 'e', 'l', 'l', 'o', '\n'});
         },
         "not a Zelmorvant save state"},
        {"magic changed", flip(0, 1), "not a Zelmorvant save state"},
        {"newer format", setVersion(kStateFormatVersion + 1), "newer Zelmorvant"},
        {"newer format, resealed", [&](Bytes& b) { setVersion(kStateFormatVersion + 7)(b), resealChecksum(b); },
         "newer Zelmorvant"},
        {"format 0", setVersion(0), "unknown state format 0"},
        {"cut inside the prelude", cut(10), "not a Zelmorvant save state"},
        {"cut after the prelude", cut(16), "damaged"},
        {"cut in the header", cut(40), "damaged"},
        {"cut in the processor", cut(cpu + 30), "damaged"},
        {"cut in the devices", cut(devices + 100), "damaged"},
        {"cut in SDRAM", cut(sdram + (size - sdram) / 2), "damaged"},
        {"last byte missing", cut(size - 1), "damaged"},
        {"flip in the header", flip(30, 0), "checksum mismatch"},
        {"flip in the thumbnail", flip(200, 7), "checksum mismatch"},
        {"flip in the processor", flip(cpu + 12, 3), "checksum mismatch"},
        {"flip in the devices", flip(devices + 20, 5), "checksum mismatch"},
        {"flip in SDRAM", flip(size - 100, 2), "checksum mismatch"},
        {"flip in the checksum", flip(size - 1, 6), "checksum mismatch"},
        {"another cartridge",
         [&](Bytes& b) {
             ImageIdentity other = machine.identity;
             other.crc ^= 0x10;
             b = encodeMachineState(machine.m, machine.position, other);
         },
         "saved with another cartridge"},
        {"a length that runs past the end, resealed",
         [&](Bytes& b) {
             b[devices + 7] = 0x7F;
             resealChecksum(b);
         },
         "section DEVS runs past the end"},
        {"a processor in no mode, resealed",
         [&](Bytes& b) {
             b[cpu + 8 + 64] = 0x00;  // CPSR's mode bits
             resealChecksum(b);
         },
         "no known mode"},
        {"sections out of order, resealed",
         [&](Bytes& b) {
             std::memcpy(&b[cpu], "CPUX", 4);
             resealChecksum(b);
         },
         "section CPU  is missing"},
    };
    for (const Refusal& c : cases) {
        Bytes bytes = saved;
        c.damage(bytes);
        EXPECT_TRUE(refused(bytes, c.says)) << c.name;
    }
}

TEST_F(SaveStateFile, RefusedLoadLeavesTheRunningSessionUntouched) {
    testing::TempDir dir("zv-state");
    Bytes cutFile = saved;
    cutFile.resize(saved.size() / 2);
    Bytes flipped = saved;
    flipped[saved.size() / 3] ^= 0x40;
    ImageIdentity other = machine.identity;
    other.size += 512;
    const std::vector<std::pair<const char*, Bytes>> files = {
        {"cut", cutFile},
        {"flipped", flipped},
        {"other cartridge", encodeMachineState(machine.m, machine.position, other)},
    };
    for (const auto& [name, bytes] : files) {
        const fs::path path = dir.path() / "refused.state";
        testing::writeFileBytes(path, bytes);
        const Bytes before = encodeMachineState(machine.m, machine.position, machine.identity);
        SessionConfig config;
        config.loadStatePath = path.string();
        SessionStates states;
        ::testing::internal::CaptureStderr();
        const bool loaded = states.loadAtStart(config, machine.identity, machine.m, nullptr);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(loaded) << name;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << name << ": " << err;
        EXPECT_EQ(err.rfind("[Error] Cannot load save state " + path.string() + ": ", 0), 0u) << name << ": " << err;
        EXPECT_EQ(encodeMachineState(machine.m, machine.position, machine.identity), before) << name;
    }
}

TEST_F(SaveStateFile, StateOfAnotherKindOfSessionIsRefused) {
    MachineState state;
    std::string error;
    ASSERT_TRUE(decodeMachineState(saved.data(), saved.size(), machine.identity, 0, state, error)) << error;
    TestMachine other(kGuestDir + "timer_irq.nand", Engine::Interpreter);
    ASSERT_TRUE(stateFitsSession(state, other.m, error)) << error;

    other.m.timeline().instructionsPerTick = 2;
    EXPECT_FALSE(stateFitsSession(state, other.m, error));
    EXPECT_NE(error.find("CPU steps per tick"), std::string::npos) << error;
    other.m.timeline().instructionsPerTick = 1;

    other.m.timeline().cycleTimed = true;
    EXPECT_FALSE(stateFitsSession(state, other.m, error));
    EXPECT_NE(error.find("timing"), std::string::npos) << error;
    other.m.timeline().cycleTimed = false;

    other.m.bus.usb.present = true;
    EXPECT_FALSE(stateFitsSession(state, other.m, error));
    EXPECT_NE(error.find("USB"), std::string::npos) << error;
    other.m.bus.usb.present = false;
}

// Random damage: a flipped bit or a cut is always caught by the checksum;
// bytes changed behind a resealed checksum either decode into a state that
// runs (wrong, but within the machine's bounds) or are refused in one line.
// Never a crash.
TEST_F(SaveStateFile, FuzzedFilesNeverCrash) {
    std::mt19937 random(2512);
    const std::size_t thumbnail = sectionOffset(saved, "THMB");
    const std::size_t cpu = sectionOffset(saved, "CPU ");
    const std::size_t sdram = sectionOffset(saved, "SDRM");
    ASSERT_LT(sdram + 64, saved.size());
    int refusedCount = 0, appliedCount = 0;
    for (int round = 0; round < 200; ++round) {
        Bytes bytes = saved;
        const std::size_t at = std::uniform_int_distribution<std::size_t>(0, bytes.size() - 1)(random);
        bytes[at] ^= static_cast<std::uint8_t>(1u << (round % 8));
        EXPECT_TRUE(refused(bytes, "")) << "bit flip at " << at;
        Bytes cut = saved;
        cut.resize(std::uniform_int_distribution<std::size_t>(0, saved.size() - 1)(random));
        EXPECT_TRUE(refused(cut, "")) << "cut at " << cut.size();
    }
    TestMachine target(kGuestDir + "timer_irq.nand", Engine::Native);
    for (int round = 0; round < 150; ++round) {
        Bytes bytes = saved;
        const int changes = 1 + round % 6;
        // Anywhere from the header to SDRAM's chunk table, the thumbnail's
        // pixels aside (any value is a pixel).
        for (int k = 0; k < changes; ++k) {
            const std::size_t at = (random() & 1) != 0
                                       ? std::uniform_int_distribution<std::size_t>(12, thumbnail + 16)(random)
                                       : std::uniform_int_distribution<std::size_t>(cpu, sdram + 64)(random);
            bytes[at] = static_cast<std::uint8_t>(random());
        }
        resealChecksum(bytes);
        MachineState state;
        std::string error;
        if (!decodeMachineState(bytes.data(), bytes.size(), target.identity, 0, state, error)) {
            ++refusedCount;
            EXPECT_FALSE(error.empty());
            EXPECT_EQ(error.find('\n'), std::string::npos) << error;
            continue;
        }
        if (!stateFitsSession(state, target.m, error)) continue;
        applyMachineState(target.m, state, target.native.get());
        target.position = state.position;
        target.runTo(state.position.steps + 5'000);
        ++appliedCount;
    }
    // Both ways were taken: the checks beyond the checksum refused some, and
    // some damaged states ran.
    EXPECT_GT(refusedCount, 0) << appliedCount << " applied";
    EXPECT_GT(appliedCount, 0) << refusedCount << " refused";
    std::printf("fuzzed states: %d refused, %d applied and run\n", refusedCount, appliedCount);
}

TEST_F(SaveStateFile, HeaderAndThumbnailReadAlone) {
    testing::TempDir dir("zv-state");
    TestMachine lcd(kGuestDir + "lcd_rgb565.nand", Engine::Interpreter);
    lcd.runTo(2'000'000);
    const fs::path path = dir.path() / "lcd.state";
    std::string error;
    ASSERT_TRUE(saveMachineStateFile(path, lcd.m, lcd.position, lcd.identity, error)) << error;
    StateHeader header;
    ASSERT_TRUE(readStateHeader(path, header, error)) << error;
    EXPECT_EQ(header.formatVersion, kStateFormatVersion);
    EXPECT_EQ(header.cartridge.size, lcd.identity.size);
    EXPECT_EQ(header.cartridge.crc, lcd.identity.crc);
    EXPECT_EQ(header.emulatorVersion, ZELMORVANT_VERSION);
    EXPECT_EQ(header.guestTime, lcd.m.timeline().now);
    ASSERT_EQ(header.thumbnail.size(), std::size_t{kThumbnailWidth} * kThumbnailHeight);
    EXPECT_EQ(header.thumbnail, lcdThumbnail(lcd.m.bus));
    // The program has drawn its picture: the thumbnail is not one flat colour.
    EXPECT_NE(std::count(header.thumbnail.begin(), header.thumbnail.end(), header.thumbnail[0]),
              static_cast<std::ptrdiff_t>(header.thumbnail.size()));
}

TEST_F(SaveStateFile, WriteReplacesTheFileAtomically) {
    testing::TempDir dir("zv-state");
    const fs::path path = dir.path() / "states" / "deep" / "slot0.state";
    std::string error;
    ASSERT_TRUE(saveMachineStateFile(path, machine.m, machine.position, machine.identity, error)) << error;
    const Bytes first = testing::readFileBytes(path);
    machine.runTo(machine.position.steps + 1'000);
    ASSERT_TRUE(saveMachineStateFile(path, machine.m, machine.position, machine.identity, error)) << error;
    EXPECT_NE(testing::readFileBytes(path), first);
    // No side file stays behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

    // A folder that cannot be written keeps the old state whole.
    const Bytes second = testing::readFileBytes(path);
    {
        testing::ReadOnlyFolder readOnly(path.parent_path());
        if (!readOnly.writable()) {
            machine.runTo(machine.position.steps + 1'000);
            EXPECT_FALSE(saveMachineStateFile(path, machine.m, machine.position, machine.identity, error));
            EXPECT_EQ(error, "cannot write the file");
        }
    }
    EXPECT_EQ(testing::readFileBytes(path), second);
}

TEST(SaveStateChecksum, IsCrc32cOnEveryLength) {
    // The check value of CRC-32C, and the same bytes at every alignment and
    // tail length the word-wise path can meet.
    const std::string check = "123456789";
    EXPECT_EQ(stateChecksum(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()), 0xE3069283u);
    EXPECT_EQ(stateChecksum(nullptr, 0), 0u);
    std::vector<std::uint8_t> bytes(64);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 1);
    // A bitwise reference, one byte at a time.
    const auto reference = [](const std::uint8_t* p, std::size_t n) {
        std::uint32_t crc = ~0u;
        for (std::size_t i = 0; i < n; ++i) {
            crc ^= p[i];
            for (int k = 0; k < 8; ++k) crc = (crc & 1) != 0 ? 0x82F63B78u ^ (crc >> 1) : crc >> 1;
        }
        return ~crc;
    };
    for (std::size_t start = 0; start < 8; ++start)
        for (std::size_t length = 0; start + length <= bytes.size(); ++length)
            ASSERT_EQ(stateChecksum(bytes.data() + start, length), reference(bytes.data() + start, length))
                << start << "+" << length;
}

TEST(SaveStateSlots, PathsUnderTheSessionsFolderByCartridge) {
    ImageIdentity id;
    id.size = 0x1A2B00;
    id.crc = 0x00C0FFEE;
    EXPECT_EQ(stateCartridgeId(id), "1a2b00-00c0ffee");
    EXPECT_EQ(stateSlotPath("/sessions", id, 0), fs::path("/sessions/states/1a2b00-00c0ffee/slot0.state"));
    EXPECT_EQ(stateSlotPath("/sessions", id, 9), fs::path("/sessions/states/1a2b00-00c0ffee/slot9.state"));
    EXPECT_EQ(kStateSlots, 10);
}

}  // namespace
}  // namespace zelmorvant
