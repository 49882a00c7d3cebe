// Thumb streams run side by side on the interpreter (single steps and
// threaded chains) and on Unicorn (ARM926, an ARMv5TE core, so BLX is known). Each stream is entered from ARM code with
// BX r12 and left with BX r11 (r11 holds the ARM exit address); registers,
// flags, state and the data area must match.
//
// Left out of the random streams, because the two cores are meant to differ or
// the architecture leaves them open: unaligned SP-relative word accesses (no
// rotation here), unaligned words and halfwords (Unicorn does not model the
// ARMv5 rotation), empty register lists, STMIA/LDMIA with
// the base in the list, the unused miscellaneous encodings 0xB1xx-0xBFxx and
// conditional-branch condition 14 (all no-ops here; later architectures
// define them and Unicorn runs them as CBZ/CBNZ, BKPT and so on), and SWI
// (Unicorn reports the exception instead of entering it). Those are covered by
// the rule tests in thumb_test.cpp.
#include "arm_oracle.h"

namespace zelmorvant::test {
namespace {

constexpr u32 kDataPointer = kDataBase + 0x400;  // r7 during a stream
constexpr u32 kStackTop = kDataBase + 0xC00;     // r13 during a stream
constexpr u32 kThumbNop = 0x46C0;                // MOV r8, r8

// The code image: ARM entry (ADD r12, pc, #n; BX r12), optional ARM code the
// stream may branch to, the Thumb stream, BX r11 and a literal pool of random
// words that PC-relative loads may read. The run ends at the end of the image.
struct Program {
    std::vector<u32> arm;  // ARM code at kCodeStart + 8
    std::vector<u16> thumb;

    u32 armAddress() const { return kCodeStart + 8; }
    u32 thumbAddress() const { return armAddress() + 4 * static_cast<u32>(arm.size()); }

    // Address of the BX r11 that leaves the stream.
    u32 exitInstruction() const { return thumbAddress() + 2 * static_cast<u32>(thumb.size()); }

    std::vector<u32> image(std::mt19937& rng) const {
        std::vector<u32> words;
        words.push_back(0xE28FC000u | (4 * static_cast<u32>(arm.size()) + 1));  // ADD r12, pc, #n
        words.push_back(0xE12FFF1Cu);                                           // BX r12
        words.insert(words.end(), arm.begin(), arm.end());
        std::vector<u16> halves = thumb;
        halves.push_back(0x4758);  // BX r11
        if (halves.size() & 1) halves.push_back(kThumbNop);
        for (std::size_t i = 0; i < halves.size(); i += 2) words.push_back(halves[i] | u32{halves[i + 1]} << 16);
        for (int i = 0; i < 256; ++i) words.push_back(rng());
        return words;
    }
};

// A run of Thumb instructions; branches skip whole groups so that the set-up
// instruction of a memory access is never skipped without its access.
struct Group {
    std::vector<u16> halfwords;
    int skip = -1;  // >= 0: a branch over the next `skip` groups
    enum Kind { Plain, CondBranch, Branch, BlPair } kind = Plain;
    u32 cond = 0;
};

class StreamGenerator {
public:
    explicit StreamGenerator(u32 seed) : rng_(seed) {}

