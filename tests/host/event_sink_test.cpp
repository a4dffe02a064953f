// The event sink: which events become notifications, the argument checks, its COM answers, and
// the connection operations.
#include <gtest/gtest.h>

#include <windows.h>
#include <oleauto.h>
#include <olectl.h>

#include <string>
#include <vector>

#include "event_sink.h"
#include "host/flash_host.h"
#include "service/service_main.h"
#include "support/channel_recorder.h"
#include "support/fake_control.h"
#include "support/host_access.h"
#include "support/host_fixture.h"
#include "support/variants.h"

using Access = CFlashHostTestAccess;
using fake::Value;

namespace {

using testing_support::Bstr;
using testing_support::Long;

// Fires events at the sink through IDispatch::Invoke, as a control would, and checks which of them
// arrive at the channel as messages. The fixture joins sink, host and recording channel, and Fire
// wraps one event with its arguments, output sentinels and cleanup. A message needs a known event,
// arguments of the exact number and type, a host and a callback table; the tests take these away
// in turn. The remaining tests cover the COM side: interface queries, reference counts, and
// connecting to the events connection point and leaving it.
struct SinkFixture : testing_support::HostFixture {
  CFlashEventSink* sink = new CFlashEventSink;

  void SetUp() override { Access::SetSink(*host, sink, 0); }
  // Fires an event; the arguments are freed afterwards, as the control frees its own.
  HRESULT Fire(DISPID id, std::vector<VARIANT> argsLastFirst, bool withParams = true) {
    // DISPPARAMS stores arguments in reverse, so element 0 is the last argument. With an empty
    // list the pointer is set to null explicitly, because data() may return anything for an empty
    // vector.
    DISPPARAMS params{argsLastFirst.empty() ? nullptr : argsLastFirst.data(), nullptr,
                      static_cast<UINT>(argsLastFirst.size()), 0};
    VARIANT result;
    VariantInit(&result);
    result.vt = VT_I2;  // a sentinel: the sink never writes a result
    EXCEPINFO exception{};
    // An arbitrary starting value: finding 77 again afterwards shows the sink did not write an
    // argument error, even for arguments it rejects.
    UINT argError = 77;
    HRESULT hr = sink->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, withParams ? &params : nullptr,
                              &result, &exception, &argError);
    EXPECT_EQ(result.vt, VT_I2);
    EXPECT_EQ(argError, 77u);
    // The vector is a copy, but a copied VARIANT shares its BSTR. Once this has run, the caller's
    // VARIANTs hold freed strings, so a set of arguments can be fired only once.
    for (VARIANT& v : argsLastFirst) VariantClear(&v);
    return hr;
  }
};

TEST_F(SinkFixture, EventsBecomeNotificationsOrAreAcknowledged) {
  // This text is a plain array, not a string from SysAllocString, so it must not reach
  // SysFreeString. It is only ever passed by reference.
  wchar_t byRefText[] = L"byref";
  BSTR byRefString = byRefText;
  struct {
    const char* name;
    DISPID id;
    std::vector<VARIANT> args;
    HRESULT result;
    std::vector<Value> sent;  // empty: nothing sent
  } cases[] = {
      {"fscommand: rgvarg[1] is the command",
       DISPID_FLASH_FSCOMMAND,
       {Bstr(L"the args"), Bstr(L"the command")},
       S_OK,
       {Value::UInt(0x1001A), Value::Str(L"the command"), Value::Str(L"the args")}},
      {"fscommand with null strings",
       DISPID_FLASH_FSCOMMAND,
       {Bstr(nullptr), Bstr(nullptr)},
       S_OK,
       {Value::UInt(0x1001A), Value::NullStr(), Value::NullStr()}},
      {"flashcall",
       DISPID_FLASH_FLASHCALL,
       {Bstr(L"<invoke name=\"f\"/>")},
       S_OK,
       {Value::UInt(0x1001B), Value::Str(L"<invoke name=\"f\"/>")}},
      {"fscommand with one argument", DISPID_FLASH_FSCOMMAND, {Bstr(L"a")}, S_OK, {}},
      {"fscommand with three arguments",
       DISPID_FLASH_FSCOMMAND,
       {Bstr(L"a"), Bstr(L"b"), Bstr(L"c")},
       S_OK,
       {}},
      {"fscommand with a number", DISPID_FLASH_FSCOMMAND, {Long(1), Bstr(L"cmd")}, S_OK, {}},
      {"flashcall with two arguments", DISPID_FLASH_FLASHCALL, {Bstr(L"a"), Bstr(L"b")}, S_OK, {}},
      {"flashcall with a number", DISPID_FLASH_FLASHCALL, {Long(3)}, S_OK, {}},
      {"ready state, any arguments", DISPID_FLASH_READYSTATECHANGE, {Long(4)}, S_OK, {}},
      {"ready state, none", DISPID_FLASH_READYSTATECHANGE, {}, S_OK, {}},
      {"progress", DISPID_FLASH_PROGRESS, {Long(100), Long(1)}, S_OK, {}},
      {"dispid 0", 0, {}, DISP_E_MEMBERNOTFOUND, {}},
      {"unknown dispid", 151, {Bstr(L"a"), Bstr(L"b")}, DISP_E_MEMBERNOTFOUND, {}},
  };
  // Wrong arguments to a known event still give S_OK and merely send nothing;
  // DISP_E_MEMBERNOTFOUND is kept for ids the sink does not know.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    channel.events.clear();
    EXPECT_EQ(Fire(c.id, c.args), c.result);
    auto sent = channel.Sent();
    if (c.sent.empty()) {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0], c.sent);
    }
  }

  // A by-reference string fails the type test: nothing is converted.
  channel.events.clear();
  VARIANT byRef;
  VariantInit(&byRef);
  // The type test has to compare the whole vt. Masking out VT_BYREF would leave VT_BSTR, and the
  // address of the BSTR would then be taken for the text itself.
  byRef.vt = VT_BSTR | VT_BYREF;
  byRef.pbstrVal = &byRefString;
  VARIANT args[2] = {byRef, Bstr(L"cmd")};
  DISPPARAMS params{args, nullptr, 2, 0};
  // The result, exception and argument error pointers are null here, which the sink has to accept.
  EXPECT_EQ(sink->Invoke(DISPID_FLASH_FSCOMMAND, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr,
                         nullptr, nullptr),
            S_OK);
  // Only the second argument owns an allocated string.
  VariantClear(&args[1]);
  EXPECT_TRUE(channel.Sent().empty());
}

