// The native engine's code cache: entries keyed by PC and translation
// context, validated cheaply by generation stamps and, when those disagree,
// by comparing the words a block was built from with memory.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include "engine/x64_engine_impl.h"

namespace zelmorvant {

namespace {

// Serves block formation from the words an entry was built from, so that a
// promotion compiles exactly what was sampled, whatever memory holds now.
class StoredWordSource final : public translation::CodeSource {
public:
    explicit StoredWordSource(const CacheEntry& entry) : entry_(entry) {}

    bool fetch(u32 address, bool thumb, u32& physical, u32& encoding) override {
        (void)thumb;
        const u32 wanted = address + entry_.physicalStart - entry_.pc;
        for (const translation::SourceWord& word : entry_.sourceWords) {
            if (word.first == wanted) {
                physical = word.first;
                encoding = word.second;
                return true;
            }
        }
        return false;
    }

private:
    const CacheEntry& entry_;
};

constexpr u32 kThumbBit = 1u << 5;

}  // namespace

// ---- Context and validity stamps ---------------------------------------------

namespace {
constexpr u32 kNoPageVersion = 0;  // the version of every page outside RAM
}  // namespace

void X64ExecutionEngine::Impl::refreshValidation(CacheEntry& entry) {
    entry.physicalStart = entry.sourceWords.front().first;
    entry.pageVersionSlot =
        isRam(entry.physicalStart) ? &bus.codePageVersions[Bus::codePageIndex(entry.physicalStart)] : &kNoPageVersion;
    entry.mappingKey = currentMappingKey(entry.pc);
    entry.codeGeneration = bus.codeGeneration;
    markSourceWords(entry);
    entry.pageVersion = pageVersionOf(entry.physicalStart);
}

// From now on every store into one of the entry's words advances its page's
// version; stores to other words of the page leave it alone.
void X64ExecutionEngine::Impl::markSourceWords(const CacheEntry& entry) {
    for (const translation::SourceWord& word : entry.sourceWords) {
        if (isRam(word.first)) bus.markCodeWord(word.first);
    }
}

void X64ExecutionEngine::Impl::countHit(const CacheEntry& entry, bool fast) {
    if (entry.compiled()) {
        ++stats.cacheHits;
        if (fast) ++stats.fastCacheHits;
    } else if (entry.cold()) {
        ++stats.coldCacheHits;
    } else {
        ++stats.fallbackCacheHits;
    }
}

bool X64ExecutionEngine::Impl::sourceMatchesMemory(const CacheEntry& entry, u32 physicalPc) const {
    const bool thumb = (entry.modeKey & kThumbBit) != 0;
    for (const translation::SourceWord& word : entry.sourceWords) {
        // The words must come from the page the PC maps to now: an entry built
        // from another physical page is not this code, even if it reads the same.
        if ((word.first >> 10) != (physicalPc >> 10)) return false;
        const u8* host = word.first < Bus::kBootSramSize ? bus.bootSram() + word.first
                                                         : bus.sdram() + (word.first - Bus::kSdramBase);
        u32 current = 0;
        if (thumb) {
            u16 half;
            std::memcpy(&half, host, 2);
            current = half;
        } else {
            std::memcpy(&current, host, 4);
        }
        if (current != word.second) return false;
    }
    return true;
}

bool X64ExecutionEngine::Impl::hasCompiledEntry(const Key& key) const {
    for (const CacheEntry* e = buckets[bucketIndex(key.pc)]; e != nullptr; e = e->next) {
        if (e->compiled() && key.matches(*e)) return true;
    }
    return false;
}

bool X64ExecutionEngine::Impl::coldVisitIsHot(const Key& key) {
    ColdSlot& cold = coldTable[directIndex(key.pc)];
    if (cold.visits != 0 && key.matches(cold)) {
        if (cold.visits < limits.hotThreshold) ++cold.visits;
    } else {
        cold = ColdSlot{key.pc,
                        key.modeKey,
                        key.control,
                        key.translationTableBase,
                        key.domainAccessControl,
                        hasCompiledEntry(key) ? limits.hotThreshold : 1};
    }
    return cold.visits >= limits.hotThreshold;
}

// ---- Lookup ------------------------------------------------------------------

CacheEntry* X64ExecutionEngine::Impl::reusable(u64 maxInstructions, u64& maxBudget) {
    if (entryCount == 0) return nullptr;
    const u64 n = maxInstructions;
    const Key key = currentKey();
    DirectSlot& slot = direct[directIndex(key.pc)];
    if (slot.entry != nullptr && slot.maxBudget >= n && valid(*slot.entry, n)) {
        ++stats.directCacheHits;
        stamp(*slot.entry);
        countHit(*slot.entry, true);
        maxBudget = slot.maxBudget;
        return slot.entry;
    }

    // Entries of this key that fit the budget, longest first; longer ones only
    // bound how far the answer can be remembered.
    u64 bound = kBlockLimit;
    std::vector<CacheEntry*>& fitting = scratchCandidates;
    fitting.clear();
    for (CacheEntry* e = buckets[bucketIndex(key.pc)]; e != nullptr; e = e->next) {
        if (!key.matches(*e)) continue;
        if (e->instructionCount > n) {
            bound = std::min<u64>(bound, e->instructionCount - 1);
        } else if (e->truncated && e->instructionCount < n) {
            // Cut short by the budget it was first seen with: with more
            // budget the longer block is formed instead.
            continue;
        } else {
            fitting.push_back(e);
        }
    }
    // Longest first, ties in bucket order. The lists are short: an insertion
    // sort, which needs no buffer of its own.
    for (std::size_t i = 1; i < fitting.size(); ++i) {
        CacheEntry* moving = fitting[i];
        std::size_t j = i;
        for (; j > 0 && fitting[j - 1]->instructionCount < moving->instructionCount; --j) fitting[j] = fitting[j - 1];
        fitting[j] = moving;
    }

    CacheEntry* found = nullptr;
    bool fast = false;
    bool translated = false;
    u32 physicalPc = 0;
    for (CacheEntry* e : fitting) {
        if (stampsCurrent(*e)) {
            found = e;
            fast = true;
            break;
        }
        if (!translated) {
            // Translate as an instruction fetch does; a fault means no entry
            // can be trusted, and the interpreter takes the prefetch abort.
            translation::MemoryCodeSource source(bus);
            u32 encoding = 0;
            if (!source.fetch(key.pc, (key.modeKey & kThumbBit) != 0, physicalPc, encoding)) return nullptr;
            translated = true;
        }
        if (!isRam(physicalPc)) continue;
        if (e->physicalStart == physicalPc && e->codeGeneration == bus.codeGeneration &&
            e->pageVersion == pageVersionOf(e->physicalStart)) {
            // Same memory, only the translation bookkeeping moved on.
            e->mappingKey = currentMappingKey(e->pc);
            ++stats.mappingRevalidations;
            found = e;
            break;
        }
        ++stats.sourceValidations;
        if (sourceMatchesMemory(*e, physicalPc)) {
            refreshValidation(*e);
            found = e;
            break;
        }
    }
    if (found == nullptr) return nullptr;

    // A block cut short is the answer only for a budget of its own length.
    u64 remembered = found->truncated ? found->instructionCount : std::max(n, bound);
    if (slot.entry == found) remembered = std::max(remembered, slot.maxBudget);
    slot = DirectSlot{found, remembered};  // stamps checked afresh by generated code
    maxBudget = remembered;
    stamp(*found);
    countHit(*found, fast);
    return found;
}

// ---- Creation, promotion, eviction -------------------------------------------

const void* X64ExecutionEngine::Impl::compileBlock(const translation::Block& block, u32 count, u64& codeSize) {
    codeSize = 0;
    const void* code = codegen.compile(block, count, compiledCycleModel, codeSize);
    if (code == nullptr) return nullptr;
    if (codeSize > limits.maxCodeBytes) {
        codegen.release(code);
        codeSize = 0;
        return nullptr;
    }
    ++stats.compilations;
    if (std::FILE* perfMap = perfMapFile.get()) {
        // Linux perf's JIT symbol map: profiles name each block by its guest PC.
        std::fprintf(perfMap, "%llx %llx guest_%08x%s\n",
                     static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(code)),
                     static_cast<unsigned long long>(codeSize), block.start, block.thumb ? "_thumb" : "");
        std::fflush(perfMap);
    }
    return code;
}

