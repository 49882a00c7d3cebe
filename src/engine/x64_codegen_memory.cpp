// Single loads and stores (with inline SDRAM paths) and block transfers of
// generated code.

#include <bit>

#include "bus/bus.h"
#include "cpu/arm920t.h"
#include "engine/x64_codegen_emitter.h"

namespace zelmorvant::native_codegen {

using namespace asmjit;
namespace off = offsets;

namespace {

// The updated base survives the call-out in ebp: CPSR is written back before
// every memory record and reloaded after it.
const x86::Gp kUpdatedBase = x86::ebp;

constexpr u32 kTagMatchMask = Arm920TMmu::kTagValid | Arm920TMmu::kTagPageMask;

const void* loadFunction(u32 size) {
    if (size == 1) return reinterpret_cast<const void*>(&checkedLoad8);
    if (size == 2) return reinterpret_cast<const void*>(&checkedLoad16);
    return reinterpret_cast<const void*>(&checkedLoad32);
}

const void* storeFunction(u32 size) {
    if (size == 1) return reinterpret_cast<const void*>(&checkedStore8);
    if (size == 2) return reinterpret_cast<const void*>(&checkedStore16);
    return reinterpret_cast<const void*>(&checkedStore32);
}

}  // namespace

void BlockEmitter::emitCall(const void* function) {
    a_.mov(x86::rax, reinterpret_cast<u64>(function));
    a_.call(x86::rax);
}

void BlockEmitter::countMemoryAccess(bool inlineLoad) {
    // The legacy model leaves the cycle registers free: the counts stay in
    // them for the whole window and the bridge adds them to the run at its end.
    if (cycleModel_) {
        a_.inc(x86::dword_ptr(kRun, off::kRunMemoryOps));
        if (inlineLoad) a_.inc(x86::dword_ptr(kRun, off::kRunInlineLoads));
    } else {
        a_.inc(kMemoryOpsCount);
        if (inlineLoad) a_.inc(kInlineLoadsCount);
    }
}

void BlockEmitter::emitLeaveWithEax() { a_.jmp(x86::qword_ptr(kRun, off::kRunExitAddress)); }

// `executed` (and the cycle counters) exact for the current instruction,
// and the PC naming the next ARM instruction, before any call-out.
void BlockEmitter::emitExactCounts(u32 position) {
    a_.lea(x86::eax, x86::ptr(kExecuted.r64(), static_cast<int>(position)));
    a_.mov(x86::dword_ptr(kRun, off::kRunExecuted), x86::eax);
    if (cycleModel_) {
        a_.mov(x86::dword_ptr(kRun, off::kRunCycles), kCycles);
        a_.mov(x86::dword_ptr(kRun, off::kRunCurrentCycles), kCurrentCycles);
    }
}

// The virtual address in r8d becomes the physical one: through the TLB when
// the MMU is on (a miss, or a user-mode access the 1 KiB subpage's AP refuses,
// jumps to `checked`: reads need AP 2 or 3, writes AP 3). Uses eax, ecx and
// edx only, so that the register slots stay live.
void BlockEmitter::emitTranslate(bool write, const Label& checked) {
    // The MMU switch and user mode are part of the block's cache key (CP15
    // c1 and the mode), so the code is only ever run in the state it is
    // compiled in: both are decided here, not at run time.
    if (!*machine_.mmuEnabled) return;

    // TLB: entry (va >> 12) & 2047 in rax, its tag in ecx; a hit has the
    // valid bit and the page number of va.
    a_.mov(x86::edx, x86::r8d);
    a_.shr(x86::edx, 12);
    a_.and_(x86::edx, Arm920TMmu::kTlbIndexMask);
    a_.mov(x86::rax, reinterpret_cast<u64>(machine_.tlb));
    a_.lea(x86::rax, x86::ptr(x86::rax, x86::rdx, 3));
    a_.mov(x86::ecx, x86::dword_ptr(x86::rax));
    a_.mov(x86::edx, x86::r8d);
    a_.shr(x86::edx, 12);
    a_.or_(x86::edx, Arm920TMmu::kTagValid);
    a_.xor_(x86::edx, x86::ecx);
    a_.test(x86::edx, kTagMatchMask);
    a_.jnz(checked);
    if (*machine_.mmuUserMode) {
        a_.mov(x86::edx, x86::r8d);
        a_.shr(x86::edx, 9);
        a_.and_(x86::edx, 6);
        a_.add(x86::edx, Arm920TMmu::kTagApShift + 1);
        a_.bt(x86::ecx, x86::edx);
        a_.jnc(checked);
        if (write) {
            a_.dec(x86::edx);
            a_.bt(x86::ecx, x86::edx);
            a_.jnc(checked);
        }
    }
    a_.mov(x86::eax, x86::dword_ptr(x86::rax, 4));
    a_.and_(x86::r8d, 0xFFF);
    a_.or_(x86::r8d, x86::eax);
}

// Inline load of the virtual address in r9d (word loads: r8d aligned down).
// Jumps to `checked` when the access needs the call-out; otherwise leaves the
// (rotated) value in eax and jumps to `done`.
void BlockEmitter::emitInlineLoad(const translation::MemoryOperation& m, u32 size, const Label& checked,
                                  const Label& done) {
    Label notSdram = a_.newLabel();
    Label loaded = a_.newLabel();

    a_.mov(x86::r8d, kAddress);
    // Words are read aligned and rotated below; an odd halfword reads its two
    // bytes as the bus's unaligned RAM path does.
    if (size == 4) a_.and_(x86::r8d, ~3u);
    emitTranslate(false, checked);

    // SDRAM, the access wholly inside.
    a_.lea(x86::eax, x86::ptr(x86::r8, -static_cast<int>(Bus::kSdramBase)));
    a_.cmp(x86::eax, Bus::kSdramSize - size + 1);
    a_.jae(notSdram);
    a_.mov(x86::rdx, reinterpret_cast<u64>(machine_.sdram));
    if (size == 1) {
        a_.movzx(x86::eax, x86::byte_ptr(x86::rdx, x86::rax));
    } else if (size == 2) {
        a_.movzx(x86::eax, x86::word_ptr(x86::rdx, x86::rax));
    } else {
        a_.mov(x86::eax, x86::dword_ptr(x86::rdx, x86::rax));
    }
    a_.jmp(loaded);

    a_.bind(notSdram);
    // The Steppingstone, the access wholly inside.
    a_.cmp(x86::r8d, Bus::kBootSramSize - size + 1);
    a_.jae(checked);
    a_.mov(x86::rdx, reinterpret_cast<u64>(machine_.bootSram));
    if (size == 1) {
        a_.movzx(x86::eax, x86::byte_ptr(x86::rdx, x86::r8));
    } else if (size == 2) {
        a_.movzx(x86::eax, x86::word_ptr(x86::rdx, x86::r8));
    } else {
        a_.mov(x86::eax, x86::dword_ptr(x86::rdx, x86::r8));
    }

    a_.bind(loaded);
    countMemoryAccess(true);
    if (size == 4) {
        // Unaligned words rotate like the processor's LDR.
        a_.test(kAddress, 3);
        a_.jz(done);
        a_.mov(x86::ecx, kAddress);
        a_.and_(x86::ecx, 3);
        a_.shl(x86::ecx, 3);
        a_.ror(x86::eax, x86::cl);
    }
    a_.jmp(done);
}

// Stores the call-out must see, for `words` SDRAM words from offset eax
// (physical r8d): any of them a code word (one bit per SDRAM word after the
// boot SRAM's; 64 bits from the first word's 32-bit group hold up to 16), or
// a store that starts inside the captured frame; a span of more bytes than
// one access counts as starting there when any of it lies inside. Uses ecx, edx.
void BlockEmitter::emitStoreWatch(u32 words, u32 span, const Label& checked) {
    Bus& bus = *machine_.bus;
    a_.mov(x86::ecx, x86::eax);
    a_.shr(x86::ecx, 7);
    a_.mov(x86::rdx, reinterpret_cast<u64>(bus.codeWordMarks.get() + Bus::kBootSramSize / 4 / 32));
    a_.mov(x86::rdx, x86::qword_ptr(x86::rdx, x86::rcx, 2));
    a_.mov(x86::ecx, x86::eax);
    a_.shr(x86::ecx, 2);
    a_.and_(x86::ecx, 31);
    a_.shr(x86::rdx, x86::cl);
    a_.test(x86::edx, (1u << words) - 1);
    a_.jnz(checked);
    a_.mov(x86::rdx, reinterpret_cast<u64>(&bus.frameCaptureBase));
    a_.lea(x86::ecx, x86::ptr(x86::r8, static_cast<int>(span)));
    a_.sub(x86::ecx, x86::dword_ptr(x86::rdx));
    a_.mov(x86::rdx, reinterpret_cast<u64>(&bus.frameCaptureBytes));
    a_.mov(x86::edx, x86::dword_ptr(x86::rdx));
    if (span != 0) a_.add(x86::edx, span);
    a_.cmp(x86::ecx, x86::edx);
    a_.jb(checked);
}

// Inline store of the guest register m.data to the virtual address in r9d.
// Jumps to `checked` when the store needs the call-out: a TLB miss or refused
// write, anything but SDRAM, an odd halfword, a word some cached block was
// built from (its page version must move, and the window may have to end), or
// a store into the captured frame. Otherwise stores, counts the access and
// falls through. Uses eax, ecx, edx and r8.
void BlockEmitter::emitInlineStore(const translation::MemoryOperation& m, u32 size, const Label& checked) {
    a_.mov(x86::r8d, kAddress);
    // Words are stored aligned, as STR does; an odd halfword may straddle two
    // words and is left to the call-out.
    if (size == 4) a_.and_(x86::r8d, ~3u);
    if (size == 2) {
        a_.test(x86::r8d, 1);
        a_.jnz(checked);
    }
    emitTranslate(true, checked);

    // SDRAM, the store wholly inside: eax = offset.
    a_.lea(x86::eax, x86::ptr(x86::r8, -static_cast<int>(Bus::kSdramBase)));
    a_.cmp(x86::eax, Bus::kSdramSize - size + 1);
    a_.jae(checked);
    // Natural alignment keeps the store within one word.
    emitStoreWatch(1, 0, checked);

    a_.mov(x86::rdx, reinterpret_cast<u64>(machine_.sdram));
    readGuest(x86::ecx, m.data);
    if (size == 1) {
        a_.mov(x86::byte_ptr(x86::rdx, x86::rax), x86::cl);
    } else if (size == 2) {
        a_.mov(x86::word_ptr(x86::rdx, x86::rax), x86::cx);
    } else {
        a_.mov(x86::dword_ptr(x86::rdx, x86::rax), x86::ecx);
    }
    countMemoryAccess(false);
}

// The register slots stay live across a single load or store: its inline
// path uses none of them, and only the call-out path writes the dirty ones
// back before the call (the call-out, an abort or a device exit needs the
// state exact) and loads them all again after it. CPSR was written back
// before the instruction, since ebp takes the updated base.
void BlockEmitter::emitMemory(const translation::Instruction& in, u32 position) {
    using namespace translation;
    const MemoryOperation& m = in.memory;
    const u32 size = m.byte ? 1 : m.halfword ? 2 : 4;

    const bool thumb = block_.thumb != 0;
    emitExactCounts(position);
    // During the call-outs the PC is where the interpreter has it while the
    // instruction runs: the next instruction (ARM + 4, Thumb + 2).
    a_.mov(x86::dword_ptr(kState, off::kStatePc), in.address + in.size);

    // Base in eax, offset in edx. PC as a base: ARM + 8; Thumb's PC-relative
    // load uses (+ 4) word-aligned.
    if (m.base == 15) {
        a_.mov(x86::eax, thumb ? (in.address + 4) & ~3u : in.address + 8);
    } else {
        readGuest(x86::eax, m.base);
    }
    if (m.registerOffset) {
        if (m.offsetRegister == 15) {
            ok_ = false;
            return;
        }
        readGuest(x86::edx, m.offsetRegister);
        const u32 n = m.shiftAmount;
        switch (m.shiftType) {
            case kShiftLsl:
                if (n >= 32) {
                    a_.xor_(x86::edx, x86::edx);
                } else if (n) {
                    a_.shl(x86::edx, n);
                }
                break;
            case kShiftLsr:
                if (n == 0 || n >= 32) {
                    a_.xor_(x86::edx, x86::edx);
                } else {
                    a_.shr(x86::edx, n);
                }
                break;
            case kShiftAsr: a_.sar(x86::edx, (n == 0 || n > 31) ? 31 : n); break;
            case kShiftRor:
                if (n & 31) a_.ror(x86::edx, n & 31);
                break;
            case kShiftRrx:
                a_.bt(x86::dword_ptr(kState, off::kStateCpsr), 29);
                a_.rcr(x86::edx, 1);
                break;
            default: ok_ = false; return;
        }
        a_.mov(kUpdatedBase, x86::eax);
        if (m.add) {
            a_.add(kUpdatedBase, x86::edx);
        } else {
            a_.sub(kUpdatedBase, x86::edx);
        }
    } else {
        // An immediate offset (at most 4095) fits a displacement.
        const int offset = m.add ? static_cast<int>(m.offset) : -static_cast<int>(m.offset);
        a_.lea(kUpdatedBase, x86::ptr(x86::rax, offset));
    }
    a_.mov(kAddress, m.preIndex ? kUpdatedBase : x86::eax);

    Label abort = a_.newLabel();
    Label finish = a_.newLabel();
    // After a call-out that lets the block go on: the slots again.
    Label reload = a_.newLabel();
    // Thumb's SP-relative words use the address as it is; only an unaligned
    // SP (never seen in compiled code) needs the separate path.
    const bool stackWord = thumb && m.base == 13 && !m.registerOffset && size == 4;
    Label unalignedStack = a_.newLabel();
    if (stackWord) {
        a_.test(kAddress, 3);
        a_.jnz(unalignedStack);
    }
    const auto extend = [&] {
        if (m.signedLoad) {
            if (size == 1) {
                a_.movsx(x86::eax, x86::al);
            } else if (size == 2) {
                a_.movsx(x86::eax, x86::ax);
            }
        } else if (size == 1) {
            a_.movzx(x86::eax, x86::al);
        } else if (size == 2) {
            a_.movzx(x86::eax, x86::ax);
        }
    };
    const Label& pcExit = m.base == 13 ? returnExit() : exitLabel_;
    if (m.load) {
        Label checked = a_.newLabel();
        Label done = a_.newLabel();
        emitInlineLoad(m, size, checked, done);

        a_.bind(checked);
        spillSlots();
        a_.mov(x86::edx, kAddress);
        a_.mov(x86::rdi, reinterpret_cast<u64>(machine_.bus));
        a_.mov(x86::rsi, kRun);
        emitCall(loadFunction(size));
        a_.mov(x86::rcx, x86::rax);
        a_.shr(x86::rcx, 32);
        a_.test(x86::ecx, 1);
        a_.jnz(abort);
        a_.mov(x86::r8d, x86::ecx);
        extend();
        if (m.writeback) a_.mov(guestReg(m.base), kUpdatedBase);
        if (m.data == 15) {
            // LDR PC: an indirect branch; the block ends here (after a device
            // access through the exit code, with the new PC already stored).
            // The slots were written back before the instruction.
            emitInterworkingPc();
            a_.test(x86::r8d, x86::r8d);
            a_.jz(pcExit);
            a_.mov(x86::eax, x86::r8d);
            emitLeaveWithEax();
        } else {
            a_.mov(guestReg(m.data), x86::eax);
            a_.test(x86::r8d, x86::r8d);
            a_.jz(reload);
            a_.mov(x86::eax, x86::r8d);
            emitLeaveWithEax();
        }

        a_.bind(done);
        extend();
        if (m.writeback) writeGuest(m.base, kUpdatedBase);
        if (m.data == 15) {
            emitInterworkingPc();
            a_.jmp(pcExit);
        } else {
            writeGuest(m.data, x86::eax);
            a_.jmp(finish);
        }
    } else {
        Label checked = a_.newLabel();
        emitInlineStore(m, size, checked);
        if (m.writeback) writeGuest(m.base, kUpdatedBase);
        a_.jmp(finish);

        a_.bind(checked);
        readGuest(x86::ecx, m.data);
        spillSlots();
        a_.mov(x86::edx, kAddress);
        a_.mov(x86::rdi, reinterpret_cast<u64>(machine_.bus));
        a_.mov(x86::rsi, kRun);
        emitCall(storeFunction(size));
        a_.test(x86::eax, 1);
        a_.jnz(abort);
        if (m.writeback) a_.mov(guestReg(m.base), kUpdatedBase);
        a_.test(x86::eax, x86::eax);
        a_.jz(reload);
        emitLeaveWithEax();
    }

    if (stackWord) {
        a_.bind(unalignedStack);
        emitUnalignedStackWord(in, abort, reload);
    }

    // A data abort: the processor takes it; Rd and the base stay as they were.
    a_.bind(abort);
    a_.mov(x86::rdi, reinterpret_cast<u64>(machine_.cpu));
    emitCall(reinterpret_cast<const void*>(&checkedAbort));
    a_.mov(x86::eax, native_exit::kDataAbort);
    emitLeaveWithEax();

    a_.bind(reload);
    reloadSlots();
    a_.bind(finish);
    // ebp was reused for the base.
    cpsrLoaded_ = false;
}

// Thumb LDR/STR Rd, [SP, #imm] at an unaligned address (in r9d): the word at
// the address itself, through the call-outs that do not align or rotate.
void BlockEmitter::emitUnalignedStackWord(const translation::Instruction& in, const Label& abort, const Label& reload) {
    const translation::MemoryOperation& m = in.memory;
    if (!m.load) readGuest(x86::ecx, m.data);
    spillSlots();
    a_.mov(x86::edx, kAddress);
    a_.mov(x86::rdi, reinterpret_cast<u64>(machine_.bus));
    a_.mov(x86::rsi, kRun);
    if (m.load) {
        emitCall(reinterpret_cast<const void*>(&checkedLoad32Unaligned));
        a_.mov(x86::rcx, x86::rax);
        a_.shr(x86::rcx, 32);
        a_.test(x86::ecx, 1);
        a_.jnz(abort);
        a_.mov(guestReg(m.data), x86::eax);
        a_.mov(x86::eax, x86::ecx);
    } else {
        emitCall(reinterpret_cast<const void*>(&checkedStore32Unaligned));
        a_.test(x86::eax, 1);
        a_.jnz(abort);
    }
    a_.test(x86::eax, x86::eax);
    a_.jz(reload);
    emitLeaveWithEax();
}

// Inline LDM/STM, ARM and Thumb (PUSH and POP above all), when every word lies in one 1 KiB
// subpage of SDRAM reached through a TLB hit with the needed permission, and,
// for stores, no word is code and none starts in the captured frame. RAM
// words reach no device, so time is left to the window's end. Jumps to
// `done` after the transfer, to `checked` for the call-out.
void BlockEmitter::emitInlineBlockTransfer(const translation::Instruction& in, const Label& checked,
                                           const Label& done) {
    const u32 list = in.registerList;
    const u32 count = static_cast<u32>(std::popcount(list));
    if (count == 0) {
        a_.jmp(checked);
        return;
    }
    const u32 bytes = 4 * count;
    const u32 rn = in.blockBase;
    const bool load = in.blockLoad;
    // The lowest register's word: IA Rn, IB Rn + 4, DA Rn - 4n + 4, DB Rn - 4n.
    const int first = in.blockUp ? (in.blockPreIndex ? 4 : 0) : -static_cast<int>(bytes) + (in.blockPreIndex ? 0 : 4);

    a_.mov(x86::eax, guestReg(rn));
    a_.lea(x86::r8d, x86::ptr(x86::rax, first));
    // Aligned, and all words inside one 1 KiB subpage (one TLB entry, one AP).
    a_.test(x86::r8d, 3);
    a_.jnz(checked);
    a_.mov(x86::ecx, x86::r8d);
    a_.and_(x86::ecx, 0x3FF);
    a_.cmp(x86::ecx, 0x400 - bytes);
    a_.ja(checked);
    emitTranslate(!load, checked);

    a_.lea(x86::eax, x86::ptr(x86::r8, -static_cast<int>(Bus::kSdramBase)));
    a_.cmp(x86::eax, Bus::kSdramSize - bytes + 1);
    a_.jae(checked);
    if (!load) emitStoreWatch(count, bytes - 1, checked);
    a_.mov(x86::rdx, reinterpret_cast<u64>(machine_.sdram));
    a_.add(x86::rdx, x86::rax);
    // Ascending registers to ascending addresses.
    int slot = 0;
    for (u32 reg = 0; reg < 16; ++reg) {
        if (!(list & (1u << reg))) continue;
        const x86::Mem word = x86::dword_ptr(x86::rdx, 4 * slot++);
        if (load && reg == 15 && block_.thumb) {
            // Thumb's POP {PC} picks the state by bit 0, as the processor runs it.
            a_.mov(x86::eax, word);
            emitInterworkingPc();
        } else if (load) {
            a_.mov(x86::ecx, word);
            if (reg == 15) a_.and_(x86::ecx, ~3u);  // ARMv4T's LDM does not interwork
            a_.mov(guestReg(reg), x86::ecx);
        } else if (reg == 15) {
            // The stored PC: the instruction + 8, as the call-out stores it.
            a_.mov(word, in.address + 8);
        } else {
            a_.mov(x86::ecx, guestReg(reg));
            a_.mov(word, x86::ecx);
        }
    }
    if (in.blockWriteback && !(load && (list & (1u << rn)))) {
        if (in.blockUp) {
            a_.add(guestReg(rn), bytes);
        } else {
            a_.sub(guestReg(rn), bytes);
        }
    }
    countMemoryAccess(false);
    a_.jmp(done);
}

void BlockEmitter::emitBlockTransfer(const translation::Instruction& in, u32 position) {
    // The call-out sees the PC at the next instruction (ARM + 4, Thumb + 2)
    // and takes Thumb's transfers as their ARM equivalents.
    a_.mov(x86::dword_ptr(kState, off::kStatePc), in.address + in.size);
    emitExactCounts(position);
    Label stay = a_.newLabel();
    Label checked = a_.newLabel();
    emitInlineBlockTransfer(in, checked, stay);
    a_.bind(checked);
    a_.mov(x86::rdi, reinterpret_cast<u64>(machine_.bus));
    a_.mov(x86::rsi, reinterpret_cast<u64>(machine_.cpu));
    a_.mov(x86::rdx, kRun);
    a_.mov(x86::ecx, in.size == 2 ? translation::blockTransferEncoding(in) : in.encoding);
    emitCall(reinterpret_cast<const void*>(&checkedMultiple));
    a_.test(x86::eax, x86::eax);
    a_.jz(stay);
    emitLeaveWithEax();
    a_.bind(stay);
    if (in.blockLoad && (in.registerList & 0x8000)) a_.jmp(in.blockBase == 13 ? returnExit() : exitLabel_);
}

}  // namespace zelmorvant::native_codegen
