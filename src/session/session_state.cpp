/*
 * Carries a save state across the session's two edges. loadAtStart reads the --load-state file,
 * checks it against the cartridge and the size of the attached USB storage, applies it and
 * remembers its run position. resume then hands that position to the run loop, so it only acts
 * after a load succeeded. saveAtExit writes the machine together with the loop's position to
 * --save-state-on-exit.
 */
#include "session/session_state.h"

#include <iostream>

#include "session/machine_state.h"

namespace zelmorvant {

bool SessionStates::loadAtStart(const SessionConfig& config, const ImageIdentity& cartridge, Machine& machine,
                                X64ExecutionEngine* native) {
    if (config.loadStatePath.empty()) return true;
    MachineState state;
    std::string error;
    // A session without USB storage passes a size of zero to the loader.
    const std::uint64_t usbSize = machine.bus.usb.present ? machine.bus.usb.device.size() : 0;
    if (!loadMachineStateFile(config.loadStatePath, cartridge, usbSize, state, error) ||
        !stateFitsSession(state, machine, error)) {
        // Standard output is flushed first so the error line comes after any progress already
        // printed.
        std::cout.flush();
        std::cerr << "[Error] Cannot load save state " << config.loadStatePath << ": " << error << ".\n";
        std::cerr.flush();
        return false;
    }
    applyMachineState(machine, state, native);
    loaded_ = true;
    position_ = state.position;
    std::cout << "[State] Loaded " << config.loadStatePath << " at step " << state.position.steps << "\n";
    return true;
}

void SessionStates::resume(RunLoop& loop) const {
    if (loaded_) loop.resumeAt(position_);
}

bool SessionStates::saveAtExit(const SessionConfig& config, const ImageIdentity& cartridge, Machine& machine,
                               const RunLoop& loop) {
    if (config.saveStateOnExitPath.empty()) return true;
    std::string error;
    if (!saveMachineStateFile(config.saveStateOnExitPath, machine, loop.position(), cartridge, error)) {
        std::cout.flush();
        std::cerr << "[Error] Cannot write save state " << config.saveStateOnExitPath << ": " << error << ".\n";
        std::cerr.flush();
        return false;
    }
    std::cout << "[State] Saved " << config.saveStateOnExitPath << " at step " << loop.steps() << "\n";
    return true;
}

}  // namespace zelmorvant
