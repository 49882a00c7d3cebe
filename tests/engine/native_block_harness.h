#pragma once

// Runs single translated blocks through the native code generator's entry
// bridge against a Bus and an ARM920T, and the same instructions on a twin
// machine through the interpreter from the same starting state, so that a
// test can compare registers, flags, memory, exit codes and counts.
//
// Every setup write (code, data, page tables) goes to both machines, so their
// memories stay identical without copying the 32 MiB SDRAM.

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "cpu/arm920t.h"
#include "engine/execution_engine.h"
#include "engine/interpreter_engine.h"
#include "engine/native_run.h"
#include "engine/translation_block.h"
#include "engine/x64_codegen.h"

namespace zelmorvant::test {

// ---- ARM encodings, written out from the instruction formats ----------------
namespace arm {
inline constexpr u32 kAl = 14;
enum Dp : u32 { And = 0, Eor, Sub, Rsb, Add, Adc, Sbc, Rsc, Tst, Teq, Cmp, Cmn, Orr, Mov, Bic, Mvn };
enum Shift : u32 { Lsl = 0, Lsr = 1, Asr = 2, Ror = 3 };

// <op>{S} Rd, Rn, #imm8 ROR (2 * rotate)
inline u32 dpImm(u32 op, bool s, u32 rd, u32 rn, u32 imm8, u32 rotate = 0, u32 cond = kAl) {
    return cond << 28 | 1u << 25 | op << 21 | u32{s} << 20 | rn << 16 | rd << 12 | rotate << 8 | imm8;
}
// <op>{S} Rd, Rn, Rm, <shift> #amount
inline u32 dpShiftImm(u32 op, bool s, u32 rd, u32 rn, u32 rm, u32 shift = Lsl, u32 amount = 0, u32 cond = kAl) {
    return cond << 28 | op << 21 | u32{s} << 20 | rn << 16 | rd << 12 | amount << 7 | shift << 5 | rm;
}
// <op>{S} Rd, Rn, Rm, <shift> Rs
inline u32 dpShiftReg(u32 op, bool s, u32 rd, u32 rn, u32 rm, u32 shift, u32 rs, u32 cond = kAl) {
    return cond << 28 | op << 21 | u32{s} << 20 | rn << 16 | rd << 12 | rs << 8 | shift << 5 | 1u << 4 | rm;
}
inline u32 mul(bool s, u32 rd, u32 rm, u32 rs, u32 cond = kAl) {
    return cond << 28 | u32{s} << 20 | rd << 16 | rs << 8 | 0x90 | rm;
}
inline u32 mla(bool s, u32 rd, u32 rm, u32 rs, u32 rn, u32 cond = kAl) {
    return cond << 28 | 1u << 21 | u32{s} << 20 | rd << 16 | rn << 12 | rs << 8 | 0x90 | rm;
}
// B/BL from `from` to `to`.
inline u32 branch(u32 from, u32 to, bool link = false, u32 cond = kAl) {
    return cond << 28 | 5u << 25 | u32{link} << 24 | (((to - from - 8) >> 2) & 0xFFFFFF);
}
// LDR/STR{B} Rd, [Rn, #+/-offset]{!} or post-indexed [Rn], #+/-offset.
inline u32 transferImm(bool load, bool byte, u32 rd, u32 rn, s32 offset, bool pre = true, bool writeback = false,
                       u32 cond = kAl) {
    const bool up = offset >= 0;
    const u32 magnitude = static_cast<u32>(up ? offset : -offset) & 0xFFF;
    return cond << 28 | 1u << 26 | u32{pre} << 24 | u32{up} << 23 | u32{byte} << 22 | u32{writeback} << 21 |
           u32{load} << 20 | rn << 16 | rd << 12 | magnitude;
}
// LDR/STR{B} Rd, [Rn, +/-Rm, <shift> #amount]
inline u32 transferReg(bool load, bool byte, u32 rd, u32 rn, u32 rm, bool up, u32 shift, u32 amount, bool pre = true,
                       bool writeback = false, u32 cond = kAl) {
    return cond << 28 | 3u << 25 | u32{pre} << 24 | u32{up} << 23 | u32{byte} << 22 | u32{writeback} << 21 |
           u32{load} << 20 | rn << 16 | rd << 12 | amount << 7 | shift << 5 | rm;
}
// LDRH/STRH/LDRSB/LDRSH with an immediate offset; sh: 1 H, 2 SB, 3 SH.
inline u32 halfwordImm(bool load, u32 sh, u32 rd, u32 rn, s32 offset, bool pre = true, bool writeback = false,
                       u32 cond = kAl) {
    const bool up = offset >= 0;
    const u32 magnitude = static_cast<u32>(up ? offset : -offset) & 0xFF;
    return cond << 28 | u32{pre} << 24 | u32{up} << 23 | 1u << 22 | u32{writeback} << 21 | u32{load} << 20 | rn << 16 |
           rd << 12 | (magnitude >> 4) << 8 | 0x90 | sh << 5 | (magnitude & 15);
}
// LDM/STM{IA,IB,DA,DB} Rn{!}, {list}
inline u32 blockTransfer(bool load, u32 rn, u32 list, bool pre, bool up, bool writeback, u32 cond = kAl) {
    return cond << 28 | 4u << 25 | u32{pre} << 24 | u32{up} << 23 | u32{writeback} << 21 | u32{load} << 20 | rn << 16 |
           list;
}
inline u32 movPc(u32 rm) { return 0xE1A0F000 | rm; }
inline constexpr u32 kSwi = 0xEF000000;  // ends every block (not translated)
}  // namespace arm

inline constexpr u32 kNativeCode = Bus::kSdramBase + 0x8000;
inline constexpr u32 kNativeData = Bus::kSdramBase + 0x100000;

struct NativeOutcome {
    u32 exit = 0;
    NativeRun run{};
    u64 codeSize = 0;
    bool compiled = false;
};

class NativeBlockHarness {
public:
    NativeBlockHarness() {
        for (ARM920T* cpu : {&cpu_, &twinCpu_}) {
            ARM920TState& s = cpu->state();
            s.cpsr = 0xD3;  // supervisor, interrupts masked
            s.r[15] = kNativeCode;
        }
        // Four instructions per tick on both machines, so device time is
        // charged at the same instructions on both.
        timeline_.instructionsPerTick = 4;
        twinTimeline_.instructionsPerTick = 4;
        if (!codegen_.buildEntryBridge()) throw std::runtime_error("bridge not built");
    }
    ~NativeBlockHarness() {
        for (const void* code : compiled_) codegen_.release(code);
    }
    NativeBlockHarness(const NativeBlockHarness&) = delete;
    NativeBlockHarness& operator=(const NativeBlockHarness&) = delete;

