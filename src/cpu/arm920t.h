#pragma once

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "bus/bus.h"
#include "cpu/arm920t_alu.h"
#include "cpu/arm920t_decode.h"
#include "cpu/arm920t_state.h"
#include "cpu/decoded_pages.h"
#include "titles/known_titles.h"

namespace zelmorvant {

// Condition masks indexed by the condition field: bit (N*8 + Z*4 + C*2 + V)
// is set when the condition passes. NV (15) executes like AL.
inline constexpr u16 kConditionMask[16] = {
    0xF0F0, 0x0F0F, 0xCCCC, 0x3333, 0xFF00, 0x00FF, 0xAAAA, 0x5555,
    0x0C0C, 0xF3F3, 0xAA55, 0x55AA, 0x0A05, 0xF5FA, 0xFFFF, 0xFFFF,
};

// The ARM920T reference interpreter: one guest instruction per step, on a
// state record it may share with the native engine.
class ARM920T {
public:
    // Owns its state record and resets to address 0.
    explicit ARM920T(Bus& bus);
    // Executes on the caller's record; no reset.
    ARM920T(Bus& bus, ARM920TState& state);
    ~ARM920T();
    ARM920T(const ARM920T&) = delete;
    ARM920T& operator=(const ARM920T&) = delete;

    ARM920TState& state() { return *state_; }
    const ARM920TState& state() const { return *state_; }
    Bus& bus() { return bus_; }

    void reset(u32 pc);
    void enterExecution(bool cycleTimed);
    // One instruction, then deviceTicks are charged to the bus: delivered at
    // once, or owed inside a quiet stretch (Bus::chargeTicks). Defined below
    // so that engine loops inline it; the rare stages stay out of line.
    void step(u64 deviceTicks);
    // Up to `count` steps of one instruction and one device tick each, for as
    // long as each is a plain ARM or Thumb step from a decoded SDRAM code
    // page; returns how many ran. Ends after a step that halts, before one that needs the
    // general path and before the tick in which a device has work; the caller
    // then takes that step with step(1). Every tick is delivered on return.
    u64 runArmChain(u64 count);

    void switchMode(u32 newMode);
    bool evaluateCondition(u32 cond) const {
        return cond < 16 && ((kConditionMask[cond] >> (state_->cpsr >> 28)) & 1) != 0;
    }
    void setNZFlags(u32 result) {
        state_->cpsr = (state_->cpsr & 0x3FFFFFFF) | (result & psr::kN) | (result == 0 ? psr::kZ : 0);
    }
    void setAddFlags(u32 a, u32 b, u32 result) { state_->cpsr = alu::addFlags(state_->cpsr, a, b, result); }
    void setSubFlags(u32 a, u32 b, u32 result) { state_->cpsr = alu::subFlags(state_->cpsr, a, b, result); }

    // Exception entries, shared with the native engine.
    void handleIrq();
    void handlePrefetchAbort(u32 address);
    void handleDataAbort(u32 address, Arm920TMmu::MmuFault fault);
    void completeCheckedDataAbort();
    void handleUndefinedInstruction(u32 instruction);
    void executeSWI(u32 instruction);

    // ARM state.
    void stepARM(u32 instruction);
    void executeDataProcessing(u32 instruction);
    bool executeSimpleDataProcessing(u32 instruction);
    u32 shiftOperand(u32 value, u32 type, u32 amount, bool& carryOut, bool immediateForm) const;
    void executeMultiply(u32 instruction);
    void executeBranch(u32 instruction);
    void executeBX(u32 instruction);
    void executeMRS(u32 instruction);
    void executeMSR(u32 instruction);
    void executeSingleDataTransfer(u32 instruction);
    void executeHalfwordTransfer(u32 instruction);
    void executeBlockDataTransfer(u32 instruction);
    void executeSwap(u32 instruction);

    // Thumb state.
    void stepThumb(u16 instruction);
    // The instruction op, at address a, of one Thumb form (thumb.cpp).
    template <u32 Form>
    void executeThumbForm(u32 op, u32 a);

    // FPA11 coprocessor; false makes the instruction undefined.
    bool executeFPA11DataTransfer(u32 instruction);
    bool executeFPA11Operation(u32 instruction);
    float readFpaSingle(u32 index) const;
    double readFpaDouble(u32 index) const;
    void writeFpaSingle(u32 index, float value);
    void writeFpaDouble(u32 index, double value);

    // CP15 register transfers (MRC/MCR p15).
    void executeCP15(u32 instruction);

    // Native copy of one cartridge's pixel-blit routine; true when it ran.
    bool accelerateTitleBlit(u64 deviceTicks);

