// The library's debug output: one line, prefixed with "corvane: ", to the debugger and also
// appended to the file that CORVANE_LOG names, if any.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

void Log(const std::wstring& text) noexcept;

// ASCII text (a reason from the codec or a Status) for a log line.
inline std::wstring AsciiToWide(std::string_view ascii) {
  return std::wstring(ascii.begin(), ascii.end());
}

// Appends bytes to the file that the environment variable names, if it names one: how a test,
// or someone looking into a service that cut its client off, reads the library's figures and
// reasons without a debugger.
void AppendToFileNamedBy(const wchar_t* variable, const char* bytes, int size) noexcept;

}  // namespace corvane
