// Block formation for the native engine: which instructions a block takes,
// where and why it stops, the records' fields, and the instruction words it
// remembers. Most cases run over a table-backed code source; the fetch cases
// run over a real bus with and without the MMU. The records are checked
// against the interpreter by executing them: a small evaluator gives each
// record the meaning the code generator must give it, and the interpreter
// runs the original instruction from the same registers.
#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus/bus.h"
#include "cpu/arm920t.h"
#include "engine/translation_block.h"

namespace zelmorvant::translation {
namespace {

// Instruction words by virtual address; physical = virtual + delta. Addresses
// without a word fail to fetch.
class TableSource final : public CodeSource {
public:
    // Each fetched address maps to a physical one offset by `delta_`, so a test that passes a
    // nonzero delta (such as 0x100000) can tell physical addresses in the source list from the
    // virtual addresses in the block. With the default of 0 the two coincide.
    explicit TableSource(u32 delta = 0) : delta_(delta) {}
    // A second put at the same address replaces the earlier word. Thumb halfwords are stored
    // zero-extended in the same map, one entry per halfword.
    void put(u32 address, u32 encoding) { words_[address] = encoding; }
    // ARM words from base on.
    void arm(u32 base, const std::vector<u32>& code) {
        // Words go 4 bytes apart from `base`, computed in u32. Two words at 0xFFFFFFF8 therefore
        // land at 0xFFFFFFF8 and 0xFFFFFFFC, which is what the wrap test places.
        for (std::size_t i = 0; i < code.size(); ++i) put(base + 4 * static_cast<u32>(i), code[i]);
    }
    // Each halfword is a separate entry 2 bytes apart, so a Thumb fetch at one address returns
    // only that halfword and never pulls in its neighbour.
    void thumb(u32 base, const std::vector<u16>& code) {
        for (std::size_t i = 0; i < code.size(); ++i) put(base + 2 * static_cast<u32>(i), code[i]);
    }
    // The lookup is by exact address. An address with no entry, including one between two stored
    // words, returns false, and formBlock reports that as a failed fetch. The unnamed privilege
    // flag is ignored, so this source never faults for permissions.
    bool fetch(u32 address, bool, u32& physical, u32& encoding) override {
        const auto it = words_.find(address);
        if (it == words_.end()) return false;
        // The sum is u32 arithmetic, so with a large delta near the top of the address space the
        // physical address wraps modulo 2^32.
        physical = address + delta_;
        encoding = it->second;
        return true;
    }

private:
    std::map<u32, u32> words_;
    u32 delta_;
};

// Holds both outputs of one formBlock call: the decoded block and the list of (physical address,
// word) pairs it read. The tests check the two separately.
struct Formed {
    Block block;
    SourceList words;
};

// Fills a BlockRequest and forms one block into a fresh Formed, so nothing carries over from an
// earlier call. The defaults are a 32-instruction limit, branch following on and the cycle model
// off, matching most cases.
Formed form(CodeSource& source, u32 pc, bool thumb, u32 limit = 32, bool follow = true, bool cycleModel = false) {
    BlockRequest request;
    request.pc = pc;
    request.thumb = thumb;
    request.limit = limit;
    request.followBranches = follow;
    request.cycleModel = cycleModel;
    Formed out;
    formBlock(request, source, out.block, out.words);
    return out;
}

// The addresses come out in block order. After a followed branch this is the order of execution,
// not ascending address order; the fetch-order test depends on that.
std::vector<u32> addressesOf(const Block& block) {
    std::vector<u32> addresses;
    for (const Instruction& i : block.instructions) addresses.push_back(i.address);
    return addresses;
}

// 0x30008000 is a multiple of 0x400, so kBase + 0x400 starts the next page. Every page-boundary
// and next-page case is measured from this start.
constexpr u32 kBase = 0x30008000;  // a 1 KiB page start
constexpr u32 kAdd = 0xE2811001;   // add r1, r1, #1
constexpr u32 kSubs = 0xE2500001;  // subs r0, r0, #1
constexpr u32 kMul = 0xE0000291;   // mul r0, r1, r2
constexpr u32 kSwi = 0xEF000000;   // swi 0
constexpr u16 kThumbAdd = 0x3101;  // add r1, #1

// B/BL/B<cond> from `from` to `to`.
constexpr u32 armBranch(u32 from, u32 to, u32 cond = 14, bool link = false) {
    // The ARM PC reads 8 ahead, so the word offset is (to - from - 8) >> 2, masked to 24 bits. For
    // armBranch(b + 4, b, 1): -12 wraps to 0xFFFFFFF4, >> 2 gives 0x3FFFFFFD, and the mask leaves
    // 0xFFFFFD, producing 0x1AFFFFFD. `link` sets bit 24, and cond 14 means always.
    return cond << 28 | 0x0A000000u | u32{link} << 24 | (((to - from - 8) >> 2) & 0xFFFFFF);
}
// The Thumb PC reads 4 ahead and the offset counts halfwords in 11 bits. thumbBranch(b, b + 6)
// gives (6 - 4) >> 1 = 1, so 0xE001. A backward branch keeps its low 11 bits after the u32 wrap.
constexpr u16 thumbBranch(u32 from, u32 to) { return static_cast<u16>(0xE000 | (((to - from - 4) >> 1) & 0x7FF)); }
// The condition goes in bits 8 to 11 and the offset in 8 bits. thumbCondBranch(b + 2, b, 1): -6 >>
// 1 masked to 0xFD, giving 0xD1FD, the BNE back used in the promotion test.
constexpr u16 thumbCondBranch(u32 from, u32 to, u32 cond) {
    return static_cast<u16>(0xD000 | cond << 8 | (((to - from - 4) >> 1) & 0xFF));
}

// ---- Block shapes ---------------------------------------------------------

struct ShapeCase {
    const char* name;
    bool thumb;
    u32 start;              // the PC
    std::vector<u32> code;  // from kBase (ARM words or Thumb halfwords)
    // The maximum instruction count handed to formBlock. The rows show that 0 yields an empty
    // block and that anything above 32 acts as 32.
    u32 limit;
    bool follow;
    bool cycleModel;
    std::vector<u32> addresses;  // offsets from kBase of the decoded instructions
    // The reason formation stopped. An empty `addresses` paired with LengthLimit and a nonzero
    // `end` is expanded by the loop below rather than meaning an empty block.
    BlockStop stop;
    int terminator;  // index into code, -1 none
    u32 end;         // offset from kBase
};

// Each row is formed over a TableSource and checked for the decoded addresses, the stop reason,
// start, end, mode, terminator, the per-record size and encoding, and the physical source list.
TEST(TranslationBlockShape, EdgeCasesAndLimits) {
    const u32 b = kBase;
    // Forty words, more than the 32-instruction cap, so the limit rows stop on the limit and never
    // on running out of code.
    std::vector<u32> adds40(40, kAdd);
    std::vector<u32> thumbAdds40(40, kThumbAdd);
    // A row reads: name, mode, start, code, limit, follow, cycle model, offsets, stop, terminator
    // index, end. A followed branch continues at its target, so "B forward in the page" lists 0,
    // 4, 16 and ends on the SWI at 20. A branch stops the block instead when its target is already
    // in the block, lies in the next page, is conditional, or the branch fills the last allowed
    // slot. Cycle-model rows cut before a multiply, an LDM, an LDR pc or a PUSH, and keep that
    // instruction as the Untranslatable terminator.
    const ShapeCase cases[] = {
        {"SUBS; BNE back: stops at the conditional branch",
         false,
         b,
         {kSubs, armBranch(b + 4, b, 1), kAdd},
         32,
         true,
         false,
         {0, 4},
         BlockStop::ControlFlow,
         1,
         8},
        {"SUBS; B back: the followed target is already in the block",
         false,
         b,
         {kSubs, armBranch(b + 4, b), kAdd},
         32,
         true,
         false,
         {0, 4},
         BlockStop::ControlFlow,
         1,
         8},
        {"B to itself", false, b, {armBranch(b, b)}, 32, true, false, {0}, BlockStop::ControlFlow, 0, 4},
        {"B forward in the page is followed",
         false,
         b,
         {kAdd, armBranch(b + 4, b + 16), kSwi, kSwi, kAdd, kSwi},
         32,
         true,
         false,
         {0, 4, 16},
         BlockStop::Untranslatable,
         5,
         20},
        {"BL forward in the page is followed too",
         false,
         b,
         {armBranch(b, b + 8, 14, true), kSwi, kAdd, kSwi},
         32,
         true,
         false,
         {0, 8},
         BlockStop::Untranslatable,
         3,
         12},
        {"B forward without following",
         false,
         b,
         {kAdd, armBranch(b + 4, b + 16), kSwi, kSwi, kAdd},
         32,
         false,
         false,
         {0, 4},
         BlockStop::ControlFlow,
         1,
         8},
        {"B into the next page is not followed",
         false,
         b,
         {armBranch(b, b + 0x400)},
         32,
         true,
         false,
         {0},
         BlockStop::ControlFlow,
         0,
         4},
        {"conditional B forward is not followed",
         false,
         b,
         {armBranch(b, b + 8, 0), kAdd, kAdd},
         32,
         true,
         false,
         {0},
         BlockStop::ControlFlow,
         0,
         4},
        {"followed branch, then the limit",
         false,
         b,
         {armBranch(b, b + 8), kSwi, kAdd, kAdd},
         2,
         true,
         false,
         {0, 8},
         BlockStop::LengthLimit,
         -1,
         12},
        {"a branch as the last allowed instruction is not followed",
         false,
         b,
         {kAdd, armBranch(b + 4, b + 12), kSwi, kAdd},
         2,
         true,
         false,
         {0, 4},
         BlockStop::ControlFlow,
         1,
         8},
        {"32 instructions", false, b, adds40, 32, true, false, {}, BlockStop::LengthLimit, -1, 128},
        {"a limit above 32 counts as 32", false, b, adds40, 40, true, false, {}, BlockStop::LengthLimit, -1, 128},
        {"a limit of 5", false, b, adds40, 5, true, false, {0, 4, 8, 12, 16}, BlockStop::LengthLimit, -1, 20},
        {"a limit of 0", false, b, adds40, 0, true, false, {}, BlockStop::LengthLimit, -1, 0},
        {"Thumb: 32 instructions", true, b, thumbAdds40, 32, true, false, {}, BlockStop::LengthLimit, -1, 64},
        {"8 bytes before a page boundary",
         false,
         b + 0x3F8,
         std::vector<u32>(0x102, kAdd),
         32,
         true,
         false,
         {0x3F8, 0x3FC},
         BlockStop::PageBoundary,
         -1,
         0x400},
        {"Thumb: 2 bytes before a page boundary",
         true,
         b + 0x3FE,
         std::vector<u32>(0x202, kThumbAdd),
         32,
         true,
         false,
         {0x3FE},
         BlockStop::PageBoundary,
         -1,
         0x400},
        {"ARM PC not word aligned", false, b + 2, adds40, 32, true, false, {}, BlockStop::Misaligned, -1, 2},
        {"Thumb PC odd", true, b + 1, thumbAdds40, 32, true, false, {}, BlockStop::Misaligned, -1, 1},
        {"the code ends: fetch fails",
         false,
         b,
         {kAdd, kAdd, kAdd},
         32,
         true,
         false,
         {0, 4, 8},
         BlockStop::FetchFailed,
         -1,
         12},
        {"ADD pc, pc, r0 is left to the interpreter",
         false,
         b,
         {kAdd, 0xE08FF000},
         32,
         true,
         false,
         {0},
         BlockStop::Untranslatable,
         1,
         4},
        {"MOV pc, lr is a register branch",
         false,
         b,
         {kAdd, 0xE1A0F00E, kAdd},
         32,
         true,
         false,
         {0, 4},
         BlockStop::ControlFlow,
         1,
         8},
        {"BX lr joins and ends the block",
         false,
         b,
         {kAdd, 0xE12FFF1E, kAdd},
         32,
         true,
         false,
         {0, 4},
         BlockStop::ControlFlow,
         1,
         8},
        {"LDR pc, [pc, #0] joins and ends the block",
         false,
         b,
         {kAdd, 0xE59FF000, kAdd},
         32,
         true,
         false,
         {0, 4},
         BlockStop::ControlFlow,
         1,
         8},
        {"a jump table LDRLS pc, [pc, r0, lsl #2] joins and ends the block",
         false,
         b,
         {0xE3500003, 0x979FF100, kAdd},
         32,
         true,
         false,
         {0, 4},
         BlockStop::ControlFlow,
         1,
         8},
        {"cycle model: cut at an LDR pc",
         false,
         b,
         {kAdd, 0xE59FF000},
         32,
         true,
         true,
         {0},
         BlockStop::Untranslatable,
         1,
         4},
        {"BLX <label> ends the block without joining it",
         false,
         b,
         {kAdd, 0xFA000000},
         32,
         true,
         false,
         {0},
         BlockStop::ControlFlow,
         1,
         4},
        {"LDM loading pc joins and ends the block",
         false,
         b,
         {kAdd, 0xE8BD8010, kAdd},
         32,
         true,
         false,
         {0, 4},
         BlockStop::ControlFlow,
         1,
         8},
        {"STM storing pc does not end the block",
         false,
         b,
         {0xE88D8000, kAdd},
         32,
         true,
         false,
         {0, 4},
         BlockStop::FetchFailed,
         -1,
         8},
        {"cycle model: ADD, MUL, ADD keeps the first ADD",
         false,
         b,
         {kAdd, kMul, kAdd},
         32,
         true,
         true,
         {0},
         BlockStop::Untranslatable,
         1,
         4},
        {"cycle model: cut at an LDM",
         false,
         b,
         {kAdd, kAdd, 0xE8900006, kAdd},
         32,
         true,
         true,
         {0, 4},
         BlockStop::Untranslatable,
         2,
         8},
        {"cycle model: a multiply first leaves nothing",
         false,
         b,
         {0xE0203291, kAdd},
         32,
         true,
         true,
         {},
         BlockStop::Untranslatable,
         0,
         0},
        {"no cycle model: the multiply stays",
         false,
         b,
         {kAdd, kMul, kAdd},
         32,
         true,
         false,
         {0, 4, 8},
         BlockStop::FetchFailed,
         -1,
         12},
        {"Thumb: SUB; BNE back",
         true,
         b,
         {0x3801, thumbCondBranch(b + 2, b, 1)},
         32,
         true,
         false,
         {0, 2},
         BlockStop::ControlFlow,
         1,
         4},
        {"Thumb: B forward is followed",
         true,
         b,
         {thumbBranch(b, b + 6), 0xDF00, 0xDF00, kThumbAdd, 0xDF00},
         32,
         true,
         false,
         {0, 6},
         BlockStop::ControlFlow,
         4,
         8},
        {"Thumb: BX lr joins and ends the block",
         true,
         b,
         {kThumbAdd, 0x4770, kThumbAdd},
         32,
         true,
         false,
         {0, 2},
         BlockStop::ControlFlow,
         1,
         4},
        {"Thumb: MOV pc, lr joins and ends the block",
         true,
         b,
         {kThumbAdd, 0x46F7, kThumbAdd},
         32,
         true,
         false,
         {0, 2},
         BlockStop::ControlFlow,
         1,
         4},
        {"Thumb: POP {r4, pc} joins and ends the block",
         true,
         b,
         {kThumbAdd, 0xBD10, kThumbAdd},
         32,
         true,
         false,
         {0, 2},
         BlockStop::ControlFlow,
         1,
         4},
        {"Thumb: PUSH, loads and stores go on",
         true,
         b,
         {0xB510, 0x6808, 0x9001, 0x5888, 0xBC01},
         32,
         true,
         false,
         {0, 2, 4, 6, 8},
         BlockStop::FetchFailed,
         -1,
         10},
        {"Thumb cycle model: cut at a PUSH",
         true,
         b,
         {kThumbAdd, 0x6808, 0xB500},
         32,
         true,
         true,
         {0, 2},
         BlockStop::Untranslatable,
         2,
         4},
        {"Thumb: B back onto itself",
         true,
         b,
         {kThumbAdd, thumbBranch(b + 2, b)},
         32,
         true,
         false,
         {0, 2},
         BlockStop::ControlFlow,
         1,
         4},
        {"Thumb: a BL pair joins the block and its target is followed",
         true,
         b,
         {kThumbAdd, 0xF000, 0xF801, kThumbAdd, kThumbAdd},
         32,
         true,
         false,
         {0, 2, 4, 8},
         BlockStop::FetchFailed,
         -1,
         10},
        {"Thumb: a BL pair into the next page ends the block",
         true,
         b,
         {0xF000, 0xF9FF},
         32,
         true,
         false,
         {0, 2},
         BlockStop::ControlFlow,
         1,
         4},
        {"Thumb: a BL prefix at the limit stays alone",
         true,
         b,
         {kThumbAdd, 0xF000, 0xF800},
         2,
         true,
         false,
         {0, 2},
         BlockStop::LengthLimit,
         -1,
         4},
        {"Thumb: a BL suffix without its prefix ends the block without joining it",
         true,
         b,
         {kThumbAdd, 0xF800},
         32,
         true,
         false,
         {0},
         BlockStop::ControlFlow,
         1,
         2},
        {"Thumb: LSL by register is left to the interpreter",
         true,
         b,
         {kThumbAdd, 0x4088},
         32,
         true,
         false,
         {0},
         BlockStop::Untranslatable,
         1,
         2},
    };
    // The source is rebuilt for every row so that no row sees another row's words.
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The delta makes every expected source-list address virtual + 0x100000, so a block that
        // records virtual addresses fails the comparison.
        TableSource source(0x100000);
        std::vector<u32> expected = c.addresses;
        // Rows that leave `addresses` empty with a LengthLimit stop expect every slot from 0 up to
        // `end`. "32 instructions" yields 0, 4, …, 124 (32 entries), and "a limit above 32" yields
        // the same. "a limit of 0" has end 0 and stays empty.
        if (c.stop == BlockStop::LengthLimit && expected.empty() && c.end != 0) {
            for (u32 at = 0; at < c.end; at += c.thumb ? 2 : 4) expected.push_back(at);
        }
        // The code is always placed from kBase, whatever the start. The page-boundary rows carry
        // 0x102 ARM words (0x408 bytes) or 0x202 halfwords, so words exist past the page edge and
        // the stop really comes from the boundary and not from a failed fetch.
        for (std::size_t i = 0; i < c.code.size(); ++i)
            source.put(kBase + static_cast<u32>(i) * (c.thumb ? 2 : 4), c.code[i]);
        // The page-boundary cases place their code from the start of the page.
        const Formed f = form(source, c.start, c.thumb, c.limit, c.follow, c.cycleModel);
        // Offsets are compared relative to kBase so that each row can list small numbers.
        std::vector<u32> got = addressesOf(f.block);
        for (u32& a : got) a -= kBase;
        EXPECT_EQ(got, expected);
        EXPECT_EQ(f.block.stop, c.stop);
        EXPECT_EQ(f.block.start, c.start);
        // `end` is the address where decoding stopped. For a rejected terminator that is the
        // terminator's own address; for a joined one it is the address after it.
        EXPECT_EQ(f.block.end, kBase + c.end);
        EXPECT_EQ(f.block.thumb, c.thumb ? 1u : 0u);
        // A terminator exists only for rows that name one, that is, when the block stopped at a
        // specific instruction. It does not exist when it stopped on the limit, a page edge,
        // misalignment or a missing word.
        EXPECT_EQ(f.block.hasTerminator, c.terminator >= 0);
        if (c.terminator >= 0) {
            // The terminator field holds the stopping word whether or not that word joined the
            // block ("B to itself" joins, "ADD pc, pc, r0" does not).
            EXPECT_EQ(f.block.terminator, c.code[static_cast<std::size_t>(c.terminator)]);
        }
        // Every record's size follows the mode, and its encoding is the word stored at its own
        // address. Records reached through a followed branch therefore hold their target's words,
        // not the next sequential ones.
        for (const Instruction& i : f.block.instructions) {
            EXPECT_EQ(i.size, c.thumb ? 2 : 4);
            EXPECT_EQ(i.encoding, c.code[(i.address - kBase) / (c.thumb ? 2 : 4)]);
        }
        // The source list: one word per decoded instruction, in fetch order,
        // physical addresses; an empty block keeps the word it stopped at.
        std::vector<SourceWord> wantWords;
        // The list has one pair per decoded instruction, in block order, with physical addresses.
        for (const Instruction& i : f.block.instructions) wantWords.emplace_back(i.address + 0x100000, i.encoding);
        // An empty block still records the word it stopped at, for example the cycle-model row
        // whose first instruction is a multiply keeps 0xE0203291. A misaligned PC and a limit of 0
        // fetch nothing, so their lists stay empty.
        if (wantWords.empty() && c.stop != BlockStop::Misaligned && c.stop != BlockStop::LengthLimit) {
            wantWords.emplace_back(c.start + 0x100000, c.code[(c.start - kBase) / (c.thumb ? 2 : 4)]);
        }
        EXPECT_EQ(f.words, wantWords);
    }
}

// Two words end exactly at 0xFFFFFFFF, so the next address would wrap to 0, which is also a page
// boundary and has no word. The expected AddressWrap shows that the wrap is detected ahead of both
// the page-boundary stop and that fetch.
TEST(TranslationBlockShape, AddressWrapAtTheTopOfMemory) {
    TableSource source;
    source.arm(0xFFFFFFF8, {kAdd, kAdd});
    const Formed arm = form(source, 0xFFFFFFF8, false);
    EXPECT_EQ(arm.block.instructions.size(), 2u);
    EXPECT_EQ(arm.block.stop, BlockStop::AddressWrap);
    EXPECT_FALSE(arm.block.hasTerminator);
    EXPECT_EQ(arm.words.size(), 2u);

    // The Thumb halfword goes into the same source at 0xFFFFFFFE, an address the two ARM words do
    // not use. One halfword then wraps in the same way.
    source.thumb(0xFFFFFFFE, {kThumbAdd});
    const Formed thumb = form(source, 0xFFFFFFFE, true);
    EXPECT_EQ(thumb.block.instructions.size(), 1u);
    EXPECT_EQ(thumb.block.stop, BlockStop::AddressWrap);
}

// Trace: the B at 0 is followed to 12, the ADD at 12 joins, and the B at 16 is followed back to 4
// because 4 is not yet in the block. The ADD at 4 joins, and the SWI at 8 is rejected and ends the
// block.
TEST(TranslationBlockShape, FollowedBranchesKeepTheFetchOrderInTheSourceList) {
    // B +12 at 0, ADD at 12, B back to 4 at 16, ADD at 4, SWI at 8.
    TableSource source(0x40000);
    const u32 b = kBase;
    source.arm(b, {armBranch(b, b + 12), kAdd, kSwi, kAdd, armBranch(b + 16, b + 4)});
    const Formed f = form(source, b, false);
    EXPECT_EQ(addressesOf(f.block), (std::vector<u32>{b, b + 12, b + 16, b + 4}));
    EXPECT_EQ(f.block.stop, BlockStop::Untranslatable);
    // The SWI stopped the block without joining it, but it is still reported as the terminator.
    EXPECT_EQ(f.block.terminator, kSwi);
    // The end is the SWI's address, the last place decoding reached, even though the block visited
    // 16 earlier.
    EXPECT_EQ(f.block.end, b + 8);
    // The list follows fetch order, not address order, each entry shifted by the 0x40000 delta. A
    // later re-decode from these words must visit them in this order.
    const SourceList want = {{b + 0x40000, armBranch(b, b + 12)},
                             {b + 12 + 0x40000, kAdd},
                             {b + 16 + 0x40000, armBranch(b + 16, b + 4)},
                             {b + 4 + 0x40000, kAdd}};
    EXPECT_EQ(f.words, want);
}

// ---- Accept and reject, one instruction at a time --------------------------

enum Verdict {
    kTaken,         // decoded; the block goes on
    kTakenEnds,     // decoded; ends the block as control flow
    kRejected,      // not in the block, Untranslatable
    kRejectedFlow,  // not in the block, ControlFlow
};

// One row: a single encoding, the block formation expected for it alone, and a label for the
// failure trace.
struct VerdictCase {
    u32 encoding;
    Verdict verdict;
    const char* what;
};

// Each encoding is formed on its own with following off, so a direct branch cannot pull in its
// target. With nothing stored after it, an instruction that is taken and does not end the block
// stops on the next fetch.
void checkVerdicts(bool thumb, const std::vector<VerdictCase>& cases) {
    for (const VerdictCase& c : cases) {
        SCOPED_TRACE(c.what);
        TableSource source;
        source.put(kBase, c.encoding);  // the next address fails to fetch
        const Formed f = form(source, kBase, thumb, 32, false);
        const bool taken = c.verdict == kTaken || c.verdict == kTakenEnds;
        // ASSERT, so a wrong count stops this row before the field checks below read a record that
        // is not there.
        ASSERT_EQ(f.block.instructions.size(), taken ? 1u : 0u);
        switch (c.verdict) {
            case kTaken: EXPECT_EQ(f.block.stop, BlockStop::FetchFailed); break;
            case kTakenEnds:
            case kRejectedFlow: EXPECT_EQ(f.block.stop, BlockStop::ControlFlow); break;
            case kRejected: EXPECT_EQ(f.block.stop, BlockStop::Untranslatable); break;
        }
        // Only a plain taken instruction leaves no terminator: its block stops because the
        // following word is missing, not at an instruction.
        EXPECT_EQ(f.block.hasTerminator, c.verdict != kTaken);
        if (c.verdict != kTaken) {
            EXPECT_EQ(f.block.terminator, c.encoding);
        }
        // Taken instructions move `end` one instruction past kBase; rejected ones leave it at
        // kBase.
        EXPECT_EQ(f.block.end, c.verdict == kTaken || c.verdict == kTakenEnds ? kBase + (thumb ? 2 : 4) : kBase);
        // Whatever the verdict, the source list holds exactly the one word read. A rejected
        // instruction's word is kept too.
        ASSERT_EQ(f.words.size(), 1u);
        EXPECT_EQ(f.words[0].second, c.encoding);
    }
}

TEST(TranslationBlockDecode, ArmAcceptAndRejectRules) {
    // Among the pc rules pinned here: a PC-relative load with an immediate offset is taken, but a
    // store or a register offset based on pc is rejected. A load with write-back is rejected when
    // base and data are the same register, while the matching store is taken. A BLX immediate and
    // BX pc end the block without joining it.
    checkVerdicts(false, {
                             // Condition field 15.
                             {0xF3A00001, kRejected, "mov r0, #1 with condition 15"},
                             {0xFA000000, kRejectedFlow, "BLX <label>"},
                             {0xFB000010, kRejectedFlow, "BLX <label> with H set"},
                             // Branches.
                             {0xEA000010, kTakenEnds, "b forward"},
                             {0xEB000010, kTakenEnds, "bl"},
                             {0x1A000010, kTakenEnds, "bne"},
                             {0xE12FFF1E, kTakenEnds, "bx lr"},
                             {0x012FFF13, kTakenEnds, "bxeq r3"},
                             {0xE12FFF1F, kRejectedFlow, "bx pc"},
                             {0xE12FFF33, kRejected, "blx r3"},
                             {0xE1A0F00E, kTakenEnds, "mov pc, lr"},
                             {0x11A0F001, kTakenEnds, "movne pc, r1"},
                             {0xE1A0F00F, kRejected, "mov pc, pc"},
                             {0xE1B0F00E, kRejected, "movs pc, lr"},
                             {0xE1A0F10E, kRejected, "mov pc, lr, lsl #2"},
                             {0xE08FF000, kRejected, "add pc, pc, r0"},
                             {0xE280F004, kRejected, "add pc, r0, #4"},
                             // Multiplies.
                             {0xE0000291, kTaken, "mul r0, r1, r2"},
                             {0xE0100291, kTaken, "muls r0, r1, r2"},
                             {0xE0203291, kTaken, "mla r0, r1, r2, r3"},
                             {0xE00F0291, kRejected, "mul pc, r1, r2"},
                             {0xE0001291, kRejected, "mul with Rn bits set"},
                             {0xE020F291, kRejected, "mla with Rn = pc"},
                             {0xE0000F91, kRejected, "mul with Rs = pc"},
                             {0xE000029F, kRejected, "mul with Rm = pc"},
                             {0xE0810392, kRejected, "umull"},
                             {0xE0C10392, kRejected, "smull"},
                             // Data processing.
                             {0xE2810001, kTaken, "add r0, r1, #1"},
                             {0xE3A00001, kTaken, "mov r0, #1"},
                             {0xE3AF0001, kTaken, "mov r0, #1 with an Rn field of 15"},
                             {0xE3E0F000, kRejected, "mvn pc, #0"},
                             {0xE3100001, kTaken, "tst r0, #1"},
                             {0xE350F000, kTaken, "cmp r0, #0 with an Rd field of 15"},
                             {0xE3000001, kRejected, "tst without S (PSR space)"},
                             {0xE10F0000, kRejected, "mrs r0, cpsr"},
                             {0xE321F0D2, kRejected, "msr cpsr_c, #0xd2"},
                             {0xE129F000, kRejected, "msr cpsr_fc, r0"},
                             {0xE28F0008, kRejected, "add r0, pc, #8"},
                             {0xE35F0000, kRejected, "cmp pc, #0"},
                             {0xE1A0000F, kRejected, "mov r0, pc"},
                             {0xE0810312, kTaken, "add r0, r1, r2, lsl r3"},
                             {0xE0810F12, kRejected, "add r0, r1, r2, lsl pc"},
                             {0xE081001F, kRejected, "add r0, r1, pc, lsl r0"},
                             // Single transfers.
                             {0xE5910004, kTaken, "ldr r0, [r1, #4]"},
                             {0xE59F0008, kTaken, "ldr r0, [pc, #8]"},
                             {0xE58F0008, kRejected, "str r0, [pc, #8]"},
                             {0xE79F0001, kRejected, "ldr r0, [pc, r1]"},
                             {0xE591F000, kTakenEnds, "ldr pc, [r1]"},
                             {0xE51FF004, kTakenEnds, "ldr pc, [pc, #-4]"},
                             {0x979FF100, kTakenEnds, "ldrls pc, [pc, r0, lsl #2]"},
                             {0xE791F102, kTakenEnds, "ldr pc, [r1, r2, lsl #2]"},
                             {0xE79FF00F, kRejected, "ldr pc, [pc, pc]"},
                             {0xE5B1F004, kTakenEnds, "ldr pc, [r1, #4]!"},
                             {0xE49DF004, kTakenEnds, "ldr pc, [sp], #4"},
                             {0xE4BDF004, kRejected, "ldrt pc, [sp], #4"},
                             {0xE49FF004, kRejected, "ldr pc, [pc], #4"},
                             {0xE5D1F000, kRejected, "ldrb pc, [r1]"},
                             {0xE581F000, kRejected, "str pc, [r1]"},
                             {0xE4911004, kRejected, "ldr r1, [r1], #4"},
                             {0xE4921004, kTaken, "ldr r1, [r2], #4"},
                             {0xE4811004, kTaken, "str r1, [r1], #4"},
                             {0xE5B11004, kRejected, "ldr r1, [r1, #4]!"},
                             {0xE5B21004, kTaken, "ldr r1, [r2, #4]!"},
                             {0xE5BF0008, kRejected, "ldr r0, [pc, #8]!"},
                             {0xE49F0004, kRejected, "ldr r0, [pc], #4"},
                             {0xE4B10004, kRejected, "ldrt r0, [r1], #4"},
                             {0xE4E10001, kRejected, "strbt r0, [r1], #1"},
                             {0xE7910102, kTaken, "ldr r0, [r1, r2, lsl #2]"},
                             {0xE791000F, kRejected, "ldr r0, [r1, pc]"},
                             {0xE7910012, kRejected, "register offset with bit 4 set"},
                             {0xE5D10001, kTaken, "ldrb r0, [r1, #1]"},
                             {0xE6C10002, kTaken, "strb r0, [r1], r2"},
                             // Halfword and signed transfers.
                             {0xE1D100B2, kTaken, "ldrh r0, [r1, #2]"},
                             {0xE1C100B2, kTaken, "strh r0, [r1, #2]"},
                             {0xE1D100D1, kTaken, "ldrsb r0, [r1, #1]"},
                             {0xE1D100F2, kTaken, "ldrsh r0, [r1, #2]"},
                             {0xE1C100D0, kRejected, "store with SH = 10 (ldrd space)"},
                             {0xE1C100F0, kRejected, "store with SH = 11 (strd space)"},
                             {0xE1D1F0B0, kRejected, "ldrh pc, [r1]"},
                             {0xE1DF00B4, kTaken, "ldrh r0, [pc, #4]"},
                             {0xE19F00B1, kRejected, "ldrh r0, [pc, r1]"},
                             {0xE1CF00B4, kRejected, "strh r0, [pc, #4]"},
                             {0xE1FF00B4, kRejected, "ldrh r0, [pc, #4]!"},
                             {0xE0D110B2, kRejected, "ldrh r1, [r1], #2"},
                             {0xE0D100B2, kTaken, "ldrh r0, [r1], #2"},
                             {0xE0C110B2, kTaken, "strh r1, [r1], #2"},
                             {0xE0F100B2, kRejected, "post-indexed with W set"},
                             {0xE19100B2, kTaken, "ldrh r0, [r1, r2]"},
                             {0xE19101B2, kRejected, "register form with bits 8-11 set"},
                             {0xE19100BF, kRejected, "ldrh r0, [r1, pc]"},
                             // Block transfers.
                             {0xE8B00006, kTaken, "ldmia r0!, {r1, r2}"},
                             {0xE92D4010, kTaken, "stmdb sp!, {r4, lr}"},
                             {0xE8908000, kTakenEnds, "ldmia r0, {pc}"},
                             {0xE8808000, kTaken, "stmia r0, {pc}"},
                             {0xE8D00006, kRejected, "ldm with the S bit"},
                             {0xE8C00006, kRejected, "stm with the S bit"},
                             {0xE89F0006, kRejected, "ldm based on pc"},
                             {0xE8900000, kRejected, "empty list"},
                             // Everything else.
                             {0xE1012092, kRejected, "swp"},
                             {0xE1412092, kRejected, "swpb"},
                             {0xEF000000, kRejected, "swi"},
                             {0xEE010F10, kRejected, "mcr p15"},
                             {0xEE110F10, kRejected, "mrc p15"},
                             {0xED900100, kRejected, "ldc"},
                             {0xEE000100, kRejected, "cdp"},
                             {0xE7F000F0, kRejected, "undefined"},
                         });
}

TEST(TranslationBlockDecode, ThumbAcceptAndRejectRules) {
    // Register-count shifts and ROR are rejected, and a branch-condition field of 14 is treated as
    // control flow that does not join. A BL prefix alone is taken as an ordinary instruction,
    // while a lone suffix ends the block without joining. Empty register lists are rejected.
    checkVerdicts(true, {
                            {0x0000, kTaken, "lsl r0, r0, #0"},
                            {0x0848, kTaken, "lsr r0, r1, #1"},
                            {0x1000, kTaken, "asr r0, r0, #32"},
                            {0x1888, kTaken, "add r0, r1, r2"},
                            {0x1E48, kTaken, "sub r0, r1, #1"},
                            {0x2001, kTaken, "mov r0, #1"},
                            {0x2801, kTaken, "cmp r0, #1"},
                            {0x3001, kTaken, "add r0, #1"},
                            {0x3801, kTaken, "sub r0, #1"},
                            {0x4008, kTaken, "and r0, r1"},
                            {0x4048, kTaken, "eor r0, r1"},
                            {0x4088, kRejected, "lsl r0, r1"},
                            {0x40C8, kRejected, "lsr r0, r1"},
                            {0x4108, kRejected, "asr r0, r1"},
                            {0x4148, kTaken, "adc r0, r1"},
                            {0x4188, kTaken, "sbc r0, r1"},
                            {0x41C8, kRejected, "ror r0, r1"},
                            {0x4208, kTaken, "tst r0, r1"},
                            {0x4248, kTaken, "neg r0, r1"},
                            {0x4288, kTaken, "cmp r0, r1"},
                            {0x42C8, kTaken, "cmn r0, r1"},
                            {0x4308, kTaken, "orr r0, r1"},
                            {0x4348, kTaken, "mul r0, r1"},
                            {0x4388, kTaken, "bic r0, r1"},
                            {0x43C8, kTaken, "mvn r0, r1"},
                            {0x4440, kTaken, "add r0, r8"},
                            {0x4478, kTaken, "add r0, pc"},
                            {0x4540, kTaken, "cmp r0, r8"},
                            {0x45F8, kTaken, "cmp r8, pc"},
                            {0x4640, kTaken, "mov r0, r8"},
                            {0x46F8, kTaken, "mov r8, pc"},
                            {0x4487, kTakenEnds, "add pc, r0"},
                            {0x46F7, kTakenEnds, "mov pc, lr"},
                            {0x46FF, kRejected, "mov pc, pc"},
                            {0x4770, kTakenEnds, "bx lr"},
                            {0x4778, kTakenEnds, "bx pc"},
                            {0x4780, kTakenEnds, "blx r0"},
                            {0x4800, kTaken, "ldr r0, [pc]"},
                            {0x5088, kTaken, "str r0, [r1, r2]"},
                            {0x5E88, kTaken, "ldsh r0, [r1, r2]"},
                            {0x6808, kTaken, "ldr r0, [r1]"},
                            {0x7FC8, kTaken, "ldrb r0, [r1, #31]"},
                            {0x8808, kTaken, "ldrh r0, [r1]"},
                            {0x9000, kTaken, "str r0, [sp]"},
                            {0xA001, kTaken, "add r0, pc, #4"},
                            {0xA901, kTaken, "add r1, sp, #4"},
                            {0xB001, kTaken, "add sp, #4"},
                            {0xB081, kTaken, "sub sp, #4"},
                            {0xB500, kTaken, "push {lr}"},
                            {0xB400, kRejected, "push {}"},
                            {0xBC01, kTaken, "pop {r0}"},
                            {0xBD00, kTakenEnds, "pop {pc}"},
                            {0xC003, kTaken, "stmia r0!, {r0, r1}"},
                            {0xC800, kRejected, "ldmia r0!, {}"},
                            {0xB100, kRejected, "the rest of the 1011 group"},
                            {0xD0FE, kTakenEnds, "beq"},
                            {0xDDFE, kTakenEnds, "ble"},
                            {0xDE00, kRejectedFlow, "b<cond> with condition 14"},
                            {0xDF00, kRejectedFlow, "swi"},
                            {0xE7FE, kTakenEnds, "b (not followed)"},
                            {0xE800, kRejected, "blx suffix"},
                            {0xF000, kTaken, "bl prefix"},
                            {0xF800, kRejectedFlow, "bl suffix"},
                            {0xFFFF, kRejectedFlow, "bl suffix, all ones"},
                        });
}

// ---- Record fields --------------------------------------------------------

Instruction decodeOne(u32 encoding, bool thumb, u32 address = kBase) {
    // The single word is formed with following off. On an empty block a default Instruction comes
    // back, so the caller's field checks fail on values instead of indexing an empty vector.
    TableSource source;
    source.put(address, encoding);
    const Formed f = form(source, address, thumb, 32, false);
    EXPECT_EQ(f.block.instructions.size(), 1u) << std::hex << encoding;
    return f.block.instructions.empty() ? Instruction{} : f.block.instructions[0];
}

// Each encoding's integer record is compared field by field with an expected record built through
// `op`. The destination, accumulator and shift register are compared only when the expected record
// says they are used.
TEST(TranslationBlockRecord, IntegerFieldsOfRepresentativeEncodings) {
    struct Case {
        const char* what;
        u32 encoding;
        bool thumb;
        IntegerOperation want;
    };
    // The argument order follows the IntegerOperation fields. The remaining fields keep their
    // default values, which the checks below compare as well, for example `accumulate` false.
    auto op = [](u32 code, u32 firstIsRegister, u32 first, u32 secondIsRegister, u32 second, u32 shiftType,
                 u8 shiftAmount, u32 carryMode, u32 flagMode, u8 destination, bool writes) {
        IntegerOperation o;
        o.op = code;
        o.firstIsRegister = firstIsRegister;
        o.first = first;
        o.secondIsRegister = secondIsRegister;
        o.second = second;
        o.shiftType = shiftType;
        o.shiftAmount = shiftAmount;
        o.carryMode = carryMode;
        o.flagMode = flagMode;
        o.destination = destination;
        o.writesDestination = writes;
        return o;
    };
    // For MLA the first operand is Rm (1) and the second Rs (2), with Rn (3) as the accumulator. S
    // is set, so flags are logical with carry kept, as for MUL.
    IntegerOperation mla = op(kOpMul, 1, 1, 1, 2, kShiftLsl, 0, kCarryKeep, kFlagsLogical, 0, true);
    mla.accumulate = true;
    mla.accumulator = 3;
    // With a register-specified shift, the amount comes from r3 at run time, so `shiftAmount`
    // stays 0 and the carry comes from the shifter. There is no S, so there are no flags.
    IntegerOperation shiftByRegister = op(kOpAdd, 1, 1, 1, 2, kShiftRor, 0, kCarryShift, kFlagsNone, 0, true);
    shiftByRegister.shiftByRegister = true;
    shiftByRegister.shiftRegister = 3;
    // For immediates the carry mode follows the rotation. A rotated value with bit 31 set gives
    // kCarryOne (0xFF000000), a rotated value with bit 31 clear gives kCarryZero (0x100), and an
    // unrotated value keeps C (0x55). Compares and tests map to SUB, ADD, AND and EOR without
    // writing. Immediate LSR #32 and ASR #32 are stored as 32, and RRX as amount 1.
    const Case cases[] = {
        // 0xFF rotated right by 8: 0xFF000000, bit 31 set.
        {"movs r0, #0xff000000", 0xE3B004FF, false,
         op(kOpMov, 0, 0, 0, 0xFF000000, 0, 0, kCarryOne, kFlagsLogical, 0, true)},
        // 0x3F rotated right by 2: 0xC000000F.
        {"ands r2, r3, #0xc000000f", 0xE213213F, false,
         op(kOpAnd, 1, 3, 0, 0xC000000F, 0, 0, kCarryOne, kFlagsLogical, 2, true)},
        {"orrs r2, r3, #0x100", 0xE3932C01, false,
         op(kOpOrr, 1, 3, 0, 0x100, 0, 0, kCarryZero, kFlagsLogical, 2, true)},
        {"eors r2, r3, #0x55", 0xE2332055, false, op(kOpEor, 1, 3, 0, 0x55, 0, 0, kCarryKeep, kFlagsLogical, 2, true)},
        {"subs r4, r5, #1", 0xE2554001, false, op(kOpSub, 1, 5, 0, 1, 0, 0, kCarryKeep, kFlagsArithmetic, 4, true)},
        {"add r4, r5, r6", 0xE0854006, false, op(kOpAdd, 1, 5, 1, 6, kShiftLsl, 0, kCarryKeep, kFlagsNone, 4, true)},
        {"movs r0, r1, lsr #32", 0xE1B00021, false,
         op(kOpMov, 0, 0, 1, 1, kShiftLsr, 32, kCarryShift, kFlagsLogical, 0, true)},
        {"mov r0, r1, asr #32", 0xE1A00041, false,
         op(kOpMov, 0, 0, 1, 1, kShiftAsr, 32, kCarryShift, kFlagsNone, 0, true)},
        {"movs r0, r1, rrx", 0xE1B00061, false,
         op(kOpMov, 0, 0, 1, 1, kShiftRrx, 1, kCarryShift, kFlagsLogical, 0, true)},
        {"bic r0, r1, r2, ror #4", 0xE1C10262, false,
         op(kOpBic, 1, 1, 1, 2, kShiftRor, 4, kCarryShift, kFlagsNone, 0, true)},
        {"rsc r0, r1, r2, lsl #31", 0xE0E10F82, false,
         op(kOpRsc, 1, 1, 1, 2, kShiftLsl, 31, kCarryShift, kFlagsNone, 0, true)},
        {"add r0, r1, r2, ror r3", 0xE0810372, false, shiftByRegister},
        {"teq r1, #1", 0xE3310001, false, op(kOpEor, 1, 1, 0, 1, 0, 0, kCarryKeep, kFlagsLogical, 0, false)},
        {"cmn r1, r2", 0xE1710002, false, op(kOpAdd, 1, 1, 1, 2, 0, 0, kCarryKeep, kFlagsArithmetic, 0, false)},
        {"mvns r7, r8", 0xE1F07008, false, op(kOpMvn, 0, 0, 1, 8, 0, 0, kCarryKeep, kFlagsLogical, 7, true)},
        {"mlas r0, r1, r2, r3", 0xE0303291, false, mla},
        {"mul r5, r6, r7", 0xE0050796, false, op(kOpMul, 1, 6, 1, 7, 0, 0, kCarryKeep, kFlagsNone, 5, true)},
        {"Thumb lsl r0, r1, #0", 0x0008, true,
         op(kOpMov, 0, 0, 1, 1, kShiftLsl, 0, kCarryKeep, kFlagsLogical, 0, true)},
        {"Thumb lsr r2, r3, #0 (32)", 0x081A, true,
         op(kOpMov, 0, 0, 1, 3, kShiftLsr, 32, kCarryShift, kFlagsLogical, 2, true)},
        {"Thumb asr r2, r3, #5", 0x115A, true,
         op(kOpMov, 0, 0, 1, 3, kShiftAsr, 5, kCarryShift, kFlagsLogical, 2, true)},
        {"Thumb sub r0, r1, #7", 0x1FC8, true, op(kOpSub, 1, 1, 0, 7, 0, 0, kCarryKeep, kFlagsArithmetic, 0, true)},
        {"Thumb add r0, r1, r7", 0x19C8, true, op(kOpAdd, 1, 1, 1, 7, 0, 0, kCarryKeep, kFlagsArithmetic, 0, true)},
        {"Thumb mov r5, #200", 0x25C8, true, op(kOpMov, 0, 0, 0, 200, 0, 0, kCarryKeep, kFlagsLogical, 5, true)},
        {"Thumb cmp r5, #200", 0x2DC8, true, op(kOpSub, 1, 5, 0, 200, 0, 0, kCarryKeep, kFlagsArithmetic, 5, false)},
        {"Thumb neg r0, r1", 0x4248, true, op(kOpSub, 0, 0, 1, 1, 0, 0, kCarryKeep, kFlagsArithmetic, 0, true)},
        {"Thumb tst r2, r3", 0x421A, true, op(kOpAnd, 1, 2, 1, 3, 0, 0, kCarryKeep, kFlagsLogical, 2, false)},
        {"Thumb mvn r2, r3", 0x43DA, true, op(kOpMvn, 0, 0, 1, 3, 0, 0, kCarryKeep, kFlagsLogical, 2, true)},
        {"Thumb mul r2, r3", 0x435A, true, op(kOpMul, 1, 2, 1, 3, 0, 0, kCarryKeep, kFlagsLogical, 2, true)},
    };
    // Every case is a non-branch data operation, so each record must be unconditional and must be
    // neither memory, branch nor block transfer.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Instruction i = decodeOne(c.encoding, c.thumb);
        const IntegerOperation& g = i.integer;
        const IntegerOperation& w = c.want;
        EXPECT_FALSE(i.isMemory || i.isBranch || i.isBlockTransfer);
        EXPECT_EQ(i.condition, 14);
        EXPECT_EQ(g.op, w.op);
        EXPECT_EQ(g.firstIsRegister, w.firstIsRegister);
        EXPECT_EQ(g.first, w.first);
        EXPECT_EQ(g.secondIsRegister, w.secondIsRegister);
        EXPECT_EQ(g.second, w.second);
        EXPECT_EQ(g.shiftType, w.shiftType);
        EXPECT_EQ(g.shiftAmount, w.shiftAmount);
        EXPECT_EQ(g.carryMode, w.carryMode);
        EXPECT_EQ(g.flagMode, w.flagMode);
        // Compare-type records may carry any destination number, as Thumb CMP keeps 5, so the
        // destination is checked only when it is written.
        if (w.writesDestination) {
            EXPECT_EQ(g.destination, w.destination);
        }
        EXPECT_EQ(g.writesDestination, w.writesDestination);
        EXPECT_EQ(g.accumulate, w.accumulate);
        if (w.accumulate) {
            EXPECT_EQ(g.accumulator, w.accumulator);
        }
        EXPECT_EQ(g.shiftByRegister, w.shiftByRegister);
        if (w.shiftByRegister) {
            EXPECT_EQ(g.shiftRegister, w.shiftRegister);
        }
    }
}

