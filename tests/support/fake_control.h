// A control for in-process tests: implements the interfaces the host uses, records every call
// with its arguments, can refuse any interface, paints through a test-supplied function and
// fires events into the advised sink.
#pragma once

#include <windows.h>
#include <ocidl.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/flash_control.h"

namespace fake {

// Every IShockwaveFlash method records its name and answers E_NOTIMPL; the control overrides
// the ones the host calls to record their arguments as well.
class ShockwaveFlashBase : public IShockwaveFlash {
 public:
  virtual void Record(std::string call) = 0;
#define FAKE_FLASH_METHOD(slot, name, params) \
  STDMETHODIMP name params override {         \
    Record(#name);                            \
    return E_NOTIMPL;                         \
  }
  SHOCKWAVE_FLASH_METHODS(FAKE_FLASH_METHOD)
#undef FAKE_FLASH_METHOD
};

std::string Narrow(const wchar_t* text);  // "null" for a null pointer, else the text quoted

class FakeControl : public ShockwaveFlashBase,
                    public IOleObject,
                    public IOleInPlaceObjectWindowless,
                    public IViewObjectEx,
                    public IProvideClassInfo2,
                    public IConnectionPointContainer,
                    public IConnectionPoint {
 public:
  FakeControl();

  // The calls in order, e.g. "Play", "LoadMovie(3,\"a.movie\")", "Close(1)".
  std::vector<std::string> calls;
  // Interfaces QueryInterface refuses.
  std::set<std::string> refused;  // "IShockwaveFlash", "IOleInPlaceObjectWindowless", ...
  // Called with each recorded call, after it is recorded (for re-entrancy tests).
  std::function<void(const std::string&)> onCall;
  // Paints for IViewObject::Draw.
  std::function<void(HDC dc, DWORD aspect, const RECTL* bounds)> painter;
  // Set as the thread's cursor while a window message is handled (null: left alone).
  HCURSOR cursorOnMessage = nullptr;
  // What OnWindowMessage answers, after it has set the cursor.
  HRESULT windowMessageResult = S_OK;
  // What CallFunction hands back (allocated per call; the caller frees it).
  std::wstring callFunctionResponse = L"<string>reply</string>";
  HRESULT getGuidResult = S_OK;
  HRESULT adviseResult = S_OK;
  GUID eventsIid = DIID_ShockwaveFlashEvents;

  IOleClientSite* site = nullptr;  // counted
  IDispatch* sink = nullptr;       // counted, the advised sink
  DWORD cookie = 0;
  LONG refs = 0;
  int draws = 0;

  // Fires an event into the advised sink with these arguments (last argument first, as COM
  // passes them). Returns the sink's HRESULT, or E_FAIL when nothing is advised.
  HRESULT Fire(DISPID id, std::vector<VARIANT> argsLastFirst);

  void Record(std::string call) override;
  bool Called(const std::string& prefix) const;
  int IndexOf(const std::string& prefix) const;  // first call starting with prefix, or -1

  // IUnknown (one identity for all faces)
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  // IShockwaveFlash methods the host calls
  STDMETHODIMP put_Movie(BSTR movie) override;
  STDMETHODIMP Play() override;
  STDMETHODIMP Stop() override;
  STDMETHODIMP put_WMode(BSTR mode) override;
  STDMETHODIMP put_SAlign(BSTR align) override;
  STDMETHODIMP put_Scale(BSTR scale) override;
  STDMETHODIMP LoadMovie(int layer, BSTR url) override;
  STDMETHODIMP TGotoLabel(BSTR target, BSTR label) override;
  STDMETHODIMP TPlay(BSTR target) override;
  STDMETHODIMP SetVariable(BSTR name, BSTR value) override;
  STDMETHODIMP put_AllowScriptAccess(BSTR access) override;
  STDMETHODIMP CallFunction(BSTR request, BSTR* response) override;
  STDMETHODIMP put_AllowNetworking(BSTR networking) override;
  // IDispatch of IShockwaveFlash
  STDMETHODIMP GetTypeInfoCount(UINT* count) override;
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override;
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override;
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                      UINT*) override;

