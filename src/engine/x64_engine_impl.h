#pragma once

// The native engine's private state: the code cache and its tables, shared by
// the cache (native_code_cache.cpp) and the execution loop
// (x64_execution_engine.cpp). Nothing outside src/engine includes this.

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "engine/interpreter_engine.h"
#include "engine/native_run.h"
#include "engine/translation_block.h"
#include "engine/x64_codegen.h"
#include "engine/x64_execution_engine.h"

namespace zelmorvant {

// One cached block: keyed by the guest PC and the translation context, with
// the words it was decoded from and, once hot, its generated code.
struct CacheEntry {
    struct Link {
        CacheEntry* target = nullptr;
        u64 generation = 0;
        u64 maxBudget = 0;
        u64 epoch = 0;  // the bus's validityEpoch when the target was last found valid
    };

    u32 pc = 0;
    u32 modeKey = 0;  // CPSR bits 0-5 | user-mode flag << 8
    u32 control = 0;
    u32 translationTableBase = 0;
    u32 domainAccessControl = 0;
    u32 instructionCount = 0;  // source words; a window needs at least this budget
    translation::SourceList sourceWords;
    const void* code = nullptr;
    u64 codeSize = 0;
    u64 lastUse = 0;
    u64 mappingKey = 0;  // translationGeneration << 32 | TLB-slot version of the PC's page
    u64 codeGeneration = 0;
    u32 physicalStart = 0;
    u32 pageVersion = 0;
    const u32* pageVersionSlot = nullptr;  // where the bus keeps that page's current version
    bool promotable = false;               // has instructions; without code this is a cold entry
    bool touched = false;                  // entered from generated code and listed in the touch log
    bool truncated = false;                // ended by a window's budget, short of the block limit
    u64 hits = 0;
    CacheEntry* next = nullptr;   // hash bucket chain
    std::array<Link, 2> links{};  // chaining shortcuts from this block's indirect exit
    u32 nextLinkSlot = 0;         // the slot a new link replaces (the older one)
    // The blocks the direct exits lead to (0: the taken branch, 1: the
    // fall-through), filled when first taken; generated code follows them.
    // 2: the block a call made here returns to, which the return stack
    // predicts (a block holding several calls keeps the latest one's).
    std::array<Link, 3> exits{};
    // The links of other entries (and possibly this one) that point here:
    // cleared when this entry dies, so no link ever points at freed memory.
    std::vector<Link*> incoming;
    // Recency list: `stamp` moves an entry to the newest end, so the oldest
    // end is always the least recently used entry.
    CacheEntry* older = nullptr;
    CacheEntry* newer = nullptr;

    bool compiled() const { return code != nullptr; }
    bool cold() const { return code == nullptr && promotable; }
    bool fallback() const { return code == nullptr && !promotable; }
};

struct X64ExecutionEngine::Impl {
    static constexpr u32 kMinBucketBits = 12;
    static constexpr u32 kDirectSlots = 4096;
    static constexpr u32 kBlockLimit = 32;      // instructions per block
    static constexpr u64 kWindowLimit = 65536;  // instructions per window
    static constexpr u64 kWorstCyclesPerInstruction = 3;

    struct DirectSlot {
        CacheEntry* entry = nullptr;
        u64 maxBudget = 0;
        // The bus's validityEpoch when generated code last found the entry's
        // stamps current (0: never): while it has not moved, they still are.
        u64 epoch = 0;
        u64 unused = 0;  // keeps slots 32 bytes, a shift away from their index
    };
    // The return stack: a call made in generated code pushes its return
    // address with the calling entry's return link (exits[2]); a return pops
    // the top and, when the address matches, follows that link. A slot is
    // void once any entry has been freed since it was pushed, so a link is
    // never read from freed memory.
    static constexpr u32 kReturnSlots = 16;
    struct ReturnSlot {
        u32 pc = 0;
        u32 unused = 0;
        CacheEntry::Link* link = nullptr;
        u64 lifetime = 0;  // entryLifetime at the push
        u64 unused2 = 0;
    };
    struct ColdSlot {
        u32 pc = 0, modeKey = 0, control = 0, translationTableBase = 0, domainAccessControl = 0;
        u64 visits = 0;  // 0: empty
    };
    // The translation context an entry is keyed by.
    struct Key {
        u32 pc, modeKey, control, translationTableBase, domainAccessControl;
        bool operator==(const Key&) const = default;
        // Cache entries and cold-table slots carry the same five fields.
        template <typename Keyed>
        bool matches(const Keyed& k) const {
            return k.pc == pc && k.modeKey == modeKey && k.control == control &&
                   k.translationTableBase == translationTableBase && k.domainAccessControl == domainAccessControl;
        }
    };

