// Batched interpreter runs owe their ticks to the bus while the devices are
// quiet; single timed steps tick after every instruction, as the processor
// always did. A guest that polls timer 4 and takes its interrupts must come
// out the same both ways: registers, the logged TCNTO4 values and interrupt
// return addresses, guest time and the timer itself, for every timing model.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "cpu/arm920t.h"
#include "engine/interpreter_engine.h"

namespace zelmorvant {
namespace {

// Built with arm-none-eabi-as from:
//     mov r9, #0x51000000 ; str 0 to TCFG1 ; TCNTB4 = 200
//     TCON = update|start|reload, then start|reload
//     INTMSK = ~(1 << 14) ; msr cpsr_c, #0x53 (IRQs on)
//     cmp r7, #0 ; bne thumb_entry
// loop (0x3C): add r3, r3, #1 (x3) ; ldr r2, [r9, #0x40] (TCNTO4) ; str r2, [r11], #4
//     subs r8, r8, #1 ; bne loop ; b .
// thumb_entry (0x5C): mov r4, r9 ; mov r5, r11 ; mov r6, r8 ; bx to tloop
// tloop (0x70, Thumb): adds r3, #1 (x2) ; ldr r2, [r4, #0x40] ; str r2, [r5]
//     adds r5, #4 ; subs r6, #1 ; bne tloop ; b .
// handler (0x80): str lr, [r10], #4 ; clear SRCPND and INTPND bit 14 ; subs pc, lr, #4
constexpr u32 kProgram[] = {
    0xE3A09451, 0xE3A00000, 0xE5890004, 0xE3A000C8, 0xE589003C, 0xE3A00607, 0xE5890008, 0xE3A00605,
    0xE5890008, 0xE3A0044A, 0xE3E01901, 0xE5801008, 0xE321F053, 0xE3570000, 0x1A000007, 0xE2833001,
    0xE2833001, 0xE2833001, 0xE5992040, 0xE48B2004, 0xE2588001, 0x1AFFFFF8, 0xEAFFFFFE, 0xE1A04009,
    0xE1A0500B, 0xE1A06008, 0xE28F0001, 0xE12FFF10, 0x33013301, 0x602A6C22, 0x3E013504, 0xE7FED1F8,
    0xE48AE004, 0xE3A0044A, 0xE3A01901, 0xE5801000, 0xE5801010, 0xE25EF004,
};
constexpr u32 kHandler = Bus::kSdramBase + 0x80;
constexpr u32 kIrqLog = 0x10000;    // SDRAM offsets: r10's interrupt return addresses
constexpr u32 kTimerLog = 0x20000;  // ... and r11's TCNTO4 values
constexpr u32 kLogBytes = 0x10000;

struct Machine {
    Bus bus;
    ARM920T cpu{bus};
    InterpreterEngine engine{cpu, bus};
    ExecutionTimeline timeline;

    Machine(bool thumb, u64 ratio, bool cycleTimed) {
        std::memcpy(bus.sdram(), kProgram, sizeof kProgram);
        // IRQ vector: ldr pc, [pc, #-4], then the handler's address.
        const u32 vector[] = {0xE51FF004, kHandler};
        std::memcpy(bus.bootSram() + 0x18, vector, sizeof vector);
        ARM920TState& s = cpu.state();
        s.r[7] = thumb ? 1 : 0;
        s.r[8] = 100'000;  // iterations: more than any case runs
        s.r[10] = Bus::kSdramBase + kIrqLog;
        s.r[11] = Bus::kSdramBase + kTimerLog;
        s.r[15] = Bus::kSdramBase;
        timeline.instructionsPerTick = ratio;
        timeline.cycleTimed = cycleTimed;
        engine.enter(cycleTimed);
    }
    u32 word(u32 offset) const {
        u32 value;
        std::memcpy(&value, bus.sdram() + offset, 4);
        return value;
    }
};

struct RunCase {
    const char* name;
    bool thumb;
    u64 ratio;  // legacy N
    bool cycleTimed;
    std::vector<u64> runSizes;  // repeated until `steps`
    u64 steps;
};

class OwedTicksRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(OwedTicksRun, BatchedRunsMatchSingleSteps) {
    const RunCase& c = GetParam();
    auto batched = std::make_unique<Machine>(c.thumb, c.ratio, c.cycleTimed);
    auto single = std::make_unique<Machine>(c.thumb, c.ratio, c.cycleTimed);
    u64 done = 0;
    while (done < c.steps) {
        for (u64 size : c.runSizes) {
            const u64 budget = std::min(size, c.steps - done);
            if (budget == 0) break;
            const u64 ran = batched->engine.run(batched->timeline, budget, UINT64_MAX);
            ASSERT_GT(ran, 0u);
            ASSERT_EQ(batched->bus.owedTicks, 0u) << "a run must hand over every tick";
            done += ran;
        }
    }
    for (u64 i = 0; i < c.steps; ++i) single->engine.timedStep(single->timeline);

