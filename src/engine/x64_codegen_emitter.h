#pragma once

// Internal to the code generator: the per-block emitter shared by
// x64_codegen.cpp (bridge, block driver, data processing, branches) and
// x64_codegen_memory.cpp (single and block transfers).

#include <array>
#include <cstdint>
#include <vector>

#include <asmjit/x86.h>

#include "engine/native_run.h"
#include "engine/translation_block.h"
#include "engine/x64_codegen.h"

namespace zelmorvant {

class ARM920T;
class Bus;

namespace native_codegen {

// Records the first assembler error; the block is then thrown away.
class EmitErrors final : public asmjit::ErrorHandler {
public:
    void handleError(asmjit::Error err, const char* message, asmjit::BaseEmitter* origin) override {
        if (first == asmjit::kErrorOk) first = err;
    }
    asmjit::Error first = asmjit::kErrorOk;
};

// Byte offsets of the fields generated code touches.
namespace offsets {
inline constexpr int kStatePc = 15 * 4;
inline constexpr int kStateLr = 14 * 4;
inline constexpr int kStateCpsr = 64;
inline constexpr int kStateControl = 128;
inline constexpr int kStateTranslationTableBase = 132;
inline constexpr int kStateDomainAccessControl = 136;
inline constexpr int kRunCodePage = 16;
inline constexpr int kRunBudget = 20;
inline constexpr int kRunBlockStartExecuted = 24;
inline constexpr int kRunExecuted = 28;
inline constexpr int kRunMemoryOps = 36;
inline constexpr int kRunInlineLoads = 40;
inline constexpr int kRunBackEdges = 44;
inline constexpr int kRunCycles = 48;
inline constexpr int kRunCurrentCycles = 52;
inline constexpr int kRunClockHz = 60;
inline constexpr int kRunExitAddress = 64;
inline constexpr int kRunContinueAddress = 72;
inline constexpr int kRunEntry = 80;
inline constexpr int kRunLinkWindows = 88;
inline constexpr int kRunDirectLinks = 112;
inline constexpr int kRunIndirectLinks = 116;
inline constexpr int kRunReturnLinks = 120;
inline constexpr int kRunChainBudget = 124;
}  // namespace offsets

// Host registers of the fixed roles (see the class comment in x64_codegen.h).
inline const asmjit::x86::Gp kState = asmjit::x86::r12;
inline const asmjit::x86::Gp kRun = asmjit::x86::r13;
inline const asmjit::x86::Gp kExecuted = asmjit::x86::r14d;
inline const asmjit::x86::Gp kCycles = asmjit::x86::r15d;
inline const asmjit::x86::Gp kCurrentCycles = asmjit::x86::ebx;
// In the legacy model the same two registers count the window's inline
// memory accesses (r15d) and inline loads (ebx).
inline const asmjit::x86::Gp kMemoryOpsCount = asmjit::x86::r15d;
// A single load's or store's virtual address.
inline const asmjit::x86::Gp kAddress = asmjit::x86::r9d;
inline const asmjit::x86::Gp kInlineLoadsCount = asmjit::x86::ebx;

// What the generated code of one block needs to know about the machine; the
// addresses are embedded as constants (the bus and its memories never move).
struct MachineAddresses {
    Bus* bus = nullptr;
    ARM920T* cpu = nullptr;
    const u8* sdram = nullptr;
    const u8* bootSram = nullptr;
    const bool* mmuEnabled = nullptr;
    const bool* mmuUserMode = nullptr;
    const void* tlb = nullptr;  // Arm920TMmu::TlbEntry[2048]: {tag, page}
    // The bridge's ways to the next block: by the state's PC, or through the
    // running entry's direct-exit link selected by ecx.
    const void* chainIndirect = nullptr;
    const void* chainDirect = nullptr;
    // Returns (BX LR, MOV PC, LR, loads of PC from the stack) leave through
    // chainReturn, which tries the return stack first; calls push onto it.
    // Null without the cache's tables.
    const void* chainReturn = nullptr;
    void* returnStack = nullptr;
    u32* returnTop = nullptr;
    u32 returnSlotMask = 0;
    const u64* entryLifetime = nullptr;
    int returnLinkOffset = 0;  // of exits[2] in a cache entry
    // The cache's tables, when blocks follow their direct exits' links
    // themselves (`chained`).
    bool chained = false;
    NativeCodeGenerator::ChainTables chain;
};

// The context comparison of a cache entry (in r8) shared by blocks and the bridge.
void emitContextCheck(asmjit::x86::Assembler& a, const NativeCodeGenerator::ChainTables::EntryLayout& e,
                      const bool* userModeFlag, bool userMode, const asmjit::Label& mismatch);

class BlockEmitter {
public:
    BlockEmitter(asmjit::x86::Assembler& a, const MachineAddresses& machine, const translation::Block& block, u32 count,
                 bool cycleModel);

