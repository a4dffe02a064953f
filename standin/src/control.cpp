// The control's embedding, view, event and input sides; IShockwaveFlash is in
// control_flash.cpp.
#include "control.h"

#include <olectl.h>
#include <windowsx.h>

#include <algorithm>
#include <utility>

#include "latency_probe.h"
#include "module.h"
#include "url.h"
#include "common/text.h"
#include "common/win.h"

namespace standin {
namespace {

// The stage size an object without rectangles reports, in pixels, before a movie says more.
constexpr LONG kDefaultWidth = 550, kDefaultHeight = 400;
constexpr LONG kHimetricPerInch = 2540, kPixelsPerInch = 96;

LONG PixelsToHimetric(LONG px) { return MulDiv(px, kHimetricPerInch, kPixelsPerInch); }
LONG HimetricToPixels(LONG hm) { return MulDiv(hm, kPixelsPerInch, kHimetricPerInch); }

std::wstring RectText(const RECT& r) {
  return std::to_wstring(r.left) + L"," + std::to_wstring(r.top) + L"," + std::to_wstring(r.right) +
         L"," + std::to_wstring(r.bottom);
}

RECT Intersection(const RECT& a, const RECT& b) {
  RECT r{};
  if (!IntersectRect(&r, &a, &b)) return RECT{};
  return r;
}

}  // namespace

HRESULT ReturnString(const std::wstring& text, BSTR* out) {
  if (!out) return E_POINTER;
  *out = SysAllocStringLen(text.data(), UINT(text.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

Control::Control() : m_events(*static_cast<IOleObject*>(this), *this, m_calls), m_ticker(*this) {
  m_extent = {PixelsToHimetric(kDefaultWidth), PixelsToHimetric(kDefaultHeight)};
  ObjectCreated();
}

// Tests in another process learn what reached the control from this file: when the
// environment names one, the control appends its whole call log there as it ends, one UTF-8
// line per call after a "control ended" line, in one write so that controls do not interleave.
static void AppendCallsToFile(const std::wstring& calls) {
  wchar_t path[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(L"FLASHCTL_CALL_LOG", path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return;
  const std::wstring text = L"control ended\n" + calls;
  const std::string utf8 = common::Narrow(text);
  common::UniqueFileHandle file(CreateFileW(path, FILE_APPEND_DATA,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return;
  DWORD written = 0;
  WriteFile(file.get(), utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
}

Control::~Control() {
  m_ticker.SetTimerService(nullptr, nullptr);
  AppendCallsToFile(m_calls.Joined());
  ObjectDestroyed();
}

// --- IUnknown ---------------------------------------------------------------------------

STDMETHODIMP Control::QueryInterface(REFIID riid, void** ppv) {
  IOleObject* object = this;
  IShockwaveFlash* flash = this;
  IOleInPlaceObjectWindowless* inPlace = this;
  IViewObjectEx* view = this;
  IProvideClassInfo2* classInfo = this;
  return common::QueryFaces(
      riid, ppv,
      {
          {IID_IUnknown, object},
          {IID_IOleObject, object},
          {IID_IShockwaveFlash, flash},
          {IID_IDispatch, flash},
          {IID_IOleWindow, inPlace},
          {IID_IOleInPlaceObject, inPlace},
          {IID_IOleInPlaceObjectWindowless, inPlace},
          {IID_IViewObject, view},
          {IID_IViewObject2, view},
          {IID_IViewObjectEx, view},
          {IID_IProvideClassInfo, classInfo},
          {IID_IProvideClassInfo2, classInfo},
          {IID_IConnectionPointContainer, static_cast<IConnectionPointContainer*>(this)},
          {IID_IStandinProbe, static_cast<IStandinProbe*>(this)},
      });
}

// --- IDispatch --------------------------------------------------------------------------

STDMETHODIMP Control::GetTypeInfoCount(UINT* count) {
  if (!count) return E_POINTER;
  *count = 0;
  return S_OK;
}
STDMETHODIMP Control::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
  if (info) *info = nullptr;
  return DISP_E_BADINDEX;
}
STDMETHODIMP Control::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) { return E_NOTIMPL; }
STDMETHODIMP Control::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) {
  return E_NOTIMPL;
}

// --- IOleObject -------------------------------------------------------------------------

STDMETHODIMP Control::SetClientSite(IOleClientSite* site) {
  Record(site ? L"SetClientSite(site)" : L"SetClientSite(null)");
  common::ComPtr<IUnknown> keep(static_cast<IOleObject*>(this));
  if (m_inPlaceSite && site != m_clientSite.get()) Deactivate();
  m_clientSite = common::ComPtr<IOleClientSite>(site);
  return S_OK;
}

STDMETHODIMP Control::GetClientSite(IOleClientSite** site) {
  if (!site) return E_POINTER;
  m_clientSite.copy_to(site);
  return S_OK;
}

STDMETHODIMP Control::SetHostNames(LPCOLESTR, LPCOLESTR) { return S_OK; }

STDMETHODIMP Control::Close(DWORD saveOption) {
  Record(Call(L"Close", static_cast<unsigned long>(saveOption)));
  common::ComPtr<IUnknown> keep(static_cast<IOleObject*>(this));
  // Deactivation needs the site, so it comes first; then every outside reference goes, so
  // that a container can let go of its site and sinks once Close returns.
  Deactivate();
  m_events.Clear();
  m_viewSink = nullptr;
  m_clientSite = nullptr;
  m_pressed = false;
  return S_OK;
}

STDMETHODIMP Control::SetMoniker(DWORD, IMoniker*) { return E_NOTIMPL; }
STDMETHODIMP Control::GetMoniker(DWORD, DWORD, IMoniker** moniker) {
  if (moniker) *moniker = nullptr;
  return E_NOTIMPL;
}
STDMETHODIMP Control::InitFromData(IDataObject*, BOOL, DWORD) { return E_NOTIMPL; }
STDMETHODIMP Control::GetClipboardData(DWORD, IDataObject** data) {
  if (data) *data = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP Control::DoVerb(LONG verb, LPMSG, IOleClientSite* activeSite, LONG, HWND,
                             LPCRECT posRect) {
  Record(Call(L"DoVerb", static_cast<long>(verb)));
  common::ComPtr<IUnknown> keep(static_cast<IOleObject*>(this));
  switch (verb) {
    case OLEIVERB_PRIMARY:
    case OLEIVERB_SHOW:
    case OLEIVERB_UIACTIVATE:
    case OLEIVERB_INPLACEACTIVATE:
      // The control has no user interface of its own: every showing verb activates it in
      // place, windowless.
      return Activate(activeSite, posRect);
    case OLEIVERB_HIDE: Deactivate(); return S_OK;
    default: return verb < 0 ? E_NOTIMPL : OLEOBJ_S_INVALIDVERB;
  }
}

STDMETHODIMP Control::EnumVerbs(IEnumOLEVERB** verbs) {
  if (verbs) *verbs = nullptr;
  return E_NOTIMPL;
}
STDMETHODIMP Control::Update() { return S_OK; }
STDMETHODIMP Control::IsUpToDate() { return S_OK; }
STDMETHODIMP Control::GetUserClassID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = CLSID_ShockwaveFlash;
  return S_OK;
}
STDMETHODIMP Control::GetUserType(DWORD, LPOLESTR* type) {
  if (type) *type = nullptr;
  return OLE_S_USEREG;
}

STDMETHODIMP Control::SetExtent(DWORD aspect, SIZEL* size) {
  if (!size) return E_POINTER;
  if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  if (size->cx < 0 || size->cy < 0) return E_INVALIDARG;
  m_extent = *size;
  return S_OK;
}

STDMETHODIMP Control::GetExtent(DWORD aspect, SIZEL* size) {
  if (!size) return E_POINTER;
  if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  *size = m_extent;
  return S_OK;
}

STDMETHODIMP Control::Advise(IAdviseSink*, DWORD* connection) {
  if (connection) *connection = 0;
  return OLE_E_ADVISENOTSUPPORTED;
}
STDMETHODIMP Control::Unadvise(DWORD) { return OLE_E_NOCONNECTION; }
STDMETHODIMP Control::EnumAdvise(IEnumSTATDATA** advise) {
  if (advise) *advise = nullptr;
  return OLE_E_ADVISENOTSUPPORTED;
}

STDMETHODIMP Control::GetMiscStatus(DWORD aspect, DWORD* status) {
  if (!status) return E_POINTER;
  *status = 0;
  if (aspect != DVASPECT_CONTENT) return S_OK;
  *status = OLEMISC_ACTIVATEWHENVISIBLE | OLEMISC_SETCLIENTSITEFIRST | OLEMISC_INSIDEOUT |
            OLEMISC_CANTLINKINSIDE | OLEMISC_RECOMPOSEONRESIZE;
  return S_OK;
}

STDMETHODIMP Control::SetColorScheme(LOGPALETTE*) { return E_NOTIMPL; }

// --- Activation -------------------------------------------------------------------------

HRESULT Control::Activate(IOleClientSite* activeSite, LPCRECT posRect) {
  if (m_inPlaceSite) return S_OK;
  IOleClientSite* site = activeSite ? activeSite : m_clientSite.get();
  if (!site) return E_UNEXPECTED;

  // Windowless activation only: the control has no window to fall back on.
  common::ComPtr<IOleInPlaceSiteWindowless> windowless;
  HRESULT hr = site->QueryInterface(IID_IOleInPlaceSiteWindowless, windowless.put_void());
  Answer(L"QueryInterface(IOleInPlaceSiteWindowless)=" + Hex(hr));
  if (FAILED(hr) || !windowless) return E_NOINTERFACE;
  hr = windowless->CanInPlaceActivate();
  Answer(L"CanInPlaceActivate=" + Hex(hr));
  if (hr != S_OK) return OLE_E_NOT_INPLACEACTIVE;
  hr = windowless->CanWindowlessActivate();
  Answer(L"CanWindowlessActivate=" + Hex(hr));
  if (hr != S_OK) return OLE_E_NOT_INPLACEACTIVE;
  // A site that does not write the flag leaves it FALSE: the object then repaints itself.
  BOOL noRedraw = FALSE;
  hr = windowless->OnInPlaceActivateEx(&noRedraw, ACTIVATE_WINDOWLESS);
  Answer(L"OnInPlaceActivateEx=" + Hex(hr));
  if (FAILED(hr)) return hr;

  {
    common::ComPtr<IOleInPlaceFrame> frame;
    common::ComPtr<IOleInPlaceUIWindow> document;
    RECT pos{}, clip{};
    OLEINPLACEFRAMEINFO info{};
    info.cb = sizeof(info);
    hr = windowless->GetWindowContext(frame.put(), document.put(), &pos, &clip, &info);
    if (SUCCEEDED(hr)) {
      Answer(L"GetWindowContext=" + RectText(pos));
      m_posRect = pos;
      m_clipRect = clip;
      m_haveRects = true;
    } else {
      Answer(L"GetWindowContext=" + Hex(hr));
      if (posRect) {
        m_posRect = m_clipRect = *posRect;
        m_haveRects = true;
      }
    }
    // A windowless control uses neither the frame nor the document; they go here.
  }
  m_inPlaceSite = windowless;

  // The container's timer service, when it has one, drives the frames.
  common::ComPtr<ITimerService> timers;
  common::ComPtr<IServiceProvider> provider;
  hr = site->QueryInterface(IID_IServiceProvider, provider.put_void());
  Answer(L"QueryInterface(IServiceProvider)=" + Hex(hr));
  if (SUCCEEDED(hr) && provider) {
    hr = provider->QueryService(IID_ITimerService, IID_ITimerService, timers.put_void());
    Answer(L"QueryService(ITimerService)=" + Hex(hr));
    if (FAILED(hr)) timers = nullptr;
  }
  m_ticker.SetTimerService(timers.get(), &m_answers);

  // Activation repaints (or the container already has), so earlier layout changes are moot.
  m_fullPending = false;
  if (!noRedraw) InvalidateAll();
  UpdateClock();
  return S_OK;
}

void Control::Deactivate() {
  if (!m_inPlaceSite) return;
  m_ticker.SetTimerService(nullptr, &m_answers);
  // Cleared before the call, so that a site re-entering the control finds it inactive.
  common::ComPtr<IOleInPlaceSiteWindowless> site = std::move(m_inPlaceSite);
  m_inPlaceSite = nullptr;
  m_pressed = false;
  HRESULT hr = site->OnInPlaceDeactivateEx(TRUE);
  Answer(L"OnInPlaceDeactivateEx=" + Hex(hr));
}

// --- IOleInPlaceObjectWindowless --------------------------------------------------------

STDMETHODIMP Control::GetWindow(HWND* hwnd) {
  if (!hwnd) return E_POINTER;
  *hwnd = nullptr;
  return E_FAIL;  // windowless
}
STDMETHODIMP Control::ContextSensitiveHelp(BOOL) { return E_NOTIMPL; }

STDMETHODIMP Control::InPlaceDeactivate() {
  Record(L"InPlaceDeactivate");
  common::ComPtr<IUnknown> keep(static_cast<IOleObject*>(this));
  Deactivate();
  return S_OK;
}

STDMETHODIMP Control::UIDeactivate() { return S_OK; }

STDMETHODIMP Control::SetObjectRects(LPCRECT posRect, LPCRECT clipRect) {
  if (!posRect) {
    Record(L"SetObjectRects(null)");
    return E_INVALIDARG;
  }
  RECT clip = clipRect ? *clipRect : *posRect;
  Record(L"SetObjectRects(" + RectText(*posRect) + L"," + RectText(clip) + L")");
  bool changed = !m_haveRects || !EqualRect(&m_posRect, posRect) || !EqualRect(&m_clipRect, &clip);
  m_posRect = *posRect;
  m_clipRect = clip;
  m_haveRects = true;
  if (changed) {
    // Repainted on the next tick, not from inside this call: a container resizing its
    // surface is usually halfway through replacing it.
    m_fullPending = true;
    UpdateClock();
  }
  return S_OK;
}

STDMETHODIMP Control::ReactivateAndUndo() { return E_NOTIMPL; }

namespace {

// The system's cursors, each looked up once, when first needed: a lookup costs about three
// times a SetCursor under Wine, and the handles are shared and never destroyed.
HCURSOR SystemCursor(Cursor cursor) {
  switch (cursor) {
    case Cursor::Hand: {
      static const HCURSOR hand = LoadCursorW(nullptr, IDC_HAND);
      return hand;
    }
    case Cursor::IBeam: {
      static const HCURSOR ibeam = LoadCursorW(nullptr, IDC_IBEAM);
      return ibeam;
    }
    case Cursor::Arrow: break;
  }
  static const HCURSOR arrow = LoadCursorW(nullptr, IDC_ARROW);
  return arrow;
}

}  // namespace

void Control::SetCursorFor(const SceneItem* hit) {
  // Set on every message, even when it is the one set last: the thread's cursor is shared, and
  // the container reads it back right after the message, whoever changed it in between.
  SetCursor(SystemCursor(hit ? hit->element->cursor : Cursor::Arrow));
}

STDMETHODIMP Control::OnWindowMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  Record(Call(L"OnWindowMessage", static_cast<unsigned long>(msg),
              static_cast<unsigned long>(wParam), static_cast<long>(lParam)));
  if (result) *result = 0;
  common::ComPtr<IUnknown> keep(static_cast<IOleObject*>(this));
  RECT object = Intersection(ObjectRect(), m_haveRects ? m_clipRect : ObjectRect());
  POINT at{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  switch (msg) {
    case WM_MOUSEMOVE:
      m_mouse = at;
      m_haveMouse = true;
      if (!PtInRect(&object, at)) return S_FALSE;
      {
        std::vector<SceneItem> scene = Scene();
        SetCursorFor(HitTest(scene, at.x, at.y));
      }
      return S_OK;
    case WM_SETCURSOR: {
      // No position comes with it: the last mouse move decides.
      if (!m_haveMouse || !PtInRect(&object, m_mouse)) return S_FALSE;
      std::vector<SceneItem> scene = Scene();
      SetCursorFor(HitTest(scene, m_mouse.x, m_mouse.y));
      return S_OK;
    }
    case WM_LBUTTONDOWN: {
      m_mouse = at;
      m_haveMouse = true;
      m_pressed = false;
      if (!PtInRect(&object, at)) return S_FALSE;
      std::vector<SceneItem> scene = Scene();
      const SceneItem* hit = HitTest(scene, at.x, at.y);
      SetCursorFor(hit);
      // A text area that shows a variable takes the keys once clicked, as an input field.
      m_typingInto.clear();
      if (hit && hit->element->kind == ElementKind::TextArea && hit->element->text.size() > 1 &&
          hit->element->text[0] == L'$')
        m_typingInto = hit->element->text.substr(1);
      if (!hit || hit->element->kind != ElementKind::Button) return S_FALSE;
      m_pressed = true;
      m_pressedItem = *hit;
      return S_OK;
    }
    case WM_LBUTTONUP: {
      m_mouse = at;
      m_haveMouse = true;
      if (!std::exchange(m_pressed, false)) return S_FALSE;
      std::vector<SceneItem> scene = Scene();
      const SceneItem* hit = HitTest(scene, at.x, at.y);
      // A click is a press and a release on the same button; a release elsewhere cancels.
      if (!hit || hit->level != m_pressedItem.level || hit->element != m_pressedItem.element)
        return S_OK;
      m_player.RunActions(hit->level, hit->element->click);
      Commit(scene);
      return S_OK;
    }
    case WM_CHAR: {
      if (m_typingInto.empty()) return S_FALSE;
      const auto c = static_cast<wchar_t>(wParam);
      std::wstring value;
      m_player.GetVariable(m_typingInto, value);
      if (c == L'\b') {
        if (!value.empty()) value.pop_back();
      } else if (c >= L' ' && value.size() < 256) {
        value.push_back(c);
      } else {
        return S_FALSE;
      }
      std::vector<SceneItem> scene = Scene();
      m_player.SetVariable(m_typingInto, value);
      Commit(scene);
      return S_OK;
    }
    case WM_KILLFOCUS: m_typingInto.clear(); return S_OK;
    default: return S_FALSE;
  }
}

STDMETHODIMP Control::GetDropTarget(IDropTarget** target) {
  if (target) *target = nullptr;
  return E_NOTIMPL;
}

// --- IViewObjectEx ----------------------------------------------------------------------

STDMETHODIMP Control::Draw(DWORD aspect, LONG lindex, void*, DVTARGETDEVICE*, HDC, HDC dc,
                           LPCRECTL bounds, LPCRECTL, WINBOOL(STDMETHODCALLTYPE*)(ULONG_PTR),
                           ULONG_PTR) {
  if (lindex != -1) return DV_E_LINDEX;
  if (aspect != DVASPECT_CONTENT && aspect != DVASPECT_OPAQUE && aspect != DVASPECT_TRANSPARENT)
    return DV_E_DVASPECT;
  if (!dc) return E_INVALIDARG;
  RECT object, area;
  if (!DrawRects(dc, bounds, &object, &area)) return E_INVALIDARG;
  if (IsRectEmpty(&area)) return S_OK;
  // Only a transparent window mode leaves the background out, and only when the container
  // asks for a transparent drawing.
  CanvasContent content;
  content.transparent = aspect == DVASPECT_TRANSPARENT && TransparentMode();
  content.background = Background();
  Placement placement = Layout(object);
  content.scaleY = placement.sy;
  content.scene = BuildScene(m_player, placement);
  content.valid = true;
  Canvas* canvas = CanvasFor(area);
  if (!canvas) return E_OUTOFMEMORY;
  if (!EqualRect(&canvas->area(), &area) || !m_canvasContent.SamePicture(content))
    Paint(*canvas, area, std::move(content));
  return Present(dc, *canvas, area);
}

bool Control::DrawRects(HDC dc, LPCRECTL bounds, RECT* object, RECT* area) const {
  // While in-place active the movie is laid out in the object rectangle, whatever bounds the
  // container passes; the bounds then only limit where pixels go. Otherwise the bounds are
  // the object's rectangle.
  if (m_inPlaceSite && m_haveRects)
    *object = m_posRect;
  else if (bounds)
    *object = RECT{bounds->left, bounds->top, bounds->right, bounds->bottom};
  else
    return false;
  *area = *object;
  if (bounds)
    *area = Intersection(*area, RECT{bounds->left, bounds->top, bounds->right, bounds->bottom});
  RECT clipBox{};
  int clip = GetClipBox(dc, &clipBox);
  if (clip == NULLREGION) {
    *area = RECT{};  // nothing of it can be seen
    return true;
  }
  if (clip != ERROR) *area = Intersection(*area, clipBox);
  return true;
}

Canvas* Control::CanvasFor(const RECT& area) {
  const int w = area.right - area.left, h = area.bottom - area.top;
  if (!m_canvas || m_canvas->width() != w || m_canvas->height() != h) {
    m_canvasContent = CanvasContent{};
    // A bitmap is kept for every area that fits it, and a new one is as large as any area so
    // far: a dirty rectangle that changes size every frame (a shape that grows or slides in)
    // would otherwise make and free a bitmap per draw, each one fresh memory to fault in and
    // zero, which measured most of a service's time with 32 views.
    if (!m_canvas || !m_canvas->Reshape(area)) {
      const SIZE room = m_canvas ? m_canvas->room() : SIZE{};
      m_canvas.reset();  // the old bitmap goes before the new one is made
      m_canvas = std::make_unique<Canvas>(area, room);
    }
  }
  if (!m_canvas->valid()) {
    m_canvas.reset();
    return nullptr;
  }
  return m_canvas.get();
}

void Control::Paint(Canvas& canvas, const RECT& area, CanvasContent content) {
  m_canvasContent = CanvasContent{};  // until the new picture is complete
  canvas.MoveTo(area.left, area.top);
  if (content.transparent)
    canvas.Clear();
  else
    canvas.Fill(content.background);
  for (const SceneItem& item : content.scene) {
    canvas.Draw(item, content.scaleY);
    RECT drawn{};
    UnionRect(&drawn, &content.drawn, &item.rect);
    content.drawn = drawn;
  }
  content.drawn = Intersection(content.drawn, area);
  GdiFlush();
  m_canvasContent = std::move(content);
}

HRESULT Control::Present(HDC dc, Canvas& canvas, const RECT& area) const {
  BOOL ok;
  if (m_canvasContent.transparent) {
    // Blending a transparent pixel leaves the destination as it is, so only the part where
    // items are is blended. AlphaBlend is the slowest step of a draw, so a DIB section target
    // is blended into directly, with the same result.
    const RECT& drawn = m_canvasContent.drawn;
    if (IsRectEmpty(&drawn)) return S_OK;
    const int dw = drawn.right - drawn.left, dh = drawn.bottom - drawn.top;
    const uint32_t* from =
        canvas.bits() + size_t(drawn.top - area.top) * canvas.stride() + (drawn.left - area.left);
    if (BlendIntoDibSection(dc, drawn, from, canvas.stride())) return S_OK;
    BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    ok = AlphaBlend(dc, drawn.left, drawn.top, dw, dh, canvas.dc(), drawn.left - area.left,
                    drawn.top - area.top, dw, dh, blend);
  } else {
    const int w = area.right - area.left, h = area.bottom - area.top;
    ok = BitBlt(dc, area.left, area.top, w, h, canvas.dc(), 0, 0, SRCCOPY);
  }
  return ok ? S_OK : E_FAIL;
}

bool Control::CanvasContent::SamePicture(const CanvasContent& other) const {
  if (!valid || !other.valid || transparent != other.transparent ||
      !(background == other.background) || scaleY != other.scaleY ||
      scene.size() != other.scene.size())
    return false;
  for (size_t i = 0; i < scene.size(); ++i) {
    const SceneItem &a = scene[i], &b = other.scene[i];
    if (a.level != b.level || a.index != b.index || a.element != b.element || a.movie != b.movie ||
        !EqualRect(&a.rect, &b.rect) || a.text != b.text)
      return false;
  }
  return true;
}

STDMETHODIMP Control::GetColorSet(DWORD, LONG, void*, DVTARGETDEVICE*, HDC, LOGPALETTE** colorSet) {
  if (colorSet) *colorSet = nullptr;
  return S_FALSE;  // no palette
}
STDMETHODIMP Control::Freeze(DWORD, LONG, void*, DWORD* freeze) {
  if (freeze) *freeze = 0;
  return E_NOTIMPL;
}
STDMETHODIMP Control::Unfreeze(DWORD) { return E_NOTIMPL; }

STDMETHODIMP Control::SetAdvise(DWORD aspects, DWORD advf, IAdviseSink* sink) {
  m_viewAspects = aspects;
  m_viewAdvf = advf;
  m_viewSink = common::ComPtr<IAdviseSink>(sink);
  return S_OK;
}

STDMETHODIMP Control::GetAdvise(DWORD* aspects, DWORD* advf, IAdviseSink** sink) {
  if (aspects) *aspects = m_viewAspects;
  if (advf) *advf = m_viewAdvf;
  if (sink) m_viewSink.copy_to(sink);
  return S_OK;
}

STDMETHODIMP Control::GetExtent(DWORD aspect, LONG, DVTARGETDEVICE*, LPSIZEL size) {
  if (!size) return E_POINTER;
  if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  *size = m_extent;
  return S_OK;
}

STDMETHODIMP Control::GetRect(DWORD aspect, LPRECTL rect) {
  if (!rect) return E_POINTER;
  if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  RECT r = ObjectRect();
  *rect = RECTL{r.left, r.top, r.right, r.bottom};
  return S_OK;
}

STDMETHODIMP Control::GetViewStatus(DWORD* status) {
  if (!status) return E_POINTER;
  *status = VIEWSTATUS_DVASPECTOPAQUE | VIEWSTATUS_DVASPECTTRANSPARENT;
  if (!TransparentMode()) *status |= VIEWSTATUS_OPAQUE | VIEWSTATUS_SOLIDBKGND;
  return S_OK;
}

STDMETHODIMP Control::QueryHitPoint(DWORD aspect, LPCRECT bounds, POINT location, LONG,
                                    DWORD* hitResult) {
  if (!hitResult) return E_POINTER;
  *hitResult = HITRESULT_OUTSIDE;
  if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  if (!bounds) return E_INVALIDARG;
  if (!PtInRect(bounds, location)) return S_OK;
  if (!TransparentMode()) {
    *hitResult = HITRESULT_HIT;
    return S_OK;
  }
  // Transparent: only what is drawn is hit.
  Placement placement = Layout(*bounds);
  for (const SceneItem& item : BuildScene(m_player, placement))
    if (PtInRect(&item.rect, location)) *hitResult = HITRESULT_HIT;
  return S_OK;
}

STDMETHODIMP Control::QueryHitRect(DWORD aspect, LPCRECT bounds, LPCRECT location, LONG,
                                   DWORD* hitResult) {
  if (!hitResult) return E_POINTER;
  *hitResult = HITRESULT_OUTSIDE;
  if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  if (!bounds || !location) return E_INVALIDARG;
  RECT r{};
  if (IntersectRect(&r, bounds, location)) *hitResult = HITRESULT_HIT;
  return S_OK;
}

STDMETHODIMP Control::GetNaturalExtent(DWORD, LONG, DVTARGETDEVICE*, HDC, DVEXTENTINFO*, LPSIZEL) {
  return E_NOTIMPL;
}

// --- IProvideClassInfo2, IConnectionPointContainer --------------------------------------

STDMETHODIMP Control::GetClassInfo(ITypeInfo** info) {
  if (info) *info = nullptr;
  return E_NOTIMPL;  // no type library
}

STDMETHODIMP Control::GetGUID(DWORD kind, GUID* guid) {
  if (!guid) return E_POINTER;
  if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) {
    *guid = GUID_NULL;
    return E_INVALIDARG;
  }
  *guid = DIID_ShockwaveFlashEvents;
  return S_OK;
}

STDMETHODIMP Control::EnumConnectionPoints(IEnumConnectionPoints** points) {
  if (points) *points = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP Control::FindConnectionPoint(REFIID riid, IConnectionPoint** point) {
  if (!point) return E_POINTER;
  *point = nullptr;
  if (!IsEqualIID(riid, DIID_ShockwaveFlashEvents)) return CONNECT_E_NOCONNECTION;
  *point = &m_events;
  m_events.AddRef();
  return S_OK;
}

// --- Layout, invalidation, clock, events ------------------------------------------------

RECT Control::ObjectRect() const {
  if (m_haveRects) return m_posRect;
  return RECT{0, 0, HimetricToPixels(m_extent.cx), HimetricToPixels(m_extent.cy)};
}

Placement Control::Layout(const RECT& object) const {
  // Every level shares the stage of the lowest level's movie, as levels do.
  const auto& layers = m_player.layers();
  int w = kDefaultWidth, h = kDefaultHeight;
  if (!layers.empty()) {
    w = layers.begin()->second.movie->width;
    h = layers.begin()->second.movie->height;
  }
  return PlaceStage(object, w, h, m_scale, m_align);
}

std::vector<SceneItem> Control::Scene() const { return BuildScene(m_player, Layout(ObjectRect())); }

Color Control::Background() const {
  if (m_backgroundOverride >= 0)
    return Color{uint8_t(m_backgroundOverride >> 16), uint8_t(m_backgroundOverride >> 8),
                 uint8_t(m_backgroundOverride)};
  if (const Layer* root = m_player.Find(0)) return root->movie->background;
  return Color{255, 255, 255};
}

bool Control::TransparentMode() const { return m_wmode == L"transparent"; }

void Control::Commit(const std::vector<SceneItem>& before, bool everything) {
  common::ComPtr<IUnknown> keep(static_cast<IOleObject*>(this));
  if (everything)
    InvalidateAll();
  else
    InvalidateAreas(ChangedAreas(before, Scene(),
                                 m_haveRects ? Intersection(m_posRect, m_clipRect) : ObjectRect()));
  UpdateClock();
  FireEffects();
}

void Control::InvalidateAll() {
  latency_probe::Invalidated(m_player);
  if (common::ComPtr<IOleInPlaceSiteWindowless> site = m_inPlaceSite) {
    m_fullPending = false;  // this is that repaint
    ++m_invalidRects;
    site->InvalidateRect(nullptr, FALSE);
  } else if (common::ComPtr<IAdviseSink> sink = m_viewSink) {
    sink->OnViewChange(DVASPECT_CONTENT, -1);
  }
}

void Control::InvalidateAreas(const std::vector<RECT>& areas) {
  if (areas.empty()) return;
  latency_probe::Invalidated(m_player);
  common::ComPtr<IOleInPlaceSiteWindowless> site = m_inPlaceSite;
  if (!site) {
    if (common::ComPtr<IAdviseSink> sink = m_viewSink) sink->OnViewChange(DVASPECT_CONTENT, -1);
    return;
  }
  if (areas.size() == 1) {
    ++m_invalidRects;
    site->InvalidateRect(&areas[0], FALSE);
    return;
  }
  // Separate areas go as one region, so that the container can see what really changed.
  common::UniqueGdiObject region(CreateRectRgnIndirect(&areas[0]));
  if (!region) return;
  for (size_t i = 1; i < areas.size(); ++i) {
    common::UniqueGdiObject part(CreateRectRgnIndirect(&areas[i]));
    if (part) CombineRgn(HRGN(region.get()), HRGN(region.get()), HRGN(part.get()), RGN_OR);
  }
  ++m_invalidRegions;
  site->InvalidateRgn(HRGN(region.get()), FALSE);
}

void Control::UpdateClock() {
  bool playing = false;
  int fps = 0;
  for (const auto& [level, layer] : m_player.layers()) {
    if (fps == 0) fps = layer.movie->fps;
    if (layer.playing && layer.movie->frames > 1) playing = true;
  }
  if (m_inPlaceSite && (playing || m_fullPending))
    m_ticker.Start(UINT(1000 / (fps > 0 ? fps : 25)), &m_answers);
  else
    m_ticker.Stop(&m_answers);
}

void Control::OnTick() {
  common::ComPtr<IUnknown> keep(static_cast<IOleObject*>(this));
  ++m_ticks;
  std::vector<SceneItem> before = Scene();
  bool everything = std::exchange(m_fullPending, false);
  m_player.Tick();
  Commit(before, everything);
}

void Control::FireEffects() {
  unsigned generation = m_generation;
  for (std::vector<Effect> effects = m_player.TakeEffects(); !effects.empty();
       effects = m_player.TakeEffects()) {
    for (const Effect& e : effects) {
      // A sink that loaded another movie ends what the old one still had to say.
      if (m_generation != generation) return;
      if (e.kind == Effect::Kind::FsCommand)
        FireFsCommand(e.first, e.second);
      else
        FireFlashCall(e.first);
    }
  }
}

void Control::FireFsCommand(const std::wstring& command, const std::wstring& args) {
  common::UniqueBstr commandText(SysAllocStringLen(command.data(), UINT(command.size())));
  common::UniqueBstr argsText(SysAllocStringLen(args.data(), UINT(args.size())));
  VARIANT v[2];
  v[0].vt = VT_BSTR;
  v[0].bstrVal = argsText.get();
  v[1].vt = VT_BSTR;
  v[1].bstrVal = commandText.get();
  m_events.Fire(DISPID_FLASH_FSCOMMAND, v, 2);
}

void Control::FireFlashCall(const std::wstring& request) {
  common::UniqueBstr text(SysAllocStringLen(request.data(), UINT(request.size())));
  VARIANT v;
  v.vt = VT_BSTR;
  v.bstrVal = text.get();
  m_events.Fire(DISPID_FLASH_FLASHCALL, &v, 1);
}

void Control::FireLong(DISPID id, long value) {
  VARIANT v;
  v.vt = VT_I4;
  v.lVal = value;
  m_events.Fire(id, &v, 1);
}

// --- Loading ----------------------------------------------------------------------------

HRESULT Control::LoadInto(int level, const wchar_t* url) {
  common::ComPtr<IUnknown> keep(static_cast<IOleObject*>(this));
  m_player.TakeEffects();  // whatever the old movie still had queued is void now
  ++m_generation;
  if (!url || !*url) {
    // An empty location unloads the level; unloading level 0 unloads everything.
    if (level == 0) {
      m_player.UnloadAll();
      m_loadError.clear();
    } else {
      m_player.Unload(level);
    }
    InvalidateAll();
    UpdateClock();
    if (level == 0) SetReadyState(0);
    return S_OK;
  }
  std::wstring path, reason;
  HRESULT hr = ResolveMovieUrl(url, path, reason);
  if (FAILED(hr)) {
    LoadFailed(level, hr, reason);
    return hr;
  }
  ParseResult parsed = LoadMovieFile(path);
  if (!parsed.movie) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    hr = attributes == INVALID_FILE_ATTRIBUTES ? HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) : E_FAIL;
    LoadFailed(level, hr, parsed.error);
    return hr;
  }
  m_loadError.clear();
  unsigned generation = m_generation;
  m_player.Load(level, parsed.movie, url,
                level == 0 ? ParseFlashVars(m_flashVars)
                           : std::vector<std::pair<std::wstring, std::wstring>>{});
  InvalidateAll();
  UpdateClock();
  if (level == 0) {
    FireLong(DISPID_FLASH_PROGRESS, 100);
    if (m_generation != generation) return S_OK;
    SetReadyState(4);
    if (m_generation != generation) return S_OK;
  }
  FireEffects();
  return S_OK;
}

void Control::LoadFailed(int level, HRESULT, const std::wstring& reason) {
  m_loadError = reason;
  // Nothing of a movie that failed is shown, and nothing of the movie it was to replace.
  if (level == 0)
    m_player.UnloadAll();
  else
    m_player.Unload(level);
  InvalidateAll();
  UpdateClock();
  unsigned generation = m_generation;
  if (level == 0) SetReadyState(0);
  if (m_generation == generation) FireFsCommand(L"error", reason);
}

void Control::SetReadyState(long state) {
  // Every completed load says so, also when the previous movie was complete too.
  if (state == m_readyState && state != 4) return;
  m_readyState = state;
  FireLong(DISPID_FLASH_READYSTATECHANGE, state);
}

int Control::TargetLevel(const wchar_t* target) const {
  std::wstring t = target ? target : L"";
  if (t.empty() || t == L"/" || t == L"_root" || t == L"_level0") return 0;
  const std::wstring prefix = L"_level";
  if (t.compare(0, prefix.size(), prefix) != 0 || t.size() == prefix.size() ||
      t.size() > prefix.size() + 4)
    return -1;
  int level = 0;
  for (size_t i = prefix.size(); i < t.size(); ++i) {
    if (t[i] < L'0' || t[i] > L'9') return -1;
    level = level * 10 + (t[i] - L'0');
  }
  return level;
}

Layer* Control::Target(const wchar_t* target) {
  int level = TargetLevel(target);
  return level < 0 ? nullptr : m_player.Find(level);
}

// --- IStandinProbe ----------------------------------------------------------------------

STDMETHODIMP Control::GetCalls(BSTR* calls) { return ReturnString(m_calls.Joined(), calls); }
STDMETHODIMP Control::GetSiteAnswers(BSTR* answers) {
  return ReturnString(m_answers.Joined(), answers);
}
STDMETHODIMP Control::ClearLogs() {
  m_calls.Clear();
  m_answers.Clear();
  return S_OK;
}
STDMETHODIMP Control::GetTimerSource(long* source, long* intervalMs) {
  if (!source || !intervalMs) return E_POINTER;
  *source = m_ticker.source();
  *intervalMs = long(m_ticker.interval());
  return S_OK;
}
STDMETHODIMP Control::GetLevelFrame(long level, long* frame) {
  if (!frame) return E_POINTER;
  *frame = -1;
  const Layer* layer = m_player.Find(int(level));
  if (!layer) return E_INVALIDARG;
  *frame = layer->frame;
  return S_OK;
}
STDMETHODIMP Control::ForceTick() {
  OnTick();
  return S_OK;
}
STDMETHODIMP Control::GetTickCount(long* ticks) {
  if (!ticks) return E_POINTER;
  *ticks = m_ticks;
  return S_OK;
}
STDMETHODIMP Control::GetLoadError(BSTR* error) { return ReturnString(m_loadError, error); }
STDMETHODIMP Control::GetStageRect(RECT* rect) {
  if (!rect) return E_POINTER;
  const auto& layers = m_player.layers();
  int w = kDefaultWidth, h = kDefaultHeight;
  if (!layers.empty()) {
    w = layers.begin()->second.movie->width;
    h = layers.begin()->second.movie->height;
  }
  *rect = Layout(ObjectRect()).Map(0, 0, w, h);
  return S_OK;
}
STDMETHODIMP Control::GetSinkCount(long* count) {
  if (!count) return E_POINTER;
  *count = long(m_events.size());
  return S_OK;
}
STDMETHODIMP Control::GetInvalidateCounts(long* rects, long* regions) {
  if (!rects || !regions) return E_POINTER;
  *rects = m_invalidRects;
  *regions = m_invalidRegions;
  return S_OK;
}

}  // namespace standin
