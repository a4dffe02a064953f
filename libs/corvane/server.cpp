#include "corvane/server.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "protocol/service_frames.h"
#include "protocol/values.h"
#include "corvane/pipe_io.h"
#include "corvane/channel_directory.h"
#include "corvane/server_table.h"
#include "corvane/server_view.h"
#include "corvane/wake.h"
#include "common/locks.h"
#include "corvane/streams.h"

namespace corvane {

using protocol::ErrorCode;
using protocol::FrameKind;

namespace {

// What one read asks the pipe for. The service reads only once it has dispatched every whole
// frame it holds, so what it holds received but not yet dispatched is at most the frame it is
// assembling (the largest frame, less a byte) and one read beyond it.
using protocol::kReadBytes;
constexpr std::size_t kMaxReceivedBytes =
    protocol::kFrameHeaderSize + protocol::kMaxFramePayload + kReadBytes;
// What one write hands the pipe at most: the pipe reports progress only when a write
// completes, so a client that reads slowly but steadily is told from one that reads nothing.
constexpr std::size_t kWriteBytes = 64 * 1024;
// The outgoing queue. From kOutgoingFullBytes on it is full: the client's commands, whose
// answers would only add to it, are not read until it is back under kOutgoingResumeBytes. A
// frame that would take it past kOutgoingMaxBytes (room for one largest frame beyond full)
// ends the connection. 16 MiB holds the answers to about a million commands.
constexpr std::size_t kOutgoingFullBytes = std::size_t{16} << 20;
constexpr std::size_t kOutgoingResumeBytes = std::size_t{8} << 20;
constexpr std::size_t kOutgoingMaxBytes =
    kOutgoingFullBytes + protocol::kFrameHeaderSize + protocol::kMaxFramePayload;
// Buffer space the empty queue keeps for the next frames.
constexpr std::size_t kKeptQueueBytes = std::size_t{1} << 20;
// A client that takes in nothing for this long while frames wait for it, or whose queue stays
// full this long, is cut off: the service must not hold its frames, nor its controls, forever.
constexpr ULONGLONG kWriteStallMs = 10000;
constexpr ULONGLONG kQueueFullMs = 10000;
// One wake-up handles at most this many frames or this much time, then lets the thread's
// timers (the controls' ticks, and so their paints) run before it goes on.
constexpr int kBatchFrames = 256;
constexpr LONGLONG kBatchMicroseconds = 4000;
constexpr int kTimersPerYield = 32;
// Inside a turn, answers are written at the latest this long after the last write.
constexpr LONGLONG kGatherMicroseconds = 1000;
// A frame whose header or payload is still incomplete after this long ends the connection:
// its sender is broken or hostile, and every byte after it would be swallowed.
constexpr UINT kIncompleteFrameMs = 10000;
// How often the write timer looks at the writes while any are pending.
constexpr UINT kWriteCheckMs = 500;

LONGLONG Frequency() noexcept {
  static const LONGLONG frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f.QuadPart;
  }();
  return frequency;
}

// A failed step of starting the server, with the error the step left.
common::Status LastError(const char* what) {
  const DWORD code = GetLastError();
  return common::Status::Failure(std::string(what) + ": error " + std::to_string(code), code);
}

}  // namespace

Server::Server(int serverId, std::wstring pipeName, common::UniqueFileHandle pipe)
    : m_serverId(serverId), m_pipeName(std::move(pipeName)), m_io(std::make_shared<PipeIo>()) {
  m_io->pipe = std::move(pipe);
}

Server::~Server() {
  // On the owner thread Close or Abandon has run already; from anywhere else (unload) only
  // what is safe under the loader lock is done: the hosts are detached, never called, the
  // pipe is closed so the client sees the end.
  if (!m_closed) {
    m_closed = true;
    DetachViews();
  }
  StopIo();
  if (m_window && GetCurrentThreadId() == m_ownerThread) DestroyWindow(m_window);
}

