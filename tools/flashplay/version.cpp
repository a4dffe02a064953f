#include "version.h"

#include <windows.h>

#include <vector>

#include "common/exe_folder.h"
#include "options.h"

namespace flashplay {
namespace {

std::string FileVersion(const std::wstring& path) {
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  if (size == 0) {
    return GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES ? "missing" : "no version";
  }
  std::vector<BYTE> data(size);
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  if (!GetFileVersionInfoW(path.c_str(), handle, size, data.data()) ||
      !VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &length) || !info ||
      length < sizeof *info) {
    return "no version";
  }
  return std::to_string(HIWORD(info->dwFileVersionMS)) + "." +
         std::to_string(LOWORD(info->dwFileVersionMS)) + "." +
         std::to_string(HIWORD(info->dwFileVersionLS)) + "." +
         std::to_string(LOWORD(info->dwFileVersionLS));
}

// The registered path of the Flash control's class, as the service would find it.
std::wstring RegisteredControl() {
  wchar_t value[MAX_PATH] = {};
  LONG bytes = sizeof value;
  if (RegQueryValueW(HKEY_CLASSES_ROOT,
                     L"CLSID\\{D27CDB6E-AE6D-11cf-96B8-444553540000}\\InprocServer32", value,
                     &bytes) != ERROR_SUCCESS) {
    return {};
  }
  value[MAX_PATH - 1] = 0;
  return value;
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
    report += "control: none registered under {D27CDB6E-AE6D-11cf-96B8-444553540000}\n";
  } else {
    report += "control " + FileVersion(control) + " " + Narrow(control) + "\n";
  }
  return report;
}

}  // namespace flashplay
