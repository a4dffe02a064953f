// Tests of the base library stand-in (libs/tessary) under Wine: the BSTR holder, the memory
// trimmer and the logger with its log file.
#include <windows.h>
#include <oleauto.h>
#include <psapi.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "platform/tessary.h"

namespace {

// Memory committed to the process: what a leak of heap blocks makes grow. PagefileUsage
// rather than PrivateUsage, which Wine leaves at 0.
SIZE_T CommittedBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  // GetProcessMemoryInfo wants the structure's size in cb as well as in its last argument.
  counters.cb = sizeof(counters);
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters));
  return counters.PagefileUsage;
}

SIZE_T WorkingSet() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof(counters);
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters));
  return counters.WorkingSetSize;
}

// A callee with a COM-style out-parameter: writes a new BSTR without looking at the old one.
HRESULT FillOut(BSTR* out, const wchar_t* text) {
  *out = SysAllocString(text);
  // SysAllocString also returns null for null text, so that would come back as E_OUTOFMEMORY too;
  // the callers here pass real strings.
  return *out ? S_OK : E_OUTOFMEMORY;
}

constexpr size_t kBigChars = 1 << 19;  // a 1 MiB BSTR: a leak of a few hundred shows clearly

}  // namespace

// ---- CZRBSTR ----------------------------------------------------------------------------

TEST(CZRBSTR, DefaultHoldsNull) {
  CZRBSTR holder;
  EXPECT_EQ(static_cast<wchar_t*>(holder), nullptr);
}

// Each row is built into a holder and read back through its conversion to wchar_t*.
TEST(CZRBSTR, ConstructsFromText) {
  static const struct {
    const char* name;
    const wchar_t* text;
  } tests[] = {
      {"null gives null", nullptr},
      {"empty gives an empty BSTR", L""},
      {"ascii", L"transparent"},
      {"non-ascii", L"gr\u00fc\u00dfe \u65e5\u672c \U0001F600"},
  };
  for (const auto& test : tests) {
    CZRBSTR holder(test.text);
    wchar_t* held = holder;
    // The null row stops here, because wcslen and std::wstring below need a real string.
    if (!test.text) {
      EXPECT_EQ(held, nullptr) << test.name;
      continue;
    }
    // This check is what tells an empty BSTR from a null one: SysStringLen gives 0 for both.
    ASSERT_NE(held, nullptr) << test.name;
    EXPECT_NE(held, test.text) << test.name << ": holds a copy";
    // SysStringLen reads the length stored in front of a BSTR, so a plain wide-string copy would
    // not do. Both sides count UTF-16 units, so the emoji counts as two.
    EXPECT_EQ(SysStringLen(held), wcslen(test.text)) << test.name;
    EXPECT_EQ(std::wstring(held), std::wstring(test.text)) << test.name;
  }
}

TEST(CZRBSTR, AddressOfAnEmptyHolderIsFilledByTheCallee) {
  CZRBSTR holder;
  // The holder's & yields a wchar_t**, the address of the pointer it holds, which is what a callee
  // with a BSTR out-parameter expects.
  wchar_t** slot = &holder;
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(*slot, nullptr);
  ASSERT_EQ(FillOut(slot, L"filled"), S_OK);
  EXPECT_EQ(std::wstring(static_cast<wchar_t*>(holder)), L"filled");
  EXPECT_EQ(SysStringLen(holder), 6u);
}

TEST(CZRBSTR, AddressOfAFullHolderFreesTheOldStringFirst) {
  CZRBSTR holder(L"first");
  ASSERT_NE(static_cast<wchar_t*>(holder), nullptr);
  // Taking the address is itself what empties the holder, before any callee runs. Code that only
  // wants to read the string must use the conversion to wchar_t* instead.
  wchar_t** slot = &holder;
  EXPECT_EQ(*slot, nullptr) << "the old BSTR is released before the callee writes";
  EXPECT_EQ(static_cast<wchar_t*>(holder), nullptr);
  ASSERT_EQ(FillOut(&holder, L"second"), S_OK);
  // FillOut overwrites the slot blindly, so "second" is freed only because & is applied to the
  // holder again here.
  ASSERT_EQ(FillOut(&holder, L"third!"), S_OK);
  EXPECT_EQ(std::wstring(static_cast<wchar_t*>(holder)), L"third!");
}