    Bus& bus() { return *bus_; }
    Bus& twinBus() { return *twinBus_; }
    ARM920T& cpu() { return cpu_; }
    ARM920T& twin() { return twinCpu_; }
    ARM920TState& state() { return cpu_.state(); }
    NativeCodeGenerator& codegen() { return codegen_; }
    ExecutionTimeline& timeline() { return timeline_; }

    // ---- Setup on both machines ------------------------------------------------
    void poke(u32 physical, const void* bytes, u32 length) {
        for (Bus* bus : {bus_.get(), twinBus_.get()}) {
            if (physical < Bus::kBootSramSize) {
                std::memcpy(bus->bootSram() + physical, bytes, length);
            } else {
                std::memcpy(bus->sdram() + (physical - Bus::kSdramBase), bytes, length);
            }
        }
    }
    void poke32(u32 physical, u32 value) { poke(physical, &value, 4); }
    u32 peekMain32(u32 physical) {
        u32 value;
        std::memcpy(&value, bus_->sdram() + (physical - Bus::kSdramBase), 4);
        return value;
    }
    // ARM words at `address`, followed by a SWI that ends the block.
    void code(const std::vector<u32>& words, u32 address = kNativeCode) {
        u32 at = address;
        for (u32 word : words) poke32(at, word), at += 4;
        poke32(at, arm::kSwi);
        state().r[15] = address;
    }
    // Thumb halfwords at `address`, followed by SWI 0 (0xDF00).
    void thumbCode(const std::vector<u16>& halves, u32 address = kNativeCode) {
        u32 at = address;
        for (u16 half : halves) poke(at, &half, 2), at += 2;
        const u16 swi = 0xDF00;
        poke(at, &swi, 2);
        state().r[15] = address;
        state().cpsr |= psr::kT;
    }

