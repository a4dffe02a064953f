// Where the running exe lies, for the files that ship beside it.
#pragma once

#include <windows.h>

#include <string>

namespace common {

// The folder of the running exe, with its trailing backslash, however long the path is;
// empty when Windows cannot tell.
inline std::wstring ExeFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    // A full buffer may have cut the path short: try again with room to spare.
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  const std::size_t slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return {};
  path.resize(slash + 1);
  return path;
}

}  // namespace common
