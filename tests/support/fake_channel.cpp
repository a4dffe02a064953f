/*
 * Stands in for the channel library with process-wide state and scripted streams. The exported
 * read functions take an opaque pointer, treat it as an InputStream and draw one value through
 * Next; the write functions treat theirs as an OutputStream and store one value through Append.
 * Registration calls are appended to a single list, which RegisteredFactory replays to find the
 * factory in force. That list and the init hook outlive a single test, so they carry over until
 * they are cleared or replaced.
 */
#include "support/fake_channel.h"

#include <oleauto.h>

#include <sstream>

namespace fake {
namespace {

// Built on first use, so a registration call made while other static objects are still being
// constructed finds a usable list.
std::vector<Call>& CallList() {
  static std::vector<Call> calls;
  return calls;
}
std::function<bool(int, const wchar_t*)>& InitHook() {
  static std::function<bool(int, const wchar_t*)> hook;
  return hook;
}

// Takes the next value if it is of the kind asked for. A value of another kind is consumed
// all the same, so that the reads after it stay aligned, as in the real codec.
const Value* Next(void* input, Kind kind) {
  auto* in = static_cast<InputStream*>(input);
  if (!in) return nullptr;
  // Recorded before the end check, so reads also holds the attempts past the end and can grow
  // longer than next.
  in->reads.push_back(kind);
  if (in->next >= in->values.size()) return nullptr;
  // Points into values, so it holds only while that vector is unchanged. With the values Int 5,
  // Long 7, a Long read uses up the 5 and fails, and a second Long read gets 7.
  const Value& v = in->values[in->next++];
  return v.kind == kind ? &v : nullptr;
}

// A number read: the value as the kind asked for, or zero when the read fails.
template <typename T>
bool ReadNumber(void* input, Kind kind, T& value) {
  const Value* v = Next(input, kind);
  // The target is overwritten on failure too, so a caller's earlier value cannot pass for one that
  // was read.
  value = v ? static_cast<T>(v->number) : T{0};
  return v != nullptr;
}

bool Append(void* output, Value value) {
  auto* out = static_cast<OutputStream*>(output);
  if (!out) return false;
  const size_t index = out->writes.size();
  out->writes.push_back(std::move(value));
  // The mask covers the first 32 writes; the index test comes first because shifting a 32-bit
  // value by 32 or more is undefined. With failing = 5 (binary 101), writes 0 and 2 answer false
  // and write 1 answers true.
  return index >= 32 || (out->failing & (1u << index)) == 0;
}

}  // namespace

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::Int: return "int";
    case Kind::UInt: return "uint";
    case Kind::Long: return "long";
    case Kind::ULong: return "ulong";
    case Kind::String: return "string";
    case Kind::Size: return "size";
  }
  return "?";
}

// Compares only the member that the kind uses. A null string and an empty one differ, because one
// optional is empty and the other holds a text of length zero.
bool Value::operator==(const Value& other) const {
  if (kind != other.kind) return false;
  switch (kind) {
    case Kind::String: return text == other.text;
    case Kind::Size: return size.cx == other.size.cx && size.cy == other.size.cy;
    default: return number == other.number;
  }
}

std::string Describe(const Value& value) {
  std::ostringstream s;
  s << KindName(value.kind) << ":";
  switch (value.kind) {
    case Kind::String:
      if (!value.text) {
        s << "null";
      } else {
        s << '"';
        // Works on single wchar_t units, so a character stored as a surrogate pair shows as two
        // question marks.
        for (wchar_t c : *value.text) s << (c < 128 ? static_cast<char>(c) : '?');
        s << '"';
      }
      break;
    case Kind::Size: s << value.size.cx << "x" << value.size.cy; break;
    default: s << value.number;
  }
  return s.str();
}

InputStream::InputStream(std::vector<Value> v) : values(std::move(v)) {}
InputStream::~InputStream() {
  // Strings read from this stream dangle once it is destroyed, so the stream must outlive their
  // use.
  for (BSTR b : owned) SysFreeString(b);
}

