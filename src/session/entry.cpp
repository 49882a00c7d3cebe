#include "session/entry.h"

#include <sys/resource.h>

#include <iostream>

#include "session/session.h"
#include "session/session_options.h"

namespace zelmorvant {
namespace {

// The emulator runs ahead of the desktop when the system lets it; an ordinary
// user may not raise its priority, and that is fine.
void raisePriority() { (void)setpriority(PRIO_PROCESS, 0, -5); }

}  // namespace

int runEmulatorRole(const std::vector<std::string>& args, const HostServices& host) {
    raisePriority();
    printBanner(std::cout);

    SessionOptions options;
    std::string error;
    if (!parseSessionOptions({args.begin() + 1, args.end()}, options, error)) {
        std::cout.flush();
        std::cerr << error;
        return 1;
    }
    // The run goes on without what was skipped, but a mistyped option must not go unnoticed.
    std::cerr << skippedArgumentsWarning(options);

    return runSession(options, host);
}

}  // namespace zelmorvant
