#include "corvane/server.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <string_view>

#include "protocol/command_line.h"
#include "protocol/values.h"
#include "corvane/server_registry.h"
#include "corvane/server_view.h"
#include "common/locks.h"
#include "corvane/streams.h"
#include "platform/corvane.h"

namespace corvane {

using codec::ErrorCode;
using codec::FrameKind;

namespace {

// Appends a line of the library's debug output to the file that CORVANE_LOG names: a test, or
// someone looking into a service that cut its client off, can read why without a debugger.
void AppendToLogFile(const std::wstring& line) noexcept {
  wchar_t path[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(L"CORVANE_LOG", path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return;
  char utf8[1024];
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()),
                                        utf8, sizeof utf8, nullptr, nullptr);
  if (bytes <= 0) return;
  common::UniqueFileHandle file(CreateFileW(path, FILE_APPEND_DATA,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  if (file) WriteFile(file.get(), utf8, static_cast<DWORD>(bytes), &written, nullptr);
}

}  // namespace

void Log(const std::wstring& text) noexcept {
  try {
    std::wstring line = L"corvane: " + text + L'\n';
    OutputDebugStringW(line.c_str());
    AppendToLogFile(line);
  } catch (const std::bad_alloc&) {
    OutputDebugStringW(L"corvane: out of memory while logging\n");
  }
}

// The pipe and its overlapped operations, shared by the service thread, the watcher thread and
// a teardown from another thread. The watcher keeps its own reference, so that a server torn
// down from another thread (DestroyServerChannel at unload) never leaves a cancelled read or
// write using freed memory. The lock orders issuing a read against closing the pipe, so that
// a read is never issued on a closed (and possibly reused) handle, and tells the watcher what
// is pending.
struct PipeIo {
  SRWLOCK lock = SRWLOCK_INIT;
  common::UniqueFileHandle pipe;    // guarded by lock
  common::UniqueHandle readEvent;   // manual reset; signalled only by the read completing
  common::UniqueHandle writeEvent;  // manual reset; signalled only by the write completing
  common::UniqueHandle stopEvent;   // manual reset; set once, when the pipe is closed
  // Auto-reset: the service thread left for its message loop, or changed what is pending
  // while it is there.
  common::UniqueHandle watchEvent;
  OVERLAPPED readOverlapped{};
  // The buffer the pending read fills; the service thread's while no read is pending.
  codec::ByteBuffer incoming;
  OVERLAPPED writeOverlapped{};
  // The bytes of the write in flight and the frames after them in the same buffer; it does
  // not move while a write is pending.
  std::vector<std::uint8_t> writing;
  HWND window = nullptr;
  UINT wakeMessage = 0;
  bool stop = false;          // guarded by lock
  bool readPending = false;   // guarded by lock; changed by the service thread only
  bool writePending = false;  // guarded by lock; changed by the service thread only
  // Guarded by lock: the service thread went back to its message loop with a read or a write
  // pending, so the watcher posts the wake-up when one completes.
  bool watched = false;
  // The service thread's own: its wait saw the read complete, so it need not ask again.
  bool completionSeen = false;

  // The service thread starts handling a wake-up: it looks at the pipe itself from now on.
  void EnterService() noexcept {
    common::ExclusiveLock hold(lock);
    watched = false;
  }
  // The service thread goes back to its message loop while a read or a write is pending.
  void LeaveService() noexcept {
    common::ExclusiveLock hold(lock);
    if (stop || (!readPending && !writePending)) return;
    watched = true;
    SetEvent(watchEvent.get());
  }
  // A write started or ended; a watcher that stands in for the thread must wait for it too.
  void SetWritePending(bool pending) noexcept {
    common::ExclusiveLock hold(lock);
    writePending = pending;
    if (pending && watched) SetEvent(watchEvent.get());
  }
  // Waits on the service thread for the pending read or write. True when one completed (or
  // the pipe was closed); false when a message is queued or the wait ran out: the thread
  // then goes back to its message loop and the watcher posts the wake-up.
  bool Await(DWORD timeoutMs) noexcept {
    HANDLE handles[3] = {stopEvent.get()};
    DWORD count = 1, readAt = MAXDWORD;
    if (readPending) {
      readAt = count;
      handles[count++] = readEvent.get();
    }
    if (writePending) handles[count++] = writeEvent.get();
    const DWORD result =
        MsgWaitForMultipleObjectsEx(count, handles, timeoutMs, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (result == WAIT_OBJECT_0 + readAt) completionSeen = true;
    if (result < WAIT_OBJECT_0 + count) return true;
    LeaveService();
    return false;
  }
};

namespace {

// The longest command line Windows passes to a process, in UTF-16 code units.
constexpr std::size_t kMaxCommandLine = 32767;
// Joining the watcher, which waits for a cancelled read or write to complete.
constexpr DWORD kJoinTimeoutMs = 5000;
// How long a wake-up waits for the pipe before it hands it to the watcher and returns: a loop
// that looks at something between messages (a host's own, a test's) gets control back
// although no message comes.
constexpr DWORD kReadWaitMs = 500;
constexpr wchar_t kWindowClass[] = L"CorvaneServerWake";
constexpr UINT kWakeMessage = WM_APP + 0x2C5;
// What one read asks the pipe for. The service reads only once it has dispatched every whole
// frame it holds, so what it holds received but not yet dispatched is at most the frame it is
// assembling (the largest frame, less a byte) and one read beyond it.
using codec::kReadBytes;
constexpr std::size_t kMaxReceivedBytes =
    codec::kFrameHeaderSize + codec::kMaxFramePayload + kReadBytes;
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
    kOutgoingFullBytes + codec::kFrameHeaderSize + codec::kMaxFramePayload;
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
// The window's timers.
constexpr UINT_PTR kIncompleteFrameTimer = 1;
constexpr UINT_PTR kWakeTimer = 2;   // stands in for a wake-up whose post failed
constexpr UINT_PTR kWriteTimer = 3;  // looks at the writes while any are pending
constexpr UINT kWriteCheckMs = 500;
// The watcher tries a failed post again after this long, until it succeeds or the pipe closes.
constexpr DWORD kPostRetryMs = 10;

LONGLONG Frequency() noexcept {
  static const LONGLONG frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f.QuadPart;
  }();
  return frequency;
}

void LogInit(std::wstring_view text) { Log(L"InitServerByCommandLine: " + std::wstring(text)); }

std::wstring Widen(std::string_view ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// A failed step of starting the server, with the error the step left.
common::Status LastError(const char* what) {
  const DWORD code = GetLastError();
  return common::Status::Failure(std::string(what) + ": error " + std::to_string(code), code);
}

HMODULE ThisModule() noexcept {
  HMODULE module = nullptr;
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&ThisModule), &module);
  return module;
}

// Works for the const and the non-const table alike; the caller holds the lock.
template <typename Servers>
auto* FindServer(Servers& servers, int serverId) noexcept {
  decltype(&servers[0]) found = nullptr;
  for (auto& slot : servers) {
    if (slot && slot->serverId() == serverId) found = &slot;
  }
  return found;
}

// Shared holds of the table by this thread. A turn of one connection can run inside a handler
// of another that pumps messages on the same thread, and an SRW lock must not be acquired
// twice by one thread: the first hold takes it, the nested ones ride on it.
thread_local int t_tableHolds = 0;
// A connection ended inside another's turn; it is removed when this thread's outermost turn
// is over, since removing needs the lock exclusively.
thread_local bool t_sweepDue = false;

class TableHold {
 public:
  explicit TableHold(SRWLOCK& lock) noexcept : m_lock(lock) {
    if (t_tableHolds++ == 0) AcquireSRWLockShared(&m_lock);
  }
  ~TableHold() {
    if (--t_tableHolds == 0) ReleaseSRWLockShared(&m_lock);
  }
  TableHold(const TableHold&) = delete;
  TableHold& operator=(const TableHold&) = delete;

 private:
  SRWLOCK& m_lock;
};

// Views whose hosts outlived their connection (it was dropped from another thread, or as the
// library unloads): such a host may still call its callback table, so the table stays, inert,
// until this library unloads. Defined before the connections, so that it is destroyed after
// them: a connection destroyed at unload detaches its views into it.
class DetachedViews {
 public:
  constexpr DetachedViews() noexcept = default;
  ~DetachedViews() {
    for (ServerView* view : m_views) delete view;
  }
  DetachedViews(const DetachedViews&) = delete;
  DetachedViews& operator=(const DetachedViews&) = delete;

  void Keep(std::unique_ptr<ServerView> view) noexcept {
    common::ExclusiveLock hold(m_lock);
    try {
      m_views.push_back(view.get());
    } catch (const std::bad_alloc&) {
      // Kept all the same, unowned: a table the host may call must not be freed.
    }
    static_cast<void>(view.release());
  }

 private:
  SRWLOCK m_lock = SRWLOCK_INIT;
  std::vector<ServerView*> m_views;
};

constinit DetachedViews g_detached;

// What the window procedure was woken for.
enum class Event { kWake, kWakeTimer, kIncompleteFrame, kWrites };
// How a turn of a connection's work ended.
enum class Turn {
  kGone,   // no such connection (any more) behind this window
  kBusy,   // the connection's own turn is running further up this thread's stack
  kIdle,   // done; a wake-up is posted or will be
  kWait,   // wait for the pipe, then take another turn
  kEnded,  // the connection ended in this turn
};

// The connections by server id. Constant-initialised like the registry, because
// DestroyServerChannel reaches it from other libraries' static destructors; its own
// destructor, at this library's unload, detaches what is left.
class ServerTable {
 public:
  constexpr ServerTable() noexcept = default;

  bool Contains(int serverId, std::wstring_view pipeName) const noexcept {
    TableHold hold(m_lock);
    const auto* slot = FindServer(m_servers, serverId);
    return slot && (*slot)->pipeName() == pipeName;
  }
  bool Contains(int serverId) const noexcept {
    TableHold hold(m_lock);
    const auto* slot = FindServer(m_servers, serverId);
    return slot && !(*slot)->closed();
  }
  // Takes the server's place; the connection the id held before is handed back to be closed.
  // Not from inside a turn of this thread, which holds the lock shared.
  bool Put(std::unique_ptr<Server> server, std::unique_ptr<Server>& replaced) noexcept {
    if (t_tableHolds > 0) return false;
    common::ExclusiveLock hold(m_lock);
    auto* slot = FindServer(m_servers, server->serverId());
    if (!slot) slot = FindFree();
    if (!slot) return false;
    replaced = std::move(*slot);
    *slot = std::move(server);
    return true;
  }
  // Takes the server out of the table. Inside a turn of this thread (a handler destroying the
  // channel) the server is only abandoned, and removed once the turn is over.
  std::unique_ptr<Server> Take(int serverId) noexcept {
    if (t_tableHolds > 0) {
      auto* slot = FindServer(m_servers, serverId);
      if (slot) {
        (*slot)->Abandon();
        t_sweepDue = true;
      }
      return nullptr;
    }
    common::ExclusiveLock hold(m_lock);
    auto* slot = FindServer(m_servers, serverId);
    return slot ? std::move(*slot) : nullptr;
  }
  // An ended connection leaves the table now, or when this thread's outermost turn is over.
  void Remove(int serverId) noexcept {
    if (t_tableHolds > 0) {
      t_sweepDue = true;
      return;
    }
    Take(serverId).reset();
  }
  // Removes the connections of this thread that ended inside a nested turn.
  void SweepEnded() noexcept {
    if (!t_sweepDue || t_tableHolds > 0) return;
    t_sweepDue = false;
    std::unique_ptr<Server> ended[kMaxServerChannels];
    {
      common::ExclusiveLock hold(m_lock);
      std::size_t count = 0;
      for (auto& slot : m_servers) {
        if (slot && slot->closed() && slot->ownerThread() == GetCurrentThreadId())
          ended[count++] = std::move(slot);
      }
    }
    // Destroyed outside the lock: their windows go with them.
  }
  // One turn of the connection's work on its thread, under the table's shared hold so that a
  // removal from another thread waits for it to end. For a wait the pipe is handed out: the
  // wait runs outside the hold, so that a removal never waits for the client.
  Turn Serve(int serverId, HWND window, Event event, std::shared_ptr<PipeIo>& io) {
    TableHold hold(m_lock);
    auto* slot = FindServer(m_servers, serverId);
    if (!slot || (*slot)->window() != window || (*slot)->closed()) return Turn::kGone;
    Server& server = **slot;
    if (server.dispatching()) return Turn::kBusy;
    server.setDispatching(true);
    struct Done {
      Server& server;
      ~Done() { server.setDispatching(false); }
    } done{server};
    try {
      switch (event) {
        case Event::kWakeTimer: server.WakeTimerFired(); [[fallthrough]];
        case Event::kWake:
          switch (server.Pump()) {
            case Server::PumpResult::kIdle: return Turn::kIdle;
            case Server::PumpResult::kWait: io = server.io(); return Turn::kWait;
            case Server::PumpResult::kEnded: return Turn::kEnded;
          }
          return Turn::kIdle;
        case Event::kIncompleteFrame:
          return server.ExpireIncompleteFrame() ? Turn::kEnded : Turn::kIdle;
        case Event::kWrites: return server.CheckWrites() ? Turn::kEnded : Turn::kIdle;
      }
    } catch (const std::bad_alloc&) {
      Log(L"out of memory while dispatching");
      // The next wake-up tries again; nothing else would come for what is held.
      server.Wake();
    }
    return Turn::kIdle;
  }

 private:
  std::unique_ptr<Server>* FindFree() noexcept {
    for (auto& slot : m_servers) {
      if (!slot) return &slot;
    }
    return nullptr;
  }

  mutable SRWLOCK m_lock = SRWLOCK_INIT;
  std::array<std::unique_ptr<Server>, kMaxServerChannels> m_servers{};
};

constinit ServerTable g_servers;

LRESULT CALLBACK WakeWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  Event event;
  if (message == kWakeMessage) {
    event = Event::kWake;
  } else if (message == WM_TIMER && wParam == kWakeTimer) {
    event = Event::kWakeTimer;
  } else if (message == WM_TIMER && wParam == kIncompleteFrameTimer) {
    event = Event::kIncompleteFrame;
  } else if (message == WM_TIMER && wParam == kWriteTimer) {
    event = Event::kWrites;
  } else {
    return DefWindowProcW(window, message, wParam, lParam);
  }
  const int serverId = static_cast<int>(GetWindowLongPtrW(window, GWLP_USERDATA));
  // The thread waits for the pipe itself while nothing else wants it: a frame is then
  // dispatched as its read completes, without a hop through another thread. A wake-up for a
  // connection whose turn is running further up the stack (a handler that pumps messages) is
  // left to that turn, which goes on after the handler returns; a repeating timer comes again.
  Turn turn = Turn::kIdle;
  for (;;) {
    std::shared_ptr<PipeIo> io;
    turn = g_servers.Serve(serverId, window, event, io);
    if (turn != Turn::kWait || !io->Await(kReadWaitMs)) break;
    event = Event::kWake;
  }
  if (turn == Turn::kEnded) {
    // The server is closed already; dropping it destroys the window too (this one: it is
    // only destroyed after this procedure returns).
    g_servers.Remove(serverId);
    PostQuitMessage(0);
  }
  g_servers.SweepEnded();
  return 0;
}

bool RegisterWakeClass() noexcept {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &WakeWindowProc;
  wc.hInstance = ThisModule();
  wc.lpszClassName = kWindowClass;
  if (RegisterClassExW(&wc)) return true;
  return GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

// Posts the wake-up for the service thread. A post fails when the thread's queue holds the
// most messages Windows allows; that thread is busy with its queue, so a later try succeeds.
void PostWake(PipeIo& io) noexcept {
  bool logged = false;
  while (!PostMessageW(io.window, io.wakeMessage, 0, 0)) {
    const DWORD error = GetLastError();
    // No window, nobody to wake: the connection is being torn down.
    if (error == ERROR_INVALID_WINDOW_HANDLE) return;
    if (!logged) {
      logged = true;
      try {
        Log(L"the watcher could not post a wake-up (error " + std::to_wstring(error) +
            L"); it tries again");
      } catch (const std::bad_alloc&) {
      }
    }
    if (WaitForSingleObject(io.stopEvent.get(), kPostRetryMs) == WAIT_OBJECT_0) return;
  }
}

// Stands in for the service thread while it is in its message loop with a read or a write
// pending: when one completes, it posts the wake-up that sends the thread back to the pipe. It
// never touches the pipe and never calls into a host.
DWORD WINAPI WatcherThread(void* parameter) {
  std::unique_ptr<std::shared_ptr<PipeIo>> owned(static_cast<std::shared_ptr<PipeIo>*>(parameter));
  PipeIo& io = **owned;
  for (;;) {
    HANDLE handles[4] = {io.stopEvent.get(), io.watchEvent.get()};
    DWORD count = 2;
    {
      common::ExclusiveLock hold(io.lock);
      if (io.stop) break;
      // Only what is pending while the thread is away: an event left signalled by a completion
      // the thread has taken itself must not post anything.
      if (io.watched && io.readPending) handles[count++] = io.readEvent.get();
      if (io.watched && io.writePending) handles[count++] = io.writeEvent.get();
    }
    const DWORD result = WaitForMultipleObjects(count, handles, FALSE, INFINITE);
    if (result == WAIT_OBJECT_0 || result >= WAIT_OBJECT_0 + count) break;
    if (result == WAIT_OBJECT_0 + 1) continue;  // the thread left, or what is pending changed
    {
      common::ExclusiveLock hold(io.lock);
      if (!io.watched || io.stop) continue;
      io.watched = false;
    }
    PostWake(io);
  }
  // A cancelled read or write still uses its OVERLAPPED and buffer, which this reference keeps.
  bool readPending = false, writePending = false;
  {
    common::ExclusiveLock hold(io.lock);
    readPending = io.readPending;
    writePending = io.writePending;
  }
  if (readPending) WaitForSingleObject(io.readEvent.get(), kJoinTimeoutMs);
  if (writePending) WaitForSingleObject(io.writeEvent.get(), kJoinTimeoutMs);
  owned.reset();
  return 0;
}

bool InitServer(int serverId, const wchar_t* commandLine) {
  if (!commandLine) {
    LogInit(L"no command line");
    return false;
  }
  if (!Registry().FindById(serverId)) {
    LogInit(L"no channel is registered under server id " + std::to_wstring(serverId));
    return false;
  }
  const std::size_t length = wcsnlen(commandLine, kMaxCommandLine + 1);
  if (length > kMaxCommandLine) {
    LogInit(L"the command line is longer than Windows allows");
    return false;
  }
  std::u16string line(length, u'\0');
  for (std::size_t i = 0; i < length; ++i) line[i] = static_cast<char16_t>(commandLine[i]);

  const codec::PipeArgument argument = codec::FindPipeArgument(line);
  if (argument.status != codec::PipeArgumentStatus::kFound) {
    LogInit(Widen(argument.reason));
    return false;
  }
  std::wstring pipeName(argument.pipeName.begin(), argument.pipeName.end());
  // A second call for the same pipe, after the message loop ended, keeps the connection
  // that the client is already talking to.
  if (g_servers.Contains(serverId, pipeName)) return true;

  // Identification level only: the process behind the pipe may learn who we are but cannot
  // act as us.
  common::UniqueFileHandle pipe(
      CreateFileW(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  if (!pipe) {
    LogInit(L"cannot connect to " + pipeName + L": error " + std::to_wstring(GetLastError()));
    return false;
  }
  auto server = std::make_unique<Server>(serverId, std::move(pipeName), std::move(pipe));
  if (const common::Status failed = server->Start()) {
    LogInit(Widen(failed.message));
    return false;
  }
  std::unique_ptr<Server> replaced;
  if (!g_servers.Put(std::move(server), replaced)) {
    LogInit(L"too many servers in this process, or a connection made from inside a handler");
    return false;
  }
  if (replaced && replaced->ownerThread() == GetCurrentThreadId()) {
    replaced->Close("the service connected to another pipe", false);
  } else if (replaced) {
    replaced->Abandon();
  }
  return true;
}

}  // namespace

Server::Server(int serverId, std::wstring pipeName, common::UniqueFileHandle pipe)
    : m_serverId(serverId), m_pipeName(std::move(pipeName)), m_io(std::make_shared<PipeIo>()) {
  m_io->pipe = std::move(pipe);
}

Server::~Server() {
  // On the service thread Close or Abandon has run already; from anywhere else (unload) only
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
  m_window = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             ThisModule(), nullptr);
  if (!m_window) {
    return LastError("cannot create the message window");
  }
  SetWindowLongPtrW(m_window, GWLP_USERDATA, m_serverId);
  m_io->window = m_window;
  m_io->wakeMessage = kWakeMessage;

  auto* shared = new std::shared_ptr<PipeIo>(m_io);
  m_watcher.reset(CreateThread(nullptr, 0, &WatcherThread, shared, 0, nullptr));
  if (!m_watcher) {
    delete shared;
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
  // Wakes the watcher, and a service thread waiting for the pipe.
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
  m_io->EnterService();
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
  codec::Frame frame;
  while (!m_closed) {
    const auto status = m_parser.Next(frame);
    if (status == codec::FrameParser::Status::kError) {
      const std::string why = m_parser.error();
      Log(L"closing the connection: " + Widen(why));
      SendError(0, ErrorCode::kBrokenFraming, why);
      Close("broken framing", true);
      return PumpResult::kEnded;
    }
    if (status == codec::FrameParser::Status::kFrame) {
      StopIncompleteFrameTimer();
      ++m_framesReceived;
      m_largestFrame = std::max(m_largestFrame, codec::kFrameHeaderSize + frame.payload.size());
      Dispatch(frame);
      LARGE_INTEGER now;
      QueryPerformanceCounter(&now);
      if (++handled >= kBatchFrames || now.QuadPart - start.QuadPart >= batchTicks) {
        if (m_closed) return PumpResult::kEnded;
        PumpWrites();
        YieldToTimers();
        ++m_batchesYielded;
        Wake();
        return PumpResult::kIdle;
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
      case ReadOutcome::kWriteFailed:
        Log(L"closing the connection: " +
            Widen(m_cutOff ? m_cutOff : "a write to the client failed"));
        Close(m_cutOff ? m_cutOff : "write failed", false);
        return PumpResult::kEnded;
      case ReadOutcome::kEnded:
        Log(L"the client closed the connection (error " + std::to_wstring(endError) + L")");
        Close("the client is gone", false);
        return PumpResult::kEnded;
    }
  }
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
      r.completionSeen = false;
      r.readPending = false;
      DWORD read = 0;
      if (!GetOverlappedResult(r.pipe.get(), &r.readOverlapped, &read, FALSE) &&
          GetLastError() != ERROR_MORE_DATA) {
        endError = GetLastError();
        return ReadOutcome::kEnded;
      }
      if (read == 0) continue;
      r.incoming.resize(read);
      // The parser takes the buffer over when it holds nothing and gives storage back for
      // the next read; a failure shows in Next.
      static_cast<void>(m_parser.Feed(std::move(r.incoming)));
      m_peakHeld = std::max(m_peakHeld, m_parser.buffered());
      return ReadOutcome::kBytes;
    }
    if (writeFailed) return ReadOutcome::kWriteFailed;
    // A full queue holds the client back by its own pipe, as a slow service thread would.
    if (m_full) return ReadOutcome::kPaused;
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
      continue;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) {
      endError = error;
      return ReadOutcome::kEnded;
    }
    r.readPending = true;
    if (error == ERROR_IO_PENDING) return ReadOutcome::kPending;
  }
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
      DWORD written = 0;
      if (!GetOverlappedResult(io.pipe.get(), &io.writeOverlapped, &written, FALSE)) {
        const DWORD error = GetLastError();
        if (error == ERROR_IO_INCOMPLETE) break;
        io.SetWritePending(false);
        WriteFailed(error, "a write to the client failed");
        return;
      }
      io.SetWritePending(false);
      m_writeOffset += written;
      m_lastProgress = GetTickCount64();
    }
    if (m_writeOffset >= io.writing.size()) {
      io.writing.clear();
      m_writeOffset = 0;
      if (m_waiting.empty()) {
        // A burst for a slow client leaves large buffers behind; the queue is empty, so they
        // go rather than hold their memory for the rest of the connection.
        if (io.writing.capacity() > kKeptQueueBytes) std::vector<std::uint8_t>().swap(io.writing);
        if (m_waiting.capacity() > kKeptQueueBytes) std::vector<std::uint8_t>().swap(m_waiting);
        break;
      }
      // The frames queued meanwhile go out together; the emptied buffer takes the next ones.
      io.writing.swap(m_waiting);
      m_lastProgress = GetTickCount64();
    }
    const DWORD piece =
        static_cast<DWORD>(std::min(io.writing.size() - m_writeOffset, kWriteBytes));
    io.writeOverlapped = OVERLAPPED{};
    io.writeOverlapped.hEvent = io.writeEvent.get();
    if (WriteFile(io.pipe.get(), io.writing.data() + m_writeOffset, piece, nullptr,
                  &io.writeOverlapped)) {
      // Taken at once, as it is whenever the client keeps up.
      DWORD written = 0;
      if (!GetOverlappedResult(io.pipe.get(), &io.writeOverlapped, &written, FALSE)) {
        WriteFailed(GetLastError(), "a write to the client failed");
        return;
      }
      m_writeOffset += written;
      continue;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING) {
      WriteFailed(error, "a write to the client failed");
      return;
    }
    io.SetWritePending(true);
    StartWriteTimer();
    break;
  }
  UpdateFull();
}

