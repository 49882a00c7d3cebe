// FPA11 coprocessor: values, arithmetic, and the LDF/STF/LFM/SFM, CPDO and
// CPRT instructions (coprocessors 1 and 2).
#include "cpu/fpa11.h"

#include "bus/bus.h"
#include "cpu/arm920t.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace zelmorvant::fpa {

// The tag decides how the 64 bits are read. Single uses the low 32 bits as a float, double uses
// all 64, and any other tag reads as 0.0.
double valueAsDouble(std::uint8_t tag, std::uint64_t bits) {
    if (tag == kTagSingle) return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
    if (tag == kTagDouble) return std::bit_cast<double>(bits);
    return 0.0;
}

// A double-tagged register is narrowed to float, so precision beyond float is lost on this path.
float valueAsSingle(std::uint8_t tag, std::uint64_t bits) {
    if (tag == kTagSingle) return std::bit_cast<float>(static_cast<std::uint32_t>(bits));
    if (tag == kTagDouble) return static_cast<float>(std::bit_cast<double>(bits));
    return 0.0f;
}

// Float bits land zero-extended in the low 32 bits, which is where valueAsSingle reads them back.
std::uint64_t singleBits(float value) { return std::bit_cast<std::uint32_t>(value); }
std::uint64_t doubleBits(double value) { return std::bit_cast<std::uint64_t>(value); }

namespace {

template <typename T>
T roundWith(T value, Rounding mode, T integralFrom) {
    // Written as a negated less-than so that NaN, for which every comparison is false, also
    // returns unchanged. Values at or above integralFrom are already whole.
    if (!(std::fabs(value) < integralFrom)) return value;  // large, infinite or NaN
    T result;
    switch (mode) {
        case Rounding::PlusInfinity: result = std::ceil(value); break;
        case Rounding::MinusInfinity: result = std::floor(value); break;
        case Rounding::Zero: result = std::trunc(value); break;
        // Example: 2.5 gives low 2, fraction 0.5 and fmod 0, so 2. 3.5 gives 4. -2.5 gives low -3
        // with fmod -1, so -2.
        case Rounding::Nearest:
        default: {
            // Ties go to the even neighbour, independent of the host rounding mode.
            T low = std::floor(value);
            T fraction = value - low;  // exact below 2^52 / 2^23
            if (fraction > T(0.5)) {
                result = low + T(1);
            } else if (fraction < T(0.5)) {
                result = low;
            } else {
                result = std::fmod(low, T(2)) == T(0) ? low : low + T(1);
            }
            break;
        }
    }
    // Keeps the sign of zero results: -0.3 rounds to nearest via low -1 and fraction 0.7 to 0,
    // which copysign turns into -0.0.
    return std::copysign(result, value);
}

// opcode is the five-bit CPDO operation. 0 to 11 are dyadic; 16 and above use only fm, so fn is
// ignored for them. The pairs 1/9, 4/10 and 5/11 compute identically.
template <typename T>
std::optional<T> operate(std::uint32_t opcode, T fn, T fm, Rounding rounding, T integralFrom) {
    using std::acos, std::asin, std::atan, std::cos, std::exp, std::log, std::log10, std::pow, std::remainder, std::sin,
        std::sqrt, std::tan;
    switch (opcode) {
        case 0: return fn + fm;  // ADF
        case 1:
        case 9: return fn * fm;  // MUF, FML
        case 2: return fn - fm;  // SUF
        case 3: return fm - fn;  // RSF
        case 4:
        case 10: return fn / fm;  // DVF, FDV
        case 5:
        case 11: return fm / fn;           // RDF, FRD
        case 6: return pow(fn, fm);        // POW
        case 7: return pow(fm, fn);        // RPW
        // std::remainder rounds the quotient to nearest, so remainder(5, 3) is -1, not 2.
        case 8: return remainder(fn, fm);  // RMF
        case 16:
        case 31: return fm;             // MVF, NRM
        case 17: return -fm;            // MNF
        case 18: return std::fabs(fm);  // ABS
        case 19:
        case 30: return roundWith(fm, rounding, integralFrom);  // RND, URD
        case 20: return sqrt(fm);                               // SQT
        case 21: return log10(fm);                              // LOG
        case 22: return log(fm);                                // LGN
        case 23: return exp(fm);                                // EXP
        case 24: return sin(fm);                                // SIN
        case 25: return cos(fm);                                // COS
        case 26: return tan(fm);                                // TAN
        case 27: return asin(fm);                               // ASN
        case 28: return acos(fm);                               // ACS
        case 29: return atan(fm);                               // ATN
        // nullopt makes dataOperation report the instruction as not handled.
        default: return std::nullopt;                           // POL and unassigned
    }
}

// These are the magnitudes from which every double or float value is an integer, used by roundWith
// as its early-out bound.
constexpr double kDoubleIntegral = 4503599627370496.0;  // 2^52
constexpr float kSingleIntegral = 8388608.0f;           // 2^23

}  // namespace

