#include "event_sink.h"

#include "common/com.h"
#include "channel_calls.h"
#include "host/flash_host.h"
#include "platform/flash_control.h"
#include "notifications.h"

// A plain value, constant-initialised: it needs no place among the library's static objects.
GUID g_flashEventsIid = GUID_NULL;

namespace {

// The host's channel, or null once the host is gone or being destroyed.
tagChannelCallbacks* ChannelOf(CFlashHost* host) { return host ? host->Callbacks() : nullptr; }

template <typename Step>
HRESULT WithEventPoint(IUnknown* control, Step step) {
  if (!control) return E_INVALIDARG;
  common::ComPtr<IConnectionPointContainer> container;
  HRESULT hr = control->QueryInterface(IID_IConnectionPointContainer, container.put_void());
  if (FAILED(hr)) return hr;
  common::ComPtr<IConnectionPoint> point;
  hr = container->FindConnectionPoint(g_flashEventsIid, point.put());
  if (SUCCEEDED(hr)) hr = step(point.get());
  return hr;
}

}  // namespace

// Every interface id is answered with the sink itself: the connection point asks for the
// control's event dispinterface, whose id is only known at run time.
STDMETHODIMP CFlashEventSink::QueryInterface(REFIID, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = static_cast<IDispatch*>(this);
  AddRef();
  return S_OK;
}

STDMETHODIMP CFlashEventSink::GetTypeInfoCount(UINT*) { return E_NOTIMPL; }
STDMETHODIMP CFlashEventSink::GetTypeInfo(UINT, LCID, ITypeInfo**) { return E_NOTIMPL; }
STDMETHODIMP CFlashEventSink::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) {
  return E_NOTIMPL;
}

STDMETHODIMP CFlashEventSink::Invoke(DISPID dispIdMember, REFIID, LCID, WORD,
                                     DISPPARAMS* pDispParams, VARIANT*, EXCEPINFO*, UINT*) {
  switch (dispIdMember) {
    case DISPID_FLASH_READYSTATECHANGE: return S_OK;
    case DISPID_FLASH_FSCOMMAND: {
      // A malformed event is dropped without a word; nothing is converted.
      if (!pDispParams || pDispParams->cArgs != 2 || !pDispParams->rgvarg) return S_OK;
      VARIANT* args = pDispParams->rgvarg;
      if (args[0].vt != VT_BSTR || args[1].vt != VT_BSTR) return S_OK;
      tagChannelCallbacks* channel = ChannelOf(Host());
      if (!channel) return S_OK;
      // Arguments arrive last first: rgvarg[1] is the command.
      CFsCommandMsg message(args[1].bstrVal, args[0].bstrVal);
      SendNotification(channel, message);
      return S_OK;
    }
    case DISPID_FLASH_FLASHCALL: {
      if (!pDispParams || pDispParams->cArgs != 1 || !pDispParams->rgvarg) return S_OK;
      if (pDispParams->rgvarg[0].vt != VT_BSTR) return S_OK;
      tagChannelCallbacks* channel = ChannelOf(Host());
      if (!channel) return S_OK;
      CFlashCallMsg message(pDispParams->rgvarg[0].bstrVal);
      SendNotification(channel, message);
      return S_OK;
    }
    case DISPID_FLASH_PROGRESS: return S_OK;
    default: return DISP_E_MEMBERNOTFOUND;
  }
}

HRESULT AdviseFlashEvents(IUnknown* control, IUnknown* sink, DWORD* cookie) {
  return WithEventPoint(control,
                        [&](IConnectionPoint* point) { return point->Advise(sink, cookie); });
}

HRESULT UnadviseFlashEvents(IUnknown* control, DWORD cookie) {
  return WithEventPoint(control, [&](IConnectionPoint* point) { return point->Unadvise(cookie); });
}
