// The DLL's own state: its module handle and the count of live objects that keeps it loaded.
#pragma once

#include <windows.h>

#include <string>

namespace standin {

HMODULE Module();
// Every COM object of the DLL counts itself, so that DllCanUnloadNow knows when it may go.
void ObjectCreated();
void ObjectDestroyed();
LONG LiveObjects();

// The DLL's Windows path.
std::wstring ModulePath();
// dwFileVersionMS and dwFileVersionLS of the DLL's own version resource; 0 when unreadable.
void ModuleVersion(DWORD& ms, DWORD& ls);

}  // namespace standin
