// Splitting command lines and finding the pipe argument in them.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/command_line.h"
#include "test_support.h"

namespace protocol {
namespace {

using corvane::test::Printable;

// Each argument stands in angle brackets, so that empty arguments and spaces at the ends stay
// visible: prog followed by an empty argument prints as [<prog>, <>].
std::string Describe(const std::vector<std::u16string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += "<" + Printable(args[i]) + ">";
  }
  return out + "]";
}

// What Windows itself makes of the line, to hold our splitter to.
std::vector<std::u16string> SystemSplit(const std::u16string& line) {
  const std::wstring wide = corvane::test::ToWide(line);
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(wide.c_str(), &count);
  std::vector<std::u16string> args;
  if (!argv) return args;
  for (int i = 0; i < count; ++i) args.push_back(corvane::test::ToU16(argv[i]));
  LocalFree(argv);
  return args;
}

// Every line is checked twice, against the arguments written in the row and against what Windows
// returns, so a wrong expectation in the table fails as well as a wrong splitter.
TEST(SplitCommandLine, FollowsTheWindowsQuotingRules) {
  const struct {
    // The program name has rules of its own: if it starts with a quote it runs to the next quote,
    // otherwise to the first blank, and backslashes and quotes inside are plain characters. So
    // C:\dir\"q" keeps its backslash and both quotes, and in "C:\Program Files\h.exe"x the x
    // begins the next argument.
    std::u16string line;
    // In later arguments backslashes are special only before a quote: each pair gives one
    // backslash, and an odd one left over makes the quote a plain character. Four backslashes and
    // a quote give two backslashes and open quoting, three and a quote give a backslash and a
    // quote. A doubled quote inside quotes gives one quote and ends the quoting, which is why
    // "a""b c" splits at the blank into a"b and c.
    std::vector<std::u16string> args;
  } rows[] = {
      {uR"(prog)", {u"prog"}},
      {uR"(prog a b)", {u"prog", u"a", u"b"}},
      {u"prog\t a \t b  ", {u"prog", u"a", u"b"}},
      {uR"("C:\Program Files\Host\host.exe" --x)", {uR"(C:\Program Files\Host\host.exe)", u"--x"}},
      {uR"("C:\Program Files\h.exe"x y)", {uR"(C:\Program Files\h.exe)", u"x", u"y"}},
      {uR"("C:\unterminated program)", {uR"(C:\unterminated program)"}},
      {uR"(C:\dir\"q" next)", {uR"(C:\dir\"q")", u"next"}},
      {uR"(prog "a b" c)", {u"prog", u"a b", u"c"}},
      {uR"(prog a"b c"d)", {u"prog", u"ab cd"}},
      {uR"(prog \"a)", {u"prog", u"\"a"}},
      {uR"(prog \\"a b")", {u"prog", uR"(\a b)"}},
      {uR"(prog \\\"a)", {u"prog", uR"(\"a)"}},
      {uR"(prog a\\b)", {u"prog", uR"(a\\b)"}},
      {uR"(prog a\\\\"b c")", {u"prog", uR"(a\\b c)"}},
      {uR"(prog a\)", {u"prog", uR"(a\)"}},
      {uR"(prog "")", {u"prog", u""}},
      {uR"(prog "" "")", {u"prog", u"", u""}},
      {uR"(prog "a""b")", {u"prog", u"a\"b"}},
      {uR"(prog "a""b c")", {u"prog", u"a\"b", u"c"}},
      {uR"(prog """a""")", {u"prog", u"\"a\""}},
      {uR"(prog "unterminated arg)", {u"prog", u"unterminated arg"}},
      {uR"(prog --k="\\.\pipe\x y")", {u"prog", uR"(--k=\\.\pipe\x y)"}},
  };
  for (const auto& row : rows) {
    const auto args = SplitCommandLine(row.line);
    EXPECT_EQ(args, row.args) << "line <" << Printable(row.line) << ">: got " << Describe(args);
    const auto system = SystemSplit(row.line);
    EXPECT_EQ(args, system) << "line <" << Printable(row.line) << ">: CommandLineToArgvW gives "
                            << Describe(system);
  }
}

// 32 digits, the length of a valid name's tail. The rows cut it to 31 or add one to get lengths
// just off the right one.
constexpr char16_t kHex[] = u"0123456789abcdef0123456789abcdef";

// The digits are not checked, so the same helper builds the valid name and the malformed ones.
std::u16string Pipe(std::u16string_view digits) {
  return std::u16string(kPipeNamePrefix) + std::u16string(digits);
}

TEST(FindPipeArgument, AcceptsOnlyTheOneSpelling) {
  const std::u16string name = Pipe(kHex);
  const std::u16string arg = u"--corvane-pipe=" + name;
  using S = PipeArgumentStatus;
  const struct {
    const char* row;
    // The line is split first and the argument looked for afterwards, so quotes around the whole
    // argument or only its value change nothing, while the same text inside a longer quoted
    // argument is not found. The first argument is the program name and does not count, even if it
    // is spelled like the option.
    std::u16string line;
    // An argument belongs to the option when the exact name is followed by = or by nothing;
    // --corvane-pipes is another option and leaves the status at kMissing. Once the option is
    // there, a wrong value is kMalformed, but a second occurrence gives kDuplicated whichever of
    // the two is malformed.
    PipeArgumentStatus status;
  } rows[] = {
      {"first of several", u"host.exe " + arg + u" --other 1", S::kFound},
      {"last, program path quoted with spaces",
       uR"("C:\Program Files\Host\host.exe" -x "y z" )" + arg, S::kFound},
      {"only argument", u"host " + arg, S::kFound},
      {"whole argument quoted", u"host \"" + arg + u"\"", S::kFound},
      {"value quoted", u"host --corvane-pipe=\"" + name + u"\"", S::kFound},
      {"after arguments with escaped quotes", uR"(host "a \"b\" c" d\\ )" + arg, S::kFound},
      {"no arguments", u"host.exe", S::kMissing},
      {"empty command line", u"", S::kMissing},
      {"other arguments only", u"host --pipe=" + name + u" -v", S::kMissing},
      {"only the program name has it", arg + u" -v", S::kMissing},
      {"another option with the same start", u"host --corvane-pipes=" + name, S::kMissing},
      {"single dash", u"host -corvane-pipe=" + name, S::kMissing},
      {"upper-case option", u"host --CORVANE-PIPE=" + name, S::kMissing},
      {"inside a quoted argument", u"host \"x " + arg + u"\"", S::kMissing},
      {"no value", u"host --corvane-pipe", S::kMalformed},
      {"empty value", u"host --corvane-pipe=", S::kMalformed},
      {"upper-case digits", u"host --corvane-pipe=" + Pipe(u"0123456789ABCDEF0123456789abcdef"),
       S::kMalformed},
      {"31 digits", u"host --corvane-pipe=" + Pipe(std::u16string_view(kHex, 31)), S::kMalformed},
      {"33 digits", u"host --corvane-pipe=" + Pipe(std::u16string(kHex) + u"0"), S::kMalformed},
      {"no digits", u"host --corvane-pipe=" + Pipe(u""), S::kMalformed},
      {"a non-hex digit", u"host --corvane-pipe=" + Pipe(u"0123456789abcdefg123456789abcdef"),
       S::kMalformed},
      {"a space among the digits",
       u"host \"--corvane-pipe=" + Pipe(u"0123456789abcdef 123456789abcdef") + u"\"",
       S::kMalformed},
      {"another pipe prefix", u"host --corvane-pipe=\\\\.\\pipe\\other-" + std::u16string(kHex),
       S::kMalformed},
      {"pipe on another machine",
       u"host --corvane-pipe=\\\\server\\pipe\\corvane-" + std::u16string(kHex), S::kMalformed},
      {"device path prefix", u"host --corvane-pipe=\\\\?\\pipe\\corvane-" + std::u16string(kHex),
       S::kMalformed},
      {"upper-case PIPE", u"host --corvane-pipe=\\\\.\\PIPE\\corvane-" + std::u16string(kHex),
       S::kMalformed},
      {"a path after the name", u"host " + arg + u"\\x", S::kMalformed},
      {"escaped quote after the name", u"host " + arg + u"\\\"", S::kMalformed},
      {"twice the same", u"host " + arg + u" " + arg, S::kDuplicated},
      {"twice, the second malformed", u"host " + arg + u" --corvane-pipe", S::kDuplicated},
      {"twice, the first malformed", u"host --corvane-pipe= " + arg, S::kDuplicated},
  };
  for (const auto& row : rows) {
    const PipeArgument found = FindPipeArgument(row.line);
    EXPECT_EQ(found.status, row.status) << row.row << ": " << found.reason;
    if (row.status == S::kFound) {
      EXPECT_EQ(found.pipeName, name) << row.row << ": " << Printable(found.pipeName);
    } else {
      // A failure hands out no name, not even the rejected one, and gives a reason in every case,
      // a plain missing argument included.
      EXPECT_TRUE(found.pipeName.empty()) << row.row;
      EXPECT_FALSE(found.reason.empty()) << row.row;
    }
  }
}

TEST(MakePipeName, SpellsTheRandomBytesAsTheParserExpects) {
  const struct {
    const char* row;
    std::uint8_t bytes[kPipeNameRandomBytes];
    // Each byte becomes two lower-case digits, high nibble first and with leading zeros kept: 0xA5
    // gives a5 and 0x01 gives 01, so 16 bytes fill exactly 32 digits.
    std::u16string digits;
  } rows[] = {
      {"counting",
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
       u"000102030405060708090a0b0c0d0e0f"},
      {"all ones",
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF},
       u"ffffffffffffffffffffffffffffffff"},
      {"nibbles",
       {0xA5, 0x5A, 0x0F, 0xF0, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0, 0, 0, 0x01},
       u"a55a0ff0123456789abcdef000000001"},
  };
  for (const auto& row : rows) {
    const std::u16string name = MakePipeName(row.bytes);
    EXPECT_EQ(name, Pipe(row.digits)) << row.row;
    // The way back through the parser ties the two sides together: a change to the prefix, option
    // name or digit case on one side only fails here. The leading host takes the place of the
    // program name, which the parser skips.
    const PipeArgument found = FindPipeArgument(u"host " + MakePipeArgument(name));
    EXPECT_EQ(found.status, PipeArgumentStatus::kFound) << row.row << ": " << found.reason;
    EXPECT_EQ(found.pipeName, name) << row.row;
  }
}

}  // namespace
}  // namespace protocol
