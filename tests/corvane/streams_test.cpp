// ReadSerialize and WriteSerialize through the library's streams, as a host calls them.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "protocol/values.h"
#include "corvane/streams.h"
#include "platform/channel_msg.h"
#include "platform/corvane.h"
#include "test_support.h"

namespace corvane {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::Printable;

// One enumerator for each ReadSerialize overload under test. Int and Long stay separate although
// both are 32 bits wide on Windows, because the stream tells them apart.
enum class Kind { Int, UInt, Long, ULong, String, Size };
const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::Int: return "int";
    case Kind::UInt: return "unsigned int";
    case Kind::Long: return "long";
    case Kind::ULong: return "unsigned long";
    case Kind::String: return "string";
    case Kind::Size: return "SIZE";
  }
  return "?";
}
// The mismatch, corruption and null-stream tests loop over this list, so a kind missing here would
// silently go untested there.
const Kind kKinds[] = {Kind::Int, Kind::UInt, Kind::Long, Kind::ULong, Kind::String, Kind::Size};

// A value as the client writes it; a string without text is the null string.
struct Value {
  // The kind decides which of the other fields counts. The number is a long long so that it holds
  // both INT_MIN and UINT_MAX without loss.
  explicit Value(Kind k) : kind(k) {}
  Kind kind;
  long long number = 0;
  std::optional<std::u16string> text;
  SIZE size{};
};

Value Num(Kind kind, long long number) {
  Value v(kind);
  v.number = number;
  return v;
}
Value Str(std::u16string text) {
  Value v(Kind::String);
  v.text = std::move(text);
  return v;
}
// Leaves text unset, which Write sends as the null string; Str(u"") sets it to no characters and
// goes out as an empty string, a different value.
Value NullStr() { return Value(Kind::String); }
Value Sz(LONG cx, LONG cy) {
  Value v(Kind::Size);
  v.size = {cx, cy};
  return v;
}

void Write(protocol::Writer& writer, const Value& v) {
  switch (v.kind) {
    case Kind::Int: writer.WriteInt32(static_cast<std::int32_t>(v.number)); break;
    case Kind::UInt: writer.WriteUInt32(static_cast<std::uint32_t>(v.number)); break;
    case Kind::Long: writer.WriteLong32(static_cast<std::int32_t>(v.number)); break;
    case Kind::ULong: writer.WriteULong32(static_cast<std::uint32_t>(v.number)); break;
    case Kind::String: v.text ? writer.WriteString(*v.text) : writer.WriteNullString(); break;
    case Kind::Size: writer.WriteSize({v.size.cx, v.size.cy}); break;
  }
}

Bytes Encode(const std::vector<Value>& values) {
  protocol::Writer writer;
  for (const Value& v : values) Write(writer, v);
  EXPECT_FALSE(writer.failed());
  return writer.Take();
}

// What one ReadSerialize call delivered.
struct Delivered {
  bool ok = false;
  long long number = 0;
  // Borrowed from the stream that delivered it: valid only while that stream lives, and not to be
  // freed by the test.
  wchar_t* text = nullptr;
  SIZE size{};
};

// Reads through the exported overload for the kind; outputs start non-zero so that a read
// that fails without clearing them shows.
Delivered ReadThrough(void* input, Kind kind) {
  // Each case declares a variable of the exact type, since that type is what selects the overload.
  // Fields that do not belong to the kind keep their zero defaults.
  Delivered d;
  switch (kind) {
    case Kind::Int: {
      int v = 0x5A5A5A5A;
      d.ok = ReadSerialize(input, v);
      d.number = v;
      break;
    }
    case Kind::UInt: {
      unsigned int v = 0x5A5A5A5A;
      d.ok = ReadSerialize(input, v);
      d.number = v;
      break;
    }
    case Kind::Long: {
      long v = 0x5A5A5A5A;
      d.ok = ReadSerialize(input, v);
      d.number = v;
      break;
    }
    case Kind::ULong: {
      unsigned long v = 0x5A5A5A5A;
      d.ok = ReadSerialize(input, v);
      d.number = v;
      break;
    }
    case Kind::String: {
      // Static, so that the pointer is still valid in the returned result if a failing read leaves
      // it unchanged; IsZero then sees it as non-null.
      static wchar_t stale[] = L"stale";
      wchar_t* v = stale;
      d.ok = ReadSerialize(input, v);
      d.text = v;
      break;
    }
    case Kind::Size: {
      SIZE v{0x5A5A5A5A, 0x5A5A5A5A};
      d.ok = ReadSerialize(input, v);
      d.size = v;
      break;
    }
  }
  return d;
}