void Server::WriteFailed(DWORD error, const char* what) noexcept {
  m_writeFailed = true;
  // A client that closed its end is gone; its reads still hold what it wrote before.
  m_clientClosed = error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA;
  if (!m_clientClosed) {
    try {
      Log(Widen(what) + L" (error " + std::to_wstring(error) + L")");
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
  Log(L"closing the connection: " + Widen(why));
  SendError(0, ErrorCode::kBrokenFraming, why);
  Close("incomplete frame", true);
  return true;
}

void Server::Dispatch(const codec::Frame& frame) {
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
        codec::Writer payload;
        payload.WriteUInt32(messageId);
        SendFrame(FrameKind::kNotHandled, frame.viewId, payload.bytes());
      }
      return;
    }
    case FrameKind::kResize: {
      ServerView* view = FindView(frame);
      if (!view) return;
      codec::Reader reader(frame.payload);
      codec::Size32 size;
      reader.ReadSize(size);  // a size that does not read is 0 x 0, and the resize runs
      view->OnResize(size.cx, size.cy);
      return;
    }
    default:
      // The parser admits only the kinds above in this direction.
      return;
  }
}

ServerView* Server::FindView(const codec::Frame& frame) {
  const auto found = m_views.find(frame.viewId);
  if (found != m_views.end()) return found->second.get();
  SendError(frame.viewId, ErrorCode::kUnknownView,
            std::string("no view ") + std::to_string(frame.viewId) + " for a " +
                codec::FrameKindName(frame.kind) + " frame");
  return nullptr;
}

