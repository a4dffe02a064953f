// What wakes a connection's owner thread: a message-only window per connection, whose
// procedure runs the connection's turns (server_table.h) for the wake-up message and the
// connection's timers, and a watcher thread that posts the wake-up when a read or a write
// completes while the owner thread is back in its message loop. The watcher never touches the
// pipe and never calls into a host.
#pragma once

#include <windows.h>

#include <memory>

namespace corvane {

struct PipeIo;

inline constexpr UINT kWakeMessage = WM_APP + 0x2C5;
// The connection's timers on its window.
inline constexpr UINT_PTR kIncompleteFrameTimer = 1;
inline constexpr UINT_PTR kWakeTimer = 2;   // stands in for a wake-up whose post failed
inline constexpr UINT_PTR kWriteTimer = 3;  // looks at the writes while any are pending
// Joining the watcher, which waits for a cancelled read or write to complete.
inline constexpr DWORD kJoinTimeoutMs = 5000;

// Registers the window class once per process; true when it is registered.
bool RegisterWakeClass() noexcept;
// A message-only window on the calling thread whose wake-ups and timers serve the connection
// under the server id; null, with the error left, when it cannot be created.
HWND CreateWakeWindow(int serverId) noexcept;
// Starts the watcher of the pipe; null, with the error left, when it cannot start. The
// thread holds its own reference to the pipe and ends once the pipe is stopped.
HANDLE StartWatcher(const std::shared_ptr<PipeIo>& io);

}  // namespace corvane