    // Emits the whole block function. False when the block cannot be
    // expressed (the caller then reports a compile failure).
    bool emit();

private:
    struct Slot {
        u8 guest = 255;  // 255: empty
        bool dirty = false;
        u32 stamp = 0;
    };

    // Registers and CPSR.
    asmjit::x86::Gp slotFor(u32 reg, bool load);
    void markDirty(u32 reg);
    void flush();
    // A guest register's current value: its slot's, else the state's.
    void readGuest(const asmjit::x86::Gp& dst, u32 reg);
    // Into the register's slot when it has one (then dirty), else the state.
    void writeGuest(u32 reg, const asmjit::x86::Gp& src);
    // At run time only, on a call-out path: the dirty slots into the state,
    // and afterwards every slot from it; what the compiler knows of the
    // slots does not change.
    void spillSlots();
    void reloadSlots();
    void ensureCpsr();
    static asmjit::x86::Mem guestReg(u32 reg);

    void findDeadFlags();
    void findLoopRegisters();
    void emitInstruction(u32 index);
    bool allocateIntegerOperands(const translation::Instruction& in);
    void emitCondition(u32 condition, const asmjit::Label& skip);
    void emitInteger(const translation::Instruction& in);
    void emitShiftImmediate(const translation::IntegerOperation& op, bool wantCarry);
    void emitShiftRegister(const translation::IntegerOperation& op, bool wantCarry);
    void emitFlagsArithmetic(bool carryIsNotBorrow);
    void emitFlagsLogical(u32 carryMode);
    void emitBranch(const translation::Instruction& in, u32 index);
    void emitRegisterBranch(const translation::Instruction& in);
    void emitInterworkingPc();
    // A call: the return address and the running entry's return link onto the return stack.
    void emitReturnPush(u32 returnAddress);
    // Where a return leaves: the return stack's exit when there is one.
    const asmjit::Label& returnExit() const { return machine_.chainReturn != nullptr ? returnLabel_ : exitLabel_; }
    void emitEpilogue();
    // `executed` (and the cycle counters) into the run, then to the bridge.
    void emitChain(int directExit, u32 next = 0);
    // A direct exit's own way into its linked block, when the link is current.
    void emitDirectLink(int directExit);
    // An indirect exit's own way into the next block: the return stack's
    // prediction (a return) or the direct table.
    void emitIndirectLink(bool isReturn);
    void emitEpochCheck(const asmjit::x86::Mem& checkedAt, const asmjit::Label& stale);
    template <typename Commit>
    void emitEnterLinked(int counter, const asmjit::Label& slow, Commit commit);

    // x64_codegen_memory.cpp
    void emitExactCounts(u32 position);
    void emitTranslate(bool write, const asmjit::Label& checked);
    void emitStoreWatch(u32 words, u32 span, const asmjit::Label& checked);
    void emitMemory(const translation::Instruction& in, u32 position);
    void emitUnalignedStackWord(const translation::Instruction& in, const asmjit::Label& abort,
                                const asmjit::Label& reload);
    void emitInlineLoad(const translation::MemoryOperation& m, u32 size, const asmjit::Label& checked,
                        const asmjit::Label& done);
    void emitInlineStore(const translation::MemoryOperation& m, u32 size, const asmjit::Label& checked);
    void emitBlockTransfer(const translation::Instruction& in, u32 position);
    void emitInlineBlockTransfer(const translation::Instruction& in, const asmjit::Label& checked,
                                 const asmjit::Label& done);
    void emitCall(const void* function);
    void emitLeaveWithEax();
    void countMemoryAccess(bool inlineLoad);

    asmjit::x86::Assembler& a_;
    const MachineAddresses& machine_;
    const translation::Block& block_;
    u32 count_;
    bool cycleModel_;
    bool ok_ = true;

    std::array<Slot, 4> slots_{};
    u32 pinMask_ = 0;
    u32 useCounter_ = 0;
    bool cpsrLoaded_ = false;
    bool cpsrModified_ = false;
    bool allocationClosed_ = false;  // set from the condition test to the instruction's end
    std::vector<u8> flagsNeeded_;    // per instruction: some flag it sets is read later
    bool flagsDead_ = false;         // the current instruction's flags are never read

    bool loop_ = false;
    u32 loopHead_ = 0;
    u32 loopLength_ = 0;
    u32 loopRegisters_ = 0;          // kept in the slots across the back edge; 0: none
    u32 loopWritten_ = 0;            // those of them the body writes
    std::array<u8, 4> loopSlots_{};  // the slots' registers at the loop head
    asmjit::Label exitLabel_;        // E: leave with the next PC in the state (indirect)
    asmjit::Label returnLabel_;      // the same for a return
    asmjit::Label takenLabel_;       // the block's taken direct branch
    asmjit::Label loopLabel_;        // L
};

}  // namespace native_codegen
}  // namespace zelmorvant
