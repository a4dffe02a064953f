// The service side of a connection: the client's pipe, opened by InitServerByCommandLine from
// the argument the client put on the service's command line (codec/command_line.h). The
// transport that reads frames from it and calls the factory and handlers builds on Server.
#pragma once

#include <windows.h>

#include <string>

#include "corvane/internal.h"
#include "util/win.h"

namespace corvane {

// One per server id: the pipe handle is opened for overlapped I/O, so that the service
// thread can wait for it and for its window messages together.
class Server {
 public:
  Server(int serverId, std::wstring pipeName, util::UniqueFileHandle pipe) noexcept
      : m_serverId(serverId), m_pipeName(std::move(pipeName)), m_pipe(std::move(pipe)) {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int serverId() const noexcept { return m_serverId; }
  const std::wstring& pipeName() const noexcept { return m_pipeName; }
  HANDLE pipe() const noexcept { return m_pipe.get(); }

 private:
  int m_serverId;
  std::wstring m_pipeName;
  util::UniqueFileHandle m_pipe;
};

// Whether the server id holds a connection made by InitServerByCommandLine. The peer may have
// gone since; that shows on the next read.
CORVANE_INTERNAL bool IsServerConnected(int serverId) noexcept;

// Closes the server id's connection, if any; safe under the loader lock (DestroyServerChannel).
void DisconnectServer(int serverId) noexcept;

}  // namespace corvane
