// flashplay's movie mode: one movie played in a session and captured into the outputs its
// options name.
#pragma once

#include <ostream>

#include "options/options.h"

namespace flashplay {

class Console;

// Movie mode: plays options.movie in one view of a session and captures its frames into the
// sinks the options name. Events (with --events) go to `events`, messages to `messages`;
// `console`, when given, is what both write through: it draws the status line, and a
// reader of it that falls too far behind ends the capture.
int RunMovie(const Options& options, std::ostream& events, std::ostream& messages,
             Console* console = nullptr);

}  // namespace flashplay
