// The streams behind the opaque pointers of ReadSerialize and WriteSerialize: an inbound
// message's payload being read by a host handler, and an outbound message being written by
// its Serialize.
#pragma once

#include <windows.h>

#include <cstdint>
#include <span>
#include <vector>

#include "protocol/values.h"
#include "corvane/internal.h"
#include "common/win.h"

namespace corvane {

// Reads the values of one inbound payload. The strings it delivers are BSTRs that it owns:
// the host may hand them to the control's BSTR parameters during pfnOnMessage but never frees
// or keeps them, so they live exactly as long as the stream, which the channel destroys after
// pfnOnMessage returns. Every failed read leaves zero or a null string.
class CORVANE_INTERNAL InputStream {
 public:
  // The payload bytes must outlive the stream; nothing is copied.
  explicit InputStream(std::span<const std::uint8_t> payload) noexcept;
  ~InputStream();
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;

  bool Read(int& value) noexcept;
  bool Read(unsigned int& value) noexcept;
  bool Read(long& value) noexcept;
  bool Read(unsigned long& value) noexcept;
  // A null string delivers nullptr; an empty one an empty BSTR.
  bool Read(wchar_t*& value) noexcept;
  bool Read(SIZE& value) noexcept;

  const protocol::Reader& reader() const noexcept { return m_reader; }
  // BSTRs handed out so far, all alive until the stream ends.
  std::size_t stringCount() const noexcept { return m_strings.size(); }

 private:
  protocol::Reader m_reader;
  std::vector<common::UniqueBstr> m_strings;
};

// Collects the values of one outbound message. A null string is written as the null-string
// value, so the client can tell it from an empty one.
class CORVANE_INTERNAL OutputStream {
 public:
  OutputStream() noexcept;
  ~OutputStream();
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  bool Write(unsigned int value) noexcept;
  bool Write(long value) noexcept;
  bool Write(const wchar_t* value) noexcept;
  bool Write(const SIZE& value) noexcept;

  // Once a write has failed the message is incomplete and must not be sent.
  bool failed() const noexcept { return m_writer.failed(); }
  const std::vector<std::uint8_t>& bytes() const noexcept { return m_writer.bytes(); }

 private:
  protocol::Writer m_writer;
};

}  // namespace corvane