// The word and halfword decoders are called directly on one encoding each, then memory, branch and
// block fields are read from records formed inside blocks.
TEST(TranslationBlockRecord, MemoryBranchAndBlockFields) {
    // ldr r0, [pc, #8]: a literal load, no write-back.
    {
        MemoryOperation m;
        ASSERT_TRUE(decodeArmMemory(0xE59F0008, m));
        EXPECT_EQ(m.base, 15);
        EXPECT_EQ(m.data, 0);
        EXPECT_EQ(m.offset, 8u);
        EXPECT_TRUE(m.load && m.preIndex && m.add);
        EXPECT_FALSE(m.writeback || m.byte || m.registerOffset || m.halfword || m.signedLoad);
    }
    // strb r3, [r4], -r5, asr #0 (asr #32).
    {
        MemoryOperation m;
        // This is a post-indexed register form: the base is written back although W is clear, the
        // immediate offset is 0, and "asr #0" comes back as ASR by 32.
        ASSERT_TRUE(decodeArmMemory(0xE6443045, m));
        EXPECT_EQ(m.base, 4);
        EXPECT_EQ(m.data, 3);
        EXPECT_TRUE(m.byte && m.writeback && m.registerOffset);
        EXPECT_FALSE(m.load || m.preIndex || m.add);
        EXPECT_EQ(m.offsetRegister, 5);
        EXPECT_EQ(m.offset, 0u);
        EXPECT_EQ(m.shiftType, kShiftAsr);
        EXPECT_EQ(m.shiftAmount, 32);
    }
    // ldr r1, [r2, r3, ror #0]! (rrx).
    {
        MemoryOperation m;
        // ROR #0 on an offset register is RRX, kept as amount 1 just as in integer records.
        ASSERT_TRUE(decodeArmMemory(0xE7B21063, m));
        EXPECT_EQ(m.shiftType, kShiftRrx);
        EXPECT_EQ(m.shiftAmount, 1);
        EXPECT_TRUE(m.writeback && m.preIndex && m.add && m.load);
    }
    // ldrsh r6, [r7, #-0x3e]: the split immediate.
    {
        MemoryOperation m;
        // The halfword immediate is split between bits 8 to 11 and 0 to 3: 0x3 and 0xE give 0x3E.
        // U is clear, so `add` is false.
        ASSERT_TRUE(decodeArmHalfword(0xE15763FE, m));
        EXPECT_EQ(m.base, 7);
        EXPECT_EQ(m.data, 6);
        EXPECT_EQ(m.offset, 0x3Eu);
        EXPECT_TRUE(m.load && m.preIndex && m.halfword && m.signedLoad);
        EXPECT_FALSE(m.add || m.writeback || m.byte || m.registerOffset);
    }
    // ldrsb r0, [r1], r2: post-indexed register form.
    {
        MemoryOperation m;
        // A signed byte is flagged `byte` with `signedLoad`, not `halfword`. Post-indexing implies
        // write-back.
        ASSERT_TRUE(decodeArmHalfword(0xE09100D2, m));
        EXPECT_TRUE(m.byte && m.signedLoad && m.writeback && m.registerOffset && m.add);
        EXPECT_FALSE(m.halfword || m.preIndex);
        EXPECT_EQ(m.offsetRegister, 2);
    }
    // The word decoder does not take halfwords and the other way round.
    {
        MemoryOperation m;
        // Each decoder returns false for the other's encodings. A multiply, whose SH bits are 00,
        // is refused by the halfword decoder.
        EXPECT_FALSE(decodeArmMemory(0xE1D100B2, m));
        EXPECT_FALSE(decodeArmHalfword(0xE5910004, m));
        EXPECT_FALSE(decodeArmHalfword(0xE0000291, m));  // mul: SH = 00
    }
    // A memory record in a block: op 9 and zeros in the integer part.
    {
        // The record keeps the PL condition from the top nibble. Its integer part stays at its
        // defaults and writes nothing, so code that runs the integer part of a memory record
        // changes no register.
        const Instruction i = decodeOne(0x55910004, false);  // ldrpl r0, [r1, #4]
        EXPECT_TRUE(i.isMemory);
        EXPECT_EQ(i.condition, 5);
        EXPECT_EQ(i.integer.op, kOpMov);
        EXPECT_EQ(i.integer.firstIsRegister + i.integer.first + i.integer.secondIsRegister + i.integer.second, 0u);
        EXPECT_FALSE(i.integer.writesDestination);
    }
    // Branch targets, backwards and forwards.
    {
        // An offset of 0xFFFFFE is -2 words, and 8 ahead minus 8 is the branch itself. A BL is a
        // direct branch, not a register branch.
        const Instruction bl = decodeOne(0xEBFFFFFE, false, kBase + 0x100);  // bl .-0 (target = self)
        EXPECT_TRUE(bl.isBranch && bl.branchLink);
        EXPECT_FALSE(bl.isRegisterBranch);
        EXPECT_EQ(bl.branchTarget, kBase + 0x100);
        // 0x7FFFFF words is 0x1FFFFFC bytes ahead of PC + 8. The next case, 0x800000, sign-extends
        // to -0x800000 words, or -0x2000000 bytes.
        const Instruction b = decodeOne(0xCA7FFFFF, false, kBase);  // bgt, the largest forward offset
        EXPECT_EQ(b.condition, 12);
        EXPECT_EQ(b.branchTarget, kBase + 8 + 0x1FFFFFCu);
        const Instruction back = decodeOne(0xEA800000, false, kBase);  // the largest backward offset
        EXPECT_EQ(back.branchTarget, kBase + 8 - 0x2000000u);
        const Instruction mov = decodeOne(0xE1A0F00E, false);
        EXPECT_TRUE(mov.isBranch && mov.isRegisterBranch);
        EXPECT_EQ(mov.branchRegister, 14);
        EXPECT_FALSE(mov.branchLink);
        // 0x400 in 11 bits is -0x400 halfwords, that is -0x800 bytes from PC + 4, landing at kBase
        // + 4. An unconditional Thumb B gets condition 14.
        const Instruction tb = decodeOne(0xE400, true, kBase + 0x800);  // b, offset -0x800
        EXPECT_EQ(tb.branchTarget, kBase + 0x800 + 4 - 0x800);
        EXPECT_EQ(tb.condition, 14);
        // 0xD87F: condition 8 (HI) and offset 0x7F halfwords, or +0xFE. 0xDB80 is condition 0xB
        // with 0x80 sign-extended to -0x100 bytes.
        const Instruction tbc = decodeOne(0xD87F, true, kBase);  // bhi, offset +0xfe
        EXPECT_EQ(tbc.condition, 8);
        EXPECT_EQ(tbc.branchTarget, kBase + 4 + 0xFE);
        const Instruction tbn = decodeOne(0xDB80, true, kBase + 0x200);  // blt, offset -0x100
        EXPECT_EQ(tbn.branchTarget, kBase + 0x200 + 4 - 0x100);
    }
    // LDM/STM bits.
    {
        // STMDB with write-back has P and W set and U and L clear. The register list is the low 16
        // bits unchanged, with lr as bit 14.
        const Instruction stm = decodeOne(0xE92D4FF0, false);  // stmdb sp!, {r4-r11, lr}
        EXPECT_TRUE(stm.isBlockTransfer);
        EXPECT_EQ(stm.blockBase, 13);
        EXPECT_EQ(stm.registerList, 0x4FF0);
        EXPECT_TRUE(stm.blockPreIndex && stm.blockWriteback);
        EXPECT_FALSE(stm.blockLoad || stm.blockUp);
        // The CC condition (3) comes from the top nibble. The integer part of a block-transfer
        // record keeps op kOpMov, as memory records do.
        const Instruction ldm = decodeOne(0x38910003, false);  // ldmccia r1, {r0, r1}
        EXPECT_TRUE(ldm.blockLoad && ldm.blockUp);
        EXPECT_FALSE(ldm.blockPreIndex || ldm.blockWriteback);
        EXPECT_EQ(ldm.condition, 3);
        EXPECT_EQ(ldm.integer.op, kOpMov);
    }
}