    // Diagnostics.
    void dumpState() const;
    std::string disassembleCurrentARM() const;
    void logFaultContext(const char* kind, u32 pc, u32 address) const;
    // Lines printed with verbose on: the fixed kernel-address hooks (before
    // r15 advances), the system-call trace (after the SWI entry) and the
    // exception reports (after each entry).
    void runAddressHooks();
    void traceSystemCall(u32 instruction);
    void reportPrefetchAbort(u32 address);
    void reportDataAbort(u32 address);
    void reportUndefinedInstruction(u32 instruction);

    // Switches and results of the last step.
    StepEvent stepEvent = StepEvent::None;
    bool simpleAlu = true;
    bool fpa11 = true;
    bool cycleTimed = false;
    u32 lastCycles = 1;
    u32 deferredSteps = 0;
    bool verbose = false;
    bool faultLog = false;

private:
    void enterException(u32 targetMode, u32 returnAddress, u32 vectorOffset);
    // Operand read with the PC convention: r15 reads as instruction + 8.
    u32 readOperand(u32 reg) const { return reg == 15 ? state_->r[15] + 4 : state_->r[reg]; }
    // Completes a data abort if the last bus access faulted.
    bool abortPending() {
        if (bus_.pendingFaultStatus == 0) [[likely]]
            return false;
        completePendingAbort();
        return true;
    }
    [[gnu::noinline]] void completePendingAbort();
    void restoreCpsrFromSpsr();
    void writePcInterworking(u32 value);
    void fetchSlow(u32 pc, bool thumb, u32& word, bool& faulted);
    // Halted, deferred, waiting and interrupt-entry steps; true when the step
    // is over, false when the instruction at r15 is still to run.
    [[gnu::noinline]] bool stepBeforeFetch(u64 deviceTicks);
    // A Thumb step from the fetch on, device ticks included.
    [[gnu::noinline]] void stepThumbState(u64 deviceTicks);
    // The title-blit shortcut at its entry address; true when it ran.
    [[gnu::noinline]] bool tryTitleBlit(u64 deviceTicks);
    // An ARM step whose fetch leaves the cached page, device ticks included.
    [[gnu::noinline]] void stepArmUncached(u32 pc, u64 deviceTicks);
    // An ARM step from the fetched word on.
    void executeArm(u32 instruction, u64 deviceTicks);

    static constexpr u32 kTitleBlitEntry = title_blit::kEntry;
    void reportUndefinedArm(u32 instruction);
    // ARM execution after the condition passed, by instruction class.
    void executeArmClass(u32 instruction);

    // One handler per decode-table index (bits 27-20 and 7-4). Where the
    // index alone decides the class, the handler is compiled with the index
    // bits that matter to that class fixed, so that its tests of them fold
    // away; the rest share the general class dispatch.
    using ArmHandler = void (*)(ARM920T& cpu, u32 instruction);
    template <u32 Key>
    static void armHandler(ARM920T& cpu, u32 instruction);
    template <std::size_t... Index>
    static constexpr std::array<ArmHandler, 4096> makeArmHandlers(std::index_sequence<Index...>);
    static const std::array<ArmHandler, 4096> armHandlers_;

    // The threaded form of the same handlers for runArmChain (decoded pages
    // and the lean forms are in arm_threaded.inc, the Thumb ones in
    // thumb.cpp): each runs its slot's instruction, advances the devices by
    // one tick and dispatches the next step itself, so that every handler has its own indirect jump for the
    // branch predictor. `left` counts the steps still allowed after this one;
    // the chain returns what is left when it ends. The extra last entry runs
    // an instruction whose condition failed.
    static constexpr u32 kArmChainSkipped = 4096;
    template <u32 Key>
    static u64 armChainHandler(ARM920T& cpu, DecodedSlot* slot, u64 left, u32 next);
    // Runs the slot's instruction unless the step budget is spent.
    static u64 armChainNext(ARM920T& cpu, DecodedSlot* slot, u64 left);
    // The same, also ending the chain at a pending interrupt or a halt.
    static u64 armChainDispatch(ARM920T& cpu, DecodedSlot* slot, u64 left);
    // Continues at r15 after a step that may have left the page, changed
    // state or written r15 in any way; ends the chain when r15 is not plain
    // ARM or Thumb code in a cached SDRAM page.
    [[gnu::noinline]] static u64 armChainContinue(ARM920T& cpu, u64 left);
    // Thumb: the same roles, one handler per instruction form.
    template <u32 Form>
    static u64 thumbChainHandler(ARM920T& cpu, DecodedSlot* slot, u64 left, u32 next);
    static u64 thumbChainNext(ARM920T& cpu, DecodedSlot* slot, u64 left);
    static u64 thumbChainDispatch(ARM920T& cpu, DecodedSlot* slot, u64 left);
    [[gnu::noinline]] static u64 thumbChainRedecode(ARM920T& cpu, DecodedSlot* slot, u64 left);
    // Runs r15's Thumb instruction in the chain's (Thumb) page.
    static u64 thumbChainEnter(ARM920T& cpu, u32 pc, u64 left);
    static DecodedSlot thumbDecodedSlot(u32 halfword);
    // A slot whose word changed in memory, or the page exit.
    [[gnu::noinline]] static u64 armChainRedecode(ARM920T& cpu, DecodedSlot* slot, u64 left);
    static u64 armChainPageExit(ARM920T& cpu, DecodedSlot* slot, u64 left, u32 next);
    static DecodedSlot decodedSlot(u32 word);
    template <std::size_t... Index>
    static constexpr std::array<ChainHandler, 4097> makeArmChainHandlers(std::index_sequence<Index...>);
    static const std::array<ChainHandler, 4097> armChainHandlers_;

