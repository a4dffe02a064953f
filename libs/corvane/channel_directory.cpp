#include "corvane/channel_directory.h"

#include <cstring>

#include "common/locks.h"

namespace corvane {

using common::ExclusiveLock;
using common::SharedLock;
namespace {

// Printable ASCII only: the name is compared byte for byte and will travel to clients,
// where a UTF-16 spelling of it must compare equal.
bool IsValidName(const char* name) noexcept {
  if (!name) return false;
  const std::size_t length = strnlen(name, kMaxChannelNameLength + 1);
  if (length == 0 || length > kMaxChannelNameLength) return false;
  for (std::size_t i = 0; i < length; ++i) {
    if (name[i] < 0x20 || name[i] > 0x7E) return false;
  }
  return true;
}

// Works for the const and the non-const table alike; the caller holds the lock.
template <typename Entries>
auto* FindEntry(Entries& entries, int serverId) noexcept {
  decltype(&entries[0]) found = nullptr;
  for (auto& entry : entries) {
    if (entry.factory && entry.serverId == serverId) found = &entry;
  }
  return found;
}

// Constant-initialised: usable by a library whose static constructor runs before ours.
constinit ChannelDirectory g_directory;

}  // namespace

bool ChannelDirectory::Add(const char* name, int serverId, PFN_HOST_FACTORY factory) noexcept {
  if (!factory || !IsValidName(name)) return false;
  ExclusiveLock hold(m_lock);
  Entry* free = nullptr;
  for (Entry& entry : m_entries) {
    if (!entry.factory) {
      if (!free) free = &entry;
    } else if (entry.serverId == serverId || std::strcmp(entry.name, name) == 0) {
      return false;
    }
  }
  if (!free) return false;
  free->factory = factory;
  free->serverId = serverId;
  std::strcpy(free->name, name);  // length checked by IsValidName
  return true;
}

bool ChannelDirectory::Remove(int serverId) noexcept {
  ExclusiveLock hold(m_lock);
  Entry* entry = FindEntry(m_entries, serverId);
  if (!entry) return false;
  *entry = Entry();
  return true;
}

PFN_HOST_FACTORY ChannelDirectory::Find(const char* name, int serverId) const noexcept {
  if (!name) return nullptr;
  SharedLock hold(m_lock);
  const Entry* entry = FindEntry(m_entries, serverId);
  return entry && strncmp(entry->name, name, kMaxChannelNameLength + 1) == 0 ? entry->factory
                                                                             : nullptr;
}

PFN_HOST_FACTORY ChannelDirectory::FindById(int serverId) const noexcept {
  SharedLock hold(m_lock);
  const Entry* entry = FindEntry(m_entries, serverId);
  return entry ? entry->factory : nullptr;
}

std::size_t ChannelDirectory::size() const noexcept {
  SharedLock hold(m_lock);
  std::size_t count = 0;
  for (const Entry& entry : m_entries) count += entry.factory != nullptr;
  return count;
}

ChannelDirectory& Directory() noexcept { return g_directory; }

PFN_HOST_FACTORY FindServerChannel(const char* name, int serverId) noexcept {
  return g_directory.Find(name, serverId);
}

}  // namespace corvane
