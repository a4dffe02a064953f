#include "image/sinks.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "base/files.h"
#include "base/text.h"
#include "image/image.h"
#include "image/png.h"

namespace flashplay {
namespace {

// Whether a file can be made at `path`: made and removed again, or opened when it is there.
common::Status CanWrite(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return common::Status::Failure(Narrow(path) + " is a folder");
  const bool existed = attributes != INVALID_FILE_ATTRIBUTES;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return LastErrorFailure("cannot write " + Narrow(path));
  CloseHandle(file);
  if (!existed) DeleteFileW(path.c_str());
  return {};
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

  common::Status Begin(const CaptureFormat&) override {
    if (common::Status failed = MakeFolders(m_folder, &m_made)) return failed;
    common::Status failed = MakeHiddenFolder(m_staging);
    if (failed)
      failed = common::Status::Failure(
          "cannot write frames into " + Narrow(m_folder) + ": " + SystemMessage(failed.win32),
          failed.win32);
    if (failed.ok()) failed = CanWrite(JoinPath(m_staging, FrameFileName(L"frame", 1)));
    if (failed) Abandon();
    return UsersPaths(std::move(failed));
  }
  common::Status Prepare(const Image& frame, int,
                         std::shared_ptr<const Prepared>* prepared) const override {
    auto png = std::make_shared<EncodedPng>();
    if (!EncodePng(frame, &png->file)) {
      return common::Status::Failure("cannot encode a PNG of " + std::to_string(frame.width) + "x" +
                                     std::to_string(frame.height));
    }
    *prepared = std::move(png);
    return {};
  }
  common::Status Write(const Image&, int index, double,
                       const std::shared_ptr<const Prepared>& prepared) override {
    const std::wstring name = FrameFileName(L"frame", index);
    if (common::Status failed = WriteFileBytes(JoinPath(m_staging, name),
                                               static_cast<const EncodedPng&>(*prepared).file))
      return UsersPaths(std::move(failed));
    m_staged.push_back(name);
    return {};
  }
  common::Status Finish(double) override {
    // The older run's frames out of the way, then this run's in; any failure puts every file
    // back where it was.
    const std::vector<std::pair<int, std::wstring>> older = FrameFiles(m_folder);
    if (!older.empty()) {
      if (common::Status failed = MakeHiddenFolder(m_previous)) return failed;
    }
    for (const auto& [number, name] : older) {
      if (common::Status failed = Move(m_folder, m_previous, name)) {
        RollBack();
        return common::Status::Failure(
            "cannot set " + UsersFrame(name) +
                " of an earlier run aside: " + SystemMessage(failed.win32),
            failed.win32);
      }
      m_setAside.push_back(name);
    }
    for (const std::wstring& name : m_staged) {
      if (common::Status failed = Move(m_staging, m_folder, name)) {
        RollBack();
        return common::Status::Failure(
            "cannot write " + UsersFrame(name) + ": " + SystemMessage(failed.win32), failed.win32);
      }
      m_movedIn.push_back(name);
    }
    m_staged.clear();
    RemoveDirectoryW(m_staging.c_str());
    m_committed = true;
    return {};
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
  // The frames are written in a hidden folder of flashplay's own, and a message that named it
  // would send the user looking for it: it names the frame where the user will find it.
  std::string UsersFrame(const std::wstring& name) const {
    return Narrow(JoinPath(m_folder, name));
  }
  common::Status UsersPaths(common::Status failed) const {
    if (!failed) return failed;
    const std::string staging = Narrow(JoinPath(m_staging, L""));
    const std::string users = UsersFrame(L"");
    for (std::size_t at; (at = failed.message.find(staging)) != std::string::npos;)
      failed.message.replace(at, staging.size(), users);
    return failed;
  }

  static common::Status MakeHiddenFolder(const std::wstring& path) {
    if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
      return LastErrorFailure("cannot create the folder " + Narrow(path));
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_HIDDEN);
    return {};
  }
  static common::Status Move(const std::wstring& from, const std::wstring& to,
                             const std::wstring& name) {
    const std::wstring source = JoinPath(from, name), target = JoinPath(to, name);
    if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
    return LastErrorFailure("cannot move " + Narrow(source) + " to " + Narrow(to));
  }
  static void RemoveFilesAndFolder(const std::wstring& folder, std::vector<std::wstring>& names) {
    for (const std::wstring& name : names) DeleteFileW(JoinPath(folder, name).c_str());
    names.clear();
    RemoveDirectoryW(folder.c_str());
  }
  // This run's frames back into hiding, the older ones back in the folder.
  void RollBack() {
    for (auto name = m_movedIn.rbegin(); name != m_movedIn.rend(); ++name) {
      if (Move(m_folder, m_staging, *name).ok()) m_staged.push_back(*name);
    }
    m_movedIn.clear();
    // Best effort: what cannot be moved back stays where it is, and the failure that started
    // the roll-back is the one reported.
    for (const std::wstring& name : m_setAside) (void)Move(m_previous, m_folder, name);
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

  common::Status Begin(const CaptureFormat&) override { return CanWrite(m_path); }
  common::Status Write(const Image& frame, int index, double,
                       const std::shared_ptr<const Prepared>&) override {
    // Only the frames the picker holds are made small: the others cost nothing.
    const std::int64_t position = index - 1;
    if (m_picker.Wants(position)) m_picker.Add(position, Thumbnail(frame, 200, 150));
    return {};
  }
  common::Status Finish(double) override {
    std::vector<Image> cells;
    for (auto& [index, thumbnail] : m_picker.Take()) cells.push_back(std::move(thumbnail));
    if (cells.empty()) return {};  // no frame, no sheet
    if (common::Status failed = WritePng(m_path, ContactSheet(cells, m_columns))) return failed;
    m_written = true;
    return {};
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
