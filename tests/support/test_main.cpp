// The tests' main. Wine 8 now and then crashes a 32-bit process on its way out (a Linux-level
// SIGSEGV after main has returned, never inside a test) when many start and end side by
// side, as under CTest -j. Ending the process directly once the results are written avoids
// that exit path; tests that care about unloading free their libraries themselves.
#include <windows.h>

#include <gmock/gmock.h>

#include <cstdio>

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  int result = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(result));
  return result;
}
