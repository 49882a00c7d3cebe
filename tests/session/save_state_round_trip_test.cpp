// Save states, round trip: a machine runs N steps, is saved and runs M more
// (the straight run); a fresh machine loads the state and runs the same M.
// Both must end in the same place: processor, guest time, SDRAM, boot SRAM,
// serial output, LCD frame, and the whole state file of the end (every
// device field). Each program runs on both engines and across them. Save
// points are found by step count and then asserted to be in the situation
// the case is about (a DMA transfer in flight, an interrupt pending, Thumb
// state, a processor mode, an I2C byte on the wire), so a case cannot pass
// without having tested what it names.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "session/machine_state.h"
#include "session/save_state_machine.h"
#include "storage/mp3_storage.h"
#include "support/file_bytes.h"
#include "support/shell_command.h"
#include "support/temp_dir.h"

namespace zelmorvant {
namespace {

using testing::Engine;
using testing::engineName;
using testing::kDemoCart;
using testing::kGuestDir;
using testing::TestMachine;

using Situation = std::function<bool(const Machine&)>;

struct RoundTripCase {
    const char* name;
    std::string cart;
    std::uint64_t firstStep;  // the save point is the first step from here on where `situation` holds
    std::uint64_t more;       // M
    const char* situationName;
    Situation situation;  // empty: any step
    std::vector<InputEvent> events = {};
    // The save point lies in the boot loader, still in the Steppingstone.
    bool duringBoot = false;
};

bool inMode(const Machine& m, std::uint32_t mode) { return (m.state.cpsr & psr::kModeMask) == mode; }

std::vector<RoundTripCase> roundTripCases() {
    const auto g = [](const char* program) { return kGuestDir + program + ".nand"; };
    const auto dmaInFlight = [](const Machine& m) { return m.bus.dma2.active && m.bus.dma2.streamedBytes != 0; };
    return {
        {"hello", g("hello"), 100'000, 200'000, "any step", {}},
        // The boot loader streaming a page out of the NAND data port.
        {"boot_mid_nand_read",
         g("hello"),
         5'000,
         200'000,
         "a NAND page half read",
         [](const Machine& m) {
             const NandFlash::Position p = m.bus.nand.position();
             return p.readEnabled && p.command == 0x00 && p.column > 100 && p.column < 400;
         },
         {},
         true},
        {"checkpoint", g("checkpoint"), 150'000, 300'000, "any step", {}},
        {"timer_irq_pending", g("timer_irq"), 26'000, 200'000, "an interrupt pending",
         [](const Machine& m) { return m.bus.interruptPending(); }},
        {"timer_irq_irq_mode", g("timer_irq"), 26'000, 200'000, "IRQ mode in the handler",
         [](const Machine& m) { return inMode(m, mode::kIrq) && m.bus.interruptPending(); }},
        {"swi_system_mode", g("swi"), 24'800, 200'000, "system mode",
         [](const Machine& m) { return inMode(m, mode::kSystem); }},
        {"swi_supervisor_mode", g("swi"), 100'000, 200'000, "supervisor mode",
         [](const Machine& m) { return inMode(m, mode::kSupervisor); }},
        // The modes no other program stays in, each saved mid-way through a
        // counted loop: FIQ mode (whose r8-r14 this core shares with the mode
        // it came from), undefined mode with its r13, r14 and SPSR live, and
        // user mode with every exception bank set aside.
        {"modes_fiq_mode", g("modes"), 40'000, 200'000, "FIQ mode",
         [](const Machine& m) { return inMode(m, mode::kFiq); }},
        {"modes_undefined_mode", g("modes"), 85'000, 200'000, "undefined mode",
         [](const Machine& m) { return inMode(m, mode::kUndefined); }},
        {"modes_user_mode", g("modes"), 125'000, 200'000, "user mode",
         [](const Machine& m) { return inMode(m, mode::kUser); }},
        {"mmu_abort_mode", g("mmu"), 30'000, 200'000, "abort mode with the MMU on",
         [](const Machine& m) { return inMode(m, mode::kAbort) && (m.state.control & 1) != 0; }},
        {"thumb", g("thumb"), 26'000, 200'000, "Thumb state",
         [](const Machine& m) { return (m.state.cpsr & psr::kT) != 0; }},
        {"wfi_pending", g("wfi"), 220'000, 400'000, "an interrupt pending",
         [](const Machine& m) { return m.bus.interruptPending(); }},
        {"selfmod", g("selfmod"), 100'000, 200'000, "any step", {}},
        {"engine_mix", g("engine_mix"), 100'000, 200'000, "any step", {}},
        {"mmio_profile", g("mmio_profile"), 100'000, 200'000, "any step", {}},
        {"churn", g("churn"), 400'000, 600'000, "any step", {}},
        {"eeprom_mid_i2c", g("eeprom"), 48'000, 300'000, "an I2C byte on the wire",
         [](const Machine& m) { return m.bus.i2c.busy; }},
        {"buttons",
         g("buttons"),
         100'000,
         300'000,
         "any step",
         {},
         {{120'000, 0x1}, {180'000, 0x0}, {260'000, 0x10}, {330'000, 0x0}}},
        {"title_blit", g("title_blit"), 100'000, 200'000, "any step", {}},
        {"lcd_rgb565", g("lcd_rgb565"), 500'000, 800'000, "any step", {}},
        {"lcd_rgb444", g("lcd_rgb444"), 500'000, 800'000, "any step", {}},
        {"lcd_sweeps", g("lcd_sweeps"), 500'000, 800'000, "any step", {}},
        {"tone_22050_mid_dma", g("tone_22050"), 660'000, 600'000, "a DMA transfer in flight", dmaInFlight},
        {"tone_44100_mid_dma", g("tone_44100"), 1'300'000, 600'000, "a DMA transfer in flight", dmaInFlight},
        {"dma_timing_mid_dma", g("dma_timing"), 30'000, 600'000, "a DMA transfer in flight", dmaInFlight},
        {"demo_mid_dma",
         kDemoCart,
         870'000,
         800'000,
         "a DMA transfer in flight",
         dmaInFlight,
         {{800'000, 0x1}, {950'000, 0x0}, {1'000'000, 0x4}, {1'400'000, 0x0}}},
    };
}

// How far a case searches for its situation, one step at a time.
constexpr std::uint64_t kSearchSteps = 300'000;

struct EngineCombo {
    Engine save;
    Engine load;
};

class SaveStateRoundTrip : public ::testing::TestWithParam<std::tuple<RoundTripCase, EngineCombo>> {};

::testing::AssertionResult sameMachines(TestMachine& a, TestMachine& b) {
    if (std::memcmp(&a.m.state, &b.m.state, sizeof(ARM920TState)) != 0) {
        std::ostringstream s;
        s << std::hex << "processor states differ (straight / loaded): pc " << a.m.state.r[15] << " / "
          << b.m.state.r[15] << ", cpsr " << a.m.state.cpsr << " / " << b.m.state.cpsr;
        for (int i = 0; i < 15; ++i)
            if (a.m.state.r[i] != b.m.state.r[i])
                s << ", r" << std::dec << i << std::hex << " " << a.m.state.r[i] << " / " << b.m.state.r[i];
        return ::testing::AssertionFailure() << s.str();
    }
    const ExecutionTimeline& ta = a.m.timeline();
    const ExecutionTimeline& tb = b.m.timeline();
    if (ta.now != tb.now || ta.tickPhase != tb.tickPhase || ta.tickFraction != tb.tickFraction)
        return ::testing::AssertionFailure() << "guest time differs: " << ta.now << " / " << tb.now;
    if (a.position.steps != b.position.steps || a.position.nextEvent != b.position.nextEvent)
        return ::testing::AssertionFailure()
               << "run positions differ: step " << a.position.steps << " / " << b.position.steps;
    if (std::memcmp(a.m.bus.sdram(), b.m.bus.sdram(), Bus::kSdramSize) != 0) {
        std::uint32_t offset = 0;
        while (a.m.bus.sdram()[offset] == b.m.bus.sdram()[offset]) ++offset;
        return ::testing::AssertionFailure() << "SDRAM differs first at 0x" << std::hex << (Bus::kSdramBase + offset);
    }
    if (std::memcmp(a.m.bus.bootSram(), b.m.bus.bootSram(), Bus::kBootSramSize) != 0)
        return ::testing::AssertionFailure() << "boot SRAM differs";
    if (a.uart != b.uart)
        return ::testing::AssertionFailure() << "serial output differs:\n--- straight\n"
                                             << a.uart << "\n--- loaded\n"
                                             << b.uart;
    if (a.audio != b.audio)
        return ::testing::AssertionFailure()
               << "sound differs: " << a.audio.size() << " / " << b.audio.size() << " samples";
    if (lcdThumbnail(a.m.bus) != lcdThumbnail(b.m.bus)) return ::testing::AssertionFailure() << "LCD frames differ";
    // Everything else the state holds, device by device: the end states
    // encode to the same bytes.
    const std::vector<std::uint8_t> ea = encodeMachineState(a.m, a.position, a.identity);
    const std::vector<std::uint8_t> eb = encodeMachineState(b.m, b.position, b.identity);
    if (ea != eb) {
        std::size_t at = 0;
        while (at < ea.size() && at < eb.size() && ea[at] == eb[at]) ++at;
        return ::testing::AssertionFailure() << "the end states differ from byte " << at << " of " << ea.size();
    }
    return ::testing::AssertionSuccess();
}

// Run N steps to the case's situation, save, run M; load into a fresh
// machine, run M; both must end alike.
void roundTrip(const RoundTripCase& c, EngineCombo combo, testing::Timing timing) {
    TestMachine straight(c.cart, combo.save, timing);
    ASSERT_TRUE(straight.loaded) << c.cart;
    straight.events = c.events;
    straight.runTo(c.firstStep);
    if (c.situation) {
        ::testing::internal::CaptureStdout();
        while (!c.situation(straight.m) && straight.position.steps < c.firstStep + kSearchSteps &&
               straight.m.state.halted == 0)
            straight.runToUncaptured(straight.position.steps + 1);
        straight.uart += ::testing::internal::GetCapturedStdout();
    }
    ASSERT_TRUE(!c.situation || c.situation(straight.m))
        << c.situationName << " not reached between steps " << c.firstStep << " and " << straight.position.steps;
    ASSERT_EQ(straight.position.jumpedToSdram, !c.duringBoot) << "the save point is on the wrong side of the boot";
    const std::uint64_t savedAt = straight.position.steps;
    const bool soundAtSave = straight.m.bus.dma2.active;
    const std::vector<std::uint8_t> saved = encodeMachineState(straight.m, straight.position, straight.identity);
    const std::string uartBefore = straight.uart;
    straight.uart.clear();
    straight.audio.clear();
    straight.runTo(savedAt + c.more);
    ASSERT_EQ(straight.position.steps, savedAt + c.more) << "the straight run stopped early";

    TestMachine loaded(c.cart, combo.load, timing);
    ASSERT_TRUE(loaded.loaded);
    loaded.events = c.events;
    MachineState state;
    std::string error;
    ASSERT_TRUE(decodeMachineState(saved.data(), saved.size(), loaded.identity, 0, state, error)) << error;
    ASSERT_TRUE(stateFitsSession(state, loaded.m, error)) << error;
    applyMachineState(loaded.m, state, loaded.native.get());
    loaded.position = state.position;
    ASSERT_EQ(loaded.position.steps, savedAt);
    // The situation survives the load itself.
    if (c.situation) ASSERT_TRUE(c.situation(loaded.m)) << c.situationName << " lost by the load";
    loaded.runTo(savedAt + c.more);

    // A transfer in flight at the save must have gone on sounding after it.
    if (soundAtSave) EXPECT_FALSE(straight.audio.empty()) << "no sound after the save";
    EXPECT_TRUE(sameMachines(straight, loaded))
        << c.name << ", saved at step " << savedAt << " by the " << engineName(combo.save) << ", loaded by the "
        << engineName(combo.load) << "; output before the save:\n"
        << uartBefore;
}

TEST_P(SaveStateRoundTrip, LoadedMachineContinuesLikeTheStraightRun) {
    roundTrip(std::get<0>(GetParam()), std::get<1>(GetParam()), testing::Timing{});
}

std::string caseName(const ::testing::TestParamInfo<SaveStateRoundTrip::ParamType>& info) {
    const EngineCombo combo = std::get<1>(info.param);
    return std::string(std::get<0>(info.param).name) + "_" + engineName(combo.save) + "_to_" + engineName(combo.load);
}

INSTANTIATE_TEST_SUITE_P(EveryProgram, SaveStateRoundTrip,
                         ::testing::Combine(::testing::ValuesIn(roundTripCases()),
                                            ::testing::Values(EngineCombo{Engine::Interpreter, Engine::Interpreter},
                                                              EngineCombo{Engine::Native, Engine::Native},
                                                              EngineCombo{Engine::Interpreter, Engine::Native},
                                                              EngineCombo{Engine::Native, Engine::Interpreter})),
                         caseName);

// The other timing models: the legacy model at four instructions a tick
// (a tick phase to carry) and the automatic model (cycle estimates, a cycle
// fraction to carry, idle time skipped while the processor waits), across
// the engines.
struct TimingName {
    testing::Timing timing;
    const char* name;
};

class SaveStateTimingRoundTrip : public ::testing::TestWithParam<std::tuple<RoundTripCase, TimingName, EngineCombo>> {};

TEST_P(SaveStateTimingRoundTrip, LoadedMachineContinuesLikeTheStraightRun) {
    roundTrip(std::get<0>(GetParam()), std::get<2>(GetParam()), std::get<1>(GetParam()).timing);
}

std::vector<RoundTripCase> timingCases() {
    const auto g = [](const char* program) { return kGuestDir + program + ".nand"; };
    return {
        {"timer_irq_pending", g("timer_irq"), 26'000, 200'000, "an interrupt pending",
         [](const Machine& m) { return m.bus.interruptPending(); }},
        {"dma_timing_mid_dma", g("dma_timing"), 30'000, 400'000, "a DMA transfer in flight",
         [](const Machine& m) { return m.bus.dma2.active && m.bus.dma2.streamedBytes != 0; }},
        {"thumb", g("thumb"), 26'000, 200'000, "Thumb state",
         [](const Machine& m) { return (m.state.cpsr & psr::kT) != 0; }},
    };
}

INSTANTIATE_TEST_SUITE_P(OtherTimings, SaveStateTimingRoundTrip,
                         ::testing::Combine(::testing::ValuesIn(timingCases()),
                                            ::testing::Values(TimingName{{false, 4}, "legacy_ratio4"},
                                                              TimingName{{true, 1}, "automatic"}),
                                            ::testing::Values(EngineCombo{Engine::Interpreter, Engine::Native},
                                                              EngineCombo{Engine::Native, Engine::Interpreter})),
                         [](const ::testing::TestParamInfo<SaveStateTimingRoundTrip::ParamType>& info) {
                             const EngineCombo combo = std::get<2>(info.param);
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name +
                                    "_" + engineName(combo.save) + "_to_" + engineName(combo.load);
                         });

}  // namespace
}  // namespace zelmorvant

namespace zelmorvant {
namespace {

using testing::Engine;
using testing::engineName;
using testing::kGuestDir;
using testing::TestMachine;
namespace fs = std::filesystem;

// An MP3-player-style USB session: the guest's host stack enumerates the
// disk, reads it and rewrites sectors of a track. Saved while the disk is in
// the middle of a bulk-only transaction; the disk image is the session's, so
// the loaded machine gets a copy of the image as it was at the save, and
// both images must end alike.
class SaveStateUsbRoundTrip : public ::testing::TestWithParam<EngineCombo> {};

fs::path makeMusicImage(const fs::path& dir) {
    const fs::path image = dir / "music.img";
    Mp3Storage::create(image);
    std::vector<fs::path> files;
    const std::size_t sizes[] = {5000, 700, 9000};
    for (std::size_t t = 0; t < 3; ++t) {
        files.push_back(dir / ("track" + std::to_string(t) + ".mp3"));
        std::vector<std::uint8_t> bytes(sizes[t]);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + t);
        testing::writeFileBytes(files.back(), bytes);
    }
    Mp3Storage(image).add(files);
    return image;
}

int openImage(const fs::path& image) { return ::open(image.c_str(), O_RDWR | O_CLOEXEC); }

bool sameFiles(const fs::path& a, const fs::path& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::vector<char> ba(1 << 20), bb(1 << 20);
    while (fa && fb) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        if (fa.gcount() != fb.gcount() || std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(fa.gcount())) != 0)
            return false;
    }
    return !fa && !fb;
}

