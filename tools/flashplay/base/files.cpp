/*
 * Helpers for paths, numbered frame files, folders, whole-file writes and the wording of Win32
 * errors. Failures travel as a common::Status, with the system's own words from SystemMessage in
 * the text where a code is known. FrameFiles relies on FrameFileNumber to pick out frame files,
 * and MakeFolders records what it creates so that RemoveFolders can undo it. CheckMovieFile tests
 * a local movie path and lets locations with a scheme through.
 */
#include "base/files.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "base/text.h"

namespace flashplay {

std::wstring JoinPath(const std::wstring& folder, const std::wstring& name) {
  if (folder.empty()) return name;
  const wchar_t last = folder.back();
  if (last == L'\\' || last == L'/') return folder + name;
  // A folder the user gave as a Linux path gets a Linux path's separator: messages and events
  // name the files in the form the user wrote.
  const bool slashes =
      folder.find(L'/') != std::wstring::npos && folder.find(L'\\') == std::wstring::npos;
  return folder + (slashes ? L"/" : L"\\") + name;
}

std::wstring FullPath(const std::wstring& path) {
  std::vector<wchar_t> full(MAX_PATH);
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return path;
    // On success n is the length without the terminator, so it is below the buffer size. Otherwise
    // n is the size needed, and the second attempt uses a larger buffer. If that does not fit
    // either, the path comes back as given.
    if (n < full.size()) return std::wstring(full.data(), n);
    full.resize(n + 1);
  }
  return path;
}

// A path starting with a slash is kept, since GetFullPathNameW would put a drive in front of it.
std::wstring AbsolutePathAsGiven(const std::wstring& path) {
  if (!path.empty() && path[0] == L'/') return path;
  return FullPath(path);
}

bool IsFolder(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing path would pass
  // as a folder.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Stem "frame" with index 7 gives frame_0007.png; 12345 gives frame_12345.png, as four digits are
// a minimum.
std::wstring FrameFileName(const wchar_t* stem, int index) {
  wchar_t name[48];
  _snwprintf(name, 48, L"%ls_%04d.png", stem, index);
  // _snwprintf leaves out the terminator when the text fills the buffer.
  name[47] = 0;
  return name;
}

// Returns 0 for a name that is not a frame file, so a frame numbered 0 counts as none. Case is
// ignored: FRAME_0012.PNG gives 12, while frame_012.png gives 0 for having too few digits.
int FrameFileNumber(const wchar_t* name) {
  const wchar_t* p = name;
  if (_wcsnicmp(p, L"frame_", 6) != 0) return 0;
  p += 6;
  int digits = 0;
  long long n = 0;
  for (; *p >= L'0' && *p <= L'9'; ++p, ++digits) {
    n = n * 10 + (*p - L'0');
    // Stops long digit runs before the number can outgrow an int.
    if (n > 100000000) return 0;
  }
  if (digits < 4 || _wcsicmp(p, L".png") != 0) return 0;
  return static_cast<int>(n);
}

// The list keeps the order in which the system finds the files, not that of their numbers. It is
// empty when the folder cannot be searched.
std::vector<std::pair<int, std::wstring>> FrameFiles(const std::wstring& folder) {
  std::vector<std::pair<int, std::wstring>> files;
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(JoinPath(folder, L"frame_*.png").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return files;
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    // The wildcard also matches names such as frame_x.png; their number is 0 and they are skipped.
    if (int n = FrameFileNumber(found.cFileName)) files.emplace_back(n, found.cFileName);
  } while (FindNextFileW(find, &found));
  FindClose(find);
  return files;
}

// Returns 0 or a Win32 code. *written is added to, not set, so the caller initialises it; after a
// failure it still tells how much went out.
DWORD WriteAll(HANDLE handle, const void* data, std::size_t size, std::uint64_t* written) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    constexpr std::size_t kPiece = 1 << 20;
    const DWORD piece = static_cast<DWORD>(std::min(kPiece, size));
    DWORD done = 0;
    if (!WriteFile(handle, bytes, piece, &done, nullptr)) {
      const DWORD code = GetLastError();
      // A failed write without an error code must not return 0, which means success.
      return code ? code : ERROR_WRITE_FAULT;
    }
    // A short write is followed by one for the rest, which says why it stopped, if it does.
    if (done == 0) return ERROR_DISK_FULL;
    bytes += done;
    size -= done;
    *written += done;
  }
  return 0;
}

common::Status WriteFileBytes(const std::wstring& path, const std::vector<std::uint8_t>& bytes) {
  // Existing contents are replaced, and the share mode of 0 keeps others from opening the file
  // during the write.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    return common::Status::Failure("cannot create " + Narrow(path) + ": " + SystemMessage(code),
                                   code);
  }
  std::uint64_t written = 0;
  DWORD code = WriteAll(file, bytes.data(), bytes.size(), &written);
  // A close can fail too (a full disk may report it only then).
  if (!CloseHandle(file) && code == 0) code = GetLastError();
  if (code == 0) return {};
  // Leaves no partial file behind; the code was saved before this call could change the last
  // error.
  DeleteFileW(path.c_str());
  return common::Status::Failure("cannot write " + Narrow(path) + ": " + SystemMessage(code), code);
}

