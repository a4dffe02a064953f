#include "sinks.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "files.h"
#include "image.h"
#include "options.h"

namespace flashplay {
namespace {

// Whether a file can be made at `path`: made and removed again, or opened when it is there.
bool CanWrite(const std::wstring& path, std::string* error) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    *error = Narrow(path) + " is a folder";
    return false;
  }
  const bool existed = attributes != INVALID_FILE_ATTRIBUTES;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *error = "cannot write " + Narrow(path) + ": " + SystemMessage(GetLastError());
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
    if (!MakeFolders(m_folder, &m_made, error) ||
        !CanWrite(JoinPath(m_folder, FrameFileName(L"frame", 1)), error)) {
      Abandon();
      return false;
    }
    return true;
  }
  bool Add(const Image& frame, int index, double, std::string* error) override {
    const std::wstring path = JoinPath(m_folder, FrameFileName(L"frame", index));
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
    RemoveFolders(&m_made);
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

  bool Begin(const CaptureFormat&, std::string* error) override { return CanWrite(m_path, error); }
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
