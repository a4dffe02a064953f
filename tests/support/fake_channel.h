// A recording stand-in for the channel library, built as corvane.dll into the tests' own folder.
// It implements the same declarations as the real library: typed reads from a scripted list of
// values (a read of the wrong kind or past the end fails and leaves zero, like the real codec),
// recorded writes, and recorded channel registration.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/corvane.h"

#ifdef FAKECHANNEL_BUILD
#define FAKECHANNEL_API __declspec(dllexport)
#else
#define FAKECHANNEL_API __declspec(dllimport)
#endif

namespace fake {

enum class Kind { Int, UInt, Long, ULong, String, Size };
FAKECHANNEL_API const char* KindName(Kind kind);

// One typed value. A string value with no text is a null string.
struct FAKECHANNEL_API Value {
  Kind kind = Kind::Int;
  int64_t number = 0;
  std::optional<std::wstring> text;
  SIZE size{};

  static Value Int(int v) { return {Kind::Int, v, {}, {}}; }
  static Value UInt(unsigned int v) { return {Kind::UInt, v, {}, {}}; }
  static Value Long(long v) { return {Kind::Long, v, {}, {}}; }
  static Value ULong(unsigned long v) { return {Kind::ULong, static_cast<int64_t>(v), {}, {}}; }
  static Value Str(std::wstring v) { return {Kind::String, 0, std::move(v), {}}; }
  static Value NullStr() { return {Kind::String, 0, std::nullopt, {}}; }
  static Value Size(int cx, int cy) { return {Kind::Size, 0, {}, SIZE{cx, cy}}; }

  bool operator==(const Value& other) const;
};
FAKECHANNEL_API std::string Describe(const Value& value);

// What the host reads: the values in order. Reads are recorded with the kind asked for.
struct FAKECHANNEL_API InputStream {
  explicit InputStream(std::vector<Value> values = {});
  ~InputStream();
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;

  std::vector<Value> values;
  size_t next = 0;
  std::vector<Kind> reads;
  std::vector<BSTR> owned;  // strings handed out, freed with the stream
};

// What the host writes, in order. A write whose index (0 = the first) has its bit set in
// failing is recorded all the same but answers false, as a channel that could not take it.
struct OutputStream {
  std::vector<Value> writes;
  unsigned int failing = 0;
};

enum class CallKind { CreateServerChannel, DestroyServerChannel, InitServerByCommandLine };
struct Call {
  CallKind kind;
  std::string channelName;
  int serverId = 0;
  PFN_HOST_FACTORY factory = nullptr;
  std::wstring commandLine;
};

// Every registration call made in the process, in order.
FAKECHANNEL_API std::vector<Call>& Calls();
FAKECHANNEL_API void ClearCalls();
// Decides what InitServerByCommandLine answers (default: false); may also act, e.g. post
// messages to the calling thread before the loop starts.
FAKECHANNEL_API void SetInitHook(std::function<bool(int, const wchar_t*)> hook);
// The factory most recently registered under the name and id, or null.
FAKECHANNEL_API PFN_HOST_FACTORY RegisteredFactory(const char* name, int serverId);

}  // namespace fake
