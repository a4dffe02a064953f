/*
 * Plays the part of an ActiveX control and keeps a text log of what is asked of it. Methods of
 * interest format their arguments and pass through Record, which stores the line and then lets the
 * test react through onCall; many of the others just answer E_NOTIMPL. GetGUID,
 * FindConnectionPoint and Advise all work from eventsIid, and Advise stores the sink that Fire
 * later calls. The client site and the sink are counted references, and the object deletes itself
 * when its own count returns to zero.
 */
#include "support/fake_control.h"

#include <oleauto.h>
#include <olectl.h>

#include <sstream>

namespace fake {

// Reads up to the first null character, so a BSTR with an embedded null is cut there. Quotes
// inside the text are not escaped.
std::string Narrow(const wchar_t* text) {
  if (!text) return "null";
  std::string s = "\"";
  for (; *text; ++text) s += *text < 128 ? static_cast<char>(*text) : '?';
  return s + "\"";
}

FakeControl::FakeControl() = default;

// Drops whatever site or sink is still held, so a test that skips Close or Unadvise does not leak
// them.
FakeControl::~FakeControl() {
  if (site) site->Release();
  if (sink) sink->Release();
}

void FakeControl::Record(std::string call) {
  calls.push_back(call);
  // The hook gets the local string, not the element in calls: it may call back into the control,
  // and a nested Record can reallocate the vector. Nested calls are logged after the one that set
  // them off.
  if (onCall) onCall(call);
}

bool FakeControl::Called(const std::string& prefix) const { return IndexOf(prefix) >= 0; }

// The index gives a call's place in the log, so comparing two of them checks the order of calls.
// The match is anchored at the start: "Play" does not find "TPlay(...)", while "put_S" finds both
// put_SAlign and put_Scale.
int FakeControl::IndexOf(const std::string& prefix) const {
  for (size_t i = 0; i < calls.size(); ++i)
    if (calls[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
  return -1;
}

HRESULT FakeControl::Fire(DISPID id, std::vector<VARIANT> args) {
  if (!sink) return E_FAIL;
  // Only the VARIANT structures are copied and nothing here clears them, so strings or objects
  // inside them stay the caller's to free.
  DISPPARAMS params{args.empty() ? nullptr : args.data(), nullptr, static_cast<UINT>(args.size()),
                    0};
  IDispatch* target = sink;
  // The handler may call Unadvise, which clears and releases sink. The extra reference and the
  // local pointer keep the sink alive until Invoke returns.
  target->AddRef();
  HRESULT hr = target->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
  target->Release();
  return hr;
}

STDMETHODIMP FakeControl::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  struct Face {
    const IID& iid;
    const char* name;
    void* face;
  };
  // Several bases derive from IUnknown, so each entry names the base whose pointer is handed out.
  // IUnknown itself goes through IOleObject each time, which keeps identity comparisons valid, and
  // IDispatch is reached through IShockwaveFlash. IConnectionPoint is not listed;
  // FindConnectionPoint hands it out.
  const Face faces[] = {
      {IID_IUnknown, "IUnknown", static_cast<IOleObject*>(this)},
      {IID_IOleObject, "IOleObject", static_cast<IOleObject*>(this)},
      {IID_IShockwaveFlash, "IShockwaveFlash", static_cast<IShockwaveFlash*>(this)},
      {IID_IDispatch, "IDispatch", static_cast<IShockwaveFlash*>(this)},
      {IID_IOleWindow, "IOleWindow", static_cast<IOleInPlaceObjectWindowless*>(this)},
      {IID_IOleInPlaceObject, "IOleInPlaceObject", static_cast<IOleInPlaceObjectWindowless*>(this)},
      {IID_IOleInPlaceObjectWindowless, "IOleInPlaceObjectWindowless",
       static_cast<IOleInPlaceObjectWindowless*>(this)},
      {IID_IViewObject, "IViewObject", static_cast<IViewObjectEx*>(this)},
      {IID_IViewObject2, "IViewObject2", static_cast<IViewObjectEx*>(this)},
      {IID_IViewObjectEx, "IViewObjectEx", static_cast<IViewObjectEx*>(this)},
      {IID_IProvideClassInfo, "IProvideClassInfo", static_cast<IProvideClassInfo2*>(this)},
      {IID_IProvideClassInfo2, "IProvideClassInfo2", static_cast<IProvideClassInfo2*>(this)},
      {IID_IConnectionPointContainer, "IConnectionPointContainer",
       static_cast<IConnectionPointContainer*>(this)},
  };
  for (const Face& f : faces) {
    if (!IsEqualIID(riid, f.iid)) continue;
    // Refusal goes by exact name: refusing "IViewObjectEx" still leaves "IViewObject" and
    // "IViewObject2" available. The out pointer is already null here.
    if (refused.count(f.name)) return E_NOINTERFACE;
    *ppv = f.face;
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) FakeControl::AddRef() { return InterlockedIncrement(&refs); }
STDMETHODIMP_(ULONG) FakeControl::Release() {
  // The count is kept in a local because refs is gone after the delete. It starts at zero, so on a
  // fresh control that nobody holds, one AddRef and Release pair destroys it.
  LONG n = InterlockedDecrement(&refs);
  if (n == 0) delete this;
  return n;
}

STDMETHODIMP FakeControl::put_Movie(BSTR movie) {
  Record("put_Movie(" + Narrow(movie) + ")");
  return S_OK;
}
STDMETHODIMP FakeControl::Play() {
  Record("Play");
  return S_OK;
}
STDMETHODIMP FakeControl::Stop() {
  Record("Stop");
  return S_OK;
}
STDMETHODIMP FakeControl::put_WMode(BSTR mode) {
  Record("put_WMode(" + Narrow(mode) + ")");
  return S_OK;
}
STDMETHODIMP FakeControl::put_SAlign(BSTR align) {
  Record("put_SAlign(" + Narrow(align) + ")");
  return S_OK;
}
STDMETHODIMP FakeControl::put_Scale(BSTR scale) {
  Record("put_Scale(" + Narrow(scale) + ")");
  return S_OK;
}
STDMETHODIMP FakeControl::LoadMovie(int layer, BSTR url) {
  Record("LoadMovie(" + std::to_string(layer) + "," + Narrow(url) + ")");
  return S_OK;
}
STDMETHODIMP FakeControl::TGotoLabel(BSTR target, BSTR label) {
  Record("TGotoLabel(" + Narrow(target) + "," + Narrow(label) + ")");
  return S_OK;
}
STDMETHODIMP FakeControl::TPlay(BSTR target) {
  Record("TPlay(" + Narrow(target) + ")");
  return S_OK;
}
STDMETHODIMP FakeControl::SetVariable(BSTR name, BSTR value) {
  Record("SetVariable(" + Narrow(name) + "," + Narrow(value) + ")");
  return S_OK;
}
STDMETHODIMP FakeControl::put_AllowScriptAccess(BSTR access) {
  Record("put_AllowScriptAccess(" + Narrow(access) + ")");
  return S_OK;
}
STDMETHODIMP FakeControl::CallFunction(BSTR request, BSTR* response) {
  Record("CallFunction(" + Narrow(request) + ")");
  // Allocated after Record, so an onCall hook can still change callFunctionResponse for this very
  // call.
  if (response) *response = SysAllocString(callFunctionResponse.c_str());
  return S_OK;
}
STDMETHODIMP FakeControl::put_AllowNetworking(BSTR networking) {
  Record("put_AllowNetworking(" + Narrow(networking) + ")");
  return S_OK;
}
STDMETHODIMP FakeControl::GetTypeInfoCount(UINT*) { return E_NOTIMPL; }
STDMETHODIMP FakeControl::GetTypeInfo(UINT, LCID, ITypeInfo**) { return E_NOTIMPL; }
STDMETHODIMP FakeControl::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) {
  return E_NOTIMPL;
}
STDMETHODIMP FakeControl::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                 UINT*) {
  return E_NOTIMPL;
}

STDMETHODIMP FakeControl::SetClientSite(IOleClientSite* clientSite) {
  // The new site is counted before the old one is released, so setting the same site again cannot
  // drop its last reference in between.
  if (clientSite) clientSite->AddRef();
  if (site) site->Release();
  site = clientSite;
  // Logged after the switch, so an onCall hook already sees the new site.
  Record(clientSite ? "SetClientSite(site)" : "SetClientSite(null)");
  return S_OK;
}
STDMETHODIMP FakeControl::GetClientSite(IOleClientSite**) { return E_NOTIMPL; }
STDMETHODIMP FakeControl::SetHostNames(LPCOLESTR, LPCOLESTR) { return E_NOTIMPL; }
STDMETHODIMP FakeControl::Close(DWORD saveOption) {
  Record("Close(" + std::to_string(saveOption) + ")");
  // A real control lets go of its site and its sinks when it closes.
  if (IOleClientSite* s = site) {
    // Cleared before the release, so code that runs during Release finds no site rather than one
    // being let go.
    site = nullptr;
    s->Release();
  }
  return S_OK;
}
STDMETHODIMP FakeControl::SetMoniker(DWORD, IMoniker*) { return E_NOTIMPL; }
STDMETHODIMP FakeControl::GetMoniker(DWORD, DWORD, IMoniker**) { return E_NOTIMPL; }
STDMETHODIMP FakeControl::InitFromData(IDataObject*, BOOL, DWORD) { return E_NOTIMPL; }
STDMETHODIMP FakeControl::GetClipboardData(DWORD, IDataObject**) { return E_NOTIMPL; }
STDMETHODIMP FakeControl::DoVerb(LONG verb, LPMSG, IOleClientSite* activeSite, LONG lindex,
                                 HWND parent, LPCRECT posRect) {
  std::ostringstream s;
  // Pointers are logged as words instead of addresses, which keeps the text the same from run to
  // run, for example "DoVerb(-5,site,0,hwnd,0 0 640 480)". The message pointer is left out.
  s << "DoVerb(" << verb << "," << (activeSite ? "site" : "null") << "," << lindex << ","
    << (parent ? "hwnd" : "null") << ",";
  if (posRect)
    s << posRect->left << " " << posRect->top << " " << posRect->right << " " << posRect->bottom;
  else
    s << "null";
  s << ")";
  Record(s.str());
  return S_OK;
}
STDMETHODIMP FakeControl::EnumVerbs(IEnumOLEVERB**) { return E_NOTIMPL; }
STDMETHODIMP FakeControl::Update() { return E_NOTIMPL; }
STDMETHODIMP FakeControl::IsUpToDate() { return E_NOTIMPL; }
STDMETHODIMP FakeControl::GetUserClassID(CLSID*) { return E_NOTIMPL; }
STDMETHODIMP FakeControl::GetUserType(DWORD, LPOLESTR*) { return E_NOTIMPL; }
STDMETHODIMP FakeControl::SetExtent(DWORD, SIZEL*) { return E_NOTIMPL; }
STDMETHODIMP FakeControl::GetExtent(DWORD, SIZEL*) { return E_NOTIMPL; }
STDMETHODIMP FakeControl::Advise(IAdviseSink*, DWORD*) { return E_NOTIMPL; }
STDMETHODIMP FakeControl::EnumAdvise(IEnumSTATDATA**) { return E_NOTIMPL; }
STDMETHODIMP FakeControl::GetMiscStatus(DWORD, DWORD*) { return E_NOTIMPL; }
STDMETHODIMP FakeControl::SetColorScheme(LOGPALETTE*) { return E_NOTIMPL; }

// Fails as a windowless object does, since it has no window to report.
STDMETHODIMP FakeControl::GetWindow(HWND*) { return E_FAIL; }
STDMETHODIMP FakeControl::ContextSensitiveHelp(BOOL) { return E_NOTIMPL; }
STDMETHODIMP FakeControl::InPlaceDeactivate() {
  Record("InPlaceDeactivate");
  return S_OK;
}
// Succeeds without a log entry, unlike InPlaceDeactivate, so a test cannot look for it in calls.
STDMETHODIMP FakeControl::UIDeactivate() { return S_OK; }
STDMETHODIMP FakeControl::SetObjectRects(LPCRECT posRect, LPCRECT clipRect) {
  std::ostringstream s;
  // Writes one rectangle as left, top, right, bottom, or "null". Spaces separate the edges and a
  // comma the two rectangles: "SetObjectRects(0 0 800 600,null)".
  auto put = [&](LPCRECT r) {
    if (r)
      s << r->left << " " << r->top << " " << r->right << " " << r->bottom;
    else
      s << "null";
  };
  s << "SetObjectRects(";
  put(posRect);
  s << ",";
  put(clipRect);
  s << ")";
  Record(s.str());
  return S_OK;
}
STDMETHODIMP FakeControl::ReactivateAndUndo() { return E_NOTIMPL; }
STDMETHODIMP FakeControl::OnWindowMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  // Set before the call is logged, so an onCall hook already sees the new cursor.
  if (cursorOnMessage) SetCursor(cursorOnMessage);
  std::ostringstream s;
  s << "OnWindowMessage(" << msg << "," << wParam << "," << lParam << ")";
  Record(s.str());
  // Zeroed whatever the answer, so with S_FALSE, which tells the host that the message was not
  // handled, the result is still defined.
  if (result) *result = 0;
  return windowMessageResult;
}
STDMETHODIMP FakeControl::GetDropTarget(IDropTarget**) { return E_NOTIMPL; }

STDMETHODIMP FakeControl::Draw(DWORD aspect, LONG lindex, void*, DVTARGETDEVICE*, HDC, HDC hdcDraw,
                               LPCRECTL bounds, LPCRECTL, WINBOOL(STDMETHODCALLTYPE*)(ULONG_PTR),
                               ULONG_PTR) {
  // Counts along with the log, so a test can check the number of draws without searching calls,
  // and the count stays when calls is cleared.
  ++draws;
  std::ostringstream s;
  s << "Draw(" << aspect << "," << lindex << ",";
  if (bounds)
    s << bounds->left << " " << bounds->top << " " << bounds->right << " " << bounds->bottom;
  else
    s << "null";
  s << ")";
  Record(s.str());
  // Runs after logging and gets the bounds as passed, so a painter must cope with null if the
  // caller gives none. Without a painter the call still succeeds and the target keeps its pixels.
  if (painter) painter(hdcDraw, aspect, bounds);
  return S_OK;
}
STDMETHODIMP FakeControl::GetColorSet(DWORD, LONG, void*, DVTARGETDEVICE*, HDC, LOGPALETTE**) {
  return E_NOTIMPL;
}
STDMETHODIMP FakeControl::Freeze(DWORD, LONG, void*, DWORD*) { return E_NOTIMPL; }
STDMETHODIMP FakeControl::Unfreeze(DWORD) { return E_NOTIMPL; }
STDMETHODIMP FakeControl::SetAdvise(DWORD, DWORD, IAdviseSink*) { return E_NOTIMPL; }
STDMETHODIMP FakeControl::GetAdvise(DWORD*, DWORD*, IAdviseSink**) { return E_NOTIMPL; }
STDMETHODIMP FakeControl::GetExtent(DWORD, LONG, DVTARGETDEVICE*, LPSIZEL) { return E_NOTIMPL; }
STDMETHODIMP FakeControl::GetRect(DWORD, LPRECTL) { return E_NOTIMPL; }
STDMETHODIMP FakeControl::GetViewStatus(DWORD*) { return E_NOTIMPL; }
STDMETHODIMP FakeControl::QueryHitPoint(DWORD, LPCRECT, POINT, LONG, DWORD*) { return E_NOTIMPL; }
STDMETHODIMP FakeControl::QueryHitRect(DWORD, LPCRECT, LPCRECT, LONG, DWORD*) { return E_NOTIMPL; }
STDMETHODIMP FakeControl::GetNaturalExtent(DWORD, LONG, DVTARGETDEVICE*, HDC, DVEXTENTINFO*,
                                           LPSIZEL) {
  return E_NOTIMPL;
}

