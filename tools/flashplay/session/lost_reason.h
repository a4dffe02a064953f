// Why the service was lost, in the words flashplay prints.
#pragma once

#include <algorithm>
#include <string>

#include "flashclient/flashclient.h"

namespace flashplay {

// The reason's words joined by `separator`: a space where people read it (messages), an
// underscore where programs match it (the events).
inline std::string LostReason(flashclient::ServiceLost::Reason reason, char separator) {
  using Reason = flashclient::ServiceLost::Reason;
  const char* words = "unknown";
  switch (reason) {
    // Whatever exit code it reports: the service did not close its connection first.
    case Reason::kEndedUnexpectedly: words = "ended unexpectedly"; break;
    case Reason::kPipeBroken: words = "pipe broken"; break;
    case Reason::kWriteFailed: words = "write failed"; break;
    case Reason::kBrokenFraming: words = "broken framing"; break;
    case Reason::kServiceClosed: words = "service closed"; break;
  }
  std::string text(words);
  std::replace(text.begin(), text.end(), ' ', separator);
  return text;
}

}  // namespace flashplay
