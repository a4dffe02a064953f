// CHostTimer: ITimer on Win32 thread timers, for controls that ask their container for timers.
// One process-wide table maps each thread-timer id to the sink it must call.
#pragma once

#include <windows.h>
#include <ocmm.h>

#include "common/ref_counted.h"
#include "site/host_timers.h"

void CALLBACK HostTimerProc(HWND hwnd, UINT message, UINT_PTR idEvent, DWORD dwTime);

class CHostTimer : public common::RefCounted<ITimer> {
 public:
  CHostTimer() = default;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP Advise(VARIANT vtimeMin, VARIANT vtimeMax, VARIANT vtimeInterval, DWORD dwFlags,
                      ITimerSink* pTimerSink, DWORD* pdwCookie) override;
  STDMETHODIMP Unadvise(DWORD dwCookie) override;
  STDMETHODIMP Freeze(BOOL fFreeze) override;
  STDMETHODIMP GetTime(VARIANT* pvtime) override;

  BOOL m_frozen = FALSE;
  DWORD m_cookie = 0;

 protected:
  ~CHostTimer() override;
};