TEST(CZRBSTR, RefillingAndDestroyingDoNotLeak) {
  std::wstring big(kBigChars, L'x');
  constexpr int kRounds = 300;  // 300 MiB if either path leaked
  // Measured once big exists, so that its own memory is in both figures and cancels out.
  const SIZE_T before = CommittedBytes();
  {
    // The inner scope destroys the reused holder before the second measurement, so its last string
    // must be gone by then.
    CZRBSTR reused;
    // Each & frees the string of the round before, so one 1 MiB BSTR is held at a time however
    // many rounds run.
    for (int i = 0; i < kRounds; ++i) ASSERT_EQ(FillOut(&reused, big.c_str()), S_OK) << i;
    EXPECT_EQ(SysStringLen(reused), kBigChars);
  }
  for (int i = 0; i < kRounds; ++i) {
    // Here the destructor does the freeing, at the end of each round.
    CZRBSTR temporary(big.c_str());
    ASSERT_EQ(SysStringLen(temporary), kBigChars) << i;
  }
  const SIZE_T after = CommittedBytes();
  // The 64 MiB of slack absorbs what the heap keeps for itself, while a leak on either path would
  // add about 300 MiB and still fail.
  EXPECT_LT(after, before + 64u * 1024 * 1024) << "before " << before << ", after " << after;
}

// ---- Util::Sys::MinimzeMemory -----------------------------------------------------------

TEST(MinimzeMemory, RunsAndDoesNotGrowTheWorkingSet) {
  // Touch and free a lot of heap, so that there is something to give back.
  {
    std::vector<std::vector<char>> blocks;
    // 64 blocks of 1 MiB make 64 MiB. Filling them writes to their pages, which brings them into
    // the working set before the closing brace frees them.
    for (int i = 0; i < 64; ++i) blocks.emplace_back(1 << 20, static_cast<char>(i));
  }
  const SIZE_T before = WorkingSet();
  // Set after the first measurement and read before the second, so that MinimzeMemory is the one
  // call that could change it.
  SetLastError(0xBEEF);
  Util::Sys::MinimzeMemory();
  EXPECT_EQ(GetLastError(), 0xBEEFu) << "the caller's last error is kept";
  const SIZE_T after = WorkingSet();
  // No exact figures: Wine may or may not trim. It must not cost memory.
  EXPECT_LE(after, before + 1024u * 1024) << "before " << before << ", after " << after;
  // A second call in a row is harmless.
  Util::Sys::MinimzeMemory();
}

// Four threads create and destroy private heaps while the others may be inside MinimzeMemory.
// There is nothing to compare: the test passes if nothing crashes or hangs.
TEST(MinimzeMemory, CanRunOnSeveralThreadsAtOnce) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 20; ++i) {
        HANDLE heap = HeapCreate(0, 0, 0);
        void* p = HeapAlloc(heap, 0, 100000);
        HeapFree(heap, 0, p);
        // Called while this thread's heap still exists and has a freed 100000-byte block in it.
        Util::Sys::MinimzeMemory();
        HeapDestroy(heap);
      }
    });
  }
  // A std::thread destroyed while still joinable ends the program, so each one is joined first.
  for (auto& thread : threads) thread.join();
}

// ---- ZRLog_DoZRLogVW --------------------------------------------------------------------