common::Status Server::Start() {
  m_ownerThread = GetCurrentThreadId();
  ULONG clientPid = 0;
  if (!GetNamedPipeServerProcessId(m_io->pipe.get(), &clientPid)) {
    return LastError("cannot find the client's process");
  }
  m_clientProcess.reset(OpenProcess(PROCESS_DUP_HANDLE, FALSE, clientPid));
  if (!m_clientProcess) {
    return LastError("cannot open the client's process");
  }
  m_io->readEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  m_io->writeEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  m_io->stopEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  m_io->watchEvent.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!m_io->readEvent || !m_io->writeEvent || !m_io->stopEvent || !m_io->watchEvent) {
    return LastError("cannot create events");
  }
  if (!RegisterWakeClass()) {
    return LastError("cannot register the window class");
  }
  m_window = CreateWakeWindow(m_serverId);
  if (!m_window) {
    return LastError("cannot create the message window");
  }
  m_io->window = m_window;
  m_io->wakeMessage = kWakeMessage;

  m_watcher.reset(StartWatcher(m_io));
  if (!m_watcher) {
    return LastError("cannot start the watcher thread");
  }
  // The first wake-up issues the first read.
  Wake();
  return {};
}

void Server::Wake() noexcept {
  if (PostMessageW(m_window, kWakeMessage, 0, 0)) return;
  const DWORD error = GetLastError();
  // A timer message is not posted: it comes when the thread looks for messages, however full
  // its queue, so no wake-up is lost to Windows' limit on posted messages.
  if (!m_wakeTimer) m_wakeTimer = SetTimer(m_window, kWakeTimer, USER_TIMER_MINIMUM, nullptr) != 0;
  if (!m_postFailureLogged) {
    m_postFailureLogged = true;
    try {
      Log(L"a wake-up could not be posted (error " + std::to_wstring(error) + L"); " +
          (m_wakeTimer ? L"a timer stands in" : L"no timer either"));
    } catch (const std::bad_alloc&) {
    }
  }
}

void Server::WakeTimerFired() noexcept {
  if (!m_wakeTimer) return;
  KillTimer(m_window, kWakeTimer);
  m_wakeTimer = false;
}

void Server::StopIo() noexcept {
  common::ExclusiveLock hold(m_io->lock);
  m_io->stop = true;
  if (m_io->pipe) {
    CancelIoEx(m_io->pipe.get(), nullptr);
    m_io->pipe.reset();
  }
  // Wakes the watcher, and an owner thread waiting for the pipe.
  if (m_io->stopEvent) SetEvent(m_io->stopEvent.get());
}

void Server::KillTimers() noexcept {
  StopIncompleteFrameTimer();
  if (m_writeTimer) KillTimer(m_window, kWriteTimer);
  if (m_wakeTimer) KillTimer(m_window, kWakeTimer);
  m_writeTimer = m_wakeTimer = false;
}

Server::PumpResult Server::Pump() {
  // Frames are taken from the parser first and from the pipe only when the parser needs
  // more, so everything received is dispatched in order, also after the client has gone:
  // what it sent before it closed the pipe (a last command, a close view) is carried out
  // before the views are torn down. Reading only then also bounds what the service holds.
  m_io->TakeFromWatcher();
  // The answers the frames of this turn cause are gathered into few writes: a pipe whose
  // reader lags takes many small writes far more slowly than a few large ones.
  struct Pumping {
    bool& on;
    explicit Pumping(bool& flag) : on(flag) { on = true; }
    ~Pumping() { on = false; }
  } pumping(m_pumping);
  PumpWrites();
  LARGE_INTEGER start;
  QueryPerformanceCounter(&start);
  const LONGLONG batchTicks = Frequency() * kBatchMicroseconds / 1000000;
  int handled = 0;
  protocol::Frame frame;
  while (!m_closed) {
    const auto status = m_parser.Next(frame);
    if (status == protocol::FrameParser::Parsed::kError) return CloseForBrokenFraming();
    if (status == protocol::FrameParser::Parsed::kFrame) {
      DispatchReceived(frame);
      LARGE_INTEGER now;
      QueryPerformanceCounter(&now);
      if (++handled >= kBatchFrames || now.QuadPart - start.QuadPart >= batchTicks) {
        return YieldBatch();
      }
      continue;
    }
    // The answers to what was dispatched go out before the service waits for more.
    PumpWrites();
    DWORD endError = 0;
    switch (ReadMore(endError)) {
      case ReadOutcome::kBytes: continue;
      case ReadOutcome::kPending:
        if (m_parser.buffered() > 0) StartIncompleteFrameTimer();
        return PumpResult::kWait;
      case ReadOutcome::kPaused:
        // Not the client's fault that its frame stays incomplete while nothing is read.
        StopIncompleteFrameTimer();
        return PumpResult::kWait;
      case ReadOutcome::kWriteFailed: return CloseForFailedWrite();
      case ReadOutcome::kEnded: return CloseForClientGone(endError);
    }
  }
  return PumpResult::kEnded;
}