CacheEntry* X64ExecutionEngine::Impl::findOrCompile(const translation::Block& block,
                                                    const translation::SourceList& sourceWords) {
    Key key = currentKey();
    key.pc = block.start;
    const u32 count = static_cast<u32>(sourceWords.size());
    const u32 bucket = bucketIndex(key.pc);
    bool samePc = false;
    for (CacheEntry* e = buckets[bucket]; e != nullptr; e = e->next) {
        if (e->pc != key.pc) continue;
        samePc = true;
        if (key.matches(*e) && e->instructionCount == count && e->sourceWords == sourceWords) {
            // Formed again with more budget and no longer: it ends there.
            e->truncated = e->truncated && block.cutShort;
            refreshValidation(*e);
            stamp(*e);
            countHit(*e, false);
            return e;
        }
    }

    const void* code = nullptr;
    u64 codeSize = 0;
    const bool hasInstructions = !block.instructions.empty();
    if (hasInstructions && limits.hotThreshold <= 1) {
        code = compileBlock(block, static_cast<u32>(block.instructions.size()), codeSize);
        if (code == nullptr) return nullptr;
    }

    while (entryCount != 0 && (entryCount >= limits.maxEntries || codeBytes + codeSize > limits.maxCodeBytes)) {
        evictOldest(nullptr);
    }

    auto* entry = new CacheEntry;
    entry->pc = key.pc;
    entry->modeKey = key.modeKey;
    entry->control = key.control;
    entry->translationTableBase = key.translationTableBase;
    entry->domainAccessControl = key.domainAccessControl;
    entry->instructionCount = count;
    entry->sourceWords = sourceWords;
    entry->code = code;
    entry->codeSize = codeSize;
    entry->promotable = hasInstructions;
    entry->truncated = block.cutShort;
    entry->older = newest;
    if (newest != nullptr) newest->newer = entry;
    newest = entry;
    if (oldest == nullptr) oldest = entry;
    stamp(*entry);
    refreshValidation(*entry);

    entry->next = buckets[bucket];
    buckets[bucket] = entry;
    ++entryCount;
    codeBytes += codeSize;
    stats.peakCacheEntries = std::max(stats.peakCacheEntries, entryCount);
    stats.peakCacheBytes = std::max(stats.peakCacheBytes, codeBytes);
    direct[directIndex(key.pc)] = DirectSlot{};

    // Links recorded towards an older block at this PC must not survive.
    if (samePc) advanceLinkGeneration();
    if (!hasInstructions) ++stats.fallbackEntries;
    return entry;
}

