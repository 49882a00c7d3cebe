#pragma once

#include <array>
#include <memory>
#include <vector>

#include "common/types.h"

namespace zelmorvant {

class ARM920T;
struct DecodedSlot;

// A handler of the threaded interpreter: runs the slot's instruction, then
// dispatches the next one itself; returns the steps still allowed when the
// chain ends. next is r15 while the instruction runs (its address + 4 in
// ARM state, + 2 in Thumb state).
using ChainHandler = u64 (*)(ARM920T& cpu, DecodedSlot* slot, u64 left, u32 next);

// One instruction of a decoded code page (an ARM word, or a Thumb halfword
// in the low bits of `word`): the handler chosen for it. A slot is used only
// while `word` still equals the instruction in memory, so stores to code (by
// the guest, DMA or a reload) need no invalidation: the next dispatch of a
// changed instruction decodes it again.
struct DecodedSlot {
    ChainHandler handler;
    u32 word;
    u32 aux;  // what the handler's form precomputes from word
};
static_assert(sizeof(DecodedSlot) == 16);

// One 4 KiB SDRAM page of instructions (1024 ARM words or 2048 Thumb
// halfwords), plus one slot past the end whose handler leaves the page.
template <u32 Instructions>
struct DecodedCodePage {
    static constexpr u32 kBytes = 4096;
    static constexpr u32 kInstructions = Instructions;
    std::array<DecodedSlot, Instructions + 1> slots;
};
using ArmDecodedPage = DecodedCodePage<1024>;
using ThumbDecodedPage = DecodedCodePage<2048>;

// Decoded pages by SDRAM page index, made on first use. Bounded: when the
// limit is reached every page is dropped and decoding starts afresh.
template <typename Page>
class DecodedCodePages {
public:
    static constexpr u32 kSdramPages = 0x02000000 / Page::kBytes;
    static constexpr u32 kMaxPages = (16u << 20) / sizeof(Page);  // 16 MiB of slots

    // A fresh page's slots hold `blank` (the decoded form of a zero word)
    // and the page exit.
    DecodedCodePages(DecodedSlot blank, DecodedSlot pageExit) : blank_(blank), pageExit_(pageExit) {}

    // The slots of one page. Reaching the limit frees every page, so a
    // caller keeps only the latest page's slots.
    DecodedSlot* page(u32 sdramPage) {
        if (index_.empty()) index_.resize(kSdramPages);
        std::unique_ptr<Page>& entry = index_[sdramPage];
        if (!entry) {
            if (live_ == kMaxPages) {
                for (auto& p : index_) p.reset();
                live_ = 0;
                ++resets_;
            }
            entry = std::make_unique<Page>();
            entry->slots.fill(blank_);
            entry->slots[Page::kInstructions] = pageExit_;
            ++live_;
        }
        return entry->slots.data();
    }

    // How many times the limit freed every page.
    u64 resets() const { return resets_; }

private:
    DecodedSlot blank_;
    DecodedSlot pageExit_;
    std::vector<std::unique_ptr<Page>> index_;
    u32 live_ = 0;
    u64 resets_ = 0;
};
using ArmDecodedPages = DecodedCodePages<ArmDecodedPage>;
using ThumbDecodedPages = DecodedCodePages<ThumbDecodedPage>;

}  // namespace zelmorvant
