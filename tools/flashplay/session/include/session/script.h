// flashplay --script: a session driven by JSON lines, one command per line, with every
// callback and notification written back as a JSON line (docs/scripting.md).
#pragma once

#include <windows.h>

#include <ostream>
#include <string>

#include "options/options.h"
#include "session/session.h"

namespace flashplay {

class Console;

// Runs the commands read from `input` (a file or standard input) until it ends or a quit
// command; events go to `out`, and unless options.quiet a one-line summary of the session to
// `messages`. Returns the exit code: kExitServiceFailed when the service did not start or was
// lost; else kExitFailure when a line could not be read or carried out, a wait ran out or a
// compare failed; else kExitServiceReported when the service reported a failure; else 0.
// `joinable`: a read from `input` never blocks for long (a file).
int RunScript(const Options& options, HANDLE input, bool joinable, std::ostream& out,
              std::ostream& messages, Console* console = nullptr);

// The summary of a session: "12 lines, 1 failed (line 7), 0 timed out, ...; exit code 1",
// with why the service was lost before the exit code when it was.
std::string ScriptSummary(const SessionTally& tally, int exitCode,
                          const std::string& lostWhy = {});

}  // namespace flashplay
