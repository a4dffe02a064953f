/*
 * Builds paths and frame file names, and creates, lists, writes and removes files and folders
 * through Win32. FrameFileName and FrameFileNumber are two halves of one naming rule: the first
 * formats an index, and FrameFiles uses the second to recognise such names in a folder.
 * MakeFolders records what it creates so that RemoveFolders can undo exactly that.
 */
#include "files.h"

#include <cstdio>

#include "options.h"

namespace flashplay {

std::wstring JoinPath(const std::wstring& folder, const std::wstring& name) {
  if (folder.empty()) return name;
  const wchar_t last = folder.back();
  return folder + (last == L'\\' || last == L'/' ? L"" : L"\\") + name;
}

std::wstring FullPath(const std::wstring& path) {
  std::vector<wchar_t> full(MAX_PATH);
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return path;
    // On success the count excludes the terminator, so it is below the buffer size; otherwise it
    // is the size needed, and the second pass uses a larger buffer.
    if (n < full.size()) return std::wstring(full.data(), n);
    full.resize(n + 1);
  }
  return path;
}

bool IsFolder(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring FrameFileName(const wchar_t* stem, int index) {
  wchar_t name[48];
  _snwprintf(name, 48, L"%ls_%04d.png", stem, index);
  // _snwprintf leaves a truncated result unterminated. Four digits are a minimum: 7 gives _0007,
  // 12345 gives _12345.
  name[47] = 0;
  return name;
}

// Returns 0 for a name that is not a frame's, so frame_0000.png is passed over too.
// "frame_0012.png" gives 12, "frame_12.png" gives 0.
int FrameFileNumber(const wchar_t* name) {
  const wchar_t* p = name;
  if (_wcsnicmp(p, L"frame_", 6) != 0) return 0;
  p += 6;
  int digits = 0;
  long long n = 0;
  for (; *p >= L'0' && *p <= L'9'; ++p, ++digits) {
    n = n * 10 + (*p - L'0');
    // Checked at each digit, so that a long run of digits cannot overflow.
    if (n > 100000000) return 0;
  }
  if (digits < 4 || _wcsicmp(p, L".png") != 0) return 0;
  return static_cast<int>(n);
}

// The list keeps the order in which the file system returns names, which need not be numeric.
std::vector<std::pair<int, std::wstring>> FrameFiles(const std::wstring& folder) {
  std::vector<std::pair<int, std::wstring>> files;
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(JoinPath(folder, L"frame_*.png").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return files;
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    if (int n = FrameFileNumber(found.cFileName)) files.emplace_back(n, found.cFileName);
  } while (FindNextFileW(find, &found));
  FindClose(find);
  return files;
}

bool WriteFileBytes(const std::wstring& path, const std::vector<std::uint8_t>& bytes,
                    std::string* error) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *error = "cannot create " + Narrow(path) + ": " + SystemMessage(GetLastError());
    return false;
  }
  DWORD done = 0;
  bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) &&
            done == bytes.size();
  // Read before CloseHandle, which may replace the thread's last error.
  const DWORD code = GetLastError();
  ok = CloseHandle(file) && ok;
  if (!ok) {
    // Only after the close: the handle was opened without sharing, so deletion would fail earlier.
    DeleteFileW(path.c_str());
    *error = "cannot write " + Narrow(path) + ": " + SystemMessage(code);
  }
  return ok;
}

std::string SystemMessage(DWORD code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message(text ? text : L"", text ? n : 0);
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  if (message.empty()) return "error " + std::to_string(code);
  return Narrow(message);
}

bool MakeFolders(const std::wstring& path, std::vector<std::wstring>* made, std::string* error) {
  if (path.empty()) return false;
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return true;
    if (error) *error = Narrow(path) + " is a file, not a folder";
    return false;
  }
  auto slash = path.find_last_of(L"\\/");
  // Parents come first. For C:\a\b this recurses to C:\a and stops there, since its slash follows
  // the colon.
  if (slash != std::wstring::npos && slash > 0 && path[slash - 1] != L':') {
    if (!MakeFolders(path.substr(0, slash), made, error)) return false;
  }
  if (!CreateDirectoryW(path.c_str(), nullptr)) {
    const DWORD code = GetLastError();
    // Something else made it meanwhile, so it is not recorded and RemoveFolders will leave it.
    if (code == ERROR_ALREADY_EXISTS) return true;
    if (error) *error = "cannot create the folder " + Narrow(path) + ": " + SystemMessage(code);
    return false;
  }
  made->push_back(path);
  return true;
}

void RemoveFolders(std::vector<std::wstring>* made) {
  // Newest first, so children go before parents. RemoveDirectoryW refuses a folder that still has
  // contents.
  for (auto it = made->rbegin(); it != made->rend(); ++it) RemoveDirectoryW(it->c_str());
  made->clear();
}

}  // namespace flashplay
