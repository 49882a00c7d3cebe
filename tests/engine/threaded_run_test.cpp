// Default-ratio runs go through the threaded chains: decoded code pages, lean
// handlers with their hand-overs to the general ones, page exits, and the
// checks that end a chain. Each case runs the same machine twice, batched
// and one timed step at a time, and the two must end in the same state.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>

#include "engine_fixture.h"

namespace zelmorvant::test {
namespace {

void place(u8* memory, u32 offset, u32 word) { std::memcpy(memory + offset, &word, 4); }
void placeCode(EngineMachine& m, u32 offset, std::initializer_list<u32> code) {
    for (u32 word : code) {
        place(m.bus.sdram(), offset, word);
        offset += 4;
    }
}
u32 read(const EngineMachine& m, u32 offset) {
    u32 value;
    std::memcpy(&value, m.bus.sdram() + offset, 4);
    return value;
}

constexpr u32 kCompared = 0x20000;  // SDRAM bytes compared after each run

// Runs `steps` steps batched (in runs of the given sizes, repeated) and one at
// a time on two machines prepared alike, compares them and returns the
// batched one.
std::unique_ptr<EngineMachine> runBothWays(const std::function<void(EngineMachine&)>& prepare, std::uint64_t steps,
                                           std::initializer_list<std::uint64_t> runSizes) {
    auto batched = std::make_unique<EngineMachine>();
    auto single = std::make_unique<EngineMachine>();
    prepare(*batched);
    prepare(*single);
    std::uint64_t done = 0;
    while (done < steps) {
        for (std::uint64_t size : runSizes) {
            const std::uint64_t budget = std::min(size, steps - done);
            if (budget == 0) break;
            EXPECT_EQ(batched->engine.run(batched->timeline, budget, UINT64_MAX), budget);
            done += budget;
        }
    }
    for (std::uint64_t i = 0; i < steps; ++i) single->engine.timedStep(single->timeline);
    EXPECT_EQ(batched->timeline.now, single->timeline.now);
    EXPECT_EQ(std::memcmp(&batched->state(), &single->state(), sizeof(ARM920TState)), 0)
        << "r15 " << std::hex << batched->state().r[15] << " vs " << single->state().r[15] << ", cpsr "
        << batched->state().cpsr << " vs " << single->state().cpsr;
    EXPECT_EQ(std::memcmp(batched->bus.sdram(), single->bus.sdram(), kCompared), 0);
    EXPECT_EQ(batched->bus.interrupts.srcpnd, single->bus.interrupts.srcpnd);
    return batched;
}

// A store rewrites an instruction that already ran (and was decoded): the
// next pass must run the new word. Then the host rewrites it between runs.
TEST(ThreadedRun, RewrittenInstructionsRunAsRewritten) {
    const auto prepare = [](EngineMachine& m) {
        placeCode(m, 0x00,
                  {
                      0xE3A02000,  // 00 mov r2, #0
                      0xE3A00001,  // 04 patch: mov r0, #1
                      0xE2822001,  // 08 add r2, r2, #1
                      0xE3520002,  // 0C cmp r2, #2
                      0x0A000003,  // 10 beq 0x24
                      0xE59F1008,  // 14 ldr r1, [pc, #8]   (the word at 0x24)
                      0xE50F101C,  // 18 str r1, [pc, #-28] (to 0x04)
                      0xEAFFFFF8,  // 1C b 0x04
                      0xEAFFFFFE,  // 20 b .
                      0xE2800004,  // 24 add r0, r0, #4 (also where the second pass ends)
                      0xEAFFFFFE,  // 28 b .
                  });
        m.state().r[15] = kCodeBase;
    };
    const auto run = runBothWays(prepare, 40, {1000});
    // mov r0, #1, then the patched add twice: at 0x04 and at 0x24.
    EXPECT_EQ(run->state().r[0], 9u);
    EXPECT_EQ(read(*run, 0x04), 0xE2800004u);

    // Rewritten from outside the processor, as a reload or DMA would.
    place(run->bus.sdram(), 0x28, 0xE3A03007);  // mov r3, #7
    place(run->bus.sdram(), 0x2C, 0xEAFFFFFE);  // b .
    run->engine.run(run->timeline, 5, UINT64_MAX);
    EXPECT_EQ(run->state().r[3], 7u);
}

// Straight-line code runs off the end of a 4 KiB page. The page's exit slot
// holds the word 0xFFFFFFFF, so a next page that starts with that word (an
// SWI with condition NV, which runs like AL) must still run it once, from the
// right address.
TEST(ThreadedRun, RunningOffAPageEndRunsTheNextPagesFirstWord) {
    for (const u32 firstWord : {0xFFFFFFFFu, 0xE3A03007u /* mov r3, #7 */}) {
        SCOPED_TRACE(testing::Message() << std::hex << firstWord);
        const auto prepare = [firstWord](EngineMachine& m) {
            placeCode(m, 0xFF8, {op::kAddR1One, op::kAddR1One, firstWord, op::kAddR1One, op::kBranchSelf});
            place(m.bus.bootSram(), 0x08, 0xEAFFFFFE);  // the SWI vector: b .
            m.state().r[15] = kCodeBase + 0xFF8;
        };
        const auto run = runBothWays(prepare, 12, {1, 2, 3});
        if (firstWord == 0xFFFFFFFFu) {
            EXPECT_EQ(run->state().cpsr & psr::kModeMask, mode::kSupervisor);
            EXPECT_EQ(run->state().r[14], kCodeBase + 0x1004);
            EXPECT_EQ(run->state().r[15], 0x08u);
        } else {
            EXPECT_EQ(run->state().r[3], 7u);
            EXPECT_EQ(run->state().r[1], 3u);
        }
    }
}

// A switch's jump table (LDR pc, [pc, r3, LSL #2]) sends the run to ARM cases
// and, with bit 0 of an entry set, into Thumb code.
TEST(ThreadedRun, JumpTablesReachArmAndThumbCode) {
    const auto prepare = [](EngineMachine& m) {
        placeCode(m, 0x00,
                  {
                      0xE3A03000,                                            // 00 mov r3, #0
                      0xE79FF103,                                            // 04 ldr pc, [pc, r3, lsl #2]
                      0xEAFFFFFE,                                            // 08 b .
                      kCodeBase + 0x20, kCodeBase + 0x30, kCodeBase + 0x41,  // 0C the table
                  });
        placeCode(m, 0x20, {0xE2811001, 0xE3A03001, 0xEAFFFFF5});  // add r1, #1; mov r3, #1; b 0x04
        placeCode(m, 0x30, {0xE2811002, 0xE3A03002, 0xEAFFFFF1});  // add r1, #2; mov r3, #2; b 0x04
        placeCode(m, 0x40, {0xE7FE3104});                          // Thumb: adds r1, #4; b .
        m.state().r[15] = kCodeBase;
    };
    const auto run = runBothWays(prepare, 20, {1000});
    EXPECT_EQ(run->state().r[1], 7u);
    EXPECT_NE(run->state().cpsr & psr::kT, 0u);
    EXPECT_EQ(run->state().r[15], kCodeBase + 0x42);
}

// Accesses the lean forms hand over: device registers, a misaligned word
// (rotated), a halfword at an odd address, a block transfer that runs off the
// end of SDRAM into the mirror, and a byte store to a device register.
TEST(ThreadedRun, AccessesBeyondPlainMemoryTakeTheGeneralPath) {
    const auto prepare = [](EngineMachine& m) {
        placeCode(m, 0x00,
                  {
                      0xE3A0444A,  // 00 mov r4, #0x4A000000 (interrupt controller)
                      0xE5945008,  // 04 ldr r5, [r4, #8]    (INTMSK)
                      0xE3A06203,  // 08 mov r6, #0x30000000
                      0xE5967101,  // 0C ldr r7, [r6, #0x101] (misaligned: rotated)
                      0xE1D681B1,  // 10 ldrh r8, [r6, #0x11] (odd address)
                      0xE3A0A432,  // 14 mov r10, #0x32000000
                      0xE24AC008,  // 18 sub r12, r10, #8
                      0xE89C0E00,  // 1C ldmia r12, {r9, r10, r11} (the last word in the mirror)
                      0xE5C46008,  // 20 strb r6, [r4, #8]  (INTMSK, byte)
                      0xE5945008,  // 24 ldr r5, [r4, #8]
                      0xE2811001,  // 28 add r1, r1, #1
                      0xEAFFFFFE,  // 2C b .
                  });
        place(m.bus.sdram(), 0x100, 0x44332211);
        place(m.bus.sdram(), 0x104, 0x88776655);
        place(m.bus.sdram(), 0x01FFFFF8, 0x11111111);
        place(m.bus.sdram(), 0x01FFFFFC, 0x22222222);
        m.state().r[15] = kCodeBase;
    };
    const auto run = runBothWays(prepare, 16, {1, 5});
    EXPECT_EQ(run->state().r[7], 0x11443322u);
    EXPECT_EQ(run->state().r[9], 0x11111111u);
    EXPECT_EQ(run->state().r[10], 0x22222222u);
    EXPECT_EQ(run->state().r[11], read(*run, 0));  // the mirror's first word is SDRAM's
    EXPECT_EQ(run->state().r[1], 1u);
}

// A TLB entry mapping a 4 KiB page with one AP per 1 KiB subpage.
void mapPage(EngineMachine& m, u32 virt, u32 physical, u32 aps) {
    m.bus.mmu.enabled = true;
    m.state().control |= 1;
    m.bus.mmu.tlb[Arm920TMmu::slotOf(virt)] = {(virt >> 12) | (aps << Arm920TMmu::kTagApShift) | Arm920TMmu::kTagValid,
                                               physical};
    m.bus.mmu.tlbEmpty = false;
}

// User-mode code under the MMU: a store to a read-only subpage aborts, and the
// code runs into a privileged-only subpage of its own page, which a chain may
// not enter (the page is not fetchable in one piece): a prefetch abort there.
TEST(ThreadedRun, UserModePermissionsHoldInsideChains) {
    constexpr u32 kVirt = 0x00400000;
    const auto prepare = [](EngineMachine& m) {
        // Subpages 0-2 user read/write (AP 3), subpage 3 privileged only (AP 1).
        mapPage(m, kVirt, kCodeBase, 0x3 | 0x3 << 2 | 0x3 << 4 | 0x1 << 6);
        // Data page: subpage 0 user read-only (AP 2).
        mapPage(m, 0x00500000, kCodeBase + 0x10000, 0x2 | 0x3 << 2 | 0x3 << 4 | 0x3 << 6);
        placeCode(m, 0x000,
                  {
                      0xE3A04605,  // mov r4, #0x00500000
                      0xE5945000,  // ldr r5, [r4]
                      0xE5845000,  // str r5, [r4] (read-only: data abort)
                  });
        placeCode(m, 0xBF8, {op::kAddR1One, op::kAddR1One, op::kAddR1One, op::kAddR1One});
        place(m.bus.sdram(), 0x10000, 0x5A5A5A5A);
        place(m.bus.bootSram(), 0x0C, 0xEAFFFFFE);  // prefetch abort vector: b .
        // The data abort handler goes on near the subpage edge in user mode.
        place(m.bus.bootSram(), 0x10, 0xE59FF000);  // ldr pc, [pc] (the word at 0x18)
        place(m.bus.bootSram(), 0x18, 0x40);        // -> 0x40
        place(m.bus.bootSram(), 0x40, 0xE3A000D0);  // mov r0, #0xD0 (user, IRQs masked)
        place(m.bus.bootSram(), 0x44, 0xE169F000);  // msr spsr_cf, r0
        place(m.bus.bootSram(), 0x48, 0xE59FE000);  // ldr lr, [pc] (the word at 0x50)
        place(m.bus.bootSram(), 0x4C, 0xE1B0F00E);  // movs pc, lr
        place(m.bus.bootSram(), 0x50, kVirt + 0xBF8);
        mapPage(m, 0, 0, 0x55);  // the vectors, privileged only
        m.cpu.switchMode(mode::kUser);
        m.state().cpsr = 0xD0;
        m.state().r[15] = kVirt;
    };
    const auto run = runBothWays(prepare, 20, {3, 7});
    EXPECT_EQ(run->state().r[5], 0x5A5A5A5Au);
    EXPECT_EQ(run->state().faultAddress, 0x00500000u);
    EXPECT_EQ(run->state().r[1], 2u);  // the two adds before the privileged subpage
    EXPECT_EQ(run->state().cpsr & psr::kModeMask, mode::kAbort);
    EXPECT_EQ(run->state().r[15], 0x0Cu);
    EXPECT_EQ(run->state().r[14], kVirt + 0xC04);
}

// Thumb code in chains: a BL to a leaf that returns with BX lr, then a load
// from a privileged-only page in user mode, whose data abort leaves Thumb
// state for the ARM vector before the next halfword runs.
TEST(ThreadedRun, ThumbChainsStopAtADataAbort) {
    constexpr u32 kVirt = 0x00400000;
    const auto prepare = [](EngineMachine& m) {
        mapPage(m, kVirt, kCodeBase, 0xFF);
        mapPage(m, 0x00500000, kCodeBase + 0x10000, 0x55);
        mapPage(m, 0, 0, 0x55);
        const u16 thumb[] = {
            0x2105,                                  // 00 movs r1, #5
            0xF000, 0xF809,                          // 02 bl 0x18
            0x4C03,                                  // 06 ldr r4, [pc, #12]  (the word at 0x14)
            0x6825,                                  // 08 ldr r5, [r4]       (privileged only: data abort)
            0x3101,                                  // 0A adds r1, #1
            0xE7FE,                                  // 0C b .
            0x46C0, 0x46C0, 0x46C0, 0x0000, 0x0050,  // 14 .word 0x00500000
            0x3102,                                  // 18 adds r1, #2
            0x4770,                                  // 1A bx lr
        };
        std::memcpy(m.bus.sdram(), thumb, sizeof thumb);
        place(m.bus.bootSram(), 0x10, 0xEAFFFFFE);  // data abort vector: b .
        m.cpu.switchMode(mode::kUser);
        m.state().cpsr = 0xD0 | psr::kT;
        m.state().r[15] = kVirt;
    };
    const auto run = runBothWays(prepare, 12, {3, 9});
    EXPECT_EQ(run->state().r[1], 7u);
    EXPECT_EQ(run->state().cpsr & (psr::kModeMask | psr::kT), mode::kAbort);
    EXPECT_EQ(run->state().r[14], kVirt + 0x10);  // the aborted halfword + 8
    EXPECT_EQ(run->state().r[15], 0x10u);
}

// Timer 4 interrupts arrive in the middle of chains; each must be taken
// before the same instruction as with single steps.
TEST(ThreadedRun, TimerInterruptsEndChainsAtTheirStep) {
    const auto prepare = [](EngineMachine& m) {
        // IRQ handler in the Steppingstone: acknowledge timer 4, count, add up
        // the interrupted loop's counter (which tells where each interrupt
        // came), return.
        const u32 handler[] = {
            0xEA00003A,  // 18: b 0x108
        };
        place(m.bus.bootSram(), 0x18, handler[0]);
        const u32 body[] = {
            0xE3A0844A,  // 108 mov r8, #0x4A000000
            0xE3A09901,  // 10C mov r9, #0x4000
            0xE5889000,  // 110 str r9, [r8]       (SRCPND)
            0xE5889010,  // 114 str r9, [r8, #16]  (INTPND)
            0xE28AA001,  // 118 add r10, r10, #1
            0xE08BB001,  // 11C add r11, r11, r1
            0xE25EF004,  // 120 subs pc, lr, #4
        };
        for (u32 i = 0; i < 7; ++i) place(m.bus.bootSram(), 0x108 + 4 * i, body[i]);
        // Main loop: arithmetic, loads, stores and a branch back.
        placeCode(m, 0x000,
                  {
                      0xE2811001,  // add r1, r1, #1
                      0xE5861000,  // str r1, [r6]
                      0xE5962000,  // ldr r2, [r6]
                      0xE0833002,  // add r3, r3, r2
                      0xEAFFFFFA,  // b 0x00
                  });
        m.state().r[6] = kCodeBase + 0x8000;
        m.state().r[15] = kCodeBase;
        m.state().cpsr = mode::kSupervisor;     // IRQs enabled
        m.bus.writeMmio(0x4A000008, ~0x4000u);  // INTMSK: timer 4 only
        m.bus.writeMmio(0x5100003C, 100);       // TCNTB4
        m.bus.writeMmio(0x51000008, 0x600000);  // TCON: auto-reload, manual update
        m.bus.writeMmio(0x51000008, 0x500000);  // TCON: auto-reload, start
    };
    const auto run = runBothWays(prepare, 30000, {1, 255, 1000, 7});
    EXPECT_GT(run->state().r[10], 50u);
    EXPECT_GT(run->state().r[1], 1000u);
}

}  // namespace
}  // namespace zelmorvant::test
