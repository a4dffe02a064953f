/*
 * Writes and removes the registry entries through which COM finds this DLL by class id or ProgID.
 * RegisterServer builds a table of values and writes them one by one through SetValue.
 * UnregisterServer first reads back the registered path and deletes the keys only when that path
 * is this module's own.
 */
#include "registration.h"

#include <olectl.h>

#include <string>

#include "module.h"
#include "platform/flash_control.h"
#include "common/win.h"

namespace standin {
namespace {

constexpr wchar_t kUserType[] = L"Shockwave Flash Object";

// Creates the key if needed, or opens the existing one. A null name writes the key's default
// value.
LSTATUS SetValue(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
  common::UniqueHkey hkey;
  LSTATUS status = RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                   nullptr, hkey.put(), nullptr);
  if (status != ERROR_SUCCESS) return status;
  // The size is in bytes and includes the terminating null: "Apartment" has 9 characters, so 20
  // bytes are written.
  return RegSetValueExW(hkey.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        DWORD((value.size() + 1) * sizeof(wchar_t)));
}

// The default value of a key, or empty.
std::wstring DefaultValue(const std::wstring& key) {
  common::UniqueHkey hkey;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_QUERY_VALUE, hkey.put()) !=
      ERROR_SUCCESS)
    return {};
  wchar_t buffer[MAX_PATH * 4] = {};
  // One character is held back from the zeroed buffer, so the result is terminated even if the
  // stored string is not. A value too long for the rest fails the query and reads as empty.
  DWORD bytes = sizeof(buffer) - sizeof(wchar_t);
  DWORD type = 0;
  if (RegQueryValueExW(hkey.get(), nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer),
                       &bytes) != ERROR_SUCCESS ||
      type != REG_SZ)
    return {};
  return buffer;
}

// Ordinal comparison that ignores case, since Windows paths may differ in case alone.
// UnregisterServer also uses it for the class id text.
bool SamePath(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), int(a.size()), b.c_str(), int(b.size()), TRUE) ==
         CSTR_EQUAL;
}

}  // namespace

HRESULT RegisterServer() {
  std::wstring path = ModulePath();
  if (path.empty()) return SELFREG_E_CLASS;
  DWORD ms = 0, ls = 0;
  ModuleVersion(ms, ls);
  // The high word is the major number and the low word the minor: 0x000A0002 gives "10.2".
  std::wstring version = std::to_wstring(HIWORD(ms)) + L"." + std::to_wstring(LOWORD(ms));
  const std::wstring classKey = kClassKey;
  const std::wstring progId = kShockwaveFlashProgId;

  // Values are overwritten in place, never deleted first: other processes may be creating
  // the control while a build registers, and must never find the class missing. Every build
  // writes the same keys, so nothing of an earlier registration is left over.
  const struct {
    std::wstring key;
    const wchar_t* name;
    std::wstring value;
  } values[] = {
      {classKey, nullptr, kUserType},
      {classKey + L"\\InprocServer32", nullptr, path},
      {classKey + L"\\InprocServer32", L"ThreadingModel", L"Apartment"},
      {classKey + L"\\ProgID", nullptr, progId},
      {classKey + L"\\VersionIndependentProgID", nullptr, progId},
      {classKey + L"\\Version", nullptr, version},
      {classKey + L"\\Control", nullptr, L""},
      {progId, nullptr, kUserType},
      {progId + L"\\CLSID", nullptr, kClassIdText},
  };
  // The first failure ends the loop, and the values written before it stay in place.
  for (const auto& v : values)
    if (SetValue(v.key, v.name, v.value) != ERROR_SUCCESS) return SELFREG_E_CLASS;
  return S_OK;
}

HRESULT UnregisterServer() {
  const std::wstring classKey = kClassKey;
  const std::wstring progId = kShockwaveFlashProgId;
  std::wstring registered = DefaultValue(classKey + L"\\InprocServer32");
  // This check must come before any deletion, as it keeps another DLL's registration intact.
  if (registered.empty() || !SamePath(registered, ModulePath())) return S_FALSE;
  LSTATUS status = RegDeleteTreeW(HKEY_CLASSES_ROOT, classKey.c_str());
  // A key that is already gone counts as removed.
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return SELFREG_E_CLASS;
  // The ProgID is a separate key that may point to another class, so it is deleted only while it
  // still names this one.
  if (SamePath(DefaultValue(progId + L"\\CLSID"), kClassIdText)) {
    status = RegDeleteTreeW(HKEY_CLASSES_ROOT, progId.c_str());
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return SELFREG_E_CLASS;
  }
  return S_OK;
}

}  // namespace standin
