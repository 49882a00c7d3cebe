#pragma once

#include <cstdint>
#include <memory>

#include "engine/native_run.h"
#include "engine/translation_block.h"

namespace zelmorvant {

class ARM920T;
class Bus;

// Turns translation blocks into x86-64 functions (asmjit) and owns the shared
// entry bridge through which every native window is entered and left.
//
// Register use inside generated code (System V AMD64 host): r12 the guest
// state, r13 the NativeRun, r14d the window's executed count, r15d its cycle
// count (cycle model), ebx the current instruction's cycles (cycle model),
// ebp the guest CPSR, esi/edi/r10d/r11d four guest-register slots. The slots
// are caller-saved under this convention, which costs nothing: every record
// that calls out (memory, block transfer, branch) writes the slots back first.
class NativeCodeGenerator {
public:
    // Called by the bridge after a block completed normally while the window
    // may go on: the next block's code, or null to end the window.
    using StepWindow = const void* (*)(void* context, NativeRun* run);

    NativeCodeGenerator(Bus& bus, ARM920T& cpu, StepWindow stepWindow, void* stepWindowContext);
    ~NativeCodeGenerator();
    NativeCodeGenerator(const NativeCodeGenerator&) = delete;
    NativeCodeGenerator& operator=(const NativeCodeGenerator&) = delete;

    // Builds the bridge once; false when it could not be assembled or placed
    // into executable memory.
    bool buildEntryBridge();

    // The function for the first `count` instructions of `block`, generated
    // for the legacy or the cycle model; null on any failure (assembler
    // error, empty or above 65,536 bytes, no executable memory). codeSize
    // receives the bytes.
    const void* compile(const translation::Block& block, u32 count, bool cycleModel, u64& codeSize);
    // Gives a function's memory back.
    void release(const void* code);

    // Runs a window: the bridge with (state, run, code). Returns the exit code.
    u32 enter(ARM920TState* state, NativeRun* run, const void* code) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelmorvant
