/*
 * Keeps the sinks advised for the control's events and invokes them. Advise asks a sink for the
 * event interface and stores it in m_sinks under a fresh cookie, which Unadvise later takes to
 * remove it. Fire walks a copy of the list, because a sink may advise or unadvise while it runs.
 * Unadvise and Clear take references out of m_sinks before dropping them.
 */
#include "events.h"

#include <olectl.h>

#include "platform/flash_control.h"

namespace standin {

STDMETHODIMP EventPoint::QueryInterface(REFIID riid, void** ppv) {
  // A connection point is an object of its own: only its own interfaces answer here.
  return common::QueryFaces(riid, ppv, {{IID_IUnknown, this}, {IID_IConnectionPoint, this}});
}

STDMETHODIMP EventPoint::GetConnectionInterface(IID* iid) {
  if (!iid) return E_POINTER;
  *iid = DIID_ShockwaveFlashEvents;
  return S_OK;
}

STDMETHODIMP EventPoint::GetConnectionPointContainer(IConnectionPointContainer** container) {
  if (!container) return E_POINTER;
  *container = &m_container;
  m_container.AddRef();
  return S_OK;
}

STDMETHODIMP EventPoint::Advise(IUnknown* sink, DWORD* cookie) {
  m_calls.Add(L"Advise");
  // Cookies start at 1, so 0 tells the caller that nothing was advised.
  if (cookie) *cookie = 0;
  if (!sink || !cookie) return E_POINTER;
  if (m_sinks.size() >= kMaxSinks) return CONNECT_E_ADVISELIMIT;
  common::ComPtr<IDispatch> dispatch;
  HRESULT hr = sink->QueryInterface(DIID_ShockwaveFlashEvents, dispatch.put_void());
  if (FAILED(hr) || !dispatch) return CONNECT_E_CANNOTCONNECT;
  *cookie = m_nextCookie++;
  m_sinks.push_back({*cookie, std::move(dispatch)});
  return S_OK;
}

STDMETHODIMP EventPoint::Unadvise(DWORD cookie) {
  m_calls.Add(Call(L"Unadvise", static_cast<unsigned long>(cookie)));
  for (auto it = m_sinks.begin(); it != m_sinks.end(); ++it) {
    if (it->cookie == cookie) {
      // Out of the list first: the sink's release may re-enter the control.
      common::ComPtr<IDispatch> gone = std::move(it->dispatch);
      // The sink itself is released only when gone leaves scope, after the list is whole again.
      m_sinks.erase(it);
      return S_OK;
    }
  }
  return CONNECT_E_NOCONNECTION;
}

STDMETHODIMP EventPoint::EnumConnections(IEnumConnections** connections) {
  if (connections) *connections = nullptr;
  return E_NOTIMPL;
}

bool EventPoint::Advised(DWORD cookie) const {
  for (const Sink& s : m_sinks)
    if (s.cookie == cookie) return true;
  return false;
}

void EventPoint::Fire(DISPID id, VARIANT* args, UINT count) {
  std::vector<Sink> now = m_sinks;
  for (Sink& s : now) {
    // Looks in the live list, not the copy. A sink advised during this firing is not in the copy
    // and first hears the next event.
    if (!Advised(s.cookie)) continue;
    DISPPARAMS params{count ? args : nullptr, nullptr, count, 0};
    VARIANT result;
    VariantInit(&result);
    s.dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result,
                       nullptr, nullptr);
    // A sink may return a value that needs freeing; it is dropped, as is Invoke's own result.
    VariantClear(&result);
  }
}

void EventPoint::Clear() {
  // Swapped out first: releasing a sink may re-enter the control.
  std::vector<Sink> gone;
  gone.swap(m_sinks);
}

}  // namespace standin
