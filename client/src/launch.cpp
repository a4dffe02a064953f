#include "flashclient/detail/launch.h"

#include <bcrypt.h>

#include <cstdint>
#include <vector>

#include "common/exe_folder.h"
#include "protocol/command_line.h"
#include "error.h"

namespace flashclient::detail {

namespace {

// Large enough that the service never waits for this side on a normal burst of frames.
constexpr DWORD kPipeBufferBytes = 1 << 20;

// A step of the start that failed with a Windows error.
Error StartFailed(const wchar_t* what, DWORD code) {
  return Failure(ErrorKind::kStartFailed,
                 std::wstring(what) + L" (error " + std::to_wstring(code) + L")", code);
}

// A DACL with one entry, full access for the user this process runs as: no other account,
// not even an administrator's, can open the pipe.
class CurrentUserOnly {
 public:
  [[nodiscard]] Error Build() {
    common::UniqueHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) {
      return LastError();
    }
    DWORD bytes = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &bytes);
    m_user.resize(bytes);
    if (bytes == 0 || !GetTokenInformation(token.get(), TokenUser, m_user.data(), bytes, &bytes)) {
      return LastError();
    }
    PSID sid = reinterpret_cast<TOKEN_USER*>(m_user.data())->User.Sid;
    const DWORD aclBytes = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
    m_acl.resize(aclBytes);
    auto* acl = reinterpret_cast<ACL*>(m_acl.data());
    if (!InitializeAcl(acl, aclBytes, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid) ||
        !InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&m_descriptor, TRUE, acl, FALSE)) {
      return LastError();
    }
    m_attributes.nLength = sizeof m_attributes;
    m_attributes.lpSecurityDescriptor = &m_descriptor;
    m_attributes.bInheritHandle = FALSE;
    return {};
  }
  SECURITY_ATTRIBUTES* attributes() { return &m_attributes; }

 private:
  static Error LastError() {
    const DWORD code = GetLastError();
    return StartFailed(L"cannot build the pipe's DACL", code);
  }

  std::vector<std::uint8_t> m_user;
  std::vector<std::uint8_t> m_acl;
  SECURITY_DESCRIPTOR m_descriptor{};
  SECURITY_ATTRIBUTES m_attributes{};
};

