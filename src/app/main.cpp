#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "session/entry.h"
#include "session/session_options.h"
#include "session/version.h"

#ifdef ZELMORVANT_HAVE_HOST
#include "host/sdl_host.h"
#endif
#ifdef ZELMORVANT_HAVE_LAUNCHER
#include "launcher/launcher.h"
#endif

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    const std::string program = args.empty() ? "zelmorvant" : args[0];

    if (args.size() == 2 && (args[1] == "--help" || args[1] == "-h")) {
        zelmorvant::printUsage(std::cout, program);
        return 0;
    }
    if (args.size() == 2 && args[1] == "--version") {
        std::cout << "Zelmorvant " << zelmorvant::versionString() << '\n';
        return 0;
    }
    // "--open [cartridge]" is the launcher too, playing that cartridge in its
    // window: what the desktop entry runs when a cartridge is opened from a
    // file manager.
    const bool open = args.size() >= 2 && args.size() <= 3 && args[1] == "--open";
    if (args.size() < 2 || open) {
#ifdef ZELMORVANT_HAVE_LAUNCHER
        // Without a cartridge, or with --open, the program is the launcher.
        return zelmorvant::launcher::run(argc, argv, args.size() == 3 ? args[2] : std::string());
#else
        // A build without the launcher says how to start the emulator instead.
        zelmorvant::printUsage(std::cout, program);
        return open ? 1 : 0;
#endif
    }
    try {
#ifdef ZELMORVANT_HAVE_HOST
        return zelmorvant::runEmulatorRole(args, zelmorvant::makeSdlHostServices());
#else
        return zelmorvant::runEmulatorRole(args);
#endif
    } catch (const std::exception& error) {
        // Broken internal invariants end the run with their message, not an abort.
        std::cout.flush();
        std::cerr << "[Error] Internal error: " << error.what() << '\n';
        return 1;
    }
}