// An argument that is not exactly a string is never taken for one, in either position of
// FSCommand or in FlashCall. The values' bits are the address of a text, so that a message
// built from them would show that text instead of crashing the test.
TEST_F(SinkFixture, ArgumentsThatAreNotStringsAreNeverSentAsStrings) {
  static wchar_t text[] = L"not a string";
  static BSTR textPointer = text;
  auto of = [](VARTYPE type) {
    VARIANT v;
    VariantInit(&v);
    v.vt = type;
    v.byref = text;
    // A by-reference string needs one more level: the VARIANT points at a BSTR variable, which
    // points at the text. Both are static, so the lambda can use them without a capture.
    if (type == (VT_BSTR | VT_BYREF)) v.pbstrVal = &textPointer;
    return v;
  };
  const struct {
    const char* name;
    VARTYPE type;
  } types[] = {
      {"VT_EMPTY", VT_EMPTY},
      {"VT_NULL", VT_NULL},
      {"VT_I4", VT_I4},
      {"VT_UI4", VT_UI4},
      {"VT_INT", VT_INT},
      {"VT_LPWSTR", VT_LPWSTR},
      {"VT_BSTR | VT_BYREF", VT_BSTR | VT_BYREF},
  };
  // Seven types in four arrangements give 28 calls. The single-position cases pair the wrong type
  // with a real string, so a sink that checked only one of the two arguments would be caught.
  for (const auto& t : types) {
    const struct {
      const char* name;
      DISPID id;
      std::vector<VARIANT> args;  // last argument first; only the BSTRs are the test's to free
    } cases[] = {
        {"fscommand, the command (rgvarg[1])", DISPID_FLASH_FSCOMMAND, {Bstr(L"args"), of(t.type)}},
        {"fscommand, the args (rgvarg[0])", DISPID_FLASH_FSCOMMAND, {of(t.type), Bstr(L"cmd")}},
        {"fscommand, both", DISPID_FLASH_FSCOMMAND, {of(t.type), of(t.type)}},
        {"flashcall, the request", DISPID_FLASH_FLASHCALL, {of(t.type)}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " as " + t.name);
      channel.events.clear();
      // Invoke takes mutable arguments while the case is const, hence the copy. Its strings are
      // still those of the case and are freed below, once.
      std::vector<VARIANT> args = c.args;
      DISPPARAMS params{args.data(), nullptr, static_cast<UINT>(args.size()), 0};
      EXPECT_EQ(
          sink->Invoke(c.id, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
          S_OK);
      for (VARIANT& v : args)
        if (v.vt == VT_BSTR) VariantClear(&v);
      EXPECT_TRUE(channel.Sent().empty()) << channel.Sent().size() << " message(s) sent";
    }
  }
}

TEST_F(SinkFixture, MissingParametersOrChannelSendNothing) {
  EXPECT_EQ(Fire(DISPID_FLASH_FSCOMMAND, {}, /*withParams=*/false), S_OK);
  EXPECT_EQ(Fire(DISPID_FLASH_FLASHCALL, {}, /*withParams=*/false), S_OK);
  // From here the arguments are valid, so the missing callback table alone explains why nothing is
  // sent.
  Access::SetCallbacks(*host, nullptr);
  EXPECT_EQ(Fire(DISPID_FLASH_FLASHCALL, {Bstr(L"late")}), S_OK);
  EXPECT_EQ(Fire(DISPID_FLASH_FSCOMMAND, {Bstr(L"a"), Bstr(L"b")}), S_OK);
  // Without a host the sink has no way to a callback table at all, and must notice that before
  // following the pointer.
  sink->SetHost(nullptr);
  EXPECT_EQ(Fire(DISPID_FLASH_FSCOMMAND, {Bstr(L"a"), Bstr(L"b")}), S_OK);
  Access::SetCallbacks(*host, channel.table());
  // The events are not cleared anywhere in this test, so this one check covers all the calls
  // above.
  EXPECT_TRUE(channel.events.empty());
}

TEST_F(SinkFixture, AnswersEveryInterfaceWithItselfAndKnowsNoTypes) {
  const IID iids[] = {IID_IUnknown, IID_IDispatch, DIID_ShockwaveFlashEvents, IID_IOleObject,
                      IID_IShockwaveFlash};
  // Counting starts from whatever the fixture's set-up left, so only the growth matters: one
  // reference for each query.
  LONG count = sink->m_refCount.Value();
  for (const IID& iid : iids) {
    void* out = nullptr;
    EXPECT_EQ(sink->QueryInterface(iid, &out), S_OK);
    // All five ids, IOleObject included, get the same IDispatch pointer.
    EXPECT_EQ(out, static_cast<IDispatch*>(sink));
    EXPECT_EQ(sink->m_refCount.Value(), ++count);
  }
  // Stops at one reference, because the release to zero would free the sink while the host still
  // points at it.
  while (count > 1) {
    sink->Release();
    --count;
  }
  // The three outputs start with recognisable values, so that the checks below can tell that a
  // refused call left them alone.
  UINT typeCount = 9;
  ITypeInfo* info = reinterpret_cast<ITypeInfo*>(0x1);
  DISPID id = 5;
  LPOLESTR name = const_cast<LPOLESTR>(L"x");
  EXPECT_EQ(sink->GetTypeInfoCount(&typeCount), E_NOTIMPL);
  EXPECT_EQ(sink->GetTypeInfo(0, 0, &info), E_NOTIMPL);
  EXPECT_EQ(sink->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), E_NOTIMPL);
  EXPECT_EQ(typeCount, 9u);
  EXPECT_EQ(info, reinterpret_cast<ITypeInfo*>(0x1));
  EXPECT_EQ(id, 5);
}

