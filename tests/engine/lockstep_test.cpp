// The native engine against the reference interpreter, instruction for
// instruction: our guest cartridges and a few hand-made programs run on two
// machines in equal slices of guest time and must agree at every boundary.

#include <cstring>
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
    {"Legacy", false, 1, 3},      {"LegacyRatio3Eager", false, 3, 1},
    {"LegacyEager", false, 1, 1}, {"LegacyRatio3", false, 3, 3},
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
    for (const char* program : {"hello", "timer_irq", "swi", "modes", "mmu", "thumb", "selfmod", "eeprom", "wfi",
                                "dma_timing", "engine_mix"}) {
        for (const EngineConfig& config : kConfigs) cases.push_back({program, config});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Programs, LockstepGuest, ::testing::ValuesIn(guestCases()), [](const auto& info) {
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

// The code-churn cartridge runs through some 120,000 blocks, far more than a
// small cache holds: with the batch loop's sampling off, blocks (compiled at
// first sight or after three visits) are evicted all the time; run one
// instruction at a time with sampling, a full cache keeps out code seen too
// rarely.
struct ChurnCase {
    const char* name;
    bool sampleColdBlocks;
    u64 hotThreshold;
    u64 runLength;
};

class LockstepChurn : public ::testing::TestWithParam<ChurnCase> {};

TEST_P(LockstepChurn, SmallCacheAgreesWithInterpreter) {
    const ChurnCase& c = GetParam();
    LockstepOptions options;
    options.limits.maxEntries = 4096;
    options.limits.sampleColdBlocks = c.sampleColdBlocks;
    options.limits.hotThreshold = c.hotThreshold;
    options.runLength = c.runLength;
    options.sliceTicks = 100'000;
    Lockstep lockstep(options);
    ASSERT_TRUE(lockstep.loadCartridge(kGuestDir + "churn.nand"));
    EXPECT_TRUE(lockstep.run(200));
    EXPECT_NE(lockstep.output().find("PASS"), std::string::npos) << lockstep.output();
    EXPECT_EQ(lockstep.nativeStats().peakCacheEntries, 4096u);
    EXPECT_GT(lockstep.nativeStats().evictions, 10'000u);
    EXPECT_GT(lockstep.nativeStats().generated, 1'000'000u);
    if (c.sampleColdBlocks) {
        EXPECT_GT(lockstep.nativeStats().sampledFallbackSteps, 100'000u);
    }
}

INSTANTIATE_TEST_SUITE_P(Caches, LockstepChurn,
                         ::testing::Values(ChurnCase{"EvictingEager", false, 1, 4096},
                                           ChurnCase{"EvictingCold", false, 3, 4096},
                                           ChurnCase{"AdmittingSingleInstructions", true, 3, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

class LockstepHandMade : public ::testing::TestWithParam<EngineConfig> {};

constexpr u32 kLoop = 0x30020000;

constexpr u32 kAddOne = 0xE2811001;  // add r1, r1, #1
constexpr u32 kAddTwo = 0xE2811002;  // add r1, r1, #2

// A hot loop that rewrites the instruction at `patch` in its own block on
// every pass (r4 alternates add #1 and add #2, r5 points at the patch).
::testing::AssertionResult runSelfPatchingLoop(const EngineConfig& config, const u32 (&code)[5], u32 firstPatch) {
    Lockstep lockstep(optionsFor(config));
    lockstep.prepare([&](Bus& bus, ARM920T& cpu) {
        std::memcpy(bus.sdram() + (kLoop - Bus::kSdramBase), code, sizeof code);
        ARM920TState& s = cpu.state();
        s.r[4] = firstPatch;
        s.r[5] = kLoop + 12;
        s.r[6] = kAddOne ^ kAddTwo;
        s.r[15] = kLoop;
    });
    ::testing::AssertionResult same = lockstep.run(20);
    if (!same) return same;
    if (lockstep.nativeStats().sourceValidations + lockstep.nativeStats().compilations <= 2) {
        return ::testing::AssertionFailure() << "the rewritten block was never checked again";
    }
    return ::testing::AssertionSuccess();
}

// The store is two instructions ahead of the word it rewrites.
TEST_P(LockstepHandMade, CodeWrittenJustAheadOfTheRunningInstruction) {
    const u32 code[] = {
        0xE2833001,  // loop: add r3, r3, #1
        0xE5854000,  //       str r4, [r5]        (r5 = patch)
        0xE0244006,  //       eor r4, r4, r6      (r6 = add #1 ^ add #2)
        kAddOne,     // patch: add r1, r1, #1 / #2
        0xEAFFFFFA,  //       b loop
    };
    EXPECT_TRUE(runSelfPatchingLoop(GetParam(), code, kAddTwo));
}

// The store rewrites the very next word, the instruction that runs right after it.
TEST_P(LockstepHandMade, CodeWrittenIntoTheWordAfterTheRunningInstruction) {
    const u32 code[] = {
        0xE2833001,  // loop: add r3, r3, #1
        0xE0244006,  //       eor r4, r4, r6
        0xE5854000,  //       str r4, [r5]        (r5 = patch)
        kAddOne,     // patch: add r1, r1, #1 / #2
        0xEAFFFFFA,  //       b loop
    };
    EXPECT_TRUE(runSelfPatchingLoop(GetParam(), code, kAddOne));
}

// A store into the page of a hot loop from another page's code, then a jump
// back into the rewritten loop: the loop's old words must not run again.
TEST_P(LockstepHandMade, PageRewrittenWhileItsCodeIsCached) {
    Lockstep lockstep(optionsFor(GetParam()));
    constexpr u32 kWriter = kLoop + 0x1000;
    lockstep.prepare([&](Bus& bus, ARM920T& cpu) {
        const u32 loop[] = {
            0xE2811001,                                                     // loop: add r1, r1, #1
            0xE2522001,                                                     //       subs r2, r2, #1
            0x1AFFFFFC,                                                     //       bne loop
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

// ARM code calling Thumb functions and back, hot enough to be translated:
// a jump table (ldrls pc, [pc, r0, lsl #2]), a literal load into PC, MOV LR,
// PC; BX into Thumb; PUSH/POP, SP-relative and halfword transfers, BL pairs
// to a leaf that returns by POP {r7, pc}; one Thumb function returns by POP
// {r3}; BX r3 into ARM, the other by POP {r4, r5, pc} with an even LR (which
// our processor takes as a switch to ARM state).
TEST_P(LockstepHandMade, ArmAndThumbCallEachOtherThroughTablesStacksAndInterworkingReturns) {
    Lockstep lockstep(optionsFor(GetParam()));
    // Assembled from (arm-none-eabi-as -mcpu=arm920t, linked at kLoop):
    //   _start: mov r4, #0; ldr sp, =0x30030000; ldr r8, =0x30040000
    //   loop:   and r0, r4, #3; cmp r0, #2; ldrls pc, [pc, r0, lsl #2]; b case3
    //           .word case0, case1, case2
    //   case0:  add r5, r5, #1; b after      case1: add r5, r5, #2; b after
    //   case2:  add r6, r6, #3; b after      case3: eor r6, r6, r4
    //   after:  tst r4, #4; adrne r0, thumb_a + 1; adreq r0, thumb_b + 1
    //           mov lr, pc; bx r0; add r4, r4, #1; ldr pc, =loop
    //   thumb_a: push {r4, r5, lr}; mov r1, r8; str r4, [r1, #4]; ldr r2, [r1, #4]
    //           adds r5, r5, r2; bl leaf; mov r3, sp; str r5, [r3, #4]
    //           pop {r4, r5}; pop {r3}; bx r3
    //   thumb_b: push {r4, r5, lr}; sub sp, #8; str r6, [sp, #4]; ldr r1, [sp, #4]
    //           add r1, sp, #0; strh r4, [r1, #2]; movs r3, #2; ldrsh r2, [r1, r3]
    //           adds r6, r6, r2; bl leaf; add sp, #8; pop {r4, r5, pc}
    //   leaf:   push {r7, lr}; ldrh r7, [r1, #0]; adds r6, r6, r7; mov r9, r6
    //           add r9, r4; ldr r7, =0x12345; adds r6, r6, r7; pop {r7, pc}
    static constexpr u32 kProgram[] = {
        0xE3A04000, 0xE59FD098, 0xE59F8098, 0xE2040003, 0xE3500002, 0x979FF100, 0xEA000008, 0x30020028, 0x30020030,
        0x30020038, 0xE2855001, 0xEA000004, 0xE2855002, 0xEA000002, 0xE2866003, 0xEA000000, 0xE0266004, 0xE3140004,
        0x128F0011, 0x028F0025, 0xE1A0E00F, 0xE12FFF10, 0xE2844001, 0xE59FF048, 0x4641B530, 0x684A604C, 0xF00018AD,
        0x466BF812, 0xBC30605D, 0x4718BC08, 0xB082B530, 0x99019601, 0x804CA900, 0x5ECA2302, 0xF00018B6, 0xB002F802,
        0xB580BD30, 0x19F6880F, 0x44A146B1, 0x19F64F04, 0x0000BD80, 0x30030000, 0x30040000, 0x3002000C, 0x00012345,
    };
    lockstep.prepare([&](Bus& bus, ARM920T& cpu) {
        std::memcpy(bus.sdram() + (kLoop - Bus::kSdramBase), kProgram, sizeof kProgram);
        cpu.state().r[15] = kLoop;
    });
    EXPECT_TRUE(lockstep.run(20));
    EXPECT_GT(lockstep.nativeStats().generated, 10'000u);
}

// A Thumb load that faults in the middle of a hot block, then a PUSH whose
// stores fault (SP unmapped): the aborts are taken at the instruction the
// interpreter takes them, with LR = the instruction + 8, and the handler
// returns to the next Thumb instruction (subs pc, lr, #6).
TEST_P(LockstepHandMade, ThumbTransfersThatFaultMidBlock) {
    Lockstep lockstep(optionsFor(GetParam()));
    static constexpr u16 kThumbLoop[] = {
        0x3201,  // loop: adds r2, #1
        0x6808,  //       ldr r0, [r1]        (r1 unmapped: aborts)
        0x181B,  //       adds r3, r3, r0
        0x6032,  //       str r2, [r6]
        0xB40C,  //       push {r2, r3}       (SP unmapped: aborts, SP lowered by 8)
        0x6830,  //       ldr r0, [r6]
        0x181B,  //       adds r3, r3, r0
        0xE7F7,  //       b loop
    };
    constexpr u32 kTable = 0x30100000;
    lockstep.prepare([&](Bus& bus, ARM920T& cpu) {
        std::memcpy(bus.sdram() + (kLoop - Bus::kSdramBase), kThumbLoop, sizeof kThumbLoop);
        const u32 sections[][2] = {{0x000, 0x00000C12}, {0x300, 0x30000C12}, {0x301, 0x30100C12}};
        for (const auto& [index, descriptor] : sections) {
            std::memcpy(bus.sdram() + (kTable + 4 * index - Bus::kSdramBase), &descriptor, 4);
        }
        // Data abort vector: b 0x100; handler: add r9, r9, #1; subs pc, lr, #6.
        const u32 vector = 0xEA00003A, handler[] = {0xE2899001, 0xE25EF006};
        std::memcpy(bus.bootSram() + 0x10, &vector, 4);
        std::memcpy(bus.bootSram() + 0x100, handler, sizeof handler);
        ARM920TState& s = cpu.state();
        s.r[1] = 0x50000000;
        s.r[6] = 0x30040000;
        s.r[13] = 0x50001000;
        s.r[15] = kLoop;
        s.cpsr = 0xD3 | psr::kT;
        s.control = 0x71;
        s.translationTableBase = kTable;
        s.domainAccessControl = 0x55555555;
    });
    EXPECT_TRUE(lockstep.run(20));
}

// A hot loop that keeps its variables on its own code page: word, byte and
// halfword stores beside the code must not cost a comparison of its words.
TEST_P(LockstepHandMade, DataOnACodePageLeavesTheCachedCodeAlone) {
    Lockstep lockstep(optionsFor(GetParam()));
    lockstep.prepare([&](Bus& bus, ARM920T& cpu) {
        const u32 code[] = {
            0xE2833001,  // loop: add r3, r3, #1
            0xE5853200,  //       str r3, [r5, #0x200]
            0xE5C53201,  //       strb r3, [r5, #0x201]
            0xE1C630B6,  //       strh r3, [r6, #6]
            0xE5950200,  //       ldr r0, [r5, #0x200]
            0xE0844000,  //       add r4, r4, r0
            0xEAFFFFF8,  //       b loop
        };
        std::memcpy(bus.sdram() + (kLoop - Bus::kSdramBase), code, sizeof code);
        ARM920TState& s = cpu.state();
        s.r[5] = kLoop;
        s.r[6] = kLoop + 0x300;
        s.r[15] = kLoop;
    });
    EXPECT_TRUE(lockstep.run(10));
    EXPECT_GT(lockstep.nativeStats().generated, 10'000u);
    EXPECT_EQ(lockstep.nativeStats().sourceValidations, 0u);
}

constexpr u32 kHandler = kLoop + 0x100;
constexpr u32 kInterruptController = 0x4A000000;  // SRCPND; INTMSK at + 8, INTPND at + 0x10
constexpr u32 kTimer4Bit = 1u << 14;

// IRQs enabled, the IRQ vector leading to kHandler.
void installIrqHandler(Bus& bus, ARM920T& cpu, const std::vector<u32>& handler) {
    const u32 vector[] = {0xE59FF000, 0, kHandler};  // 0x18: ldr pc, [pc, #0]; 0x20: kHandler
    std::memcpy(bus.bootSram() + 0x18, vector, sizeof vector);
    std::memcpy(bus.sdram() + (kHandler - Bus::kSdramBase), handler.data(), handler.size() * 4);
    cpu.state().cpsr &= ~0x80u;
}

// A loop that polls the timer and unmasks a latched interrupt in the middle
// of its block; the handler masks it again. The interrupt must be taken right
// after the unmasking store, every pass.
TEST_P(LockstepHandMade, DevicePollsAndAnInterruptUnmaskedMidBlock) {
    Lockstep lockstep(optionsFor(GetParam()));
    lockstep.prepare([&](Bus& bus, ARM920T& cpu) {
        const u32 code[] = {
            0xE5920000,  // loop: ldr r0, [r2]         (TCNTO4)
            0xE0833000,  //       add r3, r3, r0
            0xE588A008,  //       str r10, [r8, #8]    (INTMSK: timer 4 unmasked)
            0xE2844001,  //       add r4, r4, #1
            0xE0855004,  //       add r5, r5, r4
            0xEAFFFFF9,  //       b loop
        };
        std::memcpy(bus.sdram() + (kLoop - Bus::kSdramBase), code, sizeof code);
        installIrqHandler(bus, cpu,
                          {
                              0xE2899001,  // add r9, r9, #1
                              0xE3E07000,  // mvn r7, #0
                              0xE5887008,  // str r7, [r8, #8]   (INTMSK: all masked)
                              0xE25EF004,  // subs pc, lr, #4
                          });
        // Timer 4 counting with auto-reload; its source latched but masked.
        bus.writeMmio(0x5100003C, 0xFFFF);
        bus.writeMmio(0x51000008, (1u << 22) | (1u << 21) | (1u << 20));
        bus.writeMmio(kInterruptController + 8, ~0u);
        bus.requestIrq(irq::kTimer4);
        ARM920TState& s = cpu.state();
        s.r[2] = 0x51000040;
        s.r[8] = kInterruptController;
        s.r[10] = ~kTimer4Bit;
        s.r[15] = kLoop;
    });
    EXPECT_TRUE(lockstep.run(10));
    EXPECT_GT(lockstep.nativeStats().generated, 1000u);
}

// Every pass restarts timer 4 as a one-shot with a short count and then spins
// in an internal loop: the timer expires inside the window that programmed
// it, and its interrupt must interrupt the spin at the same instruction.
TEST_P(LockstepHandMade, TimerReprogrammedInsideAWindow) {
    Lockstep lockstep(optionsFor(GetParam()));
    lockstep.prepare([&](Bus& bus, ARM920T& cpu) {
        const u32 code[] = {
            0xE2833001,  // loop: add r3, r3, #1
            0xE582B03C,  //       str r11, [r2, #0x3C]  (TCNTB4)
            0xE582C008,  //       str r12, [r2, #8]     (TCON: manual update, start)
            0xE3A060C8,  //       mov r6, #200
            0xE2844001,  // spin: add r4, r4, #1
            0xE2566001,  //       subs r6, r6, #1
            0x1AFFFFFC,  //       bne spin
            0xEAFFFFF7,  //       b loop
        };
        std::memcpy(bus.sdram() + (kLoop - Bus::kSdramBase), code, sizeof code);
        installIrqHandler(bus, cpu,
                          {
                              0xE2899001,  // add r9, r9, #1
                              0xE588A000,  // str r10, [r8]         (SRCPND)
                              0xE588A010,  // str r10, [r8, #0x10]  (INTPND)
                              0xE25EF004,  // subs pc, lr, #4
                          });
        bus.writeMmio(kInterruptController + 8, ~kTimer4Bit);
        ARM920TState& s = cpu.state();
        s.r[2] = 0x51000000;
        s.r[8] = kInterruptController;
        s.r[10] = kTimer4Bit;
        s.r[11] = 100;
        s.r[12] = (1u << 21) | (1u << 20);
        s.r[15] = kLoop;
    });
    EXPECT_TRUE(lockstep.run(10));
    EXPECT_GT(lockstep.nativeStats().generated, 1000u);
}

INSTANTIATE_TEST_SUITE_P(Models, LockstepHandMade, ::testing::ValuesIn(kConfigs),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelmorvant::test
