// Thumb streams run side by side on the interpreter and on Unicorn (ARM926,
// an ARMv5TE core, so BLX is known). Each stream is entered from ARM code with
// BX and left with BX PC; registers, flags, state and the data area must match.
//
// Left out of the random streams, because the two cores are meant to differ or
// the architecture leaves them open: unaligned SP-relative word accesses (no
// rotation here), unaligned halfwords, STMIA with the base in the list, and
// SWI (Unicorn reports the exception instead of entering it).
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include "bus/bus.h"
#include "cpu/arm920t.h"

namespace zelmorvant {
namespace {

constexpr u32 kCode = 0x30000000;
constexpr u32 kThumbStart = kCode + 8;
constexpr u32 kData = 0x30100000;
constexpr u32 kDataSize = 0x1000;
constexpr u32 kDataBase = kData + 0x400;   // r7 during a stream
constexpr u32 kStackTop = kData + 0xC00;   // r13 during a stream
constexpr u32 kArmTarget = kCode + 0x800;  // ARM code reached by BX/BLX tests
constexpr u32 kFlagsMask = 0xF000003F;     // NZCV, T and mode

struct Machine {
  std::array<u32, 16> r{};
  u32 cpsr = 0;
  std::vector<u8> data;
  std::vector<u8> code;
};

class UnicornArm {
 public:
  UnicornArm() {
    EXPECT_EQ(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc_), UC_ERR_OK);
    EXPECT_EQ(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_926), UC_ERR_OK);
    EXPECT_EQ(uc_mem_map(uc_, kCode, 0x200000, UC_PROT_ALL), UC_ERR_OK);
  }
  ~UnicornArm() { uc_close(uc_); }

  // Runs from kCode in ARM state until `exit` (ARM state); false on an error.
  bool run(Machine& m, u32 exit) {
    uc_mem_write(uc_, kCode, m.code.data(), m.code.size());
    uc_mem_write(uc_, kData, m.data.data(), m.data.size());
    static const int regs[15] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                                 UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
                                 UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_R13, UC_ARM_REG_R14};
    u32 cpsr = m.cpsr;
    uc_reg_write(uc_, UC_ARM_REG_CPSR, &cpsr);
    for (int i = 0; i < 15; ++i) uc_reg_write(uc_, regs[i], &m.r[i]);
    const uc_err err = uc_emu_start(uc_, kCode, exit, 0, 1000);
    for (int i = 0; i < 15; ++i) uc_reg_read(uc_, regs[i], &m.r[i]);
    uc_reg_read(uc_, UC_ARM_REG_PC, &m.r[15]);
    uc_reg_read(uc_, UC_ARM_REG_CPSR, &m.cpsr);
    uc_mem_read(uc_, kData, m.data.data(), m.data.size());
    return err == UC_ERR_OK;
  }

 private:
  uc_engine* uc_ = nullptr;
};

// Runs the same machine on the interpreter until r15 reaches `exit` in ARM state.
bool runInterpreter(Machine& m, u32 exit) {
  Bus bus;
  ARM920T cpu(bus);
  ARM920TState& s = cpu.state();
  std::memcpy(bus.sdram() + (kCode - Bus::kSdramBase), m.code.data(), m.code.size());
  std::memcpy(bus.sdram() + (kData - Bus::kSdramBase), m.data.data(), m.data.size());
  cpu.switchMode(m.cpsr & 0x1F);
  s.cpsr = m.cpsr;
  for (int i = 0; i < 15; ++i) s.r[i] = m.r[i];
  s.r[15] = kCode;
  bool reached = false;
  for (int steps = 0; steps < 1000; ++steps) {
    cpu.step(0);
    if (s.r[15] == exit && !(s.cpsr & psr::kT)) {
      reached = true;
      break;
    }
  }
  for (int i = 0; i < 16; ++i) m.r[i] = s.r[i];
  m.cpsr = s.cpsr;
  std::memcpy(m.data.data(), bus.sdram() + (kData - Bus::kSdramBase), m.data.size());
  return reached;
}

// Builds the code image: ARM entry (ADD r12, pc, #1; BX r12), the Thumb
// stream, then BX PC from a word-aligned address into ARM code.
struct Program {
  std::vector<u16> thumb;
  std::vector<u32> armAtTarget;  // optional ARM code at kArmTarget