    // Applies the state's CP15 and mode settings to the MMU copies of both
    // buses and copies the state to the twin.
    // With cycleTimed the processors estimate cycles per instruction (the
    // twin's estimates are what a cycle-model block must add up to).
    void syncTwin(bool cycleTimed = false) {
        cpu_.enterExecution(cycleTimed);
        twinCpu_.state() = cpu_.state();
        twinCpu_.enterExecution(cycleTimed);
    }

    // A 240-line RGB565 frame at `frame` watched by the sweep capture on both
    // machines (through the LCD registers, as a guest sets it up).
    void watchFrame(u32 frame) {
        for (Bus* bus : {bus_.get(), twinBus_.get()}) {
            bus->capture.sweepsEnabled = true;
            bus->writeMmio(0x4D000004, (240u - 1) << 14);  // LCDCON2: LINEVAL
            bus->writeMmio(0x4D000014, frame >> 1);        // LCDSADDR1
            bus->writeMmio(0x4D000000, (12u << 1) | 1u);   // LCDCON1: TFT 16 bpp, ENVID
        }
    }

    // ---- Blocks ----------------------------------------------------------------
    translation::Block form(u32 limit = 32, bool followBranches = true, bool cycleModel = false) {
        translation::Block block;
        translation::SourceList words;
        translation::MemoryCodeSource source(*bus_);
        translation::BlockRequest request;
        request.pc = state().r[15];
        request.thumb = (state().cpsr & psr::kT) != 0;
        request.limit = limit;
        request.followBranches = followBranches;
        request.cycleModel = cycleModel;
        translation::formBlock(request, source, block, words);
        codePage_ = words.empty() ? 0 : words.front().first;
        // As the code cache does: stores into these words advance their page.
        for (const translation::SourceWord& word : words) bus_->markCodeWord(word.first);
        return block;
    }

    const void* compile(const translation::Block& block, u32 count, bool cycleModel, u64& size) {
        const void* code = codegen_.compile(block, count, cycleModel, size);
        if (code) compiled_.push_back(code);
        return code;
    }

    // Runs the block's first `count` instructions (all when 0) as one window.
    NativeOutcome runNative(const translation::Block& block, u32 budget = 1000, u32 count = 0,
                            bool cycleModel = false) {
        NativeOutcome out;
        if (count == 0) count = static_cast<u32>(block.instructions.size());
        const void* code = compile(block, count, cycleModel, out.codeSize);
        out.compiled = code != nullptr;
        if (!code) return out;
        out.run = NativeRun{};
        out.run.timeline = &timeline_;
        out.run.state = &state();
        out.run.codePage = codePage_;
        out.run.budget = budget;
        out.run.currentCycles = 1;
        out.run.clockHz = cycleModel ? 200'000'000 : 0;  // as windows of each model have it
        out.run.linkWindows = false;
        out.run.deadlineTick = timeline_.now + bus_->ticksUntilEvent();
        out.run.codeGeneration = bus_->codeGeneration;
        out.exit = codegen_.enter(&state(), &out.run, code);
        settleTime(out.run);
        codegen_.release(code);
        compiled_.pop_back();
        return out;
    }

    // The twin interprets `steps` instructions; returns the last step's event.
    // twinCycles receives the sum of the twin's cycle estimates.
    StepEvent runTwin(u32 steps) {
        StepEvent last = StepEvent::None;
        twinCycles = 0;
        for (u32 i = 0; i < steps; ++i) {
            twinEngine_.timedStep(twinTimeline_);
            last = twinCpu_.stepEvent;
            twinCycles += twinCpu_.lastCycles;
        }
        return last;
    }
    u64 twinCycles = 0;

    // One interpreted instruction on each machine (what the native engine
    // does with an instruction no block covers).
    void stepBoth() {
        engine_.timedStep(timeline_);
        twinEngine_.timedStep(twinTimeline_);
    }

    // Charges the window's instructions that the call-outs have not charged,
    // as the window routine does after every window.
    void settleTime(const NativeRun& run) {
        if (run.executed <= run.ticked) return;
        const u64 n = timeline_.instructionsPerTick;
        const u64 ticks = legacyTicksFor(n, timeline_.tickPhase, run.executed - run.ticked);
        timeline_.tickPhase = (timeline_.tickPhase + run.executed - run.ticked) % n;
        bus_->tick(ticks);
        timeline_.now += ticks;
    }

