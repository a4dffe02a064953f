#include "host_timer.h"

#include <algorithm>
#include <new>

#include "common/com.h"

HostTimerTable& HostTimers() noexcept {
  static HostTimerTable table;
  return table;
}

namespace {

// Removes the entry under id, if any, and releases its sink. The entry is gone before the sink
// is released, so whatever the release runs (a sink's destructor may unadvise or advise) finds
// the table consistent and cannot reach the entry again.
void EndEntry(UINT_PTR id) noexcept {
  HostTimerTable& timers = HostTimers();
  auto it = timers.find(id);
  if (it == timers.end()) return;
  ITimerSink* sink = it->second.pTimerSink;
  timers.erase(it);
  if (sink) sink->Release();
}

}  // namespace

void CALLBACK HostTimerProc(HWND, UINT, UINT_PTR idEvent, DWORD) {
  // A firing that was already queued when its advise ended finds no entry.
  HostTimerTable& timers = HostTimers();
  auto it = timers.find(idEvent);
  if (it == timers.end()) return;
  const tagTimerEntry& entry = it->second;
  // Frozen firings are dropped, not saved up for later.
  if (entry.pTimer && entry.pTimer->m_frozen) return;
  if (!entry.pTimerSink) return;

  // The sink may unadvise itself, advise again or release its timer inside OnTimer, which can
  // erase this entry and drop the table's reference: nothing of the entry is used after the
  // call, and this reference keeps the sink alive until its OnTimer has returned.
  common::ComPtr<ITimerSink> sink(entry.pTimerSink);
  // The sinks are given 0, not the time: they ask GetTime when they want it.
  VARIANT when;
  VariantInit(&when);
  when.vt = VT_I4;
  when.lVal = 0;
  sink->OnTimer(when);
  VariantClear(&when);
}

STDMETHODIMP CHostTimer::QueryInterface(REFIID riid, void** ppv) {
  return common::QueryFaces(riid, ppv, {{IID_IUnknown, this}, {IID_ITimer, this}});
}

// The VARIANTs are read through lVal alone, whatever their tag: callers tag the same 32 bits
// as VT_I4, VT_UI4 or not at all.
STDMETHODIMP CHostTimer::Advise(VARIANT vtimeMin, VARIANT vtimeMax, VARIANT vtimeInterval, DWORD,
                                ITimerSink* pTimerSink, DWORD* pdwCookie) {
  if (!pdwCookie) return E_INVALIDARG;
  const DWORD min = static_cast<DWORD>(vtimeMin.lVal);
  const DWORD max = static_cast<DWORD>(vtimeMax.lVal);
  DWORD interval = static_cast<DWORD>(vtimeInterval.lVal);
  if (interval == 0) {
    // No period: the first firing is due at min, which must still lie ahead. The delay then
    // also serves as the period, since thread timers repeat.
    if (min == 0) return E_INVALIDARG;
    const DWORD now = GetTickCount();
    if (min <= now) return E_INVALIDARG;
    interval = min - now;
  }

  const UINT_PTR id = SetTimer(nullptr, 0, interval, &HostTimerProc);
  if (id == 0) {
    // Nothing would ever fire: refuse rather than hand out a cookie that names nothing. The
    // caller's cookie is set to 0, the value that names no advise.
    const DWORD error = GetLastError();
    *pdwCookie = 0;
    return error != 0 ? HRESULT_FROM_WIN32(error) : E_FAIL;
  }

  const tagTimerEntry entry{min, max, pTimerSink, this};
  ITimerSink* replaced = nullptr;
  try {
    auto [it, inserted] = HostTimers().try_emplace(id, entry);
    if (!inserted) {
      // An id can only be in use already if its thread timer died without an Unadvise; the
      // new advise takes the id over, and the old entry's reference must not leak.
      replaced = it->second.pTimerSink;
      it->second = entry;
    }
  } catch (const std::bad_alloc&) {
    KillTimer(nullptr, id);
    *pdwCookie = 0;
    return E_OUTOFMEMORY;
  }
  if (pTimerSink) pTimerSink->AddRef();
  m_cookie = static_cast<DWORD>(id);
  *pdwCookie = static_cast<DWORD>(id);
  // Last, because the release may run arbitrary code.
  if (replaced) replaced->Release();
  return S_OK;
}

// The table is process-wide, so any timer may end any live cookie.
STDMETHODIMP CHostTimer::Unadvise(DWORD dwCookie) {
  KillTimer(nullptr, dwCookie);
  // Cleared before the sink is released: that release may drop the last reference to this
  // timer, after which its fields must not be touched.
  m_cookie = 0;
  EndEntry(dwCookie);
  return S_OK;
}

STDMETHODIMP CHostTimer::Freeze(BOOL fFreeze) {
  m_frozen = fFreeze;
  return S_OK;
}

// Only lVal is written: the caller's tag stays as it was.
STDMETHODIMP CHostTimer::GetTime(VARIANT* pvtime) {
  if (!pvtime) return E_POINTER;
  pvtime->lVal = static_cast<LONG>(GetTickCount());
  return S_OK;
}

CHostTimer::~CHostTimer() {
  // Every advise made through this timer ends with it, not only the one that m_cookie still
  // records: a timer advised twice, or whose cookie another timer's Unadvise cleared, would
  // otherwise leave entries that point at freed memory. Matching on the owner rather than on
  // m_cookie also leaves alone an id that the system has since reused for another timer's
  // advise. The search restarts after each release, which may itself change the table.
  HostTimerTable& timers = HostTimers();
  for (;;) {
    auto it = std::find_if(
        timers.begin(), timers.end(),
        [this](const HostTimerTable::value_type& e) { return e.second.pTimer == this; });
    if (it == timers.end()) break;
    const UINT_PTR id = it->first;
    KillTimer(nullptr, id);
    EndEntry(id);
  }
  m_cookie = 0;
}