namespace {

// Turns a variable argument list into the form the logger takes, a va_list passed as a char*. The
// arguments are not checked against the format, so callers must match them: wide strings for %s,
// ints for %d. The record, module and format may be null, which some tests use.
void Log(tagLogObj* record, const wchar_t* module, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  ZRLog_DoZRLogVW(record, module, format, reinterpret_cast<char*>(args));
  va_end(args);
}

// The record as the system's front end fills it, with fixed values to compare against.
tagLogObj Record(long long timeMs = 1714566896789LL /* 2024-05-01 12:34:56.789 UTC */) {
  tagLogObj record{};
  // The level, line and thread id, together with the time, file and function, must agree with
  // kPrefix below. The tick count does not appear in the line.
  record.nLevel = 2;
  record.nLine = 299;
  record.dwThreadId = 4242;
  record.dwTickCount = 123456;
  record.llTimeMs = timeMs;
  // String literals live as long as the program, so the pointers stay valid in the returned copy.
  record.pszFile = L"file";
  record.pszFunction = L"func";
  return record;
}

// What the logger puts before the message for an unchanged Record() and the module "flash": 69
// characters, all ASCII, so its length is the same in bytes and in UTF-16 units. Several tests
// spell parts of it out again, so a change of the line's layout has to be made there as well.
constexpr char kPrefix[] = "2024-05-01 12:34:56.789 tid=4242 level=2 module=flash file:299 func: ";

std::string Utf8(const std::wstring& text) { return common::Narrow(text); }

bool FileExists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string ReadFileBytes(const std::wstring& path) {
  // Sharing for reading and writing lets the file be opened while another handle still has it open
  // for writing.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // A missing file reads as empty, so Lines() is then empty and OnlyLine() reports a failure.
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string bytes;
  char chunk[65536];
  // At the end of the file ReadFile succeeds with 0 bytes, so the count has to end the loop and
  // not just the result.
  DWORD got = 0;
  while (ReadFile(file, chunk, sizeof(chunk), &got, nullptr) && got > 0) bytes.append(chunk, got);
  CloseHandle(file);
  return bytes;
}

// Lines without their CRLF; a last line without a CRLF is returned with a marker, so that a
// torn write cannot pass for a whole line.
std::vector<std::string> SplitLines(const std::string& bytes) {
  std::vector<std::string> lines;
  size_t start = 0;
  // "a\r\nb" gives "a" and "<unterminated>b"; "a\r\n" gives just "a", because start then equals
  // the size; an empty file gives no lines. A lone CR or LF stays inside its line, where a
  // comparison will show it.
  while (start < bytes.size()) {
    size_t end = bytes.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back("<unterminated>" + bytes.substr(start));
      break;
    }
    lines.push_back(bytes.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// A name no other process uses: CTest runs test programs side by side, and a name freed by
// deleting a GetTempFileNameW file can be handed to another process at once.
std::wstring TempFileName() {
  static int counter = 0;
  wchar_t dir[MAX_PATH];
  GetTempPathW(MAX_PATH, dir);
  // The process id separates programs running side by side, the tick count helps when an id is
  // used again later, and the counter separates names made within one tick. GetTempPathW ends its
  // path with a backslash, so none is added.
  std::wstring path = std::wstring(dir) + L"zrl-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                      std::to_wstring(GetTickCount()) + L"-" + std::to_wstring(++counter) + L".log";
  // Tests that expect no file to be written rely on the path being free at the start.
  DeleteFileW(path.c_str());
  return path;
}

// Points FLASHHOST_LOG at a fresh temporary file and puts the variable back afterwards.
class ZRLogTest : public testing::Test {
 protected:
  void SetUp() override {
    wchar_t value[4096];
    DWORD n = GetEnvironmentVariableW(L"FLASHHOST_LOG", value, ARRAYSIZE(value));
    // On success the call returns the length without the terminating NUL, and for a buffer that is
    // too small the size it needs. A count below the buffer's size therefore means the value was
    // read whole.
    m_hadValue = n > 0 && n < ARRAYSIZE(value);
    if (m_hadValue) m_oldValue.assign(value, n);
    m_path = TempFileName();
    ASSERT_TRUE(SetEnvironmentVariableW(L"FLASHHOST_LOG", m_path.c_str()));
  }
  void TearDown() override {
    // Null removes the variable. This also undoes the values that some tests set in their own
    // bodies.
    SetEnvironmentVariableW(L"FLASHHOST_LOG", m_hadValue ? m_oldValue.c_str() : nullptr);
    DeleteFileW(m_path.c_str());
  }

  std::vector<std::string> Lines() const { return SplitLines(ReadFileBytes(m_path)); }
  // The one line the test wrote, or a failure.
  std::string OnlyLine() const {
    // EXPECT and not ASSERT, since a fatal assertion can be used only in a function returning
    // void. The empty string returned for no lines lets the caller's comparison fail normally.
    auto lines = Lines();
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? std::string() : lines[0];
  }

  std::wstring m_path;

 private:
  bool m_hadValue = false;
  std::wstring m_oldValue;
};

}  // namespace

TEST_F(ZRLogTest, WritesTheSystemsLineWithItsPrefix) {
  tagLogObj record = Record();
  // 0x80040154 is 2147746132, too large for an int; the cast wraps it to 2147746132 - 4294967296 =
  // -2147221164, which %d prints.
  Log(&record, L"flash", L"CreateFlashObject failed: path=%s, result=%d, ?custom=%d",
      L"C:\\Movies\\intro.movie", static_cast<int>(0x80040154), 0);
  EXPECT_EQ(OnlyLine(), std::string(kPrefix) +
                            "CreateFlashObject failed: path=C:\\Movies\\intro.movie, "
                            "result=-2147221164, ?custom=0");
  // The file's bytes end in CRLF and nothing else.
  const std::string bytes = ReadFileBytes(m_path);
  // Guards the substr below, whose start would wrap round for fewer than two bytes.
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n");
}

// In Microsoft's wide printf family %s takes a wide string, where standard C takes a narrow one.
// The rows pin that down, along with the logger's own clean-up of control characters.
TEST_F(ZRLogTest, FormatsWithMicrosoftSemantics) {
  // Every row passes the same two values, a wide string and an int, in that order.
  static const struct {
    const char* name;
    const wchar_t* format;
    const wchar_t* text;
    int number;
    // The bytes expected after kPrefix. CR and LF each become a space of their own, so
    // "a\r\nb%s%d" with "\nc" and 9 gives "a  b c9", with two spaces after the a.
    const char* expected;
  } tests[] = {
      {"%s is wide", L"%s/%d", L"wide", -42, "wide/-42"},
      {"%ls is wide too", L"%ls|%i", L"also", 7, "also|7"},
      {"width and flags", L"[%6s][%-4d]", L"ab", 5, "[    ab][5   ]"},
      // The row's int is read by the first %d only; the literal texts show the rest.
      {"percent sign", L"%s %d%%", L"at", 100, "at 100%"},
      {"precision cuts the string", L"%.2s %x", L"abcdef", -1, "ab ffffffff"},
      {"unsigned view of -1", L"%s %u", L"u", -1, "u 4294967295"},
      {"most negative int", L"%s%d", L"", INT_MIN, "-2147483648"},
      {"non-ascii becomes UTF-8", L"%s %d", L"gr\u00fc\u00dfe \u65e5\u672c \U0001F600", 1,
       "gr\xc3\xbc\xc3\x9f"
       "e \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 1"},
      {"null string", L"%s %d", nullptr, 0, "(null) 0"},
      {"no placeholders", L"plain text", L"unused", 0, "plain text"},
      {"line breaks become spaces", L"a\r\nb%s%d", L"\nc", 9, "a  b c9"},
      {"a NUL character becomes a space", L"%s%c|", L"n", 0, "n |"},
  };
  for (size_t i = 0; i < std::size(tests); ++i) {
    const auto& test = tests[i];
    SCOPED_TRACE(testing::Message() << "row " << i << " (" << test.name << ")");
    // The logger appends, so the file of the row before has to go for OnlyLine() to find a single
    // line.
    DeleteFileW(m_path.c_str());
    tagLogObj record = Record();
    // Both values are passed for every row; a format that uses fewer simply leaves the rest
    // unread.
    Log(&record, L"flash", test.format, test.text, test.number);
    EXPECT_EQ(OnlyLine(), std::string(kPrefix) + test.expected);
  }
}

TEST_F(ZRLogTest, FormatsTheRecordTimeAsUtc) {
  static const struct {
    // Negative times must round down, not towards zero. -86400001 ms is day -2 plus 86399999 ms,
    // hence 1969-12-30 23:59:59.999. The two extremes catch arithmetic that overflows, such as
    // negating LLONG_MIN. Years have at least four digits, with any minus sign in front.
    long long ms;
    const char* expected;
  } tests[] = {
      {0, "1970-01-01 00:00:00.000"},
      {1, "1970-01-01 00:00:00.001"},
      {-1, "1969-12-31 23:59:59.999"},
      {-1000, "1969-12-31 23:59:59.000"},
      {-86400000, "1969-12-31 00:00:00.000"},
      {-86400001, "1969-12-30 23:59:59.999"},
      {-2208988800000, "1900-01-01 00:00:00.000"},
      {-62135596800000, "0001-01-01 00:00:00.000"},
      {-62167219200000, "0000-01-01 00:00:00.000"},
      {-62167219200001, "-0001-12-31 23:59:59.999"},
      {951782400000, "2000-02-29 00:00:00.000"},
      {1714566896789, "2024-05-01 12:34:56.789"},
      {4102444800000, "2100-01-01 00:00:00.000"},
      {253402300799999, "9999-12-31 23:59:59.999"},
      {LLONG_MAX, "292278994-08-17 07:12:55.807"},
      {LLONG_MIN, "-292275055-05-16 16:47:04.192"},
  };
  for (size_t i = 0; i < std::size(tests); ++i) {
    const auto& test = tests[i];
    SCOPED_TRACE(testing::Message() << "row " << i << " (" << test.ms << " ms)");
    DeleteFileW(m_path.c_str());
    tagLogObj record = Record(test.ms);
    Log(&record, L"flash", L"t");
    EXPECT_EQ(OnlyLine(),
              std::string(test.expected) + " tid=4242 level=2 module=flash file:299 func: t");
  }
}

TEST_F(ZRLogTest, PrintsTheRecordsFields) {
  static const struct {
    const char* name;
    int level;
    int line;
    // Printed unsigned, so 0xFFFFFFFF shows as 4294967295, while level and line keep their sign.
    DWORD threadId;
    const char* expected;
  } tests[] = {
      {"ordinary", 2, 299, 4242, "tid=4242 level=2 module=m f.cpp:299 fn: x"},
      {"negative level and line", -3, -1, 1, "tid=1 level=-3 module=m f.cpp:-1 fn: x"},
      {"largest thread id", INT_MAX, 0, 0xFFFFFFFFu,
       "tid=4294967295 level=2147483647 module=m f.cpp:0 fn: x"},
  };
  for (size_t i = 0; i < std::size(tests); ++i) {
    const auto& test = tests[i];
    SCOPED_TRACE(testing::Message() << "row " << i << " (" << test.name << ")");
    DeleteFileW(m_path.c_str());
    // Time 0 gives the fixed start "1970-01-01 00:00:00.000", so the rows spell out just the
    // fields after it.
    tagLogObj record = Record(0);
    record.nLevel = test.level;
    record.nLine = test.line;
    record.dwThreadId = test.threadId;
    record.pszFile = L"f.cpp";
    record.pszFunction = L"fn";
    Log(&record, L"m", L"x");
    EXPECT_EQ(OnlyLine(), std::string("1970-01-01 00:00:00.000 ") + test.expected);
  }
}

TEST_F(ZRLogTest, NullPointersPrintAsQuestionMarks) {
  static const struct {
    const char* name;
    // The module and the format are arguments of the call, while the file and the function come
    // from the record, so they are nulled in different places below.
    bool nullModule, nullFile, nullFunction, nullFormat;
    const char* expected;
  } tests[] = {
      {"module", true, false, false, false, "module=? file:299 func: msg"},
      {"file", false, true, false, false, "module=flash ?:299 func: msg"},
      {"function", false, false, true, false, "module=flash file:299 ?: msg"},
      {"format", false, false, false, true, "module=flash file:299 func: ?"},
      {"all", true, true, true, true, "module=? ?:299 ?: ?"},
  };
  for (size_t i = 0; i < std::size(tests); ++i) {
    const auto& test = tests[i];
    SCOPED_TRACE(testing::Message() << "row " << i << " (" << test.name << ")");
    DeleteFileW(m_path.c_str());
    tagLogObj record = Record();
    if (test.nullFile) record.pszFile = nullptr;
    if (test.nullFunction) record.pszFunction = nullptr;
    Log(&record, test.nullModule ? nullptr : L"flash", test.nullFormat ? nullptr : L"msg");
    EXPECT_EQ(OnlyLine(), std::string("2024-05-01 12:34:56.789 tid=4242 level=2 ") + test.expected);
  }
}

TEST_F(ZRLogTest, NullRecordWritesNothing) {
  // The variable names a writable path here, so a missing file shows that the null record stopped
  // the call before the file was created.
  Log(nullptr, L"flash", L"msg %d", 1);
  EXPECT_FALSE(FileExists(m_path));
}

TEST_F(ZRLogTest, LeavesTheRecordAndLastErrorAlone) {
  tagLogObj record = Record();
  const tagLogObj copy = record;
  SetLastError(0xBEEF);
  Log(&record, L"flash", L"msg");
  EXPECT_EQ(GetLastError(), 0xBEEFu);
  // Compares the bytes of the structure, including its pointers but not the strings they point to.
  EXPECT_EQ(std::memcmp(&record, &copy, sizeof(record)), 0);
  // Shows that the line really was written, so the checks above cover a whole call and not an
  // early return.
  EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(ZRLogTest, AppendsToWhatIsThere) {
  {
    // Share mode 0 keeps everyone else out, so this handle has to be closed before the logger can
    // open the file.
    HANDLE file = CreateFileW(m_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written;
    // Nine bytes: seven letters and the CRLF.
    WriteFile(file, "earlier\r\n", 9, &written, nullptr);
    CloseHandle(file);
  }
  tagLogObj record = Record();
  Log(&record, L"flash", L"one");
  Log(&record, L"flash", L"two");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "earlier");
  EXPECT_EQ(lines[1], std::string(kPrefix) + "one");
  EXPECT_EQ(lines[2], std::string(kPrefix) + "two");
}

TEST_F(ZRLogTest, ReadsTheVariableOnEveryCall) {
  tagLogObj record = Record();
  ASSERT_TRUE(SetEnvironmentVariableW(L"FLASHHOST_LOG", nullptr));
  Log(&record, L"flash", L"unset");
  EXPECT_FALSE(FileExists(m_path)) << "no variable, no file";

  ASSERT_TRUE(SetEnvironmentVariableW(L"FLASHHOST_LOG", L""));
  Log(&record, L"flash", L"empty");
  EXPECT_FALSE(FileExists(m_path)) << "an empty variable names no file";

  const std::wstring other = TempFileName();
  ASSERT_TRUE(SetEnvironmentVariableW(L"FLASHHOST_LOG", other.c_str()));
  Log(&record, L"flash", L"to the other file");
  ASSERT_TRUE(SetEnvironmentVariableW(L"FLASHHOST_LOG", m_path.c_str()));
  Log(&record, L"flash", L"to the first file");

  EXPECT_EQ(OnlyLine(), std::string(kPrefix) + "to the first file");
  auto otherLines = SplitLines(ReadFileBytes(other));
  // Deleted before the assertion, which may leave the test early; TearDown removes only m_path.
  DeleteFileW(other.c_str());
  ASSERT_EQ(otherLines.size(), 1u);
  EXPECT_EQ(otherLines[0], std::string(kPrefix) + "to the other file");
}

TEST_F(ZRLogTest, AnUnopenableFileIsSkipped) {
  static const wchar_t* const tests[] = {
      L"C:\\no such folder\\deeper\\log.txt",
      L"C:\\",  // a directory
      L"\\\\?\\invalid\\path",
  };
  for (const wchar_t* path : tests) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"FLASHHOST_LOG", path));
    tagLogObj record = Record();
    // A failed open sets the last error, so finding this value again afterwards shows that the
    // logger restored it.
    SetLastError(0xBEEF);
    Log(&record, L"flash", L"nowhere");
    EXPECT_EQ(GetLastError(), 0xBEEFu) << Utf8(path);
  }
}

