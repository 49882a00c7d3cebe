// The memory call-outs of native code against the reference interpreter: the
// same access, made by an interpreted LDR/STR/LDM/STM on a twin machine, must
// leave the same registers, memory, fault registers, abort entry, frame
// capture and guest time.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine_fixture.h"
#include "engine/native_run.h"

namespace zelmorvant {
namespace {

using test::EngineMachine;

// ---- Instruction encoders (written apart from the processor's decoder) ----

enum class Width { Byte, Half, SignedByte, SignedHalf, Word };

// One single transfer with an immediate offset.
struct Single {
    // Fields of one ARM single transfer. up, pre and writeBack default to a pre-indexed transfer
    // with an added offset and no write-back; cases that stop after offset get exactly that.
    bool load;
    Width width;
    u32 rd;
    u32 rn;
    u32 offset;
    bool up = true;
    bool pre = true;
    bool writeBack = false;

    // Word and byte forms put the 12-bit immediate in bits 0-11, with bit 22 choosing byte. The
    // halfword forms set bit 22 for an immediate, split the 8-bit offset into high and low
    // nibbles, and put SH in bits 5-6 (1 halfword, 2 signed byte, 3 signed halfword). Offset 0x24
    // encodes as 0x200 | 0x4. The condition is always AL.
    u32 encoding() const {
        const u32 flags =
            (u32{pre} << 24) | (u32{up} << 23) | (u32{writeBack} << 21) | (u32{load} << 20) | (rn << 16) | (rd << 12);
        if (width == Width::Word || width == Width::Byte) {
            return 0xE4000000 | flags | (width == Width::Byte ? 1u << 22 : 0) | offset;
        }
        const u32 sh = width == Width::Half ? 1 : width == Width::SignedByte ? 2 : 3;
        return 0xE0400090 | flags | ((offset & 0xF0) << 4) | (sh << 5) | (offset & 0xF);
    }
};

enum class Mode { IA, IB, DA, DB };
const char* modeName(Mode m) {
    switch (m) {
        case Mode::IA: return "IA";
        case Mode::IB: return "IB";
        case Mode::DA: return "DA";
        case Mode::DB: return "DB";
    }
    return "?";
}

// Pre-indexing is set for IB and DB, and up for IA and IB. The list fills bits 0-15 and the S bit
// stays clear. STMDB r13! with {r0-r3} encodes as 0xE92D000F.
u32 blockTransfer(bool load, u32 rn, u32 list, Mode mode, bool writeBack) {
    const bool pre = mode == Mode::IB || mode == Mode::DB;
    const bool up = mode == Mode::IA || mode == Mode::IB;
    return 0xE8000000 | (u32{pre} << 24) | (u32{up} << 23) | (u32{writeBack} << 21) | (u32{load} << 20) | (rn << 16) |
           list;
}

// ---- Machine set-up -----------------------------------------------------------

constexpr u32 kInstruction = 0x30000100;  // where the transfer under test sits
// The default code page for makeRun, far from the data the tests store to, so ordinary stores
// never touch the running block's page.
constexpr u32 kUnrelatedPage = 0x31F00000;
constexpr u32 kTimerCount = 0x51000040;     // TCNTO4: counts down with guest time
constexpr u32 kPlainRegister = 0x48000000;  // memory-controller storage

// The LCD frame that the capture watches in every twin test.
constexpr u32 kFrame = 0x30100000;
constexpr u32 kLcd = 0x4D000000;

// First-level table and one coarse table, built in SDRAM.
constexpr u32 kTable = 0x30004000;
constexpr u32 kCoarse = 0x30008000;

// A first-level section descriptor: type bits 2, AP in bits 10-11 and domain 0. physical must be 1
// MB aligned.
u32 section(u32 physical, u32 ap) { return physical | (ap << 10) | 2; }

// Writes straight into the SDRAM array by physical address, bypassing the MMU and the bus's write
// path.
void put32(Bus& bus, u32 physical, u32 value) { std::memcpy(bus.sdram() + (physical - Bus::kSdramBase), &value, 4); }

void setUpMachine(EngineMachine& m) {
    // r0 to r14 get 0x01010101 times (i + 1), so r0 is 0x01010101 and r14 is 0x0F0F0F0F. Later
    // checks recognise stored words by these values.
    for (u32 i = 0; i < 15; ++i) m.state().r[i] = 0x01010101u * (i + 1);
    // A recognisable byte pattern in the data areas.
    for (u32 i = 0; i < 0x1000; ++i) {
        // SDRAM offset 0x200 is physical 0x30000200, the single-transfer data; offset 0x100000 is
        // kFrame.
        m.bus.sdram()[0x200 + i] = static_cast<u8>(0x11 + 7 * i);
        m.bus.sdram()[0x100000 + i] = static_cast<u8>(0x80 + 3 * i);
        m.bus.bootSram()[i] = static_cast<u8>(0xC3 ^ i);
    }
    m.bus.writeMmio(kPlainRegister, 0x2211A0B0);
    // A 240-line RGB565 panel at kFrame with sweep capture on.
    m.bus.capture.sweepsEnabled = true;
    // The line count minus one goes at bit 14, and the frame address, halved, goes into the next
    // register. The control word with bit 0 set is written last.
    m.bus.write32(kLcd + 0x04, (240u - 1) << 14);
    m.bus.write32(kLcd + 0x14, kFrame >> 1);
    m.bus.write32(kLcd + 0x00, (12u << 1) | 1u);
    // A sweep begins with the frame's first byte; later stores then count.
    m.bus.write8(kFrame, 0);
    // Timer 4 counting down from its largest count.
    m.bus.writeMmio(0x5100003C, 0xFFFF);
    // Bits 21 and 20 of the control register are the same pair the restart case below writes: they
    // load the count buffer and start timer 4.
    m.bus.writeMmio(0x51000008, (1u << 21) | (1u << 20));
}

// Sections and pages for the permission tests (user mode):
//   0x300xxxxx SDRAM, user read/write       0x400xxxxx user read-only
//   0x401xxxxx privileged only               0x410xxxxx user read/write
//   0x411xxxxx user read-only                0x500xxxxx coarse table:
//     page 0x50000000 subpages AP 3, 2, 1, 3; page 0x50001000 invalid
//   0x510xxxxx timer registers               0x600xxxxx no entry
void enterUserModeWithTables(EngineMachine& m) {
    Bus& bus = m.bus;
    // Sections 0x410 and 0x411 map onto consecutive physical megabytes. So 0x410FFFFC and
    // 0x41100000 are adjacent in SDRAM, at 0x303FFFFC and 0x30400000, although the first is
    // writable and the second is not.
    put32(bus, kTable + 0x300 * 4, section(0x30000000, 3));
    put32(bus, kTable + 0x400 * 4, section(0x30100000, 2));
    put32(bus, kTable + 0x401 * 4, section(0x30200000, 1));
    put32(bus, kTable + 0x410 * 4, section(0x30300000, 3));
    put32(bus, kTable + 0x411 * 4, section(0x30400000, 2));
    put32(bus, kTable + 0x500 * 4, kCoarse | 1);
    put32(bus, kTable + 0x510 * 4, section(0x51000000, 3));
    // Small-page subpage permissions sit two bits each from bit 4: 3, 2, 1 and 3 for the four 1 KB
    // quarters, 0xDB in all. The type bits 2 mark a small page. Entry 1 of the coarse table, for
    // 0x50001000, stays 0 and is therefore invalid.
    const u32 apFields = 3 | (2 << 2) | (1 << 4) | (3 << 6);
    put32(bus, kCoarse + 0, 0x30500000 | (apFields << 4) | 2);
    put32(bus, kCoarse + 4, 0);
    ARM920TState& s = m.state();
    // Bit 0 of the control register turns the MMU on. Domain access 0x55555555 makes every domain
    // a client, so the AP bits are checked.
    s.control |= 1;
    s.translationTableBase = kTable;
    s.domainAccessControl = 0x55555555;
    // Switches register banks before writing CPSR; 0xD0 is user mode with IRQ and FIQ masked.
    m.cpu.switchMode(mode::kUser);
    s.cpsr = 0xD0;
    m.cpu.enterExecution(false);
}

// Two machines built the same way. native exercises the call-outs directly, oracle runs the same
// access through the interpreter, and expectTwinsAgree compares them.
class CheckedMemory : public ::testing::Test {
protected:
    std::unique_ptr<EngineMachine> native = std::make_unique<EngineMachine>();
    std::unique_ptr<EngineMachine> oracle = std::make_unique<EngineMachine>();

