#include "sinks.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "image.h"
#include "options.h"

namespace flashplay {
namespace {

std::wstring Join(const std::wstring& folder, const std::wstring& name) {
  if (folder.empty()) return name;
  wchar_t last = folder.back();
  return folder + (last == L'\\' || last == L'/' ? L"" : L"\\") + name;
}

std::wstring WindowsError(DWORD code) {
  wchar_t* text = nullptr;
  FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring out = text ? text : L"error " + std::to_wstring(code);
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == L'\n' || out.back() == L'\r' || out.back() == L'.'))
    out.pop_back();
  return out;
}

// Makes `path` and any missing parent, recording what it made (innermost last) so that it
// can be removed again.
bool MakeFolders(const std::wstring& path, std::vector<std::wstring>* made, std::wstring* error) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return true;
    *error = path + L" is a file, not a folder";
    return false;
  }
  auto slash = path.find_last_of(L"\\/");
  if (slash != std::wstring::npos && slash > 0 && path[slash - 1] != L':') {
    if (!MakeFolders(path.substr(0, slash), made, error)) return false;
  }
  if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    *error = L"cannot create the folder " + path + L": " + WindowsError(GetLastError());
    return false;
  }
  made->push_back(path);
  return true;
}

// Whether a file can be made at `path`: made and removed again, or opened when it is there.
bool CanWrite(const std::wstring& path, std::wstring* error) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    *error = path + L" is a folder";
    return false;
  }
  const bool existed = attributes != INVALID_FILE_ATTRIBUTES;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *error = L"cannot write " + path + L": " + WindowsError(GetLastError());
    return false;
  }
  CloseHandle(file);
  if (!existed) DeleteFileW(path.c_str());
  return true;
}

class PngFolderSink : public FrameSink {
 public:
  explicit PngFolderSink(std::wstring folder) : m_folder(std::move(folder)) {}

  bool Begin(const CaptureFormat&, std::string* error) override {
    std::wstring why;
    if (!MakeFolders(m_folder, &m_made, &why) ||
        !CanWrite(Join(m_folder, L"frame_0001.png"), &why)) {
      Abandon();
      *error = Narrow(why);
      return false;
    }
    return true;
  }
  bool Add(const Image& frame, int index, double, std::string* error) override {
    wchar_t name[32];
    swprintf(name, 32, L"frame_%04d.png", index);
    const std::wstring path = Join(m_folder, name);
    std::wstring why;
    if (!WritePng(path, frame, &why)) {
      *error = Narrow(why);
      return false;
    }
    m_written.push_back(path);
    return true;
  }
  bool Finish(double, std::string*) override { return true; }
  void Abandon() override {
    for (const std::wstring& path : m_written) DeleteFileW(path.c_str());
    m_written.clear();
    for (auto it = m_made.rbegin(); it != m_made.rend(); ++it) RemoveDirectoryW(it->c_str());
    m_made.clear();
  }

 private:
  const std::wstring m_folder;
  std::vector<std::wstring> m_made;     // folders this sink created, outermost first
  std::vector<std::wstring> m_written;  // files this sink wrote
};

class ContactSheetSink : public FrameSink {
 public:
  ContactSheetSink(std::wstring path, int columns, int frames)
      : m_path(std::move(path)), m_columns(columns), m_picker(frames) {}

  bool Begin(const CaptureFormat&, std::string* error) override {
    std::wstring why;
    if (!CanWrite(m_path, &why)) {
      *error = Narrow(why);
      return false;
    }
    return true;
  }
  bool Add(const Image& frame, int index, double, std::string*) override {
    // Only the frames the picker holds are made small: the others cost nothing.
    const std::int64_t position = index - 1;
    if (m_picker.Wants(position)) m_picker.Add(position, Thumbnail(frame, 200, 150));
    return true;
  }
  bool Finish(double, std::string* error) override {
    std::vector<Image> cells;
    for (auto& [index, thumbnail] : m_picker.Take()) cells.push_back(std::move(thumbnail));
    if (cells.empty()) return true;  // no frame, no sheet
    std::wstring why;
    if (!WritePng(m_path, ContactSheet(cells, m_columns), &why)) {
      *error = Narrow(why);
      return false;
    }
    m_written = true;
    return true;
  }
  void Abandon() override {
    if (m_written) DeleteFileW(m_path.c_str());
    m_written = false;
  }

 private:
  const std::wstring m_path;
  const int m_columns;
  EvenPicker<Image> m_picker;
  bool m_written = false;
};

}  // namespace

std::unique_ptr<FrameSink> MakePngFolderSink(const std::wstring& folder) {
  return std::make_unique<PngFolderSink>(folder);
}

std::unique_ptr<FrameSink> MakeContactSheetSink(const std::wstring& path, int columns, int frames) {
  return std::make_unique<ContactSheetSink>(path, columns, frames);
}

}  // namespace flashplay