void Server::DispatchReceived(const protocol::Frame& frame) {
  StopIncompleteFrameTimer();
  ++m_framesReceived;
  m_largestFrame = std::max(m_largestFrame, protocol::kFrameHeaderSize + frame.payload.size());
  Dispatch(frame);
}

Server::PumpResult Server::YieldBatch() {
  if (m_closed) return PumpResult::kEnded;
  PumpWrites();
  YieldToTimers();
  ++m_batchesYielded;
  Wake();
  return PumpResult::kIdle;
}

Server::PumpResult Server::CloseForBrokenFraming() {
  const std::string why = m_parser.error();
  Log(L"closing the connection: " + AsciiToWide(why));
  SendError(0, ErrorCode::kBrokenFraming, why);
  Close("broken framing", true);
  return PumpResult::kEnded;
}

Server::PumpResult Server::CloseForFailedWrite() {
  Log(L"closing the connection: " +
      AsciiToWide(m_cutOff ? m_cutOff : "a write to the client failed"));
  Close(m_cutOff ? m_cutOff : "write failed", false);
  return PumpResult::kEnded;
}

Server::PumpResult Server::CloseForClientGone(DWORD endError) {
  Log(L"the client closed the connection (error " + std::to_wstring(endError) + L")");
  Close("the client is gone", false);
  return PumpResult::kEnded;
}

Server::ReadOutcome Server::ReadMore(DWORD& endError) {
  PipeIo& r = *m_io;
  for (;;) {
    common::ExclusiveLock hold(r.lock);
    if (r.stop) {
      endError = ERROR_OPERATION_ABORTED;
      return ReadOutcome::kEnded;
    }
    // A client that takes in nothing counts as gone: nothing more is read from it, and it
    // ends now, not when it next writes. One that closed its end is read to the end, which
    // comes by itself.
    const bool writeFailed = m_writeFailed && !m_clientClosed;
    if (r.readPending) {
      // The event, not the OVERLAPPED's status, tells: under Wine it is set only once the
      // read's bytes are in the buffer.
      if (!r.completionSeen && WaitForSingleObject(r.readEvent.get(), 0) != WAIT_OBJECT_0)
        return writeFailed ? ReadOutcome::kWriteFailed : ReadOutcome::kPending;
      if (const auto taken = TakeCompletedRead(endError)) return *taken;
      continue;
    }
    if (writeFailed) return ReadOutcome::kWriteFailed;
    // A full queue holds the client back by its own pipe, as a slow owner thread would.
    if (m_full) return ReadOutcome::kPaused;
    if (const auto issued = IssueRead(endError)) return *issued;
  }
}

std::optional<Server::ReadOutcome> Server::TakeCompletedRead(DWORD& endError) {
  PipeIo& r = *m_io;
  r.completionSeen = false;
  r.readPending = false;
  DWORD read = 0;
  if (!GetOverlappedResult(r.pipe.get(), &r.readOverlapped, &read, FALSE) &&
      GetLastError() != ERROR_MORE_DATA) {
    endError = GetLastError();
    return ReadOutcome::kEnded;
  }
  if (read == 0) return std::nullopt;
  r.incoming.resize(read);
  // The parser takes the buffer over when it holds nothing and gives storage back for
  // the next read; a failure shows in Next.
  static_cast<void>(m_parser.Feed(std::move(r.incoming)));
  m_peakHeld = std::max(m_peakHeld, m_parser.buffered());
  return ReadOutcome::kBytes;
}

