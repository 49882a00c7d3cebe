#pragma once

// Runs the same ARM instruction stream through Unicorn and through ARM920T
// over a real Bus, from the same registers and memory, and compares the
// results.

#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "arm_streams.h"
#include "bus/bus.h"
#include "cpu/arm920t.h"

namespace zelmorvant::test {

struct ArmSnapshot {
    std::array<u32, 16> r{};
    u32 cpsr = 0;
    u32 spsr = 0;
    std::vector<u8> data;
};

inline std::string describeDifference(const ArmSnapshot& want, const ArmSnapshot& got) {
    std::ostringstream out;
    out << std::hex;
    for (int i = 0; i < 16; ++i) {
        if (want.r[i] != got.r[i])
            out << " r" << std::dec << i << std::hex << ": oracle " << want.r[i] << " ours " << got.r[i];
    }
    if (want.cpsr != got.cpsr) out << " cpsr: oracle " << want.cpsr << " ours " << got.cpsr;
    if (want.spsr != got.spsr) out << " spsr: oracle " << want.spsr << " ours " << got.spsr;
    for (size_t i = 0; i < want.data.size(); ++i) {
        if (want.data[i] != got.data[i]) {
            out << " memory at " << (kDataBase + i) << ": oracle " << u32{want.data[i]} << " ours " << u32{got.data[i]};
            break;
        }
    }
    return out.str();
}

inline bool sameSnapshot(const ArmSnapshot& a, const ArmSnapshot& b) {
    return a.r == b.r && a.cpsr == b.cpsr && a.spsr == b.spsr && a.data == b.data;
}

inline int unicornRegister(int i) {
    static constexpr int kIds[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                     UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                     UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                     UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_PC};
    return kIds[i];
}

class UnicornArm {
public:
    explicit UnicornArm(int model) {
        if (uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc_) != UC_ERR_OK) throw std::runtime_error("uc_open failed");
        uc_ctl_set_cpu_model(uc_, model);
        uc_mem_map(uc_, kCodeRegion, kCodeRegionSize, UC_PROT_ALL);
        uc_mem_map(uc_, kDataBase, kDataSize, UC_PROT_ALL);
    }
    ~UnicornArm() { uc_close(uc_); }
    UnicornArm(const UnicornArm&) = delete;
    UnicornArm& operator=(const UnicornArm&) = delete;

    // Returns an empty string on success, else Unicorn's error.
    std::string run(const std::vector<u32>& code, const std::array<u32, 16>& regs, u32 cpsr, u32 spsr,
                    const std::vector<u8>& data, ArmSnapshot& out) {
        uc_mem_write(uc_, kCodeStart, code.data(), code.size() * 4);
        // Translated blocks of the previous stream's code must not be reused.
        uc_ctl_remove_cache(uc_, kCodeRegion, kCodeRegion + kCodeRegionSize);
        uc_mem_write(uc_, kDataBase, data.data(), data.size());
        // Every stream starts with zeroed banks, like the interpreter after reset.
        u32 value;
        for (u32 bankMode : {0x10u, 0x12u, 0x17u, 0x1Bu}) {
            value = bankMode | 0xC0;
            uc_reg_write(uc_, UC_ARM_REG_CPSR, &value);
            value = 0;
            uc_reg_write(uc_, UC_ARM_REG_R13, &value);
            uc_reg_write(uc_, UC_ARM_REG_R14, &value);
            if (bankMode != 0x10) uc_reg_write(uc_, UC_ARM_REG_SPSR, &value);
        }
        // Mode first: the banked registers follow the mode.
        value = cpsr;
        uc_reg_write(uc_, UC_ARM_REG_CPSR, &value);
        value = spsr;
        uc_reg_write(uc_, UC_ARM_REG_SPSR, &value);
        for (int i = 0; i < 15; ++i) {
            value = regs[i];
            uc_reg_write(uc_, unicornRegister(i), &value);
        }
        const u32 end = kCodeStart + static_cast<u32>(code.size()) * 4;
        const uc_err err = uc_emu_start(uc_, kCodeStart, end, 0, 1000);
        if (err != UC_ERR_OK) return uc_strerror(err);
        for (int i = 0; i < 16; ++i) uc_reg_read(uc_, unicornRegister(i), &out.r[i]);
        uc_reg_read(uc_, UC_ARM_REG_CPSR, &out.cpsr);
        uc_reg_read(uc_, UC_ARM_REG_SPSR, &out.spsr);
        out.data.resize(kDataSize);
        uc_mem_read(uc_, kDataBase, out.data.data(), kDataSize);
        return {};
    }

private:
    uc_engine* uc_ = nullptr;
};

// The interpreter side: one bus and processor reused for every stream.
class OurArm {
public:
    OurArm() : bus_(std::make_unique<Bus>()), cpu_(std::make_unique<ARM920T>(*bus_)) {}

    ARM920T& cpu() { return *cpu_; }
    Bus& bus() { return *bus_; }

    // Runs to the end of the code one step at a time and returns the steps
    // taken. With chainSteps, runs exactly that many steps the way the engine
    // does at its default ratio instead: threaded chains, and single steps
    // where no chain can run.
    int run(const std::vector<u32>& code, const std::array<u32, 16>& regs, u32 cpsr, u32 spsr,
            const std::vector<u8>& data, bool simpleAlu, ArmSnapshot& out, int chainSteps = -1) {
        cpu_->reset(kCodeStart);
        cpu_->simpleAlu = simpleAlu;
        std::memcpy(bus_->sdram() + (kCodeStart - Bus::kSdramBase), code.data(), code.size() * 4);
        std::memcpy(bus_->sdram() + (kDataBase - Bus::kSdramBase), data.data(), data.size());
        bus_->invalidateFetchPage();
        ARM920TState& s = cpu_->state();
        cpu_->switchMode(cpsr & psr::kModeMask);
        s.cpsr = cpsr;
        s.spsr = spsr;
        for (int i = 0; i < 15; ++i) s.r[i] = regs[i];
        s.r[15] = kCodeStart;
        const u32 end = kCodeStart + static_cast<u32>(code.size()) * 4;
        int steps = 0;
        if (chainSteps < 0) {
            for (; steps < 1000 && s.r[15] != end; ++steps) cpu_->step(0);
        } else {
            while (steps < chainSteps) {
                const u64 chained = cpu_->runArmChain(static_cast<u64>(chainSteps - steps));
                chainedSteps += chained;
                steps += static_cast<int>(chained);
                if (chained == 0) {
                    cpu_->step(1);
                    ++steps;
                }
            }
        }
        for (int i = 0; i < 16; ++i) out.r[i] = s.r[i];
        out.cpsr = s.cpsr;
        out.spsr = s.spsr;
        out.data.assign(bus_->sdram() + (kDataBase - Bus::kSdramBase),
                        bus_->sdram() + (kDataBase - Bus::kSdramBase) + kDataSize);
        return steps;
    }

    // Steps run inside chains so far.
    u64 chainedSteps = 0;

private:
    std::unique_ptr<Bus> bus_;
    std::unique_ptr<ARM920T> cpu_;
};

}  // namespace zelmorvant::test
