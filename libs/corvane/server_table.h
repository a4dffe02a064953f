// The process's connections by server id, and the turns of their work that their windows'
// wake-ups run (wake.h).
//
// The table is constant-initialised like the channel directory, because DestroyServerChannel
// reaches it from other libraries' static destructors; its own destructor, at this library's
// unload, detaches what is left. A turn runs under the table's shared hold, so that a removal from
// another thread waits for it to end; a wait for the pipe runs outside it, so that a removal
// never waits for the client.
#pragma once

#include <windows.h>

#include <memory>
#include <string_view>

#include "corvane/internal.h"

namespace corvane {

class Server;
class ServerView;
struct PipeIo;

// What a connection's window was woken for.
enum class Event { kWake, kWakeTimer, kIncompleteFrame, kWrites };
// How a turn of a connection's work ended.
enum class Turn {
  kGone,   // no such connection (any more) behind this window
  kBusy,   // the connection's own turn is running further up this thread's stack
  kIdle,   // done; a wake-up is posted or will be
  kWait,   // wait for the pipe, then take another turn
  kEnded,  // the connection ended in this turn
};

// Whether the server id holds the connection to this pipe.
bool ContainsServer(int serverId, std::wstring_view pipeName) noexcept;
// Takes the server's place; the connection the id held before is handed back to be closed.
// Refused from inside a turn of this thread, which holds the table shared, and when the
// table is full.
[[nodiscard]] bool PutServer(std::unique_ptr<Server> server,
                             std::unique_ptr<Server>& replaced) noexcept;

// Whether the server id holds a connection made by InitServerByCommandLine. The peer may have
// gone since; that shows on the next read.
CORVANE_INTERNAL bool IsServerConnected(int serverId) noexcept;

// Closes the server id's connection, if any; safe under the loader lock (DestroyServerChannel):
// it never waits for the watcher thread or the client, and calls into a host only on the
// host's own thread.
void DisconnectServer(int serverId) noexcept;

// One turn of the connection's work on its thread, for what its window was woken for. For
// kWait the pipe is handed out in `io`, for the wait that follows.
Turn ServeTurn(int serverId, HWND window, Event event, std::shared_ptr<PipeIo>& io);
// An ended connection leaves the table now, or when this thread's outermost turn is over.
void RemoveServer(int serverId) noexcept;
// Removes the connections of this thread that ended inside a nested turn.
void SweepEndedServers() noexcept;

// Keeps a view whose host outlived its connection (dropped from another thread, or as the
// library unloads): such a host may still call its callback table, so the table stays, inert,
// until this library unloads.
void KeepDetachedView(std::unique_ptr<ServerView> view) noexcept;

}  // namespace corvane
