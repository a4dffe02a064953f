// The command-line argument through which a client tells the service process it starts which
// pipe to connect to, and a splitter for Windows command lines. Portable, like the codec,
// so that the client side and native tools share the one spelling.
//
// The argument, one form only:
//
//   --corvane-pipe=\\.\pipe\corvane-<32 lowercase hex digits>
//
// The client creates the pipe before it starts the service and names it with 128 random
// bits, so that no other process can guess the name, connect in the service's place or
// pose as the client. Anything else that starts with "--corvane-pipe" (no value, another
// prefix, another number of digits, upper-case digits) is refused rather than guessed at,
// and so is a second such argument, since the two cannot both be meant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace protocol {

inline constexpr std::u16string_view kPipeOption = u"--corvane-pipe";
inline constexpr std::u16string_view kPipeNamePrefix = u"\\\\.\\pipe\\corvane-";
inline constexpr std::size_t kPipeNameRandomBytes = 16;
inline constexpr std::size_t kPipeNameHexDigits = 2 * kPipeNameRandomBytes;

// Splits a command line into its arguments, program name first, with the rules of
// CommandLineToArgvW: arguments end at a space or tab outside quotes; 2n backslashes before
// a quote give n backslashes and the quote opens or closes quoting, 2n+1 give n and a
// literal quote; other backslashes are literal; a quote doubled inside quotes gives a
// literal quote and ends the quoting, and three in a row give a literal quote. The program
// name is special: it ends at the next quote when it starts with one (it cannot contain
// quotes, so backslashes in it are literal), otherwise at the first space or tab.
std::vector<std::u16string> SplitCommandLine(std::u16string_view commandLine);

enum class PipeArgumentStatus : std::uint8_t { kFound, kMissing, kMalformed, kDuplicated };

struct PipeArgument {
  PipeArgumentStatus status = PipeArgumentStatus::kMissing;
  std::u16string pipeName;  // the pipe's name when found, e.g. \\.\pipe\corvane-0123...
  std::string reason;       // why not, for the log
};

// Finds the pipe argument among the arguments after the program name.
PipeArgument FindPipeArgument(std::u16string_view commandLine);

// The pipe name for 16 random bytes, as the client spells it.
std::u16string MakePipeName(std::span<const std::uint8_t, kPipeNameRandomBytes> random);
// The whole argument for a pipe name: kPipeOption, '=', the name.
std::u16string MakePipeArgument(std::u16string_view pipeName);

}  // namespace protocol