void X64ExecutionEngine::Impl::promote(CacheEntry& entry) {
    StoredWordSource source(entry);
    translation::BlockRequest request;
    request.pc = entry.pc;
    request.thumb = (entry.modeKey & kThumbBit) != 0;
    request.limit = std::min<u32>(entry.instructionCount, kBlockLimit);
    request.followBranches = limits.followBranches;
    request.cycleModel = compiledCycleModel;

    const void* code = nullptr;
    u64 codeSize = 0;
    try {
        translation::Block block;
        translation::SourceList words;
        translation::formBlock(request, source, block, words);
        if (!block.instructions.empty()) {
            code = compileBlock(block, static_cast<u32>(block.instructions.size()), codeSize);
        }
    } catch (const std::bad_alloc&) {
        code = nullptr;
    }
    if (code == nullptr) {
        ++stats.failures;
        entry.hits = 0;
        return;
    }
    while (codeBytes + codeSize > limits.maxCodeBytes && entryCount > 1) evictOldest(&entry);
    entry.code = code;
    entry.codeSize = codeSize;
    codeBytes += codeSize;
    ++stats.promotions;
    stats.peakCacheBytes = std::max(stats.peakCacheBytes, codeBytes);
}

void X64ExecutionEngine::Impl::releaseCode(CacheEntry& entry) {
    if (entry.code != nullptr) {
        codegen.release(entry.code);
        entry.code = nullptr;
    }
    codeBytes -= entry.codeSize;
    entry.codeSize = 0;
}

