// FPA11 coprocessor: values, arithmetic, and the LDF/STF/LFM/SFM, CPDO and
// CPRT instructions (coprocessors 1 and 2).
#include "cpu/fpa11.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace zelmorvant::fpa {

double valueAsDouble(std::uint8_t tag, std::uint64_t bits) {
  if (tag == kTagSingle) return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
  if (tag == kTagDouble) return std::bit_cast<double>(bits);
  return 0.0;
}

float valueAsSingle(std::uint8_t tag, std::uint64_t bits) {
  if (tag == kTagSingle) return std::bit_cast<float>(static_cast<std::uint32_t>(bits));
  if (tag == kTagDouble) return static_cast<float>(std::bit_cast<double>(bits));
  return 0.0f;
}

std::uint64_t singleBits(float value) { return std::bit_cast<std::uint32_t>(value); }
std::uint64_t doubleBits(double value) { return std::bit_cast<std::uint64_t>(value); }

namespace {

template <typename T>
T roundWith(T value, Rounding mode, T integralFrom) {
  if (!(std::fabs(value) < integralFrom)) return value;  // large, infinite or NaN
  T result;
  switch (mode) {
    case Rounding::PlusInfinity: result = std::ceil(value); break;
    case Rounding::MinusInfinity: result = std::floor(value); break;
    case Rounding::Zero: result = std::trunc(value); break;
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
  return std::copysign(result, value);
}

template <typename T>
std::optional<T> operate(std::uint32_t opcode, T fn, T fm, Rounding rounding, T integralFrom) {
  using std::acos, std::asin, std::atan, std::cos, std::exp, std::log, std::log10, std::pow,
      std::remainder, std::sin, std::sqrt, std::tan;
  switch (opcode) {
    case 0: return fn + fm;                            // ADF
    case 1: case 9: return fn * fm;                    // MUF, FML
    case 2: return fn - fm;                            // SUF
    case 3: return fm - fn;                            // RSF
    case 4: case 10: return fn / fm;                   // DVF, FDV
    case 5: case 11: return fm / fn;                   // RDF, FRD
    case 6: return pow(fn, fm);                        // POW
    case 7: return pow(fm, fn);                        // RPW
    case 8: return remainder(fn, fm);                  // RMF
    case 16: case 31: return fm;                       // MVF, NRM
    case 17: return -fm;                               // MNF
    case 18: return std::fabs(fm);                     // ABS
    case 19: case 30: return roundWith(fm, rounding, integralFrom);  // RND, URD
    case 20: return sqrt(fm);                          // SQT
    case 21: return log10(fm);                         // LOG
    case 22: return log(fm);                           // LGN
    case 23: return exp(fm);                           // EXP
    case 24: return sin(fm);                           // SIN
    case 25: return cos(fm);                           // COS
    case 26: return tan(fm);                           // TAN
    case 27: return asin(fm);                          // ASN
    case 28: return acos(fm);                          // ACS
    case 29: return atan(fm);                          // ATN
    default: return std::nullopt;                      // POL and unassigned
  }
}

constexpr double kDoubleIntegral = 4503599627370496.0;  // 2^52
constexpr float kSingleIntegral = 8388608.0f;           // 2^23

}  // namespace

double roundIntegral(double value, Rounding mode) { return roundWith(value, mode, kDoubleIntegral); }
float roundIntegral(float value, Rounding mode) { return roundWith(value, mode, kSingleIntegral); }

std::uint32_t fixToInt(double value, Rounding mode) {
  if (std::isnan(value)) return 0;
  double rounded = roundIntegral(value, mode);
  if (rounded >= 2147483647.0) return 0x7FFFFFFFu;
  if (rounded <= -2147483648.0) return 0x80000000u;
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(rounded));
}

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