  u32 exitAddress() const {
    u32 end = kThumbStart + static_cast<u32>(thumb.size()) * 2;
    if (end & 2) end += 2;  // NOP to align the BX PC
    return end + 4;
  }
  std::vector<u8> image(std::mt19937& rng) const {
    std::vector<u8> bytes(0x1000);
    for (auto& b : bytes) b = static_cast<u8>(rng());  // literal pools read whatever lies here
    auto put32 = [&](u32 at, u32 v) { std::memcpy(&bytes[at - kCode], &v, 4); };
    auto put16 = [&](u32 at, u16 v) { std::memcpy(&bytes[at - kCode], &v, 2); };
    put32(kCode, 0xE28FC001);      // ADD r12, pc, #1
    put32(kCode + 4, 0xE12FFF1C);  // BX r12
    u32 at = kThumbStart;
    for (u16 h : thumb) {
      put16(at, h);
      at += 2;
    }
    if (at & 2) {
      put16(at, 0x46C0);  // MOV r8, r8
      at += 2;
    }
    put16(at, 0x4778);  // BX PC
    put16(at + 2, 0x46C0);
    put32(at + 4, 0xE1A00000);  // the exit instruction (never executed)
    for (std::size_t i = 0; i < armAtTarget.size(); ++i) put32(kArmTarget + 4 * static_cast<u32>(i), armAtTarget[i]);
    return bytes;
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
  u16 h(u32 v) { return static_cast<u16>(v); }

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
      case 3: case 4: g.halfwords = {h(0x4000 | bits(4) << 6 | bits(3) << 3 | low())}; break;  // ALU
      case 5: {  // high registers: ADD/CMP/MOV, never into r7, r12, r13 or r15
        const u32 op = bits(2) % 3;
        u32 rd;
        do rd = bits(4); while (rd == 7 || rd == 12 || rd == 13 || rd == 15);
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
        if (word && bits(1)) offset &= ~3u;
        const u32 rd = bits(3) % 6;  // never r6 or r7
        g.halfwords = {h(0x2600 | offset), h(0x5000 | op << 9 | 6u << 6 | 7u << 3 | rd)};
        break;
      }
      case 8: g.halfwords = {h(0x6000 | bits(2) << 11 | bits(5) << 6 | 7u << 3 | low())}; break;  // imm offset
      case 9: g.halfwords = {h(0x8000 | bits(1) << 11 | bits(5) << 6 | 7u << 3 | low())}; break;  // halfword imm
      case 10: g.halfwords = {h(0x9000 | bits(1) << 11 | low() << 8 | bits(8))}; break;          // SP-relative
      case 11: g.halfwords = {h(0xA000 | bits(1) << 11 | low() << 8 | bits(8))}; break;          // ADR / ADD rd, sp
      case 12: g.halfwords = {h(0xB000 | bits(1) << 7 | bits(4))}; break;                        // adjust SP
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
      default: {  // the unused miscellaneous encodings do nothing
        static const u16 nothing[] = {0xB100, 0xB2FF, 0xB600, 0xBBFF, 0xBE00, 0xBFFF};
        g.halfwords = {nothing[rng_() % 6]};
        break;
      }
    }
    return g;
  }

  std::mt19937 rng_;
};

Machine randomMachine(std::mt19937& rng) {
  Machine m;
  for (int i = 0; i < 15; ++i) m.r[i] = rng();
  // A few small and boundary values make the shifter cases likely.
  static const u32 interesting[] = {0, 1, 31, 32, 33, 0x80000000, 0xFFFFFFFF, 0x7FFFFFFF, 0x100, 0xFF};
  for (int i = 0; i < 7; ++i) {
    if (rng() % 3 == 0) m.r[i] = interesting[rng() % 10];
  }
  m.r[7] = kDataBase;
  m.r[13] = kStackTop;
  m.cpsr = (rng() & 0xF0000000u) | 0xD3;
  m.data.resize(kDataSize);
  for (auto& b : m.data) b = static_cast<u8>(rng());
  return m;
}

void expectSame(const Machine& interp, const Machine& oracle, const std::string& what) {
  for (int i = 0; i < 15; ++i) EXPECT_EQ(interp.r[i], oracle.r[i]) << what << " r" << i;
  EXPECT_EQ(interp.r[15], oracle.r[15]) << what << " pc";
  EXPECT_EQ(interp.cpsr & kFlagsMask, oracle.cpsr & kFlagsMask) << what << " cpsr";
  EXPECT_TRUE(interp.data == oracle.data) << what << " data area";
}

std::string describe(const std::vector<u16>& thumb) {
  std::string text;
  char buf[8];
  for (u16 h : thumb) {
    std::snprintf(buf, sizeof buf, "%04x ", h);
    text += buf;
  }
  return text;
}

