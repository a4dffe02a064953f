// Test doubles for the timer tests: a sink that records what it is given and can act inside
// OnTimer, a bounded message pump, and spies on the Win32 calls the timers make.
#pragma once

#include <ocmm.h>
#include <windows.h>

#include <functional>
#include <optional>
#include <vector>

#include "host_timer.h"
#include "support/iat_patch.h"

namespace site_test {

// What a sink saw. It lives outside the sink, so that it can still be read once the sink has
// deleted itself.
struct SinkLog {
  struct Call {
    VARTYPE vt;
    LONG lVal;
  };
  std::vector<Call> calls;
  bool destroyed = false;
  // Whether the sink had already been destroyed when its own OnTimer hook returned.
  bool destroyedInsideCall = false;
  int Count() const { return static_cast<int>(calls.size()); }
};

// Deletes itself at count 0, as a real sink does; a test that wants to watch the count keeps
// a reference of its own.
class RecordingSink : public ITimerSink {
 public:
  explicit RecordingSink(SinkLog* log) : m_log(log) {}

  std::function<void()> onTimer;  // runs inside OnTimer, after the call is recorded
  LONG refs = 0;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ITimerSink)) {
      *ppv = static_cast<ITimerSink*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&refs); }
  STDMETHODIMP_(ULONG) Release() override {
    LONG n = InterlockedDecrement(&refs);
    if (n == 0) delete this;
    return n;
  }
  STDMETHODIMP OnTimer(VARIANT vtimeAdvise) override {
    SinkLog* log = m_log;
    log->calls.push_back({vtimeAdvise.vt, vtimeAdvise.lVal});
    if (onTimer) {
      // Copied out first: the hook may destroy this sink, and with it the function.
      std::function<void()> hook = onTimer;
      hook();
      log->destroyedInsideCall = log->destroyed;
    }
    return S_OK;
  }

 private:
  virtual ~RecordingSink() { m_log->destroyed = true; }
  SinkLog* m_log;
};

// A sink held by the test (one reference), with its log.
struct HeldSink {
  SinkLog log;
  RecordingSink* sink;
  HeldSink() : sink(new RecordingSink(&log)) { sink->AddRef(); }
  ~HeldSink() {
    if (sink) sink->Release();
  }
  HeldSink(const HeldSink&) = delete;
  HeldSink& operator=(const HeldSink&) = delete;
  // Drops the test's reference, leaving the sink to whoever else holds it.
  void Drop() {
    sink->Release();
    sink = nullptr;
  }
};

inline VARIANT Var(VARTYPE vt, LONG value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  v.lVal = value;
  return v;
}

inline ULONGLONG Now64() { return GetTickCount64(); }

// Dispatches this thread's messages until done() holds or maxMs have passed; returns done().
// Time is read with GetTickCount64, which no test redirects.
template <typename Done>
bool PumpUntil(Done done, DWORD maxMs) {
  const ULONGLONG start = Now64();
  for (;;) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
      if (done()) return true;
    }
    if (done()) return true;
    const ULONGLONG elapsed = Now64() - start;
    if (elapsed >= maxMs) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(maxMs - elapsed), QS_ALLINPUT);
  }
}

// Pumps for about ms milliseconds; returns the time that actually passed.
inline DWORD PumpFor(DWORD ms) {
  const ULONGLONG start = Now64();
  PumpUntil([] { return false; }, ms);
  return static_cast<DWORD>(Now64() - start);
}

// Drops whatever WM_TIMER messages are already queued, so that one test's firings do not
// reach the next (their proc would find no entry anyway).
inline void DrainTimerMessages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE)) {
  }
}

// Records the SetTimer, KillTimer and GetTickCount calls that the code under test makes
// through this program's import table, and can decide what they answer.
class TimerApiSpy {
 public:
  struct SetTimerCall {
    HWND hwnd;
    UINT_PTR requestedId;
    UINT interval;
    TIMERPROC proc;
    UINT_PTR returned;
  };
  struct KillTimerCall {
    HWND hwnd;
    UINT_PTR id;
  };

  std::vector<SetTimerCall> setTimerCalls;
  std::vector<KillTimerCall> killTimerCalls;
  // When set, SetTimer starts no thread timer and answers these ids in turn (0 = failure, with
  // forcedError as the last error).
  std::vector<UINT_PTR> forcedIds;
  DWORD forcedError = 0;
  // When set, GetTickCount answers this.
  std::optional<DWORD> tickCount;

  TimerApiSpy()
      : m_setTimer("user32.dll", "SetTimer", reinterpret_cast<void*>(&SetTimerHook)),
        m_killTimer("user32.dll", "KillTimer", reinterpret_cast<void*>(&KillTimerHook)),
        m_tickCount("kernel32.dll", "GetTickCount", reinterpret_cast<void*>(&GetTickCountHook)) {
    s_self = this;
  }
  ~TimerApiSpy() { s_self = nullptr; }
  TimerApiSpy(const TimerApiSpy&) = delete;
  TimerApiSpy& operator=(const TimerApiSpy&) = delete;

  bool Killed(UINT_PTR id) const {
    for (const KillTimerCall& c : killTimerCalls)
      if (c.hwnd == nullptr && c.id == id) return true;
    return false;
  }

 private:
  using SetTimerFn = UINT_PTR(WINAPI*)(HWND, UINT_PTR, UINT, TIMERPROC);
  using KillTimerFn = BOOL(WINAPI*)(HWND, UINT_PTR);
  using GetTickCountFn = DWORD(WINAPI*)();

  static UINT_PTR WINAPI SetTimerHook(HWND hwnd, UINT_PTR id, UINT interval, TIMERPROC proc) {
    TimerApiSpy& self = *s_self;
    UINT_PTR result = 0;
    if (!self.forcedIds.empty()) {
      result = self.forcedIds.front();
      self.forcedIds.erase(self.forcedIds.begin());
      if (result == 0) SetLastError(self.forcedError);
    } else {
      result = self.m_setTimer.original<SetTimerFn>()(hwnd, id, interval, proc);
    }
    self.setTimerCalls.push_back({hwnd, id, interval, proc, result});
    return result;
  }
  static BOOL WINAPI KillTimerHook(HWND hwnd, UINT_PTR id) {
    TimerApiSpy& self = *s_self;
    self.killTimerCalls.push_back({hwnd, id});
    return self.m_killTimer.original<KillTimerFn>()(hwnd, id);
  }
  static DWORD WINAPI GetTickCountHook() {
    TimerApiSpy& self = *s_self;
    if (self.tickCount) return *self.tickCount;
    return self.m_tickCount.original<GetTickCountFn>()();
  }

  static inline TimerApiSpy* s_self = nullptr;
  testing_support::IatPatch m_setTimer;
  testing_support::IatPatch m_killTimer;
  testing_support::IatPatch m_tickCount;
};

// The table entries that name this timer as their owner.
inline int EntriesOf(const CHostTimer* timer) {
  int n = 0;
  for (const auto& [id, entry] : HostTimers()) n += entry.pTimer == timer;
  return n;
}

inline CHostTimer* NewTimer() {
  auto* timer = new CHostTimer;
  timer->AddRef();
  return timer;
}

}  // namespace site_test
