// Shared by the cross-process tests: the samples, an event recorder for SDK views, and a raw
// client that speaks the wire format byte by byte.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/exe_folder.h"
#include "common/pipe_writer.h"
#include "corvane/codec/frame.h"
#include "corvane/codec/values.h"
#include "flashclient/flashclient.h"
#include "launch.h"
#include "standin_versions.h"

namespace channel_test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace codec = corvane::codec;

inline std::wstring Sample(const wchar_t* name) {
  return std::wstring(kStandinSamplesDir) + L"\\" + name;
}

inline std::string Narrow(std::wstring_view text) {
  std::string out;
  for (wchar_t c : text) out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  return out;
}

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

  bool Start() {
    flashclient::ServiceOptions options;
    if (const flashclient::Error error = flashclient::detail::LaunchService(options, m_launched)) {
      ADD_FAILURE() << "launch: " << Narrow(error.message);
      return false;
    }
    m_event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    return true;
  }
  HANDLE process() const { return m_launched.process.get(); }

  bool Write(const Bytes& bytes) {
    return common::WritePipe(m_launched.pipe.get(), m_event.get(), bytes.data(),
                             static_cast<DWORD>(bytes.size()), INFINITE)
        .ok();
  }
  bool Send(codec::FrameKind kind, std::uint32_t view, const Bytes& payload) {
    Bytes frame;
    return codec::AppendFrame(frame, kind, view, payload) && Write(frame);
  }
  bool SendOpen(std::uint32_t view, std::u16string_view channel = u"Vorlane", int id = 2) {
    codec::Writer w;
    w.WriteString(channel);
    w.WriteInt32(id);
    return Send(codec::FrameKind::kOpenView, view, w.bytes());
  }

  // The next frame from the service within the timeout.
  Read Next(codec::Frame& frame, std::chrono::milliseconds timeout = 10s) {
    const ULONGLONG deadline = GetTickCount64() + timeout.count();
    for (;;) {
      const auto status = m_parser.Next(frame);
      if (status == codec::FrameParser::Status::kFrame) return Read::kFrame;
      if (status == codec::FrameParser::Status::kError) {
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
  bool NextOf(codec::FrameKind kind, std::uint32_t view, codec::Frame& frame,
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
  codec::FrameParser m_parser{codec::FrameDirection::kToClient};
};

// A message frame's payload: the id and the values.
inline Bytes MessagePayload(std::uint32_t id,
                            const std::function<void(codec::Writer&)>& values = {}) {
  codec::Writer w;
  w.WriteUInt32(id);
  if (values) values(w);
  return w.Take();
}

}  // namespace channel_test
