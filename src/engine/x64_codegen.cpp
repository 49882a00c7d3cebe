#include "engine/x64_codegen.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "bus/bus.h"
#include "cpu/arm920t.h"
#include "engine/x64_codegen_emitter.h"

namespace zelmorvant {

using namespace asmjit;
using native_codegen::BlockEmitter;
using native_codegen::EmitErrors;
using native_codegen::kCurrentCycles;
using native_codegen::kCycles;
using native_codegen::kExecuted;
using native_codegen::kInlineLoadsCount;
using native_codegen::kMemoryOpsCount;
using native_codegen::kRun;
using native_codegen::kState;
using native_codegen::MachineAddresses;
namespace off = native_codegen::offsets;

namespace {

constexpr u64 kMaxCodeSize = 65536;

const x86::Gp kCpsr = x86::ebp;
const x86::Gp kSlotRegs[4] = {x86::esi, x86::edi, x86::r10d, x86::r11d};

bool isArithmetic(u32 op) {
    using namespace translation;
    return op == kOpSub || op == kOpRsb || op == kOpAdd || op == kOpAdc || op == kOpSbc || op == kOpRsc;
}

// Generated code must sit in a readable, executable mapping. The last mapping
// that passed is remembered so that most checks need no look-up.
class ExecutableCheck {
public:
    // With dual mapping the executable view must not be writable as well.
    bool requireReadOnly = false;