// A new pipe name from the system's random bytes: nobody can guess it to connect first.
Error NewPipeName(std::wstring& pipeName) {
  std::uint8_t random[protocol::kPipeNameRandomBytes];
  if (!BCRYPT_SUCCESS(
          BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return Failure(ErrorKind::kStartFailed, L"no random bytes for the pipe name");
  }
  const std::u16string name16 = protocol::MakePipeName(random);
  pipeName.assign(name16.begin(), name16.end());
  return {};
}

// The client's end of the pipe while it waits for the service: an overlapped ConnectNamedPipe,
// done at once or pending. It stays where it is made, since the system writes to its
// OVERLAPPED until the listen is over.
class Listener {
 public:
  Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() { Cancel(); }

  [[nodiscard]] Error Listen(const std::wstring& pipeName, SECURITY_ATTRIBUTES* security) {
    // FILE_FLAG_FIRST_PIPE_INSTANCE fails if anyone made the name first; one instance only, so
    // that nobody else can connect beside the service.
    m_pipe.reset(CreateNamedPipeW(
        pipeName.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
        kPipeBufferBytes, kPipeBufferBytes, 0, security));
    if (!m_pipe) return StartFailed(L"cannot create the pipe", GetLastError());
    m_connected.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    m_overlapped.hEvent = m_connected.get();
    if (ConnectNamedPipe(m_pipe.get(), &m_overlapped) || GetLastError() == ERROR_PIPE_CONNECTED) {
      m_isConnected = true;
    } else if (GetLastError() == ERROR_IO_PENDING) {
      m_pending = true;
    } else {
      return StartFailed(L"cannot listen on the pipe", GetLastError());
    }
    return {};
  }

  // Waits until the service connects, or its process ends, or the time is up.
  [[nodiscard]] Error AwaitClient(HANDLE process, DWORD timeoutMs) {
    if (m_isConnected) return {};
    HANDLE waits[] = {m_connected.get(), process};
    const DWORD result = WaitForMultipleObjects(2, waits, FALSE, timeoutMs);
    if (result == WAIT_OBJECT_0 + 1) {
      DWORD exitCode = 0;
      GetExitCodeProcess(process, &exitCode);
      return Failure(ErrorKind::kStartFailed, L"the service exited with code " +
                                               std::to_wstring(exitCode) + L" before it connected");
    }
    if (result != WAIT_OBJECT_0) {
      return Failure(ErrorKind::kTimeout, L"the service did not connect in time");
    }
    DWORD ignored = 0;
    if (!GetOverlappedResult(m_pipe.get(), &m_overlapped, &ignored, FALSE)) {
      return StartFailed(L"the pipe did not connect", GetLastError());
    }
    m_pending = false;
    m_isConnected = true;
    return {};
  }

  // Whoever connected must be the process we started, not someone who found the name.
  [[nodiscard]] Error CheckClient(DWORD processId) const {
    ULONG clientPid = 0;
    if (!GetNamedPipeClientProcessId(m_pipe.get(), &clientPid) || clientPid != processId) {
      return Failure(ErrorKind::kStartFailed, L"another process connected to the pipe");
    }
    return {};
  }

  // Ends a listen that has not connected, and waits until the system lets go of it.
  void Cancel() noexcept {
    if (!m_pending) return;
    m_pending = false;
    CancelIoEx(m_pipe.get(), &m_overlapped);
    DWORD ignored = 0;
    GetOverlappedResult(m_pipe.get(), &m_overlapped, &ignored, TRUE);
  }

  [[nodiscard]] common::UniqueFileHandle TakePipe() noexcept { return std::move(m_pipe); }

 private:
  common::UniqueFileHandle m_pipe;
  common::UniqueHandle m_connected;
  OVERLAPPED m_overlapped{};
  bool m_isConnected = false;
  bool m_pending = false;  // the system may still write to m_overlapped
};

// Starts the service's process; on success the caller owns both handles in `info`.
Error StartProcess(const std::wstring& exePath, std::wstring& commandLine,
                   PROCESS_INFORMATION& info) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (!CreateProcessW(exePath.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &info)) {
    const DWORD code = GetLastError();  // before the message's allocation can change it
    return StartFailed((L"cannot start " + exePath).c_str(), code);
  }
  return {};
}

}  // namespace

std::wstring DefaultServicePath() { return common::ExeFolder() + L"flashsvc.exe"; }

std::wstring ServiceCommandLine(const std::wstring& exePath, const std::wstring& pipeName) {
  // The program name is split at the next quote whatever precedes it, so a path with a quote
  // cannot be spelled; backslashes in it are literal.
  if (exePath.empty() || exePath.find(L'"') != std::wstring::npos) return {};
  const std::u16string argument =
      protocol::MakePipeArgument(std::u16string(pipeName.begin(), pipeName.end()));
  return L"\"" + exePath + L"\" " + std::wstring(argument.begin(), argument.end());
}

Error LaunchService(const ServiceOptions& options, Launched& launched) {
  const std::wstring exePath =
      options.servicePath.empty() ? DefaultServicePath() : options.servicePath;
  std::wstring pipeName;
  if (Error failed = NewPipeName(pipeName)) return failed;
  std::wstring commandLine = ServiceCommandLine(exePath, pipeName);
  if (commandLine.empty()) {
    return Failure(ErrorKind::kInvalidArgument, L"the service path cannot be quoted: " + exePath);
  }
  CurrentUserOnly security;
  if (Error failed = security.Build()) return failed;
  Listener listener;
  if (Error failed = listener.Listen(pipeName, security.attributes())) return failed;
  PROCESS_INFORMATION info{};
  if (Error failed = StartProcess(exePath, commandLine, info)) return failed;
  common::UniqueHandle process(info.hProcess);
  common::UniqueHandle thread(info.hThread);

  Error failure =
      listener.AwaitClient(process.get(), static_cast<DWORD>(options.startTimeout.count()));
  if (!failure) failure = listener.CheckClient(info.dwProcessId);
  if (failure) {
    listener.Cancel();
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), static_cast<DWORD>(options.exitTimeout.count()));
    return failure;
  }
  launched.pipe = listener.TakePipe();
  launched.process = std::move(process);
  launched.processId = info.dwProcessId;
  launched.pipeName = pipeName;
  return {};
}

}  // namespace flashclient::detail
