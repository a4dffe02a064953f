// The directory of server channels: which factory makes the hosts of each channel.
//
// CreateServerChannel and DestroyServerChannel are called from other libraries' static
// constructors and destructors, that is under the Windows loader lock, possibly before
// or after this library's own static objects exist. So the directory is a fixed table that
// is constant-initialised (valid from the first instruction, nothing to construct or
// destroy), guarded by an SRW lock (SRWLOCK_INIT, no creation either), and registering or
// unregistering allocates nothing, loads nothing, starts and waits for nothing.
//
// Rules:
// - A channel is named by a non-empty printable-ASCII name of at most kMaxChannelNameLength
//   characters and by its server id; both are unique. Registering under an id or a name
//   that is taken is refused (false) and keeps the first registration: two libraries
//   claiming one channel is a fault to surface, and a silent replacement would let the
//   second take over the first one's clients.
// - A null or invalid name, a null factory or a full table is refused (false).
// - Unregistering an id that is not registered is refused (false).
#pragma once

#include <windows.h>

#include <array>
#include <cstddef>

#include "corvane/internal.h"
#include "platform/corvane.h"

namespace corvane {

// Outside the exported class: a constant of a dllimport class would be imported too.
inline constexpr std::size_t kMaxServerChannels = 8;
inline constexpr std::size_t kMaxChannelNameLength = 63;

class CORVANE_INTERNAL ChannelDirectory {
 public:
  constexpr ChannelDirectory() noexcept = default;
  ChannelDirectory(const ChannelDirectory&) = delete;
  ChannelDirectory& operator=(const ChannelDirectory&) = delete;

  [[nodiscard]] bool Add(const char* name, int serverId, PFN_HOST_FACTORY factory) noexcept;
  [[nodiscard]] bool Remove(int serverId) noexcept;
  // The factory registered under both the name and the id, or null.
  PFN_HOST_FACTORY Find(const char* name, int serverId) const noexcept;
  // The factory registered under the id, or null.
  PFN_HOST_FACTORY FindById(int serverId) const noexcept;
  std::size_t size() const noexcept;

 private:
  struct Entry {
    PFN_HOST_FACTORY factory = nullptr;  // null: the slot is free
    int serverId = 0;
    char name[kMaxChannelNameLength + 1] = {};
  };

  mutable SRWLOCK m_lock = SRWLOCK_INIT;
  std::array<Entry, kMaxServerChannels> m_entries{};
};

// The process's directory, which CreateServerChannel and DestroyServerChannel change.
CORVANE_INTERNAL ChannelDirectory& Directory() noexcept;
// The lookup the transport makes when a client opens a view of a channel.
CORVANE_INTERNAL PFN_HOST_FACTORY FindServerChannel(const char* name, int serverId) noexcept;

}  // namespace corvane
