// flashsvc.exe: the process a client starts to host Flash out of its own process. It reads
// nothing from its command line itself: the line goes whole to the channel library, through
// IPCServiceMain's GetCommandLineW.
#include <objbase.h>
#include <windows.h>

#include <string>

#include "flashsvc/exit_codes.h"
#include "common/exe_folder.h"
#include "common/win.h"

namespace {

using ServiceMain = int(__cdecl*)();

// flashhost.dll beside this exe: never the current directory or the search path, which a
// client's working folder could plant a library in.
std::wstring LibraryBesideExe() {
  const std::wstring folder = common::ExeFolder();
  return folder.empty() ? std::wstring() : folder + L"flashhost.dll";
}

class ComApartment {
 public:
  ComApartment() : m_hr(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComApartment() {
    if (SUCCEEDED(m_hr)) CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  bool ok() const { return SUCCEEDED(m_hr); }

 private:
  HRESULT m_hr;
};

int Run() {
  // A Ctrl-C in the client's console is the client's to handle: the client ends this process
  // in order when it is ready to (Windows sends a windowed process none; Wine turns a
  // terminal's interrupt of the process group into one for every process in it).
  SetConsoleCtrlHandler(nullptr, TRUE);
  const std::wstring library = LibraryBesideExe();
  if (library.empty()) return FLASHSVC_EXIT_PATH_FAILED;
  ComApartment com;
  if (!com.ok()) return FLASHSVC_EXIT_COM_FAILED;
  // Declared after COM so that the library is unloaded while COM is still up: its static
  // destructors may release what it holds.
  common::UniqueLibrary module(
      LoadLibraryExW(library.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
  if (!module) {
    OutputDebugStringW((L"flashsvc: cannot load " + library + L"\n").c_str());
    return FLASHSVC_EXIT_DLL_NOT_FOUND;
  }
  auto entry = reinterpret_cast<ServiceMain>(
      reinterpret_cast<void*>(GetProcAddress(module.get(), "IPCServiceMain")));
  if (!entry) return FLASHSVC_EXIT_ENTRY_MISSING;
  entry();
  return FLASHSVC_EXIT_OK;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return Run(); }
