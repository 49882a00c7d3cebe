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
  if (args.size() < 2) {
#ifdef ZELMORVANT_HAVE_LAUNCHER
    // Without a cartridge the program is the launcher.
    return zelmorvant::launcher::run(argc, argv);
#else
    // A build without the launcher says how to start the emulator instead.
    zelmorvant::printUsage(std::cout, program);
    return 0;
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