std::optional<Server::ReadOutcome> Server::IssueRead(DWORD& endError) {
  PipeIo& r = *m_io;
  try {
    r.incoming.resize(kReadBytes);
  } catch (const std::bad_alloc&) {
    endError = ERROR_NOT_ENOUGH_MEMORY;
    return ReadOutcome::kEnded;
  }
  // ReadFile resets the event as the read starts; one that completes at once is taken on
  // the next turn.
  r.readOverlapped = OVERLAPPED{};
  r.readOverlapped.hEvent = r.readEvent.get();
  r.completionSeen = false;
  if (ReadFile(r.pipe.get(), r.incoming.data(), static_cast<DWORD>(kReadBytes), nullptr,
               &r.readOverlapped)) {
    r.readPending = true;
    return std::nullopt;
  }
  const DWORD error = GetLastError();
  if (error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) {
    endError = error;
    return ReadOutcome::kEnded;
  }
  r.readPending = true;
  if (error == ERROR_IO_PENDING) return ReadOutcome::kPending;
  return std::nullopt;
}

std::size_t Server::Queued() const noexcept {
  return m_io->writing.size() - m_writeOffset + m_waiting.size();
}

void Server::PumpWrites() noexcept {
  PipeIo& io = *m_io;
  if (m_writeFailed || io.stop) return;
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  m_lastFlush = now.QuadPart;
  for (;;) {
    if (io.writePending) {
      const WriteStep taken = TakeCompletedWrite();
      if (taken == WriteStep::kFailed) return;
      if (taken == WriteStep::kPending) break;
    }
    if (m_writeOffset >= io.writing.size() && !TakeNextWriteBuffer()) break;
    const WriteStep issued = IssueWrite();
    if (issued == WriteStep::kFailed) return;
    if (issued == WriteStep::kPending) break;
  }
  UpdateFull();
}

Server::WriteStep Server::TakeCompletedWrite() noexcept {
  PipeIo& io = *m_io;
  DWORD written = 0;
  if (!GetOverlappedResult(io.pipe.get(), &io.writeOverlapped, &written, FALSE)) {
    const DWORD error = GetLastError();
    if (error == ERROR_IO_INCOMPLETE) return WriteStep::kPending;
    io.SetWritePending(false);
    WriteFailed(error, "a write to the client failed");
    return WriteStep::kFailed;
  }
  io.SetWritePending(false);
  m_writeOffset += written;
  m_lastProgress = GetTickCount64();
  return WriteStep::kDone;
}

bool Server::TakeNextWriteBuffer() noexcept {
  PipeIo& io = *m_io;
  io.writing.clear();
  m_writeOffset = 0;
  if (m_waiting.empty()) {
    // A burst for a slow client leaves large buffers behind; the queue is empty, so they
    // go rather than hold their memory for the rest of the connection.
    if (io.writing.capacity() > kKeptQueueBytes) std::vector<std::uint8_t>().swap(io.writing);
    if (m_waiting.capacity() > kKeptQueueBytes) std::vector<std::uint8_t>().swap(m_waiting);
    return false;
  }
  // The frames queued meanwhile go out together; the emptied buffer takes the next ones.
  io.writing.swap(m_waiting);
  m_lastProgress = GetTickCount64();
  return true;
}

Server::WriteStep Server::IssueWrite() noexcept {
  PipeIo& io = *m_io;
  const DWORD piece = static_cast<DWORD>(std::min(io.writing.size() - m_writeOffset, kWriteBytes));
  io.writeOverlapped = OVERLAPPED{};
  io.writeOverlapped.hEvent = io.writeEvent.get();
  if (WriteFile(io.pipe.get(), io.writing.data() + m_writeOffset, piece, nullptr,
                &io.writeOverlapped)) {
    // Taken at once, as it is whenever the client keeps up.
    DWORD written = 0;
    if (!GetOverlappedResult(io.pipe.get(), &io.writeOverlapped, &written, FALSE)) {
      WriteFailed(GetLastError(), "a write to the client failed");
      return WriteStep::kFailed;
    }
    m_writeOffset += written;
    return WriteStep::kDone;
  }
  const DWORD error = GetLastError();
  if (error != ERROR_IO_PENDING) {
    WriteFailed(error, "a write to the client failed");
    return WriteStep::kFailed;
  }
  io.SetWritePending(true);
  StartWriteTimer();
  return WriteStep::kPending;
}

void Server::WriteFailed(DWORD error, const char* what) noexcept {
  m_writeFailed = true;
  // A client that closed its end is gone; its reads still hold what it wrote before.
  m_clientClosed = error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA;
  if (!m_clientClosed) {
    try {
      Log(AsciiToWide(what) + L" (error " + std::to_wstring(error) + L")");
    } catch (const std::bad_alloc&) {
    }
  }
  m_waiting.clear();
  m_io->writing.clear();
  m_writeOffset = 0;
  m_full = false;
  // The connection ends at its next turn; one that is running finds out by itself.
  if (!m_dispatching) Wake();
}

