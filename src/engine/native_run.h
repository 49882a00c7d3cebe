#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "bus/bus.h"
#include "cpu/arm920t_state.h"
#include "engine/execution_engine.h"

namespace zelmorvant {

class ARM920T;
class Bus;
struct CacheEntry;

// One native window's record, on the host stack of the window routine.
// Generated code reaches it through a host register and reads and writes the
// fields by the offsets checked below.
struct NativeRun {
    ExecutionTimeline* timeline;
    ARM920TState* state;
    u32 codePage;            // physical address of the running block's first instruction
    u32 budget;              // most instructions this window may execute
    u32 blockStartExecuted;  // `executed` when the running block was entered
    u32 executed;            // exact at every exit and before every call-out
    u32 ticked;              // legacy model: instructions already charged to guest time
    u32 memoryOps;
    u32 inlineLoads;
    u32 backEdges;
    u32 cycles;                   // cycle model: cycles so far in this window
    u32 currentCycles;            // cycle model: cycles of the current instruction
    u32 cyclesTicked;             // cycle model: cycles already charged
    u32 clockHz;                  // cycle model: the window's processor clock; 0 in the legacy model
    const void* exitAddress;      // leave the window with the code in eax
    const void* continueAddress;  // a block completed normally
    CacheEntry* entry;
    bool linkWindows;
    // The guest tick the window's budget was sized against (the next device
    // event or the caller's limit): a device access that brings an event
    // nearer than this ends the window.
    u64 deadlineTick;
    // The bus's codeGeneration when the window started: a device access that
    // rewrote memory behind the store hooks ends the window.
    u64 codeGeneration;
    // Block-to-block transitions taken inside generated code, through a
    // direct exit's link and through the direct table at indirect exits.
    u32 directLinks;
    u32 indirectLinks;
    // Returns that followed the return stack's prediction.
    u32 returnLinks;
    // The budget generated code may chain blocks within: the budget, or 0
    // when the window must end with its first block.
    u32 chainBudget;
};

static_assert(std::is_standard_layout_v<NativeRun>);
static_assert(offsetof(NativeRun, timeline) == 0);
static_assert(offsetof(NativeRun, state) == 8);
static_assert(offsetof(NativeRun, codePage) == 16);
static_assert(offsetof(NativeRun, budget) == 20);
static_assert(offsetof(NativeRun, blockStartExecuted) == 24);
static_assert(offsetof(NativeRun, executed) == 28);
static_assert(offsetof(NativeRun, ticked) == 32);
static_assert(offsetof(NativeRun, memoryOps) == 36);
static_assert(offsetof(NativeRun, inlineLoads) == 40);
static_assert(offsetof(NativeRun, backEdges) == 44);
static_assert(offsetof(NativeRun, cycles) == 48);
static_assert(offsetof(NativeRun, currentCycles) == 52);
static_assert(offsetof(NativeRun, cyclesTicked) == 56);
static_assert(offsetof(NativeRun, clockHz) == 60);
static_assert(offsetof(NativeRun, exitAddress) == 64);
static_assert(offsetof(NativeRun, continueAddress) == 72);
static_assert(offsetof(NativeRun, entry) == 80);
static_assert(offsetof(NativeRun, linkWindows) == 88);
static_assert(offsetof(NativeRun, deadlineTick) == 96);
static_assert(offsetof(NativeRun, codeGeneration) == 104);
static_assert(offsetof(NativeRun, directLinks) == 112);
static_assert(offsetof(NativeRun, indirectLinks) == 116);
static_assert(offsetof(NativeRun, returnLinks) == 120);
static_assert(offsetof(NativeRun, chainBudget) == 124);

// Exit code bits of call-outs and windows; any non-zero code ends the window.
namespace native_exit {
inline constexpr u32 kDataAbort = 1;  // a data abort was (or must be) taken
inline constexpr u32 kDevice = 2;     // the access reached a device through the slow path
inline constexpr u32 kCodePage = 4;   // a store rewrote a code word of the running block's 1 KiB page
}  // namespace native_exit

// An interrupt line that is asserted but not latched yet: windows must then
// be one instruction long, so that the source becomes pending at the exact
// instruction. The level-type UART0 transmit interrupt asserts itself
// whenever it is clear, and so does the USB host controller's while its
// condition holds.
inline bool nativeSingleStepCondition(const Bus& bus) {
    return (bus.uart.txLevel && (bus.interrupts.srcpnd & (1u << irq::kUart0)) == 0) ||
           (bus.usbInterruptAsserted() && (bus.interrupts.srcpnd & (1u << irq::kUsbHost)) == 0);
}
// After a device access inside a window: 0 when the window may go on, else
// the device exit code (an enabled interrupt became pending, a line needs
// single steps, a device event came nearer than the window was sized for,
// the processor clock changed, or memory was rewritten behind the hooks).
u32 exitAfterDeviceAccess(const Bus& bus, const NativeRun& run);

// Memory call-outs of generated code (defined in checked_memory.cpp). They are
// called with the state's PC at the current instruction + 4 (Thumb: + 2) and with
// `executed` (and `cycles`, `currentCycles`) counting the current instruction.
// They never throw. Loads return the value in bits 0-31 and the exit code
// above; stores and block transfers return the exit code.
u64 checkedLoad8(Bus* bus, NativeRun* run, u32 address);
u64 checkedLoad16(Bus* bus, NativeRun* run, u32 address);
u64 checkedLoad32(Bus* bus, NativeRun* run, u32 address);
u32 checkedStore8(Bus* bus, NativeRun* run, u32 address, u32 value);
u32 checkedStore16(Bus* bus, NativeRun* run, u32 address, u32 value);
u32 checkedStore32(Bus* bus, NativeRun* run, u32 address, u32 value);
// Thumb's SP-relative LDR/STR at an unaligned address: the word at the
// address itself (the bus assembles it from bytes), no rotation.
u64 checkedLoad32Unaligned(Bus* bus, NativeRun* run, u32 address);
u32 checkedStore32Unaligned(Bus* bus, NativeRun* run, u32 address, u32 value);
// LDM/STM without the S bit, given as an ARM encoding; in Thumb state (CPSR
// T set) also PUSH, POP and LDMIA/STMIA as their ARM equivalents.
u32 checkedMultiple(Bus* bus, ARM920T* cpu, NativeRun* run, u32 encoding);
// Takes the recorded data abort through the processor.
void checkedAbort(ARM920T* cpu);
// Charges the instructions before the current one to guest time and ticks the
// devices, so that a device sees the time it would see under the interpreter.
void materializeBeforeMemory(Bus* bus, NativeRun* run);

}  // namespace zelmorvant