// Thumb transfers on MemoryOperation records, the indirect branches and the
// BL pair.
TEST(TranslationBlockRecord, ThumbTransferAndIndirectBranchFields) {
    // Expected MemoryOperation fields for one Thumb load or store. The shift, index and write-back
    // fields are fixed for every row and are checked in the loop rather than stored here.
    struct MemoryCase {
        const char* what;
        u16 encoding;
        u8 base, data;
        u32 offset;
        bool registerOffset;
        u8 offsetRegister;
        bool load, byte, halfword, signedLoad;
    };
    // Thumb immediates are scaled by access size: word offsets ×4 (31 gives 124, 0xFF gives 1020),
    // halfwords ×2 (31 gives 62) and bytes unscaled. PC-relative loads use base 15 and SP-relative
    // ones base 13.
    const MemoryCase memoryCases[] = {
        {"ldr r3, [pc, #1020]", 0x4BFF, 15, 3, 1020, false, 0, true, false, false, false},
        {"str r0, [r1, r2]", 0x5088, 1, 0, 0, true, 2, false, false, false, false},
        {"strb r7, [r6, r5]", 0x5577, 6, 7, 0, true, 5, false, true, false, false},
        {"ldr r0, [r1, r2]", 0x5888, 1, 0, 0, true, 2, true, false, false, false},
        {"ldrb r0, [r1, r2]", 0x5C88, 1, 0, 0, true, 2, true, true, false, false},
        {"strh r0, [r1, r2]", 0x5288, 1, 0, 0, true, 2, false, false, true, false},
        {"ldsb r0, [r1, r2]", 0x5688, 1, 0, 0, true, 2, true, true, false, true},
        {"ldrh r0, [r1, r2]", 0x5A88, 1, 0, 0, true, 2, true, false, true, false},
        {"ldsh r0, [r1, r2]", 0x5E88, 1, 0, 0, true, 2, true, false, true, true},
        {"str r2, [r3, #124]", 0x67DA, 3, 2, 124, false, 0, false, false, false, false},
        {"ldrb r2, [r3, #31]", 0x7FDA, 3, 2, 31, false, 0, true, true, false, false},
        {"strh r2, [r3, #62]", 0x87DA, 3, 2, 62, false, 0, false, false, true, false},
        {"ldr r5, [sp, #1020]", 0x9DFF, 13, 5, 1020, false, 0, true, false, false, false},
    };
    for (const MemoryCase& c : memoryCases) {
        SCOPED_TRACE(c.what);
        const Instruction i = decodeOne(c.encoding, true);
        const MemoryOperation& m = i.memory;
        EXPECT_TRUE(i.isMemory);
        EXPECT_FALSE(i.isBranch || i.isIndirectBranch || i.isBlockTransfer);
        EXPECT_EQ(m.base, c.base);
        EXPECT_EQ(m.data, c.data);
        EXPECT_EQ(m.offset, c.offset);
        EXPECT_EQ(m.registerOffset, c.registerOffset);
        if (c.registerOffset) {
            EXPECT_EQ(m.offsetRegister, c.offsetRegister);
            // Thumb register offsets are never shifted, so every register form reads as LSL by 0.
            EXPECT_EQ(m.shiftType, kShiftLsl);
            EXPECT_EQ(m.shiftAmount, 0);
        }
        EXPECT_EQ(m.load, c.load);
        EXPECT_EQ(m.byte, c.byte);
        EXPECT_EQ(m.halfword, c.halfword);
        EXPECT_EQ(m.signedLoad, c.signedLoad);
        // No Thumb single transfer writes back: all of them are pre-indexed with an added offset.
        EXPECT_TRUE(m.preIndex && m.add);
        EXPECT_FALSE(m.writeback);
    }

    // Expected indirect-branch fields: the register holding the target, a constant added to it,
    // whether bit 0 selects the instruction set, and whether the branch links.
    struct BranchCase {
        const char* what;
        u32 encoding;
        bool thumb;
        u8 branchRegister;
        u32 addend;
        bool interworking, link;
    };
    // Only the Thumb ADD pc form has an addend: the instruction's PC value, its address plus 4,
    // added to r1. BX and BLX interwork; MOV pc and ADD pc do not.
    const BranchCase branchCases[] = {
        {"bx r3", 0xE12FFF13, false, 3, 0, true, false},
        {"mov pc, lr", 0xE1A0F00E, false, 14, 0, false, false},
        {"Thumb bx lr", 0x4770, true, 14, 0, true, false},
        {"Thumb bx pc", 0x4778, true, 15, 0, true, false},
        {"Thumb blx r2", 0x4790, true, 2, 0, true, true},
        {"Thumb mov pc, r9", 0x46CF, true, 9, 0, false, false},
        {"Thumb add pc, r1", 0x448F, true, 1, kBase + 4, false, false},
    };
    for (const BranchCase& c : branchCases) {
        SCOPED_TRACE(c.what);
        const Instruction i = decodeOne(c.encoding, c.thumb);
        EXPECT_TRUE(i.isBranch && i.isRegisterBranch && i.isIndirectBranch);
        EXPECT_EQ(i.branchRegister, c.branchRegister);
        EXPECT_EQ(i.branchAddend, c.addend);
        EXPECT_EQ(i.interworking, c.interworking);
        EXPECT_EQ(i.branchLink, c.link);
    }

    // LDR pc: a memory record that is also an interworking indirect branch.
    {
        // A load into pc is both a memory record and an interworking indirect branch, yet
        // `isBranch` stays false. Base and data are both 15 with an r0 offset shifted left by 2.
        const Instruction ldr = decodeOne(0x979FF100, false);  // ldrls pc, [pc, r0, lsl #2]
        EXPECT_TRUE(ldr.isMemory && ldr.isIndirectBranch && ldr.interworking);
        EXPECT_FALSE(ldr.isBranch);
        EXPECT_EQ(ldr.condition, 9);
        EXPECT_EQ(ldr.memory.base, 15);
        EXPECT_EQ(ldr.memory.data, 15);
        EXPECT_TRUE(ldr.memory.registerOffset && ldr.memory.load && ldr.memory.preIndex && ldr.memory.add);
        EXPECT_EQ(ldr.memory.offsetRegister, 0);
        EXPECT_EQ(ldr.memory.shiftAmount, 2);
    }

    // Stack and multiple transfers, with the ARM encoding the call-out runs.
    {
        // For PUSH, lr moves from the R bit to bit 14, giving list 0x40F0, and
        // blockTransferEncoding rewrites it as the matching ARM STMDB sp! word. For POP the R bit
        // becomes pc (bit 15), which also makes the record an interworking indirect branch. A POP
        // without pc is not a branch.
        const Instruction push = decodeOne(0xB5F0, true);  // push {r4-r7, lr}
        EXPECT_TRUE(push.isBlockTransfer);
        EXPECT_EQ(push.registerList, 0x40F0);
        EXPECT_EQ(blockTransferEncoding(push), 0xE92D40F0u);  // stmdb sp!, {r4-r7, lr}
        const Instruction pop = decodeOne(0xBD01, true);      // pop {r0, pc}
        EXPECT_TRUE(pop.isBlockTransfer && pop.isIndirectBranch && pop.interworking);
        EXPECT_EQ(blockTransferEncoding(pop), 0xE8BD8001u);  // ldmia sp!, {r0, pc}
        const Instruction popLow = decodeOne(0xBC06, true);  // pop {r1, r2}
        EXPECT_FALSE(popLow.isIndirectBranch);
        EXPECT_EQ(blockTransferEncoding(popLow), 0xE8BD0006u);
        // Thumb STMIA and LDMIA with base r3 or r4 become ARM IA transfers with write-back, the
        // base in bits 16 to 19: 0xE8A30003 and 0xE8B40081.
        const Instruction stmia = decodeOne(0xC303, true);  // stmia r3!, {r0, r1}
        EXPECT_EQ(blockTransferEncoding(stmia), 0xE8A30003u);
        const Instruction ldmia = decodeOne(0xCC81, true);  // ldmia r4!, {r0, r7}
        EXPECT_EQ(blockTransferEncoding(ldmia), 0xE8B40081u);
    }

    // The BL pair: the prefix sets LR, the suffix is a direct branch with link
    // to LR + offset; backwards by the largest offset.
    {
        // The prefix's 0x400 sign-extends in 11 bits to -0x400 and shifts left 12, giving
        // -0x400000. Added to PC + 4 this makes kBase + 0x1004 - 0x400000. The suffix offset is 0,
        // so the target equals the LR the prefix set.
        TableSource source;
        source.thumb(kBase + 0x1000, {0xF400, 0xF800});  // bl kBase + 0x1000 + 4 - 0x400000
        const Formed f = form(source, kBase + 0x1000, true, 32, false);
        ASSERT_EQ(f.block.instructions.size(), 2u);
        const Instruction& prefix = f.block.instructions[0];
        EXPECT_FALSE(prefix.isBranch);
        // The prefix is an ordinary integer record that writes the computed value into r14. The
        // branch itself sits only on the suffix.
        EXPECT_EQ(prefix.integer.destination, 14);
        EXPECT_EQ(prefix.integer.second, kBase + 0x1004 - 0x400000);
        const Instruction& suffix = f.block.instructions[1];
        EXPECT_TRUE(suffix.isBranch && suffix.branchLink);
        EXPECT_FALSE(suffix.isRegisterBranch || suffix.isIndirectBranch);
        EXPECT_EQ(suffix.branchTarget, kBase + 0x1004 - 0x400000);
        EXPECT_EQ(f.block.stop, BlockStop::ControlFlow);
    }
}