TEST_F(ZRLogTest, AnOverlongVariableIsIgnored) {
  // 3003 characters with the drive.
  const std::wstring tooLong = L"C:\\" + std::wstring(3000, L'a');
  ASSERT_TRUE(SetEnvironmentVariableW(L"FLASHHOST_LOG", tooLong.c_str()));
  tagLogObj record = Record();
  Log(&record, L"flash", L"x");  // must not crash or write anywhere odd
}

// The line limit is 4096 UTF-16 units with its CRLF; the message is cut so that
// " [truncated]" and the CRLF still fit.
TEST_F(ZRLogTest, LongMessagesAreCutToTheLineLimit) {
  constexpr size_t kLineChars = 4096;
  const std::string marker = " [truncated]";
  const size_t prefix = std::strlen(kPrefix);
  // 4096 - 12 for the marker - 2 for the CRLF = 4082 units for the prefix and the message. With a
  // prefix of 69 that leaves 4013 for the message. The marker's room is reserved even if it is not
  // needed: a message of 4014 is cut although its line of 4085 units with CRLF would be within the
  // limit.
  const size_t bodyLimit = kLineChars - marker.size() - 2;
  static const struct {
    const char* name;
    size_t messageChars;
    bool cut;
  } tests[] = {
      {"short", 10, false},
      {"exactly fits", bodyLimit - prefix, false},
      {"one too many", bodyLimit - prefix + 1, true},
      {"far too long", 100000, true},
  };
  for (size_t i = 0; i < std::size(tests); ++i) {
    const auto& test = tests[i];
    SCOPED_TRACE(testing::Message() << "row " << i << " (" << test.name << ")");
    DeleteFileW(m_path.c_str());
    const std::wstring message(test.messageChars, L'x');
    tagLogObj record = Record();
    // The length comes from the argument and not from the format, so the limit is tested on
    // formatted text.
    Log(&record, L"flash", L"%s", message.c_str());
    const std::string line = OnlyLine();
    ASSERT_EQ(line.compare(0, prefix, kPrefix), 0);
    if (!test.cut) {
      EXPECT_EQ(line, kPrefix + std::string(test.messageChars, 'x'));
      continue;
    }
    // The line is all ASCII, so its size in bytes equals its length in UTF-16 units. Adding the
    // CRLF that SplitLines removed gives 4082 + 12 + 2 = 4096.
    EXPECT_EQ(line.size() + 2, kLineChars);
    EXPECT_EQ(line, kPrefix + std::string(bodyLimit - prefix, 'x') + marker);
  }
}

