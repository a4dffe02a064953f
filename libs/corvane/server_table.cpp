#include "corvane/server_table.h"

#include <array>
#include <new>
#include <optional>
#include <vector>

#include "corvane/log.h"
#include "corvane/server.h"
#include "corvane/channel_directory.h"
#include "corvane/server_view.h"
#include "common/locks.h"

namespace corvane {
namespace {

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
  explicit TableHold(SRWLOCK& lock) noexcept {
    if (t_tableHolds++ == 0) m_outermost.emplace(lock);
  }
  // The outermost hold lets the lock go after the count is down.
  ~TableHold() { --t_tableHolds; }

 private:
  std::optional<common::SharedLock> m_outermost;
};

// Views whose hosts outlived their connection (it was dropped from another thread, or as the
// library unloads): such a host may still call its callback table, so the table stays, inert,
// until this library unloads. Defined before the connections, and in the same file, so that it
// is destroyed after them: a connection destroyed at unload detaches its views into it.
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

// The connections by server id (server_table.h).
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
  void Remove(int serverId) noexcept {
    if (t_tableHolds > 0) {
      t_sweepDue = true;
      return;
    }
    Take(serverId).reset();
  }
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

}  // namespace

bool ContainsServer(int serverId, std::wstring_view pipeName) noexcept {
  return g_servers.Contains(serverId, pipeName);
}

bool PutServer(std::unique_ptr<Server> server, std::unique_ptr<Server>& replaced) noexcept {
  return g_servers.Put(std::move(server), replaced);
}

bool IsServerConnected(int serverId) noexcept { return g_servers.Contains(serverId); }

// Possibly under the loader lock (at unload, from the host library's static destructors): the
// hosts are destroyed before their callback tables go, on their own thread; from any other
// they are detached. Nothing is waited for.
void DisconnectServer(int serverId) noexcept {
  std::unique_ptr<Server> server = g_servers.Take(serverId);
  if (server) server->Abandon();
}

Turn ServeTurn(int serverId, HWND window, Event event, std::shared_ptr<PipeIo>& io) {
  return g_servers.Serve(serverId, window, event, io);
}

void RemoveServer(int serverId) noexcept { g_servers.Remove(serverId); }

void SweepEndedServers() noexcept { g_servers.SweepEnded(); }

void KeepDetachedView(std::unique_ptr<ServerView> view) noexcept {
  g_detached.Keep(std::move(view));
}

}  // namespace corvane
