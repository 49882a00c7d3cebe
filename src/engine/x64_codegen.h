#pragma once

#include <cstdint>
#include <memory>

#include "engine/native_run.h"
#include "engine/translation_block.h"

namespace zelmorvant {

class ARM920T;
class Bus;

// Turns translation blocks into x86-64 functions (asmjit) and owns the shared
// entry bridge through which every native window is entered and left.
//
// Register use inside generated code (System V AMD64 host): r12 the guest
// state, r13 the NativeRun, r14d the window's executed count, r15d its cycle
// count (cycle model) or its inline access count (legacy model), ebx the
// current instruction's cycles (cycle model) or its inline loads (legacy),
// ebp the guest CPSR, esi/edi/r10d/r11d four guest-register slots. The slots
// are caller-saved under this convention: a single load or store writes the
// dirty ones back only on its call-out path and loads them all again after
// the call; block transfers and branches write them back first. r14d and
// r15d hold their counts across blocks, from the bridge's entry to its exit.
class NativeCodeGenerator {
public:
    // Called by the bridge after a block completed normally while the window
    // may go on: the next block's code, or null to end the window.
    using StepWindow = const void* (*)(void* context, NativeRun* run);

    NativeCodeGenerator(Bus& bus, ARM920T& cpu, StepWindow stepWindow, void* stepWindowContext);
    ~NativeCodeGenerator();
    NativeCodeGenerator(const NativeCodeGenerator&) = delete;
    NativeCodeGenerator& operator=(const NativeCodeGenerator&) = delete;

    // What the bridge's chaining code reads to go from one block to the next
    // without leaving generated code: the code cache's direct table, use
    // clock and touch log, the bus's validity counters, and where the cache
    // keeps each field of an entry. Generated code addresses them directly,
    // so the records they point into must not move while code runs.
    struct ChainTables {
        // Called when a block's direct exit (0: taken branch, 1: fall-through)
        // has no usable link: the next block's code, or null to end the window.
        using LinkExit = const void* (*)(void* context, NativeRun* run, void* exitLink);

        // The direct table: {entry, maxBudget, epoch} slots indexed by
        // (pc * directHash) >> (32 - directSlotBits).
        // Entries entered from generated code are stamped there and listed
        // once in the touch log, whose owner puts them in their place in the
        // recency list before it next evicts; a full log calls settleTouched.
        CacheEntry** touchLog = nullptr;
        u32* touchCount = nullptr;
        u32 touchCapacity = 0;
        void (*settleTouched)(void* context) = nullptr;
        const void* directTable = nullptr;
        u32 directSlotBits = 0;
        u32 directHash = 0;
        u64* useClock = nullptr;
        const u64* linkGeneration = nullptr;
        LinkExit linkExit = nullptr;
        // The return stack: 32-byte {pc, link, lifetime} slots, the index of
        // the top, and the counter whose change voids every slot.
        void* returnStack = nullptr;
        u32* returnTop = nullptr;
        u32 returnSlotMask = 0;
        const u64* entryLifetime = nullptr;
        u32 blockLimit = 0;  // most instructions of a block

        // Byte offsets of an entry's fields.
        struct EntryLayout {
            int code, pc, modeKey, control, translationTableBase, domainAccessControl, instructionCount;
            int mappingKey, codeGeneration, pageVersion, pageVersionSlot, physicalStart, lastUse, touched;
            int exits, linkSize, linkGeneration, linkMaxBudget, linkEpoch;
        } entry{};
    };

    // Builds the bridge once; false when it could not be assembled or placed
    // into executable memory. Without tables every block end asks stepWindow
    // for the next block; with them, known blocks are entered straight from
    // generated code and stepWindow (indirect exits) or the tables' linkExit
    // (direct exits) only serve what the tables do not know.
    bool buildEntryBridge();
    bool buildEntryBridge(const ChainTables& tables);

    // The function for the first `count` instructions of `block`, generated
    // for the legacy or the cycle model; null on any failure (assembler
    // error, empty or above 65,536 bytes, no executable memory). codeSize
    // receives the bytes.
    const void* compile(const translation::Block& block, u32 count, bool cycleModel, u64& codeSize);
    // Gives a function's memory back.
    void release(const void* code);

    // Runs a window: the bridge with (state, run, code). Returns the exit code.
    u32 enter(ARM920TState* state, NativeRun* run, const void* code) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelmorvant
