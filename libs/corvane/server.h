// The service side of a connection: the client's pipe, opened by InitServerByCommandLine from
// the argument the client put on the service's command line (protocol/command_line.h), and
// everything that serves it: the pipe's reads and writes and the frames dispatched to the
// views. The table of connections and what wakes their thread are in server_table.h and wake.h.
//
// Threads. The thread that called InitServerByCommandLine (its owner thread) owns the
// connection: the factory, every handler and every callback run on it, from inside
// DispatchMessageW of its message loop. It also reads the pipe: a wake-up message to a
// message-only window of the library dispatches what was read, issues the next overlapped
// read and waits for it (MsgWaitForMultipleObjectsEx), dispatching frames as reads complete,
// until a window message is queued. While the thread is back in its message loop with a read
// or a write pending, a watcher thread of the library posts the wake-up when one completes;
// it never touches the pipe or calls into a host. A post that fails (a full message queue) is
// tried again: by the watcher every few milliseconds, on the owner thread through a timer.
//
// Writes. A frame a callback produces is queued and written with overlapped writes, one at a
// time, so that pfnSend returns at once whether or not the client reads: a slow client never
// holds up the owner thread. The queue is bounded (server.cpp): while it is full no more of
// the client's commands are read, and a client whose queue stays full, or that takes in
// nothing, for 10 s is cut off.
//
// End. When the pipe breaks (the client is gone), when the byte stream loses its framing, when
// a write fails or when the client is cut off, every view is destroyed on the owner thread
// (pfnDestroy), a closing frame tells the client why when the service itself ends the
// connection (broken framing, an incomplete frame), the read is cancelled, the watcher is
// stopped and joined, and WM_QUIT is posted so that the message loop ends. A connection
// dropped from outside (its channel destroyed) destroys its hosts too when that happens on
// the owner thread, and otherwise detaches them: their callback tables stay valid and do
// nothing.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/frame.h"
#include "corvane/log.h"
#include "common/status.h"
#include "common/win.h"

namespace corvane {

class ServerView;
struct PipeIo;

class Server {
 public:
  Server(int serverId, std::wstring pipeName, common::UniqueFileHandle pipe);
  // Detaches the hosts that are still open (the library may be unloading): never calls them.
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
  HWND window() const noexcept { return m_window; }

  enum class PumpResult {
    kIdle,   // back to the message loop; a wake-up is posted or will be
    kWait,   // every whole frame is dispatched and a read or a write is pending: wait for it
    kEnded,  // the connection has ended and been torn down (Close has run)
  };
  // Runs on the owner thread for each wake-up and after each completed wait: carries on the
  // writes, dispatches the complete frames received so far, in order, a bounded batch at a
  // time (a full batch posts the next wake-up), reading the pipe whenever the parser needs
  // more and the outgoing queue is not full. Once the client has gone, what it sent before is
  // still dispatched, then the connection ends.
  [[nodiscard]] PumpResult Pump();
  // The pipe's side shared with the watcher, for the wait that follows kWait; the wait runs
  // outside the table's lock.
  const std::shared_ptr<PipeIo>& io() const noexcept { return m_io; }
  // The incomplete-frame timer fired: ends the connection if a frame is still incomplete.
  // Returns true once the connection has ended.
  [[nodiscard]] bool ExpireIncompleteFrame();
  // The write timer fired: carries on the writes and cuts off a client that took in nothing,
  // or whose queue stayed full, for too long. Returns true once the connection has ended.
  [[nodiscard]] bool CheckWrites();

  // Ends the connection on the owner thread: every view destroyed, the closing frame and
  // what is queued written as far as the client takes it (when `flush`), read cancelled, watcher
  // joined, pipe closed. Idempotent.
  void Close(const char* why, bool flush);
  // Ends the connection from outside (its channel destroyed, possibly under the loader lock):
  // the hosts are destroyed when this is the owner thread and none of them is running, and
  // detached otherwise; nothing is waited for.
  void Abandon() noexcept;
  bool closed() const noexcept { return m_closed; }

  // Set while the owner thread runs this connection's work; a wake-up that arrives inside it
  // (a handler that pumps messages) is left to the outer call.
  bool dispatching() const noexcept { return m_dispatching; }
  void setDispatching(bool on) noexcept { m_dispatching = on; }

  // Sends the next wake-up from the owner thread; a timer stands in when the post fails.
  void Wake() noexcept;
  // The wake-up timer fired (it stood in for a failed post).
  void WakeTimerFired() noexcept;

