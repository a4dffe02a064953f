// The base library's logger, ZRLog_DoZRLogVW.
//
// One call writes one line, with no level filter:
//
//   2024-05-01 12:34:56.789 tid=1234 level=2 module=flash file:299 func: <message>\r\n
//
// - The time is the record's llTimeMs as UTC, also for times before 1970 (proleptic
//   Gregorian calendar, floor arithmetic, so -1 ms is 1969-12-31 23:59:59.999; years outside
//   0..9999 print with as many digits as they need and a leading '-' when negative).
// - tid is the record's dwThreadId, level its nLevel, line its nLine. Null module, file,
//   function or format pointers print as "?". A null record writes nothing.
// - The message is formatted with the Microsoft printf (_vsnwprintf: %s is a wide string).
//   CR, LF and NUL in it become spaces so that a record is always exactly one line. A line is at
//   most kLineChars UTF-16 units; a longer message is cut (never inside a surrogate pair) and
//   ends in kTruncatedMarker. The names in the prefix are cut at kNameChars each.
// - Output: always OutputDebugStringW; and, when the environment variable FLASHHOST_LOG
//   names a file, that file gets the line in UTF-8 (no BOM) with CRLF. An unset or empty
//   variable, one longer than kPathChars, or a file that cannot be opened means no file.
//   The variable is read on every call and the file opened per call for appending (sharing
//   read, write and delete, so readers and rotation are never blocked). The whole line goes
//   out in one WriteFile under an exclusive byte-range lock (see AppendToFile), so lines from
//   several threads or processes never tear or interleave.
// - No state survives a call and no pointer into the record is kept; the record is only read.
// - GetLastError is as the caller left it: logging a failure must not change its code.
#include <windows.h>

#include <cstdarg>
#include <cstddef>
#include <cwchar>

#include "platform/tessary.h"

namespace {

constexpr size_t kLineChars = 4096;  // the whole line with its CRLF, without the NUL
constexpr int kNameChars = 260;      // module, file and function each
constexpr size_t kPathChars = 1024;  // longest FLASHHOST_LOG value honoured
constexpr wchar_t kTruncatedMarker[] = L" [truncated]";
constexpr wchar_t kEndOfLine[] = L"\r\n";
constexpr wchar_t kLogVariable[] = L"FLASHHOST_LOG";
constexpr long long kMsPerDay = 86400000;
// The byte the writers lock: far beyond any log's end, so that it never covers real data.
constexpr DWORD kWriterLockOffsetLow = 0xFFFFFFF0u;
constexpr DWORD kWriterLockOffsetHigh = 0x7FFFFFFFu;

struct CivilTime {
  long long year;
  unsigned month, day, hour, minute, second, millisecond;
};

// Milliseconds since 1970-01-01 UTC to a calendar date, for every 64-bit value. The day
// count is floored so that times before 1970 count back from the right midnight; the date is
// Howard Hinnant's civil_from_days (400-year eras, March-based years).
CivilTime CivilFromUnixMs(long long ms) {
  long long days = ms / kMsPerDay;
  long long rest = ms % kMsPerDay;
  if (rest < 0) {
    rest += kMsPerDay;
    --days;
  }
  CivilTime t{};
  t.millisecond = static_cast<unsigned>(rest % 1000);
  t.second = static_cast<unsigned>(rest / 1000 % 60);
  t.minute = static_cast<unsigned>(rest / 60000 % 60);
  t.hour = static_cast<unsigned>(rest / 3600000);

  const long long z = days + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  t.day = doy - (153 * mp + 2) / 5 + 1;
  t.month = mp < 10 ? mp + 3 : mp - 9;
  t.year = static_cast<long long>(yoe) + era * 400 + (t.month <= 2 ? 1 : 0);
  return t;
}

const wchar_t* OrUnknown(const wchar_t* text) { return text ? text : L"?"; }

// Appends to a fixed buffer; cuts what does not fit and keeps the buffer NUL-terminated.
class LineBuffer {
 public:
  LineBuffer() { m_text[0] = L'\0'; }
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  // Returns false when the text was cut to fit into `limit` characters of line.
  bool Format(size_t limit, const wchar_t* format, va_list args) {
    if (m_length >= limit) return false;
    const size_t room = limit - m_length;
    // _vsnwprintf writes at most `room` characters and no NUL when it fills them all: the
    // buffer has one character beyond kLineChars for that NUL.
    m_text[limit] = L'\0';
    const int n = _vsnwprintf(m_text + m_length, room, format, args);
    if (n >= 0 && static_cast<size_t>(n) <= room) {
      m_length += static_cast<size_t>(n);
      m_text[m_length] = L'\0';
      return true;
    }
    // Cut: the room is full. Counting rather than assuming keeps a printf that gave up
    // early from exposing what the stack held before.
    m_length += wcsnlen(m_text + m_length, room);
    m_text[m_length] = L'\0';
    return false;
  }
  bool Printf(size_t limit, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    const bool whole = Format(limit, format, args);
    va_end(args);
    return whole;
  }
  // A cut may have split a surrogate pair; a lone high surrogate would become U+FFFD.
  void DropSplitSurrogate() {
    if (m_length > 0 && IS_HIGH_SURROGATE(m_text[m_length - 1])) m_text[--m_length] = L'\0';
  }
  // A %c of 0 would end the debug output early and put a NUL byte into the file.
  void ReplaceLineBreaksAndNuls(size_t from) {
    for (size_t i = from; i < m_length; ++i) {
      if (m_text[i] == L'\r' || m_text[i] == L'\n' || m_text[i] == L'\0') m_text[i] = L' ';
    }
  }

