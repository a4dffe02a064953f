#include "site/flash_site.h"

#include <new>

#include "common/com.h"
#include "host_timer.h"

// ---- IUnknown -----------------------------------------------------------------------------

STDMETHODIMP CFlashSite::QueryInterface(REFIID riid, void** ppv) {
  // Compared in this order; the in-place face is the object's IUnknown identity. ITimerService
  // is deliberately absent: the control reaches it only through QueryService. The control
  // expects E_NOTIMPL for the rest, not E_NOINTERFACE.
  IOleInPlaceSiteWindowless* inPlace = this;
  return common::QueryFaces(riid, ppv,
                            {
                                {IID_IUnknown, inPlace},
                                {IID_IOleWindow, inPlace},
                                {IID_IOleInPlaceSite, inPlace},
                                {IID_IOleInPlaceSiteEx, inPlace},
                                {IID_IOleInPlaceSiteWindowless, inPlace},
                                {IID_IOleClientSite, static_cast<IOleClientSite*>(this)},
                                {IID_IOleContainer, static_cast<IOleContainer*>(this)},
                                {IID_IServiceProvider, static_cast<IServiceProvider*>(this)},
                            },
                            E_NOTIMPL);
}

// ---- IOleContainer ------------------------------------------------------------------------

STDMETHODIMP CFlashSite::ParseDisplayName(IBindCtx*, LPOLESTR, ULONG*, IMoniker**) {
  return E_NOTIMPL;
}
STDMETHODIMP CFlashSite::EnumObjects(DWORD, IEnumUnknown**) { return E_NOTIMPL; }
STDMETHODIMP CFlashSite::LockContainer(BOOL) { return S_OK; }

// ---- IOleInPlaceSiteWindowless, in slot order ---------------------------------------------

// Windowless: there is no window to give, and *phwnd stays as the caller left it.
STDMETHODIMP CFlashSite::GetWindow(HWND*) { return E_FAIL; }
STDMETHODIMP CFlashSite::ContextSensitiveHelp(BOOL) { return S_OK; }
STDMETHODIMP CFlashSite::CanInPlaceActivate() { return S_OK; }
STDMETHODIMP CFlashSite::OnInPlaceActivate() { return S_OK; }
STDMETHODIMP CFlashSite::OnUIActivate() { return S_OK; }

// The control's position and clip are the whole surface. A null out-pointer is skipped rather
// than written through, so a careless caller gets the rest of the answer instead of a crash.
STDMETHODIMP CFlashSite::GetWindowContext(IOleInPlaceFrame** ppFrame, IOleInPlaceUIWindow** ppDoc,
                                          LPRECT lprcPosRect, LPRECT lprcClipRect,
                                          LPOLEINPLACEFRAMEINFO lpFrameInfo) {
  const int w = m_pHost ? m_pHost->Width() : 0;
  const int h = m_pHost ? m_pHost->Height() : 0;
  const RECT surface{0, 0, w, h};
  if (lprcPosRect) *lprcPosRect = surface;
  if (lprcClipRect) *lprcClipRect = surface;
  if (ppFrame) *ppFrame = nullptr;
  if (ppDoc) *ppDoc = nullptr;
  if (lpFrameInfo) {
    // cb belongs to the caller, who sets it to tell the structure's size.
    lpFrameInfo->fMDIApp = FALSE;
    lpFrameInfo->hwndFrame = nullptr;
    lpFrameInfo->haccel = nullptr;
    lpFrameInfo->cAccelEntries = 0;
  }
  return S_OK;
}