std::vector<Call>& Calls() { return CallList(); }
void ClearCalls() { CallList().clear(); }
void SetInitHook(std::function<bool(int, const wchar_t*)> hook) { InitHook() = std::move(hook); }

PFN_HOST_FACTORY RegisteredFactory(const char* name, int serverId) {
  PFN_HOST_FACTORY found = nullptr;
  // Replays the whole list, so the last matching call wins. A destroy carries no name and clears
  // the result for its id: create "a" on 1, then destroy 1, gives null until "a" is created on 1
  // again.
  for (const Call& c : CallList()) {
    if (c.serverId != serverId) continue;
    if (c.kind == CallKind::CreateServerChannel && c.channelName == name) found = c.factory;
    if (c.kind == CallKind::DestroyServerChannel) found = nullptr;
  }
  return found;
}

}  // namespace fake

using fake::Kind;

bool PLATFORM_CALL InitServerByCommandLine(int serverId, const wchar_t* commandLine) {
  // Recorded before the hook runs, so a hook that looks at Calls() finds this call already there.
  // A null command line is stored as empty text, while the hook gets the original pointer.
  fake::CallList().push_back({fake::CallKind::InitServerByCommandLine,
                              {},
                              serverId,
                              nullptr,
                              commandLine ? commandLine : L""});
  auto& hook = fake::InitHook();
  return hook ? hook(serverId, commandLine) : false;
}

bool PLATFORM_CALL CreateServerChannel(const char* channelName, int serverId,
                                       PFN_HOST_FACTORY factory) {
  fake::CallList().push_back(
      {fake::CallKind::CreateServerChannel, channelName ? channelName : "", serverId, factory, {}});
  return true;
}

bool PLATFORM_CALL DestroyServerChannel(int serverId) {
  fake::CallList().push_back({fake::CallKind::DestroyServerChannel, {}, serverId, nullptr, {}});
  return true;
}

bool PLATFORM_CALL ReadSerialize(void* input, int& value) {
  return fake::ReadNumber(input, Kind::Int, value);
}
bool PLATFORM_CALL ReadSerialize(void* input, unsigned int& value) {
  return fake::ReadNumber(input, Kind::UInt, value);
}
// A long is as wide as an int on Windows but counts as a kind of its own, so reading through the
// wrong overload fails instead of passing unnoticed.
bool PLATFORM_CALL ReadSerialize(void* input, long& value) {
  return fake::ReadNumber(input, Kind::Long, value);
}
bool PLATFORM_CALL ReadSerialize(void* input, unsigned long& value) {
  return fake::ReadNumber(input, Kind::ULong, value);
}
bool PLATFORM_CALL ReadSerialize(void* input, wchar_t*& value) {
  const fake::Value* v = fake::Next(input, Kind::String);
  value = nullptr;
  if (!v) return false;
  // A null string is a successful read that leaves value null; only the return value tells it from
  // a failed one.
  if (v->text) {
    // Copies by length, so embedded null characters survive. The stream keeps ownership, and the
    // caller must not free the string.
    value = SysAllocStringLen(v->text->data(), static_cast<UINT>(v->text->size()));
    static_cast<fake::InputStream*>(input)->owned.push_back(value);
  }
  return true;
}
bool PLATFORM_CALL ReadSerialize(void* input, tagSIZE& value) {
  const fake::Value* v = fake::Next(input, Kind::Size);
  value = v ? v->size : SIZE{0, 0};
  return v != nullptr;
}

bool PLATFORM_CALL WriteSerialize(void* output, unsigned int value) {
  return fake::Append(output, fake::Value::UInt(value));
}
bool PLATFORM_CALL WriteSerialize(void* output, long value) {
  return fake::Append(output, fake::Value::Long(value));
}
bool PLATFORM_CALL WriteSerialize(void* output, const wchar_t* value) {
  // Null is kept apart from empty text, so a test can tell which of the two was written.
  return fake::Append(output, value ? fake::Value::Str(value) : fake::Value::NullStr());
}
bool PLATFORM_CALL WriteSerialize(void* output, const tagSIZE& value) {
  return fake::Append(output, fake::Value::Size(value.cx, value.cy));
}