STDMETHODIMP FakeControl::GetClassInfo(ITypeInfo**) { return E_NOTIMPL; }
STDMETHODIMP FakeControl::GetGUID(DWORD kind, GUID* guid) {
  Record("GetGUID(" + std::to_string(kind) + ")");
  // On a forced failure the caller's GUID is left untouched. The kind is logged but does not
  // affect the answer.
  if (FAILED(getGuidResult)) return getGuidResult;
  *guid = eventsIid;
  return S_OK;
}

STDMETHODIMP FakeControl::EnumConnectionPoints(IEnumConnectionPoints**) { return E_NOTIMPL; }
STDMETHODIMP FakeControl::FindConnectionPoint(REFIID riid, IConnectionPoint** point) {
  *point = nullptr;
  // Compares with the same id that GetGUID reports, so a test that changes eventsIid moves both
  // together.
  if (!IsEqualIID(riid, eventsIid)) return CONNECT_E_NOCONNECTION;
  *point = static_cast<IConnectionPoint*>(this);
  // The connection point is the control itself, so a caller that holds it keeps the whole control
  // alive.
  AddRef();
  return S_OK;
}
STDMETHODIMP FakeControl::GetConnectionInterface(IID*) { return E_NOTIMPL; }
STDMETHODIMP FakeControl::GetConnectionPointContainer(IConnectionPointContainer**) {
  return E_NOTIMPL;
}
STDMETHODIMP FakeControl::Advise(IUnknown* unknown, DWORD* outCookie) {
  // Logged before any failure is decided, so refused attempts show up in calls too.
  Record("Advise");
  if (FAILED(adviseResult)) return adviseResult;
  IDispatch* dispatch = nullptr;
  // Asks for the events interface rather than IDispatch, so the sink must answer to eventsIid. The
  // reference this gains becomes the one held in sink.
  if (FAILED(unknown->QueryInterface(eventsIid, reinterpret_cast<void**>(&dispatch))))
    return CONNECT_E_CANNOTCONNECT;
  // There is room for one sink: a second Advise replaces the first, and both get the same cookie.
  if (sink) sink->Release();
  sink = dispatch;
  cookie = 7;
  *outCookie = cookie;
  return S_OK;
}
// Serves both IConnectionPoint::Unadvise and IOleObject::Unadvise; the host calls only the first.
STDMETHODIMP FakeControl::Unadvise(DWORD dwCookie) {
  Record("Unadvise(" + std::to_string(dwCookie) + ")");
  // Both tests are needed. While nothing is advised the cookie is 0, so Unadvise(0) would match it
  // and only the null sink makes it fail.
  if (dwCookie != cookie || !sink) return CONNECT_E_NOCONNECTION;
  IDispatch* old = sink;
  // Both fields are cleared before the release, so a call back into the control from the sink's
  // Release finds nothing advised and cannot release it twice.
  sink = nullptr;
  cookie = 0;
  old->Release();
  return S_OK;
}
STDMETHODIMP FakeControl::EnumConnections(IEnumConnections**) { return E_NOTIMPL; }

}  // namespace fake