void X64ExecutionEngine::Impl::moveToNewest(CacheEntry& entry) {
    if (newest == &entry) return;
    // Out of its place (it is not the newest, so it has a newer neighbour)...
    entry.newer->older = entry.older;
    if (entry.older != nullptr) {
        entry.older->newer = entry.newer;
    } else {
        oldest = entry.newer;
    }
    // ... and onto the newest end.
    entry.older = newest;
    entry.newer = nullptr;
    newest->newer = &entry;
    newest = &entry;
}

void X64ExecutionEngine::Impl::settleTouched() {
    // Oldest stamp first; each goes behind the newest entries stamped after
    // it, which are few: only what this window used since.
    std::sort(touchLog.begin(), touchLog.begin() + touchCount,
              [](const CacheEntry* x, const CacheEntry* y) { return x->lastUse < y->lastUse; });
    for (u32 i = 0; i < touchCount; ++i) {
        CacheEntry& entry = *touchLog[i];
        entry.touched = false;
        CacheEntry* after = newest;
        while (after != nullptr && after != &entry && after->lastUse > entry.lastUse) after = after->older;
        if (after == &entry) continue;  // already in its place
        // Out of its place...
        if (entry.newer != nullptr) {
            entry.newer->older = entry.older;
        } else {
            newest = entry.older;
        }
        if (entry.older != nullptr) {
            entry.older->newer = entry.newer;
        } else {
            oldest = entry.newer;
        }
        // ... and in behind `after` (at the oldest end when there is none).
        entry.older = after;
        entry.newer = after != nullptr ? after->newer : oldest;
        if (entry.newer != nullptr) {
            entry.newer->older = &entry;
        } else {
            newest = &entry;
        }
        if (after != nullptr) {
            after->newer = &entry;
        } else {
            oldest = &entry;
        }
    }
    touchCount = 0;
}

void X64ExecutionEngine::Impl::setLink(CacheEntry::Link& link, CacheEntry* target, u64 maxBudget) {
    if (link.target != target) {
        if (link.target != nullptr) {
            std::vector<CacheEntry::Link*>& old = link.target->incoming;
            old.erase(std::find(old.begin(), old.end(), &link));
        }
        target->incoming.push_back(&link);
        link.target = target;
    }
    link.generation = linkGeneration;
    link.maxBudget = maxBudget;
}

void X64ExecutionEngine::Impl::dropLinks(CacheEntry& entry) {
    const auto drop = [](CacheEntry::Link& link) {
        if (link.target == nullptr) return;
        std::vector<CacheEntry::Link*>& in = link.target->incoming;
        in.erase(std::find(in.begin(), in.end(), &link));
        link = CacheEntry::Link{};
    };
    for (CacheEntry::Link& link : entry.links) drop(link);
    for (CacheEntry::Link& link : entry.exits) drop(link);
    for (CacheEntry::Link* link : entry.incoming) *link = CacheEntry::Link{};
    entry.incoming.clear();
}