    Impl(ARM920TState& state, ARM920T& cpu, Bus& bus, NativeCacheLimits limits);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // The buckets grow with the entry limit, so that a full cache still has
    // chains of about one entry: lookups, admissions and evictions each walk
    // one chain, and that must not grow with the number of entries.
    u32 bucketIndex(u32 pc) const { return (pc * kDirectHash) >> (32 - bucketBits); }
    // A multiplicative hash: it spreads the PCs of one page over the table,
    // where a fold of the address bits would put PCs 2 KiB apart on one slot.
    // Generated code computes the same index for indirect branches.
    static constexpr u32 kDirectSlotBits = 12;
    static constexpr u32 kDirectHash = 0x9E3779B1u;
    static u32 directIndex(u32 pc) { return (pc * kDirectHash) >> (32 - kDirectSlotBits); }
    static bool isRam(u32 physical) {
        return physical < Bus::kBootSramSize || physical - Bus::kSdramBase < Bus::kSdramSize;
    }

    // ---- Context and validity stamps (native_code_cache.cpp) --------------
    Key currentKey() const;
    u64 currentMappingKey(u32 pc) const;
    u32 pageVersionOf(u32 physical) const;
    // Mapping key, code generation and page version all current.
    bool stampsCurrent(const CacheEntry& entry) const;
    // Valid for the current state with a window budget of `budget`.
    bool valid(const CacheEntry& entry, u64 budget) const;
    void refreshValidation(CacheEntry& entry);
    void markSourceWords(const CacheEntry& entry);
    void stamp(CacheEntry& entry) {
        entry.lastUse = ++useClock;
        moveToNewest(entry);
    }
    void moveToNewest(CacheEntry& entry);
    // Puts the entries generated code entered (stamped, in the touch log) in
    // their places in the recency list and empties the log.
    void settleTouched();
    static void settleTouchedFrom(void* context) { static_cast<Impl*>(context)->settleTouched(); }
    // Counts a reuse by the kind of entry; `fast` marks a compiled hit without revalidation.
    void countHit(const CacheEntry& entry, bool fast);

    // ---- Cache operations ---------------------------------------------------
    CacheEntry* findOrCompile(const translation::Block& block, const translation::SourceList& sourceWords);
    CacheEntry* reusable(u64 maxInstructions, u64& maxBudget);
    void promote(CacheEntry& entry);
    static const void* stepWindow(void* context, NativeRun* run);
    // A direct exit without a usable link: finds the next block and links it.
    static const void* linkExit(void* context, NativeRun* run, void* exitLink);
    // What the bridge reads to chain blocks inside generated code.
    NativeCodeGenerator::ChainTables chainTables();
    // Discards everything; `counted` adds a cache reset to the statistics.
    void flush(bool counted);
    // Flushes, stores the model and asks the batch loop to resynchronise when
    // the cached code belongs to the other timing model.
    void checkTimingModel(bool cycleTimed);
    bool hasCompiledEntry(const Key& key) const;
    // Counts a visit of `key` in the cold table; true once it has been seen
    // hotThreshold times (at once when a compiled entry of the key exists).
    bool coldVisitIsHot(const Key& key);
    // Same words, compared with memory at the PC's current physical page.
    bool sourceMatchesMemory(const CacheEntry& entry, u32 physicalPc) const;
    // Evicts the least recently used entry other than `keep`: the oldest end
    // of the recency list, or its neighbour when that is `keep`.
    void evictOldest(const CacheEntry* keep);
    void unlinkEntry(CacheEntry* entry);
    // Points `link` at `target`, keeping the targets' incoming lists.
    void setLink(CacheEntry::Link& link, CacheEntry* target, u64 maxBudget);
    // Clears every link to and from `entry`.
    void dropLinks(CacheEntry& entry);
    void releaseCode(CacheEntry& entry);
    // Voids every link. The bus's validity epoch moves with it: generated
    // code trusts a link whose epoch is current without reading the generation.
    void advanceLinkGeneration() {
        ++linkGeneration;
        ++bus.validityEpoch;
    }
    // Compile `count` instructions; null (nothing kept) on failure or when the code exceeds the byte limit.
    const void* compileBlock(const translation::Block& block, u32 count, u64& codeSize);