double roundIntegral(double value, Rounding mode) { return roundWith(value, mode, kDoubleIntegral); }
float roundIntegral(float value, Rounding mode) { return roundWith(value, mode, kSingleIntegral); }

// NaN gives 0. Results saturate, so 3e9 gives 0x7FFFFFFF and -1e10 gives 0x80000000. Infinities
// pass through rounding unchanged and saturate the same way. -2.5 with Nearest gives -2, that is
// 0xFFFFFFFE.
std::uint32_t fixToInt(double value, Rounding mode) {
    if (std::isnan(value)) return 0;
    double rounded = roundIntegral(value, mode);
    if (rounded >= 2147483647.0) return 0x7FFFFFFFu;
    if (rounded <= -2147483648.0) return 0x80000000u;
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(rounded));
}

// Returns N, Z, C and V already placed in bits 31 to 28 for merging into the CPSR. Unordered
// operands set V, and C as well when alternativeC is set.
std::uint32_t compareFlags(double fn, double operand, bool alternativeC) {
    constexpr std::uint32_t N = 1u << 31, Z = 1u << 30, C = 1u << 29, V = 1u << 28;
    if (std::isnan(fn) || std::isnan(operand)) return alternativeC ? (C | V) : V;
    if (fn < operand) return N;
    if (fn > operand) return C;
    return Z | C;
}

std::optional<double> dataOperation(std::uint32_t opcode, double fn, double fm, Rounding rounding) {
    return operate<double>(opcode, fn, fm, rounding, kDoubleIntegral);
}

std::optional<float> dataOperation(std::uint32_t opcode, float fn, float fm, Rounding rounding) {
    return operate<float>(opcode, fn, fm, rounding, kSingleIntegral);
}

}  // namespace zelmorvant::fpa

