// A save-state file as a user's folder brings it: the reader checks every
// byte before anything reaches a machine, so a refusal must come with its one
// line, and an accepted state must go into a machine that runs on and saves
// a state that reads back. The file's checksum would refuse nearly every
// mutated input before its sections are read, so it is resealed first: the
// section readers are what this target is about.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "save_state_machine.h"
#include "session/machine_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelmorvant;
    fuzz::StdoutCapture::instance();  // the guest's serial output stays off the terminal

    std::vector<std::uint8_t> bytes(data, data + size);
    if (bytes.size() >= 4) {
        const std::size_t body = bytes.size() - 4;
        const std::uint32_t crc = stateChecksum(bytes.data(), body);
        for (int i = 0; i < 4; ++i) bytes[body + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    }

    MachineState state;
    std::string error;
    if (!decodeMachineState(bytes.data(), bytes.size(), fuzz::kStateCartridge, 0, state, error)) {
        if (error.empty() || error.find('\n') != std::string::npos) fuzz::finding("a refusal without its one line");
        return 0;
    }
    // One machine for the process: a state replaces all of it.
    static Machine* machine = new Machine;
    if (!stateFitsSession(state, *machine, error)) {
        if (error.empty()) fuzz::finding("a session mismatch without its line");
        return 0;
    }
    applyMachineState(*machine, state, nullptr);
    RunLoop::Position position = state.position;
    fuzz::runMachine(*machine, position, position.steps + 2000);
    (void)fuzz::StdoutCapture::instance().take();

    const std::vector<std::uint8_t> again = encodeMachineState(*machine, position, fuzz::kStateCartridge);
    MachineState reread;
    if (!decodeMachineState(again.data(), again.size(), fuzz::kStateCartridge, 0, reread, error)) {
        fuzz::finding("a state saved from an accepted one is refused: " + error);
    }
    return 0;
}
