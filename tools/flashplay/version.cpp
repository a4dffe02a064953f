#include "version.h"

#include <windows.h>

#include "common/exe_folder.h"
#include "host/registry.h"
#include "options.h"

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

}  // namespace flashplay
