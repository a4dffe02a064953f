#include "protocol/command_line.h"

namespace protocol {
namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }
bool IsLowerHex(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'); }

// Checks the value after "--corvane-pipe=" and fills in why it is refused.
bool IsValidPipeName(std::u16string_view name, std::string& reason) {
  if (name.substr(0, kPipeNamePrefix.size()) != kPipeNamePrefix) {
    reason = "the pipe name does not start with \\\\.\\pipe\\corvane-";
    return false;
  }
  const std::u16string_view digits = name.substr(kPipeNamePrefix.size());
  if (digits.size() != kPipeNameHexDigits) {
    reason = "the pipe name has " + std::to_string(digits.size()) + " characters after the " +
             "prefix instead of " + std::to_string(kPipeNameHexDigits) + " hex digits";
    return false;
  }
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (!IsLowerHex(digits[i])) {
      reason =
          "the pipe name has a character other than 0-9 or a-f at digit " + std::to_string(i + 1);
      return false;
    }
  }
  return true;
}

// The program name, the first argument, ends at the first blank, or at the closing quote when
// it starts with one; backslashes mean nothing in it. Returns where the other arguments start.
std::size_t SplitProgramName(std::u16string_view line, std::vector<std::u16string>& args) {
  const std::size_t n = line.size();
  std::size_t i = 0;
  if (n > 0 && line[0] == u'"') {
    const std::size_t close = line.find(u'"', 1);
    args.emplace_back(line.substr(1, close == line.npos ? line.npos : close - 1));
    i = close == line.npos ? n : close + 1;
  } else {
    while (i < n && !IsBlank(line[i])) ++i;
    args.emplace_back(line.substr(0, i));
  }
  while (i < n && IsBlank(line[i])) ++i;
  return i;
}

// The quote at line[i], after `backslashes` backslashes that `arg` holds already: a literal
// quote when one of them escapes it, otherwise a delimiter with the run of quotes after it.
// `quotes` is 1 while inside quotes. Returns where the next character is.
std::size_t TakeQuote(std::u16string_view line, std::size_t i, std::size_t backslashes,
                      std::u16string& arg, int& quotes) {
  if (backslashes % 2 != 0) {
    // The last backslash escapes the quote; the others escape each other.
    arg.resize(arg.size() - backslashes / 2 - 1);
    arg += u'"';
    return i + 1;
  }
  // The quote is a delimiter; the backslashes before it were escaping each other.
  arg.resize(arg.size() - backslashes / 2);
  ++quotes;
  ++i;
  // In a run of quotes every third one is literal; a run that leaves the count at 2
  // (a doubled quote inside quotes, after the literal) ends the quoting.
  while (i < line.size() && line[i] == u'"') {
    if (++quotes == 3) {
      arg += u'"';
      quotes = 0;
    }
    ++i;
  }
  if (quotes == 2) quotes = 0;
  return i;
}

}  // namespace

std::vector<std::u16string> SplitCommandLine(std::u16string_view line) {
  std::vector<std::u16string> args;
  const std::size_t n = line.size();
  std::size_t i = SplitProgramName(line, args);

  std::u16string arg;
  bool inArg = false;
  // 1 while inside quotes; runs of quotes count up to 3, see TakeQuote.
  int quotes = 0;
  std::size_t backslashes = 0;  // backslashes just before the current character
  while (i < n) {
    const char16_t c = line[i];
    if (IsBlank(c) && quotes == 0) {
      if (inArg) args.push_back(std::move(arg));
      arg.clear();
      inArg = false;
      backslashes = 0;
      ++i;
      continue;
    }
    inArg = true;
    if (c == u'\\') {
      arg += c;
      ++backslashes;
      ++i;
      continue;
    }
    if (c == u'"') {
      i = TakeQuote(line, i, backslashes, arg, quotes);
      backslashes = 0;
      continue;
    }
    arg += c;
    backslashes = 0;
    ++i;
  }
  if (inArg) args.push_back(std::move(arg));
  return args;
}

PipeArgument FindPipeArgument(std::u16string_view commandLine) {
  const std::vector<std::u16string> args = SplitCommandLine(commandLine);
  PipeArgument result;
  const std::u16string* found = nullptr;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::u16string_view arg = args[i];
    // "--corvane-pipe" itself or "--corvane-pipe=..."; "--corvane-pipes" is someone else's.
    if (arg.substr(0, kPipeOption.size()) != kPipeOption) continue;
    if (arg.size() > kPipeOption.size() && arg[kPipeOption.size()] != u'=') continue;
    if (found) {
      result.status = PipeArgumentStatus::kDuplicated;
      result.reason = "the pipe argument is given more than once";
      return result;
    }
    found = &args[i];
  }
  if (!found) {
    result.reason = "no --corvane-pipe= argument";
    return result;
  }
  if (found->size() <= kPipeOption.size() + 1) {
    result.status = PipeArgumentStatus::kMalformed;
    result.reason = "the pipe argument has no value";
    return result;
  }
  const std::u16string_view name = std::u16string_view(*found).substr(kPipeOption.size() + 1);
  if (!IsValidPipeName(name, result.reason)) {
    result.status = PipeArgumentStatus::kMalformed;
    return result;
  }
  result.status = PipeArgumentStatus::kFound;
  result.pipeName = name;
  return result;
}

std::u16string MakePipeName(std::span<const std::uint8_t, kPipeNameRandomBytes> random) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  std::u16string name(kPipeNamePrefix);
  for (std::uint8_t byte : random) {
    name += kDigits[byte >> 4];
    name += kDigits[byte & 0xF];
  }
  return name;
}

std::u16string MakePipeArgument(std::u16string_view pipeName) {
  std::u16string arg(kPipeOption);
  arg += u'=';
  arg += pipeName;
  return arg;
}

}  // namespace protocol
