/*
 * Plays the host of a control for the tests. A build's DLL is loaded and asked for an object
 * directly, and the site, frame, timer and event sink here answer the calls that the control makes
 * while recording them for the test to check. The timer runs only when a test fires it, and that
 * reaches the control only between its Advise and Unadvise. Objects handed to the control carry a
 * reference of their own, while the site keeps a second one on the latest timer. An off-screen
 * surface and message pumping helpers cover drawing and waiting.
 */
#include "standin/test_site.h"

#include <oleauto.h>

#include <map>
#include <sstream>

#include "support/dib.h"

namespace standin_test {

// Characters outside ASCII become a question mark, so the result has one char for each wide one
// and lengths still agree.
std::string Narrow(const std::wstring& text) {
  std::string s;
  for (wchar_t c : text) s += c < 128 ? char(c) : '?';
  return s;
}

std::wstring SamplePath(const wchar_t* name) {
  return std::wstring(kStandinSamplesDir) + L"\\" + name;
}

std::wstring BuildPath(const StandinBuild& build) {
  return std::wstring(kStandinBinDir) + L"\\" + build.path;
}

// Falls back to the first build in the table when no version matches, so the table must not be
// empty.
const StandinBuild& DefaultBuild() {
  for (const StandinBuild& b : kStandinBuilds)
    if (std::wstring(b.version) == kStandinDefaultVersion) return b;
  return kStandinBuilds[0];
}

HMODULE LoadBuild(const StandinBuild& build) {
  // Kept loaded for the whole run: controls of a build may outlive a test's locals.
  static std::map<std::wstring, HMODULE> loaded;
  std::wstring path = BuildPath(build);
  auto it = loaded.find(path);
  if (it != loaded.end()) return it->second;
  HMODULE module = LoadLibraryW(path.c_str());
  // A failed load is stored as well, so the same path is not tried again and gives null each time.
  loaded[path] = module;
  return module;
}

// Goes through the DLL's own class factory, so the control needs no registration. When the DLL,
// its entry point or the factory can't be had, the pointer comes back empty and the caller has to
// check it.
common::ComPtr<IOleObject> CreateControl(const StandinBuild& build) {
  common::ComPtr<IOleObject> object;
  HMODULE module = LoadBuild(build);
  if (!module) return object;
  using GetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
  auto get = reinterpret_cast<GetClassObject>(
      reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
  if (!get) return object;
  common::ComPtr<IClassFactory> factory;
  if (FAILED(get(CLSID_ShockwaveFlash, IID_IClassFactory, factory.put_void()))) return object;
  factory->CreateInstance(nullptr, IID_IOleObject, object.put_void());
  return object;
}

// --- TestTimer --------------------------------------------------------------------------

TestTimer::~TestTimer() {
  if (sink) sink->Release();
}

STDMETHODIMP TestTimer::QueryInterface(REFIID riid, void** ppv) {
  *ppv = nullptr;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ITimer)) {
    *ppv = static_cast<ITimer*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) TestTimer::Release() {
  // The count is kept in a local, because the member is gone once the object has deleted itself.
  LONG n = InterlockedDecrement(&refs);
  if (n == 0) delete this;
  return n;
}

STDMETHODIMP TestTimer::Advise(VARIANT vtimeMin, VARIANT vtimeMax, VARIANT vtimeInterval,
                               DWORD dwFlags, ITimerSink* pTimerSink, DWORD* pdwCookie) {
  if (!pdwCookie) return E_INVALIDARG;
  // Cookies count up from 100: the first call gets 100, the second 101. The list only grows here,
  // so a cookie does not come back after an Unadvise.
  DWORD cookie = DWORD(advises.size() + 100);
  advises.push_back({vtimeMin.vt, vtimeMax.vt, vtimeInterval.vt, vtimeMin.ulVal, vtimeMax.ulVal,
                     vtimeInterval.ulVal, dwFlags, cookie});
  // The new sink gets its reference before the old one loses its own, so passing the same sink
  // again can't destroy it in between. One sink is held at a time, and a later call replaces it.
  if (pTimerSink) pTimerSink->AddRef();
  if (sink) sink->Release();
  sink = pTimerSink;
  *pdwCookie = cookie;
  return S_OK;
}

STDMETHODIMP TestTimer::Unadvise(DWORD dwCookie) {
  unadvises.push_back(dwCookie);
  if (ITimerSink* s = sink) {
    // Cleared before the release, so that code running during the release finds no sink here.
    sink = nullptr;
    s->Release();
  }
  return S_OK;
}

bool TestTimer::Fire() {
  if (!sink) return false;
  ITimerSink* s = sink;
  // The control may call Unadvise from within OnTimer, which drops the timer's reference. This one
  // keeps the sink alive until the call has returned.
  s->AddRef();
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = 0;
  s->OnTimer(v);
  s->Release();
  return true;
}

// --- TestFrame --------------------------------------------------------------------------

STDMETHODIMP TestFrame::QueryInterface(REFIID riid, void** ppv) {
  *ppv = nullptr;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IOleWindow) ||
      IsEqualIID(riid, IID_IOleInPlaceUIWindow) || IsEqualIID(riid, IID_IOleInPlaceFrame)) {
    *ppv = static_cast<IOleInPlaceFrame*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

// --- TestSite ---------------------------------------------------------------------------

TestSite::TestSite() = default;

TestSite::~TestSite() {
  if (timer) timer->Release();
}

// Counts the calls that start with the text, so "OnInPlaceActivate" also counts
// "OnInPlaceActivateEx(0)". Add the opening bracket to count only the latter.
int TestSite::Count(const std::string& prefix) const {
  int n = 0;
  for (const std::string& c : calls) n += c.rfind(prefix, 0) == 0;
  return n;
}

// Gives the place of the first matching call or -1. Comparing two places shows which call came
// first.
int TestSite::IndexOf(const std::string& prefix) const {
  for (size_t i = 0; i < calls.size(); ++i)
    if (calls[i].rfind(prefix, 0) == 0) return int(i);
  return -1;
}

STDMETHODIMP TestSite::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // The flags decide which interfaces the site admits to, so a test can play a host without
  // windowless support or without services.
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IOleClientSite)) {
    *ppv = static_cast<IOleClientSite*>(this);
  } else if (windowless &&
             (IsEqualIID(riid, IID_IOleWindow) || IsEqualIID(riid, IID_IOleInPlaceSite) ||
              IsEqualIID(riid, IID_IOleInPlaceSiteEx) ||
              IsEqualIID(riid, IID_IOleInPlaceSiteWindowless))) {
    *ppv = static_cast<IOleInPlaceSiteWindowless*>(this);
  } else if (serviceProvider && IsEqualIID(riid, IID_IServiceProvider)) {
    *ppv = static_cast<IServiceProvider*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

STDMETHODIMP TestSite::GetMoniker(DWORD, DWORD, IMoniker** m) {
  if (m) *m = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP TestSite::GetContainer(IOleContainer** c) {
  if (c) *c = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP TestSite::GetWindow(HWND* hwnd) {
  // Logs the call and fails without writing a handle, as this site has no window to offer.
  calls.push_back("GetWindow");
  return E_FAIL;
}

STDMETHODIMP TestSite::CanInPlaceActivate() {
  calls.push_back("CanInPlaceActivate");
  return canInPlaceActivate;
}

STDMETHODIMP TestSite::OnInPlaceActivate() {
  calls.push_back("OnInPlaceActivate");
  return S_OK;
}

STDMETHODIMP TestSite::GetWindowContext(IOleInPlaceFrame** ppFrame, IOleInPlaceUIWindow** ppDoc,
                                        LPRECT lprcPosRect, LPRECT lprcClipRect,
                                        LPOLEINPLACEFRAMEINFO lpFrameInfo) {
  calls.push_back("GetWindowContext");
  *ppFrame = nullptr;
  *ppDoc = nullptr;
  if (handOutFrame) {
    // The frame goes out through two pointers, and the receiver releases each, so each needs its
    // own reference.
    frame.AddRef();
    *ppFrame = &frame;
    frame.AddRef();
    *ppDoc = &frame;
  }
  *lprcPosRect = rect;
  *lprcClipRect = rect;
  lpFrameInfo->fMDIApp = FALSE;
  lpFrameInfo->hwndFrame = nullptr;
  lpFrameInfo->haccel = nullptr;
  lpFrameInfo->cAccelEntries = 0;
  return S_OK;
}

STDMETHODIMP TestSite::OnInPlaceDeactivate() {
  calls.push_back("OnInPlaceDeactivate");
  return S_OK;
}

STDMETHODIMP TestSite::OnInPlaceActivateEx(BOOL* pfNoRedraw, DWORD dwFlags) {
  calls.push_back("OnInPlaceActivateEx(" + std::to_string(dwFlags) + ")");
  return onInPlaceActivateEx;
}

STDMETHODIMP TestSite::OnInPlaceDeactivateEx(BOOL fNoRedraw) {
  calls.push_back("OnInPlaceDeactivateEx(" + std::to_string(fNoRedraw) + ")");
  return S_OK;
}

STDMETHODIMP TestSite::CanWindowlessActivate() {
  calls.push_back("CanWindowlessActivate");
  return canWindowlessActivate;
}

STDMETHODIMP TestSite::InvalidateRect(LPCRECT pRect, BOOL) {
  std::ostringstream s;
  s << "InvalidateRect(";
  if (pRect)
    s << pRect->left << "," << pRect->top << "," << pRect->right << "," << pRect->bottom;
  else
    s << "null";
  s << ")";
  calls.push_back(s.str());
  // A null rectangle, which means the whole object, is stored as an empty optional, so it stays
  // distinct from an empty rectangle.
  invalidations.push_back({false, pRect ? std::optional<RECT>(*pRect) : std::nullopt, 1});
  // Runs after the call is recorded, so the callback already finds it in the lists.
  if (onInvalidate) onInvalidate();
  return S_OK;
}

STDMETHODIMP TestSite::InvalidateRgn(HRGN hRGN, BOOL) {
  RECT box{};
  GetRgnBox(hRGN, &box);
  DWORD rects = 0;
  // The first call asks for the size and the second fetches the data, whose header holds the
  // number of rectangles. If either fails, the count stays 0.
  DWORD size = GetRegionData(hRGN, 0, nullptr);
  if (size) {
    std::vector<BYTE> data(size);
    if (GetRegionData(hRGN, size, reinterpret_cast<RGNDATA*>(data.data())))
      rects = reinterpret_cast<RGNDATA*>(data.data())->rdh.nCount;
  }
  std::ostringstream s;
  s << "InvalidateRgn(" << box.left << "," << box.top << "," << box.right << "," << box.bottom
    << ")";
  calls.push_back(s.str());
  invalidations.push_back({true, box, rects});
  if (onInvalidate) onInvalidate();
  return S_OK;
}

STDMETHODIMP TestSite::QueryService(REFGUID, REFIID riid, void** ppv) {
  calls.push_back("QueryService");
  *ppv = nullptr;
  // The service's own id is not looked at. The flag and the requested interface decide the answer.
  if (!timerService) return E_NOTIMPL;
  if (!IsEqualIID(riid, IID_ITimerService)) return E_NOINTERFACE;
  *ppv = static_cast<ITimerService*>(this);
  AddRef();
  return S_OK;
}

STDMETHODIMP TestSite::CreateTimer(ITimer*, ITimer** ppNewTimer) {
  calls.push_back("CreateTimer");
  auto* t = new TestTimer;
  t->AddRef();  // the site's own, to watch it
  // Drops the watch on an earlier timer, which lives on for as long as the control holds it.
  if (timer) timer->Release();
  timer = t;
  ++timersCreated;
  t->AddRef();
  *ppNewTimer = t;
  return S_OK;
}

// --- TestSink ---------------------------------------------------------------------------

STDMETHODIMP TestSink::QueryInterface(REFIID riid, void** ppv) {
  *ppv = nullptr;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) ||
      (!refuseEventsIid && IsEqualIID(riid, DIID_ShockwaveFlashEvents))) {
    *ppv = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

STDMETHODIMP TestSink::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*,
                              EXCEPINFO*, UINT*) {
  Event e;
  e.id = id;
  // COM passes arguments last first, so walking backwards restores the order in which they are
  // written: with two arguments, the first is at index 1.
  for (UINT i = params ? params->cArgs : 0; i-- > 0;) {
    const VARIANT& v = params->rgvarg[i];
    if (v.vt == VT_BSTR)
      e.args.push_back(v.bstrVal ? v.bstrVal : L"");
    else if (v.vt == VT_I4)
      e.args.push_back(std::to_wstring(v.lVal));
    else
      e.args.push_back(L"?");
  }
  // The types keep COM's reversed order, unlike the arguments: with two arguments, the type at
  // index 0 belongs to the second.
  for (UINT i = 0; params && i < params->cArgs; ++i) e.types.push_back(params->rgvarg[i].vt);
  events.push_back(e);
  if (onEvent) onEvent(e);
  return S_OK;
}

// Gives each command with its argument as "command|argument", in order of arrival.
std::vector<std::wstring> TestSink::FsCommands() const {
  std::vector<std::wstring> out;
  for (const Event& e : events)
    if (e.id == DISPID_FLASH_FSCOMMAND && e.args.size() == 2)
      out.push_back(e.args[0] + L"|" + e.args[1]);
  return out;
}

std::vector<std::wstring> TestSink::FlashCalls() const {
  std::vector<std::wstring> out;
  for (const Event& e : events)
    if (e.id == DISPID_FLASH_FLASHCALL && e.args.size() == 1) out.push_back(e.args[0]);
  return out;
}

// --- Surface ----------------------------------------------------------------------------

Surface::Surface(int width, int height, COLORREF fill) : m_width(width), m_height(height) {
  void* bits = nullptr;
  m_bitmap = testing_support::CreateTopDownDib32(width, height, &bits);
  m_bits = static_cast<BYTE*>(bits);
  m_dc = CreateCompatibleDC(nullptr);
  m_old = SelectObject(m_dc, m_bitmap);
  Fill(fill);
}

Surface::~Surface() {
  // A bitmap can't be deleted while it is selected, so the DC's first bitmap goes back in before
  // both are deleted.
  SelectObject(m_dc, m_old);
  DeleteDC(m_dc);
  DeleteObject(m_bitmap);
}

void Surface::Fill(COLORREF color) {
  for (int i = 0; i < m_width * m_height; ++i) {
    m_bits[i * 4 + 0] = GetBValue(color);
    m_bits[i * 4 + 1] = GetGValue(color);
    m_bits[i * 4 + 2] = GetRValue(color);
    // The fourth byte starts at 0, so a test can see whether drawing wrote to it.
    m_bits[i * 4 + 3] = 0;
  }
}

Surface::Pixel Surface::At(int x, int y) const {
  // Drawing that GDI still holds back has to reach the memory before it is read directly.
  GdiFlush();
  const BYTE* p = m_bits + (size_t(y) * m_width + x) * 4;
  return Pixel{p[0], p[1], p[2], p[3]};
}

// --- Messages ---------------------------------------------------------------------------

bool PumpUntil(const std::function<bool()>& done, DWORD deadlineMs) {
  DWORD start = ::GetTickCount();
  while (!done()) {
    // The unsigned difference stays right when the tick count wraps around to zero.
    if (::GetTickCount() - start > deadlineMs) return false;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    // Wakes for a message or after 5 ms at the latest, so a condition that no message announces is
    // still checked again soon.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
  }
  return true;
}

void PumpFor(DWORD ms) {
  DWORD start = ::GetTickCount();
  // The deadline lies a second beyond the wait, so the elapsed time normally ends the loop.
  PumpUntil([&] { return ::GetTickCount() - start >= ms; }, ms + 1000);
}

std::vector<std::string> Lines(BSTR text) {
  std::vector<std::string> lines;
  std::string all = Narrow(text ? text : L"");
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    // A last line without a newline still counts, and a newline at the end adds no empty line:
    // "a\nb\n" gives two lines. An empty line in the middle is kept.
    if (end == std::string::npos) end = all.size();
    lines.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace standin_test