  const wchar_t* text() const { return m_text; }
  size_t length() const { return m_length; }

 private:
  wchar_t m_text[kLineChars + 1];
  size_t m_length = 0;
};

void FormatLine(LineBuffer& line, const tagLogObj& record, const wchar_t* module,
                const wchar_t* format, va_list args) {
  constexpr size_t kTail = ARRAYSIZE(kTruncatedMarker) - 1 + ARRAYSIZE(kEndOfLine) - 1;
  constexpr size_t kBodyLimit = kLineChars - kTail;

  const CivilTime t = CivilFromUnixMs(record.llTimeMs);
  const bool negativeYear = t.year < 0;
  const long long year = negativeYear ? -t.year : t.year;
  // %I64d rather than %lld: the older msvcrt printf knows only the former.
  line.Printf(kBodyLimit,
              L"%s%04I64d-%02u-%02u %02u:%02u:%02u.%03u tid=%lu level=%d module=%.*s "
              L"%.*s:%d %.*s: ",
              negativeYear ? L"-" : L"", year, t.month, t.day, t.hour, t.minute, t.second,
              t.millisecond, record.dwThreadId, record.nLevel, kNameChars, OrUnknown(module),
              kNameChars, OrUnknown(record.pszFile), record.nLine, kNameChars,
              OrUnknown(record.pszFunction));

  const size_t messageStart = line.length();
  bool whole = format ? line.Format(kBodyLimit, format, args) : line.Printf(kBodyLimit, L"?");
  line.ReplaceLineBreaksAndNuls(messageStart);
  if (!whole) {
    line.DropSplitSurrogate();
    line.Printf(kLineChars, L"%s", kTruncatedMarker);
  }
  line.Printf(kLineChars, L"%s", kEndOfLine);
}

// Windows appends each WriteFile to a FILE_APPEND_DATA handle at the end as one piece; Wine
// emulates that by looking up the end and then writing, so two writers can land on the same
// offset and one line overwrites the other. An exclusive byte-range lock on a byte far past
// any real end serialises the writers of every process on this file and is released when the
// handle closes, also by a writer that dies. FILE_READ_DATA is there because NT grants byte-
// range locks only to handles with read or write-data access; without FILE_WRITE_DATA every
// write still goes to the end. A lock that cannot be had (a file system without locks) does
// not stop the line.
void AppendToFile(const wchar_t* path, const char* bytes, DWORD count) {
  HANDLE file = CreateFileW(path, FILE_APPEND_DATA | FILE_READ_DATA | SYNCHRONIZE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  OVERLAPPED writerLock{};
  writerLock.Offset = kWriterLockOffsetLow;
  writerLock.OffsetHigh = kWriterLockOffsetHigh;
  const BOOL locked = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &writerLock);
  DWORD written = 0;
  WriteFile(file, bytes, count, &written, nullptr);
  if (locked) UnlockFileEx(file, 0, 1, 0, &writerLock);
  CloseHandle(file);
}

}  // namespace

void PLATFORM_CALL ZRLog_DoZRLogVW(tagLogObj* record, const wchar_t* module, const wchar_t* format,
                                   char* args) {
  if (!record) return;
  const DWORD error = GetLastError();

  LineBuffer line;
  // On i686 a va_list is a plain pointer to the arguments, which is what the ABI passes.
  FormatLine(line, *record, module, format, reinterpret_cast<va_list>(args));
  OutputDebugStringW(line.text());

  wchar_t path[kPathChars];
  const DWORD pathLength = GetEnvironmentVariableW(kLogVariable, path, kPathChars);
  if (pathLength > 0 && pathLength < kPathChars) {
    // Every UTF-16 unit becomes at most 3 bytes (a surrogate pair 4 bytes for 2 units).
    char utf8[kLineChars * 3];
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, line.text(), static_cast<int>(line.length()),
                                          utf8, static_cast<int>(sizeof(utf8)), nullptr, nullptr);
    if (bytes > 0) AppendToFile(path, utf8, static_cast<DWORD>(bytes));
  } else if (pathLength >= kPathChars) {
    OutputDebugStringW(L"tessary: FLASHHOST_LOG is too long; the line went to no file\n");
  }
  SetLastError(error);
}
