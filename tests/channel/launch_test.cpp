// Starting a service: the command line the SDK builds, and the ways a start fails.
#include <gtest/gtest.h>

#include <aclapi.h>

#include <filesystem>

#include "flashsvc/exit_codes.h"
#include "channel_support.h"
#include "protocol/command_line.h"

namespace channel_test {
namespace {

namespace fs = std::filesystem;

const std::wstring kPipe = L"\\\\.\\pipe\\corvane-00112233445566778899aabbccddeeff";

TEST(ServiceCommandLine, NamesTheExeAndThePipeOnly) {
  const struct {
    const char* row;
    std::wstring path;
  } rows[] = {
      {"plain", L"C:\\svc\\flashsvc.exe"},
      {"spaces", L"C:\\Program Files\\Flash Host\\flashsvc.exe"},
      {"trailing backslash in a folder", L"C:\\a b\\\\flashsvc.exe"},
      {"tab and unicode", L"C:\\x\ty\\\u00E9\\flashsvc.exe"},
  };
  for (const auto& row : rows) {
    const std::wstring line = flashclient::detail::ServiceCommandLine(row.path, kPipe);
    const std::u16string line16(line.begin(), line.end());
    const auto args = protocol::SplitCommandLine(line16);
    ASSERT_EQ(args.size(), 2u) << row.row << ": " << Narrow(line);
    EXPECT_EQ(std::wstring(args[0].begin(), args[0].end()), row.path) << row.row;
    const auto found = protocol::FindPipeArgument(line16);
    EXPECT_EQ(found.status, protocol::PipeArgumentStatus::kFound) << row.row << ": " << found.reason;
    EXPECT_EQ(std::wstring(found.pipeName.begin(), found.pipeName.end()), kPipe) << row.row;
  }
  // A quote cannot be spelled in a program name: refused instead of mangled.
  EXPECT_TRUE(flashclient::detail::ServiceCommandLine(L"C:\\a\"b\\flashsvc.exe", kPipe).empty());
  EXPECT_TRUE(flashclient::detail::ServiceCommandLine(L"", kPipe).empty());
}

// ExeFolder() ends in a separator (other tests append a file name to it directly), so
// parent_path() strips only that and stays in the same folder.
fs::path ThisFolder() { return fs::path(common::ExeFolder()).parent_path(); }

// A folder of its own for a start that must fail, removed afterwards.
class ScratchFolder {
 public:
  // The name keeps two folders of one test apart, the process id those of parallel runs. An id can
  // come round again, so leftovers are removed first.
  explicit ScratchFolder(const char* name) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    m_path = fs::path(temp) /
             ("flashclient-" + std::string(name) + "-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(m_path);
    fs::create_directories(m_path);
  }
  // Takes the error_code overload because a destructor must not throw; a file still in use then
  // only leaves the folder behind.
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
  }
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

TEST(ServiceStart, FailuresSayWhy) {
  ScratchFolder noDll("nodll"), noEntry("noentry");
  fs::copy_file(ThisFolder() / "flashsvc.exe", noDll.path() / "flashsvc.exe");
  fs::copy_file(ThisFolder() / "flashsvc.exe", noEntry.path() / "flashsvc.exe");
  // A DLL that loads but is not the system: no IPCServiceMain.
  fs::copy_file(ThisFolder() / "pixolan.dll", noEntry.path() / "flashhost.dll");

  const struct {
    const char* row;
    std::wstring path;
    flashclient::ErrorKind kind;
    std::wstring message;  // part of the message
  } rows[] = {
      {"no such exe", (noDll.path() / "missing.exe").wstring(), flashclient::ErrorKind::kStartFailed,
       L"cannot start"},
      {"flashhost.dll missing", (noDll.path() / "flashsvc.exe").wstring(),
       flashclient::ErrorKind::kStartFailed,
       (L"exited with code " + std::to_wstring(FLASHSVC_EXIT_DLL_NOT_FOUND))},
      {"flashhost.dll without the entry", (noEntry.path() / "flashsvc.exe").wstring(),
       flashclient::ErrorKind::kStartFailed,
       (L"exited with code " + std::to_wstring(FLASHSVC_EXIT_ENTRY_MISSING))},
      {"path with a quote", L"C:\\a\"b.exe", flashclient::ErrorKind::kInvalidArgument, L"quoted"},
  };
  for (const auto& row : rows) {
    flashclient::ServiceOptions options;
    options.servicePath = row.path;
    flashclient::Error error;
    auto service = Made(flashclient::Service::Start(options, {}), error);
    EXPECT_FALSE(service) << row.row;
    EXPECT_EQ(error.kind, row.kind) << row.row << ": " << Narrow(error.message);
    EXPECT_NE(error.message.find(row.message), std::wstring::npos)
        << row.row << ": " << Narrow(error.message);
  }
}

// The service reads nothing but the pipe argument: without it, it ends at once and cleanly.
TEST(ServiceStart, ServiceWithoutAPipeExitsCleanly) {
  const std::wstring exe = (ThisFolder() / "flashsvc.exe").wstring();
  // The last two rows do pass a pipe argument, one without a server and one malformed, and must
  // still end with the same code as no argument.
  const struct {
    const char* row;
    std::wstring arguments;
  } rows[] = {
      {"no arguments", L""},
      {"other arguments", L" --movie x.movie"},
      {"a pipe nobody created", L" --corvane-pipe=" + kPipe},
      {"a malformed pipe name", L" --corvane-pipe=\\\\.\\pipe\\other"},
  };
  for (const auto& row : rows) {
    // CreateProcessW may write into the command line, so each row builds its own mutable string.
    std::wstring line = L"\"" + exe + L"\"" + row.arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &info))
        << row.row;
    common::UniqueHandle process(info.hProcess), thread(info.hThread);
    ASSERT_EQ(WaitForSingleObject(process.get(), 20000), WAIT_OBJECT_0) << row.row;
    // Not 0, so a failed GetExitCodeProcess cannot pass for an exit with 0.
    DWORD code = 99;
    GetExitCodeProcess(process.get(), &code);
    EXPECT_EQ(code, static_cast<DWORD>(FLASHSVC_EXIT_OK)) << row.row;
  }
}