TEST_F(ZRLogTest, ACutNeverSplitsASurrogatePair) {
  // 5000 emoji of two UTF-16 units each: the cut falls inside a pair for one parity of the
  // prefix length, so two lengths of module name cover both.
  std::wstring message;
  for (int i = 0; i < 5000; ++i) message += L"\U0001F600";
  // The prefix has 69 units for "flash" and 70 for "flash2", leaving 4013 and 4012 of the 4082
  // units. The odd count ends in the middle of a pair, so the logger has to leave out that half as
  // well.
  for (const wchar_t* module : {L"flash", L"flash2"}) {
    SCOPED_TRACE(Utf8(module));
    DeleteFileW(m_path.c_str());
    tagLogObj record = Record();
    Log(&record, module, L"%s", message.c_str());
    const std::string line = OnlyLine();
    // These three bytes are U+FFFD in UTF-8, the replacement character that a conversion puts in
    // place of half a pair.
    EXPECT_EQ(line.find("\xef\xbf\xbd"), std::string::npos) << "no U+FFFD from a split pair";
    EXPECT_EQ(line.substr(line.size() - 12), " [truncated]");
    // Between the prefix and the marker, only whole 4-byte emoji.
    const size_t start = line.find("func: ") + 6;
    EXPECT_EQ((line.size() - 12 - start) % 4, 0u);
  }
}