namespace zelmorvant {

namespace {

// Copies the first 8 value bytes into an integer with memcpy rather than through a pointer cast.
u64 registerBits(const FpaRegister& reg) {
    u64 bits;
    std::memcpy(&bits, reg.value, 8);
    return bits;
}

// Writes only the tag and those 8 bytes; any other bytes of the register keep their contents.
void setRegister(FpaRegister& reg, u8 tag, u64 bits) {
    reg.tag = tag;
    std::memcpy(reg.value, &bits, 8);
}

}  // namespace

// index & 7 keeps any index within the eight registers.
float ARM920T::readFpaSingle(u32 index) const {
    const FpaRegister& reg = state_->fpa[index & 7];
    return fpa::valueAsSingle(reg.tag, registerBits(reg));
}

double ARM920T::readFpaDouble(u32 index) const {
    const FpaRegister& reg = state_->fpa[index & 7];
    return fpa::valueAsDouble(reg.tag, registerBits(reg));
}

void ARM920T::writeFpaSingle(u32 index, float value) {
    setRegister(state_->fpa[index & 7], fpa::kTagSingle, fpa::singleBits(value));
}

void ARM920T::writeFpaDouble(u32 index, double value) {
    setRegister(state_->fpa[index & 7], fpa::kTagDouble, fpa::doubleBits(value));
}

// LDF/STF (coprocessor 1) and LFM/SFM (coprocessor 2).
bool ARM920T::executeFPA11DataTransfer(u32 instruction) {
    ARM920TState& s = *state_;
    const u32 coprocessor = (instruction >> 8) & 15;
    const u32 rn = (instruction >> 16) & 15;
    const u32 fd = (instruction >> 12) & 7;
    const bool load = instruction & (1u << 20);
    // Bit 22 supplies 2 and bit 15 supplies 1. On coprocessor 1 this picks single (0) or double
    // (1); on coprocessor 2 it is the register count.
    const u32 length = ((instruction >> 21) & 2u) | ((instruction >> 15) & 1u);
    const u32 base = readOperand(rn);
    // The 8-bit offset counts words, so 3 means 12 bytes.
    const u32 offset = (instruction & 0xFFu) * 4;
    const u32 offsetAddress = (instruction & (1u << 23)) ? base + offset : base - offset;
    const u32 address = (instruction & (1u << 24)) ? offsetAddress : base;

    if (coprocessor == 1) {
        if (length >= 2) return false;  // extended and packed decimal are not supported
        if (length == 0) {
            lastCycles = 2;
            if (load) {
                const u32 word = bus_.read32(address);
                if (abortPending()) return true;
                // The word is taken as raw single bits; no conversion happens on load.
                setRegister(s.fpa[fd], fpa::kTagSingle, word);
            } else {
                // Storing goes through readFpaSingle, so a double-tagged register is narrowed
                // before its bits are written.
                bus_.write32(address, static_cast<u32>(fpa::singleBits(readFpaSingle(fd))));
                if (abortPending()) return true;
            }
        } else {
            // Doubles are stored high word first at the lower address.
            lastCycles = 3;
            if (load) {
                // An abort after either read returns before setRegister, so the register keeps its
                // old value.
                const u32 low = bus_.read32(address + 4);
                if (abortPending()) return true;
                const u32 high = bus_.read32(address);
                if (abortPending()) return true;
                setRegister(s.fpa[fd], fpa::kTagDouble, static_cast<u64>(high) << 32 | low);
            } else {
                const u64 bits = fpa::doubleBits(readFpaDouble(fd));
                bus_.write32(address, static_cast<u32>(bits >> 32));
                if (abortPending()) return true;
                bus_.write32(address + 4, static_cast<u32>(bits));
                if (abortPending()) return true;
            }
        }
    } else if (coprocessor == 2) {
        // Each register takes 12 bytes: the tag word (tag << 14), then the high
        // and low words of the value.
        const u32 count = length == 0 ? 4 : length;
        // For example, four registers cost 13 cycles.
        lastCycles = 3 * count + 1;
        if (load) {
            // Zeroed whole: the reserved bytes go into the state (and checkpoints) too.
            FpaRegister loaded[4] = {};
            for (u32 i = 0; i < count; ++i) {
                const u32 slot = address + 12 * i;
                const u32 tagWord = bus_.read32(slot);
                if (abortPending()) return true;
                // Only single and double tags carry value words. Other tags load with zero bits
                // and cause no reads at +4 and +8.
                const u8 tag = static_cast<u8>((tagWord >> 14) & 3u);
                u64 bits = 0;
                if (tag == fpa::kTagSingle || tag == fpa::kTagDouble) {
                    const u32 low = bus_.read32(slot + 8);
                    if (abortPending()) return true;
                    const u32 high = bus_.read32(slot + 4);
                    if (abortPending()) return true;
                    bits = static_cast<u64>(high) << 32 | low;
                }
                setRegister(loaded[i], tag, bits);
            }
            // Only a complete transfer changes the register file.
            for (u32 i = 0; i < count; ++i) s.fpa[(fd + i) & 7] = loaded[i];
        } else {
            for (u32 i = 0; i < count; ++i) {
                const FpaRegister& reg = s.fpa[(fd + i) & 7];
                const u32 slot = address + 12 * i;
                // Each slot writes its low word, then its high word, then the tag word. An abort
                // midway leaves the earlier slots already stored in memory.
                if (reg.tag == fpa::kTagSingle || reg.tag == fpa::kTagDouble) {
                    const u64 bits = registerBits(reg);
                    bus_.write32(slot + 8, static_cast<u32>(bits));
                    if (abortPending()) return true;
                    bus_.write32(slot + 4, static_cast<u32>(bits >> 32));
                    if (abortPending()) return true;
                }
                bus_.write32(slot, static_cast<u32>(reg.tag) << 14);
                if (abortPending()) return true;
            }
        }
    } else {
        return false;
    }

    // Bit 21 writes back offsetAddress for pre- and post-indexed forms alike, and never to r15.
    // Aborted transfers have already returned, so their base is left alone.
    if ((instruction & (1u << 21)) && rn != 15) s.r[rn] = offsetAddress;
    return true;
}

// CPDO arithmetic and CPRT transfers and compares (coprocessor 1).
bool ARM920T::executeFPA11Operation(u32 instruction) {
    ARM920TState& s = *state_;
    lastCycles = 1;
    const bool constantOperand = instruction & (1u << 3);
    const u32 fm = instruction & 7;
    const u32 fn = (instruction >> 16) & 7;
    const fpa::Rounding rounding = fpa::roundingField(instruction);
    const bool single = fpa::isSinglePrecision(instruction);
    // A set bit 3 takes the operand from the kFpaImm table, indexed by the fm field, instead of
    // from a register.
    auto operandDouble = [&] { return constantOperand ? fpa::kFpaImm[fm] : readFpaDouble(fm); };

    if (instruction & (1u << 4)) {  // register transfer or compare
        const u32 operation = (instruction >> 20) & 15;
        const u32 rd = (instruction >> 12) & 15;
        // Bit 21 negates the operand for the CNF forms. Only bits 28 to 31 of the CPSR are
        // replaced; mode and the other bits stay.
        if (operation & 8) {  // CMF, CNF, CMFE, CNFE
            double operand = operandDouble();
            if (instruction & (1u << 21)) operand = -operand;
            const u32 flags = fpa::compareFlags(readFpaDouble(fn), operand, (s.fpsr & fpa::kFpsrAc) != 0);
            s.cpsr = (s.cpsr & 0x0FFFFFFFu) | flags;
            return true;
        }
        switch (operation) {
            case 0: {  // FLT
                // Rd is read as signed, so 0xFFFFFFFF converts to -1.0. The result goes to the
                // register in the fn field.
                const s32 value = static_cast<s32>(readOperand(rd));
                if (single) {
                    writeFpaSingle(fn, static_cast<float>(value));
                } else {
                    writeFpaDouble(fn, static_cast<double>(value));
                }
                return true;
            }
            case 1: {  // FIX
                // FIX always converts through double regardless of the precision bits, and a
                // result aimed at r15 is discarded.
                const u32 value = fpa::fixToInt(operandDouble(), rounding);
                if (rd != 15) s.r[rd] = value;
                return true;
            }
            case 2:  // WFS: the system ID byte keeps its value
                // For example, fpsr 0x01000000 written with 0x12345678 becomes 0x01345678.
                s.fpsr = (s.fpsr & 0xFF000000u) | (readOperand(rd) & 0x00FFFFFFu);
                return true;
            case 3:  // RFS
                if (rd != 15) s.r[rd] = s.fpsr;
                return true;
            case 4:  // WFC: no control register to write
                return true;
            case 5:  // RFC
                if (rd != 15) s.r[rd] = 0;
                return true;
            default: return false;
        }
    }

    // Bit 15 becomes opcode bit 4 and bits 20 to 23 give bits 0 to 3. For example, bit 15 set with
    // 4 in bits 20 to 23 is 20, SQT.
    const u32 opcode = ((instruction >> 11) & 16u) | ((instruction >> 20) & 15u);
    const u32 fd = (instruction >> 12) & 7;
    if (single) {
        // A constant operand is narrowed to float before the single-precision operation.
        const float operand = constantOperand ? static_cast<float>(fpa::kFpaImm[fm]) : readFpaSingle(fm);
        const auto result = fpa::dataOperation(opcode, readFpaSingle(fn), operand, rounding);
        if (!result) return false;
        writeFpaSingle(fd, *result);
    } else {
        const auto result = fpa::dataOperation(opcode, readFpaDouble(fn), operandDouble(), rounding);
        if (!result) return false;
        writeFpaDouble(fd, *result);
    }
    return true;
}

}  // namespace zelmorvant