  // Queues one frame for the client and starts writing it. A failed write is remembered
  // rather than returned: the connection then ends at its next turn, whoever sent the frame.
  void SendFrame(protocol::FrameKind kind, std::uint32_t viewId,
                 std::span<const std::uint8_t> payload);
  void SendError(std::uint32_t viewId, protocol::ErrorCode code, const std::string& text);

 private:
  // The steps of a turn (Pump): a frame received, a full batch, and the three ends.
  void DispatchReceived(const protocol::Frame& frame);
  PumpResult YieldBatch();
  PumpResult CloseForBrokenFraming();
  PumpResult CloseForFailedWrite();
  PumpResult CloseForClientGone(DWORD endError);

  enum class ReadOutcome { kBytes, kPending, kPaused, kWriteFailed, kEnded };
  // Takes a completed read into the parser, or issues the next read. kEnded leaves the
  // pipe's error in endError.
  ReadOutcome ReadMore(DWORD& endError);
  // The steps of ReadMore, under the pipe's lock; nothing when ReadMore must look again (an
  // empty read, a read that completed at once).
  std::optional<ReadOutcome> TakeCompletedRead(DWORD& endError);
  std::optional<ReadOutcome> IssueRead(DWORD& endError);

  // Takes a completed write and issues the next one, as long as writes complete at once.
  void PumpWrites() noexcept;
  // The steps of PumpWrites: kDone when the pipe took the bytes, kPending while it has not
  // yet, kFailed once the write failed (remembered by WriteFailed).
  enum class WriteStep { kDone, kPending, kFailed };
  WriteStep TakeCompletedWrite() noexcept;
  // The write buffer is all written: the frames queued since become the next one. False when
  // none are queued.
  bool TakeNextWriteBuffer() noexcept;
  WriteStep IssueWrite() noexcept;
  void WriteFailed(DWORD error, const char* what) noexcept;
  std::size_t Queued() const noexcept;
  void UpdateFull() noexcept;
  void Dispatch(const protocol::Frame& frame);
  void OpenView(const protocol::Frame& frame);
  ServerView* FindView(const protocol::Frame& frame);
  void DestroyViews();
  void DetachViews() noexcept;
  void DrainWrites() noexcept;
  void StopIo() noexcept;
  void KillTimers() noexcept;
  // Runs the thread's due timer messages between two batches of frames.
  void YieldToTimers();
  void StartIncompleteFrameTimer() noexcept;
  void StopIncompleteFrameTimer() noexcept;
  void StartWriteTimer() noexcept;
  // Appends the connection's figures to the file that CORVANE_STATS names, if any.
  void WriteStats() const noexcept;

  int m_serverId;
  std::wstring m_pipeName;
  DWORD m_ownerThread = 0;
  std::shared_ptr<PipeIo> m_io;  // shared with the watcher thread; owns the pipe
  common::UniqueHandle m_watcher;
  common::UniqueHandle m_clientProcess;  // PROCESS_DUP_HANDLE, for the surface sections
  HWND m_window = nullptr;
  protocol::FrameParser m_parser{protocol::FrameDirection::kToService};
  std::map<std::uint32_t, std::unique_ptr<ServerView>> m_views;
  // Frames queued behind the write in flight (whose bytes are the PipeIo's).
  std::vector<std::uint8_t> m_waiting;
  std::size_t m_writeOffset = 0;  // bytes of the PipeIo's write buffer the pipe has taken
  ULONGLONG m_lastProgress = 0;   // tick of the last write the pipe took, or of the first
  bool m_full = false;            // the queue passed its bound and has not drained enough
  ULONGLONG m_fullSince = 0;
  bool m_writeFailed = false;
  bool m_clientClosed = false;     // the failed write found the client's end closed
  const char* m_cutOff = nullptr;  // why the service gave up on the client, once it has
  bool m_closed = false;
  bool m_dispatching = false;
  bool m_pumping = false;          // inside Pump: answers are gathered into fewer writes
  LONGLONG m_lastFlush = 0;        // performance counter at the last look at the writes
  bool m_incompleteTimer = false;  // armed while a frame is incomplete and nothing is queued
  bool m_writeTimer = false;       // armed while writes are pending
  bool m_wakeTimer = false;        // armed while it stands in for a failed post
  bool m_postFailureLogged = false;
  std::uint64_t m_framesReceived = 0;
  std::uint64_t m_batchesYielded = 0;
  std::size_t m_peakHeld = 0;      // most bytes held received but not yet dispatched
  std::size_t m_largestFrame = 0;  // header included
  std::size_t m_peakQueued = 0;    // most bytes queued for the client
};

}  // namespace corvane