// ---- Records against the interpreter ---------------------------------------

constexpr u32 kCode = Bus::kSdramBase + 0x1000;
// A 64 KiB window 1 MiB into SDRAM. The transfer test fills it with random bytes and points base
// registers at its middle.
constexpr u32 kWindow = Bus::kSdramBase + 0x100000;  // data the transfers may touch
constexpr u32 kWindowSize = 0x10000;

// A third of the values come from the edge list, a third are 0 to 511 (reaching register shift
// amounts on both sides of 32), and a third are fully random.
u32 corner(std::mt19937& rng) {
    static constexpr u32 kCorners[] = {0,          1,          2,          31,         32,         33,
                                       0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE, 0x80000001, 0xFFFF,
                                       0xFFFF0000, 0x100,      0xFF,       255,        256,        64};
    switch (rng() % 3) {
        case 0: return kCorners[rng() % std::size(kCorners)];
        case 1: return rng() & 0x1FF;
        default: return rng();
    }
}

// The evaluator's register and flag model. Only r0 to r14 are seeded and compared; r15 is set by
// `run`.
struct Cpu {
    u32 r[16] = {};
    bool n = false, z = false, c = false, v = false;
};

// value shifted as the record says; carry in and out.
u32 shifted(u32 value, u32 type, u32 amount, bool byRegister, bool& carry) {
    // Working in 64 bits keeps shifts by 32 defined. For example, LSL by 32 gives a result of 0
    // with bit 0 as the carry.
    const u64 wide = value;
    // RRX moves the incoming carry into bit 31 and the old bit 0 out as the new carry.
    if (type == kShiftRrx) {
        const bool out = value & 1;
        const u32 result = static_cast<u32>((u64{carry} << 31) | (wide >> 1));
        carry = out;
        return result;
    }
    // A register-specified amount of 0 leaves both value and carry unchanged. An immediate LSL by
    // 0 does the same, while immediate LSR and ASR by 0 arrive as 32 in the records checked above.
    if (byRegister && amount == 0) return value;
    if (!byRegister && type == kShiftLsl && amount == 0) return value;
    switch (type) {
        case kShiftLsl:
            // Amounts above 32 shift everything out: result 0, carry 0. Exactly 32 falls through,
            // giving result 0 and carry equal to the old bit 0.
            if (amount > 32) {
                carry = false;
                return 0;
            }
            carry = ((wide << amount) >> 32) & 1;
            return static_cast<u32>(wide << amount);
        case kShiftLsr:
            if (amount > 32) {
                carry = false;
                return 0;
            }
            // The carry is bit (amount - 1). For amount 1 that is bit 0, and for 32 it is bit 31,
            // the result being 0.
            carry = ((wide << 1) >> amount) & 1;
            return static_cast<u32>(wide >> amount);
        // Amounts above 32 act as 32, filling the result with the sign bit and setting carry to
        // it. For example, ASR by 40 of 0x80000000 gives 0xFFFFFFFF with carry 1.
        case kShiftAsr: {
            const s64 signedWide = static_cast<s32>(value);
            const u32 clamped = std::min(amount, 32u);
            carry = ((signedWide << 1) >> clamped) & 1;
            return static_cast<u32>(signedWide >> clamped);
        }
        // Rotation takes the amount mod 32 over a doubled word. A register amount of 32 leaves the
        // value as it was but sets carry to bit 31, as ROR by 32 requires; amount 0 has already
        // returned.
        default: {  // ROR
            const u32 rotation = amount % 32;
            const u64 doubled = wide | wide << 32;
            const u32 result = static_cast<u32>(doubled >> rotation);
            carry = result >> 31;
            return result;
        }
    }
}

