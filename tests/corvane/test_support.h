// Helpers shared by the channel library's tests.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "protocol/command_line.h"

namespace corvane::test {

// Bytes placed so that they end exactly where an inaccessible page begins: a reader that
// looks one byte past its buffer faults instead of reading stale heap memory unnoticed.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(std::span<const std::uint8_t> bytes) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const std::size_t page = info.dwPageSize;
    const std::size_t dataPages = (bytes.size() + page - 1) / page + 1;
    m_size = (dataPages + 1) * page;
    m_base = static_cast<std::uint8_t*>(
        VirtualAlloc(nullptr, m_size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (!m_base) return;
    DWORD old = 0;
    std::uint8_t* guard = m_base + dataPages * page;
    if (!VirtualProtect(guard, page, PAGE_NOACCESS, &old)) return;
    m_data = guard - bytes.size();
    if (!bytes.empty()) std::memcpy(m_data, bytes.data(), bytes.size());
    m_length = bytes.size();
  }
  ~GuardedBuffer() {
    if (m_base) VirtualFree(m_base, 0, MEM_RELEASE);
  }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  bool valid() const { return m_data != nullptr; }
  std::span<const std::uint8_t> span() const { return {m_data, m_length}; }

 private:
  std::uint8_t* m_base = nullptr;
  std::size_t m_size = 0;
  std::uint8_t* m_data = nullptr;
  std::size_t m_length = 0;
};

// Readable in a failure message: ASCII as is, everything else as \uXXXX.
inline std::string Printable(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c));
      out += escape;
    }
  }
  return out;
}
inline std::string Printable(std::wstring_view text) {
  return Printable(std::u16string(text.begin(), text.end()));
}

inline std::wstring ToWide(std::u16string_view text) { return {text.begin(), text.end()}; }
inline std::u16string ToU16(std::wstring_view text) { return {text.begin(), text.end()}; }

// A pipe name no other test run can have chosen.
inline std::wstring RandomPipeName() {
  std::random_device random;
  std::uint8_t bytes[protocol::kPipeNameRandomBytes];
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(random());
  return ToWide(protocol::MakePipeName(bytes));
}

}  // namespace corvane::test
