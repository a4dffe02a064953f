// One flashplay run: starts the service, plays the movie in one view, writes frames and
// prints events.
#pragma once

#include <ostream>

#include "options.h"

namespace flashplay {

// Runs the session and returns the exit code. Events (with --events) go to `events` as JSON
// lines; messages for people go to `messages`.
int RunSession(const Options& options, std::ostream& events, std::ostream& messages);

}  // namespace flashplay