    bool covers(const void* code, u64 size) {
        const auto begin = reinterpret_cast<std::uintptr_t>(code);
        const std::uintptr_t end = begin + size;
        if (begin >= lastBegin_ && end <= lastEnd_) return true;
        std::FILE* maps = std::fopen("/proc/self/maps", "r");
        if (!maps) return false;
        bool found = false;
        char line[512];
        while (std::fgets(line, sizeof line, maps)) {
            unsigned long long lo = 0, hi = 0;
            char perms[8] = {};
            if (std::sscanf(line, "%llx-%llx %7s", &lo, &hi, perms) != 3) continue;
            if (begin < lo || end > hi) continue;
            found = perms[0] == 'r' && perms[2] == 'x' && !(requireReadOnly && perms[1] == 'w');
            if (found) {
                lastBegin_ = static_cast<std::uintptr_t>(lo);
                lastEnd_ = static_cast<std::uintptr_t>(hi);
            }
            break;
        }
        std::fclose(maps);
        return found;
    }
    void forget() { lastBegin_ = lastEnd_ = 0; }

private:
    std::uintptr_t lastBegin_ = 0;
    std::uintptr_t lastEnd_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// Block emitter: driver, registers, data processing, branches
// ---------------------------------------------------------------------------

namespace native_codegen {

BlockEmitter::BlockEmitter(x86::Assembler& a, const MachineAddresses& machine, const translation::Block& block,
                           u32 count, bool cycleModel)
    : a_(a), machine_(machine), block_(block), count_(count), cycleModel_(cycleModel) {}

x86::Mem BlockEmitter::guestReg(u32 reg) { return x86::dword_ptr(kState, static_cast<int>(reg * 4)); }

x86::Gp BlockEmitter::slotFor(u32 reg, bool load) {
    if (reg >= 15) {
        // r15 is never an operand of the accepted integer forms.
        ok_ = false;
        return kSlotRegs[0];
    }
    ++useCounter_;
    for (u32 i = 0; i < 4; ++i) {
        if (slots_[i].guest == reg) {
            slots_[i].stamp = useCounter_;
            pinMask_ |= 1u << i;
            return kSlotRegs[i];
        }
    }
    if (allocationClosed_) {
        // Past the condition test a load or write-back would run on one path
        // only; every operand must have been allocated before it.
        ok_ = false;
        return kSlotRegs[0];
    }
    u32 victim = 4;
    for (u32 i = 0; i < 4; ++i) {
        if (pinMask_ & (1u << i)) continue;
        if (victim == 4 || slots_[i].stamp < slots_[victim].stamp) victim = i;
    }
    if (victim == 4) {
        ok_ = false;
        return kSlotRegs[0];
    }
    Slot& slot = slots_[victim];
    if (slot.guest != 255 && slot.dirty) a_.mov(guestReg(slot.guest), kSlotRegs[victim]);
    if (load) a_.mov(kSlotRegs[victim], guestReg(reg));
    slot.guest = static_cast<u8>(reg);
    slot.dirty = false;
    slot.stamp = useCounter_;
    pinMask_ |= 1u << victim;
    return kSlotRegs[victim];
}

void BlockEmitter::markDirty(u32 reg) {
    for (Slot& slot : slots_) {
        if (slot.guest == reg) slot.dirty = true;
    }
}

void BlockEmitter::flush() {
    for (u32 i = 0; i < 4; ++i) {
        Slot& slot = slots_[i];
        if (slot.guest != 255 && slot.dirty) a_.mov(guestReg(slot.guest), kSlotRegs[i]);
        slot = Slot{};
    }
    if (cpsrModified_) a_.mov(x86::dword_ptr(kState, off::kStateCpsr), kCpsr);
    cpsrLoaded_ = false;
    cpsrModified_ = false;
}

void BlockEmitter::readGuest(const x86::Gp& dst, u32 reg) {
    for (u32 i = 0; i < 4; ++i) {
        if (slots_[i].guest == reg) {
            a_.mov(dst, kSlotRegs[i]);
            return;
        }
    }
    a_.mov(dst, guestReg(reg));
}

void BlockEmitter::writeGuest(u32 reg, const x86::Gp& src) {
    for (u32 i = 0; i < 4; ++i) {
        if (slots_[i].guest == reg) {
            a_.mov(kSlotRegs[i], src);
            slots_[i].dirty = true;
            return;
        }
    }
    a_.mov(guestReg(reg), src);
}

void BlockEmitter::spillSlots() {
    for (u32 i = 0; i < 4; ++i) {
        if (slots_[i].guest != 255 && slots_[i].dirty) a_.mov(guestReg(slots_[i].guest), kSlotRegs[i]);
    }
}

void BlockEmitter::reloadSlots() {
    for (u32 i = 0; i < 4; ++i) {
        if (slots_[i].guest != 255) a_.mov(kSlotRegs[i], guestReg(slots_[i].guest));
    }
}

void BlockEmitter::ensureCpsr() {
    if (cpsrLoaded_) return;
    a_.mov(kCpsr, x86::dword_ptr(kState, off::kStateCpsr));
    cpsrLoaded_ = true;
}

bool BlockEmitter::emit() {
    using namespace translation;
    exitLabel_ = a_.newLabel();
    returnLabel_ = a_.newLabel();
    takenLabel_ = a_.newLabel();
    loopLabel_ = a_.newLabel();

    const Instruction& last = block_.instructions[count_ - 1];
    if (last.isBranch && !last.branchLink && !last.isRegisterBranch) {
        for (u32 k = 0; k < count_; ++k) {
            if (block_.instructions[k].address == last.branchTarget) {
                loop_ = true;
                loopHead_ = k;
                loopLength_ = count_ - k;
                break;
            }
        }
    }
    if (loop_) findLoopRegisters();

    // Every way in (the bridge, or another block's exit) brings `executed`
    // in r14d and the cycle count in r15d.
    findDeadFlags();

    for (u32 i = 0; i < count_ && ok_; ++i) emitInstruction(i);
    emitEpilogue();
    return ok_;
}

// Flags that no later instruction reads before they are set again need not
// be computed (Thumb sets them on almost every operation). Every way out of
// the block, every memory access (which may take an abort that saves CPSR)
// and every branch needs them exact, so liveness restarts there.
void BlockEmitter::findDeadFlags() {
    using namespace translation;
    constexpr u32 kNzcv = 0xF, kC = 0x2, kNz = 0xC;
    flagsNeeded_.assign(count_, 1);
    u32 live = kNzcv;
    for (u32 i = count_; i-- > 0;) {
        const Instruction& in = block_.instructions[i];
        if (in.isMemory || in.isBlockTransfer || in.isBranch) {
            live = kNzcv;
            continue;
        }
        const IntegerOperation& op = in.integer;
        u32 writes = 0;
        if (op.flagMode == kFlagsArithmetic) {
            writes = kNzcv;
        } else if (op.flagMode == kFlagsLogical) {
            writes = kNz | (op.op != kOpMul && op.carryMode != kCarryKeep ? kC : 0);
        }
        flagsNeeded_[i] = (writes & live) != 0 ? 1 : 0;
        if (in.condition < 14) {
            live = kNzcv;  // the condition reads them, and a failed one passes them on
            continue;
        }
        u32 reads = 0;
        if (op.op == kOpAdc || op.op == kOpSbc || op.op == kOpRsc) reads |= kC;
        if (op.op != kOpMul && op.secondIsRegister) {
            // RRX shifts C in; a shift by a register amount of 0 (or LSL #0)
            // passes the old C on as the shifter carry.
            if (op.shiftType == kShiftRrx) reads |= kC;
            if (op.flagMode == kFlagsLogical && op.carryMode == kCarryShift &&
                (op.shiftByRegister || (op.shiftType == kShiftLsl && op.shiftAmount == 0))) {
                reads |= kC;
            }
        }
        live = (live & ~writes) | reads;
    }
}

// A loop whose body (the back edge aside) has no other branch, no block
// transfer and no load into PC, and names at most four registers, keeps them
// in the slots from one iteration to the next.
void BlockEmitter::findLoopRegisters() {
    using namespace translation;
    u32 regs = 0;
    u32 written = 0;
    const auto use = [&](u32 reg) { regs |= 1u << reg; };
    for (u32 k = loopHead_; k + 1 < count_; ++k) {
        const Instruction& in = block_.instructions[k];
        if (in.isBranch || in.isBlockTransfer || (in.isMemory && in.memory.data == 15)) return;
        if (in.isMemory) {
            const MemoryOperation& m = in.memory;
            if (m.base != 15) use(m.base);
            if (m.registerOffset) use(m.offsetRegister);
            use(m.data);
            if (m.load) written |= 1u << m.data;
            if (m.writeback) written |= 1u << m.base;
            continue;
        }
        const IntegerOperation& op = in.integer;
        const bool hasFirst = op.op != kOpMov && op.op != kOpMvn;
        if (op.op == kOpMul || (hasFirst && op.firstIsRegister)) use(op.first);
        if (op.secondIsRegister) use(op.second);
        if (op.op == kOpMul && op.accumulate) use(op.accumulator);
        if (op.op != kOpMul && op.secondIsRegister && op.shiftByRegister) use(op.shiftRegister);
        if (op.writesDestination) {
            use(op.destination);
            written |= 1u << op.destination;
        }
    }
    if (std::popcount(regs) > 4 || (regs & 0x8000) != 0) return;
    loopRegisters_ = regs;
    loopWritten_ = written;
}

void BlockEmitter::emitInstruction(u32 index) {
    using namespace translation;
    const Instruction& in = block_.instructions[index];
    const u32 position = index + 1;

    if (loop_ && index == loopHead_) {
        // Every iteration starts from the state record with empty slots, or
        // with the loop's registers in them: loaded before the first, they
        // stay there, and those the body writes count as dirty from the
        // start, since the state falls behind them after the first iteration.
        flush();
        pinMask_ = 0;
        for (u32 reg = 0; reg < 15; ++reg) {
            if (loopRegisters_ & (1u << reg)) slotFor(reg, true);
        }
        for (u32 i = 0; i < 4; ++i) {
            slots_[i].dirty = slots_[i].guest != 255 && (loopWritten_ & (1u << slots_[i].guest)) != 0;
            loopSlots_[i] = slots_[i].guest;
        }
        a_.bind(loopLabel_);
    }

    const bool backEdge = loop_ && index + 1 == count_;
    const bool flushPoint = in.isMemory || in.isBlockTransfer || in.isBranch;
    const bool conditional = in.condition < 14;
    pinMask_ = 0;
    if (backEdge && loopRegisters_ != 0) {
        // The slots go on into the next iteration (see emitBranch).
    } else if (in.isMemory && in.memory.data != 15) {
        // A single load or store keeps the slots (see emitMemory); CPSR goes
        // back to the state, whether or not the condition passes.
        if (cpsrModified_) a_.mov(x86::dword_ptr(kState, off::kStateCpsr), kCpsr);
        cpsrModified_ = false;
    } else if (flushPoint) {
        flush();
    } else if (!allocateIntegerOperands(in)) {
        return;
    }

    const IntegerOperation& op = in.integer;
    const bool readsCarry = !flushPoint && (op.op == kOpAdc || op.op == kOpSbc || op.op == kOpRsc ||
                                            (op.secondIsRegister && op.shiftType == kShiftRrx && op.op != kOpMul));
    flagsDead_ = !flushPoint && op.flagMode != kFlagsNone && flagsNeeded_[index] == 0;
    if (conditional || (!flushPoint && op.flagMode != kFlagsNone && !flagsDead_) || readsCarry) ensureCpsr();

    if (cycleModel_) {
        a_.inc(kCycles);
        a_.mov(kCurrentCycles, 1);
    }

    Label skip = a_.newLabel();
    allocationClosed_ = true;
    if (conditional) emitCondition(in.condition, skip);

    if (cycleModel_) {
        if (in.isBranch) {
            a_.add(kCycles, 2);
            a_.mov(kCurrentCycles, 3);
        } else if (!flushPoint && op.op != kOpMul && op.secondIsRegister && op.shiftByRegister) {
            a_.add(kCycles, 1);
            a_.mov(kCurrentCycles, 2);
        }
    }

    if (in.isBranch) {
        emitBranch(in, index);
    } else if (in.isMemory) {
        emitMemory(in, position);
    } else if (in.isBlockTransfer) {
        emitBlockTransfer(in, position);
    } else {
        emitInteger(in);
    }
    a_.bind(skip);
    allocationClosed_ = false;
}

bool BlockEmitter::allocateIntegerOperands(const translation::Instruction& in) {
    using namespace translation;
    const IntegerOperation& op = in.integer;
    const bool hasFirst = op.op != kOpMov && op.op != kOpMvn;
    if (op.op == kOpMul || (hasFirst && op.firstIsRegister)) slotFor(op.first, true);
    if (op.secondIsRegister) slotFor(op.second, true);
    if (op.op == kOpMul && op.accumulate) slotFor(op.accumulator, true);
    if (op.op != kOpMul && op.secondIsRegister && op.shiftByRegister) slotFor(op.shiftRegister, true);
    // A conditional destination keeps its old value when the condition fails.
    if (op.writesDestination) slotFor(op.destination, in.condition < 14);
    return ok_;
}

void BlockEmitter::emitCondition(u32 condition, const Label& skip) {
    // The flags index the same pass/fail masks the interpreter uses.
    a_.mov(x86::eax, kCpsr);
    a_.shr(x86::eax, 28);
    a_.mov(x86::ecx, static_cast<u32>(kConditionMask[condition]));
    a_.bt(x86::ecx, x86::eax);
    a_.jnc(skip);
}

// Immediate shift of edx by op.shiftAmount; the carry out goes to r9d.
void BlockEmitter::emitShiftImmediate(const translation::IntegerOperation& op, bool wantCarry) {
    using namespace translation;
    const u32 n = op.shiftAmount;
    auto carryFromCf = [&] {
        if (!wantCarry) return;
        a_.setc(x86::r9b);
        a_.movzx(x86::r9d, x86::r9b);
    };
    auto carryFromBit = [&](u32 bit) {
        if (!wantCarry) return;
        a_.mov(x86::r9d, x86::edx);
        if (bit) a_.shr(x86::r9d, bit);
        a_.and_(x86::r9d, 1);
    };
    switch (op.shiftType) {
        case kShiftLsl:
            if (n == 0) {
                if (wantCarry) {  // no shift: the C flag passes through
                    a_.mov(x86::r9d, kCpsr);
                    a_.shr(x86::r9d, 29);
                    a_.and_(x86::r9d, 1);
                }
            } else if (n < 32) {
                a_.shl(x86::edx, n);
                carryFromCf();
            } else if (n == 32) {
                carryFromBit(0);
                a_.xor_(x86::edx, x86::edx);
            } else {
                if (wantCarry) a_.xor_(x86::r9d, x86::r9d);
                a_.xor_(x86::edx, x86::edx);
            }
            break;
        case kShiftLsr:
            if (n < 32 && n > 0) {
                a_.shr(x86::edx, n);
                carryFromCf();
            } else if (n == 32 || n == 0) {
                carryFromBit(31);
                a_.xor_(x86::edx, x86::edx);
            } else {
                if (wantCarry) a_.xor_(x86::r9d, x86::r9d);
                a_.xor_(x86::edx, x86::edx);
            }
            break;
        case kShiftAsr:
            if (n < 32 && n > 0) {
                a_.sar(x86::edx, n);
                carryFromCf();
            } else {
                a_.sar(x86::edx, 31);
                carryFromBit(0);
            }
            break;
        case kShiftRor:
            if ((n & 31) != 0) {
                a_.ror(x86::edx, n & 31);
                carryFromCf();
            } else {
                carryFromBit(31);
            }
            break;
        case kShiftRrx:
            a_.bt(kCpsr, 29);
            a_.rcr(x86::edx, 1);
            carryFromCf();
            break;
        default: ok_ = false; break;
    }
}

// Shift of edx by the low byte of the shift register; the carry out goes to
// r9d (the C flag when the amount is 0).
void BlockEmitter::emitShiftRegister(const translation::IntegerOperation& op, bool wantCarry) {
    using namespace translation;
    const x86::Gp amountReg = slotFor(op.shiftRegister, true);
    Label done = a_.newLabel();
    Label big = a_.newLabel();
    a_.mov(x86::ecx, amountReg);
    a_.and_(x86::ecx, 0xFF);
    if (wantCarry) {
        a_.mov(x86::r9d, kCpsr);
        a_.shr(x86::r9d, 29);
        a_.and_(x86::r9d, 1);
    }
    a_.test(x86::ecx, x86::ecx);
    a_.jz(done);
    switch (op.shiftType) {
        case kShiftLsl:
        case kShiftLsr: {
            const bool left = op.shiftType == kShiftLsl;
            Label over = a_.newLabel();
            a_.cmp(x86::ecx, 32);
            a_.jae(big);
            if (left) {
                a_.shl(x86::edx, x86::cl);
            } else {
                a_.shr(x86::edx, x86::cl);
            }
            if (wantCarry) a_.setc(x86::r9b);
            a_.jmp(done);
            a_.bind(big);
            a_.jne(over);
            if (wantCarry) {
                a_.mov(x86::r9d, x86::edx);
                if (!left) a_.shr(x86::r9d, 31);
                a_.and_(x86::r9d, 1);
            }
            a_.bind(over);
            a_.xor_(x86::edx, x86::edx);
            if (wantCarry) {
                Label kept = a_.newLabel();
                a_.cmp(x86::ecx, 32);
                a_.je(kept);
                a_.xor_(x86::r9d, x86::r9d);
                a_.bind(kept);
            }
            break;
        }
        case kShiftAsr:
            a_.cmp(x86::ecx, 32);
            a_.jae(big);
            a_.sar(x86::edx, x86::cl);
            if (wantCarry) a_.setc(x86::r9b);
            a_.jmp(done);
            a_.bind(big);
            a_.sar(x86::edx, 31);
            if (wantCarry) {
                a_.mov(x86::r9d, x86::edx);
                a_.and_(x86::r9d, 1);
            }
            break;
        case kShiftRor:
            a_.and_(x86::ecx, 31);
            a_.jz(big);
            a_.ror(x86::edx, x86::cl);
            if (wantCarry) a_.setc(x86::r9b);
            a_.jmp(done);
            a_.bind(big);  // a multiple of 32: value unchanged, C = bit 31
            if (wantCarry) {
                a_.mov(x86::r9d, x86::edx);
                a_.shr(x86::r9d, 31);
            }
            break;
        default: ok_ = false; break;
    }
    a_.bind(done);
}

// NZCV from the x86 flags of the adder, just set (the result stays in eax).
// LAHF puts SF, ZF and CF at bits 15, 14 and 8 of ax and SETO puts OF at bit
// 0; one multiplication by 2^16 + 2^21 + 2^28 carries each to its place at
// bits 31-28, and every other partial product lands below bit 28 or beyond
// bit 31, on a bit of its own, so nothing carries into the flags.
void BlockEmitter::emitFlagsArithmetic(bool carryIsNotBorrow) {
    a_.mov(x86::r8d, x86::eax);      // MOV leaves the flags alone
    if (carryIsNotBorrow) a_.cmc();  // ARM's C after a subtraction is NOT borrow
    a_.lahf(x86::ah);
    a_.seto(x86::al);
    a_.and_(x86::eax, 0xC101);
    a_.imul(x86::eax, x86::eax, 0x10210000);
    a_.and_(x86::eax, 0xF0000000u);
    a_.and_(kCpsr, 0x0FFFFFFF);
    a_.or_(kCpsr, x86::eax);
    a_.mov(x86::eax, x86::r8d);
    cpsrModified_ = true;
}

// N and Z from eax, C per carry mode (r9d for the shifter's), V kept.
void BlockEmitter::emitFlagsLogical(u32 carryMode) {
    using namespace translation;
    a_.mov(x86::r8d, x86::eax);
    a_.test(x86::eax, x86::eax);
    a_.lahf(x86::ah);  // SF and ZF at bits 15 and 14
    a_.and_(x86::eax, 0xC000);
    a_.shl(x86::eax, 16);
    u32 keep = 0x3FFFFFFF;
    if (carryMode == kCarryShift) {
        a_.mov(x86::edx, x86::r9d);
        a_.shl(x86::edx, 29);
        a_.or_(x86::eax, x86::edx);
        keep = 0x1FFFFFFF;
    } else if (carryMode == kCarryOne) {
        a_.or_(x86::eax, 1u << 29);
        keep = 0x1FFFFFFF;
    } else if (carryMode == kCarryZero) {
        keep = 0x1FFFFFFF;
    }
    a_.and_(kCpsr, keep);
    a_.or_(kCpsr, x86::eax);
    a_.mov(x86::eax, x86::r8d);
    cpsrModified_ = true;
}

void BlockEmitter::emitInteger(const translation::Instruction& in) {
    using namespace translation;
    IntegerOperation op = in.integer;
    if (flagsDead_) op.flagMode = kFlagsNone;
    const bool logicalFlags = op.flagMode == kFlagsLogical;
    if (op.flagMode == kFlagsArithmetic && !isArithmetic(op.op)) {
        ok_ = false;
        return;
    }

    // Without flags, a plain operation on its destination's own register
    // (add r2, r2, #1), or a move, works on the slots directly.
    const bool plainSecond =
        !op.secondIsRegister || (!op.shiftByRegister && op.shiftType == kShiftLsl && op.shiftAmount == 0);
    if (op.flagMode == kFlagsNone && op.op != kOpMul && op.writesDestination && plainSecond) {
        const bool inPlace =
            op.firstIsRegister && op.first == op.destination &&
            (op.op == kOpAnd || op.op == kOpEor || op.op == kOpOrr || op.op == kOpAdd || op.op == kOpSub);
        if (inPlace || op.op == kOpMov) {
            const x86::Gp d = slotFor(op.destination, inPlace);
            const x86::Gp s = op.secondIsRegister ? slotFor(op.second, true) : x86::Gp();
            const auto apply = [&](auto&& emitOp) {
                if (op.secondIsRegister) {
                    emitOp(d, s);
                } else {
                    emitOp(d, Imm(op.second));
                }
            };
            switch (op.op) {
                case kOpAnd: apply([&](auto& x, auto y) { a_.and_(x, y); }); break;
                case kOpEor: apply([&](auto& x, auto y) { a_.xor_(x, y); }); break;
                case kOpOrr: apply([&](auto& x, auto y) { a_.or_(x, y); }); break;
                case kOpAdd: apply([&](auto& x, auto y) { a_.add(x, y); }); break;
                case kOpSub: apply([&](auto& x, auto y) { a_.sub(x, y); }); break;
                default:
                    if (!op.secondIsRegister || s != d) apply([&](auto& x, auto y) { a_.mov(x, y); });
                    break;
            }
            markDirty(op.destination);
            return;
        }
    }

    if (op.op == kOpMul) {
        a_.mov(x86::eax, slotFor(op.first, true));
        a_.imul(x86::eax, slotFor(op.second, true));
        if (op.accumulate) a_.add(x86::eax, slotFor(op.accumulator, true));
        if (logicalFlags) emitFlagsLogical(kCarryKeep);
    } else {
        const bool hasFirst = op.op != kOpMov && op.op != kOpMvn;
        if (hasFirst) {
            if (op.firstIsRegister) {
                a_.mov(x86::eax, slotFor(op.first, true));
            } else {
                a_.mov(x86::eax, op.first);
            }
        }
        const bool wantCarry = logicalFlags && op.carryMode == kCarryShift;
        if (op.secondIsRegister) {
            a_.mov(x86::edx, slotFor(op.second, true));
            if (op.shiftByRegister) {
                emitShiftRegister(op, wantCarry);
            } else if (op.shiftType != kShiftLsl || op.shiftAmount != 0) {
                emitShiftImmediate(op, wantCarry);
            } else if (wantCarry) {
                emitShiftImmediate(op, true);  // LSL #0: C passes through
            }
        } else {
            a_.mov(x86::edx, op.second);
        }

        const bool arithmeticFlags = op.flagMode == kFlagsArithmetic;
        switch (op.op) {
            case kOpAnd: a_.and_(x86::eax, x86::edx); break;
            case kOpEor: a_.xor_(x86::eax, x86::edx); break;
            case kOpOrr: a_.or_(x86::eax, x86::edx); break;
            case kOpMov: a_.mov(x86::eax, x86::edx); break;
            case kOpMvn:
                a_.mov(x86::eax, x86::edx);
                a_.not_(x86::eax);
                break;
            case kOpBic:
                a_.not_(x86::edx);
                a_.and_(x86::eax, x86::edx);
                break;
            case kOpAdd: a_.add(x86::eax, x86::edx); break;
            case kOpSub: a_.sub(x86::eax, x86::edx); break;
            case kOpRsb:
                a_.sub(x86::edx, x86::eax);
                a_.mov(x86::eax, x86::edx);
                break;
            case kOpAdc:
                a_.bt(kCpsr, 29);  // x86 carry = C
                a_.adc(x86::eax, x86::edx);
                break;
            case kOpSbc:
                a_.bt(kCpsr, 29);
                a_.cmc();  // x86 borrow = NOT C
                a_.sbb(x86::eax, x86::edx);
                break;
            case kOpRsc:
                a_.bt(kCpsr, 29);
                a_.cmc();
                a_.sbb(x86::edx, x86::eax);
                a_.mov(x86::eax, x86::edx);
                break;
            default: ok_ = false; return;
        }
        if (arithmeticFlags) {
            const bool subtraction = op.op == kOpSub || op.op == kOpRsb || op.op == kOpSbc || op.op == kOpRsc;
            emitFlagsArithmetic(subtraction);
        } else if (logicalFlags) {
            emitFlagsLogical(op.carryMode);
        }
    }

    if (op.writesDestination) {
        a_.mov(slotFor(op.destination, false), x86::eax);
        markDirty(op.destination);
    }
}

void BlockEmitter::emitBranch(const translation::Instruction& in, u32 index) {
    const bool thumb = block_.thumb != 0;
    if (in.isRegisterBranch) {
        emitRegisterBranch(in);
        return;
    }
    // Thumb's BL leaves bit 0 of LR set: a return through BX stays in Thumb.
    if (in.branchLink) {
        a_.mov(x86::dword_ptr(kState, off::kStateLr), (in.address + in.size) | (thumb ? 1u : 0u));
        emitReturnPush(in.address + in.size);
    }
    const bool followed =
        in.condition == 14 && index + 1 < count_ && block_.instructions[index + 1].address == in.branchTarget;
    if (followed) return;
    // The taken exit stores the PC only if it does not go straight on into
    // its linked block, which has no use for it (see emitChain).
    if (loop_ && index + 1 == count_) {
        a_.mov(x86::dword_ptr(kState, off::kStatePc), in.branchTarget);
        // Back edge: iterate while the window's budget covers the whole next
        // iteration; otherwise leave with PC at the loop head and the exact count.
        Label leave = a_.newLabel();
        a_.lea(x86::eax, x86::ptr(kExecuted.r64(), static_cast<int>(count_)));
        a_.lea(x86::ecx, x86::ptr(x86::rax, static_cast<int>(loopLength_)));
        a_.cmp(x86::ecx, x86::dword_ptr(kRun, off::kRunBudget));
        a_.ja(leave);
        a_.add(kExecuted, loopLength_);
        a_.inc(x86::dword_ptr(kRun, off::kRunBackEdges));
        if (loopRegisters_ != 0) {
            // The next iteration expects the slots as the loop head left them.
            for (u32 i = 0; i < 4; ++i) {
                if (slots_[i].guest != loopSlots_[i]) ok_ = false;
            }
            if (cpsrModified_) a_.mov(x86::dword_ptr(kState, off::kStateCpsr), kCpsr);
        }
        a_.jmp(loopLabel_);
        a_.bind(leave);
        a_.mov(kExecuted, x86::eax);
        if (loopRegisters_ != 0) {
            // Leaving from slots the state has not seen.
            spillSlots();
            if (cpsrModified_) a_.mov(x86::dword_ptr(kState, off::kStateCpsr), kCpsr);
        }
    }
    a_.jmp(takenLabel_);
}

// MOV PC, Rm; Thumb ADD/MOV PC, Rm; BX and Thumb BLX. The slots and CPSR
// were written back before the record, so the new PC (and T) go straight to
// the state and the block leaves through its exit.
void BlockEmitter::emitRegisterBranch(const translation::Instruction& in) {
    const bool thumb = block_.thumb != 0;
    if (in.branchRegister == 15) {
        a_.mov(x86::eax, in.address + (thumb ? 4u : 8u));  // PC as an operand
    } else {
        a_.mov(x86::eax, guestReg(in.branchRegister));
    }
    if (in.branchAddend != 0) a_.add(x86::eax, in.branchAddend);
    // BLX Rm reads Rm before writing LR (BLX LR returns to the old LR).
    if (in.branchLink) {
        a_.mov(x86::dword_ptr(kState, off::kStateLr), (in.address + in.size) | (thumb ? 1u : 0u));
        a_.mov(x86::r9d, x86::eax);  // the push uses eax
        emitReturnPush(in.address + in.size);
        a_.mov(x86::eax, x86::r9d);
    }
    const Label& exit = in.branchRegister == 14 && !in.branchLink ? returnExit() : exitLabel_;
    if (!in.interworking) {
        a_.and_(x86::eax, thumb ? ~1u : ~3u);
        a_.mov(x86::dword_ptr(kState, off::kStatePc), x86::eax);
        a_.jmp(exit);
        return;
    }
    emitInterworkingPc();
    a_.jmp(exit);
}

void BlockEmitter::emitReturnPush(u32 returnAddress) {
    if (machine_.returnStack == nullptr) return;
    a_.mov(x86::rcx, reinterpret_cast<u64>(machine_.returnTop));
    a_.mov(x86::eax, x86::dword_ptr(x86::rcx));
    a_.inc(x86::eax);
    a_.and_(x86::eax, machine_.returnSlotMask);
    a_.mov(x86::dword_ptr(x86::rcx), x86::eax);
    a_.shl(x86::eax, 5);
    a_.mov(x86::rdx, reinterpret_cast<u64>(machine_.returnStack));
    a_.add(x86::rdx, x86::rax);
    a_.mov(x86::dword_ptr(x86::rdx), returnAddress);
    a_.mov(x86::rax, x86::qword_ptr(kRun, off::kRunEntry));
    a_.add(x86::rax, machine_.returnLinkOffset);
    a_.mov(x86::qword_ptr(x86::rdx, 8), x86::rax);
    a_.mov(x86::rax, reinterpret_cast<u64>(machine_.entryLifetime));
    a_.mov(x86::rax, x86::qword_ptr(x86::rax));
    a_.mov(x86::qword_ptr(x86::rdx, 16), x86::rax);
}

// PC = eax with bit 0 selecting the instruction set, as the processor's
// interworking write does: set, Thumb and bit 0 cleared; clear, ARM and bits
// 0-1 cleared. Writes the state's CPSR directly (ebp is stale afterwards).
void BlockEmitter::emitInterworkingPc() {
    constexpr u32 kThumbBit = 1u << 5;
    Label arm = a_.newLabel();
    Label done = a_.newLabel();
    a_.test(x86::eax, 1);
    a_.jz(arm);
    a_.and_(x86::eax, ~1u);
    a_.or_(x86::dword_ptr(kState, off::kStateCpsr), kThumbBit);
    a_.jmp(done);
    a_.bind(arm);
    a_.and_(x86::eax, ~3u);
    a_.and_(x86::dword_ptr(kState, off::kStateCpsr), ~kThumbBit);
    a_.bind(done);
    a_.mov(x86::dword_ptr(kState, off::kStatePc), x86::eax);
    cpsrLoaded_ = false;
}

void BlockEmitter::emitEpilogue() {
    flush();
    const translation::Instruction& last = block_.instructions[count_ - 1];
    // Falling off the end: the next instruction is a direct exit.
    a_.add(kExecuted, count_);
    emitChain(1, last.address + last.size);
    // Exits that jump to E or to the taken branch: in a plain block they come
    // from the last instruction and still need the block's count; in a loop
    // block the back edge has already counted.
    a_.bind(exitLabel_);
    if (!loop_) a_.add(kExecuted, count_);
    emitChain(-1);
    a_.bind(takenLabel_);
    if (!loop_) a_.add(kExecuted, count_);
    emitChain(0, last.branchTarget);
    if (machine_.chainReturn != nullptr) {
        a_.bind(returnLabel_);
        if (!loop_) a_.add(kExecuted, count_);
        emitChain(-2);
    }
}

// A direct exit's PC (`next`) goes into the state only on the way to the
// bridge: a block entered through a link stores the PC itself before any
// call-out or exit of its own, and reads it nowhere else.
void BlockEmitter::emitChain(int directExit, u32 next) {
    if (machine_.chained) {
        if (directExit >= 0) {
            emitDirectLink(directExit);
        } else {
            emitIndirectLink(directExit == -2);
        }
    }
    if (directExit >= 0) a_.mov(x86::dword_ptr(kState, off::kStatePc), next);
    a_.mov(x86::dword_ptr(kRun, off::kRunExecuted), kExecuted);
    if (cycleModel_) {
        a_.mov(x86::dword_ptr(kRun, off::kRunCycles), kCycles);
        a_.mov(x86::dword_ptr(kRun, off::kRunCurrentCycles), kCurrentCycles);
    }
    // directExit: 0 or 1 a direct exit, -1 an indirect one, -2 a return.
    if (directExit >= 0) a_.mov(x86::ecx, directExit);
    const void* bridge = directExit >= 0    ? machine_.chainDirect
                         : directExit == -1 ? machine_.chainIndirect
                                            : machine_.chainReturn;
    a_.mov(x86::rax, reinterpret_cast<u64>(bridge));
    a_.jmp(x86::rax);
}

}  // namespace native_codegen

// The bridge's direct-exit path, reduced to what a current link needs, in
// the block itself: the jump at its end is then this exit's own, which the
// host predicts far better than one shared by every block. A link whose
// epoch is the bus's validityEpoch is current (the cache advances the epoch
// with its link generation too), and a link remembered for every budget up
// to the block limit needs only the target's length checked against what is
// left of the window. Anything else goes to the bridge, which checks it all.
void BlockEmitter::emitDirectLink(int directExit) {
    const NativeCodeGenerator::ChainTables& t = machine_.chain;
    const auto& e = t.entry;
    const int link = e.exits + directExit * e.linkSize;
    Label slow = a_.newLabel();
    a_.mov(x86::r10, x86::qword_ptr(kRun, off::kRunEntry));
    a_.mov(x86::r8, x86::qword_ptr(x86::r10, link));
    a_.test(x86::r8, x86::r8);
    a_.jz(slow);
    emitEpochCheck(x86::qword_ptr(x86::r10, link + e.linkEpoch), slow);
    a_.cmp(x86::qword_ptr(x86::r10, link + e.linkMaxBudget), t.blockLimit);
    a_.jb(slow);
    a_.mov(x86::eax, x86::dword_ptr(kRun, off::kRunChainBudget));
    a_.sub(x86::eax, kExecuted);
    a_.jle(slow);
    a_.cmp(x86::eax, x86::dword_ptr(x86::r8, e.instructionCount));
    a_.jb(slow);
    emitEnterLinked(off::kRunDirectLinks, slow, [] {});
    a_.bind(slow);
}

// A link or direct-table slot whose recorded epoch (`checkedAt`) is the bus's
// validityEpoch points at an entry whose stamps are still current.
void BlockEmitter::emitEpochCheck(const x86::Mem& checkedAt, const Label& stale) {
    a_.mov(x86::rax, reinterpret_cast<u64>(&machine_.bus->validityEpoch));
    a_.mov(x86::rax, x86::qword_ptr(x86::rax));
    a_.cmp(x86::rax, checkedAt);
    a_.jne(stale);
}

// The entry in r8 is current and fits: stamped as the most recently used
// (the touch log as in the bridge), counted in the run's field `counter`
// and entered; `commit` runs just before the jump, when nothing can send
// the exit to `slow` any more.
template <typename Commit>
void BlockEmitter::emitEnterLinked(int counter, const Label& slow, Commit commit) {
    const NativeCodeGenerator::ChainTables& t = machine_.chain;
    const auto& e = t.entry;
    Label touch = a_.newLabel();
    Label logged = a_.newLabel();
    a_.mov(x86::rcx, reinterpret_cast<u64>(t.useClock));
    a_.mov(x86::rax, x86::qword_ptr(x86::rcx));
    a_.inc(x86::rax);
    a_.mov(x86::qword_ptr(x86::rcx), x86::rax);
    a_.mov(x86::qword_ptr(x86::r8, e.lastUse), x86::rax);
    a_.cmp(x86::byte_ptr(x86::r8, e.touched), 0);
    a_.je(touch);
    a_.bind(logged);
    a_.inc(x86::dword_ptr(kRun, counter));
    a_.mov(x86::qword_ptr(kRun, off::kRunEntry), x86::r8);
    a_.mov(x86::eax, x86::dword_ptr(x86::r8, e.physicalStart));
    a_.mov(x86::dword_ptr(kRun, off::kRunCodePage), x86::eax);
    commit();
    a_.jmp(x86::qword_ptr(x86::r8, e.code));

    a_.bind(touch);
    a_.mov(x86::rcx, reinterpret_cast<u64>(t.touchCount));
    a_.mov(x86::eax, x86::dword_ptr(x86::rcx));
    a_.cmp(x86::eax, t.touchCapacity);
    a_.jae(slow);  // a full log: the bridge settles it
    a_.mov(x86::byte_ptr(x86::r8, e.touched), 1);
    a_.mov(x86::rdx, reinterpret_cast<u64>(t.touchLog));
    a_.mov(x86::qword_ptr(x86::rdx, x86::rax, 3), x86::r8);
    a_.inc(x86::eax);
    a_.mov(x86::dword_ptr(x86::rcx), x86::eax);
    a_.jmp(logged);
}

// An indirect exit's own look-up (the new PC and T in the state): for a
// return, the return stack's top when it predicts the PC; otherwise the
// direct table's slot. Either way the entry must belong to the running
// context (T may have changed; mode, user mode and CP15 cannot inside a
// window) and be current by its epoch. Anything else goes to the bridge,
// which checks it all; the return stack is only popped on the way in here.
void BlockEmitter::emitIndirectLink(bool isReturn) {
    const NativeCodeGenerator::ChainTables& t = machine_.chain;
    const auto& e = t.entry;
    Label slow = a_.newLabel();
    // User mode cannot change inside a window: this block's is the target's.
    const auto checkContext = [&](const Label& mismatch) {
        emitContextCheck(a_, e, nullptr, *machine_.mmuUserMode, mismatch);
    };

    a_.mov(x86::eax, x86::dword_ptr(kRun, off::kRunChainBudget));
    a_.sub(x86::eax, kExecuted);
    a_.jle(slow);
    a_.mov(x86::r9d, x86::eax);  // what is left of the window
    if (isReturn) {
        a_.mov(x86::rcx, reinterpret_cast<u64>(t.returnTop));
        a_.mov(x86::edx, x86::dword_ptr(x86::rcx));
        a_.shl(x86::edx, 5);
        a_.mov(x86::r10, reinterpret_cast<u64>(t.returnStack));
        a_.add(x86::r10, x86::rdx);
        a_.mov(x86::eax, x86::dword_ptr(kState, off::kStatePc));
        a_.cmp(x86::eax, x86::dword_ptr(x86::r10));
        a_.jne(slow);
        a_.mov(x86::rcx, reinterpret_cast<u64>(t.entryLifetime));
        a_.mov(x86::rcx, x86::qword_ptr(x86::rcx));
        a_.cmp(x86::rcx, x86::qword_ptr(x86::r10, 16));
        a_.jne(slow);
        a_.mov(x86::r10, x86::qword_ptr(x86::r10, 8));  // the calling entry's return link
        a_.mov(x86::r8, x86::qword_ptr(x86::r10));
        a_.test(x86::r8, x86::r8);
        a_.jz(slow);
        a_.cmp(x86::eax, x86::dword_ptr(x86::r8, e.pc));
        a_.jne(slow);
        emitEpochCheck(x86::qword_ptr(x86::r10, e.linkEpoch), slow);
        a_.cmp(x86::qword_ptr(x86::r10, e.linkMaxBudget), t.blockLimit);
        a_.jb(slow);
    } else {
        a_.mov(x86::eax, x86::dword_ptr(kState, off::kStatePc));
        a_.imul(x86::ecx, x86::eax, t.directHash);
        a_.shr(x86::ecx, 32 - t.directSlotBits);
        a_.shl(x86::ecx, 5);
        a_.mov(x86::r10, reinterpret_cast<u64>(t.directTable));
        a_.add(x86::r10, x86::rcx);
        a_.mov(x86::r8, x86::qword_ptr(x86::r10));
        a_.test(x86::r8, x86::r8);
        a_.jz(slow);
        a_.cmp(x86::qword_ptr(x86::r10, 8), t.blockLimit);  // the slot's budget bound
        a_.jb(slow);
        a_.cmp(x86::qword_ptr(x86::r8, e.code), 0);
        a_.je(slow);
        a_.cmp(x86::eax, x86::dword_ptr(x86::r8, e.pc));
        a_.jne(slow);
        emitEpochCheck(x86::qword_ptr(x86::r10, 16), slow);
    }
    checkContext(slow);
    a_.cmp(x86::r9d, x86::dword_ptr(x86::r8, e.instructionCount));
    a_.jb(slow);
    if (isReturn) {
        emitEnterLinked(off::kRunReturnLinks, slow, [&] {
            a_.mov(x86::rcx, reinterpret_cast<u64>(t.returnTop));
            a_.mov(x86::eax, x86::dword_ptr(x86::rcx));
            a_.dec(x86::eax);
            a_.and_(x86::eax, t.returnSlotMask);
            a_.mov(x86::dword_ptr(x86::rcx), x86::eax);
        });
    } else {
        emitEnterLinked(off::kRunIndirectLinks, slow, [] {});
    }
    a_.bind(slow);
}

// Jumps to `mismatch` unless the entry in r8 has the running context as its
// key: the mode and T bits of the state's CPSR, user mode (read from
// `userModeFlag` at run time, or `userMode` when that is null) and the CP15
// registers. Uses ecx and edx.
void native_codegen::emitContextCheck(x86::Assembler& a, const NativeCodeGenerator::ChainTables::EntryLayout& e,
                                      const bool* userModeFlag, bool userMode, const Label& mismatch) {
    a.mov(x86::ecx, x86::dword_ptr(kState, off::kStateCpsr));
    a.and_(x86::ecx, 0x3F);
    if (userModeFlag != nullptr) {
        a.mov(x86::rdx, reinterpret_cast<u64>(userModeFlag));
        a.movzx(x86::edx, x86::byte_ptr(x86::rdx));
        a.shl(x86::edx, 8);
        a.or_(x86::ecx, x86::edx);
    } else if (userMode) {
        a.or_(x86::ecx, 1u << 8);
    }
    a.cmp(x86::ecx, x86::dword_ptr(x86::r8, e.modeKey));
    a.jne(mismatch);
    const std::pair<int, int> cp15[] = {{off::kStateControl, e.control},
                                        {off::kStateTranslationTableBase, e.translationTableBase},
                                        {off::kStateDomainAccessControl, e.domainAccessControl}};
    for (const auto& [stateField, entryField] : cp15) {
        a.mov(x86::ecx, x86::dword_ptr(kState, stateField));
        a.cmp(x86::ecx, x86::dword_ptr(x86::r8, entryField));
        a.jne(mismatch);
    }
}

// ---------------------------------------------------------------------------
// NativeCodeGenerator
// ---------------------------------------------------------------------------

struct NativeCodeGenerator::Impl {
    Impl(Bus& b, ARM920T& c, StepWindow step, void* context)
        : bus(b), cpu(c), stepWindow(step), stepWindowContext(context) {
        // Dual mapping keeps generated code out of writable pages; where the
        // host cannot provide it the default allocator serves.
        // (perf resolves JIT symbols only in anonymous mappings, so a
        // profiling run asks for the single mapping.)
        JitAllocator::CreateParams params;
        const char* perfMap = std::getenv("ZELMORVANT_PERF_MAP");
        if (perfMap == nullptr || *perfMap == '\0') params.options = JitAllocatorOptions::kUseDualMapping;
        runtime = std::make_unique<JitRuntime>(&params);
        void* rx = nullptr;
        void* rw = nullptr;
        if (runtime->allocator()->alloc(&rx, &rw, 64) == kErrorOk) {
            runtime->allocator()->release(rx);
            executable.requireReadOnly = rx != rw;
        } else {
            runtime = std::make_unique<JitRuntime>();
        }
        machine.bus = &bus;
        machine.cpu = &cpu;
        machine.sdram = bus.sdram();
        machine.bootSram = bus.bootSram();
        machine.mmuEnabled = &bus.mmu.enabled;
        machine.mmuUserMode = &bus.mmu.userMode;
        machine.tlb = bus.mmu.tlb.data();
    }

