// The service side of a connection: the client's pipe, opened by InitServerByCommandLine from
// the argument the client put on the service's command line (codec/command_line.h), and
// everything that serves it.
//
// Threads. The thread that called InitServerByCommandLine (the service thread) owns the
// connection: the factory, every handler and every callback run on it, from inside
// DispatchMessageW of its message loop. A reader thread of the library only moves bytes off
// the pipe into a locked queue and posts one wake-up message to a message-only window of the
// service thread; it never calls into a host. Writes are made on the service thread, during
// the callback that produces them, so a notification has left before pfnSend returns.
//
// End. When the pipe breaks (the client is gone), when the byte stream loses its framing, or
// when a write fails, every view is destroyed on the service thread (pfnDestroy), the reader
// thread is stopped and joined, and WM_QUIT is posted so that the message loop ends.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "corvane/codec/frame.h"
#include "corvane/internal.h"
#include "common/status.h"
#include "common/win.h"

namespace corvane {

class ServerView;
struct PipeReader;

class Server {
 public:
  Server(int serverId, std::wstring pipeName, common::UniqueFileHandle pipe);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Creates the wake-up window on the calling thread, finds the client's process (for the
  // surface sections) and starts the reader thread.
  [[nodiscard]] common::Status Start();

  int serverId() const noexcept { return m_serverId; }
  const std::wstring& pipeName() const noexcept { return m_pipeName; }
  HANDLE clientProcess() const noexcept { return m_clientProcess.get(); }
  DWORD ownerThread() const noexcept { return m_ownerThread; }

  // Runs on the service thread for each wake-up: dispatches the complete frames received so
  // far, in order, a bounded batch at a time (a full batch posts the next wake-up). Once the
  // client has gone, what it sent before is still dispatched, then the connection ends.
  // Returns true once the connection has ended and been torn down (Close has run).
  [[nodiscard]] bool Pump();
  // The incomplete-frame timer fired: ends the connection if a frame is still incomplete.
  // Returns true once the connection has ended.
  [[nodiscard]] bool ExpireIncompleteFrame();

  // Ends the connection on the service thread: every view destroyed, reader joined, pipe
  // closed. Idempotent.
  void Close(const char* why);
  bool closed() const noexcept { return m_closed; }

  // Sends one frame to the client. A failed write is remembered rather than returned: the
  // connection then ends at the end of the current wake-up, whoever sent the frame.
  void SendFrame(codec::FrameKind kind, std::uint32_t viewId,
                 std::span<const std::uint8_t> payload);
  void SendError(std::uint32_t viewId, codec::ErrorCode code, const std::string& text);

 private:
  void Dispatch(const codec::Frame& frame);
  void OpenView(const codec::Frame& frame);
  ServerView* FindView(const codec::Frame& frame);
  void DestroyViews();
  void StopReader() noexcept;
  // Runs the thread's due timer messages between two batches of frames.
  void YieldToTimers();
  void StartIncompleteFrameTimer() noexcept;
  void StopIncompleteFrameTimer() noexcept;
  // Appends the connection's figures to the file that CORVANE_STATS names, if any.
  void WriteStats() const noexcept;

  int m_serverId;
  std::wstring m_pipeName;
  DWORD m_ownerThread = 0;
  std::shared_ptr<PipeReader> m_reader;  // shared with the reader thread; owns the pipe
  common::UniqueHandle m_thread;
  common::UniqueHandle m_clientProcess;  // PROCESS_DUP_HANDLE, for the surface sections
  common::UniqueHandle m_writeEvent;
  HWND m_window = nullptr;
  codec::FrameParser m_parser{codec::FrameDirection::kToService};
  codec::ByteBuffer m_spare;  // storage the parser gave back, on its way to the reader
  std::map<std::uint32_t, std::unique_ptr<ServerView>> m_views;
  std::vector<std::uint8_t> m_out;  // frame being written, reused
  bool m_writeFailed = false;
  bool m_clientClosed = false;  // the failed write found the client's end closed
  bool m_closed = false;
  bool m_incompleteTimer = false;  // armed while a frame is incomplete and nothing is queued
  std::uint64_t m_framesReceived = 0;
  std::uint64_t m_batchesYielded = 0;
};

// Whether the server id holds a connection made by InitServerByCommandLine. The peer may have
// gone since; that shows on the next read.
CORVANE_INTERNAL bool IsServerConnected(int serverId) noexcept;

// Closes the server id's connection, if any; safe under the loader lock (DestroyServerChannel):
// it neither waits for the reader thread nor calls into a host.
void DisconnectServer(int serverId) noexcept;

// Debug output of the library: one line, prefixed with "corvane: ".
void Log(const std::wstring& text) noexcept;

}  // namespace corvane
