// The tests' main. Wine 8 now and then crashes a 32-bit process while it is being torn down
// (a Linux-level SIGSEGV after the last line of output, never inside a test), when many start
// and end side by side as under CTest -j. So the program ends itself directly once the results
// are out, and first leaves its result where scripts/wine-run can find it should the teardown
// crash all the same; a crash inside a test is still a crash.
#include <windows.h>

#include <gmock/gmock.h>

#include <cstdio>
#include <string>

namespace {

void LeaveResult(int result) {
  wchar_t path[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"FLASHHOST_EXIT_NOTE", path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  std::string text = std::to_string(result);
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  FlushFileBuffers(file);
  CloseHandle(file);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  int result = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  LeaveResult(result);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(result));
  return result;
}
