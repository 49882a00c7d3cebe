// Processor state, mode switching, exception entry and the step driver.
#include "cpu/arm920t.h"

#include <cstring>

#include "cpu/arm920t_alu.h"

namespace zelmorvant {

namespace {

// Stack pointer that reset puts both in r13 and in the supervisor bank's saved r13, so the reset
// mode and a later switch back to supervisor start from the same value.
constexpr u32 kResetStack = 0xF00;

}  // namespace

// Zeroes the whole record before reset so that fields reset leaves alone, such as faultStatus and
// faultAddress, start at zero.
ARM920T::ARM920T(Bus& bus) : bus_(bus), ownedState_(std::make_unique<ARM920TState>()), state_(ownedState_.get()) {
    std::memset(state_, 0, sizeof(ARM920TState));
    state_->cpsr = 0xD3;
    state_->control = 0x70;
    reset(0);
}

// Leaves the caller's record and the bus untouched, so the caller must already have reset or
// loaded that record.
ARM920T::ARM920T(Bus& bus, ARM920TState& state) : bus_(bus), state_(&state) {}

ARM920T::~ARM920T() = default;

// Clears registers, banks, FPA and wait flags, then turns off the bus's MMU copy and flushes its
// TLB so that no translation made before the reset survives it.
void ARM920T::reset(u32 pc) {
    ARM920TState& s = *state_;
    stepEvent = StepEvent::None;
    deferredSteps = 0;
    lastCycles = 1;
    for (u32 i = 0; i < 13; ++i) s.r[i] = 0;
    s.r[13] = kResetStack;
    s.r[14] = 0;
    s.r[15] = pc;
    s.cpsr = 0xD3;
    s.spsr = 0;
    std::memset(s.bankUser, 0, sizeof s.bankUser);
    std::memset(s.bankSupervisor, 0, sizeof s.bankSupervisor);
    std::memset(s.bankIrq, 0, sizeof s.bankIrq);
    std::memset(s.bankAbort, 0, sizeof s.bankAbort);
    std::memset(s.bankUndefined, 0, sizeof s.bankUndefined);
    s.bankSupervisor[0] = kResetStack;
    s.control = 0x70;
    s.translationTableBase = 0;
    s.domainAccessControl = 0;
    std::memset(s.fpa, 0, sizeof s.fpa);
    s.fpsr = 0;
    s.halted = 0;
    s.waitingForInterrupt = 0;

    Arm920TMmu& mmu = bus_.mmu;
    mmu.enabled = false;
    mmu.translationTableBase = 0;
    mmu.domainAccessControl = 0;
    mmu.userMode = false;
    bus_.flushTlb();
}

// Copies the record's translation settings into the bus MMU and bumps the generation and epoch
// counters so that fetch pages and translations cached under earlier values stop matching; needed
// whenever the record may have changed outside this interpreter.
void ARM920T::enterExecution(bool timed) {
    cycleTimed = timed;
    const ARM920TState& s = *state_;
    Arm920TMmu& mmu = bus_.mmu;
    const bool enable = (s.control & 1) != 0;
    if (mmu.enabled != enable) {
        mmu.enabled = enable;
        ++bus_.translationGeneration;
    }
    ++bus_.validityEpoch;
    mmu.translationTableBase = s.translationTableBase;
    mmu.domainAccessControl = s.domainAccessControl;
    mmu.userMode = (s.cpsr & psr::kModeMask) == mode::kUser;
    mmu.emptyTlb();
    bus_.invalidateFetchPage();
    bus_.translationGeneration += 2;
}

// ---- Modes and flags ---------------------------------------------------------

void ARM920T::switchMode(u32 newMode) {
    // The outgoing mode's r13 and r14 (and its SPSR, for banked modes) are saved first, then the
    // incoming mode's are loaded; for example, Supervisor to IRQ stores into bankSupervisor and
    // loads from bankIrq, while User and System share bankUser and have no SPSR.
    ARM920TState& s = *state_;
    const u32 current = s.cpsr & psr::kModeMask;
    newMode &= psr::kModeMask;
    if (newMode == current) return;

    auto bankOf = [&s](u32 m) -> u32* {
        switch (m) {
            case mode::kSupervisor: return s.bankSupervisor;
            case mode::kIrq: return s.bankIrq;
            case mode::kAbort: return s.bankAbort;
            case mode::kUndefined: return s.bankUndefined;
            default: return nullptr;
        }
    };

    // FIQ and unknown modes have no bank of their own: they keep whatever
    // r13, r14 and SPSR the previous mode had.
    if (current == mode::kUser || current == mode::kSystem) {
        s.bankUser[0] = s.r[13];
        s.bankUser[1] = s.r[14];
    } else if (u32* bank = bankOf(current)) {
        bank[0] = s.r[13];
        bank[1] = s.r[14];
        bank[2] = s.spsr;
    }
    if (newMode == mode::kUser || newMode == mode::kSystem) {
        s.r[13] = s.bankUser[0];
        s.r[14] = s.bankUser[1];
    } else if (u32* bank = bankOf(newMode)) {
        s.r[13] = bank[0];
        s.r[14] = bank[1];
        s.spsr = bank[2];
    }
    s.cpsr = (s.cpsr & ~psr::kModeMask) | newMode;
    // The bus learns of the user/privileged change so that its permission checks follow the new
    // mode.
    bus_.setUserMode(newMode == mode::kUser);
}

// Switching first lets the banks swap while cpsr still names the old mode; the full SPSR then
// replaces cpsr, flags and T bit included.
void ARM920T::restoreCpsrFromSpsr() {
    const u32 value = state_->spsr;
    if ((value & psr::kModeMask) != (state_->cpsr & psr::kModeMask)) switchMode(value & psr::kModeMask);
    state_->cpsr = value;
}

// ---- Exceptions --------------------------------------------------------------

void ARM920T::enterException(u32 targetMode, u32 returnAddress, u32 vectorOffset) {
    ARM920TState& s = *state_;
    // Captured before switchMode, which loads the target mode's banked SPSR; that value is then
    // overwritten with the interrupted cpsr.
    const u32 oldCpsr = s.cpsr;
    switchMode(targetMode);
    s.spsr = oldCpsr;
    s.r[14] = returnAddress;
    s.cpsr = (s.cpsr & ~psr::kT) | psr::kI;  // F is never set: there is no FIQ source
    // Control bit 13 selects the high vector base.
    const u32 vectorBase = (s.control & (1u << 13)) ? 0xFFFF0000 : 0;
    s.r[15] = vectorBase + vectorOffset;
}

void ARM920T::handleIrq() {
    stepEvent = StepEvent::Irq;
    // Interrupts are sampled before the fetch, so r15 still holds the instruction that has not
    // run, and r14 gets that address plus 4.
    enterException(mode::kIrq, state_->r[15] + 4, 0x18);
}

void ARM920T::handlePrefetchAbort(u32 address) {
    if (faultLog) logFaultContext("prefetch", address, address);
    stepEvent = StepEvent::PrefetchAbort;
    lastCycles = 3;
    enterException(mode::kAbort, address + 4, 0x0C);
    if (verbose) reportPrefetchAbort(address);
}

void ARM920T::handleDataAbort(u32 address, Arm920TMmu::MmuFault fault) {
    ARM920TState& s = *state_;
    const bool thumb = (s.cpsr & psr::kT) != 0;
    // r15 is the aborted instruction + 4 (ARM) or + 2 (Thumb); the return
    // address is the aborted instruction + 8 in both states.
    if (faultLog) logFaultContext("data", s.r[15] - (thumb ? 2 : 4), address);
    s.faultStatus = fault.status;
    s.faultAddress = address;
    stepEvent = StepEvent::DataAbort;
    enterException(mode::kAbort, s.r[15] + (thumb ? 6 : 4), 0x10);
    if (verbose) reportDataAbort(address);
}

void ARM920T::completeCheckedDataAbort() {
    // The bus's pending fault is cleared only after entry, so handleDataAbort still sees the fault
    // that caused it.
    const Arm920TMmu::MmuFault fault{bus_.pendingFaultStatus};
    const u32 address = bus_.pendingFaultAddress;
    lastCycles = 1;
    handleDataAbort(address, fault);
    bus_.clearPendingFault();
}

void ARM920T::handleUndefinedInstruction(u32 instruction) {
    ARM920TState& s = *state_;
    if (faultLog) logFaultContext("undefined", s.r[15] - ((s.cpsr & psr::kT) ? 2 : 4), instruction);
    stepEvent = StepEvent::Undefined;
    // r15 was already advanced past the instruction, so r14 receives the following instruction's
    // address.
    enterException(mode::kUndefined, s.r[15], 0x04);
    if (verbose) reportUndefinedInstruction(instruction);
}

void ARM920T::executeSWI(u32 instruction) {
    lastCycles = 3;
    stepEvent = StepEvent::SoftwareInterrupt;
    // As with undefined entry, r14 gets the already advanced r15.
    enterException(mode::kSupervisor, state_->r[15], 0x08);
    if (verbose && bus_.mmu.enabled) traceSystemCall(instruction);
}

void ARM920T::completePendingAbort() {
    handleDataAbort(bus_.pendingFaultAddress, Arm920TMmu::MmuFault{bus_.pendingFaultStatus});
    bus_.clearPendingFault();
}

// ---- Fetch and step ----------------------------------------------------------

void ARM920T::fetchSlow(u32 pc, bool thumb, u32& word, bool& faulted) {
    // On a fault, word is left unwritten and only faulted is set.
    Arm920TMmu::MmuFault fault;
    const u32 physical = bus_.mmu.translate(pc, bus_.sdram(), &fault, false);
    if (fault.status != 0) {
        faulted = true;
        return;
    }
    faulted = false;
    const u32 misaligned = pc & (thumb ? 1u : 3u);
    // Unsigned subtraction makes a physical address below kSdramBase wrap to a huge offset, so it
    // fails the SDRAM test below.
    const u32 offset = physical - Bus::kSdramBase;
    const u8* sdram = bus_.sdram();
    if (offset < Bus::kSdramSize && misaligned == 0) {
        // Aligned SDRAM code: remember the page for the following fetches.
        bus_.fetchPage.tag = pc & ~0x3FFu;
        bus_.fetchPage.host = sdram + (offset & ~0x3FFu);
        if (thumb) {
            u16 half;
            std::memcpy(&half, sdram + offset, 2);
            word = half;
        } else {
            std::memcpy(&word, sdram + offset, 4);
        }
        return;
    }
    // Misaligned and non-SDRAM fetches go through the bus's physical reads and install no fetch
    // page.
    word = thumb ? bus_.read16PhysSlow(physical) : bus_.read32PhysSlow(physical);
}

bool ARM920T::stepBeforeFetch(u64 deviceTicks) {
    ARM920TState& s = *state_;
    if (s.halted) {
        stepEvent = StepEvent::Halted;
        return true;
    }
    if (deferredSteps > 0) {
        --deferredSteps;
        stepEvent = StepEvent::Deferred;
        bus_.chargeTicks(deviceTicks);
        return true;
    }
    if (s.waitingForInterrupt) {
        if (!bus_.interruptPending()) {
            stepEvent = StepEvent::IdleWait;
            lastCycles = 0;
            bus_.chargeTicks(deviceTicks);
            return true;
        }
        s.waitingForInterrupt = 0;
    }
    if (!(s.cpsr & psr::kI) && bus_.interruptPending()) {
        handleIrq();
        lastCycles = 3;
        bus_.chargeTicks(deviceTicks);
        return true;
    }
    return false;
}

void ARM920T::stepThumbState(u64 deviceTicks) {
    const u32 pc = state_->r[15];
    u16 half;
    // pc bit 0 survives the mask, so an odd pc misses the page and reaches fetchSlow.
    if ((pc & ~0x3FEu) == bus_.fetchPage.tag) {
        std::memcpy(&half, bus_.fetchPage.host + (pc & 0x3FE), 2);
    } else {
        u32 word;
        bool faulted;
        fetchSlow(pc, true, word, faulted);
        if (faulted) {
            handlePrefetchAbort(pc);
            // Device ticks are charged even when the fetch aborts, so the step still advances
            // time.
            bus_.chargeTicks(deviceTicks);
            return;
        }
        half = static_cast<u16>(word);
    }
    stepThumb(half);
    bus_.chargeTicks(deviceTicks);
}

bool ARM920T::tryTitleBlit(u64 deviceTicks) {
    if (!bus_.titleBlitEnabled) return false;
    const u32 rate = bus_.getAudioSampleRate();
    // The shortcut runs only in the 20000 to 24000 sample-rate range; a successful run is reported
    // as a Deferred step.
    if (rate >= 20000 && rate <= 24000 && accelerateTitleBlit(deviceTicks)) {
        stepEvent = StepEvent::Deferred;
        return true;
    }
    return false;
}

// Used when pc lies outside the cached fetch page; a successful fetchSlow may install that page
// for the next steps.
void ARM920T::stepArmUncached(u32 pc, u64 deviceTicks) {
    u32 instruction;
    bool faulted;
    fetchSlow(pc, false, instruction, faulted);
    if (faulted) {
        handlePrefetchAbort(pc);
        bus_.chargeTicks(deviceTicks);
        return;
    }
    executeArm(instruction, deviceTicks);
}

}  // namespace zelmorvant
