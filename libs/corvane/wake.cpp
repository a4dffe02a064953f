#include "corvane/wake.h"

#include <new>
#include <string>

#include "corvane/log.h"
#include "corvane/pipe_io.h"
#include "corvane/server_table.h"
#include "common/locks.h"

namespace corvane {
namespace {

constexpr wchar_t kWindowClass[] = L"CorvaneServerWake";
// How long a wake-up waits for the pipe before it hands it to the watcher and returns: a loop
// that looks at something between messages (a host's own, a test's) gets control back
// although no message comes.
constexpr DWORD kReadWaitMs = 500;
// The watcher tries a failed post again after this long, until it succeeds or the pipe closes.
constexpr DWORD kPostRetryMs = 10;

HMODULE ThisModule() noexcept {
  HMODULE module = nullptr;
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&ThisModule), &module);
  return module;
}

// What the window was woken for, or false for a message that is not the connection's.
bool EventOf(UINT message, WPARAM wParam, Event& event) noexcept {
  if (message == kWakeMessage) {
    event = Event::kWake;
  } else if (message == WM_TIMER && wParam == kWakeTimer) {
    event = Event::kWakeTimer;
  } else if (message == WM_TIMER && wParam == kIncompleteFrameTimer) {
    event = Event::kIncompleteFrame;
  } else if (message == WM_TIMER && wParam == kWriteTimer) {
    event = Event::kWrites;
  } else {
    return false;
  }
  return true;
}

LRESULT CALLBACK WakeWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  Event event;
  if (!EventOf(message, wParam, event)) return DefWindowProcW(window, message, wParam, lParam);
  const int serverId = static_cast<int>(GetWindowLongPtrW(window, GWLP_USERDATA));
  // The thread waits for the pipe itself while nothing else wants it: a frame is then
  // dispatched as its read completes, without a hop through another thread. A wake-up for a
  // connection whose turn is running further up the stack (a handler that pumps messages) is
  // left to that turn, which goes on after the handler returns; a repeating timer comes again.
  Turn turn = Turn::kIdle;
  for (;;) {
    std::shared_ptr<PipeIo> io;
    turn = ServeTurn(serverId, window, event, io);
    if (turn != Turn::kWait || !io->Await(kReadWaitMs)) break;
    event = Event::kWake;
  }
  if (turn == Turn::kEnded) {
    // The server is closed already; dropping it destroys the window too (this one: it is
    // only destroyed after this procedure returns).
    RemoveServer(serverId);
    PostQuitMessage(0);
  }
  SweepEndedServers();
  return 0;
}

// Posts the wake-up for the owner thread. A post fails when the thread's queue holds the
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

// A cancelled read or write still uses its OVERLAPPED and buffer, which the watcher's
// reference keeps until they complete.
void AwaitCancelled(PipeIo& io) noexcept {
  bool readPending = false, writePending = false;
  {
    common::ExclusiveLock hold(io.lock);
    readPending = io.readPending;
    writePending = io.writePending;
  }
  if (readPending) WaitForSingleObject(io.readEvent.get(), kJoinTimeoutMs);
  if (writePending) WaitForSingleObject(io.writeEvent.get(), kJoinTimeoutMs);
}

// Stands in for the owner thread while it is in its message loop with a read or a write
// pending: when one completes, it posts the wake-up that sends the thread back to the pipe.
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
  AwaitCancelled(io);
  owned.reset();
  return 0;
}

}  // namespace

bool RegisterWakeClass() noexcept {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &WakeWindowProc;
  wc.hInstance = ThisModule();
  wc.lpszClassName = kWindowClass;
  if (RegisterClassExW(&wc)) return true;
  return GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

HWND CreateWakeWindow(int serverId) noexcept {
  HWND window = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                ThisModule(), nullptr);
  if (window) SetWindowLongPtrW(window, GWLP_USERDATA, serverId);
  return window;
}

HANDLE StartWatcher(const std::shared_ptr<PipeIo>& io) {
  auto* shared = new std::shared_ptr<PipeIo>(io);
  HANDLE thread = CreateThread(nullptr, 0, &WatcherThread, shared, 0, nullptr);
  if (!thread) delete shared;
  return thread;
}

}  // namespace corvane
