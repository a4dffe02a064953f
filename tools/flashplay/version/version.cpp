#include "version/version.h"

#include <windows.h>

#include "base/text.h"
#include "common/exe_folder.h"
#include "host/registry.h"

namespace flashplay {
namespace {

// Read as the service reads the control's version, so that a file the service would count as
// version 0.0 shows here as having none.
std::string FileVersion(const std::wstring& path) {
  DWORD ms = 0, ls = 0;
  if (!ReadFileVersion(path.c_str(), ms, ls)) {
    return GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES ? "missing" : "no version";
  }
  return std::to_string(HIWORD(ms)) + "." + std::to_string(LOWORD(ms)) + "." +
         std::to_string(HIWORD(ls)) + "." + std::to_string(LOWORD(ls));
}

// The registered path of the Flash control's class, read by the service's own code: empty
// when nothing is registered or the path does not fit, as the service then finds no control.
std::wstring RegisteredControl() {
  wchar_t path[MAX_PATH] = {};
  ReadFlashControlPath(path);
  return path;
}

}  // namespace

std::string VersionReport() {
  std::wstring folder = common::ExeFolder();
  std::string report = "flashplay " + FileVersion(folder + L"flashplay.exe") + "\n";
  for (const wchar_t* name :
       {L"flashsvc.exe", L"flashhost.dll", L"corvane.dll", L"tessary.dll", L"pixolan.dll"}) {
    report += Narrow(name) + " " + FileVersion(folder + name) + "\n";
  }
  std::wstring control = RegisteredControl();
  if (control.empty()) {
    report += "control: none registered under " + Narrow(kFlashClassKey) + "\n";
  } else {
    report += "control " + FileVersion(control) + " " + Narrow(control) + "\n";
  }
  return report;
}

std::string NoControlMessage() {
  const std::wstring control = RegisteredControl();
  std::string why;
  if (control.empty())
    why = "no control is registered under the Flash class id in this prefix";
  else if (GetFileAttributesW(control.c_str()) == INVALID_FILE_ATTRIBUTES)
    why = "the registered control " + Narrow(control) + " is not there";
  else
    why = "the registered control " + Narrow(control) + " did not start";
  // The stand-in's registration scripts beside the tool: an installed folder's, or the
  // source tree's when the tool runs from a build folder.
  const std::wstring folder = common::ExeFolder();
  const bool installed =
      GetFileAttributesW((folder + L"..\\standin\\register-standin.sh").c_str()) !=
      INVALID_FILE_ATTRIBUTES;
  std::string how = installed
                        ? "standin/register-standin.sh of this installed folder, with "
                          "WINEPREFIX set (standin\\register-standin.cmd on Windows)"
                        : "scripts/register-standin in the source tree (the project's prefix), "
                          "or standin/register-standin.sh of an installed folder with "
                          "WINEPREFIX set";
  return "the control could not be created: " + why +
         ". To play the stand-in's movies, register it with " + how +
         ", in a 32-bit prefix (WINEARCH=win32 WINEPREFIX=DIR wineboot -i makes one)";
}

}  // namespace flashplay
