/*
 * Shows each line to the debugger before trying the file, which is opened and closed on every
 * call, so calls share no handle and a file failure is silent.
 */
#include "corvane/log.h"

#include <windows.h>

#include <new>

#include "common/win.h"

namespace corvane {

void AppendToFileNamedBy(const wchar_t* variable, const char* bytes, int size) noexcept {
  wchar_t path[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(variable, path, MAX_PATH);
  // A length of 0 means unset or empty; MAX_PATH or more means the path did not fit.
  if (length == 0 || length >= MAX_PATH || size <= 0) return;
  // Append-only access puts each write at the file's current end, even with other writers.
  common::UniqueFileHandle file(CreateFileW(path, FILE_APPEND_DATA,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  if (file) WriteFile(file.get(), bytes, static_cast<DWORD>(size), &written, nullptr);
}

void Log(const std::wstring& text) noexcept {
  try {
    std::wstring line = L"corvane: " + text + L'\n';
    OutputDebugStringW(line.c_str());
    char utf8[1024];
    // Gives 0 when the UTF-8 form exceeds 1024 bytes; the size check then skips the file.
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()),
                                          utf8, sizeof utf8, nullptr, nullptr);
    AppendToFileNamedBy(L"CORVANE_LOG", utf8, bytes);
  } catch (const std::bad_alloc&) {
    OutputDebugStringW(L"corvane: out of memory while logging\n");
  }
}

}  // namespace corvane