void X64ExecutionEngine::Impl::unlinkEntry(CacheEntry* entry) {
    dropLinks(*entry);
    DirectSlot& slot = direct[directIndex(entry->pc)];
    if (slot.entry == entry) slot = DirectSlot{};
    CacheEntry** link = &buckets[bucketIndex(entry->pc)];
    while (*link != entry) link = &(*link)->next;
    *link = entry->next;
    if (entry->older != nullptr) {
        entry->older->newer = entry->newer;
    } else {
        oldest = entry->newer;
    }
    if (entry->newer != nullptr) {
        entry->newer->older = entry->older;
    } else {
        newest = entry->older;
    }
    --entryCount;
}

void X64ExecutionEngine::Impl::evictOldest(const CacheEntry* keep) {
    // Every use stamps and moves an entry to the newest end, so the list is in
    // stamp order and its oldest end holds the smallest stamp, once the
    // entries generated code stamped are in their places.
    settleTouched();
    CacheEntry* victim = oldest == keep ? oldest->newer : oldest;
    if (victim == nullptr) return;
    // Links are cleared one by one, so links between survivors stay valid.
    unlinkEntry(victim);
    releaseCode(*victim);
    delete victim;
    ++entryLifetime;
    ++stats.evictions;
}

// ---- Chaining ------------------------------------------------------------------

const void* X64ExecutionEngine::Impl::stepWindow(void* context, NativeRun* run) {
    auto& impl = *static_cast<Impl*>(context);
    if (run->executed >= run->budget) return nullptr;
    const u64 b = std::min<u64>(run->budget - run->executed, kBlockLimit);
    const u32 pc = impl.state.r[15];
    CacheEntry& from = *run->entry;

    CacheEntry* target = nullptr;
    for (const CacheEntry::Link& link : from.links) {
        CacheEntry* t = link.target;
        if (t != nullptr && link.generation == impl.linkGeneration && t->pc == pc && t->instructionCount <= b &&
            link.maxBudget >= b && t->compiled() && impl.stampsCurrent(*t)) {
            target = t;
            // Generated code finds it in the direct table the next time,
            // whichever block jumps here (reusable puts what it finds there).
            DirectSlot& slot = impl.direct[directIndex(pc)];
            slot = DirectSlot{t, slot.entry == t ? std::max(slot.maxBudget, link.maxBudget) : link.maxBudget};
            impl.stamp(*t);
            ++impl.stats.cacheHits;
            ++impl.stats.fastCacheHits;
            ++impl.stats.fastWindowLinks;
            break;
        }
    }
    if (target == nullptr) {
        u64 maxBudget = 0;
        target = impl.reusable(b, maxBudget);
        if (target == nullptr || !target->compiled()) return nullptr;
        CacheEntry::Link* existing = nullptr;
        for (CacheEntry::Link& link : from.links) {
            if (link.target == target) existing = &link;
        }
        if (existing != nullptr) {
            impl.setLink(
                *existing, target,
                existing->generation == impl.linkGeneration ? std::max(existing->maxBudget, maxBudget) : maxBudget);
        } else {
            // The new link takes the place of the older of the two.
            impl.setLink(from.links[from.nextLinkSlot], target, maxBudget);
            from.nextLinkSlot ^= 1;
        }
    }
    ++impl.stats.windowLinks;
    run->entry = target;
    run->blockStartExecuted = run->executed;
    run->codePage = target->physicalStart;
    return target->code;
}

const void* X64ExecutionEngine::Impl::linkExit(void* context, NativeRun* run, void* exitLink) {
    auto& impl = *static_cast<Impl*>(context);
    if (run->executed >= run->budget) return nullptr;
    const u64 b = std::min<u64>(run->budget - run->executed, kBlockLimit);
    u64 maxBudget = 0;
    CacheEntry* target = impl.reusable(b, maxBudget);
    if (target == nullptr || !target->compiled()) return nullptr;
    auto& link = *static_cast<CacheEntry::Link*>(exitLink);
    impl.setLink(link, target,
                 link.target == target && link.generation == impl.linkGeneration ? std::max(link.maxBudget, maxBudget)
                                                                                 : maxBudget);
    link.epoch = impl.bus.validityEpoch;  // reusable found it valid just now
    ++impl.stats.windowLinks;
    run->entry = target;
    run->blockStartExecuted = run->executed;
    run->codePage = target->physicalStart;
    return target->code;
}