  // IOleObject
  STDMETHODIMP SetClientSite(IOleClientSite* clientSite) override;
  STDMETHODIMP GetClientSite(IOleClientSite** clientSite) override;
  STDMETHODIMP SetHostNames(LPCOLESTR, LPCOLESTR) override;
  STDMETHODIMP Close(DWORD saveOption) override;
  STDMETHODIMP SetMoniker(DWORD, IMoniker*) override;
  STDMETHODIMP GetMoniker(DWORD, DWORD, IMoniker**) override;
  STDMETHODIMP InitFromData(IDataObject*, BOOL, DWORD) override;
  STDMETHODIMP GetClipboardData(DWORD, IDataObject**) override;
  STDMETHODIMP DoVerb(LONG verb, LPMSG msg, IOleClientSite* activeSite, LONG lindex, HWND parent,
                      LPCRECT posRect) override;
  STDMETHODIMP EnumVerbs(IEnumOLEVERB**) override;
  STDMETHODIMP Update() override;
  STDMETHODIMP IsUpToDate() override;
  STDMETHODIMP GetUserClassID(CLSID*) override;
  STDMETHODIMP GetUserType(DWORD, LPOLESTR*) override;
  STDMETHODIMP SetExtent(DWORD, SIZEL*) override;
  STDMETHODIMP GetExtent(DWORD, SIZEL*) override;
  STDMETHODIMP Advise(IAdviseSink*, DWORD*) override;
  STDMETHODIMP Unadvise(DWORD) override;
  STDMETHODIMP EnumAdvise(IEnumSTATDATA**) override;
  STDMETHODIMP GetMiscStatus(DWORD, DWORD*) override;
  STDMETHODIMP SetColorScheme(LOGPALETTE*) override;

  // IOleWindow / IOleInPlaceObject / IOleInPlaceObjectWindowless
  STDMETHODIMP GetWindow(HWND*) override;
  STDMETHODIMP ContextSensitiveHelp(BOOL) override;
  STDMETHODIMP InPlaceDeactivate() override;
  STDMETHODIMP UIDeactivate() override;
  STDMETHODIMP SetObjectRects(LPCRECT posRect, LPCRECT clipRect) override;
  STDMETHODIMP ReactivateAndUndo() override;
  STDMETHODIMP OnWindowMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
  STDMETHODIMP GetDropTarget(IDropTarget**) override;

  // IViewObject / IViewObject2 / IViewObjectEx
  STDMETHODIMP Draw(DWORD aspect, LONG lindex, void* pvAspect, DVTARGETDEVICE* ptd,
                    HDC hdcTargetDev, HDC hdcDraw, LPCRECTL bounds, LPCRECTL wBounds,
                    WINBOOL(STDMETHODCALLTYPE* pfnContinue)(ULONG_PTR), ULONG_PTR) override;
  STDMETHODIMP GetColorSet(DWORD, LONG, void*, DVTARGETDEVICE*, HDC, LOGPALETTE**) override;
  STDMETHODIMP Freeze(DWORD, LONG, void*, DWORD*) override;
  STDMETHODIMP Unfreeze(DWORD) override;
  STDMETHODIMP SetAdvise(DWORD, DWORD, IAdviseSink*) override;
  STDMETHODIMP GetAdvise(DWORD*, DWORD*, IAdviseSink**) override;
  STDMETHODIMP GetExtent(DWORD, LONG, DVTARGETDEVICE*, LPSIZEL) override;
  STDMETHODIMP GetRect(DWORD, LPRECTL) override;
  STDMETHODIMP GetViewStatus(DWORD*) override;
  STDMETHODIMP QueryHitPoint(DWORD, LPCRECT, POINT, LONG, DWORD*) override;
  STDMETHODIMP QueryHitRect(DWORD, LPCRECT, LPCRECT, LONG, DWORD*) override;
  STDMETHODIMP GetNaturalExtent(DWORD, LONG, DVTARGETDEVICE*, HDC, DVEXTENTINFO*, LPSIZEL) override;

  // IProvideClassInfo / IProvideClassInfo2
  STDMETHODIMP GetClassInfo(ITypeInfo**) override;
  STDMETHODIMP GetGUID(DWORD kind, GUID* guid) override;

  // IConnectionPointContainer
  STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints**) override;
  STDMETHODIMP FindConnectionPoint(REFIID riid, IConnectionPoint** point) override;
  // IConnectionPoint
  STDMETHODIMP GetConnectionInterface(IID*) override;
  STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer**) override;
  STDMETHODIMP Advise(IUnknown* sink, DWORD* cookie) override;
  STDMETHODIMP EnumConnections(IEnumConnections**) override;

 protected:
  virtual ~FakeControl();
};

}  // namespace fake
