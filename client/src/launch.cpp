#include "flashclient/detail/launch.h"

#include <bcrypt.h>

#include <cstdint>
#include <vector>

#include "common/exe_folder.h"
#include "protocol/command_line.h"
#include "error.h"

namespace flashclient::detail {
namespace codec = corvane::codec;

namespace {

// Large enough that the service never waits for this side on a normal burst of frames.
constexpr DWORD kPipeBufferBytes = 1 << 20;

// A step of the start that failed with a Windows error.
Error StartFailed(const wchar_t* what, DWORD code) {
  return Failure(Status::kStartFailed,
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

}  // namespace

std::wstring DefaultServicePath() { return common::ExeFolder() + L"flashsvc.exe"; }

std::wstring ServiceCommandLine(const std::wstring& exePath, const std::wstring& pipeName) {
  // The program name is split at the next quote whatever precedes it, so a path with a quote
  // cannot be spelled; backslashes in it are literal.
  if (exePath.empty() || exePath.find(L'"') != std::wstring::npos) return {};
  const std::u16string argument =
      codec::MakePipeArgument(std::u16string(pipeName.begin(), pipeName.end()));
  return L"\"" + exePath + L"\" " + std::wstring(argument.begin(), argument.end());
}

Error LaunchService(const ServiceOptions& options, Launched& launched) {
  const std::wstring exePath =
      options.servicePath.empty() ? DefaultServicePath() : options.servicePath;
  std::uint8_t random[codec::kPipeNameRandomBytes];
  if (!BCRYPT_SUCCESS(
          BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return Failure(Status::kStartFailed, L"no random bytes for the pipe name");
  }
  const std::u16string name16 = codec::MakePipeName(random);
  const std::wstring pipeName(name16.begin(), name16.end());
  std::wstring commandLine = ServiceCommandLine(exePath, pipeName);
  if (commandLine.empty()) {
    return Failure(Status::kInvalidArgument, L"the service path cannot be quoted: " + exePath);
  }

  CurrentUserOnly security;
  if (Error failed = security.Build()) return failed;
  DWORD code = 0;
  // FILE_FLAG_FIRST_PIPE_INSTANCE fails if anyone made the name first; one instance only, so
  // that nobody else can connect beside the service.
  common::UniqueFileHandle pipe(CreateNamedPipeW(
      pipeName.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
      kPipeBufferBytes, kPipeBufferBytes, 0, security.attributes()));
  if (!pipe) {
    code = GetLastError();
    return StartFailed(L"cannot create the pipe", code);
  }
  common::UniqueHandle connected(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED overlapped{};
  overlapped.hEvent = connected.get();
  bool isConnected = false;
  if (ConnectNamedPipe(pipe.get(), &overlapped)) {
    isConnected = true;
  } else if (GetLastError() == ERROR_PIPE_CONNECTED) {
    isConnected = true;
  } else if (GetLastError() != ERROR_IO_PENDING) {
    code = GetLastError();
    return StartFailed(L"cannot listen on the pipe", code);
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(exePath.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &info)) {
    code = GetLastError();
    CancelIoEx(pipe.get(), &overlapped);
    DWORD ignored = 0;
    GetOverlappedResult(pipe.get(), &overlapped, &ignored, TRUE);
    return StartFailed((L"cannot start " + exePath).c_str(), code);
  }
  common::UniqueHandle process(info.hProcess);
  common::UniqueHandle thread(info.hThread);

  auto giveUp = [&](Error failure) -> Error {
    if (!isConnected) {
      CancelIoEx(pipe.get(), &overlapped);
      DWORD ignored = 0;
      GetOverlappedResult(pipe.get(), &overlapped, &ignored, TRUE);
    }
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), static_cast<DWORD>(options.exitTimeout.count()));
    return failure;
  };

  if (!isConnected) {
    HANDLE waits[] = {connected.get(), process.get()};
    const DWORD result =
        WaitForMultipleObjects(2, waits, FALSE, static_cast<DWORD>(options.startTimeout.count()));
    if (result == WAIT_OBJECT_0 + 1) {
      DWORD exitCode = 0;
      GetExitCodeProcess(process.get(), &exitCode);
      return giveUp(Failure(
          Status::kStartFailed,
          L"the service exited with code " + std::to_wstring(exitCode) + L" before it connected"));
    }
    if (result != WAIT_OBJECT_0) {
      return giveUp(Failure(Status::kTimeout, L"the service did not connect in time"));
    }
    DWORD ignored = 0;
    if (!GetOverlappedResult(pipe.get(), &overlapped, &ignored, FALSE)) {
      code = GetLastError();
      return giveUp(StartFailed(L"the pipe did not connect", code));
    }
    isConnected = true;
  }
  // Whoever connected must be the process we started, not someone who found the name.
  ULONG clientPid = 0;
  if (!GetNamedPipeClientProcessId(pipe.get(), &clientPid) || clientPid != info.dwProcessId) {
    return giveUp(Failure(Status::kStartFailed, L"another process connected to the pipe"));
  }
  launched.pipe = std::move(pipe);
  launched.process = std::move(process);
  launched.processId = info.dwProcessId;
  launched.pipeName = pipeName;
  return {};
}

}  // namespace flashclient::detail
