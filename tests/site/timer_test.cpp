// The host timers: Advise's arguments, the table, real thread-timer firings through this
// thread's message loop, freezing, the end of advises (including every advise of a destroyed
// timer) and sinks that change the timers from inside OnTimer.
#include <gtest/gtest.h>
#include <ocmm.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host_timer.h"
#include "site/timer_support.h"

using namespace site_test;

namespace {

// An interface id that the timer must not recognise, used for the E_NOINTERFACE case beyond the
// known COM interfaces.
const GUID kUnknownGuid = {
    0x0d6e2b71, 0x3c55, 0x4f0a, {0x8b, 0x12, 0x6e, 0x90, 0x1d, 0x47, 0xa3, 0x2c}};
// Non-null, so that an output pointer the callee cleared to null can be told from one it left
// alone.
void* const kSentinel = reinterpret_cast<void*>(static_cast<UINT_PTR>(0x5A5A5A5A));
// Non-zero for the same reason: an advise refused for its arguments must leave the caller's cookie
// at this value, while one whose SetTimer fails must overwrite it with 0.
constexpr DWORD kSentinelCookie = 0xC0C0C0C0;
// Long enough that a thread timer never fires during a test that calls HostTimerProc itself.
constexpr LONG kNeverMs = 3600 * 1000;
// Bound on any wait for a firing; only reached when something is wrong.
constexpr DWORD kPatienceMs = 5000;

// HRESULT is a signed long, so a failed check would otherwise print a negative decimal.
// E_INVALIDARG comes out as "0x80070057": ten characters and the terminator, which fit the 16-byte
// buffer.
std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
  return text;
}

// Runs the timer procedure synchronously with the cookie as the timer id, the way DispatchMessage
// would for a WM_TIMER. No message and no elapsed period are needed, so the caller decides exactly
// when and how often a firing happens.
void Fire(DWORD cookie) { HostTimerProc(nullptr, WM_TIMER, cookie, 0); }

// Every test leaves the process-wide table as it found it: empty.
class TimerTest : public ::testing::Test {
 protected:
  // Messages are drained before the table is checked. The check is an ASSERT because the tests
  // compare absolute table sizes; googletest skips the test body after a fatal failure in SetUp.
  void SetUp() override {
    DrainTimerMessages();
    ASSERT_TRUE(HostTimers().empty()) << "an earlier test left advises behind";
  }
  void TearDown() override {
    // EXPECT rather than ASSERT: a fatal failure would return from here and skip the clearing and
    // draining below.
    EXPECT_TRUE(HostTimers().empty()) << "advises left behind";
    // Never let a leftover entry leak into the next test.
    HostTimers().clear();
    // A WM_TIMER can still sit in the queue after its timer has been killed, so the queue is
    // emptied here as well as in SetUp.
    DrainTimerMessages();
  }

  // Advise with the plain VT_I4 tags.
  static HRESULT Advise(CHostTimer* timer, LONG min, LONG max, LONG interval, ITimerSink* sink,
                        DWORD* cookie) {
    // The 0 is the flags argument. A null sink or a null cookie pointer is passed through
    // unchanged, since some tests depend on both.
    return timer->Advise(Var(VT_I4, min), Var(VT_I4, max), Var(VT_I4, interval), 0, sink, cookie);
  }
};

// ---- QueryInterface ---------------------------------------------------------------------

