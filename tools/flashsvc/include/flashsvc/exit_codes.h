// The exit codes of flashsvc.exe. The client SDK does not include this header: it reports the
// code a service process ended with as a plain number (ServiceLost::exitCode, the launch
// error's text), and the docs list the values; the launch tests hold those reports to them.
#pragma once

enum FlashSvcExitCode : int {
  FLASHSVC_EXIT_OK = 0,              // IPCServiceMain returned
  FLASHSVC_EXIT_COM_FAILED = 10,     // CoInitializeEx failed
  FLASHSVC_EXIT_DLL_NOT_FOUND = 11,  // flashhost.dll is not beside the exe or does not load
  FLASHSVC_EXIT_ENTRY_MISSING = 12,  // flashhost.dll has no IPCServiceMain
  FLASHSVC_EXIT_PATH_FAILED = 13,    // the exe's own path could not be read
};