    // Places finished code; null on any failure.
    const void* place(CodeHolder& code, EmitErrors& errors) {
        if (errors.first != kErrorOk) return nullptr;
        const u64 size = code.codeSize();
        if (size == 0 || size > kMaxCodeSize) return nullptr;
        void* function = nullptr;
        if (runtime->_add(&function, &code) != kErrorOk || !function) return nullptr;
        if (!executable.covers(function, size)) {
            runtime->_release(function);
            return nullptr;
        }
        return function;
    }

    Bus& bus;
    ARM920T& cpu;
    StepWindow stepWindow;
    void* stepWindowContext;
    std::unique_ptr<JitRuntime> runtime;
    MachineAddresses machine;
    ExecutableCheck executable;
    const void* bridge = nullptr;
};

NativeCodeGenerator::NativeCodeGenerator(Bus& bus, ARM920T& cpu, StepWindow stepWindow, void* stepWindowContext)
    : impl_(std::make_unique<Impl>(bus, cpu, stepWindow, stepWindowContext)) {}

NativeCodeGenerator::~NativeCodeGenerator() {
    if (impl_ && impl_->bridge) impl_->runtime->_release(const_cast<void*>(impl_->bridge));
}

bool NativeCodeGenerator::buildEntryBridge() { return buildEntryBridge(ChainTables{}); }

bool NativeCodeGenerator::buildEntryBridge(const ChainTables& tables) {
    if (impl_->bridge) return true;
    CodeHolder code;
    EmitErrors errors;
    code.init(impl_->runtime->environment());
    code.setErrorHandler(&errors);
    x86::Assembler a(&code);
    const bool cached = tables.directTable != nullptr;
    const ChainTables::EntryLayout& e = tables.entry;
    const auto abs = [&](const void* p) { return reinterpret_cast<u64>(p); };

    Label labelIndirect = a.newLabel();  // next block by the state's PC
    Label labelDirect = a.newLabel();    // next block through the running entry's exit link ecx
    Label labelZ = a.newLabel();
    Label labelX = a.newLabel();
    Label labelReturn = a.newLabel();  // a return: the return stack's prediction first
    Label indirectLookup = a.newLabel();
    Label indirectSlow = a.newLabel();
    Label directSlow = a.newLabel();
    Label returnSlow = a.newLabel();

    // bridge(state, run, blockCode). Six pushes and 8 bytes leave rsp 16-byte
    // aligned inside block code, so that call-outs need no adjustment.
    a.push(x86::rbx);
    a.push(x86::rbp);
    a.push(x86::r12);
    a.push(x86::r13);
    a.push(x86::r14);
    a.push(x86::r15);
    a.sub(x86::rsp, 8);
    a.mov(kState, x86::rdi);
    a.mov(kRun, x86::rsi);
    a.lea(x86::rax, x86::ptr(labelX));
    a.mov(x86::qword_ptr(kRun, off::kRunExitAddress), x86::rax);
    a.lea(x86::rax, x86::ptr(labelIndirect));
    a.mov(x86::qword_ptr(kRun, off::kRunContinueAddress), x86::rax);
    a.cmp(x86::dword_ptr(kRun, off::kRunBudget), 0);
    a.je(labelZ);
    a.mov(kExecuted, x86::dword_ptr(kRun, off::kRunExecuted));
    a.mov(kCycles, x86::dword_ptr(kRun, off::kRunCycles));  // 0 in the legacy model: its access count
    a.xor_(kInlineLoadsCount, kInlineLoadsCount);
    a.jmp(x86::rdx);

    // A block ended with `executed` stored: the window goes on while its budget
    // lasts and chaining is allowed. r9d = min(budget - executed, 32), the
    // most a block may take.
    const auto windowGoesOn = [&] {
        a.mov(x86::eax, x86::dword_ptr(kRun, off::kRunExecuted));
        a.cmp(x86::eax, x86::dword_ptr(kRun, off::kRunBudget));
        a.jae(labelZ);
        a.cmp(x86::byte_ptr(kRun, off::kRunLinkWindows), 0);
        a.je(labelZ);
        a.mov(x86::r9d, x86::dword_ptr(kRun, off::kRunBudget));
        a.sub(x86::r9d, x86::eax);
        Label small = a.newLabel();
        a.cmp(x86::r9d, 32);
        a.jbe(small);
        a.mov(x86::r9d, 32);
        a.bind(small);
    };

    // Enters the compiled entry in r8 when it fits r9d and its validity
    // stamps are current (the same test the cache makes): stamps it as the
    // most recently used, counts the transition in the run's field
    // `counter` and jumps to its code. `checkedAt` (a link's or a direct-table
    // slot's) remembers the bus's validity epoch at the last check: while
    // that has not moved, neither have the stamps.
    const auto enterEntry = [&](const Label& slow, const x86::Mem& checkedAt, int counter) {
        a.cmp(x86::r9d, x86::dword_ptr(x86::r8, e.instructionCount));
        a.jb(slow);
        Label stampsCurrent = a.newLabel();
        a.mov(x86::rax, abs(&impl_->bus.validityEpoch));
        a.mov(x86::rax, x86::qword_ptr(x86::rax));
        a.cmp(x86::rax, checkedAt);
        a.je(stampsCurrent);
        a.mov(x86::eax, x86::dword_ptr(x86::r8, e.pc));
        a.shr(x86::eax, 12);
        a.and_(x86::eax, Arm920TMmu::kTlbIndexMask);
        a.mov(x86::rcx, abs(impl_->bus.tlbSlotVersions.data()));
        a.mov(x86::eax, x86::dword_ptr(x86::rcx, x86::rax, 2));
        a.mov(x86::rcx, abs(&impl_->bus.translationGeneration));
        a.mov(x86::rcx, x86::qword_ptr(x86::rcx));
        a.shl(x86::rcx, 32);
        a.or_(x86::rcx, x86::rax);
        a.cmp(x86::rcx, x86::qword_ptr(x86::r8, e.mappingKey));
        a.jne(slow);
        a.mov(x86::rcx, abs(&impl_->bus.codeGeneration));
        a.mov(x86::rcx, x86::qword_ptr(x86::rcx));
        a.cmp(x86::rcx, x86::qword_ptr(x86::r8, e.codeGeneration));
        a.jne(slow);
        a.mov(x86::rcx, x86::qword_ptr(x86::r8, e.pageVersionSlot));
        a.mov(x86::ecx, x86::dword_ptr(x86::rcx));
        a.cmp(x86::ecx, x86::dword_ptr(x86::r8, e.pageVersion));
        a.jne(slow);
        a.mov(x86::rax, abs(&impl_->bus.validityEpoch));
        a.mov(x86::rax, x86::qword_ptr(x86::rax));
        a.mov(checkedAt, x86::rax);
        a.bind(stampsCurrent);

        // lastUse = ++useClock; an entry not in the touch log yet joins it;
        // the cache puts it in its place in the recency list before its next
        // eviction (or when the log fills up).
        a.mov(x86::rcx, abs(tables.useClock));
        a.mov(x86::rax, x86::qword_ptr(x86::rcx));
        a.inc(x86::rax);
        a.mov(x86::qword_ptr(x86::rcx), x86::rax);
        a.mov(x86::qword_ptr(x86::r8, e.lastUse), x86::rax);
        Label logged = a.newLabel();
        Label logFull = a.newLabel();
        a.cmp(x86::byte_ptr(x86::r8, e.touched), 0);
        a.jne(logged);
        a.mov(x86::rcx, abs(tables.touchCount));
        a.mov(x86::eax, x86::dword_ptr(x86::rcx));
        a.cmp(x86::eax, tables.touchCapacity);
        a.jae(logFull);
        a.mov(x86::byte_ptr(x86::r8, e.touched), 1);
        a.mov(x86::rdx, abs(tables.touchLog));
        a.mov(x86::qword_ptr(x86::rdx, x86::rax, 3), x86::r8);
        a.inc(x86::eax);
        a.mov(x86::dword_ptr(x86::rcx), x86::eax);
        a.jmp(logged);
        // A full log: settled from the host, then this entry starts the next.
        a.bind(logFull);
        a.push(x86::r8);
        a.push(x86::r8);  // keeps rsp 16-byte aligned for the call
        a.mov(x86::rdi, abs(impl_->stepWindowContext));
        a.mov(x86::rax, abs(reinterpret_cast<const void*>(tables.settleTouched)));
        a.call(x86::rax);
        a.pop(x86::r8);
        a.pop(x86::r8);
        a.mov(x86::byte_ptr(x86::r8, e.touched), 1);
        a.mov(x86::rdx, abs(tables.touchLog));
        a.mov(x86::qword_ptr(x86::rdx), x86::r8);
        a.mov(x86::rcx, abs(tables.touchCount));
        a.mov(x86::dword_ptr(x86::rcx), 1);
        a.bind(logged);

        a.inc(x86::dword_ptr(kRun, counter));
        a.mov(x86::qword_ptr(kRun, off::kRunEntry), x86::r8);
        a.mov(kExecuted, x86::dword_ptr(kRun, off::kRunExecuted));
        a.mov(x86::eax, x86::dword_ptr(x86::r8, e.physicalStart));
        a.mov(x86::dword_ptr(kRun, off::kRunCodePage), x86::eax);
        a.jmp(x86::qword_ptr(x86::r8, e.code));
    };

    // The entry in r8 belongs to the running context: mode and T (a branch
    // may have changed T), user mode and the CP15 registers of its key.
    const auto checkContext = [&](const Label& slow) {
        native_codegen::emitContextCheck(a, e, &impl_->bus.mmu.userMode, false, slow);
    };

    // The link in r10 is of the cache's current generation and answers for
    // the budget in r9.
    const auto linkCurrent = [&](const Label& slow) {
        a.mov(x86::rax, abs(tables.linkGeneration));
        a.mov(x86::rax, x86::qword_ptr(x86::rax));
        a.cmp(x86::rax, x86::qword_ptr(x86::r10, e.linkGeneration));
        a.jne(slow);
        a.cmp(x86::r9, x86::qword_ptr(x86::r10, e.linkMaxBudget));
        a.ja(slow);
    };

    const auto callNext = [&](const void* function, bool withLink) {
        a.mov(x86::rdi, abs(impl_->stepWindowContext));
        a.mov(x86::rsi, kRun);
        if (withLink) a.mov(x86::rdx, x86::r10);
        a.mov(x86::rax, abs(function));
        a.call(x86::rax);
        a.test(x86::rax, x86::rax);
        a.jz(labelZ);
        a.mov(kExecuted, x86::dword_ptr(kRun, off::kRunExecuted));
        a.jmp(x86::rax);
    };

    // Indirect exits (register branches, loads into PC): the direct table's
    // slot of the PC (in r10), if it holds a compiled block of this context.
    a.bind(labelIndirect);
    windowGoesOn();
    a.bind(indirectLookup);
    if (cached) {
        a.mov(x86::eax, x86::dword_ptr(kState, off::kStatePc));
        a.imul(x86::ecx, x86::eax, tables.directHash);
        a.shr(x86::ecx, 32 - tables.directSlotBits);
        a.shl(x86::ecx, 5);
        a.mov(x86::r10, abs(tables.directTable));
        a.add(x86::r10, x86::rcx);
        a.mov(x86::r8, x86::qword_ptr(x86::r10));
        a.test(x86::r8, x86::r8);
        a.jz(indirectSlow);
        a.cmp(x86::r9, x86::qword_ptr(x86::r10, 8));  // the slot's budget bound
        a.ja(indirectSlow);
        a.cmp(x86::qword_ptr(x86::r8, e.code), 0);
        a.je(indirectSlow);
        a.cmp(x86::eax, x86::dword_ptr(x86::r8, e.pc));
        a.jne(indirectSlow);
        checkContext(indirectSlow);
        enterEntry(indirectSlow, x86::qword_ptr(x86::r10, 16), off::kRunIndirectLinks);
    }
    a.bind(indirectSlow);
    callNext(reinterpret_cast<const void*>(impl_->stepWindow), false);

    // Returns: the return stack's top, popped, predicts the PC; on a match
    // its link (r10, the calling entry's exits[2]) leads to the block, which
    // needs the running context's key like any other. Otherwise the direct
    // table serves as for any indirect exit.
    a.bind(labelReturn);
    if (cached) {
        windowGoesOn();
        a.mov(x86::rcx, abs(tables.returnTop));
        a.mov(x86::eax, x86::dword_ptr(x86::rcx));
        a.lea(x86::edx, x86::ptr(x86::rax, -1));
        a.and_(x86::edx, tables.returnSlotMask);
        a.mov(x86::dword_ptr(x86::rcx), x86::edx);
        a.shl(x86::eax, 5);
        a.mov(x86::r10, abs(tables.returnStack));
        a.add(x86::r10, x86::rax);
        a.mov(x86::eax, x86::dword_ptr(kState, off::kStatePc));
        a.cmp(x86::eax, x86::dword_ptr(x86::r10));
        a.jne(indirectLookup);
        a.mov(x86::rcx, abs(tables.entryLifetime));
        a.mov(x86::rcx, x86::qword_ptr(x86::rcx));
        a.cmp(x86::rcx, x86::qword_ptr(x86::r10, 16));
        a.jne(indirectLookup);
        a.mov(x86::r10, x86::qword_ptr(x86::r10, 8));
        a.mov(x86::r8, x86::qword_ptr(x86::r10));
        a.test(x86::r8, x86::r8);
        a.jz(returnSlow);
        a.cmp(x86::eax, x86::dword_ptr(x86::r8, e.pc));
        a.jne(returnSlow);
        linkCurrent(returnSlow);
        checkContext(returnSlow);
        enterEntry(returnSlow, x86::qword_ptr(x86::r10, e.linkEpoch), off::kRunReturnLinks);
        a.bind(returnSlow);
        callNext(reinterpret_cast<const void*>(tables.linkExit), true);
    } else {
        a.jmp(labelIndirect);
    }

    // Direct exits: ecx selects the running entry's exit link, filled once
    // and cleared when its target is evicted. Its target has the running
    // block's context, since nothing inside a block changes mode or CP15.
    a.bind(labelDirect);
    if (cached) {
        windowGoesOn();
        a.mov(x86::r10, x86::qword_ptr(kRun, off::kRunEntry));
        a.imul(x86::ecx, x86::ecx, e.linkSize);
        a.lea(x86::r10, x86::ptr(x86::r10, x86::rcx, 0, e.exits));
        a.mov(x86::r8, x86::qword_ptr(x86::r10));
        a.test(x86::r8, x86::r8);
        a.jz(directSlow);
        linkCurrent(directSlow);
        enterEntry(directSlow, x86::qword_ptr(x86::r10, e.linkEpoch), off::kRunDirectLinks);
        a.bind(directSlow);
        callNext(reinterpret_cast<const void*>(tables.linkExit), true);
    } else {
        a.jmp(labelIndirect);
    }

    a.bind(labelZ);
    a.xor_(x86::eax, x86::eax);
    a.bind(labelX);
    Label counted = a.newLabel();
    a.cmp(x86::dword_ptr(kRun, off::kRunClockHz), 0);
    a.jne(counted);
    a.add(x86::dword_ptr(kRun, off::kRunMemoryOps), kMemoryOpsCount);
    a.add(x86::dword_ptr(kRun, off::kRunInlineLoads), kInlineLoadsCount);
    a.bind(counted);
    a.add(x86::rsp, 8);
    a.pop(x86::r15);
    a.pop(x86::r14);
    a.pop(x86::r13);
    a.pop(x86::r12);
    a.pop(x86::rbp);
    a.pop(x86::rbx);
    a.ret();

    impl_->bridge = impl_->place(code, errors);
    if (impl_->bridge == nullptr) return false;
    const auto at = [&](const Label& label) {
        return static_cast<const u8*>(impl_->bridge) + code.labelOffsetFromBase(label);
    };
    impl_->machine.chainIndirect = at(labelIndirect);
    impl_->machine.chainDirect = at(labelDirect);
    if (cached) {
        impl_->machine.chainReturn = at(labelReturn);
        impl_->machine.returnStack = tables.returnStack;
        impl_->machine.returnTop = tables.returnTop;
        impl_->machine.returnSlotMask = tables.returnSlotMask;
        impl_->machine.entryLifetime = tables.entryLifetime;
        impl_->machine.returnLinkOffset = e.exits + 2 * e.linkSize;
        impl_->machine.chained = true;
        impl_->machine.chain = tables;
    }
    return true;
}

const void* NativeCodeGenerator::compile(const translation::Block& block, u32 count, bool cycleModel, u64& codeSize) {
    codeSize = 0;
    if (count == 0 || count > block.instructions.size()) return nullptr;
    CodeHolder code;
    EmitErrors errors;
    code.init(impl_->runtime->environment());
    code.setErrorHandler(&errors);
    x86::Assembler a(&code);
    BlockEmitter emitter(a, impl_->machine, block, count, cycleModel);
    if (!emitter.emit()) return nullptr;
    const u64 size = code.codeSize();
    const void* function = impl_->place(code, errors);
    if (function) codeSize = size;
    return function;
}

void NativeCodeGenerator::release(const void* code) {
    if (code) impl_->runtime->_release(const_cast<void*>(code));
}

u32 NativeCodeGenerator::enter(ARM920TState* state, NativeRun* run, const void* code) const {
    if (!impl_->bridge) throw std::logic_error("Native entry bridge not built");
    using Bridge = u32 (*)(ARM920TState*, NativeRun*, const void*);
    return reinterpret_cast<Bridge>(const_cast<void*>(impl_->bridge))(state, run, code);
}

}  // namespace zelmorvant
