// The DLL's entry points: its class object and the COM exports.
#include "module.h"

#include <windows.h>
#include <ole2.h>

#include <vector>

#include "common/com.h"
#include "control.h"
#include "platform/flash_control.h"
#include "registration.h"

namespace standin {
namespace {

// Set on process attach. ModulePath needs it: with a null handle Windows would return the path of
// the host's executable.
HMODULE g_module = nullptr;
volatile LONG g_liveObjects = 0;
volatile LONG g_serverLocks = 0;

// The one class object; static, so it does not count as a live object itself.
class ClassFactory final : public IClassFactory {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    return common::QueryFaces(riid, ppv, {{IID_IUnknown, this}, {IID_IClassFactory, this}});
  }
  // Held references keep the DLL loaded through the server lock count.
  STDMETHODIMP_(ULONG) AddRef() override { return ULONG(InterlockedIncrement(&g_serverLocks)) + 1; }
  // Like AddRef it returns the lock count plus one, so balanced calls end at 1, not 0: the static
  // factory is never deleted.
  STDMETHODIMP_(ULONG) Release() override {
    return ULONG(InterlockedDecrement(&g_serverLocks)) + 1;
  }
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Aggregation is refused, so a control is always its own outer object.
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* control = new (std::nothrow) Control;
    if (!control) return E_OUTOFMEMORY;
    // The first reference is taken and dropped around QueryInterface, so that a refused
    // interface frees the object.
    control->AddRef();
    HRESULT hr = control->QueryInterface(riid, ppv);
    // After a successful query the caller's reference is the only one left.
    control->Release();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL lock) override {
    if (lock)
      InterlockedIncrement(&g_serverLocks);
    else
      InterlockedDecrement(&g_serverLocks);
    return S_OK;
  }
};

ClassFactory g_factory;

}  // namespace

HMODULE Module() { return g_module; }
void ObjectCreated() { InterlockedIncrement(&g_liveObjects); }
void ObjectDestroyed() { InterlockedDecrement(&g_liveObjects); }
LONG LiveObjects() { return g_liveObjects; }

std::wstring ModulePath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(g_module, buffer.data(), DWORD(buffer.size()));
    if (n == 0) return {};
    // A truncated path returns the full buffer size, so only a smaller n is complete. With 260
    // characters of room, a 300-character path returns 260 and the next try has 520.
    if (n < buffer.size()) return std::wstring(buffer.data(), n);
    buffer.resize(buffer.size() * 2);
  }
}

void ModuleVersion(DWORD& ms, DWORD& ls) {
  ms = ls = 0;
  std::wstring path = ModulePath();
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  if (size == 0) return;
  std::vector<BYTE> data(size);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return;
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &length) || !info ||
      length < sizeof(*info))
    return;
  // info points into data, so the two numbers are copied out before the buffer goes.
  ms = info->dwFileVersionMS;
  ls = info->dwFileVersionLS;
}

}  // namespace standin

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) standin::g_module = instance;
  return TRUE;
}

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!IsEqualCLSID(clsid, CLSID_ShockwaveFlash)) return CLASS_E_CLASSNOTAVAILABLE;
  // A successful query adds to g_serverLocks through the factory's AddRef, and the DLL stays
  // loaded until the caller releases it.
  return standin::g_factory.QueryInterface(riid, ppv);
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() {
  // g_serverLocks holds both LockServer calls and references to the factory, so either kind keeps
  // the DLL loaded, as does any counted object.
  return standin::g_liveObjects == 0 && standin::g_serverLocks == 0 ? S_OK : S_FALSE;
}

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer() { return standin::RegisterServer(); }

extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer() { return standin::UnregisterServer(); }
