// Guest diagnostic lines on small machine states: exact text and stream.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "bus/bus.h"
#include "cpu/arm920t.h"
#include "cpu/diagnostics.h"

namespace zelmorvant {
namespace {

using namespace std::string_literals;

// Only enableMmu uses this first-level table address; it lies inside SDRAM, so put32 can reach it.
constexpr u32 kTtb = 0x30100000;

class DiagnosticsTest : public ::testing::Test {
protected:
    Bus bus;
    ARM920T cpu{bus};
    // Members are initialised in declaration order, so cpu already exists when this reference
    // binds to its state.
    ARM920TState& s = cpu.state();

    // The offset from the SDRAM base assumes the physical address lies in SDRAM; values are copied
    // in host byte order.
    void put32(u32 physical, u32 value) { std::memcpy(bus.sdram() + (physical - Bus::kSdramBase), &value, 4); }
    void putBytes(u32 physical, const char* bytes, std::size_t n) {
        std::memcpy(bus.sdram() + (physical - Bus::kSdramBase), bytes, n);
    }
    // Tables: boot SRAM at 0, SDRAM at 0x30000000 (user accessible); the rest
    // of the address space falls back to the fixed map.
    void enableMmu() {
        // The low bits 0x12 make a section entry and bits 11:10 = 3 grant user read/write. Entry 0
        // maps the first megabyte, the boot SRAM, to itself.
        put32(kTtb, 0x00000C12);
        // This identity-maps the 32 MB at 0x30000000. Example: mb 0x300 writes 0x30000C12 at kTtb
        // + 0xC00.
        for (u32 mb = 0x300; mb < 0x320; ++mb) put32(kTtb + mb * 4, mb << 20 | 0xC12);
        s.r[0] = kTtb;
        // executeCP15 runs the transfer without a fetch, so the PC plays no part. The table base
        // (c2) must be written before control (c1) turns the MMU on with 0x71.
        cpu.executeCP15(0xEE020F10);
        s.r[0] = 0x71;
        cpu.executeCP15(0xEE010F10);
    }
    // Runs one ARM instruction placed at physical `physical`, fetched from `virt`.
    std::string runCaptured(u32 physical, u32 virt, u32 instruction) {
        put32(physical, instruction);
        s.r[15] = virt;
        testing::internal::CaptureStdout();
        cpu.step(0);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(DiagnosticsTest, RegisterDumpAndCurrentInstruction) {
    // Each register gets a distinct pattern. For example, r13 = 0xD00D and r14 = 0xE00E, which the
    // dump shows as SP and LR.
    for (u32 i = 0; i < 16; ++i) s.r[i] = 0x1000 * i + i;
    s.r[15] = 0x30000000;
    // Bit 5 (T) is set, which is why the dump reports Thumb.
    s.cpsr = 0x600000F3;
    put32(0x30000000, 0xE1A00000);
    testing::internal::CaptureStdout();
    cpu.dumpState();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[CPU] PC: 0x30000000 SP: 0x0000d00d LR: 0x0000e00e CPSR: 0x600000f3 (Thumb)\n"
              "  r12: 0x0000c00c\n"
              "  r0: 0x00000000  r1: 0x00001001  r2: 0x00002002  r3: 0x00003003\n"
              "  r4: 0x00004004  r5: 0x00005005  r6: 0x00006006  r7: 0x00007007\n"
              "  r8: 0x00008008  r9: 0x00009009  r10: 0x0000a00a  r11: 0x0000b00b\n");
    // The current-instruction text is just the PC and the raw word.
    EXPECT_EQ(cpu.disassembleCurrentARM(), "0x30000000: e1a00000");

    // The dump leaves the console stream's fill and base alone for later lines.
    EXPECT_EQ(std::cout.fill(), ' ');
    EXPECT_FALSE(std::cout.flags() & std::ios::hex);

    // 0x70000000 has no table entry, so the lookup reports it as unmapped.
    enableMmu();
    s.r[15] = 0x70000004;
    EXPECT_EQ(cpu.disassembleCurrentARM(), "0x70000004: [unmapped]");
    // The diagnostic lookup must not leave a pending fault behind for the next guest access.
    EXPECT_EQ(bus.pendingFaultStatus, 0u);
}

TEST_F(DiagnosticsTest, FaultContextListsOnlyReadableCode) {
    enableMmu();
    // Writing one byte per word makes each word read back as just that byte, 0xA0 to 0xA7.
    for (u32 i = 0; i < 8; ++i) bus.bootSram()[i * 4] = static_cast<u8>(0xA0 + i);
    s.r[15] = 0xC;
    s.cpsr = 0xD3;
    for (u32 i = 0; i < 15; ++i) s.r[i] = 0;
    testing::internal::CaptureStdout();
    // For fault PC 8 the expected listing runs from 0x0 to 0x18 and contains no other addresses.
    cpu.logFaultContext("undefined", 8, 0xE7F000F0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[FAULT CONTEXT] kind=undefined PC=0x8 address=0xe7f000f0 TTB=0x30100000\n"
              "[CPU] PC: 0x0000000c SP: 0x00000000 LR: 0x00000000 CPSR: 0x000000d3 (ARM)\n"
              "  r12: 0x00000000\n"
              "  r0: 0x00000000  r1: 0x00000000  r2: 0x00000000  r3: 0x00000000\n"
              "  r4: 0x00000000  r5: 0x00000000  r6: 0x00000000  r7: 0x00000000\n"
              "  r8: 0x00000000  r9: 0x00000000  r10: 0x00000000  r11: 0x00000000\n"
              "  code[0x0]=0xa0\n"
              "  code[0x4]=0xa1\n"
              "  code[0x8]=0xa2\n"
              "  code[0xc]=0xa3\n"
              "  code[0x10]=0xa4\n"
              "  code[0x14]=0xa5\n"
              "  code[0x18]=0xa6\n");
}

TEST_F(DiagnosticsTest, DataAbortReportsFollowTheirSwitchesAndLimit) {
    enableMmu();
    // This address is unmapped, so the load data-aborts.
    s.r[1] = 0x70000000;
    const u32 load = 0xE5910000;  // LDR r0, [r1]

    // faultLog alone: the fault context, no report line.
    cpu.faultLog = true;
    std::string out = runCaptured(0x30000000, 0x30000000, load);
    // rfind with position 0 checks that the output starts with the context line.
    EXPECT_EQ(out.rfind("[FAULT CONTEXT] kind=data PC=0x30000000 address=0x70000000 TTB=0x30100000\n", 0), 0u);
    EXPECT_EQ(out.find("[DATA ABORT #"), std::string::npos);
    cpu.faultLog = false;

    // verbose: one line per abort until fifty have been reported.
    cpu.verbose = true;
    // The abort counter is process-wide, so the loop starts from whatever earlier tests left and
    // numbers each line from there.
    while (diag::dataAbortCount() < diag::kDataAbortReportLimit) {
        const u32 n = diag::dataAbortCount() + 1;
        // Each abort leaves Abort mode, so Supervisor is restored before the next load.
        cpu.switchMode(mode::kSupervisor);
        out = runCaptured(0x30000000, 0x30000000, load);
        // The expected line has fsr 0x5, the abort vector 0x10 and a return address of instruction
        // + 8.
        EXPECT_EQ(out, "[DATA ABORT #" + std::to_string(n) +
                           "] faultAddr=0x70000000 fsr=0x5 -> vector 0x10 retAddr=0x30000008\n");
    }
    const u32 before = diag::dataAbortCount();
    cpu.switchMode(mode::kSupervisor);
    // Past the limit nothing is printed, yet the counter still advances and the step still reports
    // DataAbort.
    EXPECT_EQ(runCaptured(0x30000000, 0x30000000, load), "");
    EXPECT_EQ(diag::dataAbortCount(), before + 1);
    EXPECT_EQ(cpu.stepEvent, StepEvent::DataAbort);
}

TEST_F(DiagnosticsTest, UndefinedAndPrefetchReports) {
    enableMmu();
    cpu.verbose = true;
    // Both reports are guarded because their global counters may already be spent by earlier tests
    // in the same process.
    if (diag::undefinedCount() < diag::kUndefinedReportLimit) {
        const u32 n = diag::undefinedCount() + 1;
        const std::string out = runCaptured(0x30000000, 0x30000000, 0xEE000500);
        // The ARM decoder's own line goes to standard error; this one to standard output.
        EXPECT_EQ(out, "[UNDEF INSTR #" + std::to_string(n) + "] instr=0xee000500 at 0x30000000 -> vector 0x4\n");
    }
    if (diag::prefetchAbortCount() < diag::kPrefetchAbortReportLimit) {
        const u32 n = diag::prefetchAbortCount() + 1;
        cpu.switchMode(mode::kSupervisor);
        // The PC itself is unmapped, so the fetch aborts; the expected return address is faultPC +
        // 4.
        s.r[15] = 0x70000000;
        testing::internal::CaptureStdout();
        cpu.step(0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "[PREFETCH ABORT #" + std::to_string(n) + "] faultPC=0x70000000 -> vector 0xc retAddr=0x70000004\n");
    }
}

TEST_F(DiagnosticsTest, SystemCallTrace) {
    enableMmu();
    cpu.verbose = true;
    // The embedded NUL must appear in the WRITE trace, since the length comes from r2 and not from
    // a terminator.
    putBytes(0x30002000, "a\0b", 3);
    putBytes(0x30002100, "/bin/sh\0", 8);
    // This is the last mapped SDRAM byte, so a 4-byte write trace stops after it.
    putBytes(0x31FFFFFF, "z", 1);
    struct Case {
        u32 swi;
        u32 r[6];
        std::string line;
    };
    // The expected lines pair 0x900000 plus 4, 5, 0xB, 0x36 and 0xC0 with write, open, execve,
    // ioctl and mmap2. SWI 0x14 falls to the generic [SWI] line.
    const Case cases[] = {
        {0xEF900004, {1, 0x30002000, 3, 0, 0, 0}, "[USERSPACE WRITE fd=1] \"a\0b\"\n"s},
        {0xEF900004, {1, 0x30002000, 0, 0, 0, 0}, "[USERSPACE WRITE fd=1] \"\"\n"},
        {0xEF900004, {2, 0x31FFFFFF, 4, 0, 0, 0}, "[USERSPACE WRITE fd=2] \"z\"\n"},  // stops at the unreadable byte
        {0xEF900005, {0x30002100, 0x241, 0, 0, 0, 0}, "[USERSPACE OPEN r0=0x30002100] \"/bin/sh\" flags=0x241\n"},
        {0xEF90000B, {0x30002100, 0, 0, 0, 0, 0}, "\n>>> [USERSPACE EXECVE] \"/bin/sh\" <<<\n\n"},
        {0xEF900036, {3, 0x5401, 0x7FFF, 0, 0, 0}, "[USERSPACE IOCTL] fd=3 cmd=0x5401 arg=0x7fff\n"},
        {0xEF9000C0,
         {0, 0x1000, 3, 0x22, 0xFFFFFFFF, 0x10},
         "[USERSPACE MMAP2] addr=0x0 len=0x1000 prot=0x3 flags=0x22 fd=-1 pgoff=0x10\n"},
        {0xEF000014,
         {7, 8, 9, 0, 0, 0},
         "[SWI] Syscall 0x14 called from 0x30000000 -> vector 0x8 r0=0x7 r1=0x8 r2=0x9\n"},
    };
    for (const Case& c : cases) {
        // User mode with a plain 0x10 CPSR is set before every case because each SWI enters
        // Supervisor.
        cpu.switchMode(mode::kUser);
        s.cpsr = 0x10;
        for (int i = 0; i < 6; ++i) s.r[i] = c.r[i];
        const std::string out = runCaptured(0x30000000, 0x30000000, c.swi);
        EXPECT_EQ(out, c.line) << std::hex << c.swi;
    }
    // Without the MMU nothing is traced.
    s.r[0] = 0x70;
    // 0x70 clears bit 0, so the MMU is off and the same ioctl SWI prints nothing.
    cpu.executeCP15(0xEE010F10);
    EXPECT_EQ(runCaptured(0x30000000, 0x30000000, 0xEF900036), "");
}

TEST_F(DiagnosticsTest, KernelAddressHooksReadThroughTheGuestPath) {
    enableMmu();
    cpu.verbose = true;
    // SDRAM appears at 0xC0000000 through the fixed map.
    s.r[0] = 0x30001000;
    s.r[14] = 0xC0021000;
    // The hook fires on the fetch address 0xC0021BE8, which reaches physical 0x30021BE8. It
    // reports r0 as the new table base, along with lr.
    EXPECT_EQ(runCaptured(0x30021BE8, 0xC0021BE8, 0xE1A00000), "[SWITCH_MM] new TTB=0x30001000 lr=0xc0021000\n");

    // An unreadable operand reads 0 and does not abort the instruction.
    s.r[13] = 0x70000000;
    s.cpsr = 0xD3;
    EXPECT_EQ(runCaptured(0x300198C8, 0xC00198C8, 0xE1A00000),
              "[RET_TO_USER] sp=70000000 [sp+0x3c]=0 [sp+0x40]=0 cpsr=d3\n");
    EXPECT_EQ(cpu.stepEvent, StepEvent::None);
    EXPECT_EQ(bus.pendingFaultStatus, 0u);
    EXPECT_EQ(s.r[15], 0xC00198CCu);

    // The names sit 420 bytes past each pointer and are read through the guest's kernel addresses.
    putBytes(0x30003000 + 420, "init\0", 5);
    // Written with no NUL and still expected in full, 16 characters.
    putBytes(0x30004000 + 420, "swapper-longname", 16);
    // r10 supplies the next pointer and r8 the previous one.
    s.r[10] = 0xC0003000;
    s.r[8] = 0xC0004000;
    EXPECT_EQ(runCaptured(0x30147AE4, 0xC0147AE4, 0xE1A00000),
              "[SCHEDULE_SWITCH] next='init' (0xc0003000) prev='swapper-longname' (0xc0004000)\n");

    // With verbose off, the hook that printed earlier stays silent.
    cpu.verbose = false;
    EXPECT_EQ(runCaptured(0x30021BE8, 0xC0021BE8, 0xE1A00000), "");
}

TEST_F(DiagnosticsTest, CountedHooksAndTheScheduleStackDump) {
    enableMmu();
    cpu.verbose = true;
    // IRQ_CALL prints its first ten hits only (this test is its only user).
    s.r[3] = 0xC0005000;
    // [r3] reads through 0xC0005000, which resolves to this physical word.
    put32(0x30005000, 0xC0123456);
    std::string all;
    // Twelve hits yield exactly ten lines.
    for (int i = 0; i < 12; ++i) all += runCaptured(0x3001A540, 0xC001A540, 0xE1A00000);
    std::string ten;
    for (int i = 0; i < 10; ++i) ten += "[IRQ_CALL] r3=c0005000 [r3]=c0123456\n";
    EXPECT_EQ(all, ten);

    // SCHEDULE_ENTRY numbers its hits from 0; hit 52 adds 40 stack words.
    s.r[13] = 0xC0006000;
    s.r[14] = 0xC0001234;
    // The stack holds 40 distinct words, 0x100 to 0x127, so the dump's order and range can be
    // checked.
    for (u32 i = 0; i < 40; ++i) put32(0x30006000 + 4 * i, 0x100 + i);
    std::string out;
    // Runs hits #0 to #52. Only the first and the last outputs are checked, and only hit 52 adds
    // the stack dump.
    for (int i = 0; i <= 52; ++i) {
        s.cpsr = 0x600000D3;
        out = runCaptured(0x30147660, 0xC0147660, 0xE1A00000);
        if (i == 0) {
            EXPECT_EQ(out, "[SCHEDULE_ENTRY #0] LR=0xc0001234 SP=0xc0006000 CPSR=0x600000d3\n");
        }
    }
    std::string expected = "[SCHEDULE_ENTRY #52] LR=0xc0001234 SP=0xc0006000 CPSR=0x600000d3\n"
                           "--- [STACK DUMP at SCHEDULE_ENTRY #52] ---\n";
    for (u32 i = 0; i < 40; ++i) {
        char line[64];
        // Each expected dump line pairs a stack address with the word stored there, both in
        // lowercase hex.
        std::snprintf(line, sizeof line, "  [0x%x] = 0x%x\n", 0xC0006000 + 4 * i, 0x100 + i);
        expected += line;
    }
    EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace zelmorvant