TEST_F(ZRLogTest, LongNamesAreCutToo) {
  const std::wstring huge(10000, L'n');
  tagLogObj record = Record();
  record.pszFile = huge.c_str();
  record.pszFunction = huge.c_str();
  Log(&record, huge.c_str(), L"tail %d", 5);
  const std::string line = OnlyLine();
  // Each name is cut to 260 characters on its own. The line then has 842 characters, far below the
  // limit, so the message survives whole; uncut names would have filled the line before it.
  const std::string name(260, 'n');
  EXPECT_EQ(line, "2024-05-01 12:34:56.789 tid=4242 level=2 module=" + name + " " + name + ":299 " +
                      name + ": tail 5");
}

TEST_F(ZRLogTest, ConcurrentWritersProduceWholeLinesOnly) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 150;
  // Long lines make a torn or interleaved write likely to show if appends were not whole.
  const std::wstring payload(3000, L'p');
  // Sized in advance, so each thread writes its own element without a lock and the vector never
  // moves.
  std::vector<DWORD> threadIds(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it. The rest is captured by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      threadIds[t] = GetCurrentThreadId();
      for (int n = 0; n < kLinesEach; ++n) {
        tagLogObj record = Record();
        record.dwThreadId = GetCurrentThreadId();
        Log(&record, L"flash", L"writer=%d seq=%d %s end", t, n, payload.c_str());
      }
    });
  }
  for (auto& thread : threads) thread.join();

  const auto lines = Lines();
  // 8 threads of 150 lines make 1200. The order of the lines is left open.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesEach));
  const std::string tail = " " + std::string(3000, 'p') + " end";
  std::map<std::pair<int, int>, int> seen;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    int writer = -1, seq = -1;
    unsigned long tid = 0;
    const bool parsed = std::sscanf(line.c_str(),
                                    "2024-05-01 12:34:56.789 tid=%lu level=2 module=flash "
                                    "file:299 func: writer=%d seq=%d",
                                    &tid, &writer, &seq) == 3;
    ASSERT_TRUE(parsed) << "line " << i << ": " << line.substr(0, 120);
    // Has to be fatal, as writer is used as an index just below.
    ASSERT_TRUE(writer >= 0 && writer < kThreads) << "line " << i;
    // The id comes from the record and the writer number from the message, so a mismatch means
    // that parts of two calls were mixed.
    EXPECT_EQ(tid, threadIds[writer]) << "line " << i;
    const std::string expectedStart =
        "2024-05-01 12:34:56.789 tid=" + std::to_string(tid) +
        " level=2 module=flash file:299 func: writer=" + std::to_string(writer) +
        " seq=" + std::to_string(seq);
    // sscanf read just the start of the line. Comparing it with a line rebuilt from those numbers
    // covers the payload and its end too.
    EXPECT_EQ(line, expectedStart + tail) << "line " << i;
    ++seen[{writer, seq}];
  }
  // With 1200 lines in the file, 1200 different pairs mean that none is lost and none is written
  // twice.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLinesEach));
  for (const auto& [key, count] : seen) {
    EXPECT_EQ(count, 1) << "writer " << key.first << " seq " << key.second;
  }
}