    // ---- Execution loop (x64_execution_engine.cpp) --------------------------
    bool interpreterOnly(const ExecutionTimeline& timeline, u64 limitTick) const;
    // Worst-case ticks of n translated instructions at `clockHz`.
    static u64 worstTicks(const ExecutionTimeline& timeline, u32 clockHz, u64 n);
    // The largest m <= n whose worst-case time stays below `ticks` (binary search).
    static u64 instructionsBelow(const ExecutionTimeline& timeline, u32 clockHz, u64 n, u64 ticks);
    BoundaryResult singleFallback(ExecutionTimeline& timeline, u64 limitTick);
    BoundaryResult runUntilDeadline(ExecutionTimeline& timeline, u64 budget, u64 limitTick, u64 deadline,
                                    bool linkWindows);
    BoundaryResult executeNative(CacheEntry& entry, ExecutionTimeline& timeline, u64 budget, u64 ticksToDeadline,
                                 bool linkWindows);
    BoundaryResult checkedScalarExit(ExecutionTimeline& timeline, u64 deadline);
    u64 runClocked(ExecutionTimeline& timeline, u64 maxInstructions, u64 limitTick);
    u64 runLegacy(ExecutionTimeline& timeline, u64 maxInstructions, u64 limitTick);

    ARM920TState& state;
    ARM920T& cpu;
    Bus& bus;
    InterpreterEngine interpreter;
    NativeCacheLimits limits;
    NativeCodeGenerator codegen;

    CacheEntry* oldest = nullptr;  // least recently used end of the recency list
    CacheEntry* newest = nullptr;
    u64 entryCount = 0;
    u32 bucketBits = kMinBucketBits;
    std::vector<CacheEntry*> buckets;
    std::array<DirectSlot, kDirectSlots> direct{};
    std::array<ColdSlot, kDirectSlots> coldTable{};
    u64 useClock = 0;
    static constexpr u32 kTouchCapacity = 256;
    std::array<CacheEntry*, kTouchCapacity> touchLog{};
    u32 touchCount = 0;
    u64 linkGeneration = 1;
    std::array<ReturnSlot, kReturnSlots> returnStack{};
    u32 returnTop = 0;
    u64 entryLifetime = 1;  // advanced whenever an entry is freed
    u64 codeBytes = 0;
    bool resynchronise = true;
    bool compiledCycleModel = false;
    NativeEngineStats stats;
    // With ZELMORVANT_PERF_MAP set, /tmp/perf-<pid>.map names every block for `perf report`.
    struct FileCloser {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, FileCloser> perfMapFile;
    std::vector<CacheEntry*> scratchCandidates;  // reused by reusable()
};

// The validity stamps are checked on every window and every chained block.
inline X64ExecutionEngine::Impl::Key X64ExecutionEngine::Impl::currentKey() const {
    return Key{state.r[15], (state.cpsr & 0x3F) | (bus.mmu.userMode ? 1u << 8 : 0u), state.control,
               state.translationTableBase, state.domainAccessControl};
}

inline u64 X64ExecutionEngine::Impl::currentMappingKey(u32 pc) const {
    return (bus.translationGeneration << 32) | bus.tlbSlotVersions[Arm920TMmu::slotOf(pc)];
}

inline u32 X64ExecutionEngine::Impl::pageVersionOf(u32 physical) const {
    return isRam(physical) ? bus.codePageVersions[Bus::codePageIndex(physical)] : 0;
}

inline bool X64ExecutionEngine::Impl::stampsCurrent(const CacheEntry& entry) const {
    return entry.mappingKey == currentMappingKey(entry.pc) && entry.codeGeneration == bus.codeGeneration &&
           entry.pageVersion == pageVersionOf(entry.physicalStart);
}

inline bool X64ExecutionEngine::Impl::valid(const CacheEntry& entry, u64 budget) const {
    return currentKey().matches(entry) && budget >= entry.instructionCount && stampsCurrent(entry);
}

}  // namespace zelmorvant
