// Guest diagnostics: register dump, current instruction, fault context,
// exception reports, the system-call trace and the kernel address hooks.
//
// Every line that switches std::cout to hexadecimal switches it back to
// decimal before its end of line.
#include "cpu/diagnostics.h"

#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>

#include "bus/bus.h"
#include "cpu/arm920t.h"

namespace zelmorvant {

namespace {

// Process-wide report counters; they are never reset.
u32 gPrefetchAborts = 0;
u32 gDataAborts = 0;
u32 gUndefined = 0;
u32 gIrqDispatchHits = 0;
u32 gIrqCallHits = 0;
u32 gScheduleEntries = 0;

// Prints as exactly eight zero-padded hex digits through the operator below, so 0x1A comes out as
// 0000001a (upper case only if the stream already has that flag).
struct Hex8 {
    u32 value;
};

// Leaves the stream's fill and base as it found them, so later output that
// pads with setw is not silently zero-filled.
std::ostream& operator<<(std::ostream& out, Hex8 h) {
    // fill() returns the previous fill character. Width needs no restoring because setw applies
    // only to the next value written.
    const char fill = out.fill('0');
    const auto flags = out.flags();
    out << std::hex << std::setw(8) << h.value;
    out.flags(flags);
    out.fill(fill);
    return out;
}

// Bytes of a guest string read with peek8, stopping at the first byte that
// cannot be read, and (when stopAtNul) at the first NUL.
std::string peekString(const Bus& bus, u32 address, u32 maxBytes, bool stopAtNul) {
    // Used for guest strings in the system-call trace. A failed peek8 just ends the text early, so
    // a bad pointer prints a short or empty string rather than stopping the trace.
    std::string text;
    for (u32 i = 0; i < maxBytes; ++i) {
        u8 byte;
        if (!bus.peek8(address + i, byte)) break;
        if (stopAtNul && byte == 0) break;
        text.push_back(static_cast<char>(byte));
    }
    return text;
}

}  // namespace

// The header line ends with std::endl, so it is flushed; the register rows that follow end with
// '\n' only.
void ARM920T::dumpState() const {
    const ARM920TState& s = *state_;
    std::cout << "[CPU] PC: 0x" << Hex8{s.r[15]} << " SP: 0x" << Hex8{s.r[13]} << " LR: 0x" << Hex8{s.r[14]}
              << " CPSR: 0x" << Hex8{s.cpsr} << ((s.cpsr & psr::kT) ? " (Thumb)" : " (ARM)") << std::endl;
    std::cout << "  r12: 0x" << Hex8{s.r[12]} << '\n';
    // i takes 0, 4 and 8, giving rows r0-r3, r4-r7 and r8-r11; r12 is printed on its own line
    // above.
    for (u32 i = 0; i < 12; i += 4) {
        for (u32 j = i; j < i + 4; ++j) {
            std::cout << "  r" << j << ": 0x" << Hex8{s.r[j]};
        }
        std::cout << '\n';
    }
}

// Gives the address and the raw 32-bit word at r15, not a mnemonic. If peek32 cannot read r15 the
// line shows [unmapped] instead.
std::string ARM920T::disassembleCurrentARM() const {
    const u32 pc = state_->r[15];
    std::ostringstream line;
    line << "0x" << Hex8{pc} << ": ";
    u32 word;
    if (bus_.peek32(pc, word)) {
        line << Hex8{word};
    } else {
        line << "[unmapped]";
    }
    return line.str();
}

void ARM920T::logFaultContext(const char* kind, u32 pc, u32 address) const {
    // The TTB shown is the bus MMU's copy, not the CP15 state field.
    std::cout << "[FAULT CONTEXT] kind=" << kind << std::hex << " PC=0x" << pc << " address=0x" << address << " TTB=0x"
              << bus_.mmu.translationTableBase << std::dec << '\n';
    dumpState();
    // Nine words centred on the faulting instruction: for pc = 0x1002 it prints 0xFF0 to 0x1010.
    // Words that peek32 cannot read are skipped, so gaps can appear.
    const u32 first = (pc & ~3u) - 16;
    for (u32 i = 0; i < 9; ++i) {
        const u32 at = first + 4 * i;
        u32 word;
        if (bus_.peek32(at, word)) {
            std::cout << std::hex << "  code[0x" << at << "]=0x" << word << std::dec << '\n';
        }
    }
}

void ARM920T::reportPrefetchAbort(u32 address) {
    ARM920T& cpu = *this;
    // The counter is bumped on every call, printed or not. The first report is numbered #1, and
    // nothing is printed from the (limit + 1)th call on.
    const u32 before = gPrefetchAborts++;
    if (before >= diag::kPrefetchAbortReportLimit) return;
    // r15 is printed as the vector address, which holds only when this runs after the exception
    // entry has set it.
    std::cout << "[PREFETCH ABORT #" << before + 1 << "] faultPC=0x" << std::hex << address << " -> vector 0x"
              << cpu.state().r[15] << " retAddr=0x" << address + 4 << std::dec << '\n';
}

void ARM920T::reportDataAbort(u32 address) {
    ARM920T& cpu = *this;
    const u32 before = gDataAborts++;
    if (before >= diag::kDataAbortReportLimit) return;
    const ARM920TState& s = cpu.state();
    // Unlike the prefetch report, the return address is read from r14 rather than derived from the
    // faulting address.
    std::cout << "[DATA ABORT #" << before + 1 << "] faultAddr=0x" << std::hex << address << " fsr=0x" << s.faultStatus
              << " -> vector 0x" << s.r[15] << " retAddr=0x" << s.r[14] << std::dec << '\n';
}

void ARM920T::reportUndefinedInstruction(u32 instruction) {
    ARM920T& cpu = *this;
    const u32 before = gUndefined++;
    if (before >= diag::kUndefinedReportLimit) return;
    const ARM920TState& s = cpu.state();
    // r14 of undefined mode is the old r15, so r14 - 4 is the old r15 - 4.
    std::cout << "[UNDEF INSTR #" << before + 1 << "] instr=0x" << std::hex << instruction << " at 0x" << s.r[14] - 4
              << " -> vector 0x" << s.r[15] << std::dec << '\n';
}

// Printed after the SWI's exception entry, when verbose is on and the MMU is enabled.
void ARM920T::traceSystemCall(u32 instruction) {
    ARM920T& cpu = *this;
    const ARM920TState& s = cpu.state();
    const Bus& bus = cpu.bus();
    const u32* r = s.r;
    // The SWI comment field is the instruction's low 24 bits.
    const u32 comment = instruction & 0xFFFFFFu;
    // Old-ABI calls are 0x900000 + n.
    switch (comment & 0xFFFFFu) {
        case 4: {
            // The text is capped at 128 bytes, so r2 = 300 prints 128. NULs are not a stop here,
            // so binary data goes out byte for byte.
            const u32 length = r[2] < 128 ? r[2] : 128;
            std::cout << "[USERSPACE WRITE fd=" << r[0] << "] \"" << peekString(bus, r[1], length, false) << '"'
                      << '\n';
            return;
        }
        case 5:
            std::cout << "[USERSPACE OPEN r0=0x" << std::hex << r[0] << std::dec << "] \""
                      << peekString(bus, r[0], 128, true) << "\" flags=0x" << std::hex << r[1] << std::dec << '\n';
            return;
        case 11:
            std::cout << "\n>>> [USERSPACE EXECVE] \"" << peekString(bus, r[0], 64, true) << "\" <<<\n" << std::endl;
            return;
        case 54:
            std::cout << "[USERSPACE IOCTL] fd=" << r[0] << std::hex << " cmd=0x" << r[1] << " arg=0x" << r[2]
                      << std::dec << '\n';
            return;
        case 192:
            std::cout << "[USERSPACE MMAP2] addr=0x" << std::hex << r[0] << " len=0x" << r[1] << " prot=0x" << r[2]
                      << " flags=0x" << r[3] << std::dec << " fd=" << static_cast<s32>(r[4]) << " pgoff=0x" << std::hex
                      << r[5] << std::dec << '\n';
            return;
        default:
            std::cout << "[SWI] Syscall 0x" << std::hex << comment << " called from 0x" << s.r[14] - 4
                      << " -> vector 0x" << s.r[15] << " r0=0x" << r[0] << " r1=0x" << r[1] << " r2=0x" << r[2]
                      << std::dec << '\n';
            return;
    }
}

namespace diag {
// Each counter counts every report call, so past the limit these keep growing while nothing more
// is printed.
u32 prefetchAbortCount() { return gPrefetchAborts; }
u32 dataAbortCount() { return gDataAborts; }
u32 undefinedCount() { return gUndefined; }
}  // namespace diag

// Lines at fixed addresses of the cartridges' kernel build, followed while
// `verbose` is on. Memory operands go through the guest read path; a failed
// translation reads 0 and its pending fault is dropped again, so watching the
// kernel never aborts it.
void ARM920T::runAddressHooks() {
    ARM920TState& s = *state_;
    const u32* r = s.r;
    // Reads through the normal guest read path. The fault it may leave pending is cleared straight
    // away.
    auto word = [this](u32 address) {
        const u32 value = bus_.read32(address);
        bus_.clearPendingFault();
        return value;
    };
    // At most 16 bytes. A failed read yields 0 and so ends the name just as a NUL does.
    auto name = [this](u32 address) {
        std::string text;
        for (u32 i = 0; i < 16; ++i) {
            const u8 byte = bus_.read8(address + i);
            bus_.clearPendingFault();
            if (byte == 0) break;
            text.push_back(static_cast<char>(byte));
        }
        return text;
    };
    std::ostream& out = std::cout;
    // Matches only when r15 equals one of these addresses exactly; any other r15 prints nothing.
    switch (r[15]) {
        case 0xC00198C8:
            out << std::hex << "[RET_TO_USER] sp=" << r[13] << " [sp+0x3c]=" << word(r[13] + 0x3C)
                << " [sp+0x40]=" << word(r[13] + 0x40) << " cpsr=" << s.cpsr << std::dec << '\n';
            return;
        case 0xC001A538:
            // Post-increment, so hits 0 to 9 are printed and the counter keeps counting after
            // that.
            if (gIrqDispatchHits++ >= diag::kIrqHookReportLimit) return;
            out << std::hex << "[IRQ_DISPATCH] r0=" << r[0] << " r1=" << r[1] << " [r1+0]=" << word(r[1])
                << " [r1+4]=" << word(r[1] + 4) << " [r1+8]=" << word(r[1] + 8) << std::dec << '\n';
            return;
        case 0xC001A540:
            if (gIrqCallHits++ >= diag::kIrqHookReportLimit) return;
            out << std::hex << "[IRQ_CALL] r3=" << r[3] << " [r3]=" << word(r[3]) << std::dec << '\n';
            return;
        case 0xC0021BE8:
            out << std::hex << "[SWITCH_MM] new TTB=0x" << r[0] << " lr=0x" << r[14] << std::dec << '\n';
            return;
        case 0xC006FFC0: out << "[DO_EXECVE mm_alloc call]\n"; return;
        case 0xC006FFC4:
            out << std::hex << "[DO_EXECVE mm_alloc ret] mm=0x" << r[0] << " pgd=0x" << word(r[0] + 28) << std::dec
                << '\n';
            return;
        case 0xC00703AC:
            out << std::hex << "[EXEC_MMAP] r9=0x" << r[9] << " [r9+0x100]=0x" << word(r[9] + 0x100) << std::dec
                << '\n';
            return;
        case 0xC0070420:
            out << std::hex << "[PRE_SWITCH_MM] r4=0x" << r[4] << " [r4+0x1c]=0x" << word(r[4] + 0x1C) << " r5=0x"
                << r[5] << " r6=0x" << r[6] << " LR=0x" << r[14] << std::dec << '\n';
            return;
        case 0xC0124F20:
        case 0xC0125020:
            out << std::hex << "[ADC LOCK] PC=0x" << r[15] << " LR=0x" << r[14] << " r0=0x" << r[0]
                << " sem_count=" << word(r[0]) << " CPSR=0x" << s.cpsr << std::dec << '\n';
            return;
        case 0xC0125180:
            out << std::hex << "[ADC PROBE CALLED] r0=0x" << r[0] << " lr=0x" << r[14] << std::dec << '\n';
            return;
        case 0xC0147660: {
            // n is zero-based, so the dump below happens on the 53rd entry.
            const u32 n = gScheduleEntries++;
            out << "[SCHEDULE_ENTRY #" << n << std::hex << "] LR=0x" << r[14] << " SP=0x" << r[13] << " CPSR=0x"
                << s.cpsr << std::dec << '\n';
            if (n == 52) {
                out << "--- [STACK DUMP at SCHEDULE_ENTRY #52] ---\n";
                // Keeps r13 + 4 * i for i below 40 from wrapping: 0xFFFFFF5F + 160 is exactly
                // 0xFFFFFFFF.
                if (r[13] <= 0xFFFFFF5Fu) {
                    for (u32 i = 0; i < 40; ++i) {
                        const u32 at = r[13] + 4 * i;
                        out << std::hex << "  [0x" << at << "] = 0x" << word(at) << std::dec << '\n';
                    }
                }
            }
            return;
        }
        case 0xC0147AE4:
            out << "[SCHEDULE_SWITCH] next='" << name(r[10] + 420) << "' (0x" << std::hex << r[10] << std::dec
                << ") prev='" << name(r[8] + 420) << "' (0x" << std::hex << r[8] << std::dec << ")\n";
            return;
        case 0xC0019844:
            out << std::hex << "[SWITCH_TO] r1=" << r[1] << " r2=" << r[2] << std::dec << '\n';
            // Offsets 0 to 40 inclusive, which is eleven words.
            for (u32 offset = 0; offset <= 40; offset += 4) {
                out << std::hex << "  [r2 + " << offset << "] = 0x" << word(r[2] + offset) << std::dec << '\n';
            }
            return;
        default: return;
    }
}

}  // namespace zelmorvant
