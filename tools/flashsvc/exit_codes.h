// The exit codes of flashsvc.exe, shared with the client SDK, which reports them.
#pragma once

enum FlashSvcExitCode : int {
  FLASHSVC_EXIT_OK = 0,              // IPCServiceMain returned
  FLASHSVC_EXIT_COM_FAILED = 10,     // CoInitializeEx failed
  FLASHSVC_EXIT_DLL_NOT_FOUND = 11,  // flashhost.dll is not beside the exe or does not load
  FLASHSVC_EXIT_ENTRY_MISSING = 12,  // flashhost.dll has no IPCServiceMain
  FLASHSVC_EXIT_PATH_FAILED = 13,    // the exe's own path could not be read
};
