// The memory call-outs of generated code: every access that the inline RAM
// load path cannot finish, with the interpreter's translation, fault and
// device-time behaviour.
#include <bit>
#include <cstring>

#include "bus/bus.h"
#include "cpu/arm920t.h"
#include "engine/native_run.h"

namespace zelmorvant {

namespace {

// The physical access [physical, physical + size) lies wholly in SDRAM.
template <u32 Size>
bool inSdram(u32 physical) {
    const u32 offset = physical - Bus::kSdramBase;
    return offset < Bus::kSdramSize && offset <= Bus::kSdramSize - Size;
}

template <u32 Size>
u32 readPhysSlow(Bus& bus, u32 physical) {
    if constexpr (Size == 1) return bus.read8PhysSlow(physical);
    if constexpr (Size == 2) return bus.read16PhysSlow(physical);
    if constexpr (Size == 4) return bus.read32PhysSlow(physical);
}

template <u32 Size>
void writePhysSlow(Bus& bus, u32 physical, u32 value) {
    if constexpr (Size == 1) bus.write8PhysSlow(physical, static_cast<u8>(value));
    if constexpr (Size == 2) bus.write16PhysSlow(physical, static_cast<u16>(value));
    if constexpr (Size == 4) bus.write32PhysSlow(physical, value);
}

constexpr u32 kCpsrIrqMask = 1u << 7;
constexpr u32 kTimerBlock = 0x51;  // the PWM timers' registers (0x51000000)

// What bringing time up to date can do to a window, whatever the access: an
// enabled interrupt made pending (the processor takes it before the next
// instruction), a level line that needs single steps, or a transfer that
// rewrote memory behind the store hooks.
bool timeEndsWindow(const Bus& bus, const NativeRun& run) {
    return (bus.interruptPending() && (run.state->cpsr & kCpsrIrqMask) == 0) || nativeSingleStepCondition(bus) ||
           bus.codeGeneration != run.codeGeneration;
}

// A read of the timer registers, the games' frame pacing, programs no event
// and no clock: only the time brought up to date before it can end the window.
u32 exitAfterTimerRead(const Bus& bus, const NativeRun& run) {
    return timeEndsWindow(bus, run) ? native_exit::kDevice : 0;
}

// The version of the running block's 1 KiB code page: it moves exactly when a
// store rewrites a word that some cached block of that page was built from,
// and then the running block may be stale from the next instruction on.
u32 runningPageVersion(const Bus& bus, const NativeRun& run) {
    const u32 physical = run.codePage;
    const bool ram = physical < Bus::kBootSramSize || physical - Bus::kSdramBase < Bus::kSdramSize;
    return ram ? bus.codePageVersions[Bus::codePageIndex(physical)] : 0;
}

u32 codeExit(const Bus& bus, const NativeRun& run, u32 versionBefore) {
    return runningPageVersion(bus, run) != versionBefore ? native_exit::kCodePage : 0;
}

u64 loadResult(u32 value, u32 exit) { return u64{value} | (u64{exit} << 32); }

// The state's PC during a call-out is the current instruction + 4 (ARM) or
// + 2 (Thumb), as the interpreter has it while the instruction executes.
u32 pcAdvance(const ARM920TState& state) { return (state.cpsr & psr::kT) ? 2 : 4; }

[[gnu::noinline]] void bringDevicesUpToDateClocked(Bus* bus, NativeRun* run) {
    ExecutionTimeline& timeline = *run->timeline;
    ARM920TState& state = *run->state;
    const u32 before = run->cycles - run->currentCycles;
    if (run->cyclesTicked >= before) return;
    const u64 ticks = timeline.convertCycles(run->clockHz, before - run->cyclesTicked);
    // During the tick r15 names the current instruction, as it does
    // between two interpreted steps.
    const u32 advance = pcAdvance(state);
    state.r[15] -= advance;
    bus->tick(ticks);
    state.r[15] += advance;
    timeline.now = timeline.cycleTicks;
    run->cyclesTicked = before;
}

// materializeBeforeMemory, inlined into the call-outs that reach devices
// every few instructions (timer polls).
[[gnu::always_inline]] inline void bringDevicesUpToDate(Bus* bus, NativeRun* run) {
    ExecutionTimeline& timeline = *run->timeline;
    if (timeline.cycleTimed) {
        bringDevicesUpToDateClocked(bus, run);
        return;
    }
    if (run->executed == 0) return;
    const u32 before = run->executed - 1;
    if (run->ticked >= before) return;
    const u64 ticks = chargeLegacyInstructions(timeline, before - run->ticked);
    ARM920TState& state = *run->state;
    const u32 advance = pcAdvance(state);
    state.r[15] -= advance;
    bus->tick(ticks);
    state.r[15] += advance;
    run->ticked = before;
}

template <u32 Size>
u64 checkedLoad(Bus* bus, NativeRun* run, u32 address) {
    ++run->memoryOps;
    // Words are read aligned and rotated afterwards, like LDR.
    const u32 access = Size == 4 ? address & ~3u : address;
    u32 physical;
    if (!bus->translateForAccess(access, false, physical)) {
        materializeBeforeMemory(bus, run);
        return loadResult(0, native_exit::kDataAbort);
    }
    u32 value = 0;
    u32 exit = 0;
    if (inSdram<Size>(physical)) {
        std::memcpy(&value, bus->sdram() + (physical - Bus::kSdramBase), Size);
    } else if (physical < Bus::kBootSramSize) {
        // The Steppingstone is memory: no device can observe the time.
        value = readPhysSlow<Size>(*bus, physical);
    } else if (Size == 4 && (physical >> 24) == kTimerBlock && (physical & 3) == 0) {
        // A game's frame pacing polls TCNTO4 every few instructions: straight
        // to the register block, past the physical slow path's other cases.
        bringDevicesUpToDate(bus, run);
        value = bus->readMmio(physical, true);
        exit = exitAfterTimerRead(*bus, *run);
    } else {
        materializeBeforeMemory(bus, run);
        value = readPhysSlow<Size>(*bus, physical);
        exit = exitAfterDeviceAccess(*bus, *run);
    }
    if constexpr (Size == 4) value = std::rotr(value, static_cast<int>(8 * (address & 3)));
    return loadResult(value, exit);
}

template <u32 Size>
u32 checkedStore(Bus* bus, NativeRun* run, u32 address, u32 value) {
    ++run->memoryOps;
    const u32 access = Size == 4 ? address & ~3u : address;
    u32 physical;
    if (!bus->translateForAccess(access, true, physical)) {
        materializeBeforeMemory(bus, run);
        return native_exit::kDataAbort;
    }
    const u32 version = runningPageVersion(*bus, *run);
    if (inSdram<Size>(physical)) {
        std::memcpy(bus->sdram() + (physical - Bus::kSdramBase), &value, Size);
        if (bus->codePageTracking) bus->noteCodeWrite(physical, Size);
        bus->captureFrameWrite(physical, Size);
    } else if (physical < Bus::kBootSramSize) {
        writePhysSlow<Size>(*bus, physical, value);
    } else {
        materializeBeforeMemory(bus, run);
        writePhysSlow<Size>(*bus, physical, value);
        // The SDRAM mirror reaches code as well.
        return exitAfterDeviceAccess(*bus, *run) | codeExit(*bus, *run, version);
    }
    return codeExit(*bus, *run, version);
}

// The word [physical, physical + 4) lies in RAM (SDRAM or the boot SRAM).
bool wordInRam(u32 physical) { return inSdram<4>(physical) || physical <= Bus::kBootSramSize - 4; }

}  // namespace

u32 exitAfterDeviceAccess(const Bus& bus, const NativeRun& run) {
    const ExecutionTimeline& timeline = *run.timeline;
    const bool leave = timeEndsWindow(bus, run) ||
                       // A timer or DMA transfer programmed to end before the window's limit:
                       // the window was sized for a later event.
                       timeline.now + bus.ticksUntilEvent() < run.deadlineTick ||
                       (timeline.cycleTimed && bus.processorClockHz(run.state->control) != run.clockHz);
    return leave ? native_exit::kDevice : 0;
}

void materializeBeforeMemory(Bus* bus, NativeRun* run) { bringDevicesUpToDate(bus, run); }

u64 checkedLoad8(Bus* bus, NativeRun* run, u32 address) { return checkedLoad<1>(bus, run, address); }
u64 checkedLoad16(Bus* bus, NativeRun* run, u32 address) { return checkedLoad<2>(bus, run, address); }
u64 checkedLoad32(Bus* bus, NativeRun* run, u32 address) { return checkedLoad<4>(bus, run, address); }

u32 checkedStore8(Bus* bus, NativeRun* run, u32 address, u32 value) {
    return checkedStore<1>(bus, run, address, value);
}
u32 checkedStore16(Bus* bus, NativeRun* run, u32 address, u32 value) {
    return checkedStore<2>(bus, run, address, value);
}
u32 checkedStore32(Bus* bus, NativeRun* run, u32 address, u32 value) {
    return checkedStore<4>(bus, run, address, value);
}

u64 checkedLoad32Unaligned(Bus* bus, NativeRun* run, u32 address) {
    ++run->memoryOps;
    u32 physical;
    if (!bus->translateForAccess(address, false, physical)) {
        materializeBeforeMemory(bus, run);
        return loadResult(0, native_exit::kDataAbort);
    }
    if (wordInRam(physical)) return loadResult(bus->read32PhysSlow(physical), 0);
    materializeBeforeMemory(bus, run);
    const u32 value = bus->read32PhysSlow(physical);
    return loadResult(value, exitAfterDeviceAccess(*bus, *run));
}

u32 checkedStore32Unaligned(Bus* bus, NativeRun* run, u32 address, u32 value) {
    ++run->memoryOps;
    u32 physical;
    if (!bus->translateForAccess(address, true, physical)) {
        materializeBeforeMemory(bus, run);
        return native_exit::kDataAbort;
    }
    const u32 version = runningPageVersion(*bus, *run);
    if (!wordInRam(physical)) {
        materializeBeforeMemory(bus, run);
        bus->write32PhysSlow(physical, value);
        return exitAfterDeviceAccess(*bus, *run) | codeExit(*bus, *run, version);
    }
    bus->write32PhysSlow(physical, value);
    return codeExit(*bus, *run, version);
}

u32 checkedMultiple(Bus* bus, ARM920T* cpu, NativeRun* run, u32 encoding) {
    ++run->memoryOps;
    // A block transfer may reach a device on any word: time is brought up to
    // date once, before the first.
    materializeBeforeMemory(bus, run);

    ARM920TState& s = *run->state;
    // Thumb's PUSH, POP and LDMIA/STMIA arrive as their ARM equivalents; the
    // T bit (current while a Thumb block runs) selects Thumb's differences.
    const bool thumb = (s.cpsr & psr::kT) != 0;
    const u32 list = encoding & 0xFFFF;
    const bool load = (encoding >> 20) & 1;
    const bool writeBack = (encoding >> 21) & 1;
    const bool up = (encoding >> 23) & 1;
    const bool pre = (encoding >> 24) & 1;
    const u32 rn = (encoding >> 16) & 15;
    const u32 count = static_cast<u32>(std::popcount(list));

    // r15 as the base reads as the instruction + 8; the state's PC is + 4.
    const u32 base = rn == 15 ? s.r[15] + 4 : s.r[rn];
    if (count == 0) {
        if (writeBack) s.r[rn] = base;
        return 0;
    }
    u32 address = up ? (pre ? base + 4 : base) : (pre ? base - 4 * count : base - 4 * count + 4);
    const u32 finalBase = up ? base + 4 * count : base - 4 * count;
    const u32 originalBase = s.r[rn];
    u8* sdram = bus->sdram();
    const u32 version = runningPageVersion(*bus, *run);

    // PUSH lowers SP before its first store: a fault leaves it lowered.
    if (thumb && !load && !up && writeBack) s.r[rn] = finalBase;

    u32 exit = 0;
    bool device = false;
    for (u32 reg = 0; reg < 16; ++reg) {
        if (!(list & (1u << reg))) continue;
        u32 physical;
        if (!bus->translateForAccess(address, !load, physical)) {
            // Words already moved stay moved. ARM puts the base back so the
            // abort handler can restart the transfer; Thumb's LDMIA keeps a
            // base it has already loaded.
            if (load && !thumb) s.r[rn] = originalBase;
            cpu->completeCheckedDataAbort();
            return native_exit::kDataAbort;
        }
        const u32 offset = physical - Bus::kSdramBase;
        const bool alignedSdram = offset < Bus::kSdramSize && (physical & 3) == 0;
        const bool ram = offset < Bus::kSdramSize || physical < Bus::kBootSramSize;
        if (load) {
            u32 value;
            if (alignedSdram) {
                std::memcpy(&value, sdram + offset, 4);
            } else {
                value = bus->read32PhysSlow(physical);
                device |= !ram;
            }
            if (reg == 15) {
                if (!thumb) {
                    s.r[15] = value & ~3u;  // ARMv4T's LDM does not interwork
                } else if (value & 1u) {
                    s.r[15] = value & ~1u;  // POP {PC} as our processor runs it: bit 0 selects the state
                } else {
                    s.cpsr &= ~psr::kT;
                    s.r[15] = value & ~3u;
                }
                break;
            }
            s.r[reg] = value;
        } else {
            // A stored PC reads as the instruction + 8 (ARM) or + 4 (Thumb).
            const u32 value = reg == 15 ? s.r[15] + pcAdvance(s) : s.r[reg];
            if (alignedSdram) {
                std::memcpy(sdram + offset, &value, 4);
                if (bus->codePageTracking) bus->noteCodeWrite(physical, 4);
                bus->captureFrameWrite(physical, 4);
            } else {
                bus->write32PhysSlow(physical, value);
                device |= !ram;
            }
        }
        address += 4;
    }
    if (writeBack && !(load && (list & (1u << rn)))) s.r[rn] = finalBase;
    if (device) exit |= exitAfterDeviceAccess(*bus, *run);
    return exit | codeExit(*bus, *run, version);
}

void checkedAbort(ARM920T* cpu) { cpu->completeCheckedDataAbort(); }

}  // namespace zelmorvant
