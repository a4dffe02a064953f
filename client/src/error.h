// The one way the SDK builds the errors it hands to callers.
#pragma once

#include <windows.h>

#include <string>
#include <utility>

#include "flashclient/flashclient.h"

namespace flashclient::detail {

[[nodiscard]] inline Error Failure(ErrorKind kind, std::wstring message, DWORD win32 = 0) {
  Error error;
  error.kind = kind;
  error.win32 = win32;
  error.message = std::move(message);
  return error;
}

}  // namespace flashclient::detail
