// CHostTimer: ITimer on Win32 thread timers, for controls that ask their container for timers.
// One process-wide registry maps each thread-timer id to the sink it must call.
#pragma once

#include <windows.h>
#include <ocmm.h>

#include <map>

#include "common/ref_counted.h"

class CHostTimer;

struct tagTimerEntry {
  DWORD dwTimeMin;         // as Advise received it
  DWORD dwTimeMax;         // as Advise received it
  ITimerSink* pTimerSink;  // one counted reference, or null
  CHostTimer* pTimer;      // not counted; read for the freeze test only
};

using TimerRegistry = std::map<UINT_PTR, tagTimerEntry>;
extern TimerRegistry g_timerRegistry;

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