    // Before a chain step that may reach a device: the ticks of the chain's
    // earlier steps become the bus's owed ticks, so that the access delivers
    // them. `left` is the handler's (steps allowed after this one).
    [[gnu::always_inline]] void chainOweEarlierSteps(u64 left) { bus_.owedTicks = chainOwedFrom_ - left - 1; }
    // After a chain step that reached a device: its tick, a new quiet
    // stretch, and the steps the chain may still take in it.
    [[gnu::noinline]] u64 chainAfterDeviceAccess(u64 left);
    // The chain's `left` at which nothing is owed, and the steps cut from
    // its budget when a device access shortened the stretch.
    u64 chainOwedFrom_ = 0;
    u64 chainCut_ = 0;

    // Makes the 4 KiB virtual page of tag, decoded as ARM or Thumb code, the
    // chain's page; false when it is not SDRAM code that the processor may
    // fetch in one piece (a fault, another memory, 1 KiB tiny pages that are
    // not contiguous).
    [[gnu::noinline]] bool enterChainPage(u32 tag, bool thumb);

    // A 4 KiB virtual page the chain can run in: its tag, host bytes and
    // decoded slots. It holds while the bus's fetch epoch (advanced by every
    // translation, permission or mode change that matters to fetching) is
    // the one it was made in.
    struct ChainPage {
        u32 tag = Bus::kInvalidFetchTag;
        u64 epoch = 0;
        u32 sdramOffset = 0;
        DecodedSlot* armSlots = nullptr;    // made when first run as ARM code
        DecodedSlot* thumbSlots = nullptr;  // ... and as Thumb code
    };
    // The page the chain runs in, and in which state.
    u32 chainTag_ = Bus::kInvalidFetchTag;
    u64 chainEpoch_ = 0;
    bool chainThumb_ = false;
    const u8* chainHost_ = nullptr;
    DecodedSlot* chainSlots_ = nullptr;
    std::unique_ptr<ArmDecodedPages> decodedPages_;
    std::unique_ptr<ThumbDecodedPages> thumbDecodedPages_;
    // Recently entered pages, by virtual page number: calls and returns
    // between a few pages find their page here without a translation.
    std::array<ChainPage, 16> chainPages_{};

    friend struct ArmLeanHandlers;

    Bus& bus_;
    std::unique_ptr<ARM920TState> ownedState_;
    ARM920TState* state_;
};

[[gnu::always_inline]] inline void ARM920T::executeArm(u32 instruction, u64 deviceTicks) {
    if (verbose) [[unlikely]] {
        stepARM(instruction);
    } else {
        // stepARM without the address hooks, inline. The table's data-processing
        // handlers run the simple-ALU forms themselves, so no separate shortcut
        // is tried first.
        ARM920TState& s = *state_;
        s.r[15] += 4;
        const u32 cond = instruction >> 28;
        if (cond >= 14 || evaluateCondition(cond))
            armHandlers_[ArmDecodeTable::indexOf(instruction)](*this, instruction);
    }
    bus_.chargeTicks(deviceTicks);
}

[[gnu::always_inline]] inline void ARM920T::step(u64 deviceTicks) {
    ARM920TState& s = *state_;
    stepEvent = StepEvent::None;
    lastCycles = 1;
    // Interrupts are sampled once per step, before the fetch.
    // One test for all of them; an interrupt pending while IRQs are masked
    // also takes the out-of-line path, which then finds nothing to do.
    if ((s.halted | s.waitingForInterrupt | deferredSteps | bus_.interruptPendingBits) != 0) [[unlikely]] {
        if (stepBeforeFetch(deviceTicks)) return;
    }
    if (s.cpsr & psr::kT) [[unlikely]] {
        stepThumbState(deviceTicks);
        return;
    }
    const u32 pc = s.r[15];
    if (pc == kTitleBlitEntry) [[unlikely]] {
        if (tryTitleBlit(deviceTicks)) return;
    }
    if ((pc & ~0x3FCu) != bus_.fetchPage.tag) [[unlikely]] {
        stepArmUncached(pc, deviceTicks);
        return;
    }
    u32 instruction;
    std::memcpy(&instruction, bus_.fetchPage.host + (pc & 0x3FC), 4);
    executeArm(instruction, deviceTicks);
}

}  // namespace zelmorvant
