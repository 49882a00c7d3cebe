// An input script (--input-script): the reader over a stream and over a
// file must agree; an accepted script has strictly increasing steps and
// masks the buttons can show, reads back the same once written out again,
// and every mask reaches the button lines and their external interrupts.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "fuzz_support.h"
#include "session/input_script.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelmorvant;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream stream(text);
    std::vector<InputEvent> events;
    std::string error;
    const bool ok = readInputScript(stream, events, error);

    const fuzz::MemoryFile file(data, size);
    std::vector<InputEvent> fromFile;
    std::string fileError;
    const bool fileOk = readInputScriptFile(file.path(), fromFile, fileError);
    if (ok != fileOk || error != fileError) fuzz::finding("the stream and file readers disagree: " + fileError);
    if (!ok) {
        if (!events.empty() || error.empty()) fuzz::finding("a refused script left events or no reason");
        return 0;
    }
    if (fromFile.size() != events.size()) fuzz::finding("the file reader read another number of events");
    std::ostringstream written;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].mask > 0x7FFF) fuzz::finding("a mask beyond the fifteen buttons was accepted");
        if (i > 0 && events[i].step <= events[i - 1].step) fuzz::finding("steps do not increase");
        if (fromFile[i].step != events[i].step || fromFile[i].mask != events[i].mask) {
            fuzz::finding("the file reader read another event");
        }
        written << events[i].step << ' ' << std::hex << events[i].mask << std::dec << '\n';
    }
    std::istringstream again(written.str());
    std::vector<InputEvent> reread;
    if (!readInputScript(again, reread, error) || reread.size() != events.size()) {
        fuzz::finding("the events written out again are not read back: " + error);
    }
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (reread[i].step != events[i].step || reread[i].mask != events[i].mask) {
            fuzz::finding("an event written out again reads back differently");
        }
    }

    // The session applies each mask to the buttons as its step comes. One bus
    // for the process (a reset would clear all of SDRAM per input); all
    // buttons released first.
    static Bus* bus = new Bus;
    bus->setButtonMask(0);
    for (const InputEvent& event : events) {
        bus->setButtonMask(event.mask);
        bus->tick(1);
        if (bus->buttonMask != event.mask) fuzz::finding("the buttons do not show the script's mask");
    }
    return 0;
}
