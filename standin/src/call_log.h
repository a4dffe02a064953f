// A bounded log of text lines, and the formatting of call arguments for it.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <cstdio>
#include <deque>
#include <string>

namespace standin {

class CallLog {
 public:
  // Old lines are dropped past these, so that a long-running control does not grow: a
  // number of lines, and the characters they hold together (lines of any length, such as a
  // SetVariable's value, would otherwise take the process's memory).
  static constexpr size_t kMaxLines = 4096;
  static constexpr size_t kMaxChars = size_t{1} << 20;
  // A longer line keeps its start, marked as cut with how many characters it had.
  static constexpr size_t kMaxLineChars = size_t{64} << 10;

  void Add(std::wstring line) {
    if (line.size() > kMaxLineChars) {
      const size_t length = line.size();
      line.resize(kMaxLineChars);
      line += L"... (cut: " + std::to_wstring(length) + L" characters)";
    }
    while (!m_lines.empty() &&
           (m_lines.size() == kMaxLines || m_chars + line.size() > kMaxChars)) {
      m_chars -= m_lines.front().size();
      m_lines.pop_front();
    }
    m_chars += line.size();
    m_lines.push_back(std::move(line));
  }
  void Clear() {
    m_lines.clear();
    m_chars = 0;
  }
  std::wstring Joined() const {
    std::wstring all;
    all.reserve(m_chars + m_lines.size());
    for (const std::wstring& line : m_lines) {
      all += line;
      all += L'\n';
    }
    return all;
  }

 private:
  std::deque<std::wstring> m_lines;
  size_t m_chars = 0;  // in m_lines
};

// Argument formatting: strings quoted and escaped (null BSTRs as null), numbers in decimal.
inline std::wstring Arg(const wchar_t* text) {
  if (!text) return L"null";
  std::wstring s = L"\"";
  for (; *text; ++text) {
    if (*text == L'"' || *text == L'\\') {
      s += L'\\';
      s += *text;
    } else if (*text == L'\n') {
      s += L"\\n";
    } else {
      s += *text;
    }
  }
  return s + L"\"";
}
inline std::wstring Arg(long value) { return std::to_wstring(value); }
inline std::wstring Arg(int value) { return std::to_wstring(value); }
inline std::wstring Arg(unsigned long value) { return std::to_wstring(value); }
inline std::wstring Arg(short value) { return std::to_wstring(value); }  // VARIANT_BOOL
inline std::wstring Arg(double value) {
  wchar_t buffer[32];
  _snwprintf(buffer, 32, L"%g", value);
  buffer[31] = 0;
  return buffer;
}

inline std::wstring Call(const wchar_t* name) { return name; }
template <typename First, typename... Rest>
std::wstring Call(const wchar_t* name, First first, Rest... rest) {
  std::wstring s = name;
  s += L"(" + Arg(first);
  ((s += L"," + Arg(rest)), ...);
  return s + L")";
}

inline std::wstring Hex(HRESULT hr) {
  wchar_t buffer[16];
  _snwprintf(buffer, 16, L"0x%lx", static_cast<unsigned long>(hr));
  buffer[15] = 0;
  return buffer;
}

}  // namespace standin
