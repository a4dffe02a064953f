#include "sinks.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "files.h"
#include "image.h"
#include "options.h"
#include "png.h"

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

// A frame's PNG file, made on any thread.
struct EncodedPng : Prepared {
  std::vector<std::uint8_t> file;
  std::size_t bytes() const override { return file.capacity(); }
};

// The folder is written as a whole: frames go to a hidden folder inside it while the capture
// runs, and only a capture that finishes moves them in, after moving the frames of an older
// run out of the way. So a failed or interrupted capture leaves the folder as it was, and a
// finished one leaves exactly its own frames, never an older run's later ones beside them.
// The older frames wait in a second hidden folder until the capture is over, so that an
// output that fails after this one has finished still gets them back.
class PngFolderSink : public FrameSink {
 public:
  explicit PngFolderSink(std::wstring folder) : m_folder(std::move(folder)) {
    const std::wstring tag = L".flashplay-" + std::to_wstring(GetCurrentProcessId());
    m_staging = JoinPath(m_folder, tag + L".partial");
    m_previous = JoinPath(m_folder, tag + L".previous");
  }
  ~PngFolderSink() override {
    if (m_committed) {
      RemoveFilesAndFolder(m_previous, m_setAside);
    } else {
      Abandon();
    }
  }

  bool Begin(const CaptureFormat&, std::string* error) override {
    if (!MakeFolders(m_folder, &m_made, error)) return false;
    if (!MakeHiddenFolder(m_staging, error) ||
        !CanWrite(JoinPath(m_staging, FrameFileName(L"frame", 1)), error)) {
      Abandon();
      return false;
    }
    return true;
  }
  bool Prepare(const Image& frame, int, std::shared_ptr<const Prepared>* prepared,
               std::string* error) const override {
    auto png = std::make_shared<EncodedPng>();
    if (!EncodePng(frame, &png->file)) {
      *error = "cannot encode a PNG of " + std::to_string(frame.width) + "x" +
               std::to_string(frame.height);
      return false;
    }
    *prepared = std::move(png);
    return true;
  }
  bool Write(const Image&, int index, double, const std::shared_ptr<const Prepared>& prepared,
             std::string* error) override {
    const std::wstring name = FrameFileName(L"frame", index);
    if (!WriteFileBytes(JoinPath(m_staging, name),
                        static_cast<const EncodedPng&>(*prepared).file, error))
      return false;
    m_staged.push_back(name);
    return true;
  }
  bool Finish(double, std::string* error) override {
    // The older run's frames out of the way, then this run's in; any failure puts every file
    // back where it was.
    const std::vector<std::pair<int, std::wstring>> older = FrameFiles(m_folder);
    if (!older.empty() && !MakeHiddenFolder(m_previous, error)) return false;
    for (const auto& [number, name] : older) {
      if (!Move(m_folder, m_previous, name, error)) return RollBack(), false;
      m_setAside.push_back(name);
    }
    for (const std::wstring& name : m_staged) {
      if (!Move(m_staging, m_folder, name, error)) return RollBack(), false;
      m_movedIn.push_back(name);
    }
    m_staged.clear();
    RemoveDirectoryW(m_staging.c_str());
    m_committed = true;
    return true;
  }
  std::string Describe() const override { return "the frame folder " + Narrow(m_folder); }
  void Abandon() override {
    if (m_committed) {
      RollBack();
      m_committed = false;
    }
    RemoveFilesAndFolder(m_staging, m_staged);
    RemoveFolders(&m_made);
  }

 private:
  static bool MakeHiddenFolder(const std::wstring& path, std::string* error) {
    if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      *error = "cannot create the folder " + Narrow(path) + ": " + SystemMessage(GetLastError());
      return false;
    }
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_HIDDEN);
    return true;
  }
  static bool Move(const std::wstring& from, const std::wstring& to, const std::wstring& name,
                   std::string* error) {
    const std::wstring source = JoinPath(from, name), target = JoinPath(to, name);
    if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    *error = "cannot move " + Narrow(source) + " to " + Narrow(to) + ": " +
             SystemMessage(GetLastError());
    return false;
  }
  static void RemoveFilesAndFolder(const std::wstring& folder, std::vector<std::wstring>& names) {
    for (const std::wstring& name : names) DeleteFileW(JoinPath(folder, name).c_str());
    names.clear();
    RemoveDirectoryW(folder.c_str());
  }
  // This run's frames back into hiding, the older ones back in the folder.
  void RollBack() {
    std::string ignored;
    for (auto name = m_movedIn.rbegin(); name != m_movedIn.rend(); ++name) {
      if (Move(m_folder, m_staging, *name, &ignored)) m_staged.push_back(*name);
    }
    m_movedIn.clear();
    for (const std::wstring& name : m_setAside) Move(m_previous, m_folder, name, &ignored);
    m_setAside.clear();
    RemoveDirectoryW(m_previous.c_str());
  }

  const std::wstring m_folder;
  std::wstring m_staging, m_previous;
  std::vector<std::wstring> m_made;      // folders this sink created, outermost first
  std::vector<std::wstring> m_staged;    // this run's frames in the staging folder
  std::vector<std::wstring> m_movedIn;   // this run's frames moved into the folder
  std::vector<std::wstring> m_setAside;  // the older run's frames in m_previous
  bool m_committed = false;
};

class ContactSheetSink : public FrameSink {
 public:
  ContactSheetSink(std::wstring path, int columns, int frames)
      : m_path(std::move(path)), m_columns(columns), m_picker(frames) {}

  bool Begin(const CaptureFormat&, std::string* error) override { return CanWrite(m_path, error); }
  bool Write(const Image& frame, int index, double, const std::shared_ptr<const Prepared>&,
             std::string*) override {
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
  std::string Describe() const override { return "the contact sheet " + Narrow(m_path); }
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