void Server::OpenView(const codec::Frame& frame) {
  codec::Reader reader(frame.payload);
  codec::StringValue nameValue;
  std::int32_t serverId = 0;
  if (!reader.ReadString(nameValue) || nameValue.isNull() || !reader.ReadInt32(serverId)) {
    SendError(frame.viewId, ErrorCode::kBadPayload,
              "an open view frame carries a channel name and a server id");
    return;
  }
  if (frame.viewId == 0 || m_views.count(frame.viewId)) {
    SendError(frame.viewId, ErrorCode::kViewExists,
              "view " + std::to_string(frame.viewId) + " cannot be opened: " +
                  (frame.viewId == 0 ? "0 names the connection" : "it is open already"));
    return;
  }
  // Channel names are printable ASCII; anything else cannot name a registered channel.
  std::string name;
  for (std::size_t i = 0; i < nameValue.size() && i <= kMaxChannelNameLength; ++i) {
    const char16_t c = nameValue.at(i);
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
  auto view = std::make_unique<ServerView>(*this, frame.viewId);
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
    g_detached.Keep(std::move(node.mapped()));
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
    codec::Writer goodbye;
    goodbye.WriteString(std::u16string(why, why + std::strlen(why)));
    if (!m_writeFailed) codec::AppendFrame(m_waiting, FrameKind::kClosing, 0, goodbye.bytes());
    DrainWrites();
  }
  StopIo();
  KillTimers();
  if (m_watcher) {
    WaitForSingleObject(m_watcher.get(), kJoinTimeoutMs);
    m_watcher.reset();
  }
  Log(L"connection closed: " + Widen(why));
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
  wchar_t path[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(L"CORVANE_STATS", path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return;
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
  if (n <= 0) return;
  common::UniqueFileHandle file(CreateFileW(path, FILE_APPEND_DATA,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  if (file)
    WriteFile(file.get(), line, static_cast<DWORD>(std::min<int>(n, sizeof line - 1)), &written,
              nullptr);
}

void Server::SendFrame(FrameKind kind, std::uint32_t viewId,
                       std::span<const std::uint8_t> payload) {
  if (m_closed || m_writeFailed) return;
  if (Queued() + codec::kFrameHeaderSize + payload.size() > kOutgoingMaxBytes) {
    // Past full and past one more largest frame: the client is far behind, and holding more
    // for it would take the service's memory with it.
    m_cutOff = "the client's queue overflowed";
    m_writeFailed = true;
    m_clientClosed = false;
    m_waiting.clear();
    if (!m_dispatching) Wake();
    return;
  }
  if (!codec::AppendFrame(m_waiting, kind, viewId, payload)) {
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
  codec::Writer payload;
  payload.WriteUInt32(static_cast<std::uint32_t>(code));
  payload.WriteString(std::u16string(text.begin(), text.end()));
  SendFrame(FrameKind::kError, viewId, payload.bytes());
}

bool IsServerConnected(int serverId) noexcept { return g_servers.Contains(serverId); }

// Possibly under the loader lock (at unload, from the host library's static destructors): the
// hosts are destroyed before their callback tables go, on their own thread; from any other
// they are detached. Nothing is waited for.
void DisconnectServer(int serverId) noexcept {
  std::unique_ptr<Server> server = g_servers.Take(serverId);
  if (server) server->Abandon();
}

}  // namespace corvane

bool PLATFORM_CALL InitServerByCommandLine(int serverId, const wchar_t* commandLine) {
  try {
    return corvane::InitServer(serverId, commandLine);
  } catch (const std::bad_alloc&) {
    OutputDebugStringW(L"corvane: InitServerByCommandLine: out of memory\n");
    return false;
  }
}
