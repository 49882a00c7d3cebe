// The native engine against the reference interpreter, instruction for
// instruction: our guest cartridges and a few hand-made programs run on two
// machines in equal slices of guest time and must agree at every boundary.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/lockstep.h"

namespace zelmorvant::test {
namespace {

const std::string kGuestDir = std::string(ZELMORVANT_TEST_BINARY_DIR) + "/guest/";

struct EngineConfig {
    const char* name;
    bool cycleTimed;
    u64 instructionsPerTick;
    u64 hotThreshold;
};

// The session's default (legacy model, hot after three visits), a ratio with
// compilation at first sight, and native code under the cycle model.
constexpr EngineConfig kConfigs[] = {
    {"Legacy", false, 1, 3},
    {"LegacyRatio3Eager", false, 3, 1},
    {"LegacyEager", false, 1, 1},
    {"LegacyRatio3", false, 3, 3},
    {"Clocked", true, 1, 1},
};

LockstepOptions optionsFor(const EngineConfig& config) {
    LockstepOptions options;
    options.cycleTimed = config.cycleTimed;
    options.instructionsPerTick = config.instructionsPerTick;
    options.limits.hotThreshold = config.hotThreshold;
    options.limits.clocked = config.cycleTimed;
    return options;
}

struct ProgramCase {
    const char* program;
    EngineConfig config;
};

class LockstepGuest : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(LockstepGuest, NativeAgreesWithInterpreterAtEverySlice) {
    const ProgramCase& c = GetParam();
    const std::string path = kGuestDir + c.program + ".nand";
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    Lockstep lockstep(optionsFor(c.config));
    ASSERT_TRUE(lockstep.loadCartridge(path));

