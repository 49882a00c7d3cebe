#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace zelmorvant {

// From executed step `step` on, the handheld's buttons show `mask`.
struct InputEvent {
    std::uint64_t step = 0;
    std::uint32_t mask = 0;
};

// Reads a whole input script: one "<decimal step> <hex mask>" per line, "#"
// starts a comment, steps strictly increasing, masks up to 0x7FFF. On failure
// `events` is empty and `error` names the offending line.
bool readInputScript(std::istream& stream, std::vector<InputEvent>& events, std::string& error);

// Reads the script file at `path`. Anything but a regular file is refused
// before it is read (a FIFO would block, a directory would read as empty);
// `error` then says why: "cannot open file", "not a regular file (...)" or
// the reader's message.
bool readInputScriptFile(const std::string& path, std::vector<InputEvent>& events, std::string& error);

}  // namespace zelmorvant
