#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "common/types.h"

namespace zelmorvant {
class Bus;
}

// The block decoder of the native engine: a short run of guest instructions,
// starting at the PC, in the subset the code generator accepts. Anything else
// ends the block and is left to the interpreter.
namespace zelmorvant::translation {

// Why decoding stopped.
enum class BlockStop : u32 {
    Untranslatable = 0,  // the next instruction is outside the subset (not in the block)
    ControlFlow = 1,     // a branch ended the block
    LengthLimit = 2,     // the instruction limit was reached
    ByteLimit = 3,       // the next instruction would pass 128 bytes of code
    PageBoundary = 4,    // the next instruction lies in another 1 KiB page
    FetchFailed = 5,     // the next fetch faulted or reached neither boot SRAM nor SDRAM
    Misaligned = 6,      // the PC is not aligned to the instruction size
    AddressWrap = 7,     // the next address would wrap past 0xFFFFFFFF
};

// Operation codes of IntegerOperation::op. TST, TEQ, CMP and CMN are AND, EOR,
// SUB and ADD without a destination.
enum IntegerOp : u32 {
    kOpAnd = 0,
    kOpEor = 1,
    kOpSub = 2,
    kOpRsb = 3,
    kOpAdd = 4,
    kOpAdc = 5,
    kOpSbc = 6,
    kOpRsc = 7,
    kOpOrr = 8,
    kOpMov = 9,
    kOpBic = 10,
    kOpMvn = 11,
    kOpMul = 12,
};

// Shifter carry: 0 the C flag unchanged, 1 constant 0, 2 constant 1, 3 out of the shift.
enum CarryMode : u32 { kCarryKeep = 0, kCarryZero = 1, kCarryOne = 2, kCarryShift = 3 };
// Flags: 0 untouched, 1 logical (N, Z, shifter carry), 2 arithmetic (N, Z, C, V).
enum FlagMode : u32 { kFlagsNone = 0, kFlagsLogical = 1, kFlagsArithmetic = 2 };
// Shift types; RRX is its own type with amount 1.
enum ShiftType : u32 { kShiftLsl = 0, kShiftLsr = 1, kShiftAsr = 2, kShiftRor = 3, kShiftRrx = 4 };

// The ARM data-processing opcode mapped onto IntegerOp.
inline constexpr u32 kDataProcessingCodes[16] = {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 4, 8, 9, 10, 11};

struct IntegerOperation {
    u32 op = kOpMov;
    u32 firstIsRegister = 0;
    u32 first = 0;  // register number, or the immediate first operand (0 when none)
    u32 secondIsRegister = 0;
    u32 second = 0;  // register number, or the immediate, already rotated
    u32 shiftType = kShiftLsl;
    u8 shiftAmount = 0;  // 1..32; 0 with LSL: no shift
    u32 carryMode = kCarryKeep;
    u32 flagMode = kFlagsNone;
    u8 destination = 0;
    bool writesDestination = false;
    u8 accumulator = 0;  // MLA's Rn
    bool accumulate = false;
    u8 shiftRegister = 0;  // Rs of a register-specified shift
    bool shiftByRegister = false;
};

struct MemoryOperation {
    u8 base = 0;
    u8 data = 0;
    u8 reserved0[2] = {};
    u32 offset = 0;  // immediate offset
    bool load = false;
    bool byte = false;
    bool preIndex = false;
    bool add = false;
    bool writeback = false;
    u8 offsetRegister = 0;
    bool registerOffset = false;
    u8 reserved1 = 0;
    u8 shiftType = kShiftLsl;
    u8 reserved2[3] = {};
    u8 shiftAmount = 0;
    bool halfword = false;
    bool signedLoad = false;
    u8 reserved3 = 0;
};

struct Instruction {
    u32 address = 0;
    u32 encoding = 0;
    u8 size = 4;
    u8 condition = 14;
    IntegerOperation integer;  // data processing; memory, branch and block records carry op 9 and zeros
    MemoryOperation memory;
    bool isMemory = false;
    u32 branchTarget = 0;
    bool branchLink = false;
    u8 branchRegister = 0;
    bool isRegisterBranch = false;
    bool isBranch = false;
    u8 blockBase = 0;
    u16 registerList = 0;
    bool blockLoad = false;
    bool blockPreIndex = false;
    bool blockUp = false;
    bool blockWriteback = false;
    bool isBlockTransfer = false;
    // The record writes a PC known only at run time (MOV/ADD PC, Rm, BX,
    // LDR PC, an LDM or POP that loads PC): it stores the new PC (and the T
    // bit) into the state and always ends the block through its exit.
    bool isIndirectBranch = false;
    // Bit 0 of the new PC selects the instruction set (BX, LDR PC and Thumb
    // POP {PC}): set, Thumb and bit 0 cleared; clear, ARM and bits 0-1 cleared.
    bool interworking = false;
    // Register branches: PC = Rm (the PC operand when branchRegister is 15)
    // + branchAddend, with bit 0 (Thumb) or bits 0-1 (ARM) cleared unless
    // interworking. Thumb ADD PC, Rm adds the PC operand here.
    u32 branchAddend = 0;
};

struct Block {
    u32 thumb = 0;  // decoded in Thumb state
    u32 start = 0;
    u32 end = 0;  // just after the last instruction considered
    BlockStop stop = BlockStop::Untranslatable;
    u32 terminator = 0;
    bool hasTerminator = false;
    // The request's limit, below the block limit, may have ended the block
    // (it holds that many instructions): more budget may give a longer one.
    bool cutShort = false;
    std::vector<Instruction> instructions;
};

// (physical address, encoding) of every fetched instruction word, in fetch
// order; Thumb halfwords zero-extended.
using SourceWord = std::pair<u32, u32>;
using SourceList = std::vector<SourceWord>;

// Where block formation gets its instruction words from. Returns false when
// the virtual address cannot be fetched from (a fault, or physical memory
// other than boot SRAM and SDRAM); otherwise the physical address and the
// word (ARM) or zero-extended halfword (Thumb).
struct CodeSource {
    virtual ~CodeSource() = default;
    virtual bool fetch(u32 address, bool thumb, u32& physical, u32& encoding) = 0;
};

// Fetches through the bus's MMU as instruction fetches do, without touching
// the fault registers or the pending fault.
class MemoryCodeSource final : public CodeSource {
public:
    explicit MemoryCodeSource(Bus& bus) : bus_(bus) {}
    bool fetch(u32 address, bool thumb, u32& physical, u32& encoding) override;

private:
    Bus& bus_;
};

struct BlockRequest {
    u32 pc = 0;
    bool thumb = false;
    u32 limit = 32;  // most instructions, at most 32
    bool followBranches = true;
    bool cycleModel = false;  // truncate at the first LDM/STM or multiply
};

// Decodes one block. The source list is trimmed to the decoded instructions
// but keeps at least the word that was rejected; it is empty when nothing
// could be fetched. Throws std::bad_alloc like any allocation.
void formBlock(const BlockRequest& request, CodeSource& source, Block& block, SourceList& sourceWords);

// The ARM LDM/STM encoding (condition AL) equivalent to a block-transfer
// record: Thumb PUSH is STMDB SP!, POP is LDMIA SP!, LDMIA/STMIA Rb! keep
// their names. The Thumb differences (PUSH lowers SP before its stores, POP
// {PC} interworks) are applied by the call-out from the CPSR's T bit.
u32 blockTransferEncoding(const Instruction& instruction);

// ARM single transfers: true and the record filled when the encoding is an
// accepted LDR/STR/LDRB/STRB (decodeArmMemory) or LDRH/STRH/LDRSB/LDRSH
// (decodeArmHalfword).
bool decodeArmMemory(u32 encoding, MemoryOperation& memory);
bool decodeArmHalfword(u32 encoding, MemoryOperation& memory);

}  // namespace zelmorvant::translation
