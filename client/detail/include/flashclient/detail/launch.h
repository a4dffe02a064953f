// Starting a service: the pipe the client owns and the process that connects to it. Not part
// of the SDK's interface (never installed); its tests and the benchmarks start services
// through it to drive the pipe themselves.
#pragma once

#include <windows.h>

#include <string>

#include "flashclient/flashclient.h"
#include "common/win.h"

namespace flashclient::detail {

struct Launched {
  common::UniqueFileHandle pipe;  // overlapped, connected to the service
  common::UniqueHandle process;
  DWORD processId = 0;
  std::wstring pipeName;
};

// flashsvc.exe beside the calling exe.
std::wstring DefaultServicePath();

// Creates the pipe (random name, this user only, one instance, local clients only), starts
// the service on it and waits for the connection. On failure the process, if started, is
// terminated and the error says why.
[[nodiscard]] Error LaunchService(const ServiceOptions& options, Launched& launched);

// The command line for the service: the quoted exe path and the pipe argument, nothing else.
// Empty when the path cannot be quoted (it contains a quote).
std::wstring ServiceCommandLine(const std::wstring& exePath, const std::wstring& pipeName);

}  // namespace flashclient::detail
