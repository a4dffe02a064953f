// CFlashEventSink: the minimal IDispatch connected to the control's event dispinterface. It
// turns FSCommand and FlashCall into notifications for the client.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include "common/ref_counted.h"

class CFlashHost;

// The IID of the control's default source dispinterface, read from the control at creation.
extern GUID g_flashEventsIid;

class CFlashEventSink : public common::RefCounted<IDispatch> {
 public:
  CFlashEventSink() = default;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override;
  STDMETHODIMP GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
  STDMETHODIMP GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                             DISPID* rgDispId) override;
  STDMETHODIMP Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                      DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                      UINT* puArgErr) override;

  // Not counted; set to null by the host before it lets go of the sink (the control may
  // outlive it).
  void SetHost(CFlashHost* host) noexcept { m_pHost = host; }
  CFlashHost* Host() const noexcept { return m_pHost; }

 protected:
  ~CFlashEventSink() override = default;

 private:
  CFlashHost* m_pHost = nullptr;
};

HRESULT AdviseFlashEvents(IUnknown* control, IUnknown* sink, DWORD* cookie);
HRESULT UnadviseFlashEvents(IUnknown* control, DWORD cookie);