    std::vector<u16> stream(int groups) {
        std::vector<Group> list;
        for (int i = 0; i < groups; ++i) list.push_back(group(groups - i - 1));
        // Lay out the groups, then resolve the forward branches.
        std::vector<u32> offsets;
        u32 at = 0;
        for (const Group& g : list) {
            offsets.push_back(at);
            at += static_cast<u32>(g.halfwords.size());
        }
        offsets.push_back(at);
        std::vector<u16> out;
        for (std::size_t i = 0; i < list.size(); ++i) {
            Group g = list[i];
            if (g.skip >= 0) {
                const u32 self = offsets[i];
                const u32 target = offsets[i + 1 + static_cast<std::size_t>(g.skip)];
                // Branch offsets count from the instruction + 4 (two halfwords).
                const u32 last = self + static_cast<u32>(g.halfwords.size()) - 1;
                const s32 delta = static_cast<s32>(target) - static_cast<s32>(last) - 2;
                if (g.kind == Group::CondBranch) {
                    g.halfwords[0] = static_cast<u16>(0xD000 | g.cond << 8 | (delta & 0xFF));
                } else if (g.kind == Group::Branch) {
                    g.halfwords[0] = static_cast<u16>(0xE000 | (delta & 0x7FF));
                } else {
                    // BL pair: the prefix supplies the high part, the suffix the low 11 bits.
                    const s32 pairDelta = static_cast<s32>(target) - static_cast<s32>(self) - 2;
                    g.halfwords[0] = static_cast<u16>(0xF000 | ((pairDelta >> 11) & 0x7FF));
                    g.halfwords[1] = static_cast<u16>(0xF800 | (pairDelta & 0x7FF));
                }
            }
            out.insert(out.end(), g.halfwords.begin(), g.halfwords.end());
        }
        return out;
    }

private:
    u32 bits(u32 n) { return rng_() & ((1u << n) - 1); }
    u32 low() { return bits(3) % 7; }  // r0-r6: r7 stays the data pointer
    static u16 h(u32 v) { return static_cast<u16>(v); }

    Group group(int remaining) {
        Group g;
        const u32 pick = rng_() % 18;
        switch (pick) {
            case 0: g.halfwords = {h(0x1800 | bits(2) << 9 | bits(3) << 6 | bits(3) << 3 | low())}; break;  // add/sub
            case 1: g.halfwords = {h(bits(2) % 3 << 11 | bits(5) << 6 | bits(3) << 3 | low())}; break;      // shifts
            case 2: {  // MOV/CMP/ADD/SUB immediate
                const u32 op = bits(2);
                g.halfwords = {h(0x2000 | op << 11 | (op == 1 ? bits(3) : low()) << 8 | bits(8))};
                break;
            }
            case 3:
            case 4: g.halfwords = {h(0x4000 | bits(4) << 6 | bits(3) << 3 | low())}; break;  // ALU
            case 5: {  // high registers: ADD/CMP/MOV, never into r7, r11, r12, r13 or r15
                const u32 op = bits(2) % 3;
                u32 rd;
                do rd = bits(4);
                while (rd == 7 || rd == 11 || rd == 12 || rd == 13 || rd == 15);
                const u32 rs = bits(4);
                g.halfwords = {h(0x4400 | op << 8 | (rd & 8) << 4 | rs << 3 | (rd & 7))};
                break;
            }
            case 6: g.halfwords = {h(0x4800 | low() << 8 | bits(8))}; break;  // LDR rd, [pc, #imm]
            case 7: {  // register offset: MOV r6, #offset; then the access with Rb = r7, Ro = r6
                const u32 op = bits(3);
                const bool halfword = op == 1 || op == 5 || op == 7;  // STRH, LDRH, LDSH
                const bool word = op == 0 || op == 4;                 // STR, LDR
                u32 offset = bits(8);
                if (halfword) offset &= ~1u;
                if (word) offset &= ~3u;
                const u32 rd = bits(3) % 6;  // never r6 or r7
                g.halfwords = {h(0x2600 | offset), h(0x5000 | op << 9 | 6u << 6 | 7u << 3 | rd)};
                break;
            }
            case 8: g.halfwords = {h(0x6000 | bits(2) << 11 | bits(5) << 6 | 7u << 3 | low())}; break;  // imm offset
            case 9: g.halfwords = {h(0x8000 | bits(1) << 11 | bits(5) << 6 | 7u << 3 | low())}; break;  // halfword imm
            case 10: g.halfwords = {h(0x9000 | bits(1) << 11 | low() << 8 | bits(8))}; break;           // SP-relative
            case 11: g.halfwords = {h(0xA000 | bits(1) << 11 | low() << 8 | bits(8))}; break;  // ADR / ADD rd, sp
            case 12: g.halfwords = {h(0xB000 | bits(1) << 7 | bits(4))}; break;                // adjust SP
            case 13: {  // PUSH, then a POP of the same count into low registers
                const u32 list = bits(7) | 1;
                g.halfwords = {h(0xB400 | bits(1) << 8 | list), h(0xBC00 | (bits(7) | 1))};
                break;
            }
            case 14: {  // STMIA/LDMIA through r7: the base moves but stays in the data area
                const bool load = bits(1);
                g.halfwords = {h(0xC000 | load << 11 | 7u << 8 | bits(7) | 1)};  // never empty, never r7
                break;
            }
            case 15: {  // conditional branch over the next groups (conditions 0-13)
                if (remaining == 0) {
                    g.halfwords = {0x46C0};
                    break;
                }
                g.kind = Group::CondBranch;
                g.cond = bits(4) % 14;
                g.skip = static_cast<int>(rng_() % std::min(remaining, 3));
                g.halfwords = {0};
                break;
            }
            case 16: {
                if (remaining == 0) {
                    g.halfwords = {0x46C0};
                    break;
                }
                g.kind = bits(1) ? Group::Branch : Group::BlPair;
                g.skip = static_cast<int>(rng_() % std::min(remaining, 3));
                g.halfwords = g.kind == Group::Branch ? std::vector<u16>{0} : std::vector<u16>{0, 0};
                break;
            }
            default:  // LSL r0-r6 by a register: one more shifter case
                g.halfwords = {h(0x4080 | bits(3) << 3 | low())};
                break;
        }
        return g;
    }

