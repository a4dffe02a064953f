#include "ticker.h"

#include <oleauto.h>

#include <map>

#include "common/com.h"
#include "common/ref_counted.h"
#include "module.h"

namespace standin {
namespace {

// The ITimerSink handed to the container's timer. The container may keep it past Unadvise, so
// it reaches its control only until the ticker disconnects it.
class TimerSink final : public common::RefCounted<ITimerSink> {
 public:
  explicit TimerSink(TickTarget* target) : m_target(target) { ObjectCreated(); }

  void Disconnect() { m_target = nullptr; }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    return common::QueryFaces(riid, ppv, {{IID_IUnknown, this}, {IID_ITimerSink, this}});
  }
  STDMETHODIMP OnTimer(VARIANT) override {
    if (m_target) m_target->OnTick();
    return S_OK;
  }

 private:
  ~TimerSink() override { ObjectDestroyed(); }

  TickTarget* m_target;
};

// Thread timers have no context argument: their ids map to the control they drive. Each id
// fires only on the thread that made it, but controls on several threads share the map.
SRWLOCK g_ownTimersLock = SRWLOCK_INIT;
std::map<UINT_PTR, TickTarget*>& OwnTimers() {
  static std::map<UINT_PTR, TickTarget*> timers;
  return timers;
}

void CALLBACK OwnTimerProc(HWND, UINT, UINT_PTR id, DWORD) {
  TickTarget* target = nullptr;
  AcquireSRWLockShared(&g_ownTimersLock);
  auto it = OwnTimers().find(id);
  if (it != OwnTimers().end()) target = it->second;
  ReleaseSRWLockShared(&g_ownTimersLock);
  // A firing already queued when its timer was killed finds no entry and is dropped.
  if (target) target->OnTick();
}

VARIANT Milliseconds(UINT value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UI4;
  v.ulVal = value;
  return v;
}

}  // namespace

void Ticker::SetTimerService(ITimerService* service, CallLog* answers) {
  Stop(answers);
  m_timer = nullptr;
  m_service = common::ComPtr<ITimerService>(service);
}

void Ticker::Start(UINT intervalMs, CallLog* answers) {
  if (intervalMs == 0) intervalMs = 1;
  if (m_source != STANDIN_TIMER_NONE && m_interval == intervalMs) return;
  Stop(answers);
  m_interval = intervalMs;
  if (m_service && StartHostTimer(answers)) {
    m_source = STANDIN_TIMER_HOST;
  } else if (StartOwnTimer()) {
    m_source = STANDIN_TIMER_OWN;
  }
}

bool Ticker::StartHostTimer(CallLog* answers) {
  if (!m_timer) {
    HRESULT hr = m_service->CreateTimer(nullptr, m_timer.put());
    if (answers) answers->Add(L"CreateTimer=" + Hex(hr));
    if (FAILED(hr) || !m_timer) {
      m_timer = nullptr;
      return false;
    }
  }
  auto* sink = new TimerSink(&m_target);
  m_sink = common::ComPtr<ITimerSink>(sink);
  // A periodic timer: no start time, no end, one firing per frame.
  HRESULT hr = m_timer->Advise(Milliseconds(0), Milliseconds(0), Milliseconds(m_interval), 0,
                               m_sink.get(), &m_cookie);
  if (answers) answers->Add(L"ITimer::Advise=" + Hex(hr));
  if (FAILED(hr)) {
    sink->Disconnect();
    m_sink = nullptr;
    m_cookie = 0;
    return false;
  }
  return true;
}

bool Ticker::StartOwnTimer() {
  AcquireSRWLockExclusive(&g_ownTimersLock);
  m_ownTimer = SetTimer(nullptr, 0, m_interval, &OwnTimerProc);
  if (m_ownTimer) OwnTimers()[m_ownTimer] = &m_target;
  ReleaseSRWLockExclusive(&g_ownTimersLock);
  return m_ownTimer != 0;
}

void Ticker::Stop(CallLog* answers) {
  if (m_source == STANDIN_TIMER_HOST) {
    HRESULT hr = m_timer ? m_timer->Unadvise(m_cookie) : E_POINTER;
    if (answers) answers->Add(L"ITimer::Unadvise=" + Hex(hr));
    if (m_sink) static_cast<TimerSink*>(m_sink.get())->Disconnect();
    m_sink = nullptr;
    m_cookie = 0;
  } else if (m_source == STANDIN_TIMER_OWN) {
    AcquireSRWLockExclusive(&g_ownTimersLock);
    OwnTimers().erase(m_ownTimer);
    ReleaseSRWLockExclusive(&g_ownTimersLock);
    KillTimer(nullptr, m_ownTimer);
    m_ownTimer = 0;
  }
  m_source = STANDIN_TIMER_NONE;
}

}  // namespace standin