// Executes an integer record the way generated code must.
void evaluate(const IntegerOperation& o, Cpu& cpu) {
    const u32 a = o.firstIsRegister ? cpu.r[o.first] : o.first;
    u32 b = o.secondIsRegister ? cpu.r[o.second] : o.second;
    bool shifterCarry = cpu.c;
    b = shifted(b, o.shiftType, o.shiftByRegister ? cpu.r[o.shiftRegister] & 0xFF : o.shiftAmount, o.shiftByRegister,
                shifterCarry);
    // The carry mode decides which carry logical flags see. Keep restores C even if the shifter
    // changed it, Zero and One come from rotated immediates, and Shift keeps the shifter's carry.
    switch (o.carryMode) {
        case kCarryKeep: shifterCarry = cpu.c; break;
        case kCarryZero: shifterCarry = false; break;
        case kCarryOne: shifterCarry = true; break;
        default: break;
    }
    u32 result = 0;
    bool adderCarry = false, overflow = false;
    // Overflow means both addends share a sign that the result lacks. Subtraction runs as a + ~b +
    // 1, so carry means no borrow: 5 - 5 is 5 + 0xFFFFFFFA + 1 = 0x100000000, result 0 with carry
    // 1.
    auto adder = [&](u32 x, u32 y, u32 carryIn) {
        const u64 sum = u64{x} + y + carryIn;
        result = static_cast<u32>(sum);
        adderCarry = (sum >> 32) != 0;
        overflow = ((~(x ^ y) & (x ^ result)) >> 31) != 0;
    };
    switch (o.op) {
        case kOpAnd: result = a & b; break;
        case kOpEor: result = a ^ b; break;
        case kOpSub: adder(a, ~b, 1); break;
        case kOpRsb: adder(b, ~a, 1); break;
        case kOpAdd: adder(a, b, 0); break;
        case kOpAdc: adder(a, b, cpu.c); break;
        case kOpSbc: adder(a, ~b, cpu.c); break;
        case kOpRsc: adder(b, ~a, cpu.c); break;
        case kOpOrr: result = a | b; break;
        case kOpMov: result = b; break;
        case kOpBic: result = a & ~b; break;
        case kOpMvn: result = ~b; break;
        // Keeps the low 32 bits of the product plus the accumulator. The MUL and MLA records
        // checked above keep C, and V is never touched here.
        case kOpMul: result = a * b + (o.accumulate ? cpu.r[o.accumulator] : 0); break;
        default: ADD_FAILURE() << "op " << o.op;
    }
    // Arithmetic records take C and V from the adder. Logical ones take C from the shifter and
    // leave V alone.
    if (o.flagMode != kFlagsNone) {
        cpu.n = result >> 31;
        cpu.z = result == 0;
        cpu.c = o.flagMode == kFlagsArithmetic ? adderCarry : shifterCarry;
        if (o.flagMode == kFlagsArithmetic) cpu.v = overflow;
    }
    if (o.writesDestination) cpu.r[o.destination] = result;
}

