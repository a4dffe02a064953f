#include "corvane/server.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <string_view>

#include "corvane/codec/command_line.h"
#include "corvane/codec/values.h"
#include "corvane/server_registry.h"
#include "corvane/server_view.h"
#include "common/locks.h"
#include "common/pipe_writer.h"
#include "corvane/streams.h"
#include "platform/corvane.h"

namespace corvane {

using common::ExclusiveLock;
using common::SharedLock;

using codec::ErrorCode;
using codec::FrameKind;

void Log(const std::wstring& text) noexcept {
  try {
    std::wstring line = L"corvane: " + text + L'\n';
    OutputDebugStringW(line.c_str());
  } catch (const std::bad_alloc&) {
    OutputDebugStringW(L"corvane: out of memory while logging\n");
  }
}

// The read side of the pipe, shared by the service thread, the watcher thread and a teardown
// from another thread. The watcher keeps its own reference, so that a server torn down from
// another thread (DestroyServerChannel at unload) never leaves a cancelled read writing into
// freed memory. The lock orders issuing a read against closing the pipe, so that a read is
// never issued on a closed (and possibly reused) handle.
struct PipeReader {
  SRWLOCK lock = SRWLOCK_INIT;
  common::UniqueFileHandle pipe;    // guarded by lock
  common::UniqueHandle readEvent;   // manual reset; signalled only by the read completing
  common::UniqueHandle stopEvent;   // manual reset; set once, when the reader is stopped
  common::UniqueHandle watchEvent;  // auto-reset; the service thread left its wait
  OVERLAPPED overlapped{};
  // The buffer the pending read fills; the service thread's while no read is pending.
  codec::ByteBuffer incoming;
  HWND window = nullptr;
  UINT wakeMessage = 0;
  bool stop = false;         // guarded by lock
  bool readPending = false;  // guarded by lock
  // Guarded by lock: the service thread went back to its message loop with a read pending,
  // so the watcher posts the wake-up when that read completes.
  bool watched = false;
  // The service thread's own: its wait saw the read complete, so it need not ask again.
  bool completionSeen = false;

  // The service thread starts handling a wake-up: it looks at the read itself from now on.
  void EnterService() noexcept {
    ExclusiveLock hold(lock);
    watched = false;
  }
  // The service thread goes back to its message loop while the read is pending.
  void LeaveService() noexcept {
    ExclusiveLock hold(lock);
    if (stop || !readPending) return;
    watched = true;
    SetEvent(watchEvent.get());
  }
  // Waits on the service thread for the pending read. True when it completed (or the reader
  // was stopped); false when a message is queued or the wait ran out: the thread then goes
  // back to its message loop and the watcher posts the wake-up.
  bool AwaitRead(DWORD timeoutMs) noexcept {
    const HANDLE handles[] = {readEvent.get(), stopEvent.get()};
    const DWORD result =
        MsgWaitForMultipleObjectsEx(2, handles, timeoutMs, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (result == WAIT_OBJECT_0) completionSeen = true;
    if (result == WAIT_OBJECT_0 || result == WAIT_OBJECT_0 + 1) return true;
    LeaveService();
    return false;
  }
};

namespace {

// The longest command line Windows passes to a process, in UTF-16 code units.
constexpr std::size_t kMaxCommandLine = 32767;
// A client that takes in nothing for this long is treated as gone: the service must not hang
// in a write forever.
constexpr DWORD kWriteTimeoutMs = 10000;
// Joining the watcher, which waits for a cancelled read to complete.
constexpr DWORD kJoinTimeoutMs = 5000;
// How long a wake-up waits for the next read before it hands the pipe to the watcher and
// returns: a loop that looks at something between messages (a host's own, a test's) gets
// control back although no message comes.
constexpr DWORD kReadWaitMs = 500;
constexpr wchar_t kWindowClass[] = L"CorvaneServerWake";
constexpr UINT kWakeMessage = WM_APP + 0x2C5;
// Received bytes the service holds at most beyond the frame it is assembling; it reads only
// what one read takes, and only once it has dispatched every whole frame it holds.
constexpr std::size_t kMaxQueuedBytes = std::size_t{4} << 20;
// What one read asks the pipe for.
constexpr std::size_t kReadBytes = 64 * 1024;
static_assert(kReadBytes <= kMaxQueuedBytes);
// One wake-up handles at most this many frames or this much time, then lets the thread's
// timers (the controls' ticks, and so their paints) run before it goes on.
constexpr int kBatchFrames = 256;
constexpr LONGLONG kBatchMicroseconds = 4000;
constexpr int kTimersPerYield = 32;
// A frame whose header or payload is still incomplete after this long ends the connection:
// its sender is broken or hostile, and every byte after it would be swallowed.
constexpr UINT kIncompleteFrameMs = 10000;
constexpr UINT_PTR kIncompleteFrameTimer = 1;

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

// The connections by server id. Constant-initialised like the registry, because
// DestroyServerChannel reaches it from other libraries' static destructors; its own
// destructor, at this library's unload, closes what is left.
class ServerTable {
 public:
  constexpr ServerTable() noexcept = default;