// Several processes on one log file: the byte-range lock, not an in-process lock, is what
// keeps their lines whole. The children are this program itself (see g_ranAsWriterChild).
namespace {
// 3 processes of 2 threads with 100 lines each make 600 lines.
constexpr int kChildProcesses = 3;
constexpr int kChildThreads = 2;
constexpr int kChildLinesEach = 100;
constexpr wchar_t kWriterVariable[] = L"ZRLOG_TEST_WRITER";
}  // namespace

// Started as a writer child (the writer's index in ZRLOG_TEST_WRITER, FLASHHOST_LOG
// inherited), this program writes its lines from several threads and exits before
// GoogleTest's main runs. Static initialisation of an executable runs outside the loader lock,
// so starting threads here is safe.
const bool g_ranAsWriterChild = [] {
  wchar_t value[16];
  const DWORD n = GetEnvironmentVariableW(kWriterVariable, value, ARRAYSIZE(value));
  // Without the variable this is an ordinary test run, and the program goes on to main.
  if (n == 0 || n >= ARRAYSIZE(value)) return false;
  const int process = _wtoi(value);
  const std::wstring payload(2000, L'q');
  std::vector<std::thread> threads;
  for (int t = 0; t < kChildThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int s = 0; s < kChildLinesEach; ++s) {
        tagLogObj record = Record();
        // Gives each thread a number of its own across the processes: process 2, thread 1 is
        // writer 2 * 2 + 1 = 5. The record keeps its fixed thread id, so these lines all begin
        // with kPrefix.
        Log(&record, L"flash", L"writer=%d seq=%d %s end", process * kChildThreads + t, s,
            payload.c_str());
      }
    });
  }
  // ExitProcess ends the other threads wherever they are, so their lines must be written first.
  for (auto& thread : threads) thread.join();
  ExitProcess(0);
}();