TEST_F(TimerTest, QueryInterfaceAnswersIUnknownAndITimerOnly) {
  // NewTimer hands over one reference. That is why the count reads 2 after a successful query, 1
  // after each row, and the last Release must return 0.
  CHostTimer* timer = NewTimer();
  struct Row {
    const char* name;
    const IID& iid;
    HRESULT expected;
  };
  const Row rows[] = {
      {"IUnknown", IID_IUnknown, S_OK},
      {"ITimer", IID_ITimer, S_OK},
      {"ITimerService", IID_ITimerService, E_NOINTERFACE},
      {"ITimerSink", IID_ITimerSink, E_NOINTERFACE},
      {"IDispatch", IID_IDispatch, E_NOINTERFACE},
      {"an unknown GUID", kUnknownGuid, E_NOINTERFACE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Set again for each row, so that the null expected after a refusal must have been written by
    // that very call.
    void* out = kSentinel;
    const HRESULT hr = timer->QueryInterface(row.iid, &out);
    EXPECT_EQ(hr, row.expected) << Hex(hr);
    if (row.expected == S_OK) {
      // Both supported interfaces must give the same pointer. COM compares objects by their
      // IUnknown, so a differing address would break identity.
      EXPECT_EQ(out, static_cast<ITimer*>(timer));
      EXPECT_EQ(timer->m_refCount.Value(), 2);
      // Guarded by the actual result and not the expected one: if the query failed unexpectedly,
      // out holds no interface that could be released.
      if (hr == S_OK) static_cast<IUnknown*>(out)->Release();
    } else {
      EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(timer->m_refCount.Value(), 1);
  }
  // With nowhere to store a pointer the call must fail before it takes a reference, or the count
  // would stay at 2 with nobody to release it.
  EXPECT_EQ(timer->QueryInterface(IID_ITimer, nullptr), E_POINTER);
  EXPECT_EQ(timer->m_refCount.Value(), 1);
  EXPECT_EQ(timer->Release(), 0u);
}

// ---- Advise's arguments -----------------------------------------------------------------

constexpr DWORD kNow = 500000;  // what GetTickCount answers in these rows

// One call to Advise and its expected outcome. The refused rows carry 0 in startedInterval, which
// the test does not read for them.
struct AdviseRow {
  const char* name;
  VARIANT min, max, interval;
  bool nullCookie;
  HRESULT expected;
  UINT startedInterval;  // what SetTimer is asked for when the advise succeeds
};

// The rows pin down how the period is chosen. A non-zero interval is used as it is, whatever min
// says. With interval 0 the period is min minus the current tick count and must be positive: with
// now at 500000, min 500200 gives 200, 500001 gives 1, while 500000 and 499999 are refused. The
// variant tags vary while the expected period follows lVal alone, even for VT_EMPTY and VT_BSTR.
std::vector<AdviseRow> AdviseRows() {
  const LONG now = static_cast<LONG>(kNow);
  return {
      {"null cookie", Var(VT_I4, 0), Var(VT_I4, 0), Var(VT_I4, 40), true, E_INVALIDARG, 0},
      {"null cookie, interval 0", Var(VT_I4, now + 200), Var(VT_I4, 0), Var(VT_I4, 0), true,
       E_INVALIDARG, 0},
      {"interval 0, min 0", Var(VT_I4, 0), Var(VT_I4, 0), Var(VT_I4, 0), false, E_INVALIDARG, 0},
      {"interval 0, min now", Var(VT_I4, now), Var(VT_I4, 0), Var(VT_I4, 0), false, E_INVALIDARG,
       0},
      {"interval 0, min 1 ms ago", Var(VT_I4, now - 1), Var(VT_I4, 0), Var(VT_I4, 0), false,
       E_INVALIDARG, 0},
      {"interval 0, min long ago", Var(VT_I4, 1), Var(VT_I4, 0), Var(VT_I4, 0), false, E_INVALIDARG,
       0},
      {"interval 0, min 200 ms ahead", Var(VT_I4, now + 200), Var(VT_I4, 0), Var(VT_I4, 0), false,
       S_OK, 200},
      {"interval 0, min 1 ms ahead", Var(VT_I4, now + 1), Var(VT_I4, 7), Var(VT_I4, 0), false, S_OK,
       1},
      {"interval 0 tagged VT_EMPTY, min tagged VT_UI4", Var(VT_UI4, now + 300), Var(VT_I4, 0),
       Var(VT_EMPTY, 0), false, S_OK, 300},
      {"interval 40, min 0", Var(VT_I4, 0), Var(VT_I4, 0), Var(VT_I4, 40), false, S_OK, 40},
      {"interval 40, min in the past", Var(VT_I4, now - 1000), Var(VT_I4, 0), Var(VT_I4, 40), false,
       S_OK, 40},
      {"interval 40, min ahead is not looked at", Var(VT_I4, now + 5000), Var(VT_I4, 0),
       Var(VT_I4, 40), false, S_OK, 40},
      {"interval 40 tagged VT_EMPTY", Var(VT_I4, 0), Var(VT_I4, 0), Var(VT_EMPTY, 40), false, S_OK,
       40},
      {"interval 40 tagged VT_UI4", Var(VT_I4, 0), Var(VT_I4, 0), Var(VT_UI4, 40), false, S_OK, 40},
      {"interval 40 tagged VT_BSTR", Var(VT_I4, 0), Var(VT_I4, 0), Var(VT_BSTR, 40), false, S_OK,
       40},
      {"max kept as given", Var(VT_I4, 0), Var(VT_EMPTY, -3), Var(VT_I4, 40), false, S_OK, 40},
  };
}

// Every row gets its own timer, sink and spy, so the reference counts, the recorded cookie and the
// list of SetTimer calls can be compared with absolute values.
TEST_F(TimerTest, AdviseChecksItsArgumentsAndStartsOneThreadTimer) {
  for (const AdviseRow& row : AdviseRows()) {
    SCOPED_TRACE(row.name);
    CHostTimer* timer = NewTimer();
    HeldSink held;
    DWORD cookie = kSentinelCookie;
    HRESULT hr;
    // Declared outside the inner block because the recorded calls are read after it. The replaced
    // clock is confined to the Advise call.
    TimerApiSpy spy;
    {
      // With the real clock, time passing between building a row and calling Advise would change
      // min minus now, and the exact periods of 200, 1 and 300 could not be checked.
      spy.tickCount = kNow;
      // All flag bits are set, yet the rows that expect S_OK must still succeed, so the flags may
      // not influence the outcome.
      hr = timer->Advise(row.min, row.max, row.interval, 0xFFFFFFFF, held.sink,
                         row.nullCookie ? nullptr : &cookie);
      spy.tickCount.reset();
    }
    EXPECT_EQ(hr, row.expected) << Hex(hr);
    if (row.expected != S_OK) {
      // A refusal has to come before any side effect: no thread timer, no cookie written or
      // recorded, no table entry and no reference on the sink beyond the test's own.
      EXPECT_TRUE(spy.setTimerCalls.empty()) << "no thread timer may start";
      EXPECT_EQ(cookie, kSentinelCookie);
      EXPECT_EQ(timer->m_cookie, 0u);
      EXPECT_TRUE(HostTimers().empty());
      EXPECT_EQ(held.sink->refs, 1);
    } else if (hr == S_OK) {
      ASSERT_EQ(spy.setTimerCalls.size(), 1u);
      const TimerApiSpy::SetTimerCall& call = spy.setTimerCalls[0];
      EXPECT_EQ(call.hwnd, nullptr);
      // With a null window SetTimer ignores a requested id and picks a new one, so the id it
      // returns is the one value that can identify this advise.
      EXPECT_EQ(call.requestedId, 0u);
      EXPECT_EQ(call.interval, row.startedInterval);
      EXPECT_EQ(call.proc, &HostTimerProc);
      EXPECT_NE(call.returned, 0u);
      // The cookie is the thread timer's id, and the table keeps the arguments as given.
      EXPECT_EQ(cookie, call.returned);
      EXPECT_EQ(timer->m_cookie, cookie);
      ASSERT_EQ(HostTimers().count(cookie), 1u);
      const tagTimerEntry& entry = HostTimers().at(cookie);
      // The stored bounds are the raw 32 bits of lVal, not adjusted to the clock or the tag. For
      // max the row with -3 expects 0xFFFFFFFD, although its tag is VT_EMPTY.
      EXPECT_EQ(entry.dwTimeMin, static_cast<DWORD>(row.min.lVal));
      EXPECT_EQ(entry.dwTimeMax, static_cast<DWORD>(row.max.lVal));
      EXPECT_EQ(entry.pTimerSink, held.sink);
      EXPECT_EQ(entry.pTimer, timer);
      EXPECT_EQ(held.sink->refs, 2) << "the entry holds one reference";
      // The real SetTimer was called here, so a real thread timer is running and has to be ended
      // before the next row.
      EXPECT_EQ(timer->Unadvise(cookie), S_OK);
    }
    EXPECT_EQ(timer->Release(), 0u);
    EXPECT_TRUE(held.log.calls.empty());
  }
}

// Both kinds of refusal, no usable period and no cookie pointer, are tried while an advise is
// live. Neither may disturb its entry, its sink reference or the cookie recorded in the timer.
TEST_F(TimerTest, ARefusedAdviseKeepsTheCookieOfAnEarlierOne) {
  CHostTimer* timer = NewTimer();
  HeldSink held;
  DWORD first = 0;
  ASSERT_EQ(Advise(timer, 0, 0, kNeverMs, held.sink, &first), S_OK);
  DWORD cookie = kSentinelCookie;
  EXPECT_EQ(Advise(timer, 0, 0, 0, held.sink, &cookie), E_INVALIDARG);
  EXPECT_EQ(Advise(timer, 0, 0, 40, held.sink, nullptr), E_INVALIDARG);
  EXPECT_EQ(timer->m_cookie, first);
  EXPECT_EQ(cookie, kSentinelCookie);
  EXPECT_EQ(HostTimers().size(), 1u);
  EXPECT_EQ(held.sink->refs, 2);
  // No Unadvise comes first: the last Release has to end the remaining advise, which TearDown
  // confirms by finding the table empty.
  EXPECT_EQ(timer->Release(), 0u);
}

// SetTimer can fail (the system's timers are a limited resource): the advise must then fail
// too, store nothing and hand out no cookie.
TEST_F(TimerTest, AFailedThreadTimerFailsTheAdviseAndStoresNothing) {
  struct Row {
    const char* name;
    DWORD lastError;
    HRESULT expected;
  };
  // HRESULT_FROM_WIN32(0) is S_OK, so converting the last error without a check would report
  // success for a timer that does not exist. The second row therefore expects E_FAIL when SetTimer
  // fails and leaves no error code.
  const Row rows[] = {
      {"with a last error", ERROR_NOT_ENOUGH_MEMORY, HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY)},
      {"with no last error", 0, E_FAIL},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CHostTimer* timer = NewTimer();
    HeldSink held;
    DWORD earlier = 0;
    // Started before the spy exists, so it gets a real id. It shows that the later failure leaves
    // existing state untouched.
    ASSERT_EQ(Advise(timer, 0, 0, kNeverMs, held.sink, &earlier), S_OK);

    DWORD cookie = kSentinelCookie;
    HRESULT hr;
    {
      TimerApiSpy spy;
      // One forced answer, used up by the first call; a second SetTimer call would reach the real
      // function. The count of 1 checked below thus also rules out a retry.
      spy.forcedIds = {0};
      spy.forcedError = row.lastError;
      hr = Advise(timer, 0, 0, 40, held.sink, &cookie);
      EXPECT_EQ(spy.setTimerCalls.size(), 1u);
    }
    EXPECT_EQ(hr, row.expected) << Hex(hr);
    // Unlike a refused argument, which leaves the caller's variable alone, a failed thread timer
    // must write 0 to it.
    EXPECT_EQ(cookie, 0u) << "the cookie names no advise";
    EXPECT_EQ(HostTimers().count(0), 0u) << "nothing stored under id 0";
    EXPECT_EQ(HostTimers().size(), 1u);
    EXPECT_EQ(timer->m_cookie, earlier) << "the recorded cookie stays";
    EXPECT_EQ(held.sink->refs, 2) << "no reference taken for the failed advise";
    EXPECT_EQ(timer->Release(), 0u);
    EXPECT_EQ(held.sink->refs, 1);
  }
}

// ---- Real firings through the message loop ----------------------------------------------

struct FiringRow {
  const char* name;
  bool minAhead;  // min = now + period, interval 0
  VARTYPE intervalTag;
  LONG min;  // when not ahead
  DWORD period;
};
// The last row leaves the interval at 0 and lets min supply the period. The test has to compute
// that min at run time, since it depends on the current tick count.
const FiringRow kFiringRows[] = {
    {"interval 40, min 0", false, VT_I4, 0, 40},
    {"interval 40, min in the past", false, VT_I4, 1, 40},
    {"interval 40 tagged VT_EMPTY", false, VT_EMPTY, 0, 40},
    {"interval 40 tagged VT_UI4", false, VT_UI4, 0, 40},
    {"interval 0, min 200 ms ahead", true, VT_I4, 0, 200},
};

// Checks the first firing, the rate over a window and the silence after Unadvise, using real
// thread timers. Timing is compared with bounds and not exact counts, because WM_TIMER is
// delivered late or merged under load.
TEST_F(TimerTest, AdvisedSinksAreCalledPeriodicallyWithZeroUntilUnadvised) {
  for (const FiringRow& row : kFiringRows) {
    SCOPED_TRACE(row.name);
    CHostTimer* timer = NewTimer();
    HeldSink held;
    DWORD cookie = 0;
    const ULONGLONG advised = Now64();
    // Advise reads the clock again after this line, so the period it derives can be a little under
    // 200 ms. The three-quarters tolerance below absorbs that: 150 ms for a period of 200, 30 ms
    // for 40.
    const LONG min = row.minAhead ? static_cast<LONG>(GetTickCount() + row.period) : row.min;
    const LONG interval = row.minAhead ? 0 : static_cast<LONG>(row.period);
    ASSERT_EQ(timer->Advise(Var(VT_I4, min), Var(VT_I4, 0), Var(row.intervalTag, interval), 0,
                            held.sink, &cookie),
              S_OK);

    ASSERT_TRUE(PumpUntil([&] { return held.log.Count() >= 1; }, kPatienceMs)) << "never fired";
    // A thread timer can be late on a busy machine but never early.
    EXPECT_GE(Now64() - advised, row.period * 3 / 4) << "fired before its first period";

    // It repeats: count the firings in a window of several periods. A loaded machine may
    // drop some (WM_TIMER does not pile up), but it cannot fire faster than the period.
    const int before = held.log.Count();
    // A period of 40 gives a window of 600 ms, and a period of 200 gives 3 * 200 + 100 = 700 ms,
    // so each window spans at least three periods.
    const DWORD window = row.period < 100 ? 600 : 3 * row.period + 100;
    const DWORD elapsed = PumpFor(window);
    const int fired = held.log.Count() - before;
    // Demands a third of the ideal rate and at least one firing. With period 40 and 600 ms elapsed
    // that is 600 / 120 = 5; with period 200 and 700 ms it is 1.
    EXPECT_GE(fired, std::max<int>(1, static_cast<int>(elapsed / (3 * row.period))))
        << "in " << elapsed << " ms";
    // The extra 2 leaves room for firings at the edges of the window. With period 40 and 600 ms
    // elapsed, at most 600 / 40 + 2 = 17 are accepted.
    EXPECT_LE(fired, static_cast<int>(elapsed / row.period) + 2) << "in " << elapsed << " ms";

    for (const SinkLog::Call& c : held.log.calls) {
      EXPECT_EQ(c.vt, VT_I4);
      EXPECT_EQ(c.lVal, 0);
    }

    EXPECT_EQ(timer->Unadvise(cookie), S_OK);
    const int atUnadvise = held.log.Count();
    // KillTimer does not remove a WM_TIMER that is already queued. Pumping for at least two
    // periods delivers such a message, which must then find no entry, and would also expose a
    // timer that is still running.
    PumpFor(std::max<DWORD>(150, 2 * row.period));
    EXPECT_EQ(held.log.Count(), atUnadvise) << "fired after Unadvise";
    EXPECT_EQ(timer->Release(), 0u);
  }
}

// The timer records one cookie but the table holds an entry for each advise. Ending the first must
// therefore work although the timer's record names the second, and must leave the second running.
TEST_F(TimerTest, TwoAdvisesOnOneTimerFireIndependently) {
  CHostTimer* timer = NewTimer();
  HeldSink a, b;
  DWORD first = 0, second = 0;
  ASSERT_EQ(Advise(timer, 0, 0, 25, a.sink, &first), S_OK);
  ASSERT_EQ(Advise(timer, 0, 0, 25, b.sink, &second), S_OK);
  EXPECT_NE(first, second);
  EXPECT_EQ(timer->m_cookie, second) << "the later advise is the recorded one";
  EXPECT_EQ(EntriesOf(timer), 2);
  ASSERT_TRUE(PumpUntil([&] { return a.log.Count() >= 2 && b.log.Count() >= 2; }, kPatienceMs));

  EXPECT_EQ(timer->Unadvise(first), S_OK);
  EXPECT_EQ(a.sink->refs, 1);
  const int aAtUnadvise = a.log.Count();
  const int bAtUnadvise = b.log.Count();
  // Three more firings are required, so that a message already queued when the first advise ended
  // cannot satisfy the check by itself.
  ASSERT_TRUE(PumpUntil([&] { return b.log.Count() >= bAtUnadvise + 3; }, kPatienceMs))
      << "the second advise stopped with the first";
  EXPECT_EQ(a.log.Count(), aAtUnadvise);
  EXPECT_EQ(timer->Unadvise(second), S_OK);
  EXPECT_EQ(timer->Release(), 0u);
}

// Freezing leaves the thread timer running and discards its firings as they arrive. The test lets
// many go by and then checks that thawing resumes the normal rate without a burst.
TEST_F(TimerTest, FrozenFiringsAreDroppedAndNotReplayed) {
  CHostTimer* timer = NewTimer();
  HeldSink held;
  DWORD cookie = 0;
  constexpr DWORD kPeriod = 20;
  ASSERT_EQ(Advise(timer, 0, 0, kPeriod, held.sink, &cookie), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return held.log.Count() >= 2; }, kPatienceMs));

  EXPECT_EQ(timer->Freeze(TRUE), S_OK);
  EXPECT_EQ(timer->m_frozen, TRUE);
  const int atFreeze = held.log.Count();
  PumpFor(400);  // some twenty firings come and go
  EXPECT_EQ(held.log.Count(), atFreeze) << "a frozen timer called its sink";

  EXPECT_EQ(timer->Freeze(FALSE), S_OK);
  EXPECT_EQ(timer->m_frozen, FALSE);
  const ULONGLONG thawed = Now64();
  ASSERT_TRUE(PumpUntil([&] { return held.log.Count() > atFreeze; }, kPatienceMs))
      << "no firing after unfreezing";
  // Gives any replayed firings time to arrive before they are counted.
  PumpFor(60);
  const int sinceThaw = held.log.Count() - atFreeze;
  // One firing per period since the thaw, plus 2 for the edges. If 80 ms have passed the bound is
  // 80 / 20 + 2 = 6, well below the count that replaying some twenty missed firings would give.
  const int bound = static_cast<int>((Now64() - thawed) / kPeriod) + 2;
  EXPECT_LE(sinceThaw, bound) << "the missed firings were replayed";
  EXPECT_EQ(timer->Unadvise(cookie), S_OK);
  EXPECT_EQ(timer->Release(), 0u);
}

