// Shared by the cross-process tests: the samples, an event recorder for SDK views, and a raw
// client that speaks the wire format byte by byte.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/exe_folder.h"
#include "common/pipe_writer.h"
#include "protocol/frame.h"
#include "protocol/surface_layout.h"
#include "protocol/values.h"
#include "flashclient/flashclient.h"
#include "flashclient/detail/launch.h"
#include "standin_versions.h"

namespace channel_test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

inline std::wstring Sample(const wchar_t* name) {
  return std::wstring(kStandinSamplesDir) + L"\\" + name;
}

// What a Start or OpenView made, with its Error kept in `error` for the checks that follow.
template <typename T>
T Made(flashclient::Result<T> result, flashclient::Error& error) {
  error = std::move(result.error);
  return std::move(result.value);
}

inline std::string Narrow(std::wstring_view text) {
  std::string out;
  for (wchar_t c : text) out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  return out;
}

// A file in the temp folder for this test process, removed when the object goes. The service
// appends to it (CORVANE_STATS, CORVANE_LOG) when the test names it in the environment.
class TempFile {
 public:
  explicit TempFile(const std::wstring& stem) {
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    static int counter = 0;
    m_path = std::wstring(dir) + stem + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
             std::to_wstring(++counter) + L".txt";
    DeleteFileW(m_path.c_str());
  }
  ~TempFile() { DeleteFileW(m_path.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::wstring& path() const { return m_path; }

  std::string Text() const {
    std::ifstream in{std::filesystem::path(m_path), std::ios::binary};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::wstring m_path;
};

// The figures of a CORVANE_STATS line: name=value words, all of them numbers.
inline std::map<std::string, unsigned long long> ReadStats(const TempFile& file) {
  std::istringstream in(file.Text());
  std::map<std::string, unsigned long long> figures;
  std::string word;
  while (in >> word) {
    const auto eq = word.find('=');
    if (eq != std::string::npos) figures[word.substr(0, eq)] = std::stoull(word.substr(eq + 1));
  }
  return figures;
}

// A movie file of the test's own, removed when the test ends.
class TempMovie {
 public:
  explicit TempMovie(const std::string& text) {
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    static int counter = 0;
    m_path = std::wstring(dir) + L"channel-movie-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
             std::to_wstring(++counter) + L".movie";
    std::ofstream(std::filesystem::path(m_path), std::ios::binary) << text;
  }
  ~TempMovie() { DeleteFileW(m_path.c_str()); }
  TempMovie(const TempMovie&) = delete;
  TempMovie& operator=(const TempMovie&) = delete;
  const std::wstring& path() const { return m_path; }

 private:
  std::wstring m_path;
};

// Everything a view reported, in order, as readable lines, plus the last frame's pixels.
struct Recorder {
  std::vector<std::string> events;
  int frames = 0;
  int frameReady = 0;
  int createFailed = 0;
  std::vector<long> cursors;
  std::vector<std::uint32_t> notHandled;
  std::vector<std::pair<std::wstring, std::wstring>> fsCommands;
  std::vector<std::wstring> flashCalls;
  std::vector<std::pair<flashclient::ServiceError, std::wstring>> errors;
  int surfaceWidth = 0, surfaceHeight = 0;
  Bytes lastPixels;  // copy of the last frame with pixels
  flashclient::FrameView lastFrame;
  bool closed = false;
  std::vector<std::pair<std::uint32_t, std::vector<flashclient::Value>>> notifications;

  flashclient::ViewCallbacks Callbacks() {
    flashclient::ViewCallbacks on;
    on.onOpened = [this] { events.push_back("opened"); };
    on.onSurfaceSize = [this](int w, int h) {
      surfaceWidth = w;
      surfaceHeight = h;
      events.push_back("surface " + std::to_string(w) + "x" + std::to_string(h));
    };
    on.onFrame = [this](const flashclient::FrameView& frame) {
      ++frames;
      lastFrame = frame;
      if (frame.pixels) lastPixels.assign(frame.pixels, frame.pixels + frame.stride * frame.height);
      lastFrame.pixels = nullptr;
    };
    on.onFrameReady = [this](int, int) { ++frameReady; };
    on.onFsCommand = [this](std::wstring_view c, std::wstring_view a) {
      fsCommands.emplace_back(c, a);
      events.push_back("fscommand " + Narrow(c) + " " + Narrow(a));
    };
    on.onFlashCall = [this](std::wstring_view r) {
      flashCalls.emplace_back(r);
      events.push_back("flashcall " + Narrow(r));
    };
    on.onCursor = [this](long c) { cursors.push_back(c); };
    on.onCreateFailed = [this] {
      ++createFailed;
      events.push_back("create failed");
    };
    on.onNotHandled = [this](std::uint32_t id) {
      notHandled.push_back(id);
      events.push_back("not handled " + std::to_string(id));
    };
    on.onError = [this](flashclient::ServiceError code, std::wstring_view text) {
      errors.emplace_back(code, text);
      events.push_back("error " + std::to_string(static_cast<int>(code)) + " " + Narrow(text));
    };
    on.onNotification = [this](std::uint32_t id, std::span<const flashclient::Value> values) {
      notifications.emplace_back(id, std::vector<flashclient::Value>(values.begin(), values.end()));
    };
    on.onClosed = [this] {
      closed = true;
      events.push_back("closed");
    };
    return on;
  }

  // Pixel (x, y) of the last frame as B, G, R, A.
  std::array<std::uint8_t, 4> Pixel(int x, int y) const {
    std::array<std::uint8_t, 4> p{};
    const std::size_t at = static_cast<std::size_t>(y) * surfaceWidth * 4 + x * 4;
    if (at + 4 <= lastPixels.size()) std::copy_n(lastPixels.begin() + at, 4, p.begin());
    return p;
  }
};

// Plays the client at the byte level over a pipe the SDK's launcher made.
class RawClient {
 public:
  enum class Read { kFrame, kTimeout, kBroken };

  // `environment` names variables the service starts with (and this process keeps unset).
  bool Start(const std::vector<std::pair<const wchar_t*, std::wstring>>& environment = {}) {
    for (const auto& [name, value] : environment) SetEnvironmentVariableW(name, value.c_str());
    flashclient::ServiceOptions options;
    const flashclient::Error error = flashclient::detail::LaunchService(options, m_launched);
    for (const auto& [name, value] : environment) SetEnvironmentVariableW(name, nullptr);
    if (error) {
      ADD_FAILURE() << "launch: " << Narrow(error.message);
      return false;
    }
    m_event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    return true;
  }
  HANDLE process() const { return m_launched.process.get(); }
  HANDLE pipe() const { return m_launched.pipe.get(); }
  // Bytes the service has written that this side has not read yet.
  std::size_t Unread() const {
    DWORD available = 0;
    if (!PeekNamedPipe(m_launched.pipe.get(), nullptr, 0, nullptr, &available, nullptr)) return 0;
    return available;
  }
  // A write that gives up after the timeout, for a service that may stop reading; any thread
  // may call it (with an event of its own).
  common::PipeWriteResult WriteWithin(const Bytes& bytes, DWORD timeoutMs) const {
    common::UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    return common::WritePipe(m_launched.pipe.get(), event.get(), bytes.data(),
                             static_cast<DWORD>(bytes.size()), timeoutMs);
  }

  bool Write(const Bytes& bytes) {
    return common::WritePipe(m_launched.pipe.get(), m_event.get(), bytes.data(),
                             static_cast<DWORD>(bytes.size()), INFINITE)
        .ok();
  }
  bool Send(protocol::FrameKind kind, std::uint32_t view, const Bytes& payload) {
    Bytes frame;
    return protocol::AppendFrame(frame, kind, view, payload) && Write(frame);
  }
  bool SendOpen(std::uint32_t view, std::u16string_view channel = u"Vorlane", int id = 2) {
    protocol::Writer w;
    w.WriteString(channel);
    w.WriteInt32(id);
    return Send(protocol::FrameKind::kOpenView, view, w.bytes());
  }
  // Opens the view and reads up to its view_opened (frames before it are passed over).
  bool OpenView(std::uint32_t view) {
    protocol::Frame opened;
    return SendOpen(view) && NextOf(protocol::FrameKind::kViewOpened, view, opened);
  }

  // The next frame from the service within the timeout.
  Read Next(protocol::Frame& frame, std::chrono::milliseconds timeout = 10s) {
    const ULONGLONG deadline = GetTickCount64() + timeout.count();
    for (;;) {
      const auto status = m_parser.Next(frame);
      if (status == protocol::FrameParser::Parsed::kFrame) return Read::kFrame;
      if (status == protocol::FrameParser::Parsed::kError) {
        ADD_FAILURE() << "the service broke the framing: " << m_parser.error();
        return Read::kBroken;
      }
      OVERLAPPED overlapped{};
      overlapped.hEvent = m_event.get();
      ResetEvent(m_event.get());
      std::uint8_t buffer[4096];
      DWORD read = 0;
      if (!ReadFile(m_launched.pipe.get(), buffer, sizeof buffer, nullptr, &overlapped) &&
          GetLastError() != ERROR_IO_PENDING)
        return Read::kBroken;
      const ULONGLONG now = GetTickCount64();
      if (WaitForSingleObject(m_event.get(), now < deadline ? DWORD(deadline - now) : 0) !=
          WAIT_OBJECT_0) {
        CancelIoEx(m_launched.pipe.get(), &overlapped);
        GetOverlappedResult(m_launched.pipe.get(), &overlapped, &read, TRUE);
        // A parser that fails says so in Next.
        if (read) static_cast<void>(m_parser.Feed({buffer, read}));
        if (read) continue;
        return Read::kTimeout;
      }
      if (!GetOverlappedResult(m_launched.pipe.get(), &overlapped, &read, FALSE))
        return Read::kBroken;
      static_cast<void>(m_parser.Feed({buffer, read}));
    }
  }
  // Skips frames until one of `kind` for `view` arrives.
  bool NextOf(protocol::FrameKind kind, std::uint32_t view, protocol::Frame& frame,
              std::chrono::milliseconds timeout = 10s) {
    while (Next(frame, timeout) == Read::kFrame) {
      if (frame.kind == kind && frame.viewId == view) return true;
    }
    return false;
  }
  void ClosePipe() { m_launched.pipe.reset(); }
  // The exit code once the process has ended within the timeout; nullopt otherwise.
  std::optional<DWORD> WaitExit(std::chrono::milliseconds timeout = 10s) {
    if (WaitForSingleObject(process(), static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0)
      return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process(), &code);
    return code;
  }
  ~RawClient() {
    if (m_launched.process && WaitForSingleObject(m_launched.process.get(), 0) != WAIT_OBJECT_0) {
      m_launched.pipe.reset();
      if (WaitForSingleObject(m_launched.process.get(), 5000) != WAIT_OBJECT_0)
        TerminateProcess(m_launched.process.get(), 1);
    }
  }

 private:
  flashclient::detail::Launched m_launched;
  common::UniqueHandle m_event;
  protocol::FrameParser m_parser{protocol::FrameDirection::kToClient};
};

// A view's shared section as the service announced it (a surface-resized frame), mapped
// read-only: what the service has published, seen without reading the pipe.
class SectionWatch {
 public:
  bool Map(const protocol::Frame& resized) {
    protocol::Reader reader(resized.payload);
    std::int32_t width = 0, height = 0;
    std::uint32_t handle = 0, bytes = 0, generation = 0;
    if (!reader.ReadInt32(width) || !reader.ReadInt32(height) || !reader.ReadUInt32(handle) ||
        !reader.ReadUInt32(bytes) || !reader.ReadUInt32(generation) || handle == 0)
      return false;
    m_section.reset(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(handle)));
    m_view.reset(MapViewOfFile(m_section.get(), FILE_MAP_READ, 0, 0, bytes));
    m_width = width;
    m_height = height;
    return m_view.valid();
  }
  // The newest pixel frame number in any buffer.
  std::uint32_t NewestFrame() const {
    const auto* header = static_cast<const volatile protocol::SurfaceHeader*>(m_view.get());
    std::uint32_t newest = 0;
    for (std::uint32_t i = 0; i < protocol::kSurfaceBuffers; ++i)
      newest = std::max(newest, static_cast<std::uint32_t>(header->frame[i]));
    return newest;
  }
  // Pixel (x, y) as BGRA of the buffer holding the newest frame.
  std::uint32_t NewestPixel(int x, int y) const {
    const auto* header = static_cast<const volatile protocol::SurfaceHeader*>(m_view.get());
    std::uint32_t newest = 0, index = 0;
    for (std::uint32_t i = 0; i < protocol::kSurfaceBuffers; ++i) {
      if (header->frame[i] >= newest) {
        newest = header->frame[i];
        index = i;
      }
    }
    const auto* pixels = static_cast<const volatile std::uint8_t*>(m_view.get()) +
                         protocol::SurfaceBufferOffset(m_width, m_height, index);
    return *reinterpret_cast<const volatile std::uint32_t*>(
        pixels + (static_cast<std::size_t>(y) * m_width + x) * 4);
  }

 private:
  common::UniqueHandle m_section;
  common::UniqueMappedView m_view;
  int m_width = 0, m_height = 0;
};

// Polls `done` every few milliseconds for at most `limit`; false when it never held (a fault,
// not a speed check).
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const ULONGLONG deadline = GetTickCount64() + limit.count();
  while (!done()) {
    if (GetTickCount64() >= deadline) return false;
    Sleep(5);
  }
  return true;
}

// A message frame's payload: the id and the values.
inline Bytes MessagePayload(std::uint32_t id,
                            const std::function<void(protocol::Writer&)>& values = {}) {
  protocol::Writer w;
  w.WriteUInt32(id);
  if (values) values(w);
  return w.Take();
}

}  // namespace channel_test
