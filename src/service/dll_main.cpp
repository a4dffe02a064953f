#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    // The library has no per-thread work. With the MinGW runtime's TLS directory this reports
    // failure; the notifications then still arrive and are ignored.
    DisableThreadLibraryCalls(instance);
  }
  return TRUE;
}