    std::mt19937 rng_;
};

struct Start {
    std::array<u32, 16> regs{};
    u32 cpsr = 0xD3;
};

Start randomStart(std::mt19937& rng) {
    Start s;
    for (int i = 0; i < 15; ++i) s.regs[i] = interestingValue(rng);
    s.regs[7] = kDataPointer;
    s.regs[13] = kStackTop;
    s.cpsr = randomFlags(rng) | 0xD3;
    return s;
}

std::string describe(const std::vector<u16>& thumb) {
    std::ostringstream text;
    text << std::hex;
    for (u16 h : thumb) text << h << ' ';
    return text.str();
}

class ThumbDifferential : public ::testing::Test {
protected:
    UnicornArm oracle{UC_CPU_ARM_926};
    OurArm ours;
    std::vector<u8> data = std::vector<u8>(kDataSize);

    void SetUp() override {
        std::mt19937 rng(99);
        for (auto& b : data) b = static_cast<u8>(rng());
    }

    // Runs the program on both cores; false (with a failure recorded) on a mismatch.
    bool compare(const Program& program, Start start, std::mt19937& rng, const std::string& what) {
        const std::vector<u32> code = program.image(rng);
        start.regs[11] = kCodeStart + 4 * static_cast<u32>(code.size());
        ArmSnapshot want, got;
        const std::string err = oracle.run(code, start.regs, start.cpsr, 0, data, want);
        EXPECT_EQ(err, "") << what;
        if (!err.empty()) return false;
        const int steps = ours.run(code, start.regs, start.cpsr, 0, data, true, got);
        EXPECT_TRUE(sameSnapshot(want, got)) << what << describeDifference(want, got);
        // The same number of steps through threaded chains, over the last
        // program's decoded words.
        ArmSnapshot chained;
        ours.run(code, start.regs, start.cpsr, 0, data, true, chained, steps);
        EXPECT_TRUE(sameSnapshot(want, chained)) << what << " (chains)" << describeDifference(want, chained);
        return sameSnapshot(want, got) && sameSnapshot(want, chained);
    }
};

TEST_F(ThumbDifferential, RandomStreamsOfEveryFormat) {
    for (u32 seed = 1; seed <= 1500; ++seed) {
        std::mt19937 rng(seed);
        StreamGenerator gen(seed * 7919u);
        Program program;
        program.thumb = gen.stream(12);
        if (!compare(program, randomStart(rng), rng, "seed " + std::to_string(seed) + ": " + describe(program.thumb))) {
            return;
        }
    }
    // Most Thumb steps must have run in chains for the comparison to cover them.
    EXPECT_GT(ours.chainedSteps, 1500u * 6u);
}

TEST_F(ThumbDifferential, InterworkingBranchesAndPcWrites) {
    // The ARM code adds 16 to r2 and returns with BX lr.
    const std::vector<u32> armReturn = {0xE2822010, 0xE12FFF1E};
    struct Case {
        const char* name;
        std::vector<u16> thumb;
        int r3Target;        // >= 0: r3 = address of that Thumb halfword, with bit 0 set
        u32 r3Plain;         // otherwise r3 = this value
        bool r3Arm = false;  // r3Target without bit 0: the halfword starts ARM code
    };
    const Case cases[] = {
        {"BLX r1 to ARM and back", {0x4788 /* BLX r1 */, 0x3201 /* ADD r2, #1 */}, -1, 0},
        {"BX r1 to ARM, back through lr", {0x4708 /* BX r1 */, 0x3201}, -1, 0},
        {"ADD pc, r3 stays in Thumb", {0x449F /* ADD pc, r3 */, 0x3204, 0x3208, 0x3210}, -1, 2},
        {"MOV pc, r3 stays in Thumb", {0x469F /* MOV pc, r3 */, 0x3204, 0x3208}, 2, 0},
        {"POP {pc} odd stays in Thumb", {0xB408 /* PUSH {r3} */, 0xBD00 /* POP {pc} */, 0x3204, 0x3208}, 3, 0},
        {"POP {pc} even goes to ARM", {0xB402 /* PUSH {r1} */, 0xBD00, 0x3204}, -1, 0},
        {"BL pair", {0xF000, 0xF802 /* BL +4 */, 0x3204, 0x3208, 0x3210}, -1, 0},
        // BX pc lands on the next word in ARM state, which is BX r11.
        {"BX pc from an aligned address", {0x4778 /* BX pc */, kThumbNop, 0xFF1B, 0xE12F}, -1, 0},
        // The ARM target is the very next halfword: only the state changes.
        {"BX r3 to the next halfword in ARM state", {kThumbNop, 0x4718 /* BX r3 */, 0xFF1B, 0xE12F}, 2, 0, true},
    };
    for (const Case& c : cases) {
        std::mt19937 rng(7);
        Program program;
        program.arm = armReturn;
        program.thumb = c.thumb;
        Start start = randomStart(rng);
        start.regs[1] = program.armAddress();
        start.regs[2] = 0;
        start.regs[14] = program.exitInstruction() | 1;  // ARM code returns to the BX r11
        start.regs[3] = c.r3Target >= 0
                            ? (program.thumbAddress() + 2 * static_cast<u32>(c.r3Target)) | (c.r3Arm ? 0u : 1u)
                            : c.r3Plain;
        compare(program, start, rng, c.name);
    }
}

TEST_F(ThumbDifferential, BlxSuffixSwitchesToArm) {
    // BLX pair to the ARM code, which returns with BX lr to the next Thumb instruction.
    std::mt19937 rng(11);
    Program program;
    program.arm = {0xE2822010, 0xE12FFF1E};
    const s32 delta = static_cast<s32>(program.armAddress()) - static_cast<s32>(program.thumbAddress()) - 4;
    program.thumb = {static_cast<u16>(0xF000 | ((delta >> 12) & 0x7FF)),
                     static_cast<u16>(0xE800 | ((delta >> 1) & 0x7FF)), 0x3201};
    Start start = randomStart(rng);
    start.regs[2] = 0;
    compare(program, start, rng, "BLX suffix");
}

}  // namespace
}  // namespace zelmorvant::test
