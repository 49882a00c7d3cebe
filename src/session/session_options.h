#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "session/session_config.h"

namespace zelmorvant {

// Everything the emulator's command line can set, with its defaults: the
// session's record, and what only the parse and its checks need.
struct SessionOptions : SessionConfig {
    bool stepBudgetGiven = false;
    bool clockedNativeRequested = false;

    // What the parse skipped, in order: words that name no option, and options
    // given without (all of) their values. The run goes on without them.
    std::vector<std::string> unknownArguments;
    std::vector<std::string> optionsMissingValues;

    // A batch of one instruction selects step-by-step execution.
    bool scalarExecution() const { return run.executionBatch == 1; }
};

// Reads the arguments after the cartridge path (args[0] is the cartridge path)
// and applies every check. On failure returns false with the one-line message
// (ending in a line feed) for standard error; the exit code is then 1.
bool parseSessionOptions(const std::vector<std::string>& args, SessionOptions& options, std::string& error);

// One warning line naming every skipped argument, for standard error; empty
// when nothing was skipped.
std::string skippedArgumentsWarning(const SessionOptions& options);

void printBanner(std::ostream& out);
void printUsage(std::ostream& out, const std::string& programName);

}  // namespace zelmorvant
