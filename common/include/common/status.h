// What a function that can fail hands back, for the parts that are not the public SDK (whose
// flashclient::Error has the same shape): nothing when it worked, otherwise a sentence saying
// what went wrong, for the log or the peer, and the Windows error behind it when there is one.
// Tested as the SDK's errors are: `if (const Status failed = Start()) Log(failed.message);`.
#pragma once

#include <windows.h>

#include <string>
#include <utility>

namespace common {

class [[nodiscard]] Status {
 public:
  Status() noexcept = default;
  [[nodiscard]] static Status Failure(std::string message, DWORD win32 = 0) noexcept {
    Status status;
    status.m_failed = true;
    status.win32 = win32;
    status.message = std::move(message);
    return status;
  }

  bool ok() const noexcept { return !m_failed; }
  // True when the call failed, so that the failure can be caught in the condition.
  explicit operator bool() const noexcept { return m_failed; }

  DWORD win32 = 0;      // the Windows error behind the failure, when there is one
  std::string message;  // UTF-8, for people; empty when ok

 private:
  bool m_failed = false;
};

}  // namespace common
