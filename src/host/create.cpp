#include <windows.h>
#include <ocidl.h>
#include <olectl.h>

#include "diag/log.h"
#include "channel_calls.h"
#include "event_sink.h"
#include "host/flash_host.h"
#include "host/registry.h"
#include "platform/tessary.h"
#include "site/flash_site.h"
#include "common/com.h"

namespace {

constexpr DWORD kMinimumVersionMS = 0x00080000;  // 8.0

// Controls below 10.1, and 10.x builds below 53, need the container's timers.
[[nodiscard]] bool NeedsHostTimers(DWORD ms, DWORD ls) noexcept {
  return ms < 0x000A0001 || (ls < 0x00350000 && ms < 0x000B0000);
}

}  // namespace

bool CFlashHost::FindFlashControl(wchar_t (&path)[MAX_PATH]) {
  path[0] = L'\0';
  ReadFlashControlPath(path);
  if (path[0] == L'\0') return false;
  DWORD ms = 0, ls = 0;
  ReadFileVersion(path, ms, ls);
  m_versionMS = ms;
  m_versionLS = ls;
  return ms >= kMinimumVersionMS;
}

bool CFlashHost::CreateFlashObject() {
  wchar_t path[MAX_PATH];
  if (!FindFlashControl(path)) return false;

  // A site left by an earlier attempt that failed before the control existed is let go of
  // here; it would otherwise leak with a back-pointer to this host.
  AttachSite(common::ComPtr<CFlashSite>(new CFlashSite));

  CLSID clsid;
  if (FAILED(CLSIDFromProgID(kShockwaveFlashProgId, &clsid))) return false;

  HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IOleObject,
                                m_pOleObject.put_void());
  if (FAILED(hr) || !m_pOleObject) {
    // The control is always created from its registered class, so the custom flag is 0.
    WriteLog(L"file", 299, L"func", 2, L"flash",
             L"CreateFlashObject failed: path=%s, result=%d, ?custom=%d", path,
             static_cast<int>(hr), 0);
    return false;
  }

  m_pOleObject.query(IID_IShockwaveFlash, m_pFlash);
  m_pOleObject.query(IID_IOleInPlaceObjectWindowless, m_pWindowless);

  AttachSink(common::ComPtr<CFlashEventSink>(new CFlashEventSink));

  {
    // Needed only to learn the events' id: let go of before the control is handed the site.
    common::ComPtr<IProvideClassInfo2> classInfo;
    if (SUCCEEDED(m_pOleObject.query(IID_IProvideClassInfo2, classInfo)) && classInfo &&
        SUCCEEDED(classInfo->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &g_flashEventsIid))) {
      AdviseFlashEvents(m_pOleObject.get(), m_pSink.get(), &m_adviseCookie);
    }
  }

  // Fixed before the control first sees the site.
  m_pSite->SetUseHostTimers(NeedsHostTimers(m_versionMS, m_versionLS));
  m_pOleObject->SetClientSite(m_pSite->ClientSite());
  return true;
}

bool CFlashHost::Create(bool transparent, int width, int height) {
  // A second create is refused: the control in place keeps running, and nothing of it is
  // overwritten or left holding a site that points at this host.
  if (m_pOleObject) return false;
  if (!CreateFlashObject()) return false;

  m_transparent = transparent;
  {
    CZRBSTR mode(transparent ? L"transparent" : L"opaque");
    if (m_pFlash) m_pFlash->put_WMode(mode);
  }
  m_width = width;
  m_height = height;
  // A resize before the first create made bitmaps already: they are let go of, not leaked
  // for the life of the service.
  if (m_bitmap || m_bitmapWhite) DeleteSurface();
  CreateSurface(width, height, transparent);
  NotifySurfaceResized(m_pCallbacks, width, height);

  RECT rect{0, 0, width, height};
  {
    // Released before activation: the control is activated holding only the host's own
    // references.
    common::ComPtr<IOleInPlaceObject> inPlace;
    if (SUCCEEDED(m_pOleObject.query(IID_IOleInPlaceObject, inPlace)) && inPlace) {
      inPlace->SetObjectRects(&rect, &rect);
    }
  }
  m_pOleObject->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, m_pSite->ClientSite(), -1, nullptr,
                       &rect);
  return true;
}
