// The native engine's driver: construction checks, the window sizes that
// keep guest time exact in both timing models, and the cases it leaves to
// the interpreter.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/native_fixture.h"

namespace zelmorvant::test {
namespace {

constexpr u32 kBase = 0x30020000;
constexpr u32 kTable = 0x30004000;
constexpr u32 kCoarse = 0x30010000;
constexpr u32 kCpsrIrqMask = 1u << 7;
constexpr u32 kControlFastBus = 1u << 30;

// `count` adds to r1 and a stop that is never translated.
void placeAdds(NativeMachine& m, u32 count) {
    m.placeRepeated(kBase, arm::kAddR1One, count);
    m.place(kBase + 4 * count, {arm::kSwi});
    m.state().r[15] = kBase;
}

template <typename Exception>
std::string constructionMessage(const std::function<void()>& build) {
    try {
        build();
    } catch (const Exception& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

TEST(X64Engine, ConstructorRejectsMismatchedPartsAndLimits) {
    Bus bus;
    ARM920T cpu(bus);
    Bus otherBus;
    ARM920T otherCpu(otherBus);
    ARM920TState stray{};
    auto limitsWith = [](u64 entries, u64 bytes, u64 threshold) {
        NativeCacheLimits l;
        l.maxEntries = entries;
        l.maxCodeBytes = bytes;
        l.hotThreshold = threshold;
        return l;
    };
    struct Case {
        const char* name;
        std::function<void()> build;
        const char* message;
    };
    const Case cases[] = {
        {"cpu on another bus", [&] { X64ExecutionEngine e(otherCpu.state(), otherCpu, bus, {}); },
         "CPU and engine bus must match"},
        {"state not the cpu's", [&] { X64ExecutionEngine e(stray, cpu, bus, {}); },
         "Native and reference CPU state must match"},
        {"no entries", [&] { X64ExecutionEngine e(cpu.state(), cpu, bus, limitsWith(0, 1, 1)); },
         "Native cache limits must be positive"},
        {"no code bytes", [&] { X64ExecutionEngine e(cpu.state(), cpu, bus, limitsWith(1, 0, 1)); },
         "Native cache limits must be positive"},
        {"no threshold", [&] { X64ExecutionEngine e(cpu.state(), cpu, bus, limitsWith(1, 1, 0)); },
         "Native cache limits must be positive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(constructionMessage<std::invalid_argument>(c.build), c.message);
    }
    // The smallest valid limits build an engine on the matching parts.
    EXPECT_EQ(
        constructionMessage<std::exception>([&] { X64ExecutionEngine e(cpu.state(), cpu, bus, limitsWith(1, 1, 1)); }),
        "(nothing thrown)");
}

// Without room for executable memory the bridge cannot be placed. The
// child keeps enough heap for everything else, then forbids any growth of
// its address space, so that only the executable mappings fail.
[[noreturn]] void constructWithoutAddressSpace(Bus& bus, ARM920T& cpu) {
    // Every block from the heap, none mapped on its own: the cap below would
    // refuse a new mapping, and the engine's tables are larger than glibc's
    // default mapping threshold.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    // Through a volatile pointer: the compiler may drop an allocation that is
    // freed unused, and then no heap is kept for the engine.
    void* volatile reserve = std::calloc(16 << 20, 1);
    std::free(reserve);
    std::ifstream statm("/proc/self/statm");
    unsigned long pages = 0;
    statm >> pages;
    rlimit limit;
    limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    limit.rlim_max = limit.rlim_cur;
    setrlimit(RLIMIT_AS, &limit);
    try {
        X64ExecutionEngine engine(cpu.state(), cpu, bus, {});
    } catch (const std::runtime_error& e) {
        std::fputs(e.what(), stderr);
        std::_Exit(0);
    } catch (...) {
        std::fputs("other exception", stderr);
        std::_Exit(2);
    }
    std::fputs("constructed", stderr);
    std::_Exit(3);
}

TEST(X64Engine, ConstructorReportsAnUnplaceableBridge) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit under a capped address space";
#endif
    Bus bus;
    ARM920T cpu(bus);
    EXPECT_EXIT(constructWithoutAddressSpace(bus, cpu), ::testing::ExitedWithCode(0),
                "^Cannot initialize shared native entry bridge$");
}

TEST(X64Engine, PendingEnabledInterruptRunsOneInterpretedStep) {
    NativeMachine m(eagerLimits());
    placeAdds(m, 8);
    m.boundary(8);  // the block is native from now on
    ASSERT_EQ(m.stats().generated, 8u);

    m.state().r[15] = kBase;
    m.state().cpsr &= ~kCpsrIrqMask;
    m.bus.interrupts.intmsk = ~(1u << irq::kTimer4);
    m.bus.requestIrq(irq::kTimer4);
    ASSERT_TRUE(m.bus.interruptPending());

    const BoundaryResult r = m.boundary(32);
    EXPECT_EQ(r.instructions, 1u);
    EXPECT_EQ(r.stop, BoundaryStop::ProcessorEvent);
    EXPECT_TRUE(r.hasEvent);
    EXPECT_EQ(r.event, StepEvent::Irq);
    EXPECT_EQ(m.state().cpsr & 0x1F, mode::kIrq);
    EXPECT_EQ(m.state().r[15], 0x18u);
    EXPECT_EQ(m.state().r[1], 8u);  // the interrupt was taken instead of the add
    EXPECT_EQ(m.stats().generated, 8u);
    EXPECT_EQ(m.stats().fallback, 1u);
}

// A UART0 transmit interrupt asserted but not yet latched in SRCPND: the
// window holds one instruction so that the source is latched right after it.
TEST(X64Engine, UnlatchedInterruptLineLimitsWindowsToOneInstruction) {
    NativeMachine m(eagerLimits());
    placeAdds(m, 16);
    m.bus.uart.txLevel = true;
    ASSERT_EQ(m.bus.interrupts.srcpnd & (1u << irq::kUart0), 0u);

    const BoundaryResult r = m.boundary(32);
    EXPECT_EQ(r.instructions, 1u);
    EXPECT_EQ(m.stats().generated, 1u);
    EXPECT_EQ(m.state().r[1], 1u);
}

// A loop that polls the timer and keeps a counter beside its code: neither
// the device reads nor the data stores end the window, and the stores never
// make the engine compare the loop's words again.
TEST(X64Engine, PollingLoopWithDataBesideItsCodeStaysInOneWindow) {
    NativeMachine m(eagerLimits());
    m.useModel(false);
    m.place(kBase, {
                       arm::kLdrR0R2,  // loop: ldr r0, [r2]       (TCNTO4)
                       0xE0833000,     //       add r3, r3, r0
                       0xE2811001,     //       add r1, r1, #1
                       0xE5851200,     //       str r1, [r5, #0x200]
                       0xEAFFFFFA,     //       b loop
                   });
    m.bus.writeMmio(0x5100003C, 0xFFFF);
    m.bus.writeMmio(0x51000008, (1u << 22) | (1u << 21) | (1u << 20));
    m.state().r[2] = 0x51000040;
    m.state().r[5] = kBase;
    m.state().r[15] = kBase;
    const u64 done = m.engine.run(m.timeline, 5000, UINT64_MAX);
    EXPECT_EQ(done, 5000u);
    EXPECT_EQ(m.state().r[1], 1000u);
    u32 counter;
    std::memcpy(&counter, m.bus.sdram() + (kBase + 0x200 - Bus::kSdramBase), 4);
    EXPECT_EQ(counter, 1000u);
    EXPECT_EQ(m.stats().generated, 5000u);
    EXPECT_LE(m.stats().nativeWindows, 2u);
    EXPECT_EQ(m.stats().sourceValidations, 0u);
    EXPECT_EQ(m.stats().memory, 2000u);
}

struct LegacyWindowCase {
    u64 phase;
    u64 eventTicks;
    u64 instructions;  // (N - p + 1 if p > 0, else 1) + N (r - 1), N = 4
};

class X64EngineLegacyWindow : public ::testing::TestWithParam<LegacyWindowCase> {};

// With four instructions per tick a native window stops at the instruction
// whose tick reaches the next device event.
TEST_P(X64EngineLegacyWindow, EndsAtTheTickThatReachesTheEvent) {
    const LegacyWindowCase& c = GetParam();
    NativeMachine m(eagerLimits());
    m.useModel(false, 4);
    m.timeline.tickPhase = c.phase;
    placeAdds(m, 64);
    m.eventIn(c.eventTicks);
    ASSERT_EQ(m.bus.ticksUntilEvent(), c.eventTicks);

    const BoundaryResult r = m.boundary(1000);
    EXPECT_EQ(r.instructions, c.instructions);
    EXPECT_EQ(r.ticks, c.eventTicks);
    EXPECT_EQ(r.stop, BoundaryStop::DeadlineReached);
    EXPECT_EQ(m.timeline.now, c.eventTicks);
    EXPECT_EQ(m.timeline.tickPhase, 1u);
    EXPECT_EQ(m.stats().generated, c.instructions);
    EXPECT_EQ(m.state().r[1], c.instructions);
}

INSTANTIATE_TEST_SUITE_P(Phases, X64EngineLegacyWindow,
                         ::testing::Values(LegacyWindowCase{0, 2, 5}, LegacyWindowCase{3, 2, 6},
                                           LegacyWindowCase{1, 1, 4}, LegacyWindowCase{0, 1, 1},
                                           LegacyWindowCase{2, 3, 11}),
                         [](const auto& info) {
                             return "Phase" + std::to_string(info.param.phase) + "Event" +
                                    std::to_string(info.param.eventTicks);
                         });

// A machine in the cycle model with native execution allowed, the core at
// 200 MHz (0.1 tick per cycle).
NativeMachine& clockedAt200MHz(NativeMachine& m) {
    m.useModel(true);
    m.bus.clocks.fclk = 200'000'000;
    m.state().control |= kControlFastBus;
    return m;
}

NativeCacheLimits clockedLimits() {
    NativeCacheLimits limits = eagerLimits();
    limits.clocked = true;
    return limits;
}

TEST(X64Engine, ClockedWindowStaysBelowAnEventOneTickAway) {
    NativeMachine m(clockedLimits());
    clockedAt200MHz(m);
    placeAdds(m, 64);
    m.eventIn(1);
    ASSERT_EQ(m.bus.ticksUntilEvent(), 1u);

    const BoundaryResult r = m.boundary(1000);
    // Three instructions of at most three cycles are 0.9 tick; a fourth could reach the event.
    EXPECT_EQ(r.instructions, 3u);
    EXPECT_EQ(m.stats().generated, 3u);
    EXPECT_EQ(m.stats().generatedCycles, 3u);
    EXPECT_EQ(m.timeline.now, 0u);
    EXPECT_EQ(m.timeline.tickFraction, 3u * 429'496'730u);
}

TEST(X64Engine, ClockedRunMatchesTheInterpreterAcrossAnEvent) {
    NativeMachine m(clockedLimits());
    clockedAt200MHz(m);
    placeAdds(m, 200);
    m.eventIn(3);

    NativeMachine twinHost(clockedLimits());  // only its bus, processor and memory are used
    clockedAt200MHz(twinHost);
    placeAdds(twinHost, 200);
    twinHost.eventIn(3);
    InterpreterEngine twin(twinHost.cpu, twinHost.bus);

    for (int batch = 0; batch < 4; ++batch) {
        SCOPED_TRACE("batch " + std::to_string(batch));
        const u64 ran = m.engine.run(m.timeline, 150, UINT64_MAX);
        EXPECT_EQ(ran, twin.run(twinHost.timeline, 150, UINT64_MAX));
        EXPECT_EQ(m.state().r[1], twinHost.state().r[1]);
        EXPECT_EQ(m.timeline.now, twinHost.timeline.now);
        EXPECT_EQ(m.timeline.tickFraction, twinHost.timeline.tickFraction);
        EXPECT_EQ(m.bus.timer4.remaining, twinHost.bus.timer4.remaining);
    }
    EXPECT_GT(m.stats().generated, 0u);
}

struct AbortCase {
    const char* name;
    bool clocked;
};

class X64EngineAbort : public ::testing::TestWithParam<AbortCase> {};

// A load from an unmapped section in the middle of a native block.
TEST_P(X64EngineAbort, DataAbortEndsTheWindowAsAProcessorEvent) {
    const AbortCase& c = GetParam();
    NativeMachine m(clockedLimits());
    if (c.clocked) clockedAt200MHz(m);
    writeFlatTables(m.bus, kTable, kCoarse, 0x90000000);
    m.place(kBase, {arm::kAddR1One, arm::kAddR1One, arm::kLdrR0R2, arm::kAddR1One, arm::kSwi});
    m.state().r[15] = kBase;
    m.state().r[0] = 0x55;
    m.state().r[2] = 0xA0000000;
    enableMmu(m, kTable);

    const BoundaryResult r = m.boundary(32);
    EXPECT_EQ(r.stop, BoundaryStop::ProcessorEvent);
    EXPECT_TRUE(r.hasEvent);
    EXPECT_EQ(r.event, StepEvent::DataAbort);
    EXPECT_EQ(r.instructions, 3u);
    EXPECT_EQ(m.cpu.stepEvent, StepEvent::DataAbort);
    EXPECT_EQ(m.state().cpsr & 0x1F, mode::kAbort);
    EXPECT_EQ(m.state().r[15], 0x10u);
    EXPECT_EQ(m.state().r[14], kBase + 8 + 8);
    EXPECT_EQ(m.state().r[0], 0x55u);
    EXPECT_EQ(m.state().r[1], 2u);
    EXPECT_EQ(m.state().faultStatus & 0xF, 5u);  // section translation fault
    EXPECT_EQ(m.state().faultAddress, 0xA0000000u);
    EXPECT_EQ(m.stats().generated, 3u);
}

INSTANTIATE_TEST_SUITE_P(Models, X64EngineAbort,
                         ::testing::Values(AbortCase{"Clocked", true}, AbortCase{"Legacy", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(X64Engine, StepRunsOneInstructionOfACachedBlock) {
    NativeMachine m(eagerLimits());
    placeAdds(m, 8);
    m.boundary(8);
    ASSERT_EQ(m.stats().compilations, 1u);

    m.state().r[15] = kBase;
    const u64 before = m.timeline.now;
    m.engine.step(m.timeline);
    EXPECT_EQ(m.state().r[1], 9u);
    EXPECT_EQ(m.state().r[15], kBase + 4);
    EXPECT_EQ(m.timeline.now, before + 1);
}

TEST(X64Engine, CycleModelWithoutClockedIsTheInterpreterCountedAsFallback) {
    NativeMachine m;  // clocked off
    m.useModel(true);
    placeAdds(m, 100);
    m.place(kBase + 400, {arm::kBranchSelf});

    Bus twinBus;
    ARM920T twinCpu(twinBus);
    InterpreterEngine twin(twinCpu, twinBus);
    ExecutionTimeline twinTimeline;
    twinTimeline.cycleTimed = true;
    twin.enter(true);
    std::memcpy(twinBus.sdram() + (kBase - Bus::kSdramBase), m.bus.sdram() + (kBase - Bus::kSdramBase), 404);
    twinCpu.state().r[15] = kBase;

    const u64 ran = m.engine.run(m.timeline, 1000, UINT64_MAX);
    EXPECT_EQ(ran, twin.run(twinTimeline, 1000, UINT64_MAX));
    EXPECT_EQ(m.state().r[1], twinCpu.state().r[1]);
    EXPECT_EQ(m.state().r[15], twinCpu.state().r[15]);
    EXPECT_EQ(m.timeline.now, twinTimeline.now);
    EXPECT_EQ(m.timeline.tickFraction, twinTimeline.tickFraction);
    EXPECT_EQ(m.stats().fallback, ran);
    EXPECT_EQ(m.stats().generated, 0u);
    EXPECT_EQ(m.stats().nativeWindows, 0u);
}

}  // namespace
}  // namespace zelmorvant::test
