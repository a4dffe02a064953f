// flashplay --script: a session driven by JSON lines, one command per line, with every
// callback and notification written back as a JSON line (docs/scripting.md).
#pragma once

#include <windows.h>

#include <ostream>

#include "options.h"

namespace flashplay {

// Runs the commands read from `input` (a file or standard input) until it ends or a quit
// command; returns the exit code: 0, or kExitFailure when a line could not be read or
// parsed, named an unknown command or a wait ran out, or kExitServiceFailed when the service
// did not start or was lost. `joinable`: a read from `input` never blocks for long (a file).
int RunScript(const Options& options, HANDLE input, bool joinable, std::ostream& out);

}  // namespace flashplay
