#include "corvane/server.h"

#include <array>
#include <cwchar>
#include <memory>
#include <new>
#include <string_view>

#include "corvane/codec/command_line.h"
#include "corvane/server_registry.h"
#include "corvane/srw_lock.h"
#include "platform/corvane.h"

namespace corvane {
namespace {

// The longest command line Windows passes to a process, in UTF-16 code units.
constexpr std::size_t kMaxCommandLine = 32767;

void Log(std::wstring_view text) {
  std::wstring line = L"corvane: InitServerByCommandLine: ";
  line += text;
  line += L'\n';
  OutputDebugStringW(line.c_str());
}

std::wstring Widen(std::string_view ascii) { return std::wstring(ascii.begin(), ascii.end()); }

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
  // Takes the server's place, closing a connection that the id held before.
  bool Put(std::unique_ptr<Server> server) noexcept {
    std::unique_ptr<Server> replaced;  // closed after the lock is released
    ExclusiveLock hold(m_lock);
    auto* slot = FindServer(m_servers, server->serverId());
    if (!slot) slot = FindFree();
    if (!slot) return false;
    replaced = std::move(*slot);
    *slot = std::move(server);
    return true;
  }
  void Remove(int serverId) noexcept {
    std::unique_ptr<Server> removed;  // closed after the lock is released
    ExclusiveLock hold(m_lock);
    if (auto* slot = FindServer(m_servers, serverId)) removed = std::move(*slot);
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

bool InitServer(int serverId, const wchar_t* commandLine) {
  if (!commandLine) {
    Log(L"no command line");
    return false;
  }
  if (!Registry().FindById(serverId)) {
    Log(L"no channel is registered under server id " + std::to_wstring(serverId));
    return false;
  }
  const std::size_t length = wcsnlen(commandLine, kMaxCommandLine + 1);
  if (length > kMaxCommandLine) {
    Log(L"the command line is longer than Windows allows");
    return false;
  }
  std::u16string line(length, u'\0');
  for (std::size_t i = 0; i < length; ++i) line[i] = static_cast<char16_t>(commandLine[i]);

  const codec::PipeArgument argument = codec::FindPipeArgument(line);
  if (argument.status != codec::PipeArgumentStatus::kFound) {
    Log(Widen(argument.reason));
    return false;
  }
  std::wstring pipeName(argument.pipeName.begin(), argument.pipeName.end());
  // A second call for the same pipe, after the message loop ended, keeps the connection
  // that the client is already talking to.
  if (g_servers.Contains(serverId, pipeName)) return true;

  // Identification level only: the process behind the pipe may learn who we are but cannot
  // act as us.
  util::UniqueFileHandle pipe(
      CreateFileW(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  if (!pipe) {
    Log(L"cannot connect to " + pipeName + L": error " + std::to_wstring(GetLastError()));
    return false;
  }
  if (!g_servers.Put(std::make_unique<Server>(serverId, std::move(pipeName), std::move(pipe)))) {
    Log(L"too many servers in this process");
    return false;
  }
  return true;
}

}  // namespace

bool IsServerConnected(int serverId) noexcept { return g_servers.Contains(serverId); }

void DisconnectServer(int serverId) noexcept { g_servers.Remove(serverId); }

}  // namespace corvane

bool PLATFORM_CALL InitServerByCommandLine(int serverId, const wchar_t* commandLine) {
  try {
    return corvane::InitServer(serverId, commandLine);
  } catch (const std::bad_alloc&) {
    OutputDebugStringW(L"corvane: InitServerByCommandLine: out of memory\n");
    return false;
  }
}
