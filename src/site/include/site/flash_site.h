// CFlashSite: the windowless OLE client site handed to the control. Its answers are mostly
// fixed; it reports the host's surface as the control's rectangle, forwards invalidations to the
// host, and offers the host timer service when the host asks for it.
#pragma once

#include <windows.h>
#include <ocidl.h>
#include <ocmm.h>
#include <oleidl.h>
#include <servprov.h>

#include "common/ref_counted.h"
#include "site/site_host.h"

// IOleContainer comes first: it is the primary face, whose table the destructor follows.
class CFlashSite : public common::RefCounted<IOleContainer, IOleInPlaceSiteWindowless,
                                             IOleClientSite, IServiceProvider, ITimerService> {
 public:
  CFlashSite() = default;

  // IUnknown: one QueryInterface for all faces; the count is RefCounted's.
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;

  // IParseDisplayName / IOleContainer
  STDMETHODIMP ParseDisplayName(IBindCtx* pbc, LPOLESTR pszDisplayName, ULONG* pchEaten,
                                IMoniker** ppmkOut) override;
  STDMETHODIMP EnumObjects(DWORD grfFlags, IEnumUnknown** ppenum) override;
  STDMETHODIMP LockContainer(BOOL fLock) override;

  // IOleWindow
  STDMETHODIMP GetWindow(HWND* phwnd) override;
  STDMETHODIMP ContextSensitiveHelp(BOOL fEnterMode) override;
  // IOleInPlaceSite
  STDMETHODIMP CanInPlaceActivate() override;
  STDMETHODIMP OnInPlaceActivate() override;
  STDMETHODIMP OnUIActivate() override;
  STDMETHODIMP GetWindowContext(IOleInPlaceFrame** ppFrame, IOleInPlaceUIWindow** ppDoc,
                                LPRECT lprcPosRect, LPRECT lprcClipRect,
                                LPOLEINPLACEFRAMEINFO lpFrameInfo) override;
  STDMETHODIMP Scroll(SIZE scrollExtant) override;
  STDMETHODIMP OnUIDeactivate(BOOL fUndoable) override;
  STDMETHODIMP OnInPlaceDeactivate() override;
  STDMETHODIMP DiscardUndoState() override;
  STDMETHODIMP DeactivateAndUndo() override;
  STDMETHODIMP OnPosRectChange(LPCRECT lprcPosRect) override;
  // IOleInPlaceSiteEx
  STDMETHODIMP OnInPlaceActivateEx(BOOL* pfNoRedraw, DWORD dwFlags) override;
  STDMETHODIMP OnInPlaceDeactivateEx(BOOL fNoRedraw) override;
  STDMETHODIMP RequestUIActivate() override;
  // IOleInPlaceSiteWindowless
  STDMETHODIMP CanWindowlessActivate() override;
  STDMETHODIMP GetCapture() override;
  STDMETHODIMP SetCapture(BOOL fCapture) override;
  STDMETHODIMP GetFocus() override;
  STDMETHODIMP SetFocus(BOOL fFocus) override;
  STDMETHODIMP GetDC(LPCRECT pRect, DWORD grfFlags, HDC* phDC) override;
  STDMETHODIMP ReleaseDC(HDC hDC) override;
  STDMETHODIMP InvalidateRect(LPCRECT pRect, BOOL fErase) override;
  STDMETHODIMP InvalidateRgn(HRGN hRGN, BOOL fErase) override;
  STDMETHODIMP ScrollRect(INT dx, INT dy, LPCRECT pRectScroll, LPCRECT pRectClip) override;
  STDMETHODIMP AdjustRect(LPRECT prc) override;
  STDMETHODIMP OnDefWindowMessage(UINT msg, WPARAM wParam, LPARAM lParam,
                                  LRESULT* plResult) override;

  // IOleClientSite
  STDMETHODIMP SaveObject() override;
  STDMETHODIMP GetMoniker(DWORD dwAssign, DWORD dwWhichMoniker, IMoniker** ppmk) override;
  STDMETHODIMP GetContainer(IOleContainer** ppContainer) override;
  STDMETHODIMP ShowObject() override;
  STDMETHODIMP OnShowWindow(BOOL fShow) override;
  STDMETHODIMP RequestNewObjectLayout() override;

  // IServiceProvider
  STDMETHODIMP QueryService(REFGUID guidService, REFIID riid, void** ppv) override;

  // ITimerService
  STDMETHODIMP CreateTimer(ITimer* pReferenceTimer, ITimer** ppNewTimer) override;
  STDMETHODIMP GetNamedTimer(REFGUID rguidName, ITimer** ppTimer) override;
  STDMETHODIMP SetNamedTimerReference(REFGUID rguidName, ITimer* pReferenceTimer) override;

  IOleClientSite* ClientSite() noexcept { return static_cast<IOleClientSite*>(this); }

  // Not counted: the host sets it to null before it lets go of the site, because the control
  // may keep the site alive after the host is gone.
  void SetHost(SiteHost* host) noexcept { m_pHost = host; }
  SiteHost* Host() const noexcept { return m_pHost; }
  // Fixed by the host before the control first sees the site.
  void SetUseHostTimers(bool on) noexcept { m_useHostTimers = on; }
  bool UsesHostTimers() const noexcept { return m_useHostTimers; }

 protected:
  ~CFlashSite() override = default;

 private:
  SiteHost* m_pHost = nullptr;
  bool m_useHostTimers = false;
};
