// The control's class registration, for DllRegisterServer and DllUnregisterServer.
#pragma once

#include <windows.h>

namespace standin {

inline constexpr wchar_t kClassKey[] = L"CLSID\\{D27CDB6E-AE6D-11cf-96B8-444553540000}";
inline constexpr wchar_t kClassIdText[] = L"{D27CDB6E-AE6D-11cf-96B8-444553540000}";

// Registers this DLL as the control's in-process server under HKEY_CLASSES_ROOT, replacing
// whatever registration was there: the class key with InprocServer32 (this DLL's path,
// apartment threaded) and the version-independent ProgID.
HRESULT RegisterServer();
// Removes the registration if it names this DLL; S_FALSE when it names another one (or none),
// which is then left alone.
HRESULT UnregisterServer();

}  // namespace standin