NativeCodeGenerator::ChainTables X64ExecutionEngine::Impl::chainTables() {
    static_assert(std::is_standard_layout_v<CacheEntry>, "generated code addresses entry fields by offset");
    static_assert(sizeof(DirectSlot) == 32 && offsetof(DirectSlot, maxBudget) == 8 &&
                  offsetof(DirectSlot, epoch) == 16);
    static_assert(sizeof(ReturnSlot) == 32 && offsetof(ReturnSlot, link) == 8 && offsetof(ReturnSlot, lifetime) == 16);
    NativeCodeGenerator::ChainTables t;
    t.directTable = direct.data();
    t.directSlotBits = kDirectSlotBits;
    t.directHash = kDirectHash;
    t.useClock = &useClock;
    t.touchLog = touchLog.data();
    t.touchCount = &touchCount;
    t.touchCapacity = kTouchCapacity;
    t.settleTouched = &Impl::settleTouchedFrom;
    t.linkGeneration = &linkGeneration;
    t.linkExit = &Impl::linkExit;
    t.returnStack = returnStack.data();
    t.returnTop = &returnTop;
    t.returnSlotMask = kReturnSlots - 1;
    t.entryLifetime = &entryLifetime;
    t.blockLimit = kBlockLimit;
    auto& e = t.entry;
    e.code = offsetof(CacheEntry, code);
    e.pc = offsetof(CacheEntry, pc);
    e.modeKey = offsetof(CacheEntry, modeKey);
    e.control = offsetof(CacheEntry, control);
    e.translationTableBase = offsetof(CacheEntry, translationTableBase);
    e.domainAccessControl = offsetof(CacheEntry, domainAccessControl);
    e.instructionCount = offsetof(CacheEntry, instructionCount);
    e.mappingKey = offsetof(CacheEntry, mappingKey);
    e.codeGeneration = offsetof(CacheEntry, codeGeneration);
    e.pageVersion = offsetof(CacheEntry, pageVersion);
    e.pageVersionSlot = offsetof(CacheEntry, pageVersionSlot);
    e.physicalStart = offsetof(CacheEntry, physicalStart);
    e.lastUse = offsetof(CacheEntry, lastUse);
    e.touched = offsetof(CacheEntry, touched);
    e.exits = offsetof(CacheEntry, exits);
    e.linkSize = sizeof(CacheEntry::Link);
    e.linkGeneration = offsetof(CacheEntry::Link, generation);
    e.linkMaxBudget = offsetof(CacheEntry::Link, maxBudget);
    e.linkEpoch = offsetof(CacheEntry::Link, epoch);
    return t;
}

// ---- Flushes -------------------------------------------------------------------

void X64ExecutionEngine::Impl::flush(bool counted) {
    advanceLinkGeneration();
    touchCount = 0;
    direct.fill(DirectSlot{});
    coldTable.fill(ColdSlot{});
    CacheEntry* e = oldest;
    while (e != nullptr) {
        CacheEntry* newer = e->newer;
        if (e->code != nullptr) codegen.release(e->code);
        delete e;
        e = newer;
    }
    oldest = newest = nullptr;
    ++entryLifetime;
    std::fill(buckets.begin(), buckets.end(), nullptr);
    entryCount = 0;
    codeBytes = 0;
    if (counted) ++stats.cacheResets;
}

void X64ExecutionEngine::Impl::checkTimingModel(bool cycleTimed) {
    if (cycleTimed == compiledCycleModel) return;
    flush(false);
    compiledCycleModel = cycleTimed;
    resynchronise = true;
}

}  // namespace zelmorvant