// Runs a program on both cores and compares them.
void compare(const Program& program, Machine start, std::mt19937& rng, const std::string& what) {
  start.code = program.image(rng);
  Machine interp = start, oracle = start;
  UnicornArm unicorn;
  const u32 exit = program.exitAddress();
  ASSERT_TRUE(unicorn.run(oracle, exit)) << what;
  ASSERT_TRUE(runInterpreter(interp, exit)) << what << " did not reach the exit";
  expectSame(interp, oracle, what);
}

TEST(ThumbUnicorn, RandomStreamsOfEveryFormat) {
  for (u32 seed = 1; seed <= 1500; ++seed) {
    std::mt19937 rng(seed);
    StreamGenerator gen(seed * 7919u);
    Program program;
    program.thumb = gen.stream(12);
    compare(program, randomMachine(rng), rng, "seed " + std::to_string(seed) + ": " + describe(program.thumb));
    if (HasFailure()) return;
  }
}

TEST(ThumbUnicorn, InterworkingBranchesAndPcWrites) {
  // Each case reaches the exit through its own route; kArmTarget holds ARM
  // code that returns to Thumb code (or jumps to the exit) with BX.
  struct Case {
    const char* name;
    std::vector<u16> thumb;
    std::vector<u32> arm;
  };
  const u32 armAddr = kArmTarget;
  const std::vector<Case> cases = {
      // BX r1 into ARM code that adds and comes back via BX lr after BLX.
      {"blx-register", {0x4788 /* BLX r1 */, 0x3201 /* ADD r2, #1 */}, {0xE2822010 /* ADD r2, r2, #16 */, 0xE12FFF1E}},
      {"bx-register", {0x4708 /* BX r1 */}, {0xE2822010, 0xE12FFF1E /* BX lr: back to Thumb */}},
      // ADD pc, r3 and MOV pc, r3 stay in Thumb state.
      {"add-pc", {0x449F /* ADD pc, r3 */, 0x3204, 0x3208}, {}},
      {"mov-pc", {0x469F /* MOV pc, r3 */, 0x3204, 0x3208}, {}},
      // POP {pc} with an odd value stays in Thumb; with an even one goes to ARM.
      {"pop-pc-thumb", {0xB408 /* PUSH {r3} */, 0xBD00 /* POP {pc} */, 0x3204, 0x3208}, {}},
      {"pop-pc-arm", {0xB402 /* PUSH {r1} */, 0xBD00, 0x3204}, {0xE2822010, 0xE12FFF1E}},
      // BL pair and the BLX suffix.
      {"bl", {0xF000, 0xF802 /* BL +4 */, 0x3204, 0x3208, 0x3210}, {}},
  };
  for (const Case& c : cases) {
    std::mt19937 rng(7);
    Program program;
    program.thumb = c.thumb;
    program.armAtTarget = c.arm;
    Machine m = randomMachine(rng);
    const u32 exit = program.exitAddress();
    m.r[1] = armAddr;
    m.r[14] = exit - 4 + 1;  // BX lr from ARM returns to the Thumb BX PC
    m.r[2] = 0;
    // ADD pc, r3 at A: r15 = r3 + A + 4; aim at the last ADD (skipping one).
    const u32 a = kThumbStart;
    if (std::string(c.name) == "add-pc") m.r[3] = 4;
    if (std::string(c.name) == "mov-pc") m.r[3] = (a + 4) | 1;
    if (std::string(c.name) == "pop-pc-thumb") m.r[3] = (a + 6) | 1;
    if (std::string(c.name) == "pop-pc-arm") m.r[1] = armAddr;
    compare(program, m, rng, c.name);
  }
}

TEST(ThumbUnicorn, BlxSuffixSwitchesToArm) {
  // BLX pair at kThumbStart to kArmTarget; the ARM code returns with BX lr.
  std::mt19937 rng(11);
  Program program;
  const s32 delta = static_cast<s32>(kArmTarget) - static_cast<s32>(kThumbStart) - 4;
  program.thumb = {static_cast<u16>(0xF000 | ((delta >> 12) & 0x7FF)), static_cast<u16>(0xE800 | ((delta >> 1) & 0x7FF)),
                   0x3201};
  program.armAtTarget = {0xE2822010, 0xE12FFF1E};
  Machine m = randomMachine(rng);
  m.r[2] = 0;
  compare(program, m, rng, "blx-suffix");
}

}  // namespace
}  // namespace zelmorvant