// ---- What a firing does, called directly ------------------------------------------------

TEST_F(TimerTest, AFiringCallsTheSinkOnlyWhenThereIsOneAndTheTimerIsNotFrozen) {
  struct Row {
    const char* name;
    BOOL frozen;
    bool withSink;
    bool knownId;
    int calls;
  };
  // The value 2 is there because BOOL is an integer: a comparison with TRUE would miss it and let
  // the firing through.
  const Row rows[] = {
      {"advised", FALSE, true, true, 1},
      {"frozen", TRUE, true, true, 0},
      {"frozen with another non-zero value", 2, true, true, 0},
      {"no sink", FALSE, false, true, 0},
      {"an id with no entry", FALSE, true, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CHostTimer* timer = NewTimer();
    HeldSink held;
    DWORD cookie = 0;
    ASSERT_EQ(Advise(timer, 0, 0, kNeverMs, row.withSink ? held.sink : nullptr, &cookie), S_OK);
    EXPECT_EQ(timer->Freeze(row.frozen), S_OK);
    // The value must not be normalised either: after Freeze(2) the field reads 2, not 1.
    EXPECT_EQ(timer->m_frozen, row.frozen) << "stored unchanged";
    // SetUp found the table empty and one advise has been made since, so an offset cookie is
    // certain to have no entry.
    Fire(row.knownId ? cookie : cookie + 0x10000);
    EXPECT_EQ(held.log.Count(), row.calls);
    for (const SinkLog::Call& c : held.log.calls) {
      EXPECT_EQ(c.vt, VT_I4);
      EXPECT_EQ(c.lVal, 0) << "the sink gets 0, not the time";
    }
    // Two references are the test's and the table's. If a firing takes one for the duration of the
    // call, it must have given it back by now.
    EXPECT_EQ(held.sink->refs, row.withSink ? 2 : 1) << "a firing keeps no reference";
    EXPECT_EQ(HostTimers().count(cookie), 1u) << "a firing never ends the advise";
    EXPECT_EQ(timer->Unadvise(cookie), S_OK);
    EXPECT_EQ(held.sink->refs, 1);
    EXPECT_EQ(timer->Release(), 0u);
  }
}

TEST_F(TimerTest, AnAdviseWithoutASinkTakesNoReferenceAndDoesNothing) {
  CHostTimer* timer = NewTimer();
  DWORD cookie = 0;
  // A null sink is accepted and still gets a thread timer and an entry, so the null has to be
  // handled at each firing and again when the advise ends.
  ASSERT_EQ(Advise(timer, 0, 0, 15, nullptr, &cookie), S_OK);
  ASSERT_EQ(HostTimers().count(cookie), 1u);
  EXPECT_EQ(HostTimers().at(cookie).pTimerSink, nullptr);
  PumpFor(100);  // real firings find the entry and do nothing
  // The direct call makes sure the null sink is met at least once, even if the pump above happened
  // to deliver nothing.
  Fire(cookie);
  EXPECT_EQ(timer->Unadvise(cookie), S_OK);
  EXPECT_TRUE(HostTimers().empty());
  EXPECT_EQ(timer->Release(), 0u);
}

// ---- GetTime ----------------------------------------------------------------------------

TEST_F(TimerTest, GetTimeWritesTheTickCountAndLeavesTheTagAlone) {
  CHostTimer* timer = NewTimer();
  const VARTYPE tags[] = {VT_EMPTY, VT_I4, VT_UI4, VT_R8};
  for (VARTYPE tag : tags) {
    SCOPED_TRACE("tag " + std::to_string(tag));
    VARIANT v;
    // Fills the whole variant with a pattern, so that a write to the reserved words shows up as a
    // difference. The tag is set afterwards, because the fill overwrites it too.
    std::memset(&v, 0x5A, sizeof v);
    v.vt = tag;
    const VARIANT before = v;
    HRESULT hr;
    {
      TimerApiSpy spy;
      // The top bit is set, so the value is negative as a LONG. Casting it back to DWORD shows
      // that all 32 bits arrive unchanged.
      spy.tickCount = 0xFEDCBA98;
      hr = timer->GetTime(&v);
    }
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(v.vt, tag);
    EXPECT_EQ(static_cast<DWORD>(v.lVal), 0xFEDCBA98u);
    EXPECT_EQ(v.wReserved1, before.wReserved1);
    EXPECT_EQ(v.wReserved2, before.wReserved2);
    EXPECT_EQ(v.wReserved3, before.wReserved3);
  }
  // And the real clock.
  VARIANT v;
  VariantInit(&v);
  const DWORD low = GetTickCount();
  EXPECT_EQ(timer->GetTime(&v), S_OK);
  const DWORD high = GetTickCount();
  EXPECT_EQ(v.vt, VT_EMPTY);
  // Comparing unsigned differences keeps this valid when the tick count wraps. With low
  // 0xFFFFFFF0, a value of 5 and high 0x10, the check reads 21 <= 32, while a direct comparison
  // would fail.
  EXPECT_LE(static_cast<DWORD>(v.lVal) - low, high - low);
  EXPECT_EQ(timer->GetTime(nullptr), E_POINTER);
  EXPECT_EQ(timer->Release(), 0u);
}

// ---- Unadvise ---------------------------------------------------------------------------

TEST_F(TimerTest, UnadviseKillsTheTimerAndReleasesTheSinkOnce) {
  CHostTimer* timer = NewTimer();
  HeldSink held;
  DWORD cookie = 0;
  ASSERT_EQ(Advise(timer, 0, 0, kNeverMs, held.sink, &cookie), S_OK);
  ASSERT_EQ(held.sink->refs, 2);
  {
    // Installed after Advise, so it records just the calls made by Unadvise. Its hook passes them
    // on, so the real thread timer is killed as well.
    TimerApiSpy spy;
    EXPECT_EQ(timer->Unadvise(cookie), S_OK);
    EXPECT_TRUE(spy.Killed(cookie));
  }
  EXPECT_EQ(held.sink->refs, 1);
  EXPECT_EQ(timer->m_cookie, 0u);
  EXPECT_EQ(HostTimers().count(cookie), 0u);

  // Again: nothing left to release.
  EXPECT_EQ(timer->Unadvise(cookie), S_OK);
  // A second release would take the test's own reference and delete the sink while HeldSink still
  // points to it.
  EXPECT_EQ(held.sink->refs, 1);
  EXPECT_EQ(timer->m_cookie, 0u);
  // Reproduces a WM_TIMER that was queued before the timer was killed and is dispatched
  // afterwards.
  Fire(cookie);
  EXPECT_TRUE(held.log.calls.empty()) << "an ended advise fired";
  EXPECT_EQ(timer->Release(), 0u);
}

// Unadvise clears the timer's recorded cookie even when the given one matches no entry. A recorded
// cookie of 0 therefore does not mean that the timer has no live advise; the table is what
// decides.
TEST_F(TimerTest, UnadviseOfAnUnknownCookieClearsTheRecordedOneAndEndsNothing) {
  CHostTimer* timer = NewTimer();
  HeldSink held;
  DWORD cookie = 0;
  ASSERT_EQ(Advise(timer, 0, 0, kNeverMs, held.sink, &cookie), S_OK);
  EXPECT_EQ(timer->Unadvise(cookie + 0x10000), S_OK);
  EXPECT_EQ(timer->m_cookie, 0u);
  EXPECT_EQ(HostTimers().count(cookie), 1u);
  EXPECT_EQ(held.sink->refs, 2);
  Fire(cookie);
  EXPECT_EQ(held.log.Count(), 1) << "the advise still runs";
  // The recorded cookie is already 0 here, so this succeeds by looking the argument up in the
  // table.
  EXPECT_EQ(timer->Unadvise(cookie), S_OK);
  EXPECT_EQ(timer->Release(), 0u);
}

TEST_F(TimerTest, AnyTimerCanEndAnyLiveCookie) {
  CHostTimer* owner = NewTimer();
  CHostTimer* other = NewTimer();
  HeldSink held;
  DWORD cookie = 0;
  ASSERT_EQ(Advise(owner, 0, 0, kNeverMs, held.sink, &cookie), S_OK);
  // Cookies are looked up in the process-wide table, and the entry's owner is not compared with
  // the timer that is asked to end it.
  EXPECT_EQ(other->Unadvise(cookie), S_OK);
  EXPECT_EQ(HostTimers().count(cookie), 0u);
  EXPECT_EQ(held.sink->refs, 1);
  EXPECT_EQ(other->m_cookie, 0u);
  EXPECT_EQ(owner->m_cookie, cookie) << "only the caller's record is cleared";
  // Its destruction then has nothing left to end.
  {
    // The owner still records the ended cookie. Killing by that record would call KillTimer for an
    // id that no longer belongs to it, hence the expectation of no calls.
    TimerApiSpy spy;
    EXPECT_EQ(owner->Release(), 0u);
    EXPECT_TRUE(spy.killTimerCalls.empty());
  }
  EXPECT_EQ(held.sink->refs, 1);
  EXPECT_EQ(other->Release(), 0u);
}

// ---- Destruction ends every advise of the timer -----------------------------------------

// How a timer got its advises before its last reference goes.
struct DestructionRow {
  const char* name;
  int advises;
  // Run after the advises; may clear the recorded cookie.
  void (*after)(CHostTimer* timer, const std::vector<DWORD>& cookies);
};
// Each row leaves at least one live advise, in states where the recorded cookie cannot name them
// all: after several advises it names the last, and after an unknown cookie's Unadvise it is 0.
// Destruction has to find the entries by their owner. The lambdas capture nothing, which lets them
// convert to plain function pointers.
const DestructionRow kDestructionRows[] = {
    {"one advise", 1, [](CHostTimer*, const std::vector<DWORD>&) {}},
    {"two advises", 2, [](CHostTimer*, const std::vector<DWORD>&) {}},
    {"three advises", 3, [](CHostTimer*, const std::vector<DWORD>&) {}},
    {"recorded cookie cleared by an unknown cookie's Unadvise", 1,
     [](CHostTimer* t, const std::vector<DWORD>& c) { t->Unadvise(c[0] + 0x10000); }},
    {"second advise ended, first left", 2,
     [](CHostTimer* t, const std::vector<DWORD>& c) { t->Unadvise(c[1]); }},
    {"first advise ended, second left", 2,
     [](CHostTimer* t, const std::vector<DWORD>& c) { t->Unadvise(c[0]); }},
};

TEST_F(TimerTest, ReleasingTheLastReferenceEndsEveryAdviseOfTheTimer) {
  for (const DestructionRow& row : kDestructionRows) {
    SCOPED_TRACE(row.name);
    CHostTimer* timer = NewTimer();
    // Created at its final size. Each sink keeps a pointer to the log inside its HeldSink, so the
    // elements must not move, and their deleted copy constructor rules out growing the vector.
    std::vector<HeldSink> sinks(row.advises);
    std::vector<DWORD> cookies;
    for (HeldSink& s : sinks) {
      DWORD cookie = 0;
      ASSERT_EQ(Advise(timer, 0, 0, 20, s.sink, &cookie), S_OK);
      cookies.push_back(cookie);
    }
    row.after(timer, cookies);
    // Collected before the release, because afterwards the table can no longer tell which advises
    // were still running.
    std::vector<DWORD> live;
    for (DWORD c : cookies)
      if (HostTimers().count(c)) live.push_back(c);
    // Without a live advise the kill checks below would loop over nothing and pass without testing
    // anything.
    ASSERT_FALSE(live.empty());
    ASSERT_TRUE(PumpUntil(
        [&] {
          // Advises that the row has already ended are skipped, since waiting for them to fire
          // would run into the time limit.
          for (size_t i = 0; i < sinks.size(); ++i)
            if (HostTimers().count(cookies[i]) && sinks[i].log.Count() == 0) return false;
          return true;
        },
        kPatienceMs))
        << "every live advise fires before the timer goes";

    {
      // Installed after the pumping and the row's own Unadvise calls, so each kill it records
      // comes from the destruction.
      TimerApiSpy spy;
      EXPECT_EQ(timer->Release(), 0u);
      for (DWORD c : live) EXPECT_TRUE(spy.Killed(c)) << "thread timer " << c << " still runs";
    }
    // The destroyed timer can no longer be reached: no entry names it or any of its ids, and
    // neither a queued nor a direct firing reaches a sink.
    EXPECT_EQ(EntriesOf(timer), 0);
    std::vector<int> counts;
    for (size_t i = 0; i < sinks.size(); ++i) {
      EXPECT_EQ(HostTimers().count(cookies[i]), 0u) << "cookie " << cookies[i];
      EXPECT_EQ(sinks[i].sink->refs, 1) << "sink " << i << " not released";
      counts.push_back(sinks[i].log.Count());
    }
    // More than seven periods of 20 ms, enough to deliver queued messages and to expose a thread
    // timer that survived. The direct calls that follow try every id, including those ended
    // earlier.
    PumpFor(150);
    for (DWORD c : cookies) Fire(c);
    for (size_t i = 0; i < sinks.size(); ++i)
      EXPECT_EQ(sinks[i].log.Count(), counts[i]) << "sink " << i << " called after destruction";
  }
}

// A timer with no entries must not touch the table or call KillTimer, even while another timer has
// a live advise.
TEST_F(TimerTest, ReleasingATimerNeverAdvisedEndsNothing) {
  CHostTimer* busy = NewTimer();
  HeldSink held;
  DWORD cookie = 0;
  ASSERT_EQ(Advise(busy, 0, 0, kNeverMs, held.sink, &cookie), S_OK);
  {
    TimerApiSpy spy;
    CHostTimer* idle = NewTimer();
    EXPECT_EQ(idle->Release(), 0u);
    EXPECT_TRUE(spy.killTimerCalls.empty());
  }
  EXPECT_EQ(HostTimers().count(cookie), 1u) << "another timer's advise was ended";
  EXPECT_EQ(held.sink->refs, 2);
  EXPECT_EQ(busy->Release(), 0u);
}

// A recorded cookie can go stale: another timer ends it and the system hands the same id to a
// new advise. The stale timer's destruction must leave the new owner's advise alone.
TEST_F(TimerTest, DestructionLeavesAReusedIdToItsNewOwner) {
  // Both advises are answered with this id without starting a thread timer, which reproduces on
  // demand an id reuse that the system cannot be told to perform.
  constexpr UINT_PTR kId = 0x7E57;
  CHostTimer* stale = NewTimer();
  CHostTimer* ender = NewTimer();
  CHostTimer* reuser = NewTimer();
  HeldSink first, second;
  TimerApiSpy spy;
  spy.forcedIds = {kId, kId};
  DWORD cookie = 0;
  ASSERT_EQ(Advise(stale, 0, 0, 40, first.sink, &cookie), S_OK);
  ASSERT_EQ(cookie, kId);
  EXPECT_EQ(ender->Unadvise(cookie), S_OK);
  DWORD reused = 0;
  ASSERT_EQ(Advise(reuser, 0, 0, 40, second.sink, &reused), S_OK);
  ASSERT_EQ(reused, kId);
  ASSERT_EQ(stale->m_cookie, kId) << "the stale record this case is about";

  // Forgets the kill made by the ender, so that the list holds nothing but what the stale timer's
  // destruction does.
  spy.killTimerCalls.clear();
  EXPECT_EQ(stale->Release(), 0u);
  EXPECT_TRUE(spy.killTimerCalls.empty()) << "the new owner's thread timer was killed";
  ASSERT_EQ(HostTimers().count(kId), 1u);
  // The entry's owner is what protects it: the id equals the stale timer's recorded cookie, but
  // the entry names another timer.
  EXPECT_EQ(HostTimers().at(kId).pTimer, reuser);
  EXPECT_EQ(second.sink->refs, 2);
  EXPECT_EQ(first.sink->refs, 1);

  EXPECT_EQ(reuser->Release(), 0u);
  EXPECT_EQ(second.sink->refs, 1);
  EXPECT_EQ(ender->Release(), 0u);
}

// The system reusing an id whose entry was never ended (its thread timer died some other way):
// the new advise takes the entry over and the old sink's reference is not leaked.
TEST_F(TimerTest, AnAdviseOverAnEntryStillThereReleasesTheOldSink) {
  constexpr UINT_PTR kId = 0x7E58;
  CHostTimer* timer = NewTimer();
  HeldSink old, fresh;
  TimerApiSpy spy;
  spy.forcedIds = {kId, kId};
  DWORD a = 0, b = 0;
  ASSERT_EQ(Advise(timer, 0, 0, 40, old.sink, &a), S_OK);
  // The same id comes back while its entry still exists. The entry's sink has to be replaced and
  // the old one released: overwriting the pointer alone would leak a reference, and keeping the
  // entry would leave the new sink uncalled.
  ASSERT_EQ(Advise(timer, 0, 0, 40, fresh.sink, &b), S_OK);
  EXPECT_EQ(a, b);
  EXPECT_EQ(HostTimers().size(), 1u);
  EXPECT_EQ(HostTimers().at(kId).pTimerSink, fresh.sink);
  EXPECT_EQ(old.sink->refs, 1);
  EXPECT_EQ(fresh.sink->refs, 2);
  EXPECT_EQ(timer->Release(), 0u);
  EXPECT_EQ(fresh.sink->refs, 1);
}

// ---- Sinks that change the timers from inside OnTimer -----------------------------------

TEST_F(TimerTest, ASinkThatUnadvisesItselfIsKeptAliveUntilItsCallReturns) {
  CHostTimer* timer = NewTimer();
  SinkLog log;
  // The test takes no reference of its own, so the count starts at 0 and Advise raises it to 1.
  // Once the entry is gone the sink may be deleted, which is why the results are read from the log
  // outside it.
  auto* sink = new RecordingSink(&log);
  DWORD cookie = 0;
  ASSERT_EQ(Advise(timer, 0, 0, kNeverMs, sink, &cookie), S_OK);
  ASSERT_EQ(sink->refs, 1) << "the table holds the only reference";
  // Removes the entry during the firing and with it the table's reference. The timer procedure
  // must hold another one across the call, or the sink would be deleted while its OnTimer is still
  // on the stack.
  sink->onTimer = [&] { timer->Unadvise(cookie); };
  Fire(cookie);
  EXPECT_EQ(log.Count(), 1);
  EXPECT_FALSE(log.destroyedInsideCall) << "the sink was freed in the middle of its OnTimer";
  EXPECT_TRUE(log.destroyed) << "the last reference went once the call had returned";
  EXPECT_TRUE(HostTimers().empty());
  EXPECT_EQ(timer->m_cookie, 0u);
  EXPECT_EQ(timer->Release(), 0u);
}

TEST_F(TimerTest, ASinkThatAdvisesAnotherInsideOnTimer) {
  CHostTimer* timer = NewTimer();
  HeldSink first, second;
  DWORD firstCookie = 0, secondCookie = 0;
  ASSERT_EQ(Advise(timer, 0, 0, kNeverMs, first.sink, &firstCookie), S_OK);
  // Inserts into the table while a firing is in progress, so the procedure cannot count on the
  // table being the same before and after it calls the sink.
  first.sink->onTimer = [&] {
    EXPECT_EQ(Advise(timer, 0, 0, kNeverMs, second.sink, &secondCookie), S_OK);
  };
  Fire(firstCookie);
  ASSERT_NE(secondCookie, 0u);
  EXPECT_EQ(timer->m_cookie, secondCookie);
  EXPECT_EQ(HostTimers().size(), 2u);
  ASSERT_EQ(HostTimers().count(firstCookie), 1u);
  EXPECT_EQ(HostTimers().at(firstCookie).pTimerSink, first.sink) << "the entry was changed";
  first.sink->onTimer = nullptr;
  Fire(secondCookie);
  EXPECT_EQ(first.log.Count(), 1);
  EXPECT_EQ(second.log.Count(), 1);
  // Both entries name this timer as their owner, so one Release ends both although the recorded
  // cookie names the second alone.
  EXPECT_EQ(timer->Release(), 0u) << "ends both";
  EXPECT_EQ(first.sink->refs, 1);
  EXPECT_EQ(second.sink->refs, 1);
}

TEST_F(TimerTest, ASinkThatReleasesItsTimerInsideOnTimer) {
  CHostTimer* timer = NewTimer();
  SinkLog log;
  auto* sink = new RecordingSink(&log);
  DWORD cookie = 0;
  ASSERT_EQ(Advise(timer, 0, 0, kNeverMs, sink, &cookie), S_OK);
  // The sink drops the timer's last reference: the timer ends its advise, which drops the
  // table's reference to the very sink that is running.
  sink->onTimer = [&] { timer->Release(); };
  // Within this call the hook releases the timer, the timer ends its advise and the table drops
  // its reference; the sink itself goes when the firing lets go of it. Neither pointer may be used
  // afterwards, so the test has no closing Release.
  Fire(cookie);
  EXPECT_EQ(log.Count(), 1);
  EXPECT_FALSE(log.destroyedInsideCall);
  EXPECT_TRUE(log.destroyed);
  EXPECT_TRUE(HostTimers().empty());
}

// Repeats the self-ending case through the message loop, where further WM_TIMER messages could
// arrive after the advise has ended.
TEST_F(TimerTest, ASinkThatUnadvisesItselfOnARealFiringIsCalledOnce) {
  CHostTimer* timer = NewTimer();
  SinkLog log;
  auto* sink = new RecordingSink(&log);
  DWORD cookie = 0;
  ASSERT_EQ(Advise(timer, 0, 0, 15, sink, &cookie), S_OK);
  sink->onTimer = [&] { timer->Unadvise(cookie); };
  ASSERT_TRUE(PumpUntil([&] { return log.Count() >= 1; }, kPatienceMs));
  // About thirteen periods of 15 ms, so a timer that was not killed would have had ample time to
  // call again.
  PumpFor(200);
  EXPECT_EQ(log.Count(), 1);
  EXPECT_TRUE(log.destroyed);
  EXPECT_FALSE(log.destroyedInsideCall);
  EXPECT_EQ(timer->Release(), 0u);
}

}  // namespace
