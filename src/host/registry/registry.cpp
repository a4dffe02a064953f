/*
 * Locates the installed control through the registry and reads its file version.
 * ReadFlashControlPath opens CLSID, then the control's class key, and has ReadDefaultValue fetch
 * the server path, which ReadFileVersion can then take. Outputs are written only after the steps
 * that can fail.
 */
#include "host/registry.h"

#include <vector>

#include "common/win.h"

LONG ReadDefaultValue(HKEY parent, const wchar_t* name, wchar_t (&output)[MAX_PATH]) {
  common::UniqueHkey key;
  LONG error = RegOpenKeyExW(parent, name, 0, KEY_QUERY_VALUE, key.put());
  if (error != ERROR_SUCCESS) return error;
  wchar_t local[MAX_PATH] = {};
  // In bytes, not characters: 260 wide characters make 520, terminator included.
  LONG bytes = sizeof local;
  // A value that is missing or does not fit (260 characters or more) reads as empty.
  if (RegQueryValueW(key.get(), nullptr, local, &bytes) != ERROR_SUCCESS) local[0] = L'\0';
  lstrcpynW(output, local, MAX_PATH);
  return ERROR_SUCCESS;
}

bool ReadFlashControlPath(wchar_t (&path)[MAX_PATH]) {
  wchar_t buffer[MAX_PATH] = {};
  common::UniqueHkey classes;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID", 0, KEY_QUERY_VALUE, classes.put()) !=
      ERROR_SUCCESS) {
    return false;
  }
  common::UniqueHkey flashClass;
  if (RegOpenKeyExW(classes.get(), kFlashClassKey, 0, KEY_QUERY_VALUE, flashClass.put()) !=
      ERROR_SUCCESS) {
    return false;
  }
  // The result is ignored: a missing subkey leaves buffer empty, and the caller gets true with an
  // empty path.
  ReadDefaultValue(flashClass.get(), L"InprocServer32", buffer);
  lstrcpynW(path, buffer, MAX_PATH);
  return true;
}

bool ReadFileVersion(const wchar_t* path, DWORD& ms, DWORD& ls) {
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(path, &handle);
  if (size == 0) return false;
  std::vector<BYTE> buffer(size);
  if (!GetFileVersionInfoW(path, handle, size, buffer.data())) return false;
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(buffer.data(), L"\\", reinterpret_cast<void**>(&info), &length) || !info ||
      length < sizeof(VS_FIXEDFILEINFO)) {
    return false;
  }
  // info points into buffer, so the values are copied out before it is freed.
  ms = info->dwFileVersionMS;
  ls = info->dwFileVersionLS;
  return true;
}