TEST_P(SaveStateUsbRoundTrip, LoadedMachineWritesTheDiskLikeTheStraightRun) {
    const EngineCombo combo = GetParam();
    testing::TempDir dir("zv-state-usb");
    const fs::path image = makeMusicImage(dir.path());
    const fs::path copy = dir.path() / "music-at-save.img";
    const std::string cart = kGuestDir + "usb_host.nand";

    TestMachine straight(cart, combo.save);
    ASSERT_TRUE(straight.loaded);
    const int fd = openImage(image);
    ASSERT_GE(fd, 0);
    straight.m.bus.attachUsbStorage(fd, fs::file_size(image));
    // The disk in the middle of a bulk-only transaction (a command taken,
    // its data or status still to come in a later frame).
    const auto writing = [](const Machine& m) {
        return m.bus.usb.device.transport().state != 0 && m.bus.usb.device.configured();
    };
    straight.runTo(700'000);
    while (!writing(straight.m) && straight.position.steps < 3'000'000) straight.runTo(straight.position.steps + 50);
    ASSERT_TRUE(writing(straight.m)) << "no transaction under way by step " << straight.position.steps << ":\n"
                                     << straight.uart;
    const std::uint64_t savedAt = straight.position.steps;
    const std::vector<std::uint8_t> saved = encodeMachineState(straight.m, straight.position, straight.identity);
    ASSERT_EQ(testing::runShell("cp --sparse=always " + testing::shellQuote(image.string()) + " " +
                                testing::shellQuote(copy.string()))
                  .status,
              0);
    const std::string before = straight.uart;
    straight.uart.clear();
    straight.runTo(savedAt + 1'500'000);
    EXPECT_NE(straight.uart.find("PASS"), std::string::npos) << before << straight.uart;

    TestMachine loaded(cart, combo.load);
    const int copyFd = openImage(copy);
    ASSERT_GE(copyFd, 0);
    loaded.m.bus.attachUsbStorage(copyFd, fs::file_size(copy));
    MachineState state;
    std::string error;
    ASSERT_TRUE(decodeMachineState(saved.data(), saved.size(), loaded.identity, fs::file_size(copy), state, error))
        << error;
    ASSERT_TRUE(stateFitsSession(state, loaded.m, error)) << error;
    applyMachineState(loaded.m, state, loaded.native.get());
    loaded.position = state.position;
    ASSERT_TRUE(writing(loaded.m));
    loaded.runTo(savedAt + 1'500'000);

    EXPECT_TRUE(sameMachines(straight, loaded)) << "saved at step " << savedAt << " by the " << engineName(combo.save)
                                                << ", loaded by the " << engineName(combo.load);
    EXPECT_TRUE(sameFiles(image, copy)) << "the disk images differ";
}

INSTANTIATE_TEST_SUITE_P(BothEngines, SaveStateUsbRoundTrip,
                         ::testing::Values(EngineCombo{Engine::Interpreter, Engine::Interpreter},
                                           EngineCombo{Engine::Native, Engine::Native},
                                           EngineCombo{Engine::Interpreter, Engine::Native},
                                           EngineCombo{Engine::Native, Engine::Interpreter}),
                         [](const ::testing::TestParamInfo<EngineCombo>& info) {
                             return std::string(engineName(info.param.save)) + "_to_" + engineName(info.param.load);
                         });

}  // namespace
}  // namespace zelmorvant