// Gives the system's text without its final full stop, ready to stand inside a sentence, or "error
// N" when there is none.
std::string SystemMessage(DWORD code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message(text ? text : L"", text ? n : 0);
  if (text) LocalFree(text);
  // Some messages run over several lines: one line reads better inside a sentence.
  std::wstring line;
  for (wchar_t c : message)
    if (c != L'\r') line += c == L'\n' ? L' ' : c;
  message = std::move(line);
  while (!message.empty() && (message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  if (message.empty()) return "error " + std::to_string(code);
  return Narrow(message);
}

common::Status LastErrorFailure(const std::string& what) {
  // Read first, because SystemMessage makes system calls that can change it.
  const DWORD code = GetLastError();
  return common::Status::Failure(what + ": " + SystemMessage(code), code);
}

// Puts the system's words beside a code the message already names: "open failed (error 5)" becomes
// "open failed: Access is denied (error 5)" on an English system. Text after the code is kept. If
// no code is found in the message, win32 supplies it, and 0 there leaves the message alone.
std::string WithSystemMessage(std::string_view message, DWORD win32) {
  std::string text(message);
  // The SDK's and the channel's two ways of naming a code: "what (error N)", "what with error N".
  for (const std::string_view marker :
       {std::string_view(" (error "), std::string_view(" with error ")}) {
    const std::size_t at = text.find(marker);
    if (at == std::string::npos) continue;
    std::size_t end = at + marker.size();
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    const std::string number = text.substr(at + marker.size(), end - at - marker.size());
    // std::stoull throws on an empty string, and a DWORD has at most ten digits.
    if (number.empty() || number.size() > 10) continue;
    // The first form must close its parenthesis, which is consumed because the new text brings its
    // own.
    if (marker[1] == '(') {
      if (end >= text.size() || text[end] != ')') continue;
      ++end;
    }
    const std::string words = SystemMessage(static_cast<DWORD>(std::stoull(number)));
    // No words for it, or they are there already.
    if (words == "error " + number || text.find(words) != std::string::npos) return text;
    return text.substr(0, at) + ": " + words + " (error " + number + ")" + text.substr(end);
  }
  if (win32 == 0) return text;
  return text + ": " + SystemMessage(win32) + " (error " + std::to_string(win32) + ")";
}

// Creates missing parents first and appends each folder it creates to made, parent before child.
// Folders that already existed are not listed. After a failure made still holds what was created
// up to then, so the caller can pass it to RemoveFolders.
common::Status MakeFolders(const std::wstring& path, std::vector<std::wstring>* made) {
  if (path.empty()) return common::Status::Failure("no folder given");
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {};
    return common::Status::Failure(Narrow(path) + " is a file, not a folder");
  }
  auto slash = path.find_last_of(L"\\/");
  // The recursion stops at a root: for "C:\out" the slash follows the colon, and for "\out" it is
  // the first character.
  if (slash != std::wstring::npos && slash > 0 && path[slash - 1] != L':') {
    if (common::Status failed = MakeFolders(path.substr(0, slash), made)) return failed;
  }
  if (!CreateDirectoryW(path.c_str(), nullptr)) {
    const DWORD code = GetLastError();
    // Happens when something else created it meanwhile, or for "a\b\", where the recursion has
    // just made "a\b". It is not recorded a second time.
    if (code == ERROR_ALREADY_EXISTS) return {};
    return common::Status::Failure(
        "cannot create the folder " + Narrow(path) + ": " + SystemMessage(code), code);
  }
  made->push_back(path);
  return {};
}

// Goes backwards so that children go before parents: RemoveDirectoryW removes empty folders only,
// so one that has gained files stays.
void RemoveFolders(std::vector<std::wstring>* made) {
  for (auto it = made->rbegin(); it != made->rend(); ++it) RemoveDirectoryW(it->c_str());
  made->clear();
}

}  // namespace flashplay

namespace flashplay {
namespace {

// "scheme:" with a scheme of two or more letters, as the control reads a location; one
// letter is a drive ("C:").
bool HasScheme(const std::string& location) {
  const std::size_t colon = location.find(':');
  // "C:\a.swf" has its colon at index 1 and is a path; "http:" has it at 4.
  if (colon == std::string::npos || colon < 2 ||
      !std::isalpha(static_cast<unsigned char>(location[0])))
    return false;
  for (std::size_t i = 1; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(location[i]);
    // A slash before the colon, as in "dir/a:b", makes it a path.
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

// Adds the code unless it is 0 or already in the text, as it is in CheckMovieFile's messages.
std::string NumberedMessage(const common::Status& failed) {
  if (failed.win32 == 0 || failed.message.find(" (error ") != std::string::npos)
    return failed.message;
  return failed.message + " (error " + std::to_string(failed.win32) + ")";
}

// An empty location or one with a scheme succeeds without a look at the disk.
common::Status CheckMovieFile(const std::string& location) {
  if (location.empty() || HasScheme(location)) return {};
  const std::wstring path = Widen(location);
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    return common::Status::Failure("no movie at " + location + ": " + SystemMessage(code) +
                                       " (error " + std::to_string(code) + ")",
                                   code);
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY)
    return common::Status::Failure("no movie at " + location + ": it is a folder");
  // Opened just to learn whether it can be read. Sharing everything avoids a refusal merely
  // because another program has the file open for writing.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    return common::Status::Failure("cannot read the movie " + location + ": " +
                                       SystemMessage(code) + " (error " + std::to_string(code) +
                                       ")",
                                   code);
  }
  CloseHandle(file);
  return {};
}

}  // namespace flashplay
