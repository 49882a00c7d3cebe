// Random ARM instruction streams from fixed seeds, run through Unicorn's
// ARMv4T core and through the interpreter (single steps with the simple-ALU
// path on and off, and threaded chains); registers, flags, SPSR and the data
// memory must agree. Each stream's code overwrites the last one's in place,
// so the chains also meet decoded words that have changed in memory.
//
// Left out of the streams: condition NV (executed as AL here, undefined on
// ARMv4), UNPREDICTABLE encodings (r15 in register-shift forms, write-back
// with Rn = Rd, MUL with Rd = Rm, long multiplies with overlapping
// registers, STM with write-back and the base not first in the list, LDM
// with write-back and the base in the list, SWP with Rn = Rd or Rm),
// misaligned accesses, the FIQ mode (no FIQ bank here) and the T bit.
#include "arm_oracle.h"

#include <functional>

namespace zelmorvant::test {
namespace {

using namespace arm_streams;

struct Family {
    const char* name;
    Generator generate;
    u32 seed;
    int streams;
};

class ArmAgainstUnicorn : public ::testing::TestWithParam<Family> {};

TEST_P(ArmAgainstUnicorn, StreamsAgree) {
    const Family& family = GetParam();
    UnicornArm oracle(UC_CPU_ARM_TI925T);
    OurArm ours;
    std::mt19937 rng(family.seed);
    std::vector<u8> data(kDataSize);
    int failures = 0;
    for (int i = 0; i < family.streams && failures < 5; ++i) {
        const Stream stream = family.generate(rng);
        for (u8& b : data) b = static_cast<u8>(rng());
        ArmSnapshot want;
        const std::string error = oracle.run(stream.code, stream.regs, stream.cpsr, stream.spsr, data, want);
        std::ostringstream code;
        for (u32 word : stream.code) code << std::hex << word << " ";
        ASSERT_EQ(error, "") << "oracle could not run stream " << i << ": " << code.str();
        int steps = 0;
        for (const char* drive : {"steps", "steps without simple ALU", "chains"}) {
            ArmSnapshot got;
            if (drive[0] == 'c') {
                ours.run(stream.code, stream.regs, stream.cpsr, stream.spsr, data, true, got, steps);
            } else {
                steps = ours.run(stream.code, stream.regs, stream.cpsr, stream.spsr, data, drive[5] != 'w', got);
            }
            // User and system mode have no SPSR to compare.
            const u32 finalMode = want.cpsr & psr::kModeMask;
            if (finalMode == mode::kUser || finalMode == mode::kSystem) got.spsr = want.spsr;
            if (!sameSnapshot(want, got)) {
                ADD_FAILURE() << family.name << " stream " << i << " (" << drive << ") code: " << code.str() << "\n"
                              << describeDifference(want, got);
                ++failures;
            }
        }
    }
    // Most steps must have run in chains for the comparison to cover them.
    EXPECT_GT(ours.chainedSteps, static_cast<u64>(family.streams) * 2) << family.name;
}

INSTANTIATE_TEST_SUITE_P(Families, ArmAgainstUnicorn,
                         ::testing::Values(Family{"dataProcessing", dataProcessingStream, 1, 3000},
                                           Family{"multiply", multiplyStream, 2, 1500},
                                           Family{"memory", memoryStream, 3, 2000},
                                           Family{"branch", branchStream, 4, 1500}, Family{"psr", psrStream, 5, 1500}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelmorvant::test
