// The service side of a connection: the client's pipe, opened by InitServerByCommandLine from
// the argument the client put on the service's command line (codec/command_line.h), and
// everything that serves it.
//
// Threads. The thread that called InitServerByCommandLine (the service thread) owns the
// connection: the factory, every handler and every callback run on it, from inside
// DispatchMessageW of its message loop. It also reads the pipe: a wake-up message to a
// message-only window of the library dispatches what was read, issues the next overlapped
// read and waits for it (MsgWaitForMultipleObjectsEx), dispatching frames as reads complete,
// until a window message is queued. While the thread is back in its message loop with a read
// pending, a watcher thread of the library posts the wake-up when that read completes; it
// never touches the pipe or calls into a host. Writes are made on the service thread, during
// the callback that produces them, so a notification has left before pfnSend returns.
//
// End. When the pipe breaks (the client is gone), when the byte stream loses its framing, or
// when a write fails, every view is destroyed on the service thread (pfnDestroy), a closing
// frame tells the client why (when it can still be written), the read is cancelled, the
// watcher is stopped and joined, and WM_QUIT is posted so that the message loop ends.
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
  // surface sections), starts the watcher thread and posts the first wake-up.
  [[nodiscard]] common::Status Start();

  int serverId() const noexcept { return m_serverId; }
  const std::wstring& pipeName() const noexcept { return m_pipeName; }
  HANDLE clientProcess() const noexcept { return m_clientProcess.get(); }
  DWORD ownerThread() const noexcept { return m_ownerThread; }

  enum class PumpResult {
    kIdle,         // back to the message loop; a wake-up is posted or will be
    kWaitForRead,  // every whole frame is dispatched and a read is pending: wait for it
    kEnded,        // the connection has ended and been torn down (Close has run)
  };
  // Runs on the service thread for each wake-up and after each completed wait: dispatches
  // the complete frames received so far, in order, a bounded batch at a time (a full batch
  // posts the next wake-up), reading the pipe whenever the parser needs more. Once the
  // client has gone, what it sent before is still dispatched, then the connection ends.
  [[nodiscard]] PumpResult Pump();
  // The read side, for the wait that follows kWaitForRead and runs outside the table's lock.
  const std::shared_ptr<PipeReader>& reader() const noexcept { return m_reader; }
  // The incomplete-frame timer fired: ends the connection if a frame is still incomplete.
  // Returns true once the connection has ended.
  [[nodiscard]] bool ExpireIncompleteFrame();

  // Ends the connection on the service thread: every view destroyed, the closing frame sent
  // (when `announce`), read cancelled, watcher joined, pipe closed. Idempotent.
  void Close(const char* why, bool announce = true);
  bool closed() const noexcept { return m_closed; }

  // Sends one frame to the client. A failed write is remembered rather than returned: the
  // connection then ends at the end of the current wake-up, whoever sent the frame.
  void SendFrame(codec::FrameKind kind, std::uint32_t viewId,
                 std::span<const std::uint8_t> payload);
  void SendError(std::uint32_t viewId, codec::ErrorCode code, const std::string& text);

 private:
  enum class ReadOutcome { kBytes, kPending, kWriteFailed, kEnded };
  // Takes a completed read into the parser, or issues the next read. kEnded leaves the
  // pipe's error in endError.
  ReadOutcome ReadMore(DWORD& endError);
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
  std::shared_ptr<PipeReader> m_reader;  // shared with the watcher thread; owns the pipe
  common::UniqueHandle m_watcher;
  common::UniqueHandle m_clientProcess;  // PROCESS_DUP_HANDLE, for the surface sections
  common::UniqueHandle m_writeEvent;
  HWND m_window = nullptr;
  codec::FrameParser m_parser{codec::FrameDirection::kToService};
  std::map<std::uint32_t, std::unique_ptr<ServerView>> m_views;
  std::vector<std::uint8_t> m_out;  // frame being written, reused
  bool m_writeFailed = false;
  bool m_clientClosed = false;  // the failed write found the client's end closed
  bool m_closed = false;
  bool m_incompleteTimer = false;  // armed while a frame is incomplete and nothing is queued
  std::uint64_t m_framesReceived = 0;
  std::uint64_t m_batchesYielded = 0;
  std::size_t m_peakHeld = 0;  // most bytes held received but not yet dispatched
};

// Whether the server id holds a connection made by InitServerByCommandLine. The peer may have
// gone since; that shows on the next read.
CORVANE_INTERNAL bool IsServerConnected(int serverId) noexcept;

// Closes the server id's connection, if any; safe under the loader lock (DestroyServerChannel):
// it neither waits for the watcher thread nor calls into a host.
void DisconnectServer(int serverId) noexcept;

// Debug output of the library: one line, prefixed with "corvane: ".
void Log(const std::wstring& text) noexcept;

}  // namespace corvane
