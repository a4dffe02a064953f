// The command-line splitter and the pipe argument, on any line.
//
// Input: the line, one byte per UTF-16 unit, except that 0xFF takes the next two bytes as one
// unit (little-endian), so that any unit can occur while the text seeds stay readable.
//
// - The arguments quoted again the way CommandLineToArgvW reads them split into the same
//   arguments.
// - FindPipeArgument agrees with what the arguments say: no argument of the option is missing,
//   two are a duplicate, and one is found exactly when it is the spelling MakePipeArgument gives
//   for the bytes its digits stand for.
// - A pipe argument added to arguments without one is found with the name it was made from.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/command_line.h"
#include "fuzz_check.h"

namespace {

using namespace protocol;

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// The program name as the splitter reads it back: plain when it has no blank (it then may hold
// quotes), otherwise in quotes (it then holds none, since a quote ends it).
std::u16string QuoteProgram(const std::u16string& name) {
  bool blank = name.empty();
  for (char16_t c : name) blank = blank || IsBlank(c);
  if (!blank) return name;
  FUZZ_CHECK(name.find(u'"') == std::u16string::npos);
  return u"\"" + name + u"\"";
}

// An argument so that CommandLineToArgvW's rules give it back: in quotes, with the
// backslashes before a quote (or before the closing one) doubled and inner quotes escaped.
std::u16string QuoteArgument(const std::u16string& arg) {
  bool plain = !arg.empty();
  for (char16_t c : arg) plain = plain && !IsBlank(c) && c != u'"';
  if (plain) return arg;
  std::u16string out = u"\"";
  std::size_t backslashes = 0;
  for (char16_t c : arg) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == u'"' ? 2 * backslashes + 1 : backslashes, u'\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, u'\\');
  return out + u"\"";
}

std::u16string Join(const std::vector<std::u16string>& args) {
  std::u16string line = QuoteProgram(args[0]);
  for (std::size_t i = 1; i < args.size(); ++i) line += u" " + QuoteArgument(args[i]);
  return line;
}

bool IsPipeOption(std::u16string_view arg) {
  return arg.substr(0, kPipeOption.size()) == kPipeOption &&
         (arg.size() == kPipeOption.size() || arg[kPipeOption.size()] == u'=');
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

// The random bytes an argument's name stands for, when it has the digits for them.
std::optional<std::vector<std::uint8_t>> NameBytes(std::u16string_view arg) {
  const std::size_t start = kPipeOption.size() + 1 + kPipeNamePrefix.size();
  if (arg.size() != start + kPipeNameHexDigits) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = start; i < arg.size(); i += 2) {
    const int high = HexDigit(arg[i]), low = HexDigit(arg[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return bytes;
}

void CheckPipeArgument(const std::u16string& line, const std::vector<std::u16string>& args) {
  std::vector<const std::u16string*> options;
  for (std::size_t i = 1; i < args.size(); ++i)
    if (IsPipeOption(args[i])) options.push_back(&args[i]);

  const PipeArgument found = FindPipeArgument(line);
  FUZZ_CHECK((found.status == PipeArgumentStatus::kFound) == found.reason.empty());
  FUZZ_CHECK((found.status == PipeArgumentStatus::kFound) == !found.pipeName.empty());
  if (options.empty()) {
    FUZZ_CHECK(found.status == PipeArgumentStatus::kMissing);
    return;
  }
  if (options.size() > 1) {
    FUZZ_CHECK(found.status == PipeArgumentStatus::kDuplicated);
    return;
  }
  const std::u16string& arg = *options[0];
  bool canonical = false;
  if (const auto bytes = NameBytes(arg)) {
    const std::u16string name = MakePipeName(
        std::span<const std::uint8_t, kPipeNameRandomBytes>(bytes->data(), kPipeNameRandomBytes));
    canonical = MakePipeArgument(name) == arg;
    if (canonical) FUZZ_CHECK(found.pipeName == name);
  }
  FUZZ_CHECK(found.status ==
             (canonical ? PipeArgumentStatus::kFound : PipeArgumentStatus::kMalformed));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::u16string line;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] != 0xFF) {
      line += static_cast<char16_t>(data[i]);
    } else if (i + 2 < size) {
      line += static_cast<char16_t>(data[i + 1] | data[i + 2] << 8);
      i += 2;
    }
  }

  const std::vector<std::u16string> args = SplitCommandLine(line);
  FUZZ_CHECK(!args.empty());
  // Only quotes make an empty argument.
  for (std::size_t i = 1; i < args.size(); ++i)
    FUZZ_CHECK(!args[i].empty() || line.find(u'"') != line.npos);
  const std::u16string joined = Join(args);
  FUZZ_CHECK(SplitCommandLine(joined) == args);

  CheckPipeArgument(line, args);

  // Without an argument of its own, the line with one added finds it.
  bool hasOption = false;
  for (std::size_t i = 1; i < args.size(); ++i) hasOption = hasOption || IsPipeOption(args[i]);
  if (!hasOption) {
    std::uint8_t random[kPipeNameRandomBytes] = {};
    for (std::size_t i = 0; i < kPipeNameRandomBytes && i < size; ++i)
      random[i] = data[size - 1 - i];
    const std::u16string name = MakePipeName(random);
    std::vector<std::u16string> more = args;
    // First after the program, or last.
    more.insert(size % 2 == 0 ? more.begin() + 1 : more.end(), MakePipeArgument(name));
    const PipeArgument found = FindPipeArgument(Join(more));
    FUZZ_CHECK(found.status == PipeArgumentStatus::kFound);
    FUZZ_CHECK(found.pipeName == name);
  }
  return 0;
}