// The pipe the client makes: an unguessable name, one instance, this user only.
TEST(ServicePipe, OnlyTheServiceAndThisUserGetIn) {
  flashclient::detail::Launched launched;
  const flashclient::Error error = flashclient::detail::LaunchService({}, launched);
  ASSERT_TRUE(error.ok()) << Narrow(error.message);
  const auto found = protocol::FindPipeArgument(
      u"svc --corvane-pipe=" + std::u16string(launched.pipeName.begin(), launched.pipeName.end()));
  EXPECT_EQ(found.status, protocol::PipeArgumentStatus::kFound) << found.reason;

  // Another instance under the name, and another client on it, are both turned away.
  common::UniqueFileHandle second(CreateNamedPipeW(launched.pipeName.c_str(), PIPE_ACCESS_DUPLEX,
                                                   PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr));
  EXPECT_FALSE(second) << "a second instance was created";
  common::UniqueFileHandle intruder(CreateFileW(launched.pipeName.c_str(),
                                                GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                OPEN_EXISTING, 0, nullptr));
  EXPECT_FALSE(intruder) << "a second client connected";

  // The DACL: exactly one entry, allowing this process's user.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetSecurityInfo(launched.pipe.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_TRUE(dacl);
  EXPECT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &ace));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  common::UniqueHandle token;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()));
  std::uint8_t user[256];
  DWORD bytes = 0;
  ASSERT_TRUE(GetTokenInformation(token.get(), TokenUser, user, sizeof user, &bytes));
  EXPECT_TRUE(EqualSid(&allowed->SidStart, reinterpret_cast<TOKEN_USER*>(user)->User.Sid));
  LocalFree(descriptor);

  launched.pipe.reset();
  EXPECT_EQ(WaitForSingleObject(launched.process.get(), 10000), WAIT_OBJECT_0);
}

}  // namespace
}  // namespace channel_test