void Server::UpdateFull() noexcept {
  const std::size_t queued = Queued();
  if (!m_full && queued >= kOutgoingFullBytes) {
    m_full = true;
    m_fullSince = GetTickCount64();
    StartWriteTimer();
  } else if (m_full && queued < kOutgoingResumeBytes) {
    m_full = false;
    // Reading resumes at the connection's next turn.
    if (!m_dispatching) Wake();
  }
}

void Server::StartWriteTimer() noexcept {
  if (m_writeTimer) return;
  m_writeTimer = SetTimer(m_window, kWriteTimer, kWriteCheckMs, nullptr) != 0;
}

bool Server::CheckWrites() {
  if (m_closed) return true;
  PumpWrites();
  const ULONGLONG now = GetTickCount64();
  std::wstring why;
  if (m_io->writePending && now - m_lastProgress >= kWriteStallMs) {
    why = L"the client took in nothing for " + std::to_wstring(kWriteStallMs / 1000) + L" s (" +
          std::to_wstring(Queued()) + L" bytes waiting for it)";
  } else if (m_full && now - m_fullSince >= kQueueFullMs) {
    why = L"the client's queue stayed full for " + std::to_wstring(kQueueFullMs / 1000) + L" s (" +
          std::to_wstring(Queued()) + L" bytes waiting for it)";
  }
  if (!why.empty()) {
    Log(L"closing the connection: " + why);
    Close("the client did not keep up", false);
    return true;
  }
  if (!m_io->writePending && Queued() == 0) {
    KillTimer(m_window, kWriteTimer);
    m_writeTimer = false;
  }
  // A write that failed ends the connection, and a queue that drained lets reading resume:
  // both at the next turn, which nothing else may bring while no read is pending.
  if (m_writeFailed || (!m_full && !m_io->readPending)) Wake();
  return false;
}

void Server::YieldToTimers() {
  // Timer messages come only when no posted message waits, so a flood of wake-ups would
  // starve them; the due ones are run here, between two batches.
  MSG msg;
  for (int i = 0; i < kTimersPerYield && PeekMessageW(&msg, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE);
       ++i) {
    DispatchMessageW(&msg);
  }
}

void Server::StartIncompleteFrameTimer() noexcept {
  if (m_incompleteTimer) return;  // the frame's time runs from its first bytes
  m_incompleteTimer = SetTimer(m_window, kIncompleteFrameTimer, kIncompleteFrameMs, nullptr) != 0;
}

void Server::StopIncompleteFrameTimer() noexcept {
  if (!m_incompleteTimer) return;
  KillTimer(m_window, kIncompleteFrameTimer);
  m_incompleteTimer = false;
}

bool Server::ExpireIncompleteFrame() {
  if (m_closed) return true;
  if (!m_incompleteTimer || m_parser.buffered() == 0) return false;
  {
    // A read that completed may complete the frame: its wake-up is on its way and judges
    // first, and the timer, which repeats, looks again later.
    common::ExclusiveLock hold(m_io->lock);
    if (m_io->readPending && WaitForSingleObject(m_io->readEvent.get(), 0) == WAIT_OBJECT_0)
      return false;
  }
  StopIncompleteFrameTimer();
  const std::string why = "a frame stayed incomplete for " +
                          std::to_string(kIncompleteFrameMs / 1000) + " s (" +
                          std::to_string(m_parser.buffered()) + " bytes of it received)";
  Log(L"closing the connection: " + AsciiToWide(why));
  SendError(0, ErrorCode::kBrokenFraming, why);
  Close("incomplete frame", true);
  return true;
}