STDMETHODIMP CFlashSite::Scroll(SIZE) { return S_OK; }
STDMETHODIMP CFlashSite::OnUIDeactivate(BOOL) { return S_OK; }
STDMETHODIMP CFlashSite::OnInPlaceDeactivate() { return S_OK; }
STDMETHODIMP CFlashSite::DiscardUndoState() { return S_OK; }
STDMETHODIMP CFlashSite::DeactivateAndUndo() { return S_OK; }
// The surface is the host's to size; the control cannot move itself.
STDMETHODIMP CFlashSite::OnPosRectChange(LPCRECT) { return S_OK; }
STDMETHODIMP CFlashSite::OnInPlaceActivateEx(BOOL*, DWORD) { return S_OK; }
STDMETHODIMP CFlashSite::OnInPlaceDeactivateEx(BOOL) { return S_OK; }
// There is no UI to activate in a service.
STDMETHODIMP CFlashSite::RequestUIActivate() { return S_FALSE; }
STDMETHODIMP CFlashSite::CanWindowlessActivate() { return S_OK; }
// Mouse capture belongs to the client's window, in another process.
STDMETHODIMP CFlashSite::GetCapture() { return S_FALSE; }
STDMETHODIMP CFlashSite::SetCapture(BOOL) { return S_FALSE; }
STDMETHODIMP CFlashSite::GetFocus() { return S_OK; }
STDMETHODIMP CFlashSite::SetFocus(BOOL) { return S_OK; }
// The control never paints on its own: every paint goes through the host's surface.
STDMETHODIMP CFlashSite::GetDC(LPCRECT, DWORD, HDC*) { return E_INVALIDARG; }
STDMETHODIMP CFlashSite::ReleaseDC(HDC) { return E_INVALIDARG; }

// A null rectangle means the whole surface to the host as well, so it passes unchanged.
STDMETHODIMP CFlashSite::InvalidateRect(LPCRECT pRect, BOOL) {
  if (m_pHost) m_pHost->Invalidate(pRect);
  return S_OK;
}

// A null region is the windowless protocol's "the whole object", so it repaints the whole
// surface. A handle whose box cannot be read (not a region, or already deleted) says nothing
// about what changed: it is dropped rather than guessed at.
STDMETHODIMP CFlashSite::InvalidateRgn(HRGN hRGN, BOOL) {
  if (!m_pHost) return S_OK;
  if (!hRGN) {
    m_pHost->Invalidate(nullptr);
    return S_OK;
  }
  RECT box{};
  if (GetRgnBox(hRGN, &box) == ERROR) return S_OK;
  m_pHost->Invalidate(&box);
  return S_OK;
}

STDMETHODIMP CFlashSite::ScrollRect(INT, INT, LPCRECT, LPCRECT) { return S_OK; }

STDMETHODIMP CFlashSite::AdjustRect(LPRECT prc) { return prc ? S_OK : E_INVALIDARG; }

// The site has no window procedure to defer to.
STDMETHODIMP CFlashSite::OnDefWindowMessage(UINT, WPARAM, LPARAM, LRESULT*) { return S_FALSE; }

// ---- IOleClientSite -----------------------------------------------------------------------

STDMETHODIMP CFlashSite::SaveObject() { return S_OK; }

STDMETHODIMP CFlashSite::GetMoniker(DWORD, DWORD, IMoniker** ppmk) {
  if (ppmk) *ppmk = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP CFlashSite::GetContainer(IOleContainer** ppContainer) {
  return QueryInterface(IID_IOleContainer, reinterpret_cast<void**>(ppContainer));
}

STDMETHODIMP CFlashSite::ShowObject() { return S_OK; }
STDMETHODIMP CFlashSite::OnShowWindow(BOOL) { return S_OK; }
STDMETHODIMP CFlashSite::RequestNewObjectLayout() { return E_UNEXPECTED; }

// ---- IServiceProvider ---------------------------------------------------------------------

// Only older controls get the timer service. The service GUID is not looked at: timers are the
// only service this site has, whatever service name the control asks under.
STDMETHODIMP CFlashSite::QueryService(REFGUID, REFIID riid, void** ppv) {
  if (!m_useHostTimers) return E_NOTIMPL;
  if (!IsEqualIID(riid, IID_ITimerService)) return E_NOINTERFACE;
  if (!ppv) return E_POINTER;
  *ppv = static_cast<ITimerService*>(this);
  AddRef();
  return S_OK;
}

// ---- ITimerService ------------------------------------------------------------------------

// Each call makes a new timer whose only reference goes to the caller: the site keeps none.
STDMETHODIMP CFlashSite::CreateTimer(ITimer*, ITimer** ppNewTimer) {
  if (!m_useHostTimers) return E_NOTIMPL;
  if (!ppNewTimer) return E_POINTER;
  auto* timer = new (std::nothrow) CHostTimer;
  if (!timer) return E_OUTOFMEMORY;
  timer->AddRef();
  *ppNewTimer = timer;
  return S_OK;
}

STDMETHODIMP CFlashSite::GetNamedTimer(REFGUID, ITimer**) { return E_NOTIMPL; }
STDMETHODIMP CFlashSite::SetNamedTimerReference(REFGUID, ITimer*) { return E_NOTIMPL; }