// Can test all fields whatever the kind was, because ReadThrough fills only the one that belongs
// to the kind and the rest start at zero.
bool IsZero(const Delivered& d) {
  return d.number == 0 && d.text == nullptr && d.size.cx == 0 && d.size.cy == 0;
}

TEST(ReadSerialize, EveryOverloadDeliversItsKind) {
  const struct {
    const char* name;
    Value value;
  } rows[] = {
      {"int min", Num(Kind::Int, INT_MIN)},
      {"int max", Num(Kind::Int, INT_MAX)},
      {"int -1", Num(Kind::Int, -1)},
      {"unsigned max", Num(Kind::UInt, UINT_MAX)},
      {"unsigned id", Num(Kind::UInt, 0x10010)},
      {"long min", Num(Kind::Long, LONG_MIN)},
      {"long max", Num(Kind::Long, LONG_MAX)},
      {"unsigned long max", Num(Kind::ULong, ULONG_MAX)},
      {"unsigned long 0", Num(Kind::ULong, 0)},
      {"ascii string", Str(u"ShockwaveFlash")},
      {"empty string", Str(u"")},
      {"null string", NullStr()},
      {"non-ASCII", Str(u"\u00C4rger \u4E2D\u6587")},
      {"surrogate pair", Str(u"x\U0001F680y")},
      {"embedded NUL", Str(std::u16string(u"a\0b", 3))},
      {"size", Sz(1920, 1080)},
      {"size extremes", Sz(INT_MIN, INT_MAX)},
  };
  // Every row gets a stream of its own, so the string count and the end-of-data check speak for
  // that one value.
  for (const auto& row : rows) {
    const Bytes bytes = Encode({row.value});
    InputStream stream(bytes);
    const Delivered d = ReadThrough(&stream, row.value.kind);
    EXPECT_TRUE(d.ok) << row.name;
    switch (row.value.kind) {
      case Kind::String:
        // Reading a null string succeeds: it yields a null pointer and allocates nothing, hence
        // the count of 0.
        if (!row.value.text) {
          EXPECT_EQ(d.text, nullptr) << row.name;
          EXPECT_EQ(stream.stringCount(), 0u) << row.name;
        } else {
          ASSERT_NE(d.text, nullptr) << row.name;
          const std::u16string& text = *row.value.text;
          // The length comes from the BSTR and not from a search for the terminator: for "a\0b" it
          // is 3, where wcslen would stop at 1. It counts UTF-16 units, so the surrogate pair row
          // has 4.
          ASSERT_EQ(SysStringLen(d.text), text.size()) << row.name;
          EXPECT_EQ(test::ToU16({d.text, text.size()}), text)
              << row.name << ": got " << Printable(d.text);
          EXPECT_EQ(d.text[text.size()], L'\0') << row.name << ": BSTR not terminated";
          EXPECT_EQ(stream.stringCount(), 1u) << row.name;
        }
        break;
      case Kind::Size:
        EXPECT_EQ(d.size.cx, row.value.size.cx) << row.name;
        EXPECT_EQ(d.size.cy, row.value.size.cy) << row.name;
        break;
      // The four integer kinds meet here, widened to long long by their own type, so UINT_MAX has
      // to come back as 4294967295 and not as -1.
      default: EXPECT_EQ(d.number, row.value.number) << row.name;
    }
    // The read must consume the whole value; bytes left over would shift every later read of a
    // message.
    EXPECT_TRUE(stream.reader().AtEnd()) << row.name;
  }
}