  bool Contains(int serverId, std::wstring_view pipeName) const noexcept {
    SharedLock hold(m_lock);
    const auto* slot = FindServer(m_servers, serverId);
    return slot && (*slot)->pipeName() == pipeName;
  }
  bool Contains(int serverId) const noexcept {
    SharedLock hold(m_lock);
    return FindServer(m_servers, serverId) != nullptr;
  }
  // Takes the server's place; the connection the id held before is handed back to be closed.
  bool Put(std::unique_ptr<Server> server, std::unique_ptr<Server>& replaced) noexcept {
    ExclusiveLock hold(m_lock);
    auto* slot = FindServer(m_servers, server->serverId());
    if (!slot) slot = FindFree();
    if (!slot) return false;
    replaced = std::move(*slot);
    *slot = std::move(server);
    return true;
  }
  std::unique_ptr<Server> Take(int serverId) noexcept {
    ExclusiveLock hold(m_lock);
    auto* slot = FindServer(m_servers, serverId);
    return slot ? std::move(*slot) : nullptr;
  }
  // Runs the server's wake-up under the shared lock, so that a removal from another thread
  // waits for the dispatch to end. For a wait the reader is handed out: the wait runs
  // outside the lock, so that a removal never waits for the client.
  Server::PumpResult Pump(int serverId, std::shared_ptr<PipeReader>& reader) {
    SharedLock hold(m_lock);
    auto* slot = FindServer(m_servers, serverId);
    if (!slot) return Server::PumpResult::kIdle;
    const Server::PumpResult result = (*slot)->Pump();
    if (result == Server::PumpResult::kWaitForRead) reader = (*slot)->reader();
    return result;
  }
  bool ExpireIncompleteFrame(int serverId) {
    SharedLock hold(m_lock);
    auto* slot = FindServer(m_servers, serverId);
    return slot && (*slot)->ExpireIncompleteFrame();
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

// Set while a wake-up is being handled on this thread: a host that pumps messages inside a
// handler must not have the next frames dispatched under it; the outer wake-up takes them.
thread_local bool t_dispatching = false;

LRESULT CALLBACK WakeWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  const bool wake = message == kWakeMessage;
  const bool expired = message == WM_TIMER && wParam == kIncompleteFrameTimer;
  if (!wake && !expired) return DefWindowProcW(window, message, wParam, lParam);
  // A repeating timer comes again; a wake-up under a running one is taken by the outer one.
  if (t_dispatching) return 0;
  const int serverId = static_cast<int>(GetWindowLongPtrW(window, GWLP_USERDATA));
  bool ended = false;
  t_dispatching = true;
  try {
    if (wake) {
      // The thread waits for the pipe itself while nothing else wants it: a frame is then
      // dispatched as its read completes, without a hop through another thread.
      for (;;) {
        std::shared_ptr<PipeReader> reader;
        const Server::PumpResult result = g_servers.Pump(serverId, reader);
        ended = result == Server::PumpResult::kEnded;
        if (result != Server::PumpResult::kWaitForRead || !reader->AwaitRead(kReadWaitMs)) break;
      }
    } else {
      ended = g_servers.ExpireIncompleteFrame(serverId);
    }
  } catch (const std::bad_alloc&) {
    Log(L"out of memory while dispatching");
    // The next wake-up tries again; nothing else would come for what is held.
    PostMessageW(window, kWakeMessage, 0, 0);
  }
  t_dispatching = false;
  if (ended) {
    // The server is closed already; dropping it destroys the window too (this one: it is
    // only destroyed after this procedure returns).
    std::unique_ptr<Server> server = g_servers.Take(serverId);
    server.reset();
    PostQuitMessage(0);
  }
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

// Stands in for the service thread while it is in its message loop with a read pending: when
// that read completes, it posts the wake-up that sends the thread back to the pipe. It never
// touches the pipe and never calls into a host.
DWORD WINAPI WatcherThread(void* parameter) {
  std::unique_ptr<std::shared_ptr<PipeReader>> owned(
      static_cast<std::shared_ptr<PipeReader>*>(parameter));
  PipeReader& r = **owned;
  const HANDLE left[] = {r.stopEvent.get(), r.watchEvent.get()};
  const HANDLE completed[] = {r.stopEvent.get(), r.readEvent.get()};
  // A completion seen after the service thread came back (it took the read itself) posts
  // nothing: only a thread still in its message loop needs the wake-up.
  while (WaitForMultipleObjects(2, left, FALSE, INFINITE) == WAIT_OBJECT_0 + 1 &&
         WaitForMultipleObjects(2, completed, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
    ExclusiveLock hold(r.lock);
    if (!r.watched || r.stop) continue;
    r.watched = false;
    PostMessageW(r.window, r.wakeMessage, 0, 0);
  }
  // A cancelled read still writes into its OVERLAPPED and buffer, which this reference keeps.
  bool pending = false;
  {
    ExclusiveLock hold(r.lock);
    pending = r.readPending;
  }
  if (pending) WaitForSingleObject(r.readEvent.get(), kJoinTimeoutMs);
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
    LogInit(L"too many servers in this process");
    return false;
  }
  // The service goes on, with another client: the old one is not told of an end.
  if (replaced) replaced->Close("the service connected to another pipe", /*announce=*/false);
  return true;
}

}  // namespace

Server::Server(int serverId, std::wstring pipeName, common::UniqueFileHandle pipe)
    : m_serverId(serverId),
      m_pipeName(std::move(pipeName)),
      m_reader(std::make_shared<PipeReader>()) {
  m_reader->pipe = std::move(pipe);
}

Server::~Server() {
  // On the service thread Close has run already; from anywhere else (unload) only what is
  // safe under the loader lock is done: the reader is told to stop, the pipe is closed so the
  // client sees the end, and the hosts are left alone.
  StopReader();
  if (m_window && GetCurrentThreadId() == m_ownerThread) DestroyWindow(m_window);
}

common::Status Server::Start() {
  m_ownerThread = GetCurrentThreadId();
  ULONG clientPid = 0;
  if (!GetNamedPipeServerProcessId(m_reader->pipe.get(), &clientPid)) {
    return LastError("cannot find the client's process");
  }
  m_clientProcess.reset(OpenProcess(PROCESS_DUP_HANDLE, FALSE, clientPid));
  if (!m_clientProcess) {
    return LastError("cannot open the client's process");
  }
  m_writeEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  m_reader->readEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  m_reader->stopEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  m_reader->watchEvent.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!m_writeEvent || !m_reader->readEvent || !m_reader->stopEvent || !m_reader->watchEvent) {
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
  m_reader->window = m_window;
  m_reader->wakeMessage = kWakeMessage;

  auto* shared = new std::shared_ptr<PipeReader>(m_reader);
  m_watcher.reset(CreateThread(nullptr, 0, &WatcherThread, shared, 0, nullptr));
  if (!m_watcher) {
    delete shared;
    return LastError("cannot start the watcher thread");
  }
  // The first wake-up issues the first read.
  PostMessageW(m_window, kWakeMessage, 0, 0);
  return {};
}

void Server::StopReader() noexcept {
  ExclusiveLock hold(m_reader->lock);
  m_reader->stop = true;
  if (m_reader->pipe) {
    CancelIoEx(m_reader->pipe.get(), nullptr);
    m_reader->pipe.reset();
  }
  // Wakes the watcher, and a service thread waiting for the read.
  if (m_reader->stopEvent) SetEvent(m_reader->stopEvent.get());
}

Server::PumpResult Server::Pump() {
  // Frames are taken from the parser first and from the pipe only when the parser needs
  // more, so everything received is dispatched in order, also after the client has gone:
  // what it sent before it closed the pipe (a last command, a close view) is carried out
  // before the views are torn down. Reading only then also bounds what the service holds.
  m_reader->EnterService();
  LARGE_INTEGER frequency, start;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  const LONGLONG batchTicks = frequency.QuadPart * kBatchMicroseconds / 1000000;
  int handled = 0;
  codec::Frame frame;
  while (!m_closed) {
    const auto status = m_parser.Next(frame);
    if (status == codec::FrameParser::Status::kError) {
      const std::string why = m_parser.error();
      Log(L"closing the connection: " + Widen(why));
      SendError(0, ErrorCode::kBrokenFraming, why);
      Close("broken framing");
      return PumpResult::kEnded;
    }
    if (status == codec::FrameParser::Status::kFrame) {
      StopIncompleteFrameTimer();
      ++m_framesReceived;
      Dispatch(frame);
      LARGE_INTEGER now;
      QueryPerformanceCounter(&now);
      if (++handled >= kBatchFrames || now.QuadPart - start.QuadPart >= batchTicks) {
        if (m_closed) return PumpResult::kEnded;
        YieldToTimers();
        ++m_batchesYielded;
        PostMessageW(m_window, kWakeMessage, 0, 0);
        return PumpResult::kIdle;
      }
      continue;
    }
    DWORD endError = 0;
    switch (ReadMore(endError)) {
      case ReadOutcome::kBytes: continue;
      case ReadOutcome::kPending:
        if (m_parser.buffered() > 0) StartIncompleteFrameTimer();
        return PumpResult::kWaitForRead;
      case ReadOutcome::kWriteFailed:
        Log(L"closing the connection: a write to the client failed");
        Close("write failed");
        return PumpResult::kEnded;
      case ReadOutcome::kEnded:
        Log(L"the client closed the connection (error " + std::to_wstring(endError) + L")");
        Close("the client is gone");
        return PumpResult::kEnded;
    }
  }
  return PumpResult::kEnded;
}

Server::ReadOutcome Server::ReadMore(DWORD& endError) {
  PipeReader& r = *m_reader;
  for (;;) {
    ExclusiveLock hold(r.lock);
    if (r.stop) {
      endError = ERROR_OPERATION_ABORTED;
      return ReadOutcome::kEnded;
    }
    if (r.readPending) {
      // The event, not the OVERLAPPED's status, tells: under Wine it is set only once the
      // read's bytes are in the buffer.
      if (!r.completionSeen && WaitForSingleObject(r.readEvent.get(), 0) != WAIT_OBJECT_0)
        return ReadOutcome::kPending;
      r.completionSeen = false;
      r.readPending = false;
      DWORD read = 0;
      if (!GetOverlappedResult(r.pipe.get(), &r.overlapped, &read, FALSE) &&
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
    // A client that takes in nothing counts as gone: nothing more is read from it. One that
    // closed its end is read to the end, which comes by itself.
    if (m_writeFailed && !m_clientClosed) return ReadOutcome::kWriteFailed;
    try {
      r.incoming.resize(kReadBytes);
    } catch (const std::bad_alloc&) {
      endError = ERROR_NOT_ENOUGH_MEMORY;
      return ReadOutcome::kEnded;
    }
    // ReadFile resets the event as the read starts; one that completes at once is taken on
    // the next turn.
    r.overlapped = OVERLAPPED{};
    r.overlapped.hEvent = r.readEvent.get();
    r.completionSeen = false;
    if (ReadFile(r.pipe.get(), r.incoming.data(), static_cast<DWORD>(kReadBytes), nullptr,
                 &r.overlapped)) {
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
    ExclusiveLock hold(m_reader->lock);
    if (m_reader->readPending && WaitForSingleObject(m_reader->readEvent.get(), 0) == WAIT_OBJECT_0)
      return false;
  }
  StopIncompleteFrameTimer();
  const std::string why = "a frame stayed incomplete for " +
                          std::to_string(kIncompleteFrameMs / 1000) + " s (" +
                          std::to_string(m_parser.buffered()) + " bytes of it received)";
  Log(L"closing the connection: " + Widen(why));
  SendError(0, ErrorCode::kBrokenFraming, why);
  Close("incomplete frame");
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

void Server::Close(const char* why, bool announce) {
  if (m_closed) return;
  DestroyViews();
  // The last frame, once every view is gone: a client that reads it can tell an end the
  // service chose from a crash or a kill, after which the pipe just breaks.
  if (announce) {
    codec::Writer goodbye;
    goodbye.WriteString(std::u16string(why, why + std::strlen(why)));
    SendFrame(FrameKind::kClosing, 0, goodbye.bytes());
  }
  m_closed = true;
  StopReader();
  StopIncompleteFrameTimer();
  if (m_watcher) {
    WaitForSingleObject(m_watcher.get(), kJoinTimeoutMs);
    m_watcher.reset();
  }
  Log(L"connection closed: " + Widen(why));
  WriteStats();
}

void Server::WriteStats() const noexcept {
  wchar_t path[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(L"CORVANE_STATS", path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return;
  const std::size_t peak = m_peakHeld;
  char line[160];
  const int n =
      std::snprintf(line, sizeof line,
                    "frames_received=%llu batches_yielded=%llu queue_peak_bytes=%lu "
                    "queue_bound_bytes=%lu\n",
                    static_cast<unsigned long long>(m_framesReceived),
                    static_cast<unsigned long long>(m_batchesYielded),
                    static_cast<unsigned long>(peak), static_cast<unsigned long>(kMaxQueuedBytes));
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
  m_out.clear();
  if (!codec::AppendFrame(m_out, kind, viewId, payload)) {
    Log(L"an outbound frame is too large and was dropped");
    return;
  }
  // Only this thread closes the pipe.
  const common::PipeWriteResult written =
      common::WritePipe(m_reader->pipe.get(), m_writeEvent.get(), m_out.data(),
                        static_cast<DWORD>(m_out.size()), kWriteTimeoutMs);
  if (written.ok()) return;
  m_writeFailed = true;
  // A client that closed its end is gone; its reads still hold what it wrote before.
  m_clientClosed = written.peerClosed();
}

void Server::SendError(std::uint32_t viewId, ErrorCode code, const std::string& text) {
  codec::Writer payload;
  payload.WriteUInt32(static_cast<std::uint32_t>(code));
  payload.WriteString(std::u16string(text.begin(), text.end()));
  SendFrame(FrameKind::kError, viewId, payload.bytes());
}

bool IsServerConnected(int serverId) noexcept { return g_servers.Contains(serverId); }

// Possibly under the loader lock (at unload, after COM is gone): the hosts that are still
// open are not called any more, and the reader is not waited for.
void DisconnectServer(int serverId) noexcept { g_servers.Take(serverId).reset(); }

}  // namespace corvane

bool PLATFORM_CALL InitServerByCommandLine(int serverId, const wchar_t* commandLine) {
  try {
    return corvane::InitServer(serverId, commandLine);
  } catch (const std::bad_alloc&) {
    OutputDebugStringW(L"corvane: InitServerByCommandLine: out of memory\n");
    return false;
  }
}
