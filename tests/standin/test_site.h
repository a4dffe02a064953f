// A small container for the stand-in control: a windowless in-place site that records what
// the control asks of it, an optional timer service whose timers the test fires by hand, an
// event sink that records every event, and helpers to load a control build and draw it.
#pragma once

#include <windows.h>
#include <ocidl.h>
#include <ocmm.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/flash_control.h"
#include "standin_probe.h"
#include "standin_versions.h"
#include "common/com.h"

namespace standin_test {

std::string Narrow(const std::wstring& text);
std::wstring SamplePath(const wchar_t* name);
std::wstring BuildPath(const StandinBuild& build);
const StandinBuild& DefaultBuild();

// Loads a build of the control (once per process) and creates a control through its class
// object, without the registry.
common::ComPtr<IOleObject> CreateControl(const StandinBuild& build = DefaultBuild());
HMODULE LoadBuild(const StandinBuild& build);

template <typename T>
common::ComPtr<T> Query(IUnknown* object, REFIID iid) {
  common::ComPtr<T> out;
  if (object) object->QueryInterface(iid, out.put_void());
  return out;
}

// An ITimer whose firings the test triggers.
class TestTimer final : public ITimer {
 public:
  struct Advice {
    VARTYPE minType, maxType, intervalType;
    ULONG min, max, interval;
    DWORD flags;
    DWORD cookie;
  };
  std::vector<Advice> advises;
  std::vector<DWORD> unadvises;
  ITimerSink* sink = nullptr;  // counted while advised
  LONG refs = 0;

  // Calls the advised sink as the container's timer would; false when nothing is advised.
  bool Fire();

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&refs); }
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP Advise(VARIANT vtimeMin, VARIANT vtimeMax, VARIANT vtimeInterval, DWORD dwFlags,
                      ITimerSink* pTimerSink, DWORD* pdwCookie) override;
  STDMETHODIMP Unadvise(DWORD dwCookie) override;
  STDMETHODIMP Freeze(BOOL) override { return S_OK; }
  STDMETHODIMP GetTime(VARIANT*) override { return E_NOTIMPL; }

 private:
  ~TestTimer();
};

// The frame and document windows a site may hand out from GetWindowContext.
class TestFrame final : public IOleInPlaceFrame {
 public:
  LONG refs = 0;
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&refs); }
  STDMETHODIMP_(ULONG) Release() override { return InterlockedDecrement(&refs); }
  STDMETHODIMP GetWindow(HWND*) override { return E_FAIL; }
  STDMETHODIMP ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
  STDMETHODIMP GetBorder(LPRECT) override { return E_NOTIMPL; }
  STDMETHODIMP RequestBorderSpace(LPCBORDERWIDTHS) override { return E_NOTIMPL; }
  STDMETHODIMP SetBorderSpace(LPCBORDERWIDTHS) override { return E_NOTIMPL; }
  STDMETHODIMP SetActiveObject(IOleInPlaceActiveObject*, LPCOLESTR) override { return S_OK; }
  STDMETHODIMP InsertMenus(HMENU, LPOLEMENUGROUPWIDTHS) override { return E_NOTIMPL; }
  STDMETHODIMP SetMenu(HMENU, HOLEMENU, HWND) override { return E_NOTIMPL; }
  STDMETHODIMP RemoveMenus(HMENU) override { return E_NOTIMPL; }
  STDMETHODIMP SetStatusText(LPCOLESTR) override { return S_OK; }
  STDMETHODIMP EnableModeless(BOOL) override { return S_OK; }
  STDMETHODIMP TranslateAccelerator(LPMSG, WORD) override { return S_FALSE; }
};