void Server::Dispatch(const protocol::Frame& frame) {
  switch (frame.kind) {
    case FrameKind::kOpenView: OpenView(frame); return;
    case FrameKind::kCloseView: {
      ServerView* view = FindView(frame);
      if (!view) return;
      // Erased only after pfnDestroy: the callback table must outlive the host.
      view->Destroy();
      m_views.erase(frame.viewId);
      SendFrame(FrameKind::kViewClosed, frame.viewId, {});
      return;
    }
    case FrameKind::kMessage: {
      ServerView* view = FindView(frame);
      if (!view) return;
      InputStream input(frame.payload);
      // An id that does not read is 0, which no host handles: the client hears of it.
      unsigned int messageId = 0;
      input.Read(messageId);
      if (!view->OnMessage(messageId, &input)) {
        protocol::Writer payload;
        protocol::Encode(protocol::NotHandledPayload{messageId}, payload);
        SendFrame(FrameKind::kNotHandled, frame.viewId, payload.bytes());
      }
      return;
    }
    case FrameKind::kResize: {
      ServerView* view = FindView(frame);
      if (!view) return;
      protocol::ResizePayload resize;
      // A size that does not read is 0 x 0, and the resize runs.
      (void)protocol::Decode(frame.payload, resize);
      view->OnResize(resize.size.cx, resize.size.cy);
      return;
    }
    default:
      // The parser admits only the kinds above in this direction.
      return;
  }
}

ServerView* Server::FindView(const protocol::Frame& frame) {
  const auto found = m_views.find(frame.viewId);
  if (found != m_views.end()) return found->second.get();
  SendError(frame.viewId, ErrorCode::kUnknownView,
            std::string("no view ") + std::to_string(frame.viewId) + " for a " +
                protocol::FrameKindName(frame.kind) + " frame");
  return nullptr;
}

void Server::OpenView(const protocol::Frame& frame) {
  protocol::OpenViewPayload open;
  switch (protocol::Decode(frame.payload, open)) {
    case protocol::OpenViewRead::kOk: break;
    case protocol::OpenViewRead::kNoChannel:
      SendError(frame.viewId, ErrorCode::kBadPayload,
                "an open view frame carries a channel name and a server id");
      return;
    case protocol::OpenViewRead::kBadOptions:
      SendError(frame.viewId, ErrorCode::kBadPayload,
                "an open view frame's options are one uint32 of known bits");
      return;
  }
  const std::int32_t serverId = open.serverId;
  const std::uint32_t options = open.options;
  if (frame.viewId == 0 || m_views.count(frame.viewId)) {
    SendError(frame.viewId, ErrorCode::kViewExists,
              "view " + std::to_string(frame.viewId) + " cannot be opened: " +
                  (frame.viewId == 0 ? "0 names the connection" : "it is open already"));
    return;
  }
  // Channel names are printable ASCII; anything else cannot name a registered channel.
  std::string name;
  for (std::size_t i = 0; i < open.channel.size() && i <= kMaxChannelNameLength; ++i) {
    const char16_t c = open.channel[i];
    name += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '\x7F';
  }
  PFN_HOST_FACTORY factory =
      serverId == m_serverId ? FindServerChannel(name.c_str(), serverId) : nullptr;
  if (!factory) {
    SendError(frame.viewId, ErrorCode::kUnknownChannel,
              "this service serves no channel \"" + name + "\" under server id " +
                  std::to_string(serverId));
    return;
  }
  auto view = std::make_unique<ServerView>(*this, frame.viewId,
                                           (options & protocol::kOpenKeepEveryRepaint)
                                               ? protocol::SurfaceMode::kRing
                                               : protocol::SurfaceMode::kTripleBuffer);
  ServerView* raw = view.get();
  m_views.emplace(frame.viewId, std::move(view));
  tagHostHandlers* handlers = factory(raw->callbacks());
  if (!handlers) {
    m_views.erase(frame.viewId);
    SendError(frame.viewId, ErrorCode::kFactoryFailed, "the channel's factory made no host");
    return;
  }
  raw->Attach(handlers);
  SendFrame(FrameKind::kViewOpened, frame.viewId, {});
}

void Server::DestroyViews() {
  // One at a time, taken out of the table first, so the table is consistent while a host is
  // being destroyed.
  while (!m_views.empty()) {
    auto node = m_views.extract(m_views.begin());
    node.mapped()->Destroy();
  }
}

void Server::DetachViews() noexcept {
  while (!m_views.empty()) {
    auto node = m_views.extract(m_views.begin());
    node.mapped()->Detach();
    KeepDetachedView(std::move(node.mapped()));
  }
}

