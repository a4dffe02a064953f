// Every function corvane.dll exports to its callers (platform/corvane.h): the directory of
// channels, the connections and the typed-value streams meet here and nowhere else, so that
// the directory needs none of the rest.
#include <cwchar>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "protocol/command_line.h"
#include "corvane/log.h"
#include "corvane/server.h"
#include "corvane/channel_directory.h"
#include "corvane/server_table.h"
#include "corvane/streams.h"
#include "platform/corvane.h"

namespace corvane {
namespace {

// The longest command line Windows passes to a process, in UTF-16 code units.
constexpr std::size_t kMaxCommandLine = 32767;

void LogInit(std::wstring_view text) { Log(L"InitServerByCommandLine: " + std::wstring(text)); }

// The pipe the client named on the command line. False, and logged, when there is none to
// connect to: no line, no channel under the id, a line longer than Windows allows, or no pipe
// argument in it.
bool FindPipeName(int serverId, const wchar_t* commandLine, std::wstring& pipeName) {
  if (!commandLine) {
    LogInit(L"no command line");
    return false;
  }
  if (!Directory().FindById(serverId)) {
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

  const protocol::PipeArgument argument = protocol::FindPipeArgument(line);
  if (argument.status != protocol::PipeArgumentStatus::kFound) {
    LogInit(AsciiToWide(argument.reason));
    return false;
  }
  pipeName.assign(argument.pipeName.begin(), argument.pipeName.end());
  return true;
}

// Identification level only: the process behind the pipe may learn who we are but cannot
// act as us. An empty handle, logged, when the pipe cannot be opened.
common::UniqueFileHandle ConnectToClient(const std::wstring& pipeName) {
  common::UniqueFileHandle pipe(
      CreateFileW(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  if (!pipe) {
    LogInit(L"cannot connect to " + pipeName + L": error " + std::to_wstring(GetLastError()));
  }
  return pipe;
}

// Puts the started server in the table; the connection it replaces under the same id ends.
bool Install(std::unique_ptr<Server> server) {
  std::unique_ptr<Server> replaced;
  if (!PutServer(std::move(server), replaced)) {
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

bool InitServer(int serverId, const wchar_t* commandLine) {
  std::wstring pipeName;
  if (!FindPipeName(serverId, commandLine, pipeName)) return false;
  // A second call for the same pipe, after the message loop ended, keeps the connection
  // that the client is already talking to.
  if (ContainsServer(serverId, pipeName)) return true;

  common::UniqueFileHandle pipe = ConnectToClient(pipeName);
  if (!pipe) return false;
  auto server = std::make_unique<Server>(serverId, std::move(pipeName), std::move(pipe));
  if (const common::Status failed = server->Start()) {
    LogInit(AsciiToWide(failed.message));
    return false;
  }
  return Install(std::move(server));
}

// The opaque pointer of the stream calls is always one of our streams, or null. A read that
// cannot be made leaves `empty`.
template <typename T>
bool ReadInto(void* input, T& value, T empty) {
  value = empty;
  return input && static_cast<InputStream*>(input)->Read(value);
}

template <typename T>
bool WriteFrom(void* output, const T& value) {
  return output && static_cast<OutputStream*>(output)->Write(value);
}

}  // namespace
}  // namespace corvane

bool PLATFORM_CALL InitServerByCommandLine(int serverId, const wchar_t* commandLine) {
  try {
    return corvane::InitServer(serverId, commandLine);
  } catch (const std::bad_alloc&) {
    OutputDebugStringW(L"corvane: InitServerByCommandLine: out of memory\n");
    return false;
  }
}

bool PLATFORM_CALL CreateServerChannel(const char* channelName, int serverId,
                                       PFN_HOST_FACTORY factory) {
  return corvane::Directory().Add(channelName, serverId, factory);
}

// The server's connection goes with its channel: with no factory left it could serve no
// client, and closing the pipe lets the client see the end instead of waiting.
bool PLATFORM_CALL DestroyServerChannel(int serverId) {
  const bool removed = corvane::Directory().Remove(serverId);
  if (removed) corvane::DisconnectServer(serverId);
  return removed;
}

bool PLATFORM_CALL ReadSerialize(void* input, int& value) {
  return corvane::ReadInto(input, value, 0);
}
bool PLATFORM_CALL ReadSerialize(void* input, unsigned int& value) {
  return corvane::ReadInto(input, value, 0u);
}
bool PLATFORM_CALL ReadSerialize(void* input, long& value) {
  return corvane::ReadInto(input, value, 0L);
}
bool PLATFORM_CALL ReadSerialize(void* input, unsigned long& value) {
  return corvane::ReadInto(input, value, 0UL);
}
bool PLATFORM_CALL ReadSerialize(void* input, wchar_t*& value) {
  return corvane::ReadInto<wchar_t*>(input, value, nullptr);
}
bool PLATFORM_CALL ReadSerialize(void* input, tagSIZE& value) {
  return corvane::ReadInto(input, value, SIZE{0, 0});
}

bool PLATFORM_CALL WriteSerialize(void* output, unsigned int value) {
  return corvane::WriteFrom(output, value);
}
bool PLATFORM_CALL WriteSerialize(void* output, long value) {
  return corvane::WriteFrom(output, value);
}
bool PLATFORM_CALL WriteSerialize(void* output, const wchar_t* value) {
  return corvane::WriteFrom(output, value);
}
bool PLATFORM_CALL WriteSerialize(void* output, const tagSIZE& value) {
  return corvane::WriteFrom(output, value);
}