TEST_F(ZRLogTest, ConcurrentProcessesProduceWholeLinesOnly) {
  wchar_t exe[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, exe, MAX_PATH), 0u);
  std::vector<HANDLE> children;
  for (int p = 0; p < kChildProcesses; ++p) {
    // The child gets a copy of this process's environment as it is when it starts, so the index is
    // set anew before each one.
    ASSERT_TRUE(SetEnvironmentVariableW(kWriterVariable, std::to_wstring(p).c_str()));
    // Quoted so that a path with spaces stays one argument.
    std::wstring command = L"\"" + std::wstring(exe) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into the command line, hence data() of a string that is not const.
    // The null environment passes on both variables, the writer's index and FLASHHOST_LOG.
    const BOOL started = CreateProcessW(exe, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                        nullptr, &startup, &process);
    // Not fatal, so that the variable is still cleared and the children already started are still
    // waited for.
    EXPECT_TRUE(started) << "child " << p << ", error " << GetLastError();
    if (started) {
      CloseHandle(process.hThread);
      children.push_back(process.hProcess);
    }
  }
  // Programs started from this process later on must not take themselves for writers.
  SetEnvironmentVariableW(kWriterVariable, nullptr);
  for (size_t p = 0; p < children.size(); ++p) {
    EXPECT_EQ(WaitForSingleObject(children[p], 60000), WAIT_OBJECT_0) << "child " << p;
    // Starts as a failure, so that a call that cannot read the exit code does not pass for
    // success.
    DWORD code = 1;
    GetExitCodeProcess(children[p], &code);
    EXPECT_EQ(code, 0u) << "child " << p;
    CloseHandle(children[p]);
  }
  // Checked after the waits, when the handles of the children that did start are closed.
  ASSERT_EQ(children.size(), static_cast<size_t>(kChildProcesses));

  const auto lines = Lines();
  constexpr int kWriters = kChildProcesses * kChildThreads;
  ASSERT_EQ(lines.size(), static_cast<size_t>(kWriters * kChildLinesEach));
  const std::string tail = " " + std::string(2000, 'q') + " end";
  std::map<std::pair<int, int>, int> seen;
  for (size_t i = 0; i < lines.size(); ++i) {
    int writer = -1, seq = -1;
    ASSERT_EQ(
        std::sscanf(lines[i].c_str() + std::strlen(kPrefix), "writer=%d seq=%d", &writer, &seq), 2)
        << "line " << i << ": " << lines[i].substr(0, 120);
    // The whole line is compared, prefix and 2000-character payload included, so a piece of
    // another process's line anywhere in it would show.
    EXPECT_EQ(lines[i],
              kPrefix + ("writer=" + std::to_string(writer) + " seq=" + std::to_string(seq) + tail))
        << "line " << i;
    ++seen[{writer, seq}];
  }
  // Together with the line count above, 600 different pairs mean that each line arrived exactly
  // once.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kChildLinesEach));
}