TEST(SinkLifetime, TheLastReleaseFreesIt) {
  auto* sink = new CFlashEventSink;
  // A new sink starts at zero, so its creator must call AddRef before passing it to code that adds
  // and releases references; otherwise the first matching Release would delete it.
  EXPECT_EQ(sink->AddRef(), 1u);
  EXPECT_EQ(sink->AddRef(), 2u);
  EXPECT_EQ(sink->Release(), 1u);
  // The count reaches zero here and the sink deletes itself, so the pointer must not be used
  // again.
  EXPECT_EQ(sink->Release(), 0u);
}

TEST(SinkConnection, AdviseAndUnadviseGoThroughTheEventsConnectionPoint) {
  EXPECT_EQ(AdviseFlashEvents(nullptr, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(UnadviseFlashEvents(nullptr, 1), E_INVALIDARG);

  auto* control = new fake::FakeControl;
  control->AddRef();
  auto* sink = new CFlashEventSink;
  sink->AddRef();
  // The global selects the connection point to look for, so it has to be set before
  // AdviseFlashEvents is called.
  g_flashEventsIid = DIID_ShockwaveFlashEvents;
  DWORD cookie = 0;
  EXPECT_EQ(AdviseFlashEvents(static_cast<IOleObject*>(control), sink, &cookie), S_OK);
  EXPECT_NE(cookie, 0u);
  EXPECT_EQ(control->sink, static_cast<IDispatch*>(sink));
  EXPECT_EQ(sink->m_refCount.Value(), 2) << "the connection point holds a reference";
  // The cookie from the advise call names the connection to end, and ending it drops the reference
  // taken on the sink, from 2 back to 1.
  EXPECT_EQ(UnadviseFlashEvents(static_cast<IOleObject*>(control), cookie), S_OK);
  EXPECT_EQ(sink->m_refCount.Value(), 1);

  // The id read from the control at creation decides the point; another one is not found.
  g_flashEventsIid = IID_IDispatch;
  EXPECT_EQ(AdviseFlashEvents(static_cast<IOleObject*>(control), sink, &cookie),
            CONNECT_E_NOCONNECTION);
  // The fake now declines this interface, so the search ends one step earlier, before any event id
  // is compared, and the answer changes to E_NOINTERFACE.
  control->refused = {"IConnectionPointContainer"};
  EXPECT_EQ(AdviseFlashEvents(static_cast<IOleObject*>(control), sink, &cookie), E_NOINTERFACE);
  // The one reference left is the test's own from the start. The count also covers the two failed
  // attempts, whose early exits have to release what they took.
  EXPECT_EQ(control->refs, 1) << "every interface taken on the way was released";
  // Put back because the global outlives this test.
  g_flashEventsIid = GUID_NULL;
  sink->Release();
  control->Release();
}

}  // namespace
