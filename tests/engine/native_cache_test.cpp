// The native engine's code cache seen from outside: when blocks become
// native, when cached code is trusted, checked against memory, rebuilt or
// evicted, as the counters and the guest registers show.

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/native_fixture.h"

namespace zelmorvant::test {
namespace {

constexpr u32 kBase = 0x30020000;
constexpr u32 kTable = 0x30004000;
constexpr u32 kCoarse = 0x30010000;
constexpr u32 kCodeVa = 0x90000000;
constexpr u32 kFrameA = 0x30300000;
constexpr u32 kFrameB = 0x30301000;

// Four adds, then an instruction that is never translated.
void placeFourAdds(NativeMachine& m, u32 physical) {
    m.place(physical, {arm::kAddR1One, arm::kAddR1One, arm::kAddR1One, arm::kAddR1One, arm::kSwi});
}

BoundaryResult runFrom(NativeMachine& m, u32 pc, u64 budget) {
    m.state().r[15] = pc;
    return m.boundary(budget);
}

TEST(NativeCache, HotThresholdInterpretsTwoVisitsThenCompiles) {
    NativeMachine m;  // the session's limits: hot after three visits
    placeFourAdds(m, kBase);
    struct Visit {
        u64 coldSteps, generated, promotions, compilations;
    };
    const Visit expected[] = {{4, 0, 0, 0}, {8, 0, 0, 0}, {8, 4, 1, 1}};
    for (u32 visit = 0; visit < 3; ++visit) {
        SCOPED_TRACE("visit " + std::to_string(visit + 1));
        const BoundaryResult r = runFrom(m, kBase, 4);
        EXPECT_EQ(r.instructions, 4u);
        EXPECT_EQ(m.state().r[15], kBase + 16);
        EXPECT_EQ(m.stats().coldBlockSteps, expected[visit].coldSteps);
        EXPECT_EQ(m.stats().generated, expected[visit].generated);
        EXPECT_EQ(m.stats().promotions, expected[visit].promotions);
        EXPECT_EQ(m.stats().compilations, expected[visit].compilations);
    }
    EXPECT_EQ(m.state().r[1], 12u);
    EXPECT_EQ(m.stats().coldCacheHits, 2u);  // visits 2 and 3 found the cold entry
    EXPECT_EQ(m.stats().fallback, 8u);
}

TEST(NativeCache, StoreIntoCodePageRevalidatesAgainstMemory) {
    NativeMachine m(eagerLimits());
    placeFourAdds(m, kBase);
    runFrom(m, kBase, 4);
    ASSERT_EQ(m.stats().compilations, 1u);

    // A store into the next KiB leaves the stamps alone.
    m.bus.write32(kBase + 0x400, 0xDEADBEEF);
    runFrom(m, kBase, 4);
    EXPECT_EQ(m.stats().sourceValidations, 0u);
    EXPECT_EQ(m.stats().compilations, 1u);

    // Data beside the code, in its page (also the word right after the
    // block's last instruction): nothing to compare.
    m.bus.write32(kBase + 0x200, 0x12345678);
    m.bus.write8(kBase + 0x10, 0x55);
    runFrom(m, kBase, 4);
    EXPECT_EQ(m.stats().sourceValidations, 0u);
    EXPECT_EQ(m.stats().compilations, 1u);
    EXPECT_EQ(m.state().r[1], 12u);

    // A code word rewritten with its own value: the words are compared and still agree.
    m.bus.write8(kBase + 8, static_cast<u8>(arm::kAddR1One));
    runFrom(m, kBase, 4);
    EXPECT_EQ(m.stats().sourceValidations, 1u);
    EXPECT_EQ(m.stats().compilations, 1u);
    EXPECT_EQ(m.state().r[1], 12u + 4u);

    // The second add becomes add #2: compared, rejected, rebuilt, and the new word runs.
    m.bus.write32(kBase + 4, arm::kAddR1Two);
    runFrom(m, kBase, 4);
    EXPECT_EQ(m.stats().sourceValidations, 2u);
    EXPECT_EQ(m.stats().compilations, 2u);
    EXPECT_EQ(m.state().r[1], 12u + 4u + 5u);
    EXPECT_EQ(m.stats().generated, 20u);
}

struct RemapCase {
    const char* name;
    u32 newFrame;
    u64 compilations, mappingRevalidations, sourceValidations;
};

class NativeCacheRemap : public ::testing::TestWithParam<RemapCase> {};

// The same four adds in two frames; the code page is first mapped onto frame A.
TEST_P(NativeCacheRemap, TlbInvalidationOfTheCodePage) {
    const RemapCase& c = GetParam();
    NativeMachine m(eagerLimits());
    writeFlatTables(m.bus, kTable, kCoarse, kCodeVa);
    mapSmallPage(m.bus, kCoarse, kCodeVa, kFrameA);
    placeFourAdds(m, kFrameA);
    placeFourAdds(m, kFrameB);
    enableMmu(m, kTable);
    EXPECT_EQ(runFrom(m, kCodeVa, 4).instructions, 4u);
    ASSERT_EQ(m.stats().compilations, 1u);

    mapSmallPage(m.bus, kCoarse, kCodeVa, c.newFrame);
    m.bus.invalidateTlbEntry(kCodeVa);  // what MCR p15, c8, c7, 1 does
    EXPECT_EQ(runFrom(m, kCodeVa, 4).instructions, 4u);
    EXPECT_EQ(m.stats().compilations, c.compilations);
    EXPECT_EQ(m.stats().mappingRevalidations, c.mappingRevalidations);
    EXPECT_EQ(m.stats().sourceValidations, c.sourceValidations);
    EXPECT_EQ(m.state().r[1], 8u);

    // The entry now in use watches the frame the page maps to: a changed
    // word there (through its identity-mapped section) is seen at once.
    m.bus.write32(c.newFrame + 8, arm::kAddR1Two);
    runFrom(m, kCodeVa, 4);
    EXPECT_EQ(m.state().r[1], 8u + 5u);
}

INSTANTIATE_TEST_SUITE_P(Frames, NativeCacheRemap,
                         ::testing::Values(RemapCase{"SameMapping", kFrameA, 1, 1, 0},
                                           RemapCase{"OtherFrameSameWords", kFrameB, 2, 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NativeCache, EvictsExactlyTheLeastRecentlyUsedEntry) {
    NativeCacheLimits limits = eagerLimits();
    limits.maxEntries = 3;
    NativeMachine m(limits);
    u32 pcs[4];
    for (u32 i = 0; i < 4; ++i) {
        pcs[i] = kBase + 0x100 * i;
        m.place(pcs[i], {arm::kAddR1One, arm::kSwi});
    }
    for (u32 i = 0; i < 3; ++i) runFrom(m, pcs[i], 1);
    runFrom(m, pcs[0], 1);  // block 1 is now the oldest in use
    ASSERT_EQ(m.stats().compilations, 3u);
    ASSERT_EQ(m.stats().evictions, 0u);

    runFrom(m, pcs[3], 1);
    EXPECT_EQ(m.stats().evictions, 1u);
    EXPECT_EQ(m.stats().compilations, 4u);
    EXPECT_EQ(m.stats().peakCacheEntries, 3u);

    // The survivors are reused; only block 1 has to be built again.
    for (u32 i : {0u, 2u, 3u}) runFrom(m, pcs[i], 1);
    EXPECT_EQ(m.stats().compilations, 4u);
    runFrom(m, pcs[1], 1);
    EXPECT_EQ(m.stats().compilations, 5u);
    EXPECT_EQ(m.stats().evictions, 2u);
    EXPECT_EQ(m.state().r[1], 9u);  // nine single-add visits
}

// Which entry a full cache gives up, after uses of every kind: direct hits,
// windows chained through a recorded link, and cold entries promoted on a
// later visit. Three entries fit; the fourth block evicts the least recently
// used, and only that one is missing afterwards.
struct EvictionOrderCase {
    const char* name;
    u64 hotThreshold;
    // Uses blocks A, B (which A branches to) and C, leaving the cache full.
    std::function<void(NativeMachine&)> uses;
    char victim;
};

class NativeCacheEvictionOrder : public ::testing::TestWithParam<EvictionOrderCase> {};

// One KiB apart, so that A's branch to B is not followed into one block.
constexpr u32 kBlockA = kBase;          // add r1, r1, #1; b kBlockB
constexpr u32 kBlockB = kBase + 0x400;  // add r1, r1, #1; swi
constexpr u32 kBlockC = kBase + 0x800;
constexpr u32 kBlockD = kBase + 0xC00;

u32 blockPc(char name) { return kBase + 0x400 * static_cast<u32>(name - 'A'); }

// Every single run gets budget 2, so that A (two instructions) is always
// found whole rather than rebuilt shorter.
// A then B in one batch: the window that starts at A chains into B once B exists.
void runAThenB(NativeMachine& m) {
    m.state().r[15] = kBlockA;
    ASSERT_EQ(m.engine.run(m.timeline, 3, UINT64_MAX), 3u);
    ASSERT_EQ(m.state().r[15], kBlockB + 4);
}

TEST_P(NativeCacheEvictionOrder, TheLeastRecentlyUsedEntryGoes) {
    const EvictionOrderCase& c = GetParam();
    NativeCacheLimits limits;
    limits.maxEntries = 3;
    limits.hotThreshold = c.hotThreshold;
    NativeMachine m(limits);
    const u32 toB = 0xEA000000u | (((kBlockB - (kBlockA + 4 + 8)) >> 2) & 0xFFFFFF);
    m.place(kBlockA, {arm::kAddR1One, toB});
    for (u32 pc : {kBlockB, kBlockC, kBlockD}) m.place(pc, {arm::kAddR1One, arm::kSwi});

    c.uses(m);
    ASSERT_EQ(m.stats().evictions, 0u);
    ASSERT_EQ(m.stats().peakCacheEntries, 3u);
    // A full cache admits a block once its PC has been seen hotThreshold times.
    for (u64 visit = 0; visit < c.hotThreshold; ++visit) runFrom(m, kBlockD, 2);
    EXPECT_EQ(m.stats().evictions, 1u);

    // Survivors are found again (compiled or cold); then the victim is not.
    const auto found = [&] { return m.stats().cacheHits + m.stats().coldCacheHits; };
    for (char name : {'A', 'B', 'C', 'D'}) {
        if (name == c.victim) continue;
        SCOPED_TRACE(std::string("survivor ") + name);
        const u64 before = found();
        runFrom(m, blockPc(name), 2);
        EXPECT_EQ(found(), before + 1);
    }
    const u64 before = found();
    runFrom(m, blockPc(c.victim), 2);
    EXPECT_EQ(found(), before) << "victim " << c.victim << " was still cached";
    // Built again at once (evicting another) only where one visit makes code hot.
    EXPECT_EQ(m.stats().evictions, c.hotThreshold <= 1 ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Uses, NativeCacheEvictionOrder,
                         ::testing::Values(
                             // A, B, C built in that order, then A hit again: B is the oldest in use.
                             EvictionOrderCase{"DirectHit", 1,
                                               [](NativeMachine& m) {
                                                   for (u32 pc : {kBlockA, kBlockB, kBlockC}) runFrom(m, pc, 2);
                                                   runFrom(m, kBlockA, 2);
                                               },
                                               'B'},
                             // The second A-then-B batch records the link, C is built, and the third
                             // batch reaches B only through the link: C is the oldest in use.
                             EvictionOrderCase{"ChainedThroughALink", 1,
                                               [](NativeMachine& m) {
                                                   runAThenB(m);
                                                   runAThenB(m);
                                                   runFrom(m, kBlockC, 2);
                                                   const u64 links = m.stats().fastWindowLinks;
                                                   runAThenB(m);
                                                   ASSERT_EQ(m.stats().fastWindowLinks, links + 1);
                                               },
                                               'C'},
                             // Three cold entries; the second visits of A and then B promote them.
                             EvictionOrderCase{"Promoted", 2,
                                               [](NativeMachine& m) {
                                                   for (u32 pc : {kBlockA, kBlockB, kBlockC}) runFrom(m, pc, 2);
                                                   runFrom(m, kBlockA, 2);
                                                   runFrom(m, kBlockB, 2);
                                                   ASSERT_EQ(m.stats().promotions, 2u);
                                               },
                                               'C'}),
                         [](const auto& info) { return std::string(info.param.name); });

// An eviction clears the links to and from the victim only: a link between
// two survivors is still taken, and a link to an evicted block is never.
TEST(NativeCache, EvictionKeepsOtherLinksAndDropsTheVictims) {
    NativeCacheLimits limits = eagerLimits();
    limits.maxEntries = 4;
    NativeMachine m(limits);
    constexpr u32 kBlockE = kBase + 0x1000;
    const u32 toB = 0xEA000000u | (((kBlockB - (kBlockA + 4 + 8)) >> 2) & 0xFFFFFF);
    m.place(kBlockA, {arm::kAddR1One, toB});
    for (u32 pc : {kBlockB, kBlockC, kBlockD, kBlockE}) m.place(pc, {arm::kAddR1One, arm::kSwi});

    runAThenB(m);
    runAThenB(m);  // records the link A -> B
    runFrom(m, kBlockC, 2);
    runFrom(m, kBlockD, 2);
    runAThenB(m);  // through the link: C is now the oldest in use
    runFrom(m, kBlockE, 2);
    ASSERT_EQ(m.stats().evictions, 1u);

    u64 fast = m.stats().fastWindowLinks;
    runAThenB(m);
    EXPECT_EQ(m.stats().fastWindowLinks, fast + 1) << "the link between survivors was lost";

    // Make B the oldest and evict it: A's window must not follow its old link.
    runFrom(m, kBlockD, 2);
    runFrom(m, kBlockE, 2);
    runFrom(m, kBlockA, 2);
    runFrom(m, kBlockC, 2);
    ASSERT_EQ(m.stats().evictions, 2u);
    fast = m.stats().fastWindowLinks;
    const u64 compilations = m.stats().compilations;
    runAThenB(m);
    EXPECT_EQ(m.stats().fastWindowLinks, fast);
    EXPECT_EQ(m.stats().compilations, compilations + 1);  // B built again
}

// Once the cache is full, code that runs only once or twice (a working set
// larger than the cache) is interpreted instead of evicting blocks that are
// still in use; code seen hotThreshold times is admitted as usual.
TEST(NativeCache, FullCacheAdmitsOnlyCodeSeenOftenEnough) {
    NativeCacheLimits limits;  // hot after three visits
    limits.maxEntries = 2;
    NativeMachine m(limits);
    for (u32 pc : {kBlockB, kBlockC, kBlockD, kBlockA}) m.place(pc, {arm::kAddR1One, arm::kSwi});
    for (int visit = 0; visit < 3; ++visit) {
        runFrom(m, kBlockA, 1);
        runFrom(m, kBlockB, 1);
    }
    ASSERT_EQ(m.stats().peakCacheEntries, 2u);
    ASSERT_EQ(m.stats().promotions, 2u);

    for (u32 pc : {kBlockC, kBlockD, kBlockC, kBlockD}) EXPECT_EQ(runFrom(m, pc, 1).instructions, 1u);
    EXPECT_EQ(m.stats().evictions, 0u);
    const u64 hits = m.stats().cacheHits;
    runFrom(m, kBlockA, 1);
    runFrom(m, kBlockB, 1);
    EXPECT_EQ(m.stats().cacheHits, hits + 2);

    runFrom(m, kBlockC, 1);  // the third visit: admitted, and A (least recently used) goes
    EXPECT_EQ(m.stats().evictions, 1u);
    EXPECT_EQ(m.state().r[1], 6u + 4u + 2u + 1u);
}

// A window that runs through more blocks than the touch log holds (the log is
// settled from the host half-way): the recency order is still exact, so the
// block entered first in the last pass is the one a new block evicts.
TEST(NativeCache, LongWindowKeepsTheRecencyOrderExact) {
    constexpr u32 kBlocks = 300;
    NativeCacheLimits limits = eagerLimits();
    limits.maxEntries = kBlocks;
    limits.followBranches = false;  // every add-and-branch pair is a block of its own
    NativeMachine m(limits);
    for (u32 i = 0; i < kBlocks; ++i) {
        const u32 pc = kBase + 8 * i;
        const u32 next = i + 1 < kBlocks ? pc + 8 : kBase;
        m.place(pc, {arm::kAddR1One, 0xEA000000u | (((next - (pc + 4 + 8)) >> 2) & 0xFFFFFF)});
    }
    m.place(kBase + 8 * kBlocks, {arm::kAddR1One, arm::kSwi});  // the newcomer
    m.state().r[15] = kBase;
    for (int pass = 0; pass < 4; ++pass) ASSERT_EQ(m.engine.run(m.timeline, 2 * kBlocks, UINT64_MAX), 2 * kBlocks);
    ASSERT_EQ(m.state().r[15], kBase);
    ASSERT_EQ(m.state().r[1], 4 * kBlocks);
    ASSERT_EQ(m.stats().peakCacheEntries, kBlocks);
    // Half a pass, then a whole one that starts and ends at block 150, the
    // least recently used afterwards (creation order would name block 0).
    constexpr u32 kHalf = kBlocks / 2;
    ASSERT_EQ(m.engine.run(m.timeline, 2 * kHalf, UINT64_MAX), 2 * kHalf);
    const u64 windows = m.stats().nativeWindows;
    ASSERT_EQ(m.engine.run(m.timeline, 2 * kBlocks, UINT64_MAX), 2 * kBlocks);
    ASSERT_EQ(m.stats().nativeWindows, windows + 1) << "the pass should be one window";
    ASSERT_EQ(m.state().r[15], kBase + 8 * kHalf);

    runFrom(m, kBase + 8 * kBlocks, 2);
    EXPECT_EQ(m.stats().evictions, 1u);
    const u64 compilations = m.stats().compilations;
    for (u32 i : {0u, kHalf + 1, kBlocks - 1}) runFrom(m, kBase + 8 * i, 2);  // survivors
    EXPECT_EQ(m.stats().compilations, compilations);
    runFrom(m, kBase + 8 * kHalf, 2);  // the victim
    EXPECT_EQ(m.stats().compilations, compilations + 1);
}

TEST(NativeCache, BudgetBelowEveryEntryBuildsAShorterBlock) {
    NativeMachine m(eagerLimits());
    m.placeRepeated(kBase, arm::kAddR1One, 8);
    m.place(kBase + 32, {arm::kSwi});
    EXPECT_EQ(runFrom(m, kBase, 8).instructions, 8u);
    ASSERT_EQ(m.stats().compilations, 1u);

    EXPECT_EQ(runFrom(m, kBase, 3).instructions, 3u);
    EXPECT_EQ(m.state().r[15], kBase + 12);
    EXPECT_EQ(m.stats().compilations, 2u);
    EXPECT_EQ(m.stats().peakCacheEntries, 2u);

    // With the full budget again the longer block is preferred.
    EXPECT_EQ(runFrom(m, kBase, 8).instructions, 8u);
    EXPECT_EQ(m.stats().compilations, 2u);
    EXPECT_EQ(m.state().r[1], 19u);
    EXPECT_EQ(m.stats().generated, 19u);
}

struct FlushCase {
    const char* name;
    std::function<void(NativeMachine&)> action;
    u64 cacheResets;
};

class NativeCacheFlush : public ::testing::TestWithParam<FlushCase> {};

TEST_P(NativeCacheFlush, EmptiesTheCache) {
    const FlushCase& c = GetParam();
    NativeMachine m(eagerLimits());
    placeFourAdds(m, kBase);
    runFrom(m, kBase, 4);
    runFrom(m, kBase, 4);
    ASSERT_EQ(m.stats().compilations, 1u);
    ASSERT_EQ(m.stats().cacheHits, 1u);

    c.action(m);
    runFrom(m, kBase, 4);
    EXPECT_EQ(m.stats().compilations, 2u);
    EXPECT_EQ(m.stats().cacheHits, 1u);
    EXPECT_EQ(m.stats().cacheResets, c.cacheResets);
}

INSTANTIATE_TEST_SUITE_P(Flushes, NativeCacheFlush,
                         ::testing::Values(FlushCase{"EnterCycleThenLegacy",
                                                     [](NativeMachine& m) {
                                                         m.engine.enter(true);
                                                         m.engine.enter(false);
                                                     },
                                                     0},
                                           FlushCase{"CallUnderTheOtherModel",
                                                     [](NativeMachine& m) {
                                                         m.timeline.cycleTimed = true;
                                                         m.engine.run(m.timeline, 1, UINT64_MAX);
                                                         m.timeline.cycleTimed = false;
                                                     },
                                                     0},
                                           FlushCase{"ResetCodeCache",
                                                     [](NativeMachine& m) { m.engine.resetCodeCache(); }, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NativeCache, UntranslatableFirstInstructionBecomesAFallbackEntry) {
    NativeMachine m(eagerLimits());
    constexpr u32 kMrsR0Cpsr = 0xE10F0000;  // mrs r0, cpsr: PSR transfers are never translated
    m.place(kBase, {kMrsR0Cpsr, arm::kSwi});
    for (u32 visit = 0; visit < 3; ++visit) {
        const BoundaryResult r = runFrom(m, kBase, 8);
        EXPECT_EQ(r.instructions, 1u);
        EXPECT_EQ(m.state().r[0], m.state().cpsr);
    }
    EXPECT_EQ(m.stats().fallbackEntries, 1u);
    EXPECT_EQ(m.stats().fallbackCacheHits, 2u);
    EXPECT_EQ(m.stats().fallback, 3u);
    EXPECT_EQ(m.stats().generated, 0u);
    EXPECT_EQ(m.stats().compilations, 0u);
}

// The interpreter on a bus and processor of its own, from the same SDRAM as
// a native machine's when made: what the native engine's results must equal.
struct InterpreterTwin {
    explicit InterpreterTwin(NativeMachine& m) { std::memcpy(bus.sdram(), m.bus.sdram(), 0x30000); }
    u64 run(u64 budget) { return engine.run(timeline, budget, UINT64_MAX); }
    ARM920TState& state() { return cpu.state(); }

    Bus bus;
    ARM920T cpu{bus};
    InterpreterEngine engine{cpu, bus};
    ExecutionTimeline timeline;
};

// Two blocks in different KiB pages that branch to each other, by direct
// branches or by register branches (MOV PC, Rm): once both are compiled, a
// batch runs as one window that goes from block to block inside generated
// code, with the interpreter's results.
struct ChainCase {
    const char* name;
    bool registerBranches;
};

class NativeCacheChaining : public ::testing::TestWithParam<ChainCase> {};

TEST_P(NativeCacheChaining, BatchStaysInOneWindow) {
    NativeMachine m(eagerLimits());
    constexpr u32 kOther = kBase + 0x800;
    constexpr u32 kAddR2One = 0xE2822001;  // add r2, r2, #1
    constexpr u32 kMovPcR3 = 0xE1A0F003;   // mov pc, r3
    constexpr u32 kMovPcR4 = 0xE1A0F004;   // mov pc, r4
    // b kOther at kBase + 4, b kBase at kOther + 8: offset = (target - (pc + 8)) / 4, 24 bits.
    const u32 toOther =
        GetParam().registerBranches ? kMovPcR3 : 0xEA000000u | (((kOther - (kBase + 4 + 8)) >> 2) & 0xFFFFFF);
    const u32 toBase =
        GetParam().registerBranches ? kMovPcR4 : 0xEA000000u | (((kBase - (kOther + 8 + 8)) >> 2) & 0xFFFFFF);
    m.place(kBase, {arm::kAddR1One, toOther});
    m.place(kOther, {kAddR2One, kAddR2One, toBase});

    InterpreterTwin twin(m);
    for (ARM920TState* s : {&m.state(), &twin.state()}) {
        s->r[15] = kBase;
        s->r[3] = kOther;
        s->r[4] = kBase;
    }

    for (int batch = 0; batch < 4; ++batch) {
        const u64 windows = m.stats().nativeWindows;
        const u64 ran = m.engine.run(m.timeline, 1000, UINT64_MAX);
        EXPECT_EQ(ran, twin.run(1000));
        if (batch == 3) {
            EXPECT_EQ(m.stats().nativeWindows, windows + 1);
        }
    }
    for (u32 r : {1u, 2u, 15u}) EXPECT_EQ(m.state().r[r], twin.state().r[r]) << "r" << r;
    EXPECT_EQ(m.state().cpsr, twin.state().cpsr);
    EXPECT_EQ(m.timeline.now, twin.timeline.now);
    EXPECT_GT(m.stats().generated, 3000u);
    EXPECT_GT(m.stats().windowLinks, 1000u);
    // Direct exits follow their links; register branches look the PC up in
    // the direct table from generated code, without the host's link lists.
    if (GetParam().registerBranches) {
        EXPECT_LT(m.stats().fastWindowLinks, 10u);
        EXPECT_GT(m.stats().directCacheHits, 1000u);
    } else {
        EXPECT_GT(m.stats().fastWindowLinks, 1000u);
    }
}

// A store rewrites the block a direct exit is linked to: the next window
// that takes the link must run the new words.
TEST(NativeCache, LinkedTargetRewrittenByAStoreRunsItsNewWords) {
    NativeMachine m(eagerLimits());
    constexpr u32 kOther = kBase + 0x800;
    constexpr u32 kAddR2One = 0xE2822001;  // add r2, r2, #1
    constexpr u32 kAddR2Ten = 0xE282200A;  // add r2, r2, #10
    const u32 toOther = 0xEA000000u | (((kOther - (kBase + 4 + 8)) >> 2) & 0xFFFFFF);
    m.place(kBase, {arm::kAddR1One, toOther});
    m.place(kOther, {kAddR2One, arm::kSwi});
    const auto aThenB = [&] {
        m.state().r[15] = kBase;
        EXPECT_EQ(m.engine.run(m.timeline, 3, UINT64_MAX), 3u);
    };
    for (int i = 0; i < 3; ++i) aThenB();
    const u64 links = m.stats().fastWindowLinks;
    aThenB();
    ASSERT_EQ(m.stats().fastWindowLinks, links + 1) << "A should reach B through its link";
    ASSERT_EQ(m.state().r[2], 4u);

    m.bus.write32(kOther, kAddR2Ten);  // through the store hooks, as the guest would
    aThenB();
    EXPECT_EQ(m.state().r[2], 14u);
    aThenB();
    EXPECT_EQ(m.state().r[2], 24u);
}

// A loop that calls a function in another KiB page, which returns in one of
// the ways compilers do. Returns to the call's next instruction follow the
// return stack's prediction inside generated code; a return elsewhere (a
// mispredicted one) and returns whose calling block was evicted meanwhile
// take the ordinary look-up. Every way gives the interpreter's results.
struct ReturnCase {
    const char* name;
    std::vector<u32> function;  // at kBase + 0x800
    bool predicted;             // returns go to the call's next instruction
    u64 maxEntries;
};

class NativeReturnStack : public ::testing::TestWithParam<ReturnCase> {};

TEST_P(NativeReturnStack, ReturnsGiveTheInterpretersResults) {
    const ReturnCase& c = GetParam();
    NativeCacheLimits limits = eagerLimits();
    limits.maxEntries = c.maxEntries;
    NativeMachine m(limits);
    constexpr u32 kFunction = kBase + 0x800;
    constexpr u32 kStack = kBase + 0x10000;
    constexpr u32 kAddR2Hundred = 0xE2822064;  // add r2, r2, #100 (skipped by a return to lr + 4)
    const u32 call = 0xEB000000u | (((kFunction - (kBase + 8)) >> 2) & 0xFFFFFF);   // bl kFunction
    const u32 back = 0xEA000000u | (((kBase - (kBase + 12 + 8)) >> 2) & 0xFFFFFF);  // b kBase
    m.place(kBase, {call, kAddR2Hundred, arm::kAddR1One, back});
    u32 at = kFunction;
    for (u32 word : c.function) {
        m.place(at, {word});
        at += 4;
    }

    InterpreterTwin twin(m);
    for (ARM920TState* s : {&m.state(), &twin.state()}) {
        s->r[15] = kBase;
        s->r[13] = kStack;
    }

    for (int batch = 0; batch < 4; ++batch) {
        SCOPED_TRACE("batch " + std::to_string(batch));
        EXPECT_EQ(m.engine.run(m.timeline, 1000, UINT64_MAX), twin.run(1000));
        for (u32 r = 0; r < 16; ++r) EXPECT_EQ(m.state().r[r], twin.state().r[r]) << "r" << r;
        EXPECT_EQ(m.state().cpsr, twin.state().cpsr);
    }
    EXPECT_EQ(std::memcmp(m.bus.sdram() + (kStack - 0x100 - Bus::kSdramBase),
                          twin.bus.sdram() + (kStack - 0x100 - Bus::kSdramBase), 0x100),
              0);
    EXPECT_GT(m.state().r[3], 300u) << "the function ran";
    EXPECT_GT(m.stats().generated, 2000u);
    if (!c.predicted) {
        EXPECT_EQ(m.stats().returnStackHits, 0u);
    } else if (c.maxEntries > 8) {
        EXPECT_GT(m.stats().returnStackHits, 300u);
        EXPECT_EQ(m.stats().fallback, 0u) << "every return form is translated";
    } else {
        EXPECT_GT(m.stats().evictions, 0u) << "a cache of two blocks for three";
    }
}

constexpr u32 kAddR3One = 0xE2833001;  // add r3, r3, #1

INSTANTIATE_TEST_SUITE_P(
    Returns, NativeReturnStack,
    ::testing::Values(ReturnCase{"BxLr", {kAddR3One, 0xE12FFF1E}, true, 1024},     // bx lr
                      ReturnCase{"MovPcLr", {kAddR3One, 0xE1A0F00E}, true, 1024},  // mov pc, lr
                      ReturnCase{
                          "PushPop", {0xE92D4010, kAddR3One, 0xE8BD8010}, true, 1024},  // push {r4, lr} .. pop {r4, pc}
                      ReturnCase{"LdrPcFromStack",
                                 {0xE52DE004, kAddR3One, 0xE49DF004},
                                 true,
                                 1024},  // str lr, [sp, #-4]! .. ldr pc, [sp], #4
                      ReturnCase{"ElsewhereThanPredicted", {kAddR3One, 0xE28EF004}, false, 1024},  // add pc, lr, #4
                      ReturnCase{"CallerEvictedBeforeTheReturn", {kAddR3One, 0xE12FFF1E}, true, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// A loop of four registers keeps them in the host's registers from one
// iteration to the next. Windows that end in the middle of it (odd budgets),
// a load that goes through the call-out on every iteration (the timer) and
// an interrupt that the timer raises inside the loop must all leave the state
// the interpreter leaves.
struct LoopCase {
    const char* name;
    u32 address;  // what r2 walks from
    u32 step;     // post-index
    bool timerInterrupt;
};

class NativeLoopRegisters : public ::testing::TestWithParam<LoopCase> {};

TEST_P(NativeLoopRegisters, WindowsEndingAnywhereLeaveTheInterpretersState) {
    const LoopCase& c = GetParam();
    NativeMachine m(eagerLimits());
    constexpr u32 kLdrR0R2Post = 0xE4920000;  // ldr r0, [r2], #step (step in the low 12 bits)
    constexpr u32 kAddR1R1R0 = 0xE0811000;    // add r1, r1, r0
    constexpr u32 kSubsR3One = 0xE2533001;    // subs r3, r3, #1
    constexpr u32 kBneLoop = 0x1AFFFFFB;      // bne loop (4 instructions back)
    m.place(kBase, {kLdrR0R2Post | c.step, kAddR1R1R0, kSubsR3One, kBneLoop, arm::kBranchSelf});
    for (u32 i = 0; i < 0x400; ++i) m.place(kBase + 0x1000 + 4 * i, {i * 3 + 1});

    NativeMachine twinHost(eagerLimits());  // only its bus, processor and memory are used
    std::memcpy(twinHost.bus.sdram(), m.bus.sdram(), 0x30000);
    InterpreterEngine twin(twinHost.cpu, twinHost.bus);
    for (NativeMachine* x : {&m, &twinHost}) {
        x->bus.writeMmio(0x5100003C, 0x0400);                                // TCNTB4
        x->bus.writeMmio(0x51000008, (1u << 22) | (1u << 21) | (1u << 20));  // auto-reload, update, start
        x->bus.writeMmio(0x51000008, (1u << 22) | (1u << 20));
        if (c.timerInterrupt) {
            x->bus.writeMmio(0x4A000008, ~(1u << 14));  // INTMSK: timer 4
            x->state().cpsr &= ~0x80u;
        }
        ARM920TState& s = x->state();
        s.r[15] = kBase;
        s.r[2] = c.address;
        s.r[3] = 5000;
        s.r[13] = kBase + 0x8000;
    }
    // An interrupt goes to the vector at 0x18 in the boot SRAM: a branch to itself there.
    for (NativeMachine* x : {&m, &twinHost}) std::memcpy(x->bus.bootSram() + 0x18, &arm::kBranchSelf, 4);

    const u64 budgets[] = {7, 13, 1, 100, 33, 2000, 5, 4000, 20000};
    for (u64 budget : budgets) {
        SCOPED_TRACE("budget " + std::to_string(budget));
        EXPECT_EQ(m.engine.run(m.timeline, budget, UINT64_MAX), twin.run(twinHost.timeline, budget, UINT64_MAX));
        for (u32 r = 0; r < 16; ++r) EXPECT_EQ(m.state().r[r], twinHost.state().r[r]) << "r" << r;
        EXPECT_EQ(m.state().cpsr, twinHost.state().cpsr);
        EXPECT_EQ(m.timeline.now, twinHost.timeline.now);
    }
    EXPECT_GT(m.stats().internalBackedges, 100u) << "the loop ran as a loop block";
    EXPECT_EQ(m.stats().failures, 0u);
}

INSTANTIATE_TEST_SUITE_P(Loops, NativeLoopRegisters,
                         ::testing::Values(LoopCase{"WalkingSdram", kBase + 0x1000, 4, false},
                                           LoopCase{"PollingTheTimer", 0x51000040, 0, false},
                                           LoopCase{"PollingTheTimerUntilItsInterrupt", 0x51000040, 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A block first met with little budget left in the window is formed short;
// with the whole budget the engine forms the full block instead of running
// the short one for ever after.
TEST(NativeCache, BlockCutShortByTheBudgetGrowsWithMoreBudget) {
    NativeMachine m(eagerLimits());
    placeFourAdds(m, kBase);
    EXPECT_EQ(runFrom(m, kBase, 1).instructions, 1u);
    const u64 compilations = m.stats().compilations;
    EXPECT_EQ(runFrom(m, kBase, 100).instructions, 4u);
    EXPECT_EQ(m.stats().compilations, compilations + 1) << "the four adds as one block";
    EXPECT_EQ(runFrom(m, kBase, 100).instructions, 4u);
    EXPECT_EQ(m.stats().compilations, compilations + 1);
    EXPECT_EQ(runFrom(m, kBase, 1).instructions, 1u) << "the short block still serves a short budget";
    EXPECT_EQ(m.state().r[1], 10u);
}

INSTANTIATE_TEST_SUITE_P(Branches, NativeCacheChaining,
                         ::testing::Values(ChainCase{"Direct", false}, ChainCase{"Register", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelmorvant::test
