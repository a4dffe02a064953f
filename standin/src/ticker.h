// The control's frame clock: an ITimer of the container's timer service when the site offers
// one, otherwise a thread timer of its own. Both fire on the control's thread.
#pragma once

#include <windows.h>
#include <ocmm.h>

#include "call_log.h"
#include "standin_probe.h"
#include "common/com.h"

namespace standin {

class TickTarget {
 public:
  virtual void OnTick() = 0;

 protected:
  ~TickTarget() = default;
};

class Ticker {
 public:
  explicit Ticker(TickTarget& target) : m_target(target) {}
  ~Ticker() { Stop(nullptr); }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // The container's timer service for this activation, or null for none. Stops any ticking.
  void SetTimerService(ITimerService* service, CallLog* answers);
  // Ticks every interval: through the service when there is one and it works, else through a
  // thread timer. A running clock with the same interval keeps running.
  void Start(UINT intervalMs, CallLog* answers);
  void Stop(CallLog* answers);

  StandinTimerSource source() const { return m_source; }
  UINT interval() const { return m_source == STANDIN_TIMER_NONE ? 0 : m_interval; }

 private:
  bool StartHostTimer(CallLog* answers);
  bool StartOwnTimer();

  TickTarget& m_target;
  common::ComPtr<ITimerService> m_service;
  common::ComPtr<ITimer> m_timer;  // created on first use, kept for the activation
  common::ComPtr<ITimerSink> m_sink;
  DWORD m_cookie = 0;
  UINT_PTR m_ownTimer = 0;
  UINT m_interval = 0;
  StandinTimerSource m_source = STANDIN_TIMER_NONE;
};

}  // namespace standin
