// The control's one connection point, for its event dispinterface: several sinks, each by its
// cookie, and the firing of events to all of them.
#pragma once

#include <windows.h>
#include <ocidl.h>

#include <vector>

#include "call_log.h"
#include "common/com.h"

namespace standin {

class EventPoint final : public IConnectionPoint {
 public:
  // A sane bound on advised sinks; Advise answers CONNECT_E_ADVISELIMIT past it.
  static constexpr size_t kMaxSinks = 64;

  // The point lives inside its control and shares its reference count.
  EventPoint(IUnknown& owner, IConnectionPointContainer& container, CallLog& calls)
      : m_owner(owner), m_container(container), m_calls(calls) {}

  // Invokes the event on every sink advised now, with the arguments last first (as COM passes
  // them). Each sink is held while it runs, and a sink unadvised by an earlier one is skipped.
  void Fire(DISPID id, VARIANT* argsLastFirst, UINT count);
  // Lets go of every sink (the control closes).
  void Clear();
  size_t size() const { return m_sinks.size(); }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override { return m_owner.AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return m_owner.Release(); }
  STDMETHODIMP GetConnectionInterface(IID* iid) override;
  STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer** container) override;
  STDMETHODIMP Advise(IUnknown* sink, DWORD* cookie) override;
  STDMETHODIMP Unadvise(DWORD cookie) override;
  STDMETHODIMP EnumConnections(IEnumConnections** connections) override;

 private:
  struct Sink {
    DWORD cookie;
    common::ComPtr<IDispatch> dispatch;
  };
  bool Advised(DWORD cookie) const;

  IUnknown& m_owner;
  IConnectionPointContainer& m_container;
  CallLog& m_calls;
  std::vector<Sink> m_sinks;
  DWORD m_nextCookie = 1;
};

}  // namespace standin