    // Differences between the two machines' architectural state ("" when equal)
    // and, per region, their memories.
    std::string difference(const std::vector<std::pair<u32, u32>>& regions = {}) const {
        std::ostringstream out;
        out << std::hex;
        const ARM920TState& a = cpu_.state();
        const ARM920TState& b = twinCpu_.state();
        for (int i = 0; i < 16; ++i) {
            if (a.r[i] != b.r[i])
                out << " r" << std::dec << i << std::hex << ": native " << a.r[i] << " interpreter " << b.r[i];
        }
        auto field = [&](const char* name, u32 x, u32 y) {
            if (x != y) out << " " << name << ": native " << x << " interpreter " << y;
        };
        field("cpsr", a.cpsr, b.cpsr);
        field("spsr", a.spsr, b.spsr);
        for (int i = 0; i < 2; ++i) field("user bank", a.bankUser[i], b.bankUser[i]);
        for (int i = 0; i < 3; ++i) {
            field("svc bank", a.bankSupervisor[i], b.bankSupervisor[i]);
            field("abort bank", a.bankAbort[i], b.bankAbort[i]);
        }
        field("fault status", a.faultStatus, b.faultStatus);
        field("fault address", a.faultAddress, b.faultAddress);
        field("guest time", static_cast<u32>(timeline_.now), static_cast<u32>(twinTimeline_.now));
        field("tick phase", static_cast<u32>(timeline_.tickPhase), static_cast<u32>(twinTimeline_.tickPhase));
        // What the frame capture saw of the stores.
        const FrameCapture& ca = bus_->capture;
        const FrameCapture& cb = twinBus_->capture;
        field("capture written", static_cast<u32>(ca.writtenCount), static_cast<u32>(cb.writtenCount));
        field("capture waiting", ca.waitingForStart, cb.waitingForStart);
        field("capture frames", static_cast<u32>(ca.coherentFrames), static_cast<u32>(cb.coherentFrames));
        field("capture partial sweeps", static_cast<u32>(ca.partialSweeps), static_cast<u32>(cb.partialSweeps));
        if (ca.writtenBits != cb.writtenBits) out << " capture bitmaps differ";
        for (auto [physical, length] : regions) out << memoryDifference(physical, length);
        return out.str();
    }

    std::string memoryDifference(u32 physical, u32 length) const {
        const u8* x =
            physical < Bus::kBootSramSize ? bus_->bootSram() + physical : bus_->sdram() + (physical - Bus::kSdramBase);
        const u8* y = physical < Bus::kBootSramSize ? twinBus_->bootSram() + physical
                                                    : twinBus_->sdram() + (physical - Bus::kSdramBase);
        if (std::memcmp(x, y, length) == 0) return "";
        for (u32 i = 0; i < length; ++i) {
            if (x[i] != y[i]) {
                std::ostringstream out;
                out << std::hex << " memory at " << physical + i << ": native " << u32{x[i]} << " interpreter "
                    << u32{y[i]};
                return out.str();
            }
        }
        return "";
    }

    std::string wholeMemoryDifference() const {
        return memoryDifference(0, Bus::kBootSramSize) + memoryDifference(Bus::kSdramBase, Bus::kSdramSize);
    }

    // Chains from the bridge: the code the next stepWindow call returns.
    std::vector<const void*> chain;
    u32 stepWindowCalls = 0;

private:
    static const void* stepWindow(void* context, NativeRun* run) {
        auto* self = static_cast<NativeBlockHarness*>(context);
        ++self->stepWindowCalls;
        if (self->chain.empty()) return nullptr;
        const void* next = self->chain.front();
        self->chain.erase(self->chain.begin());
        run->blockStartExecuted = run->executed;
        return next;
    }

    std::unique_ptr<Bus> bus_ = std::make_unique<Bus>();
    ARM920T cpu_{*bus_};
    std::unique_ptr<Bus> twinBus_ = std::make_unique<Bus>();
    ARM920T twinCpu_{*twinBus_};
    ExecutionTimeline timeline_;
    ExecutionTimeline twinTimeline_;
    InterpreterEngine engine_{cpu_, *bus_};
    InterpreterEngine twinEngine_{twinCpu_, *twinBus_};
    NativeCodeGenerator codegen_{*bus_, cpu_, &NativeBlockHarness::stepWindow, this};
    std::vector<const void*> compiled_;
    u32 codePage_ = 0;
};

}  // namespace zelmorvant::test