    const ARM920TState& a = batched->cpu.state();
    const ARM920TState& b = single->cpu.state();
    EXPECT_EQ(std::memcmp(&a, &b, sizeof(ARM920TState)), 0)
        << std::hex << "r15 " << a.r[15] << " vs " << b.r[15] << ", r3 " << a.r[3] << " vs " << b.r[3];
    EXPECT_EQ(batched->timeline.now, single->timeline.now);
    EXPECT_EQ(batched->timeline.tickPhase, single->timeline.tickPhase);
    EXPECT_EQ(batched->timeline.tickFraction, single->timeline.tickFraction);
    EXPECT_EQ(batched->bus.timer4.remaining, single->bus.timer4.remaining);
    EXPECT_EQ(batched->bus.interrupts.srcpnd, single->bus.interrupts.srcpnd);
    for (u32 offset = 0; offset < 2 * kLogBytes; offset += 4) {
        const u32 at = kIrqLog + offset;
        ASSERT_EQ(batched->word(at), single->word(at))
            << (at < kTimerLog ? "interrupt " : "TCNTO4 read ") << (at % kLogBytes) / 4;
    }
    // The guest really polled the timer and was interrupted, several times.
    EXPECT_NE(single->word(kTimerLog + 40), 0u);
    EXPECT_NE(single->word(kIrqLog + 8), 0u) << "fewer than three timer interrupts";
}

INSTANTIATE_TEST_SUITE_P(Programs, OwedTicksRun,
                         ::testing::Values(RunCase{"ArmChains", false, 1, false, {4096}, 40'000},
                                           RunCase{
                                               "ArmChainsUnevenRuns", false, 1, false, {1, 7, 300, 4096, 2}, 40'000},
                                           RunCase{"ThumbChains", true, 1, false, {4096}, 40'000},
                                           RunCase{"ThumbChainsUnevenRuns", true, 1, false, {3, 4096, 255}, 40'000},
                                           RunCase{"ArmRatio2", false, 2, false, {4096, 5}, 60'000},
                                           RunCase{"ArmRatio3Phases", false, 3, false, {1, 2, 4, 4096}, 60'000},
                                           RunCase{"ThumbRatio7Phases", true, 7, false, {5, 4096, 11}, 100'000},
                                           RunCase{"ArmRatio16", false, 16, false, {4096}, 200'000},
                                           RunCase{"ArmCycleModel", false, 1, true, {4096, 13}, 40'000},
                                           RunCase{"ThumbCycleModel", true, 1, true, {4096}, 40'000}),
                         [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

// At the default ratio each instruction is a tick. The timer starts with the
// TCON write at 0x18 and the loop's first TCNTO4 read comes 12 instructions
// (12 ticks, most of them owed) later: (201 x 40,000,000 - 12 x 12,000,000 - 1)
// / 40,000,000 = 197.
TEST(OwedTicksRun, FirstTimerReadSeesTheTicksOwedBeforeIt) {
    Machine m(false, 1, false);
    EXPECT_EQ(m.engine.run(m.timeline, 20, UINT64_MAX), 20u);
    EXPECT_EQ(m.word(kTimerLog), 197u);
}

}  // namespace
}  // namespace zelmorvant