// A command's payload read in order, as a host's OnMessage does; the strings stay valid
// and distinct until the stream ends.
TEST(ReadSerialize, AMessageReadsInOrderAndItsStringsLiveWithTheStream) {
  const Bytes bytes = Encode(
      {Num(Kind::Int, 640), Str(u"first"), NullStr(), Str(u"second"), Num(Kind::Int, 1), Str(u"")});
  InputStream stream(bytes);
  int width = 0, flag = 0;
  wchar_t *first = nullptr, *none = nullptr, *second = nullptr, *empty = nullptr;
  EXPECT_TRUE(ReadSerialize(&stream, width));
  EXPECT_TRUE(ReadSerialize(&stream, first));
  EXPECT_TRUE(ReadSerialize(&stream, none));
  EXPECT_TRUE(ReadSerialize(&stream, second));
  EXPECT_TRUE(ReadSerialize(&stream, flag));
  EXPECT_TRUE(ReadSerialize(&stream, empty));
  EXPECT_EQ(width, 640);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(none, nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(empty, nullptr) << "the empty string came out null";
  // Compared only after all six reads, so a later string that reused or overwrote the buffer of
  // "first" would show here.
  EXPECT_EQ(std::wstring(first), L"first");
  EXPECT_EQ(std::wstring(second), L"second");
  EXPECT_EQ(SysStringLen(empty), 0u);
  // Three of the four strings own a BSTR: "first", "second" and the empty one. The null string
  // adds none.
  EXPECT_EQ(stream.stringCount(), 3u);
}

TEST(ReadSerialize, WrongKindFailsLeavesZeroAndKeepsLaterReadsAligned) {
  const std::vector<Value> written = {Num(Kind::Int, -3),
                                      Num(Kind::UInt, 3),
                                      Num(Kind::Long, -4),
                                      Num(Kind::ULong, 4),
                                      Str(u"s"),
                                      NullStr(),
                                      Sz(5, 6)};
  // Seven values, each read as the five kinds it does not have, give 35 mismatches. The null
  // string gets its own value because its failure must look the same as that of a string with
  // text.
  for (const Value& v : written) {
    for (Kind kind : kKinds) {
      if (kind == v.kind) continue;
      const std::string row = std::string(KindName(v.kind)) +
                              (v.kind == Kind::String && !v.text ? " (null)" : "") + " read as " +
                              KindName(kind);
      // The trailing number is an alignment marker. It reads back as 0xC0FFEE only if the failed
      // read stepped over the whole mismatched value, neither less nor more.
      const Bytes bytes = Encode({v, Num(Kind::UInt, 0xC0FFEE)});
      InputStream stream(bytes);
      const Delivered d = ReadThrough(&stream, kind);
      EXPECT_FALSE(d.ok) << row;
      EXPECT_TRUE(IsZero(d)) << row;
      unsigned int next = 0;
      EXPECT_TRUE(ReadSerialize(&stream, next)) << row;
      EXPECT_EQ(next, 0xC0FFEEu) << row;
      EXPECT_EQ(stream.stringCount(), 0u) << row << ": a skipped string was allocated";
    }
  }
}

TEST(ReadSerialize, CorruptOrExhaustedPayloadLeavesZeroForEveryOverload) {
  Bytes truncated = Encode({Str(u"cut here")});
  // A string takes 1 + 4 + 2 bytes per unit, so "cut here" encodes to 21 bytes. Dropping one
  // leaves a length that promises 16 bytes of text with only 15 present.
  truncated.resize(truncated.size() - 1);
  const struct {
    const char* name;
    Bytes bytes;
  } rows[] = {
      {"empty payload", {}},
      {"truncated string", truncated},
      {"unknown tag", {0x7E, 0, 0, 0, 0}},
      {"string length above the bound", {0x05, 0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const auto& row : rows) {
    test::GuardedBuffer buffer(row.bytes);
    ASSERT_TRUE(buffer.valid());
    InputStream stream(buffer.span());
    // All kinds read from the same stream in turn, so the failure has to last: no later overload
    // may find a value in what remains.
    for (Kind kind : kKinds) {
      const Delivered d = ReadThrough(&stream, kind);
      EXPECT_FALSE(d.ok) << row.name << ", " << KindName(kind);
      EXPECT_TRUE(IsZero(d)) << row.name << ", " << KindName(kind);
    }
  }
}

TEST(Serialize, NullStreamFailsEveryCall) {
  for (Kind kind : kKinds) {
    const Delivered d = ReadThrough(nullptr, kind);
    EXPECT_FALSE(d.ok) << KindName(kind);
    EXPECT_TRUE(IsZero(d)) << KindName(kind);
  }
  EXPECT_FALSE(WriteSerialize(nullptr, 1u));
  EXPECT_FALSE(WriteSerialize(nullptr, 1L));
  EXPECT_FALSE(WriteSerialize(nullptr, L"text"));
  // The cast gives the null pointer a type, so this calls the string overload with a null text as
  // well as a null stream.
  EXPECT_FALSE(WriteSerialize(nullptr, static_cast<const wchar_t*>(nullptr)));
  EXPECT_FALSE(WriteSerialize(nullptr, SIZE{1, 2}));
}

// An outbound message the way the host's notifications are made: id, then the payload.
class SampleMsg final : public CChannelMsg {
 public:
  // Keeps the pointers without copying, so both texts must outlive the message.
  SampleMsg(const wchar_t* command, const wchar_t* args) : m_command(command), m_args(args) {}
  bool Serialize(void* output) override {
    // The results of the first four writes can be dropped because a failed write makes the
    // following ones fail too, so the last result speaks for the whole message. The suffixes u and
    // L pick the overload and with it the kind sent.
    WriteSerialize(output, 0x1001Au);
    WriteSerialize(output, m_command);
    WriteSerialize(output, m_args);
    WriteSerialize(output, 32649L);
    return WriteSerialize(output, SIZE{800, -600});
  }

 private:
  const wchar_t* m_command;
  const wchar_t* m_args;
};

TEST(WriteSerialize, MessageValuesCarryTheirKinds) {
  const struct {
    const char* name;
    const wchar_t* command;
    const wchar_t* args;
  } rows[] = {
      {"two strings", L"fscommand", L"a \u00E9 \U0001F600"},
      {"null second string", L"quit", nullptr},
      {"null and empty", nullptr, L""},
  };
  for (const auto& row : rows) {
    OutputStream out;
    SampleMsg msg(row.command, row.args);
    EXPECT_TRUE(msg.Serialize(&out)) << row.name;
    EXPECT_FALSE(out.failed()) << row.name;

    protocol::Reader reader(out.bytes());
    std::uint32_t id = 0;
    EXPECT_TRUE(reader.ReadUInt32(id)) << row.name << ": the id is not a uint32";
    EXPECT_EQ(id, 0x1001Au) << row.name;
    for (const wchar_t* expected : {row.command, row.args}) {
      protocol::StringValue text;
      EXPECT_TRUE(reader.ReadString(text)) << row.name;
      EXPECT_EQ(text.isNull(), expected == nullptr) << row.name;
      if (expected) {
        EXPECT_EQ(text.ToU16String(), test::ToU16(expected)) << row.name;
      }
    }
    std::int32_t cursor = 0;
    EXPECT_TRUE(reader.ReadLong32(cursor)) << row.name << ": a long went out as another kind";
    EXPECT_EQ(cursor, 32649) << row.name;
    protocol::Size32 size;
    EXPECT_TRUE(reader.ReadSize(size)) << row.name;
    EXPECT_EQ(size, (protocol::Size32{800, -600})) << row.name;
    EXPECT_TRUE(reader.AtEnd()) << row.name;
  }
}

TEST(WriteSerialize, StringAboveTheBoundFailsTheMessage) {
  std::wstring huge(protocol::kMaxStringUnits + 1, L'x');
  OutputStream out;
  EXPECT_TRUE(WriteSerialize(&out, 1u));
  EXPECT_FALSE(WriteSerialize(&out, huge.c_str()));
  EXPECT_TRUE(out.failed());
  EXPECT_FALSE(WriteSerialize(&out, 2u)) << "the message went on after a lost value";
  huge.resize(protocol::kMaxStringUnits);
  OutputStream fits;
  EXPECT_TRUE(WriteSerialize(&fits, huge.c_str()));
  EXPECT_EQ(fits.bytes().size(), 1 + 4 + 2 * protocol::kMaxStringUnits);
}

// Counts the blocks of the COM task allocator that are alive, which is where BSTRs come
// from once the BSTR cache is off.
class LiveBlocks final : public IMallocSpy {
 public:
  // COM asks for the spy interface when the spy is registered. Handing out the pointer without
  // AddRef is in order here, since this object's lifetime does not depend on a count.
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMallocSpy)) {
      *ppv = static_cast<IMallocSpy*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The spy lives on the test's stack, so the counts are fixed numbers and Release never deletes
  // it.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  // Asking for no extra bytes keeps the allocator's pointer and the caller's the same, so the
  // address stored in PostAlloc is the one PreFree later receives.
  STDMETHODIMP_(SIZE_T) PreAlloc(SIZE_T cbRequest) override { return cbRequest; }
  STDMETHODIMP_(void*) PostAlloc(void* pActual) override {
    if (pActual) m_live.insert(pActual);
    return pActual;
  }
  STDMETHODIMP_(void*) PreFree(void* pRequest, BOOL fSpyed) override {
    // fSpyed is false for a block allocated before the spy was registered; such a block was never
    // counted, so its release must not count either.
    if (fSpyed) m_live.erase(pRequest);
    return pRequest;
  }
  STDMETHODIMP_(void) PostFree(BOOL) override {}
  STDMETHODIMP_(SIZE_T)
  PreRealloc(void* pRequest, SIZE_T cbRequest, void** ppNewRequest, BOOL fSpyed) override {
    // A reallocation may move the block, so the old address leaves the set here and PostRealloc
    // enters the new one.
    if (fSpyed) m_live.erase(pRequest);
    *ppNewRequest = pRequest;
    return cbRequest;
  }
  STDMETHODIMP_(void*) PostRealloc(void* pActual, BOOL fSpyed) override {
    if (fSpyed && pActual) m_live.insert(pActual);
    return pActual;
  }
  STDMETHODIMP_(void*) PreGetSize(void* pRequest, BOOL) override { return pRequest; }
  STDMETHODIMP_(SIZE_T) PostGetSize(SIZE_T cbActual, BOOL) override { return cbActual; }
  STDMETHODIMP_(void*) PreDidAlloc(void* pRequest, BOOL) override { return pRequest; }
  STDMETHODIMP_(int) PostDidAlloc(void*, BOOL, int fActual) override { return fActual; }
  STDMETHODIMP_(void) PreHeapMinimize() override {}
  STDMETHODIMP_(void) PostHeapMinimize() override {}

  std::size_t count() const { return m_live.size(); }

 private:
  // The nodes of the set come from operator new and not from the COM task allocator, so recording
  // a block does not call the spy again.
  std::set<void*> m_live;
};

TEST(ReadSerialize, StringsAreFreedWithTheStream) {
  // Without the cache a freed BSTR goes back to the task allocator, where the spy sees it.
  using SetOaNoCacheFn = void(WINAPI*)();
  const auto setOaNoCache = reinterpret_cast<SetOaNoCacheFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"oleaut32.dll"), "SetOaNoCache")));
  ASSERT_NE(setOaNoCache, nullptr);
  // Has to run before the stream makes its strings, or they could come from or return to the cache
  // unseen. Nothing in this test turns the cache on again.
  setOaNoCache();
  LiveBlocks spy;
  // From here until the revoke COM holds a pointer to a local object. Nothing in between may
  // return early, so the checks there are EXPECT and not ASSERT.
  ASSERT_EQ(CoRegisterMallocSpy(&spy), S_OK);

  const Bytes bytes = Encode({Str(u"one"), NullStr(), Str(u"two"), Str(u"")});
  std::size_t whileAlive = 0;
  {
    InputStream stream(bytes);
    for (int i = 0; i < 4; ++i) {
      wchar_t* s = nullptr;
      EXPECT_TRUE(ReadSerialize(&stream, s)) << "string " << i;
    }
    // The counts go into variables and are checked after the revoke, so that reporting a failure
    // does not run under the spy.
    whileAlive = spy.count();
  }
  const std::size_t afterwards = spy.count();
  // Comes after the second count and before spy goes out of scope. COM refuses to revoke a spy at
  // once while blocks it has seen are still allocated.
  CoRevokeMallocSpy();
  // Four strings are read but three blocks live: "one", "two" and the empty string, which is a
  // real BSTR. The null string needs none.
  EXPECT_EQ(whileAlive, 3u) << "BSTRs alive while the stream is";
  EXPECT_EQ(afterwards, 0u) << "BSTRs left after the stream ended";
}

}  // namespace
}  // namespace corvane
