// The table-driven ARM decoder against a plain if-chain of the decoding
// rules, over random words and every table index.
#include <gtest/gtest.h>

#include <random>

#include "cpu/arm920t_decode.h"

namespace zelmorvant {
namespace {

// The decoding rules written out as tests on bits, in their order.
ArmOp decodeByRules(u32 w) {
    const u32 top = (w >> 25) & 7;
    const bool bits7and4 = (w & 0x90) == 0x90;
    switch (top) {
        case 0:
            if (bits7and4) {
                if (w & 0x60) return ArmOp::HalfwordTransfer;
                if (!(w & (1u << 24))) return ArmOp::Multiply;
                if ((w & 0x0FB00FF0) == 0x01000090) return ArmOp::Swap;
                return ArmOp::DataProcessing;
            }
            if (((w >> 20) & 0x19) == 0x10) {  // bits 24, 23, 20 = 1, 0, 0
                if ((w & 0x0FFFFFD0) == 0x012FFF10) return ArmOp::BranchExchange;
                if ((w & 0x0FBF0FFF) == 0x010F0000) return ArmOp::Mrs;
                if ((w & 0x0FB0F000) == 0x0120F000) return ArmOp::MsrRegister;
            }
            return ArmOp::DataProcessing;
        case 1:
            if ((w & 0x0FB0F000) == 0x0320F000) return ArmOp::MsrImmediate;
            return ArmOp::DataProcessingImmediate;
        case 2:
        case 3: return ArmOp::SingleDataTransfer;
        case 4: return ArmOp::BlockDataTransfer;
        case 5: return ArmOp::Branch;
        case 6: return ArmOp::CoprocessorTransfer;
        default:
            if ((w & 0x0F000000) == 0x0F000000) return ArmOp::SoftwareInterrupt;
            if ((w & 0x0F000F10) == 0x0E000F10) return ArmOp::Cp15RegisterTransfer;
            return ArmOp::CoprocessorOperation;
    }
}

TEST(ArmDecodeTable, AgreesWithTheRulesEverywhere) {
    std::mt19937 rng(7);
    int mismatches = 0;
    auto check = [&](u32 w) {
        if (decodeArm(w).op != decodeByRules(w) && ++mismatches <= 10) {
            ADD_FAILURE() << std::hex << "word " << w << ": table " << static_cast<int>(decodeArm(w).op) << " rules "
                          << static_cast<int>(decodeByRules(w));
        }
    };
    // Every index, with the non-index bits random, all clear and all set
    // (the last two reach the exact BX/MRS/MSR/SWP/CP15 patterns).
    for (u32 index = 0; index < 4096; ++index) {
        const u32 key = ((index & 0xFF0) << 16) | ((index & 0xF) << 4);
        check(key | 0xE0000000);
        check(key | (0xFFFFFFFF & ~ArmDecodeTable::kIndexMask));
        for (int i = 0; i < 32; ++i) check(key | (rng() & ~ArmDecodeTable::kIndexMask));
    }
    for (u32 w : {0xE12FFF13u, 0xE12FFF33u, 0xE10F0000u, 0xE14F3000u, 0xE129F001u, 0xE328F4F0u, 0xE1012093u,
                  0xE1412093u, 0xEE110F10u, 0xEE010F10u, 0xEF000000u, 0xEC000000u}) {
        check(w);
    }
    for (int i = 0; i < 200000; ++i) check(rng());
    EXPECT_EQ(mismatches, 0);
}

TEST(ArmDecodeTable, RecordCarriesTheRegisterFields) {
    const ArmDecoded d = decodeArm(0x10812393);  // UMULLNE r2, r1, r3, r3 (RdHi r1, RdLo r2)
    EXPECT_EQ(d.op, ArmOp::Multiply);
    EXPECT_EQ(d.cond, 1);
    EXPECT_EQ(d.rn, 1);
    EXPECT_EQ(d.rd, 2);
    EXPECT_EQ(d.rs, 3);
    EXPECT_EQ(d.rm, 3);
    EXPECT_EQ(d.word, 0x10812393u);
}

}  // namespace
}  // namespace zelmorvant