void Server::DrainWrites() noexcept {
  // Whatever the client still takes in, as long as it takes something in now and then.
  PumpWrites();
  while (!m_writeFailed && m_io->writePending) {
    const ULONGLONG now = GetTickCount64();
    if (now - m_lastProgress >= kWriteStallMs) break;
    WaitForSingleObject(m_io->writeEvent.get(),
                        static_cast<DWORD>(m_lastProgress + kWriteStallMs - now));
    PumpWrites();
  }
}

void Server::Close(const char* why, bool flush) {
  if (m_closed) return;
  m_closed = true;
  DestroyViews();
  if (flush) {
    // The last frame, once every view is gone: a client that reads it can tell an end the
    // service chose from a crash or a kill, after which the pipe just breaks.
    protocol::Writer goodbye;
    protocol::Encode(protocol::ClosingPayload{std::u16string(why, why + std::strlen(why))}, goodbye);
    // A reason short enough always fits a frame; a frame that did not fit would only lose it.
    if (!m_writeFailed) (void)protocol::AppendFrame(m_waiting, FrameKind::kClosing, 0, goodbye.bytes());
    DrainWrites();
  }
  StopIo();
  KillTimers();
  if (m_watcher) {
    WaitForSingleObject(m_watcher.get(), kJoinTimeoutMs);
    m_watcher.reset();
  }
  Log(L"connection closed: " + AsciiToWide(why));
  WriteStats();
}

void Server::Abandon() noexcept {
  if (m_closed) return;
  m_closed = true;
  // The hosts are called only on their own thread, and not while one of them is running
  // (a handler that destroyed the channel): the others are detached.
  const bool here = GetCurrentThreadId() == m_ownerThread;
  if (here && !m_dispatching) {
    DestroyViews();
  } else {
    DetachViews();
  }
  StopIo();
  if (here) KillTimers();
  try {
    Log(L"connection closed: its channel was destroyed");
  } catch (const std::bad_alloc&) {
  }
  WriteStats();
}

void Server::WriteStats() const noexcept {
  char line[400];
  const int n = std::snprintf(
      line, sizeof line,
      "frames_received=%llu batches_yielded=%llu queue_peak_bytes=%lu queue_bound_bytes=%lu "
      "largest_frame_bytes=%lu read_bytes=%lu out_queue_peak_bytes=%lu "
      "out_queue_bound_bytes=%lu\n",
      static_cast<unsigned long long>(m_framesReceived),
      static_cast<unsigned long long>(m_batchesYielded), static_cast<unsigned long>(m_peakHeld),
      static_cast<unsigned long>(kMaxReceivedBytes), static_cast<unsigned long>(m_largestFrame),
      static_cast<unsigned long>(kReadBytes), static_cast<unsigned long>(m_peakQueued),
      static_cast<unsigned long>(kOutgoingMaxBytes));
  AppendToFileNamedBy(L"CORVANE_STATS", line, std::min<int>(n, sizeof line - 1));
}

void Server::SendFrame(FrameKind kind, std::uint32_t viewId,
                       std::span<const std::uint8_t> payload) {
  if (m_closed || m_writeFailed) return;
  if (Queued() + protocol::kFrameHeaderSize + payload.size() > kOutgoingMaxBytes) {
    // Past full and past one more largest frame: the client is far behind, and holding more
    // for it would take the service's memory with it.
    m_cutOff = "the client's queue overflowed";
    m_writeFailed = true;
    m_clientClosed = false;
    m_waiting.clear();
    if (!m_dispatching) Wake();
    return;
  }
  if (!protocol::AppendFrame(m_waiting, kind, viewId, payload)) {
    Log(L"an outbound frame is too large and was dropped");
    return;
  }
  m_peakQueued = std::max(m_peakQueued, Queued());
  // Inside a turn the write waits for the turn's next pause, unless it grew large or a
  // handler has been running for a while (one that pumps messages, say).
  if (m_pumping && m_waiting.size() < kWriteBytes) {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    if (now.QuadPart - m_lastFlush < Frequency() * kGatherMicroseconds / 1000000) return;
  }
  PumpWrites();
}

void Server::SendError(std::uint32_t viewId, ErrorCode code, const std::string& text) {
  protocol::Writer payload;
  protocol::Encode(protocol::ErrorPayload{code, std::u16string(text.begin(), text.end())}, payload);
  SendFrame(FrameKind::kError, viewId, payload.bytes());
}

}  // namespace corvane