// Each run writes one instruction at kCode, loads registers and flags, and steps the interpreter
// once. The result is compared with the record's evaluation.
class TranslationRecordsVsInterpreter : public ::testing::Test {
protected:
    Bus bus;
    ARM920T cpu{bus};
    // The fixed seed makes every run draw the same instructions and register values, so a failure
    // repeats.
    std::mt19937 rng{2024};

    // Loads one instruction at kCode, sets registers and flags, steps it.
    void SetUp() override { cpu.reset(kCode); }

    // Writes the instruction, sets r0 to r14 and the flags from `before`, and starts at kCode.
    // Only a halfword is written in Thumb mode, the mode being selected by the T bit in CPSR.
    void run(u32 encoding, bool thumb, const Cpu& before) {
        if (thumb) {
            const u16 half = static_cast<u16>(encoding);
            std::memcpy(bus.sdram() + (kCode - Bus::kSdramBase), &half, 2);
        } else {
            std::memcpy(bus.sdram() + (kCode - Bus::kSdramBase), &encoding, 4);
        }
        bus.invalidateFetchPage();
        ARM920TState& s = cpu.state();
        for (int i = 0; i < 15; ++i) s.r[i] = before.r[i];
        s.r[15] = kCode;
        // 0xD3 is supervisor mode with IRQ and FIQ masked, so nothing but the instruction itself
        // changes state during the step.
        s.cpsr = 0xD3 | (thumb ? psr::kT : 0) | (before.n ? psr::kN : 0) | (before.z ? psr::kZ : 0) |
                 (before.c ? psr::kC : 0) | (before.v ? psr::kV : 0);
        cpu.step(0);
    }
    // r15 is left 0 because `run` sets it. The four flags come from the low four bits of one
    // random word.
    Cpu randomCpu() {
        Cpu c;
        for (int i = 0; i < 15; ++i) c.r[i] = corner(rng);
        const u32 flags = rng();
        c.n = flags & 1;
        c.z = flags & 2;
        c.c = flags & 4;
        c.v = flags & 8;
        return c;
    }
    // Formed over the real bus, as the engine does.
    bool decodeAt(u32 encoding, bool thumb, Instruction& out) {
        MemoryCodeSource source(bus);
        if (thumb) {
            const u16 half = static_cast<u16>(encoding);
            std::memcpy(bus.sdram() + (kCode - Bus::kSdramBase), &half, 2);
            std::memcpy(bus.sdram() + (kCode + 2 - Bus::kSdramBase), "\x00\xDF", 2);  // swi: ends the block
        } else {
            std::memcpy(bus.sdram() + (kCode - Bus::kSdramBase), &encoding, 4);
            std::memcpy(bus.sdram() + (kCode + 4 - Bus::kSdramBase), &kSwi, 4);
        }
        const Formed f = form(source, kCode, thumb, 32, false);
        // Returns false when the instruction was rejected, so its word is neither evaluated nor
        // stepped.
        if (f.block.instructions.empty()) return false;
        out = f.block.instructions[0];
        return true;
    }
    // Only plain integer records are compared. For each round the evaluator and the interpreter
    // start from the same random registers, and r0 to r14 plus the NZCV bits must agree. `checked`
    // counts rounds that actually compared something.
    void compareIntegers(u32 encoding, bool thumb, int rounds, int& checked) {
        Instruction record;
        if (!decodeAt(encoding, thumb, record)) return;
        if (record.isMemory || record.isBranch || record.isBlockTransfer) return;
        for (int round = 0; round < rounds; ++round) {
            const Cpu before = randomCpu();
            Cpu want = before;
            evaluate(record.integer, want);
            run(encoding, thumb, before);
            const ARM920TState& s = cpu.state();
            for (int i = 0; i < 15; ++i) {
                // ASSERT stops at the first mismatch. The caller checks HasFatalFailure and leaves
                // the loop, so one wrong record does not flood the log.
                ASSERT_EQ(s.r[i], want.r[i]) << std::hex << "encoding " << encoding << " r" << std::dec << i;
            }
            const u32 flags =
                (want.n ? psr::kN : 0) | (want.z ? psr::kZ : 0) | (want.c ? psr::kC : 0) | (want.v ? psr::kV : 0);
            ASSERT_EQ(s.cpsr & 0xF0000000u, flags) << std::hex << "encoding " << encoding;
            ++checked;
        }
    }
};

