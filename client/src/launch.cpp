#include "launch.h"

#include <bcrypt.h>

#include <cstdint>
#include <vector>

#include "common/exe_folder.h"
#include "corvane/codec/command_line.h"

namespace flashclient::detail {
namespace codec = corvane::codec;

namespace {

// Large enough that the service never waits for this side on a normal burst of frames.
constexpr DWORD kPipeBufferBytes = 1 << 20;

std::wstring ErrorText(const wchar_t* what, DWORD code) {
  return std::wstring(what) + L" (error " + std::to_wstring(code) + L")";
}

Error Fail(Status status, DWORD code, std::wstring message) {
  Error error;
  error.status = status;
  error.win32 = code;
  error.message = std::move(message);
  return error;
}

// A DACL with one entry, full access for the user this process runs as: no other account,
// not even an administrator's, can open the pipe.
class CurrentUserOnly {
 public:
  bool Build(DWORD& error) {
    common::UniqueHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) {
      error = GetLastError();
      return false;
    }
    DWORD bytes = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &bytes);
    m_user.resize(bytes);
    if (bytes == 0 || !GetTokenInformation(token.get(), TokenUser, m_user.data(), bytes, &bytes)) {
      error = GetLastError();
      return false;
    }
    PSID sid = reinterpret_cast<TOKEN_USER*>(m_user.data())->User.Sid;
    const DWORD aclBytes = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
    m_acl.resize(aclBytes);
    auto* acl = reinterpret_cast<ACL*>(m_acl.data());
    if (!InitializeAcl(acl, aclBytes, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid) ||
        !InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&m_descriptor, TRUE, acl, FALSE)) {
      error = GetLastError();
      return false;
    }
    m_attributes.nLength = sizeof m_attributes;
    m_attributes.lpSecurityDescriptor = &m_descriptor;
    m_attributes.bInheritHandle = FALSE;
    return true;
  }
  SECURITY_ATTRIBUTES* attributes() { return &m_attributes; }

 private:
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

bool LaunchService(const ServiceOptions& options, Launched& launched, Error& error) {
  const std::wstring exePath =
      options.servicePath.empty() ? DefaultServicePath() : options.servicePath;
  std::uint8_t random[codec::kPipeNameRandomBytes];
  if (!BCRYPT_SUCCESS(
          BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    error = Fail(Status::kStartFailed, 0, L"no random bytes for the pipe name");
    return false;
  }
  const std::u16string name16 = codec::MakePipeName(random);
  const std::wstring pipeName(name16.begin(), name16.end());
  std::wstring commandLine = ServiceCommandLine(exePath, pipeName);
  if (commandLine.empty()) {
    error = Fail(Status::kInvalidArgument, 0, L"the service path cannot be quoted: " + exePath);
    return false;
  }

  CurrentUserOnly security;
  DWORD code = 0;
  if (!security.Build(code)) {
    error = Fail(Status::kStartFailed, code, ErrorText(L"cannot build the pipe's DACL", code));
    return false;
  }
  // FILE_FLAG_FIRST_PIPE_INSTANCE fails if anyone made the name first; one instance only, so
  // that nobody else can connect beside the service.
  common::UniqueFileHandle pipe(CreateNamedPipeW(
      pipeName.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
      kPipeBufferBytes, kPipeBufferBytes, 0, security.attributes()));
  if (!pipe) {
    code = GetLastError();
    error = Fail(Status::kStartFailed, code, ErrorText(L"cannot create the pipe", code));
    return false;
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
    error = Fail(Status::kStartFailed, code, ErrorText(L"cannot listen on the pipe", code));
    return false;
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
    error = Fail(Status::kStartFailed, code, ErrorText((L"cannot start " + exePath).c_str(), code));
    return false;
  }
  common::UniqueHandle process(info.hProcess);
  common::UniqueHandle thread(info.hThread);

  auto giveUp = [&](Error failure) {
    if (!isConnected) {
      CancelIoEx(pipe.get(), &overlapped);
      DWORD ignored = 0;
      GetOverlappedResult(pipe.get(), &overlapped, &ignored, TRUE);
    }
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), static_cast<DWORD>(options.exitTimeout.count()));
    error = std::move(failure);
    return false;
  };

  if (!isConnected) {
    HANDLE waits[] = {connected.get(), process.get()};
    const DWORD result =
        WaitForMultipleObjects(2, waits, FALSE, static_cast<DWORD>(options.startTimeout.count()));
    if (result == WAIT_OBJECT_0 + 1) {
      DWORD exitCode = 0;
      GetExitCodeProcess(process.get(), &exitCode);
      return giveUp(Fail(
          Status::kStartFailed, 0,
          L"the service exited with code " + std::to_wstring(exitCode) + L" before it connected"));
    }
    if (result != WAIT_OBJECT_0) {
      return giveUp(Fail(Status::kTimeout, 0, L"the service did not connect in time"));
    }
    DWORD ignored = 0;
    if (!GetOverlappedResult(pipe.get(), &overlapped, &ignored, FALSE)) {
      code = GetLastError();
      return giveUp(Fail(Status::kStartFailed, code, ErrorText(L"the pipe did not connect", code)));
    }
    isConnected = true;
  }
  // Whoever connected must be the process we started, not someone who found the name.
  ULONG clientPid = 0;
  if (!GetNamedPipeClientProcessId(pipe.get(), &clientPid) || clientPid != info.dwProcessId) {
    return giveUp(Fail(Status::kStartFailed, 0, L"another process connected to the pipe"));
  }
  launched.pipe = std::move(pipe);
  launched.process = std::move(process);
  launched.processId = info.dwProcessId;
  launched.pipeName = pipeName;
  return true;
}

}  // namespace flashclient::detail