    // Generous: the slowest of these programs finishes within a few hundred slices.
    EXPECT_TRUE(lockstep.run(3000));
    EXPECT_NE(lockstep.output().find("PASS"), std::string::npos) << lockstep.output();
    EXPECT_EQ(lockstep.output().find("FAIL"), std::string::npos) << lockstep.output();
    // The comparison means something only if native code ran.
    EXPECT_GT(lockstep.nativeStats().generated, 10'000u);
}

std::vector<ProgramCase> guestCases() {
    std::vector<ProgramCase> cases;
    for (const char* program :
         {"hello", "timer_irq", "swi", "mmu", "thumb", "selfmod", "eeprom", "wfi", "dma_timing", "engine_mix"}) {
        for (const EngineConfig& config : kConfigs) cases.push_back({program, config});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Programs, LockstepGuest, ::testing::ValuesIn(guestCases()),
                         [](const auto& info) {
                             return std::string(info.param.program) + "_" + info.param.config.name;
                         });

// Programs that never finish (the demo cartridge with its picture, sprite,
// tune and EEPROM counter; pictures, sound and buttons): a fixed stretch of
// guest time, compared slice by slice.
struct LongRunningCase {
    const char* name;
    std::string path;
    EngineConfig config;
};

class LockstepLongRunning : public ::testing::TestWithParam<LongRunningCase> {};

TEST_P(LockstepLongRunning, NativeAgreesWithInterpreterOverAStretchOfGuestTime) {
    const LongRunningCase& c = GetParam();
    ASSERT_TRUE(std::filesystem::exists(c.path)) << c.path;
    Lockstep lockstep(optionsFor(c.config));
    ASSERT_TRUE(lockstep.loadCartridge(c.path));
    EXPECT_TRUE(lockstep.run(150));
    EXPECT_EQ(lockstep.output().find("FAIL"), std::string::npos) << lockstep.output();
    EXPECT_GT(lockstep.nativeStats().generated, 10'000u);
}

std::vector<LongRunningCase> longRunningCases() {
    const std::string demo = std::string(ZELMORVANT_TEST_BINARY_DIR) + "/../demo/demo.nand";
    std::vector<LongRunningCase> cases;
    for (const EngineConfig& config : kConfigs) {
        cases.push_back({"demo", demo, config});
        for (const char* program : {"lcd_sweeps", "buttons", "tone_22050", "checkpoint"}) {
            cases.push_back({program, kGuestDir + program + ".nand", config});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Programs, LockstepLongRunning, ::testing::ValuesIn(longRunningCases()),
                         [](const auto& info) { return std::string(info.param.name) + "_" + info.param.config.name; });

class LockstepHandMade : public ::testing::TestWithParam<EngineConfig> {};

constexpr u32 kLoop = 0x30020000;

// A hot loop that rewrites an instruction of its own block just ahead of
// the running one on every pass, alternating add #2 and add #1.
TEST_P(LockstepHandMade, CodeWrittenJustAheadOfTheRunningInstruction) {
    Lockstep lockstep(optionsFor(GetParam()));
    constexpr u32 kAddOne = 0xE2811001;  // add r1, r1, #1
    constexpr u32 kAddTwo = 0xE2811002;  // add r1, r1, #2
    lockstep.prepare([&](Bus& bus, ARM920T& cpu) {
        const u32 code[] = {
            0xE2833001,  // loop: add r3, r3, #1
            0xE5854000,  //       str r4, [r5]        (r5 = patch)
            0xE0244006,  //       eor r4, r4, r6      (r6 = add #1 ^ add #2)
            kAddOne,     // patch: add r1, r1, #1 / #2
            0xEAFFFFFA,  //       b loop
        };
        std::memcpy(bus.sdram() + (kLoop - Bus::kSdramBase), code, sizeof code);
        ARM920TState& s = cpu.state();
        s.r[4] = kAddTwo;
        s.r[5] = kLoop + 12;
        s.r[6] = kAddOne ^ kAddTwo;
        s.r[15] = kLoop;
    });
    EXPECT_TRUE(lockstep.run(20));
    EXPECT_GT(lockstep.nativeStats().sourceValidations + lockstep.nativeStats().compilations, 2u);
}

// A store into the page of a hot loop from another page's code, then a jump
// back into the rewritten loop: the loop's old words must not run again.
TEST_P(LockstepHandMade, PageRewrittenWhileItsCodeIsCached) {
    Lockstep lockstep(optionsFor(GetParam()));
    constexpr u32 kWriter = kLoop + 0x1000;
    lockstep.prepare([&](Bus& bus, ARM920T& cpu) {
        const u32 loop[] = {
            0xE2811001,  // loop: add r1, r1, #1
            0xE2522001,  //       subs r2, r2, #1
            0x1AFFFFFC,  //       bne loop
            0xEA000000 | (((kWriter - (kLoop + 12 + 8)) >> 2) & 0xFFFFFF),  // b writer
        };
        const u32 writer[] = {
            0xE2877001,  // writer: add r7, r7, #1
            0xE5980000,  //         ldr r0, [r8]       (the loop's first word)
            0xE2800001,  //         add r0, r0, #1     (add #1 -> add #2 -> ...)
            0xE5880000,  //         str r0, [r8]
            0xE3A02040,  //         mov r2, #64
            0xEA000000 | (((kLoop - (kWriter + 20 + 8)) >> 2) & 0xFFFFFF),  // b loop
        };
        std::memcpy(bus.sdram() + (kLoop - Bus::kSdramBase), loop, sizeof loop);
        std::memcpy(bus.sdram() + (kWriter - Bus::kSdramBase), writer, sizeof writer);
        ARM920TState& s = cpu.state();
        s.r[2] = 64;
        s.r[8] = kLoop;
        s.r[15] = kLoop;
    });
    EXPECT_TRUE(lockstep.run(10));
    EXPECT_GT(lockstep.nativeStats().generated, 1000u);
}

INSTANTIATE_TEST_SUITE_P(Models, LockstepHandMade, ::testing::ValuesIn(kConfigs),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelmorvant::test