    // Both machines start identical, and the capture has already counted the one byte written at
    // kFrame.
    void SetUp() override {
        both(setUpMachine);
        ASSERT_EQ(native->bus.frameCaptureBytes, 480u * 240u);
        ASSERT_EQ(native->bus.capture.writtenCount, 1u);
    }
    // Applies a set-up to native, then to oracle. Set-ups must be deterministic for the twins to
    // start equal.
    void both(const std::function<void(EngineMachine&)>& f) {
        f(*native);
        f(*oracle);
    }

    // The record generated code hands to the call-outs: the current
    // instruction counted, `executed` - 1 instructions before it.
    NativeRun makeRun(EngineMachine& m, u32 executed = 1, u32 codePage = kUnrelatedPage) {
        // executed and cycles match because each instruction here is taken as one cycle. The
        // call-outs charge executed - 1 instructions before the access, so a run with executed 9
        // charges 8.
        NativeRun run{};
        run.timeline = &m.timeline;
        run.state = &m.state();
        // codePage names the page whose code is running; a store that touches a marked code word
        // on it ends the window with kCodePage.
        run.codePage = codePage;
        run.budget = 4096;
        run.executed = executed;
        run.cycles = executed;
        run.currentCycles = 1;
        run.clockHz = m.bus.clocks.hclk;
        // Sized, as the window routine does, against the next device event.
        run.deadlineTick = m.timeline.now + m.bus.ticksUntilEvent();
        run.codeGeneration = m.bus.codeGeneration;
        return run;
    }

    // Puts `encoding` at kInstruction on both machines, with r15 there.
    void place(u32 encoding) {
        both([&](EngineMachine& m) {
            put32(m.bus, kInstruction, encoding);
            m.state().r[15] = kInstruction;
            // Clearing stepEvent makes the later comparison reflect only this instruction.
            m.cpu.stepEvent = StepEvent::None;
        });
    }

    // What generated code does around a single transfer's call-out.
    u32 nativeSingle(const Single& t, NativeRun& run) {
        Bus* bus = &native->bus;
        ARM920TState& s = native->state();
        // An r15 base reads as the instruction + 8, while r15 itself holds the instruction + 4.
        s.r[15] = kInstruction + 4;
        const u32 base = t.rn == 15 ? kInstruction + 8 : s.r[t.rn];
        const u32 offsetAddress = t.up ? base + t.offset : base - t.offset;
        const u32 address = t.pre ? offsetAddress : base;
        u32 exit;
        u32 value = 0;
        if (t.load) {
            // Load call-outs return the value in the low 32 bits and the exit flags in the high
            // 32. Sign extension happens here, after the call, because the call-outs fetch only 8
            // or 16 bits.
            u64 result;
            switch (t.width) {
                case Width::Byte:
                case Width::SignedByte: result = checkedLoad8(bus, &run, address); break;
                case Width::Half:
                case Width::SignedHalf: result = checkedLoad16(bus, &run, address); break;
                default: result = checkedLoad32(bus, &run, address); break;
            }
            value = static_cast<u32>(result);
            exit = static_cast<u32>(result >> 32);
            if (t.width == Width::SignedByte) value = static_cast<u32>(static_cast<s32>(static_cast<int8_t>(value)));
            if (t.width == Width::SignedHalf) value = static_cast<u32>(static_cast<s32>(static_cast<int16_t>(value)));
        } else {
            const u32 data = s.r[t.rd];
            switch (t.width) {
                case Width::Byte: exit = checkedStore8(bus, &run, address, data); break;
                case Width::Half: exit = checkedStore16(bus, &run, address, data); break;
                default: exit = checkedStore32(bus, &run, address, data); break;
            }
        }
        // On an abort nothing is written back: Rd and the base keep their values, and checkedAbort
        // moves the processor into abort mode.
        if (exit & native_exit::kDataAbort) {
            checkedAbort(&native->cpu);
            return exit;
        }
        // Rd is written before the base, so when they are the same register the base update wins.
        // The post-indexed and write-back cases with Rd equal to the base check that the
        // interpreter agrees.
        if (t.load) s.r[t.rd] = value;
        if (!t.pre) {
            s.r[t.rn] = offsetAddress;
        } else if (t.writeBack) {
            s.r[t.rn] = address;
        }
        return exit;
    }

    u32 runSingle(const Single& t) {
        place(t.encoding());
        // The oracle executes the real instruction, while the native side performs the same access
        // through the call-outs. Exactly one memory operation must be counted.
        oracle->cpu.step(0);
        NativeRun run = makeRun(*native);
        const u32 exit = nativeSingle(t, run);
        EXPECT_EQ(run.memoryOps, 1u);
        return exit;
    }

    u32 runBlock(u32 encoding, u32 codePage = kUnrelatedPage) {
        place(encoding);
        oracle->cpu.step(0);
        NativeRun run = makeRun(*native, 1, codePage);
        // checkedMultiple decodes the encoding itself, so only r15 needs setting, to the
        // instruction + 4.
        native->state().r[15] = kInstruction + 4;
        const u32 exit = checkedMultiple(&native->bus, &native->cpu, &run, encoding);
        EXPECT_EQ(run.memoryOps, 1u);
        return exit;
    }

