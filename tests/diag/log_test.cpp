// The log front end: what it puts into the record, and what it hands to the logger.
#include <gtest/gtest.h>

#include <cwchar>
#include <string>

#include "diag/log.h"
#include "support/iat_patch.h"

namespace {

// What the logger saw on its last call.
struct Seen {
  int calls = 0;
  tagLogObj record{};
  // The strings are copies, so tests can read them after the call. The record is a plain copy
  // whose pszFile and pszFunction still point at the caller's text, here string literals.
  std::wstring module, format, text;
} g_seen;

void PLATFORM_CALL CapturingLogger(tagLogObj* record, const wchar_t* module, const wchar_t* format,
                                   char* args) {
  ++g_seen.calls;
  g_seen.record = *record;
  g_seen.module = module ? module : L"(null)";
  g_seen.format = format ? format : L"(null)";
  wchar_t text[256];
  // The Microsoft formatting: %s takes a wide string.
  _vsnwprintf(text, 255, format, reinterpret_cast<va_list>(args));
  // _vsnwprintf writes no terminator when the output fills the 255 units it may use, so the last
  // element is set by hand; longer text is cut there.
  text[255] = 0;
  g_seen.text = text;
}

int g_perfCalls = 0;
FILETIME g_now{};
DWORD g_ticks = 0;
BOOL WINAPI FakePerf(LARGE_INTEGER* counter) {
  ++g_perfCalls;
  counter->QuadPart = 0x123456789ALL;
  return TRUE;
}
VOID WINAPI FakeSystemTime(FILETIME* time) { *time = g_now; }
DWORD WINAPI FakeTicks() { return g_ticks; }

// A FILETIME is one 64-bit count split into two halves: kEpoch, 0x019DB1DED53E8000, gives high
// 0x019DB1DE and low 0xD53E8000.
FILETIME FromTicks(long long ticks100ns) {
  FILETIME t;
  t.dwLowDateTime = static_cast<DWORD>(ticks100ns);
  t.dwHighDateTime = static_cast<DWORD>(static_cast<unsigned long long>(ticks100ns) >> 32);
  return t;
}
// The 100 ns ticks from 1601, where FILETIME starts, to 1970: 11644473600 seconds times 10000000.
constexpr long long kEpoch = 116444736000000000LL;

struct LogFixture : ::testing::Test {
  testing_support::IatPatch logger{"tessary.dll", "_Z15ZRLog_DoZRLogVWP9tagLogObjPKwS2_Pc",
                                   reinterpret_cast<void*>(&CapturingLogger)};
  testing_support::IatPatch perf{"kernel32.dll", "QueryPerformanceCounter",
                                 reinterpret_cast<void*>(&FakePerf)};
  testing_support::IatPatch clock{"kernel32.dll", "GetSystemTimeAsFileTime",
                                  reinterpret_cast<void*>(&FakeSystemTime)};
  testing_support::IatPatch ticks{"kernel32.dll", "GetTickCount",
                                  reinterpret_cast<void*>(&FakeTicks)};
  void SetUp() override {
    g_seen = Seen{};
    g_perfCalls = 0;
    // 17000000000000 ticks of 100 ns are 1700000000 ms, the llTimeMs that the first test expects.
    g_now = FromTicks(kEpoch + 17000000000000LL);
    g_ticks = 1000;
  }
};

TEST_F(LogFixture, FillsTheRecordAndForwardsModuleFormatAndValues) {
  // The HRESULT 0x80040154 is passed as an int, so %d prints it as 0x80040154 - 2^32 =
  // -2147221164. The question mark in "?custom=" is plain text and must come through as written.
  WriteLog(L"file", 299, L"func", 2, L"flash",
           L"CreateFlashObject failed: path=%s, result=%d, ?custom=%d", L"C:\\flash.ocx",
           static_cast<int>(0x80040154), 0);
  ASSERT_EQ(g_seen.calls, 1);
  const tagLogObj& r = g_seen.record;
  EXPECT_EQ(r.nLevel, 2);
  EXPECT_EQ(r.nLine, 299);
  EXPECT_STREQ(r.pszFile, L"file");
  EXPECT_STREQ(r.pszFunction, L"func");
  EXPECT_EQ(r.dwThreadId, GetCurrentThreadId());
  EXPECT_EQ(r.dwTickCount, 1000u);
  EXPECT_EQ(r.llTimeMs, 1700000000LL);
  EXPECT_EQ(r.dwReserved1, 0u);
  EXPECT_EQ(r.dwReserved2, 0u);
  EXPECT_EQ(r.dwReserved3, 0u);
  EXPECT_EQ(r.dwReserved4, 0u);
  EXPECT_EQ(g_seen.module, L"flash");
  EXPECT_EQ(g_seen.text,
            L"CreateFlashObject failed: path=C:\\flash.ocx, result=-2147221164, ?custom=0");
}

// Levels 3 and 4 sit on either side of the threshold. The negative levels require a signed
// comparison: taken as unsigned, -1 would be the largest level and would read the counter.
TEST_F(LogFixture, OnlyLevelsFromFourReadThePerformanceCounter) {
  struct {
    int level;
    bool reads;
  } cases[] = {{-1, false}, {INT_MIN, false}, {0, false}, {3, false}, {4, true}, {9, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    g_perfCalls = 0;
    WriteLog(L"f", 1, L"g", c.level, L"flash", L"no placeholders");
    EXPECT_EQ(g_perfCalls, c.reads ? 1 : 0);
    EXPECT_EQ(g_seen.record.llPerfCounter, c.reads ? 0x123456789ALL : 0);
    EXPECT_EQ(g_seen.text, L"no placeholders");
  }
}

// Integer division by 10000 rounds toward zero, which matters before 1970: -9999 gives 0 and
// -15000 gives -1, where rounding down would give -1 and -2. The 2038 row is 2^31 seconds, so a
// signed 32-bit count of seconds would overflow.
TEST_F(LogFixture, WallClockIsMillisecondsSince1970TruncatedTowardZero) {
  struct {
    const char* name;
    long long ticks100ns;
    long long ms;
  } cases[] = {
      {"1970 exactly", kEpoch, 0},
      {"0.9 ms after", kEpoch + 9000, 0},
      {"0.9999 ms after", kEpoch + 9999, 0},
      {"1 ms after", kEpoch + 10000, 1},
      {"0.9999 ms before", kEpoch - 9999, 0},
      {"1.5 ms before", kEpoch - 15000, -1},
      {"1601", 0, -11644473600000LL},
      {"2038", kEpoch + 21474836480000000LL, 2147483648000LL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_now = FromTicks(c.ticks100ns);
    WriteLog(L"f", 1, L"g", 2, L"flash", L"x");
    EXPECT_EQ(g_seen.record.llTimeMs, c.ms);
    EXPECT_EQ(FileTimeToUnixMs(g_now), c.ms);
  }
}

TEST_F(LogFixture, AWrappedTickCountIsCarriedAsItIs) {
  g_ticks = 0xFFFFFFF0u;
  WriteLog(L"f", 1, L"g", 2, L"flash", L"x");
  EXPECT_EQ(g_seen.record.dwTickCount, 0xFFFFFFF0u);
  g_ticks = 5;  // after 49.7 days the count starts again
  WriteLog(L"f", 1, L"g", 2, L"flash", L"x");
  EXPECT_EQ(g_seen.record.dwTickCount, 5u);
  EXPECT_EQ(g_seen.record.dwReserved2, 0u);
}

// g_seen has no lock. The test thread waits for this one to end before it goes on, so the two do
// not touch it at the same time.
DWORD WINAPI LogOnThread(void* out) {
  WriteLog(L"f", 1, L"g", 2, L"flash", L"x");
  *static_cast<DWORD*>(out) = g_seen.record.dwThreadId;
  return 0;
}

TEST_F(LogFixture, ThreadIdIsTheCallersOwn) {
  DWORD seenOnThread = 0;
  HANDLE thread = CreateThread(nullptr, 0, &LogOnThread, &seenOnThread, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  WaitForSingleObject(thread, INFINITE);
  // GetThreadId needs the open handle, so it comes before CloseHandle; it still works after the
  // thread has ended.
  DWORD id = GetThreadId(thread);
  CloseHandle(thread);
  EXPECT_EQ(seenOnThread, id);
  EXPECT_NE(seenOnThread, GetCurrentThreadId());
}

}  // namespace
