// flashplay when no usable control is registered: these tests change the prefix's class
// registration, so CTest runs them alone (a resource lock); each puts it back as it found it.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "flashplay_runner.h"
#include "options/options.h"

namespace {

using namespace flashplay_test;

constexpr wchar_t kServerKey[] = L"CLSID\\{D27CDB6E-AE6D-11cf-96B8-444553540000}\\InprocServer32";

// Points the control's class at a DLL that is not there, and back when it goes.
class MissingControl {
 public:
  MissingControl() {
    wchar_t path[1024] = {};
    LONG bytes = sizeof path - sizeof(wchar_t);
    m_had = RegQueryValueW(HKEY_CLASSES_ROOT, kServerKey, path, &bytes) == ERROR_SUCCESS;
    m_path = path;
    const std::wstring missing = L"C:\\nowhere\\no-control.dll";
    RegSetValueW(HKEY_CLASSES_ROOT, kServerKey, REG_SZ, missing.c_str(),
                 static_cast<DWORD>(missing.size() * sizeof(wchar_t)));
  }
  ~MissingControl() {
    if (m_had)
      RegSetValueW(HKEY_CLASSES_ROOT, kServerKey, REG_SZ, m_path.c_str(),
                   static_cast<DWORD>(m_path.size() * sizeof(wchar_t)));
  }
  bool had() const { return m_had; }

 private:
  bool m_had = false;
  std::wstring m_path;
};

bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

TEST(FlashplayWithoutControl, ExitsWithTheCreateCodeAndLeavesNoFiles) {
  TempFolder work(L"no-control");
  MissingControl missing;
  ASSERT_TRUE(missing.had()) << "the stand-in was not registered to begin with";
  RunResult run = Flashplay({Sample(L"bounce.movie"), L"--frames", L"3", L"--out", L"out",
                             L"--sheet", L"sheet.png", L"--events"},
                            work);
  EXPECT_EQ(run.exitCode, static_cast<DWORD>(flashplay::kExitCreateFailed)) << run.err;
  EXPECT_NE(run.err.find("the control could not be created"), std::string::npos) << run.err;
  // Why, and what to do: register the stand-in (from here, the build folder, the source
  // tree's script) in a 32-bit prefix.
  for (const char* says : {"the registered control C:\\nowhere\\no-control.dll is not there",
                           "register it with scripts/register-standin in the source tree",
                           "standin/register-standin.sh of an installed folder",
                           "WINEARCH=win32 WINEPREFIX=DIR wineboot -i"})
    EXPECT_NE(run.err.find(says), std::string::npos) << says << "\n" << run.err;
  EXPECT_NE(run.out.find("\"event\":\"create_failed\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"ended\":\"create_failed\""), std::string::npos) << run.out;
  EXPECT_FALSE(Exists(work + L"\\out"));
  EXPECT_FALSE(Exists(work + L"\\sheet.png"));
}

}  // namespace