    void expectTwinsAgree() {
        const ARM920TState& a = native->state();
        const ARM920TState& b = oracle->state();
        for (u32 i = 0; i < 16; ++i) EXPECT_EQ(a.r[i], b.r[i]) << "r" << i;
        EXPECT_EQ(a.cpsr, b.cpsr);
        EXPECT_EQ(a.spsr, b.spsr);
        EXPECT_EQ(a.faultStatus, b.faultStatus);
        EXPECT_EQ(a.faultAddress, b.faultAddress);
        // The whole-state memcmp catches banked registers and any other field the named checks
        // above miss.
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "banked registers or other state differ";
        EXPECT_EQ(native->cpu.stepEvent, oracle->cpu.stepEvent);
        // Both machines must have consumed any pending fault by the end of the access.
        EXPECT_EQ(native->bus.pendingFaultStatus, 0u);
        EXPECT_EQ(oracle->bus.pendingFaultStatus, 0u);
        EXPECT_EQ(native->bus.mmu.userMode, oracle->bus.mmu.userMode);
        EXPECT_EQ(std::memcmp(native->bus.sdram(), oracle->bus.sdram(), Bus::kSdramSize), 0) << "SDRAM differs";
        EXPECT_EQ(std::memcmp(native->bus.bootSram(), oracle->bus.bootSram(), Bus::kBootSramSize), 0)
            << "boot SRAM differs";
        EXPECT_EQ(native->bus.registerValue(kPlainRegister), oracle->bus.registerValue(kPlainRegister));
        EXPECT_EQ(native->bus.capture.writtenCount, oracle->bus.capture.writtenCount);
        EXPECT_TRUE(native->bus.capture.writtenBits == oracle->bus.capture.writtenBits) << "frame capture differs";
    }
};

// ---- Single transfers ------------------------------------------------------------

struct SingleCase {
    // base is loaded into r1; exit is what nativeSingle must return, the high word of a load or
    // the result of a store.
    const char* what;
    u32 base;  // r1
    Single transfer;
    u32 exit;
};

TEST_F(CheckedMemory, SingleTransfersMatchTheInterpreterWithTheMmuOff) {
    using W = Width;
    const u32 data = 0x30000200;
    // Word at +1: the bytes 0x11, 0x18, 0x1F and 0x26 at 0x30000200 form 0x261F1811, and the load
    // rotates it right by 8 to 0x11261F18.
    const std::vector<SingleCase> cases = {
        {"aligned word", data, {true, W::Word, 0, 1, 0}, 0},
        {"word at +1 rotates by 8", data, {true, W::Word, 0, 1, 1}, 0},
        {"word at +2 rotates by 16", data, {true, W::Word, 0, 1, 2}, 0},
        {"word at +3 rotates by 24", data, {true, W::Word, 0, 1, 3}, 0},
        {"word below the base, unaligned", data, {true, W::Word, 0, 1, 6, false}, 0},
        {"byte", data, {true, W::Byte, 0, 1, 7}, 0},
        {"halfword", data, {true, W::Half, 0, 1, 2}, 0},
        {"halfword at an odd address", data, {true, W::Half, 0, 1, 5}, 0},
        {"signed byte", data, {true, W::SignedByte, 0, 1, 0x21}, 0},
        {"signed halfword", data, {true, W::SignedHalf, 0, 1, 0x24}, 0},
        {"post-indexed load into its own base", data, {true, W::Word, 1, 1, 4, true, false}, 0},
        {"pre-indexed load with write-back", data, {true, W::Word, 0, 1, 8, true, true, true}, 0},
        {"load into the base with write-back", data, {true, W::Word, 1, 1, 8, true, true, true}, 0},
        {"unaligned word store stores aligned", data, {false, W::Word, 2, 1, 2}, 0},
        {"byte store", data, {false, W::Byte, 2, 1, 5}, 0},
        {"halfword store", data, {false, W::Half, 2, 1, 6}, 0},
        {"halfword store at an odd address", data, {false, W::Half, 2, 1, 3}, 0},
        {"post-indexed store downwards", data, {false, W::Word, 2, 1, 8, false, false}, 0},
        {"word store into the captured frame", kFrame, {false, W::Word, 2, 1, 0x40}, 0},
        {"halfword store into the captured frame", kFrame, {false, W::Half, 2, 1, 0x46}, 0},
        {"byte store into the captured frame", kFrame, {false, W::Byte, 2, 1, 0x49}, 0},
        {"Steppingstone word", 0x100, {true, W::Word, 0, 1, 2}, 0},
        {"Steppingstone halfword", 0x100, {true, W::Half, 0, 1, 0x11}, 0},
        {"Steppingstone store", 0x100, {false, W::Word, 2, 1, 0x20}, 0},
        {"Steppingstone byte store", 0x100, {false, W::Byte, 2, 1, 0x23}, 0},
        {"device register word", kPlainRegister, {true, W::Word, 0, 1, 0}, 0},
        {"device register byte", kPlainRegister, {true, W::Byte, 0, 1, 2}, 0},
        {"device register halfword store", kPlainRegister, {false, W::Half, 2, 1, 2}, 0},
        {"device register word store", kPlainRegister, {false, W::Word, 2, 1, 0}, 0},
        {"SDRAM mirror read", 0x32000200, {true, W::Word, 0, 1, 4}, 0},
        {"SDRAM mirror store", 0x32000200, {false, W::Byte, 2, 1, 9}, 0},
        {"unmapped physical read", 0x20000000, {true, W::Word, 0, 1, 0}, 0},
        {"unmapped physical store", 0x20000000, {false, W::Word, 2, 1, 0}, 0},
    };
    for (const SingleCase& c : cases) {
        SCOPED_TRACE(c.what);
        both([&](EngineMachine& m) {
            // Only r1 and r2 are reset per case. Values that other registers pick up carry into
            // later cases, equally on both machines.
            m.state().r[1] = c.base;
            m.state().r[2] = 0xA1B2C3D4;
        });
        EXPECT_EQ(runSingle(c.transfer), c.exit);
        expectTwinsAgree();
    }
}

TEST_F(CheckedMemory, UserModePermissionsAndTranslationFaultsMatchTheInterpreter) {
    both(enterUserModeWithTables);
    using W = Width;
    // The numbers in the case names are the fault-status codes the twins must agree on: 5 and 7
    // for translation faults, 13 and 15 for permission faults, on a section and a page
    // respectively.
    constexpr u32 kAbort = native_exit::kDataAbort;
    // In order: a successful access fills the TLB, so a later refusal of
    // the same page comes from the TLB probe rather than the table walk.
    const std::vector<SingleCase> cases = {
        {"read of a user read-only section", 0x40000010, {true, W::Word, 0, 1, 0}, 0},
        {"write to it, refused from the TLB (13)", 0x40000010, {false, W::Word, 2, 1, 4}, kAbort},
        {"write to another read-only section, from the walk (13)", 0x41100020, {false, W::Byte, 2, 1, 0}, kAbort},
        {"read of a privileged section (13)", 0x40100000, {true, W::Word, 0, 1, 0}, kAbort},
        {"byte store into a subpage with AP 3", 0x50000000, {false, W::Byte, 2, 1, 1}, 0},
        {"byte read of the AP 2 subpage", 0x50000400, {true, W::Byte, 0, 1, 3}, 0},
        {"byte store into the AP 2 subpage (15)", 0x50000400, {false, W::Byte, 2, 1, 3}, kAbort},
        {"halfword read of the AP 1 subpage (15)", 0x50000800, {true, W::Half, 0, 1, 2}, kAbort},
        {"word read of the AP 3 subpage, unaligned", 0x50000C00, {true, W::Word, 0, 1, 1}, 0},
        {"invalid page (7)", 0x50001000, {true, W::Word, 0, 1, 0}, kAbort},
        {"no first-level entry (5), unaligned address", 0x60000000, {true, W::Word, 0, 1, 6}, kAbort},
        {"faulting store with write-back leaves the base",
         0x60000000,
         {false, W::Word, 2, 1, 4, false, true, true},
         kAbort},
        {"faulting post-indexed load leaves Rd and the base",
         0x40100000,
         {true, W::Word, 1, 1, 4, true, false},
         kAbort},
        {"timer register through a section", kTimerCount, {true, W::Word, 0, 1, 0}, 0},
    };
    for (const SingleCase& c : cases) {
        SCOPED_TRACE(c.what);
        both([&](EngineMachine& m) {
            // Each case starts in user mode with fresh registers; the TLB stays.
            m.cpu.switchMode(mode::kUser);
            m.state().cpsr = 0xD0;
            for (u32 i = 0; i < 13; ++i) m.state().r[i] = 0x01010101u * (i + 1);
            m.state().r[1] = c.base;
            m.state().r[2] = 0xA1B2C3D4;
        });
        EXPECT_EQ(runSingle(c.transfer), c.exit);
        if (c.exit == kAbort) {
            // An ARM data abort leaves r14 at the faulting instruction + 8.
            EXPECT_EQ(oracle->cpu.stepEvent, StepEvent::DataAbort);
            EXPECT_EQ(native->state().cpsr & psr::kModeMask, mode::kAbort);
            EXPECT_EQ(native->state().r[14], kInstruction + 8);
        }
        expectTwinsAgree();
    }
}

TEST_F(CheckedMemory, ATranslatedLoadRefillsTheTlbWithItsPermissions) {
    enterUserModeWithTables(*native);
    const u32 slot = Arm920TMmu::slotOf(0x40000010);
    // Clearing the slot forces the load to walk the tables. Section 0x400 maps to 0x30100000, so
    // the refilled entry must give physical 0x30100010. Because that section's AP is 2, a write
    // probe is then denied with the section permission status.
    native->bus.mmu.tlb[slot] = {};
    NativeRun run = makeRun(*native);
    native->state().r[15] = kInstruction + 4;
    const u64 result = checkedLoad32(&native->bus, &run, 0x40000010);
    EXPECT_EQ(result >> 32, 0u);
    u32 physical = 0;
    u32 status = 0;
    EXPECT_EQ(native->bus.mmu.probe(0x40000010, false, physical, status), Arm920TMmu::Probe::Hit);
    EXPECT_EQ(physical, 0x30100010u);
    u32 word;
    std::memcpy(&word, native->bus.sdram() + 0x100010, 4);
    EXPECT_EQ(static_cast<u32>(result), word);
    EXPECT_EQ(native->bus.mmu.probe(0x40000010, true, physical, status), Arm920TMmu::Probe::Denied);
    EXPECT_EQ(status, Arm920TMmu::kFaultSectionPermission);
}

// ---- Block transfers -------------------------------------------------------------

struct BlockCase {
    // base is loaded into the register named by the encoding's Rn field.
    std::string what;
    u32 base;  // r8 unless the encoding says otherwise
    u32 encoding;
    u32 exit;
};

// Covers every mode with load or store and with or without write-back, plus the edge cases below.
// All use r8 as the base and none is expected to exit.
TEST_F(CheckedMemory, BlockTransfersInEveryAddressingModeMatchTheInterpreter) {
    std::vector<BlockCase> cases;
    for (Mode mode : {Mode::IA, Mode::IB, Mode::DA, Mode::DB}) {
        for (bool load : {false, true}) {
            for (bool writeBack : {false, true}) {
                // List 0b0101'1010 is r1, r3, r4 and r6. Each mode also gets an eight-register
                // store into the captured frame.
                cases.push_back({std::string(load ? "LDM" : "STM") + modeName(mode) + (writeBack ? " r8!" : " r8"),
                                 0x30000600, blockTransfer(load, 8, 0b0101'1010, mode, writeBack), 0});
            }
        }
        cases.push_back({std::string("STM") + modeName(mode) + " into the captured frame", kFrame + 0x100,
                         blockTransfer(false, 8, 0x00FF, mode, true), 0});
    }
    const u32 kPc = 1u << 15;
    // With the base in the list and write-back, the loaded word, not the written-back address,
    // ends up in r8. The store form writes r8's old value.
    cases.push_back({"LDMIA r8!, {r7, r8, r9}: the loaded base stays", 0x30000600,
                     blockTransfer(true, 8, 0x0380, Mode::IA, true), 0});
    cases.push_back({"STMIA r8!, {r7, r8, r9}: the base stores its old value", 0x30000600,
                     blockTransfer(false, 8, 0x0380, Mode::IA, true), 0});
    // With r8 at 0x30000700, r0 goes to 0x300006F8 and pc to 0x300006FC.
    cases.push_back({"STMDB r8!, {r0, pc} stores the instruction + 8", 0x30000700,
                     blockTransfer(false, 8, 0x0001 | kPc, Mode::DB, true), 0});
    // r0 loads from 0x30000600 and pc from 0x30000604, which holds 0x30000ABF. Clearing bits 0 and
    // 1 gives 0x30000ABC.
    cases.push_back({"LDMIA r8!, {r0, pc} clears the low PC bits", 0x30000600,
                     blockTransfer(true, 8, 0x0001 | kPc, Mode::IA, true), 0});
    cases.push_back(
        {"LDMIA at a misaligned base assembles bytes", 0x30000602, blockTransfer(true, 8, 0x000E, Mode::IA, true), 0});
    cases.push_back({"STMDA at a misaligned base", 0x3000070B, blockTransfer(false, 8, 0x0070, Mode::DA, false), 0});
    // An empty list with write-back is compared as it stands; both machines must agree on its
    // effect on r8 and on memory.
    cases.push_back({"empty list with write-back", 0x30000600, blockTransfer(true, 8, 0, Mode::IA, true), 0});
    cases.push_back({"Steppingstone store", 0x100, blockTransfer(false, 8, 0x000F, Mode::IA, true), 0});
    // DB from 0x120 with four registers covers 0x110 to 0x11F and writes 0x110 back.
    cases.push_back({"Steppingstone load", 0x120, blockTransfer(true, 8, 0x000F, Mode::DB, true), 0});
    cases.push_back({"device registers load", kPlainRegister, blockTransfer(true, 8, 0x0003, Mode::IA, false), 0});
    cases.push_back({"device registers store", kPlainRegister, blockTransfer(false, 8, 0x0001, Mode::IA, true), 0});
    cases.push_back({"load through the SDRAM mirror", 0x32000600, blockTransfer(true, 8, 0x0003, Mode::IA, false), 0});
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(c.what);
        both([&](EngineMachine& m) {
            for (u32 i = 0; i < 15; ++i) m.state().r[i] = 0x01010101u * (i + 1);
            m.state().r[8] = c.base;
            // Earlier stores may overwrite 0x30000604, so each case restores the word that the
            // LDMIA {r0, pc} case loads into pc.
            put32(m.bus, 0x30000604, 0x30000ABF);
        });
        EXPECT_EQ(runBlock(c.encoding), c.exit);
        expectTwinsAgree();
    }
}

// In user mode with the tables set up, each faulting transfer must complete the words before the
// fault, skip the rest, and take the abort without writing the base back.
TEST_F(CheckedMemory, AFaultInsideABlockTransferKeepsEarlierWordsAndTakesTheAbortAtOnce) {
    both(enterUserModeWithTables);
    // STMDB from 0x41100008 puts r0 at 0x410FFFF8, r1 at 0x410FFFFC and r2 at 0x41100000, the
    // first address of the read-only section, where it faults.
    const std::vector<BlockCase> cases = {
        // Words at 0x410FFFF8 and 0x410FFFFC, the third in the read-only section.
        {"STMIA r8!, {r1-r4}, third word faults", 0x410FFFF8, blockTransfer(false, 8, 0x001E, Mode::IA, true),
         native_exit::kDataAbort},
        {"STMDB sp!, {r0-r3}, third word faults", 0x41100008, blockTransfer(false, 13, 0x000F, Mode::DB, true),
         native_exit::kDataAbort},
        // Words at 0x400FFFF8 (r4) and 0x400FFFFC (r5, the base), the third privileged.
        {"LDMIA r5!, {r4, r5, r6}, third word faults", 0x400FFFF8, blockTransfer(true, 5, 0x0070, Mode::IA, true),
         native_exit::kDataAbort},
        {"LDMIB r8, {r0, r1} from an invalid page", 0x50000FFC, blockTransfer(true, 8, 0x0003, Mode::IB, false),
         native_exit::kDataAbort},
        {"STMDA r8, {r0, r1} into the AP 2 subpage", 0x50000404, blockTransfer(false, 8, 0x0003, Mode::DA, false),
         native_exit::kDataAbort},
        {"LDMIA r8, {r0-r2} from the AP 3 subpage", 0x50000C00, blockTransfer(true, 8, 0x0007, Mode::IA, false), 0},
    };
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(c.what);
        both([&](EngineMachine& m) {
            m.cpu.switchMode(mode::kUser);
            m.state().cpsr = 0xD0;
            for (u32 i = 0; i < 15; ++i) m.state().r[i] = 0x01010101u * (i + 1);
            // The base register comes from bits 16-19 of the encoding.
            const u32 rn = (c.encoding >> 16) & 15;
            m.state().r[rn] = c.base;
        });
        // Read again outside the lambda to choose which register to check after the abort.
        const u32 rn = (c.encoding >> 16) & 15;
        EXPECT_EQ(runBlock(c.encoding), c.exit);
        if (c.exit == native_exit::kDataAbort) {
            EXPECT_EQ(native->state().cpsr & psr::kModeMask, mode::kAbort);
            EXPECT_EQ(native->state().r[14], kInstruction + 8);
            // User r13 is banked once abort mode is entered.
            const u32 base = rn == 13 ? native->state().bankUser[0] : native->state().r[rn];
            EXPECT_EQ(base, c.base) << "the base is not written back";
        }
        expectTwinsAgree();
    }
    // Both faulting stores wrote their first two words (physical 0x303FFFF8
    // behind 0x410FFFF8; the STMDB, r0 and r1, came last) and not the third.
    u32 words[3];
    // SDRAM offset 0x3FFFF8 is physical 0x303FFFF8, behind 0x410FFFF8; offset 0x400000 is
    // 0x30400000, behind 0x41100000.
    std::memcpy(words, native->bus.sdram() + 0x3FFFF8, 8);
    std::memcpy(&words[2], native->bus.sdram() + 0x400000, 4);
    EXPECT_EQ(words[0], 0x01010101u);
    EXPECT_EQ(words[1], 0x02020202u);
    EXPECT_EQ(words[2], 0u);
}

// ---- The running block's code page ------------------------------------------

TEST_F(CheckedMemory, StoresIntoCodeWordsOfTheRunningBlocksPageEndTheWindow) {
    // Code pages are 1 KB here: kPage + 0x400 belongs to the next page, which has its own entry at
    // marked + 1 in codePageVersions.
    constexpr u32 kPage = 0x30010000;
    struct Case {
        const char* what;
        u32 size;  // 1, 2, 4, or 0 for a one-register STMIA
        u32 address;
        u32 exit;
    };
    // Code words: kPage, kPage + 8, kPage + 0x10, kPage + 0x3FC and, on the
    // next page, kPage + 0x400. Everything else is data.
    const Case cases[] = {
        {"word at the page start", 4, kPage, native_exit::kCodePage},
        {"word at the page end", 4, kPage + 0x3FC, native_exit::kCodePage},
        {"unaligned word whose aligned address is code", 4, kPage + 0x3FF, native_exit::kCodePage},
        {"byte at the last byte", 1, kPage + 0x3FF, native_exit::kCodePage},
        {"halfword into code", 2, kPage + 0x12, native_exit::kCodePage},
        {"word onto data between code words", 4, kPage + 4, 0},
        {"byte into data of the page", 1, kPage + 0x21, 0},
        {"halfword into data of the page", 2, kPage + 0x3FA, 0},
        {"word onto code in the next page", 4, kPage + 0x400, 0},
        {"word in the page before", 4, kPage - 4, 0},
        {"halfword in the page before", 2, kPage - 2, 0},
        {"block word onto code", 0, kPage + 8, native_exit::kCodePage},
        {"block word onto data", 0, kPage + 0x24, 0},
        {"block word whose last bytes enter the code word", 0, kPage - 2, native_exit::kCodePage},
        {"block word ending just before the page", 0, kPage - 4, 0},
        {"block word onto code in the next page", 0, kPage + 0x400, 0},
    };
    // Marks code words on the native machine only; the oracle plays no part in this test.
    for (const u32 code : {kPage, kPage + 8, kPage + 0x10, kPage + 0x3FC, kPage + 0x400}) {
        native->bus.markCodeWord(code);
    }
    const u32 marked = Bus::codePageIndex(kPage);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NativeRun run = makeRun(*native, 1, kPage);
        native->state().r[15] = kInstruction + 4;
        native->state().r[8] = c.address;
        native->state().r[0] = 0xDEADBEEF;
        // Versions of this page and the next, read before the store so that any change can be
        // traced to it.
        const u32 version = native->bus.codePageVersions[marked];
        const u32 nextVersion = native->bus.codePageVersions[marked + 1];
        u32 exit;
        switch (c.size) {
            case 1: exit = checkedStore8(&native->bus, &run, c.address, 0xEF); break;
            case 2: exit = checkedStore16(&native->bus, &run, c.address, 0xBEEF); break;
            case 4: exit = checkedStore32(&native->bus, &run, c.address, 0xDEADBEEF); break;
            default:
                // A one-register STMIA r8 that stores r0, 0xDEADBEEF, at c.address. The kPage - 2
                // case shows a block store reaching two bytes into the code word at kPage.
                exit = checkedMultiple(&native->bus, &native->cpu, &run, blockTransfer(false, 8, 1, Mode::IA, false));
        }
        EXPECT_EQ(exit, c.exit);
        // Only stores that touch a code word of the page advance its version;
        // the code on the next page moves that page's version instead.
        EXPECT_EQ(native->bus.codePageVersions[marked] != version, c.exit == native_exit::kCodePage);
        // A store onto kPage + 0x400 still advances the next page's version, but because that page
        // is not the running one it returns 0.
        EXPECT_EQ(native->bus.codePageVersions[marked + 1] != nextVersion, (c.address & ~3u) == kPage + 0x400);
    }
    // Loads from the page never end the window.
    NativeRun run = makeRun(*native, 1, kPage);
    // kPage + 4 is data between two code words.
    const u64 loaded = checkedLoad32(&native->bus, &run, kPage + 4);
    EXPECT_EQ(loaded >> 32, 0u);
    u32 word;
    std::memcpy(&word, native->bus.sdram() + (kPage + 4 - Bus::kSdramBase), 4);
    EXPECT_EQ(static_cast<u32>(loaded), word);
}

TEST_F(CheckedMemory, AStoreIntoACodeWordOfTheRunningBlocksSteppingstonePageEndsTheWindow) {
    // With the running page at 0x400, 0x404 lies on it, 0x3FC on the page before and 0x800 on the
    // page after, so only the first store ends the window.
    native->bus.markCodeWord(0x404);
    native->bus.markCodeWord(0x3FC);
    native->bus.markCodeWord(0x800);
    NativeRun run = makeRun(*native, 1, 0x00000400);
    EXPECT_EQ(checkedStore32(&native->bus, &run, 0x404, 1), native_exit::kCodePage);
    EXPECT_EQ(checkedStore32(&native->bus, &run, 0x408, 4), 0u);  // data beside the code
    EXPECT_EQ(checkedStore32(&native->bus, &run, 0x3FC, 2), 0u);
    EXPECT_EQ(checkedStore8(&native->bus, &run, 0x800, 3), 0u);
    u32 stored;
    // The store that ended the window still reached boot SRAM.
    std::memcpy(&stored, native->bus.bootSram() + 0x404, 4);
    EXPECT_EQ(stored, 1u);
}

// ---- Device accesses inside a window -----------------------------------------------

// A device access ends the window only when what follows could differ from
// the window's plan: an enabled interrupt now pending, a device event nearer
// than the window was sized for, another processor clock (cycle model), or
// memory rewritten behind the store hooks.
TEST_F(CheckedMemory, DeviceAccessesEndTheWindowOnlyWhenThePlanChanged) {
    // Addresses of the interrupt mask, timer control, timer 4 count buffer and clock divider;
    // kTimer4Bit is timer 4's bit in the interrupt mask.
    constexpr u32 kIntmsk = 0x4A000008;
    constexpr u32 kTcon = 0x51000008;
    constexpr u32 kTcntb4 = 0x5100003C;
    constexpr u32 kClkdivn = 0x4C000014;
    constexpr u32 kTimer4Bit = 1u << 14;
    struct Case {
        const char* what;
        std::function<void(EngineMachine&)> setUp;
        bool load;
        u32 address;
        u32 value;
        u32 exit;
    };
    // Clearing CPSR bit 7 unmasks IRQs.
    const auto irqsOn = [](EngineMachine& m) { m.state().cpsr &= ~0x80u; };
    // Unmasks IRQs in CPSR and requests timer 4. Of the cases using this set-up, only the one that
    // also clears timer 4's mask bit ends the window.
    const auto timerPending = [](EngineMachine& m) {
        m.state().cpsr &= ~0x80u;
        m.bus.requestIrq(irq::kTimer4);
    };
    // Writing the count buffer alone only stores a value for later. The restart case loads 8 and
    // starts the timer, which brings an event nearer than the deadline makeRun sized. A
    // clock-divider write of 3 changes the clock, while 0 leaves it as set up.
    const Case cases[] = {
        {"timer count read", irqsOn, true, kTimerCount, 0, 0},
        {"plain register store", irqsOn, false, kPlainRegister, 5, 0},
        {"a reload value for later", irqsOn, false, kTcntb4, 8, 0},
        {"unmasking a pending source", timerPending, false, kIntmsk, ~kTimer4Bit, native_exit::kDevice},
        {"unmasking it with IRQs masked in CPSR", [](EngineMachine& m) { m.bus.requestIrq(irq::kTimer4); }, false,
         kIntmsk, ~kTimer4Bit, 0},
        {"unmasking another source", timerPending, false, kIntmsk, ~1u, 0},
        {"restarting timer 4 with a short count", [](EngineMachine& m) { m.bus.writeMmio(kTcntb4, 8); }, false, kTcon,
         (1u << 21) | (1u << 20), native_exit::kDevice},
        {"stopping timer 4", irqsOn, false, kTcon, 0, 0},
        {"memory rewritten behind the hooks during the tick", [](EngineMachine& m) { ++m.bus.codeGeneration; }, true,
         kTimerCount, 0, native_exit::kDevice},
        {"timer count read with an enabled interrupt pending",
         [&](EngineMachine& m) {
             timerPending(m);
             m.bus.writeMmio(kIntmsk, ~kTimer4Bit);
         },
         true, kTimerCount, 0, native_exit::kDevice},
        {"a clock change in the legacy model", irqsOn, false, kClkdivn, 3, 0},
        {"a clock change in the cycle model", [](EngineMachine& m) { m.timeline.cycleTimed = true; }, false, kClkdivn,
         3, native_exit::kDevice},
        {"the same clock in the cycle model", [](EngineMachine& m) { m.timeline.cycleTimed = true; }, false, kClkdivn,
         0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh native machine for each case, since each setUp changes it; the oracle is not
        // used here.
        native = std::make_unique<EngineMachine>();
        setUpMachine(*native);
        // makeRun runs before setUp, so the deadline and codeGeneration recorded in the run
        // predate the case's change. The timer restart and the codeGeneration increment then
        // register as a changed plan.
        NativeRun run = makeRun(*native, 3);
        c.setUp(*native);
        native->state().r[15] = kInstruction + 4;
        const u32 exit = c.load ? static_cast<u32>(checkedLoad32(&native->bus, &run, c.address) >> 32)
                                : checkedStore32(&native->bus, &run, c.address, c.value);
        EXPECT_EQ(exit, c.exit);
        // Time was brought up to date before the access either way.
        EXPECT_EQ(native->timeline.cycleTimed ? run.cyclesTicked : run.ticked, 2u);
    }
}

// ---- Guest time ------------------------------------------------------------------

// Runs `count` instructions on the oracle through its interpreter engine.
void interpret(EngineMachine& m, u32 count) {
    // Each call steps the oracle by one instruction on its own timeline.
    for (u32 i = 0; i < count; ++i) m.engine.step(m.timeline);
}

// The oracle program: `first` adds, LDR r0 from the timer, `second` adds,
// LDR r3 from the timer.
void loadTimedProgram(EngineMachine& m, u32 first, u32 second) {
    // Adds from 0x30000000, then LDR r0, [r2], more adds, then LDR r3, [r2]. r2 holds the timer
    // count address, so each load reads the timer at a known instruction count.
    u32 at = 0x30000000;
    for (u32 i = 0; i < first; ++i, at += 4) put32(m.bus, at, test::op::kAddR1One);
    put32(m.bus, at, Single{true, Width::Word, 0, 2, 0}.encoding());
    at += 4;
    for (u32 i = 0; i < second; ++i, at += 4) put32(m.bus, at, test::op::kAddR1One);
    put32(m.bus, at, Single{true, Width::Word, 3, 2, 0}.encoding());
    m.state().r[15] = 0x30000000;
    m.state().r[2] = kTimerCount;
}

// Every part of guest time the native and oracle paths must agree on, including timer 4's
// remaining count.
struct TimeSnapshot {
    u64 now, tickPhase, cycleTicks, tickFraction, timerRemaining;
    explicit TimeSnapshot(const EngineMachine& m)
        : now(m.timeline.now), tickPhase(m.timeline.tickPhase), cycleTicks(m.timeline.cycleTicks),
          tickFraction(m.timeline.tickFraction), timerRemaining(m.bus.timer4.remaining) {}
};

void expectSameTime(const TimeSnapshot& native, const TimeSnapshot& oracle) {
    EXPECT_EQ(native.now, oracle.now);
    EXPECT_EQ(native.tickPhase, oracle.tickPhase);
    EXPECT_EQ(native.cycleTicks, oracle.cycleTicks);
    EXPECT_EQ(native.tickFraction, oracle.tickFraction);
    EXPECT_EQ(native.timerRemaining, oracle.timerRemaining);
}

// In the legacy model a tick falls every perTick instructions, counted from phase.
struct LegacyTimeCase {
    u64 perTick;
    u64 phase;
    u32 first;   // instructions before the first device read
    u32 second;  // instructions between the two reads
};

TEST_F(CheckedMemory, DeviceReadsSeeTheLegacyTimeTheInterpreterDelivers) {
    // The phase counts instructions toward the next tick: 40 instructions from phase 15 at N 16
    // make 55, which is three ticks and phase 7.
    const LegacyTimeCase cases[] = {
        {4, 3, 2, 0},  // 2 instructions from phase 3: one tick, phase 1
        {4, 0, 5, 3}, {4, 1, 7, 6}, {1, 0, 6, 2}, {3, 2, 0, 4}, {16, 15, 40, 17}, {2, 1, 1, 1},
    };
    // Each case builds fresh twins, since the program and timeline settings differ.
    for (const LegacyTimeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "N " << c.perTick << " phase " << c.phase << " first " << c.first
                                        << " second " << c.second);
        native = std::make_unique<EngineMachine>();
        oracle = std::make_unique<EngineMachine>();
        both([&](EngineMachine& m) {
            setUpMachine(m);
            loadTimedProgram(m, c.first, c.second);
            m.timeline.instructionsPerTick = c.perTick;
            m.timeline.tickPhase = c.phase;
            m.timeline.now = 1000;
        });
        const u32 firstLoad = 0x30000000 + 4 * c.first;
        const u32 secondLoad = firstLoad + 4 + 4 * c.second;

        // The oracle stops just before each load, so atFirst and atSecond are the times that
        // load's device read must observe.
        interpret(*oracle, c.first);
        const TimeSnapshot atFirst(*oracle);
        interpret(*oracle, 1 + c.second);
        const TimeSnapshot atSecond(*oracle);
        interpret(*oracle, 1);

        // executed counts the load itself, so c.first + 1 charges c.first instructions before the
        // read.
        NativeRun run = makeRun(*native, c.first + 1);
        native->state().r[15] = firstLoad + 4;
        const u64 first = checkedLoad32(&native->bus, &run, kTimerCount);
        EXPECT_EQ(first >> 32, 0u);  // a timer read leaves the window going
        EXPECT_EQ(static_cast<u32>(first), oracle->state().r[0]);
        EXPECT_EQ(run.ticked, c.first);
        EXPECT_EQ(native->state().r[15], firstLoad + 4);
        expectSameTime(TimeSnapshot(*native), atFirst);

        // The next device access in the same window charges only what ran since.
        run.executed = c.first + 1 + c.second + 1;
        native->state().r[15] = secondLoad + 4;
        const u64 second = checkedLoad32(&native->bus, &run, kTimerCount);
        EXPECT_EQ(static_cast<u32>(second), oracle->state().r[3]);
        EXPECT_EQ(run.ticked, c.first + 1 + c.second);
        expectSameTime(TimeSnapshot(*native), atSecond);
    }
}

// fraction is the tickFraction the timeline starts with; first and second count adds, as in the
// legacy cases.
struct CycleTimeCase {
    u32 clockHz;
    bool fastBus;  // CP15 nF: FCLK instead of HCLK
    u64 fraction;  // tickFraction carried in
    u32 first;
    u32 second;
};

TEST_F(CheckedMemory, DeviceReadsSeeTheCycleTimeTheInterpreterDelivers) {
    const CycleTimeCase cases[] = {
        {12'000'000, false, 0, 5, 3},
        {33'333'333, false, 0xC0000000, 7, 1},
        {200'000'000, true, 0x7FFFFFFF, 40, 25},
        {12'000'000, false, 0x12345678, 0, 9},
        {101'250'000, true, 0xFFFFFFFF, 1, 0},
    };
    for (const CycleTimeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "clock " << c.clockHz << " first " << c.first << " second " << c.second);
        native = std::make_unique<EngineMachine>();
        oracle = std::make_unique<EngineMachine>();
        both([&](EngineMachine& m) {
            setUpMachine(m);
            loadTimedProgram(m, c.first, c.second);
            m.timeline.cycleTimed = true;
            m.timeline.tickFraction = c.fraction;
            // now and cycleTicks both start at 500, so the two counters begin in step.
            m.timeline.now = m.timeline.cycleTicks = 500;
            if (c.fastBus) {
                // Bit 30 of the control register is nF; with it set the processor clock is FCLK,
                // so fclk gets the case's rate instead of hclk.
                m.state().control |= 1u << 30;
                m.bus.clocks.fclk = c.clockHz;
            } else {
                m.bus.clocks.hclk = c.clockHz;
            }
        });
        const u32 firstLoad = 0x30000000 + 4 * c.first;
        const u32 secondLoad = firstLoad + 4 + 4 * c.second;

        interpret(*oracle, c.first);
        const TimeSnapshot atFirst(*oracle);
        interpret(*oracle, 1 + c.second);
        const TimeSnapshot atSecond(*oracle);
        interpret(*oracle, 1);

        // Adds and these loads cost one cycle each.
        NativeRun run = makeRun(*native, c.first + 1);
        // makeRun read hclk, so the fast-bus cases need the rate set here.
        run.clockHz = c.clockHz;
        native->state().r[15] = firstLoad + 4;
        const u64 first = checkedLoad32(&native->bus, &run, kTimerCount);
        EXPECT_EQ(first >> 32, 0u);  // a timer read leaves the window going
        EXPECT_EQ(static_cast<u32>(first), oracle->state().r[0]);
        EXPECT_EQ(run.cyclesTicked, c.first);
        EXPECT_EQ(native->state().r[15], firstLoad + 4);
        expectSameTime(TimeSnapshot(*native), atFirst);

        // In the cycle model the charge comes from cycles, so cycles advances together with
        // executed.
        run.executed = run.cycles = c.first + 1 + c.second + 1;
        native->state().r[15] = secondLoad + 4;
        const u64 second = checkedLoad32(&native->bus, &run, kTimerCount);
        EXPECT_EQ(static_cast<u32>(second), oracle->state().r[3]);
        EXPECT_EQ(run.cyclesTicked, c.first + 1 + c.second);
        expectSameTime(TimeSnapshot(*native), atSecond);
    }
}

TEST_F(CheckedMemory, MemoryAccessesLeaveTimeAloneUnlessTheyFaultOrReachADevice) {
    struct Case {
        const char* what;
        std::function<u64(Bus*, NativeRun*)> access;
        bool charges;
    };
    // The faulting load hits 0x60000000, which has no first-level entry; the faulting store hits
    // the user read-only section at 0x40000000.
    const std::vector<Case> cases = {
        {"SDRAM load", [](Bus* b, NativeRun* r) { return checkedLoad32(b, r, 0x30000200); }, false},
        {"SDRAM store", [](Bus* b, NativeRun* r) { return u64{checkedStore16(b, r, 0x30000200, 1)}; }, false},
        {"Steppingstone load", [](Bus* b, NativeRun* r) { return checkedLoad8(b, r, 0x10); }, false},
        {"Steppingstone store", [](Bus* b, NativeRun* r) { return u64{checkedStore32(b, r, 0x10, 1)}; }, false},
        {"device load", [](Bus* b, NativeRun* r) { return checkedLoad16(b, r, kTimerCount); }, true},
        {"device store", [](Bus* b, NativeRun* r) { return u64{checkedStore8(b, r, kPlainRegister, 1)}; }, true},
        {"faulting load", [](Bus* b, NativeRun* r) { return checkedLoad32(b, r, 0x60000000); }, true},
        {"faulting store", [](Bus* b, NativeRun* r) { return u64{checkedStore32(b, r, 0x40000000, 1)}; }, true},
    };
    enterUserModeWithTables(*native);
    // User-mode reads of the first SDRAM megabyte and the boot SRAM need
    // mappings: identity sections with full access.
    put32(native->bus, kTable + 0x000 * 4, section(0x00000000, 3));
    // Section 0x480 maps the plain register one to one, so user-mode device accesses translate.
    put32(native->bus, kTable + 0x480 * 4, section(kPlainRegister, 3));
    // Emptying the TLB keeps entries from before the table change from answering lookups.
    native->bus.mmu.emptyTlb();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh timeline for each case, so a non-charging access must leave now at 0.
        native->timeline = ExecutionTimeline{};
        native->timeline.instructionsPerTick = 2;
        const u64 remaining = native->bus.timer4.remaining;
        NativeRun run = makeRun(*native, 9);
        native->state().r[15] = kInstruction + 4;
        c.access(&native->bus, &run);
        // Clears the pending fault the faulting cases leave, so it cannot reach the next case.
        native->bus.clearPendingFault();
        // 8 instructions from phase 0 at N = 2: 4 ticks.
        EXPECT_EQ(native->timeline.now, c.charges ? 4u : 0u);
        EXPECT_EQ(run.ticked, c.charges ? 8u : 0u);
        // The timer moves only when ticks are delivered, so its count shows whether time reached
        // the devices.
        EXPECT_EQ(native->bus.timer4.remaining != remaining, c.charges);
        EXPECT_EQ(run.memoryOps, 1u);
    }
}

TEST_F(CheckedMemory, ABlockTransferChargesTimeBeforeItsFirstWordEvenInRam) {
    // executed 6 at one instruction per tick means five ticks for the instructions before this
    // one, charged before the first word even though both words are in SDRAM.
    NativeRun run = makeRun(*native, 6);
    native->timeline.instructionsPerTick = 1;
    native->state().r[15] = kInstruction + 4;
    native->state().r[8] = 0x30000600;
    const u32 exit = checkedMultiple(&native->bus, &native->cpu, &run, blockTransfer(true, 8, 0x0003, Mode::IA, false));
    EXPECT_EQ(exit, 0u);
    EXPECT_EQ(native->timeline.now, 5u);
    EXPECT_EQ(run.ticked, 5u);
    // Nothing more to charge for the same instruction.
    materializeBeforeMemory(&native->bus, &run);
    EXPECT_EQ(native->timeline.now, 5u);
}

}  // namespace
}  // namespace zelmorvant