// The container side. Static storage or the test's stack: the count is only watched, and
// reaching 0 does not delete.
class TestSite final : public IOleClientSite,
                       public IOleInPlaceSiteWindowless,
                       public IServiceProvider,
                       public ITimerService {
 public:
  TestSite();
  ~TestSite();

  // What the site answers.
  HRESULT canInPlaceActivate = S_OK;
  HRESULT canWindowlessActivate = S_OK;
  HRESULT onInPlaceActivateEx = S_OK;
  bool windowless = true;       // offers IOleInPlaceSiteWindowless
  bool serviceProvider = true;  // offers IServiceProvider
  bool timerService = false;    // QueryService(ITimerService) succeeds
  bool handOutFrame = false;    // GetWindowContext gives a frame and a document
  RECT rect{0, 0, 320, 240};
  // Called on every invalidation, after it was recorded (e.g. to paint).
  std::function<void()> onInvalidate;

  // What the control did.
  std::vector<std::string> calls;  // "CanInPlaceActivate", "OnInPlaceActivateEx(1)", ...
  struct Invalidation {
    bool region;
    std::optional<RECT> rect;  // null rectangle: the whole object
    DWORD regionRects;         // rectangles in the region
  };
  std::vector<Invalidation> invalidations;
  LONG refs = 0;
  TestFrame frame;
  TestTimer* timer = nullptr;  // the last timer created, the site's own reference
  int timersCreated = 0;

  int Count(const std::string& prefix) const;
  int IndexOf(const std::string& prefix) const;

  // IUnknown
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&refs); }
  STDMETHODIMP_(ULONG) Release() override { return InterlockedDecrement(&refs); }

  // IOleClientSite
  STDMETHODIMP SaveObject() override { return S_OK; }
  STDMETHODIMP GetMoniker(DWORD, DWORD, IMoniker** m) override;
  STDMETHODIMP GetContainer(IOleContainer** c) override;
  STDMETHODIMP ShowObject() override { return S_OK; }
  STDMETHODIMP OnShowWindow(BOOL) override { return S_OK; }
  STDMETHODIMP RequestNewObjectLayout() override { return E_NOTIMPL; }

  // IOleWindow and the in-place site
  STDMETHODIMP GetWindow(HWND* hwnd) override;
  STDMETHODIMP ContextSensitiveHelp(BOOL) override { return S_OK; }
  STDMETHODIMP CanInPlaceActivate() override;
  STDMETHODIMP OnInPlaceActivate() override;
  STDMETHODIMP OnUIActivate() override { return S_OK; }
  STDMETHODIMP GetWindowContext(IOleInPlaceFrame** ppFrame, IOleInPlaceUIWindow** ppDoc,
                                LPRECT lprcPosRect, LPRECT lprcClipRect,
                                LPOLEINPLACEFRAMEINFO lpFrameInfo) override;
  STDMETHODIMP Scroll(SIZE) override { return S_OK; }
  STDMETHODIMP OnUIDeactivate(BOOL) override { return S_OK; }
  STDMETHODIMP OnInPlaceDeactivate() override;
  STDMETHODIMP DiscardUndoState() override { return S_OK; }
  STDMETHODIMP DeactivateAndUndo() override { return S_OK; }
  STDMETHODIMP OnPosRectChange(LPCRECT) override { return S_OK; }
  STDMETHODIMP OnInPlaceActivateEx(BOOL* pfNoRedraw, DWORD dwFlags) override;
  STDMETHODIMP OnInPlaceDeactivateEx(BOOL fNoRedraw) override;
  STDMETHODIMP RequestUIActivate() override { return S_FALSE; }
  STDMETHODIMP CanWindowlessActivate() override;
  STDMETHODIMP GetCapture() override { return S_FALSE; }
  STDMETHODIMP SetCapture(BOOL) override { return S_FALSE; }
  STDMETHODIMP GetFocus() override { return S_OK; }
  STDMETHODIMP SetFocus(BOOL) override { return S_OK; }
  STDMETHODIMP GetDC(LPCRECT, DWORD, HDC*) override { return E_INVALIDARG; }
  STDMETHODIMP ReleaseDC(HDC) override { return E_INVALIDARG; }
  STDMETHODIMP InvalidateRect(LPCRECT pRect, BOOL fErase) override;
  STDMETHODIMP InvalidateRgn(HRGN hRGN, BOOL fErase) override;
  STDMETHODIMP ScrollRect(INT, INT, LPCRECT, LPCRECT) override { return S_OK; }
  STDMETHODIMP AdjustRect(LPRECT) override { return S_OK; }
  STDMETHODIMP OnDefWindowMessage(UINT, WPARAM, LPARAM, LRESULT*) override { return S_FALSE; }

  // IServiceProvider
  STDMETHODIMP QueryService(REFGUID guidService, REFIID riid, void** ppv) override;

  // ITimerService
  STDMETHODIMP CreateTimer(ITimer* pReferenceTimer, ITimer** ppNewTimer) override;
  STDMETHODIMP GetNamedTimer(REFGUID, ITimer**) override { return E_NOTIMPL; }
  STDMETHODIMP SetNamedTimerReference(REFGUID, ITimer*) override { return E_NOTIMPL; }
};

// Records every event the control fires, with its arguments as text.
class TestSink final : public IDispatch {
 public:
  struct Event {
    DISPID id;
    std::vector<std::wstring> args;  // first argument first; numbers in decimal
    std::vector<VARTYPE> types;      // as they arrived, last argument first
  };
  std::vector<Event> events;
  LONG refs = 0;
  bool refuseEventsIid = false;
  // Called inside Invoke, after the event was recorded.
  std::function<void(const Event&)> onEvent;

  std::vector<std::wstring> FsCommands() const;  // "command|args"
  std::vector<std::wstring> FlashCalls() const;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&refs); }
  STDMETHODIMP_(ULONG) Release() override { return InterlockedDecrement(&refs); }
  STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                      UINT*) override;
};

// A top-down 32 bpp DIB selected into a memory DC, for drawing the control and reading back.
class Surface {
 public:
  Surface(int width, int height, COLORREF fill);
  ~Surface();
  HDC dc() const { return m_dc; }
  // Blue, green, red, alpha of a pixel.
  struct Pixel {
    BYTE b, g, r, a;
  };
  Pixel At(int x, int y) const;
  void Fill(COLORREF color);
  int width() const { return m_width; }
  int height() const { return m_height; }

 private:
  int m_width, m_height;
  HDC m_dc = nullptr;
  HBITMAP m_bitmap = nullptr;
  HGDIOBJ m_old = nullptr;
  BYTE* m_bits = nullptr;
};

// Runs the thread's messages until `done` says so or the deadline passes; true when done.
bool PumpUntil(const std::function<bool()>& done, DWORD deadlineMs = 10000);
// Runs the thread's messages for a while.
void PumpFor(DWORD ms);

// The probe's log as lines.
std::vector<std::string> Lines(BSTR text);

}  // namespace standin_test
