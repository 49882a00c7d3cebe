#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "common/types.h"

namespace zelmorvant {

// One FPA11 register: tag 0 empty (reads as zero), 1 single precision held as
// a float in the low four bytes of value (upper four zero), 2 double. The
// value bytes are kept 4-aligned, the same 12-byte shape a checkpoint stores.
struct FpaRegister {
    u8 tag;
    u8 reserved[3];
    u8 value[8];
};

// The architectural state of the core. Generated code and checkpoint files
// address these fields by offset, so the layout is fixed and checked below.
struct ARM920TState {
    u32 r[16];              // r15 holds the address of the next instruction while one executes
    u32 cpsr;               // N31 Z30 C29 V28 I7 F6 T5 mode4-0
    u32 spsr;               // live SPSR of the current mode
    u32 bankUser[2];        // r13, r14 of user/system while another mode is current
    u32 bankSupervisor[3];  // r13, r14, SPSR
    u32 bankIrq[3];
    u32 bankAbort[3];
    u32 bankUndefined[3];
    u32 control;               // CP15 c1; bit 0 MMU, bit 13 high vectors
    u32 translationTableBase;  // CP15 c2
    u32 domainAccessControl;   // CP15 c3
    u32 faultStatus;           // CP15 c5
    u32 faultAddress;          // CP15 c6
    FpaRegister fpa[8];
    u32 fpsr;
    u8 halted;
    u8 waitingForInterrupt;
};

static_assert(std::is_standard_layout_v<ARM920TState> && std::is_trivially_copyable_v<ARM920TState>);
static_assert(sizeof(FpaRegister) == 12 && offsetof(FpaRegister, value) == 4);
static_assert(offsetof(ARM920TState, r) == 0);
static_assert(offsetof(ARM920TState, cpsr) == 64);
static_assert(offsetof(ARM920TState, spsr) == 68);
static_assert(offsetof(ARM920TState, bankUser) == 72);
static_assert(offsetof(ARM920TState, bankSupervisor) == 80);
static_assert(offsetof(ARM920TState, bankIrq) == 92);
static_assert(offsetof(ARM920TState, bankAbort) == 104);
static_assert(offsetof(ARM920TState, bankUndefined) == 116);
static_assert(offsetof(ARM920TState, control) == 128);
static_assert(offsetof(ARM920TState, translationTableBase) == 132);
static_assert(offsetof(ARM920TState, domainAccessControl) == 136);
static_assert(offsetof(ARM920TState, faultStatus) == 140);
static_assert(offsetof(ARM920TState, faultAddress) == 144);
static_assert(offsetof(ARM920TState, fpa) == 148);
static_assert(offsetof(ARM920TState, fpsr) == 244);
static_assert(offsetof(ARM920TState, halted) == 248);
static_assert(offsetof(ARM920TState, waitingForInterrupt) == 249);
static_assert(sizeof(ARM920TState) == 252);

// What one processor step did. Engines stop a run on anything but None.
enum class StepEvent : u32 {
    None = 0,
    Irq = 1,
    PrefetchAbort = 2,
    DataAbort = 3,
    Undefined = 4,
    SoftwareInterrupt = 5,
    IdleWait = 6,
    Halted = 7,
    Deferred = 8,
};

// Processor modes (cpsr bits 0-4).
namespace mode {
inline constexpr u32 kUser = 0x10;
inline constexpr u32 kFiq = 0x11;
inline constexpr u32 kIrq = 0x12;
inline constexpr u32 kSupervisor = 0x13;
inline constexpr u32 kAbort = 0x17;
inline constexpr u32 kUndefined = 0x1B;
inline constexpr u32 kSystem = 0x1F;
}  // namespace mode

namespace psr {
inline constexpr u32 kN = 1u << 31;
inline constexpr u32 kZ = 1u << 30;
inline constexpr u32 kC = 1u << 29;
inline constexpr u32 kV = 1u << 28;
inline constexpr u32 kI = 1u << 7;
inline constexpr u32 kF = 1u << 6;
inline constexpr u32 kT = 1u << 5;
inline constexpr u32 kModeMask = 0x1F;
}  // namespace psr

}  // namespace zelmorvant