TEST_F(TranslationRecordsVsInterpreter, ArmDataProcessingAndMultiply) {
    int checked = 0;
    for (int i = 0; i < 6000; ++i) {
        // A random word with condition AL and bits 26 and 27 clear covers data processing, PSR
        // transfers, multiplies and halfword transfers. The non-integer ones are skipped by
        // compareIntegers.
        const u32 word = 0xE0000000u | (rng() & 0x03FFFFFFu);  // data processing space
        compareIntegers(word, false, 3, checked);
        // Bits 4 to 7 fixed at 1001 with bits 22 and 23 clear keep this in MUL and MLA, with S, A
        // and the register fields random.
        const u32 multiply = 0xE0000090u | (rng() & 0x003FFF0Fu);
        compareIntegers(multiply, false, 3, checked);
        if (HasFatalFailure()) return;
    }
    // Enough of the random words must have been taken for the comparison to mean something.
    EXPECT_GT(checked, 6000);
}

// Halfwords below 0x4400 cover shifts by immediate, three-register and three-bit add and subtract,
// eight-bit immediate operations and the two-register ALU group. The random stride of 1 to 5
// samples them.
TEST_F(TranslationRecordsVsInterpreter, ThumbArithmeticFormats) {
    int checked = 0;
    for (u32 half = 0; half < 0x4400; half += 1 + rng() % 5) {
        compareIntegers(half, true, 2, checked);
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(checked, 3000);
}

// High-register ADD/MOV/CMP (PC reading as A + 4), ADD Rd, SP/PC, ADD/SUB SP
// and the BL prefix become plain integer records.
TEST_F(TranslationRecordsVsInterpreter, ThumbHighRegisterStackAndPcArithmetic) {
    int checked = 0;
    // Covers high-register ADD, CMP and MOV up to 0x46FF, which stays below the BX group. Also
    // covered: PC- and SP-relative ADD, the SP adjustments, and the BL prefix. Records that write
    // pc are branches and are skipped.
    for (const auto& [first, last] : {std::pair<u32, u32>{0x4400, 0x46FF}, {0xA000, 0xB0FF}, {0xF000, 0xF7FF}}) {
        for (u32 half = first; half <= last; half += 1 + rng() % 3) {
            compareIntegers(half, true, 2, checked);
            if (HasFatalFailure()) return;
        }
    }
    EXPECT_GT(checked, 3000);
}

TEST_F(TranslationRecordsVsInterpreter, ArmSingleTransfers) {
    // Random data in the window; the base register points into it and offset
    // registers are small, so most accesses land there.
    for (u32 i = 0; i < kWindowSize; ++i) bus.sdram()[kWindow - Bus::kSdramBase + i] = static_cast<u8>(rng());
    int checked = 0;
    for (int round = 0; round < 8000; ++round) {
        // Even rounds draw from the single-transfer space. Odd rounds draw from the halfword and
        // signed space, with SH forced nonzero so that no multiply is drawn.
        const u32 word = round % 2 == 0 ? 0xE4000000u | (rng() & 0x03FFFFFFu)
                                        : 0xE0000090u | (rng() & 0x01FFFF0Fu) | (1 + rng() % 3) << 5;
        Instruction record;
        if (!decodeAt(word, false, record) || !record.isMemory) continue;
        const MemoryOperation& m = record.memory;
        Cpu before = randomCpu();
        // Registers are masked to a byte so register offsets stay within a few KiB of the base.
        // The base is then set to the middle of the window plus up to 1023.
        for (int r = 0; r < 15; ++r) before.r[r] &= 0xFF;
        before.r[m.base] = kWindow + kWindowSize / 2 + (rng() & 0x3FF);
        // A pc base reads as the instruction's address plus 8. The value drawn for it is unused
        // because `run` sets r15 to kCode.
        const u32 baseValue = m.base == 15 ? kCode + 8 : before.r[m.base];
        bool carry = before.c;
        const u32 offset =
            m.registerOffset ? shifted(before.r[m.offsetRegister], m.shiftType, m.shiftAmount, false, carry) : m.offset;
        const u32 moved = m.add ? baseValue + offset : baseValue - offset;
        const u32 address = m.preIndex ? moved : baseValue;
        const u32 size = m.byte ? 1 : m.halfword ? 2 : 4;
        // Unsigned subtraction makes each test a range check: addresses from kWindow up to 4 bytes
        // short of its end, or within 0x100 of kCode for literal loads. Accesses outside these
        // ranges, or unaligned for their size, are skipped, so rotation of misaligned loads is not
        // covered here.
        const bool inWindow = address - kWindow < kWindowSize - 4 || address - kCode < 0x100;
        if (!inWindow || (address & (size - 1)) != 0) continue;
        u32 memoryBefore = 0;
        // Copies `size` bytes into a zeroed word, so a byte or halfword comes out zero-extended
        // before any sign extension.
        std::memcpy(&memoryBefore, bus.sdram() + (address - Bus::kSdramBase), size);
        Cpu want = before;
        if (m.load) {
            u32 value = memoryBefore;
            if (m.signedLoad)
                value = size == 1 ? static_cast<u32>(static_cast<std::int8_t>(value))
                                  : static_cast<u32>(static_cast<std::int16_t>(value));
            want.r[m.data] = value;
        }
        if (m.writeback) want.r[m.base] = moved;
        run(word, false, before);
        const ARM920TState& s = cpu.state();
        for (int r = 0; r < 15; ++r) {
            ASSERT_EQ(s.r[r], want.r[r]) << std::hex << "encoding " << word << " r" << std::dec << r;
        }
        // For stores, only the low `size` bytes of the data register must appear in memory: a mask
        // of 0xFF for a byte and 0xFFFF for a halfword.
        if (!m.load) {
            u32 stored = 0;
            std::memcpy(&stored, bus.sdram() + (address - Bus::kSdramBase), size);
            const u32 mask = size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
            ASSERT_EQ(stored, before.r[m.data] & mask) << std::hex << "encoding " << word;
        }
        ++checked;
    }
    // At least 1000 of the 8000 drawn words must have produced a compared access.
    EXPECT_GT(checked, 1000);
}

// ---- Fetching through the bus -----------------------------------------------

class TranslationMemoryFetch : public ::testing::Test {
protected:
    // The first-level table sits 1 MiB into SDRAM. `section` writes its entries straight into
    // memory by physical address.
    static constexpr u32 kTtb = 0x30100000;
    Bus bus;
    ARM920T cpu{bus};
    MemoryCodeSource source{bus};

    void put(u32 physical, u32 value) { std::memcpy(bus.sdram() + (physical - Bus::kSdramBase), &value, 4); }
    void putHalf(u32 physical, u16 value) { std::memcpy(bus.sdram() + (physical - Bus::kSdramBase), &value, 2); }
    // Puts the value in r0 and runs an MCR p15 to register `crn` through the processor's own CP15
    // handler, as guest code would.
    void mcr(u32 crn, u32 value) {
        cpu.state().r[0] = value;
        cpu.executeCP15(0xEE000F10u | crn << 16);
    }
    // A first-level section descriptor: the top 12 bits of the physical address, AP in bits 10 and
    // 11, and 0x12 for section type with bit 4 set, in domain 0.
    void section(u32 virt, u32 physical, u32 ap = 3) {
        put(kTtb + (virt >> 20) * 4, (physical & 0xFFF00000u) | ap << 10 | 0x12);
    }
    // Writes the table base, the domain access register and then the control register, so
    // translation turns on only after the table and domains are set.
    void enableMmu() {
        mcr(2, kTtb);
        mcr(3, 0xFFFFFFFF);
        mcr(1, 0x71);
    }
};

// With the MMU off, physical equals virtual. The SWI at 0x30000104 ends the SDRAM block, leaving
// one record and one word.
TEST_F(TranslationMemoryFetch, SdramAndBootSramWithTheMmuOff) {
    put(0x30000100, kAdd);
    put(0x30000104, kSwi);
    const Formed sdram = form(source, 0x30000100, false);
    EXPECT_EQ(sdram.block.instructions.size(), 1u);
    EXPECT_EQ(sdram.block.stop, BlockStop::Untranslatable);
    EXPECT_EQ(sdram.words, (SourceList{{0x30000100, kAdd}}));

    // From the last boot SRAM word, the next address is the 1 KiB boundary at 0x1000. The block
    // stops there with PageBoundary, before any fetch beyond the SRAM.
    std::memcpy(bus.bootSram() + 0xFFC, &kAdd, 4);  // the last boot SRAM word, then nothing
    const Formed boot = form(source, 0xFFC, false);
    EXPECT_EQ(boot.block.instructions.size(), 1u);
    EXPECT_EQ(boot.block.stop, BlockStop::PageBoundary);
    EXPECT_EQ(boot.words, (SourceList{{0xFFC, kAdd}}));

    // BX lr joins and ends the block, so all three halfwords are records and all three are in the
    // list.
    const u16 thumbCode[] = {kThumbAdd, 0x2005, 0x4770};  // add r1, #1; mov r0, #5; bx lr
    std::memcpy(bus.bootSram() + 0x200, thumbCode, sizeof thumbCode);
    const Formed thumb = form(source, 0x200, true);
    EXPECT_EQ(thumb.block.instructions.size(), 3u);
    EXPECT_EQ(thumb.block.stop, BlockStop::ControlFlow);
    EXPECT_EQ(thumb.block.terminator, 0x4770u);
    EXPECT_EQ(thumb.words, (SourceList{{0x200, kThumbAdd}, {0x202, 0x2005}, {0x204, 0x4770}}));
}

// Each PC is outside the fetchable regions, so the first fetch fails: no records, no terminator,
// no words, and `end` stays at the PC.
TEST_F(TranslationMemoryFetch, FetchFailsOutsideBootSramAndSdram) {
    const struct {
        const char* what;
        u32 pc;
    } cases[] = {
        {"NAND controller", 0x4E000000},
        {"NAND data port", Bus::kNandData},
        {"GPIO registers", 0x56000000},
        {"boot SRAM's end", Bus::kBootSramSize},
        {"unconnected", 0x08000000},
        {"SDRAM mirror", Bus::kSdramMirrorBase},
        {"SDRAM's end", Bus::kSdramBase + Bus::kSdramSize},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Formed f = form(source, c.pc, false);
        EXPECT_TRUE(f.block.instructions.empty());
        EXPECT_EQ(f.block.stop, BlockStop::FetchFailed);
        EXPECT_FALSE(f.block.hasTerminator);
        EXPECT_TRUE(f.words.empty());
        EXPECT_EQ(f.block.end, c.pc);
    }
}

// Virtual 0x001003F8 maps to physical 0x302003F8, 8 bytes before a 1 KiB edge. The block takes two
// words and stops at virtual 0x00100400; the word stored at 0x30200400 never enters the list.
TEST_F(TranslationMemoryFetch, MmuMappingGivesPhysicalAddressesAndFaultsStaySilent) {
    // Virtual 0x00100000 is SDRAM at 0x30200000; 0x00200000 has no entry;
    // 0x00300000 is privileged only; 0x00400000 maps the GPIO registers.
    section(Bus::kSdramBase, Bus::kSdramBase);
    section(0x00100000, 0x30200000);
    section(0x00300000, 0x30300000, 1);
    section(0x00400000, 0x56000000);
    enableMmu();
    put(0x302003F8, kAdd);
    put(0x302003FC, 0xE0000291);
    put(0x30200400, kAdd);  // next page: not fetched
    putHalf(0x30200010, kThumbAdd);
    putHalf(0x30200012, 0xE7FE);
    put(0x30300000, kAdd);
    put(0x30300004, kSwi);

    const Formed arm = form(source, 0x001003F8, false);
    EXPECT_EQ(arm.block.stop, BlockStop::PageBoundary);
    EXPECT_EQ(arm.block.end, 0x00100400u);
    EXPECT_EQ(addressesOf(arm.block), (std::vector<u32>{0x001003F8, 0x001003FC}));
    EXPECT_EQ(arm.words, (SourceList{{0x302003F8, kAdd}, {0x302003FC, 0xE0000291}}));

    // The Thumb block lists physical addresses too. It ends because `b .` is an unconditional
    // branch to itself.
    const Formed thumb = form(source, 0x00100010, true);
    EXPECT_EQ(thumb.block.stop, BlockStop::ControlFlow);  // b . onto itself
    EXPECT_EQ(thumb.words, (SourceList{{0x30200010, kThumbAdd}, {0x30200012, 0xE7FE}}));

    // Faults: the fault registers and the pending fault stay as they were,
    // and a failed walk leaves nothing in the TLB.
    ARM920TState& s = cpu.state();
    // Marker values in the fault registers and the pending fault, plus an empty TLB, let the
    // checks below show that failed code fetches leave them untouched and force a fresh table
    // walk.
    s.faultStatus = 0x12345;
    s.faultAddress = 0x6789A;
    bus.pendingFaultStatus = 0;
    bus.pendingFaultAddress = 0;
    bus.flushTlb();
    // 0x00200000 has no first-level entry, and 0x00400000 maps the GPIO registers, which are not
    // fetchable. Both fail at the first fetch and keep no words.
    for (u32 pc : {0x00200000u, 0x00400000u}) {
        const Formed f = form(source, pc, false);
        EXPECT_EQ(f.block.stop, BlockStop::FetchFailed) << std::hex << pc;
        EXPECT_TRUE(f.words.empty());
    }
    // A zero tag in the slot for 0x00200000 shows that the failed walk left nothing in the TLB.
    EXPECT_EQ(bus.mmu.tlb[Arm920TMmu::slotOf(0x00200000)].tag, 0u);
    // User mode: the privileged-only section faults on fetch, as the
    // processor's own fetch would.
    cpu.switchMode(mode::kUser);
    // AP 1 allows privileged access only. The same section fails from user mode and yields an
    // instruction in supervisor mode, so the fetch follows the current mode.
    const Formed user = form(source, 0x00300000, false);
    EXPECT_EQ(user.block.stop, BlockStop::FetchFailed);
    cpu.switchMode(mode::kSupervisor);
    const Formed privileged = form(source, 0x00300000, false);
    EXPECT_EQ(privileged.block.instructions.size(), 1u);
    // After every failed and successful fetch above, all four markers still hold their values.
    EXPECT_EQ(s.faultStatus, 0x12345u);
    EXPECT_EQ(s.faultAddress, 0x6789Au);
    EXPECT_EQ(bus.pendingFaultStatus, 0u);
    EXPECT_EQ(bus.pendingFaultAddress, 0u);
}

// ---- Decoding again from stored words -------------------------------------

// The code cache's promotion: the words come from a block's own source list,
// looked up by physical address (virtual + physical start - pc), never from
// memory.
class StoredWords final : public CodeSource {
public:
    // `pc` is the virtual start of the block the list came from. Fetches map through the list's
    // first entry, so the list must not be empty.
    StoredWords(const SourceList& words, u32 pc) : words_(words), pc_(pc) {}
    bool fetch(u32 address, bool, u32& physical, u32& encoding) override {
        // Virtual to physical by the block's own offset: for pc kBase and a first entry at kBase +
        // 0x2000000, address kBase + 16 looks up kBase + 0x2000010. A word not in the list fails
        // to fetch.
        physical = address + words_.front().first - pc_;
        for (const SourceWord& w : words_) {
            if (w.first == physical) {
                encoding = w.second;
                return true;
            }
        }
        return false;
    }

private:
    SourceList words_;
    u32 pc_;
};

// A block is formed from memory, then formed again from its own source list with the limit set to
// the list's length. Addresses, words, end, encodings and branch targets must all match.
TEST(TranslationBlockPromotion, StoredWordsDecodeToTheSameBlock) {
    struct Case {
        const char* what;
        bool thumb;
        std::vector<u32> code;
    };
    const u32 b = kBase;
    // In the second case, the ADD at 0 joins, the B at 4 is followed to 16, the SUBS joins, and
    // the BNE at 20 back to 16 ends the block. The stored list holds four words, not the two SWIs.
    const Case cases[] = {
        {"straight line to a BX", false, {kAdd, kSubs, 0xE5910004, 0xE0203291, 0xE12FFF1E}},
        {"followed branch and a loop",
         false,
         {kAdd, armBranch(b + 4, b + 16), kSwi, kSwi, kSubs, armBranch(b + 20, b + 16, 1)}},
        {"Thumb with a followed branch", true, {kThumbAdd, thumbBranch(b + 2, b + 8), 0xDF00, 0xDF00, 0x3801, 0xD1FD}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A large delta keeps the stored physical addresses far from the virtual ones, so
        // StoredWords must translate correctly to find them.
        TableSource memory(0x2000000);
        for (std::size_t i = 0; i < c.code.size(); ++i)
            memory.put(b + static_cast<u32>(i) * (c.thumb ? 2 : 4), c.code[i]);
        const Formed original = form(memory, b, c.thumb);
        ASSERT_FALSE(original.block.instructions.empty());

        StoredWords stored(original.words, b);
        // Limiting to the word count stops the re-decode where the first formation stopped, even
        // when that was on the length limit and no word stands for the stop.
        const Formed again = form(stored, b, c.thumb, static_cast<u32>(original.words.size()));
        EXPECT_EQ(addressesOf(again.block), addressesOf(original.block));
        EXPECT_EQ(again.words, original.words);
        EXPECT_EQ(again.block.end, original.block.end);
        ASSERT_EQ(again.block.instructions.size(), original.block.instructions.size());
        for (std::size_t i = 0; i < again.block.instructions.size(); ++i) {
            EXPECT_EQ(again.block.instructions[i].encoding, original.block.instructions[i].encoding);
            EXPECT_EQ(again.block.instructions[i].branchTarget, original.block.instructions[i].branchTarget);
        }
    }
}

// The stored list keeps only what was fetched, so the limit decides the stop reason: with limit 2
// it is LengthLimit again, and with 32 the third fetch misses and gives FetchFailed, with the same
// two records.
TEST(TranslationBlockPromotion, AStoredListShorterThanTheBlockEndsTheDecodeEarly) {
    // Only the first two words were kept: the third fetch fails, or the
    // instruction limit (the entry's word count) ends decoding first.
    TableSource memory;
    memory.arm(kBase, {kAdd, kAdd, kAdd, kAdd});
    // Four words are in memory but the limit of 2 keeps only two of them in the list.
    const Formed original = form(memory, kBase, false, 2);
    ASSERT_EQ(original.words.size(), 2u);
    EXPECT_EQ(original.block.stop, BlockStop::LengthLimit);
    StoredWords stored(original.words, kBase);
    const Formed limited = form(stored, kBase, false, 2);
    EXPECT_EQ(limited.block.stop, BlockStop::LengthLimit);
    EXPECT_EQ(limited.block.instructions.size(), 2u);
    const Formed unlimited = form(stored, kBase, false, 32);
    EXPECT_EQ(unlimited.block.stop, BlockStop::FetchFailed);
    EXPECT_EQ(unlimited.block.instructions.size(), 2u);
}

}  // namespace
}  // namespace zelmorvant::translation
