#pragma once

// One machine of a lockstep pair (bus, processor, timeline, engine and what
// it printed), how the session's loop drives it to a point in guest time, and
// the comparison of two machines: everything the guest can see. Free of
// GoogleTest so that the fuzz targets share it with the lockstep tests.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "bus/bus.h"
#include "cpu/arm920t.h"
#include "engine/execution_engine.h"

namespace zelmorvant::test {

struct LockstepMachine {
    Bus bus;
    ARM920TState state{};
    ARM920T cpu{bus, state};
    ExecutionTimeline timeline;
    std::unique_ptr<ExecutionEngine> engine;
    std::string uart;
};

// Runs one machine to `target` the way the session's loop does: batches
// through the engine, single steps when a batch cannot start, and idle
// device time while a cycle-timed processor waits for an interrupt.
inline void advanceMachine(LockstepMachine& side, u64 target, u64 runLength) {
    ExecutionTimeline& t = side.timeline;
    while (t.now < target && side.state.halted == 0) {
        if (t.cycleTimed && side.state.waitingForInterrupt != 0 && !side.bus.interruptPending()) {
            const u64 n = std::min(side.bus.ticksUntilEvent(), target - t.now);
            side.bus.tick(n);
            t.cycleTicks += n;
            t.now += n;
            continue;
        }
        if (side.engine->run(t, runLength, target) == 0) side.engine->step(t);
    }
}

// What differs between the native machine `a` and the reference `b`, empty
// when nothing does: the processor state, guest time, the boot SRAM, SDRAM
// (when `memories`) and the serial output.
inline std::string describeDifference(const LockstepMachine& a, const LockstepMachine& b, bool memories = true) {
    const ARM920TState& sa = a.state;
    const ARM920TState& sb = b.state;
    if (std::memcmp(&sa, &sb, offsetof(ARM920TState, waitingForInterrupt) + 1) != 0) {
        std::ostringstream s;
        s << "processor states differ (native / interpreter)" << std::hex;
        for (int i = 0; i < 16; ++i) {
            if (sa.r[i] != sb.r[i]) s << "\n  r" << std::dec << i << std::hex << ": " << sa.r[i] << " / " << sb.r[i];
        }
        s << "\n  cpsr: " << sa.cpsr << " / " << sb.cpsr << "\n  spsr: " << sa.spsr << " / " << sb.spsr
          << "\n  control: " << sa.control << " / " << sb.control << "\n  halted/waiting: " << int(sa.halted)
          << int(sa.waitingForInterrupt) << " / " << int(sb.halted) << int(sb.waitingForInterrupt);
        // The first field that differs, for those the lines above leave out
        // (banked registers, the other CP15 registers, FPA11).
        const auto* ba = reinterpret_cast<const unsigned char*>(&sa);
        const auto* bb = reinterpret_cast<const unsigned char*>(&sb);
        std::size_t at = 0;
        while (ba[at] == bb[at]) ++at;
        static constexpr struct {
            std::size_t offset;
            const char* name;
        } kFields[] = {{0, "r"},
                       {offsetof(ARM920TState, cpsr), "cpsr"},
                       {offsetof(ARM920TState, spsr), "spsr"},
                       {offsetof(ARM920TState, bankUser), "bankUser"},
                       {offsetof(ARM920TState, bankSupervisor), "bankSupervisor"},
                       {offsetof(ARM920TState, bankIrq), "bankIrq"},
                       {offsetof(ARM920TState, bankAbort), "bankAbort"},
                       {offsetof(ARM920TState, bankUndefined), "bankUndefined"},
                       {offsetof(ARM920TState, control), "control"},
                       {offsetof(ARM920TState, translationTableBase), "translationTableBase"},
                       {offsetof(ARM920TState, domainAccessControl), "domainAccessControl"},
                       {offsetof(ARM920TState, faultStatus), "faultStatus"},
                       {offsetof(ARM920TState, faultAddress), "faultAddress"},
                       {offsetof(ARM920TState, fpa), "fpa"},
                       {offsetof(ARM920TState, fpsr), "fpsr"},
                       {offsetof(ARM920TState, halted), "halted"}};
        const char* field = "r";
        std::size_t base = 0;
        for (const auto& f : kFields) {
            if (f.offset <= at) {
                field = f.name;
                base = f.offset;
            }
        }
        s << "\n  first difference: " << field << " + " << std::dec << (at - base) << " (byte " << at
          << "): " << std::hex << int(ba[at]) << " / " << int(bb[at]);
        return s.str();
    }
    const ExecutionTimeline& ta = a.timeline;
    const ExecutionTimeline& tb = b.timeline;
    if (ta.now != tb.now || ta.tickPhase != tb.tickPhase || ta.tickFraction != tb.tickFraction ||
        ta.cycleTicks != tb.cycleTicks) {
        std::ostringstream s;
        s << "guest time differs: now " << ta.now << " / " << tb.now << ", phase " << ta.tickPhase << " / "
          << tb.tickPhase << ", fraction " << ta.tickFraction << " / " << tb.tickFraction;
        return s.str();
    }
    if (memories) {
        if (std::memcmp(a.bus.bootSram(), b.bus.bootSram(), Bus::kBootSramSize) != 0) return "boot SRAM differs";
        const u8* ma = a.bus.sdram();
        const u8* mb = b.bus.sdram();
        if (std::memcmp(ma, mb, Bus::kSdramSize) != 0) {
            u32 offset = 0;
            while (ma[offset] == mb[offset]) ++offset;
            std::ostringstream s;
            s << "SDRAM differs first at 0x" << std::hex << (Bus::kSdramBase + offset) << ": " << int(ma[offset])
              << " / " << int(mb[offset]);
            return s.str();
        }
    }
    if (a.uart != b.uart) return "serial output differs:\n--- native\n" + a.uart + "\n--- interpreter\n" + b.uart;
    return {};
}

}  // namespace zelmorvant::test
