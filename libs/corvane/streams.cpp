#include "corvane/streams.h"

#include <oleauto.h>

#include <cwchar>
#include <new>

namespace corvane {

// The host's types are the Windows ones; the codec speaks fixed-width integers.
static_assert(sizeof(int) == 4 && sizeof(long) == 4 && sizeof(wchar_t) == 2);

InputStream::InputStream(std::span<const std::uint8_t> payload) noexcept : m_reader(payload) {}
InputStream::~InputStream() = default;

namespace {

// The host's integer types from the codec's fixed-width kinds, each its own wire kind.
template <typename Host, typename Word>
bool ReadAs(protocol::Reader& reader, bool (protocol::Reader::*read)(Word&) noexcept,
            Host& value) noexcept {
  Word word = 0;
  const bool ok = (reader.*read)(word);
  value = static_cast<Host>(word);
  return ok;
}

}  // namespace

bool InputStream::Read(int& value) noexcept {
  return ReadAs(m_reader, &protocol::Reader::ReadInt32, value);
}
bool InputStream::Read(unsigned int& value) noexcept {
  return ReadAs(m_reader, &protocol::Reader::ReadUInt32, value);
}
bool InputStream::Read(long& value) noexcept {
  return ReadAs(m_reader, &protocol::Reader::ReadLong32, value);
}
bool InputStream::Read(unsigned long& value) noexcept {
  return ReadAs(m_reader, &protocol::Reader::ReadULong32, value);
}

bool InputStream::Read(wchar_t*& value) noexcept {
  value = nullptr;
  protocol::StringValue text;
  if (!m_reader.ReadString(text)) return false;
  if (text.isNull()) return true;
  // Room in the list first, so that a BSTR is never allocated without an owner.
  try {
    m_strings.reserve(m_strings.size() + 1);
  } catch (const std::bad_alloc&) {
    return false;
  }
  common::UniqueBstr bstr(SysAllocStringLen(nullptr, static_cast<UINT>(text.size())));
  if (!bstr) return false;
  text.CopyTo(bstr.get());
  value = bstr.get();
  m_strings.push_back(std::move(bstr));
  return true;
}

bool InputStream::Read(SIZE& value) noexcept {
  protocol::Size32 size;
  const bool ok = m_reader.ReadSize(size);
  value.cx = size.cx;
  value.cy = size.cy;
  return ok;
}

OutputStream::OutputStream() noexcept = default;
OutputStream::~OutputStream() = default;

bool OutputStream::Write(unsigned int value) noexcept { return m_writer.WriteUInt32(value); }

bool OutputStream::Write(long value) noexcept { return m_writer.WriteLong32(value); }

bool OutputStream::Write(const wchar_t* value) noexcept {
  if (!value) return m_writer.WriteNullString();
  // Bounded, so that a string without a terminator fails instead of running off.
  const std::size_t length = wcsnlen(value, protocol::kMaxStringUnits + 1);
  return m_writer.WriteString(value, length);
}

bool OutputStream::Write(const SIZE& value) noexcept {
  return m_writer.WriteSize({value.cx, value.cy});
}

}  // namespace corvane
