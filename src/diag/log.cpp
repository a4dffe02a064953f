#include "diag/log.h"

namespace {
// 100-ns intervals from 1601-01-01 to 1970-01-01.
constexpr long long kEpochDifference = 116444736000000000LL;
}  // namespace

long long FileTimeToUnixMs(FILETIME time) {
  ULARGE_INTEGER ticks;
  ticks.LowPart = time.dwLowDateTime;
  ticks.HighPart = time.dwHighDateTime;
  // C++ division truncates toward zero, also for the negative values of times before 1970.
  return (static_cast<long long>(ticks.QuadPart) - kEpochDifference) / 10000;
}

void WriteLogV(const wchar_t* file, int line, const wchar_t* function, int level,
               const wchar_t* module, const wchar_t* format, va_list args) {
  // The words at offsets 0 and 28 are the logger's; clearing them is harmless.
  tagLogObj record{};
  record.pszFile = file;
  record.nLine = line;
  record.pszFunction = function;
  record.nLevel = level;
  record.dwReserved1 = 0;
  record.dwReserved3 = 0;
  record.dwReserved4 = 0;
  record.dwThreadId = GetCurrentThreadId();
  record.dwTickCount = GetTickCount();
  record.dwReserved2 = 0;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  record.llTimeMs = FileTimeToUnixMs(now);
  // Only detailed levels pay for the performance counter.
  record.llPerfCounter = 0;
  if (level >= 4) {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    record.llPerfCounter = counter.QuadPart;
  }
  ZRLog_DoZRLogVW(&record, module, format, reinterpret_cast<char*>(args));
}

void WriteLog(const wchar_t* file, int line, const wchar_t* function, int level,
              const wchar_t* module, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLogV(file, line, function, level, module, format, args);
  va_end(args);
}
