// Creation of the control, with the registry redirected to a test key and COM activation and
// the version resource answered by the test: the order of the steps and the failure table.
#include <gtest/gtest.h>

#include <windows.h>
#include <olectl.h>

#include <set>
#include <string>
#include <vector>

#include "event_sink.h"
#include "host/flash_host.h"
#include "host/registry.h"
#include "platform/tessary.h"
#include "service/service_main.h"
#include "site/flash_site.h"
#include "support/channel_recorder.h"
#include "support/fake_channel.h"
#include "support/fake_control.h"
#include "support/host_access.h"
#include "support/host_fixture.h"
#include "support/iat_patch.h"
#include "support/redirected_classes.h"

using Access = CFlashHostTestAccess;
using fake::Value;
using testing_support::IatPatch;

namespace {

constexpr wchar_t kControlPath[] = L"C:\\stand-in\\flashhost-standin.dll";

// What the patched functions answer, and what they saw.
struct World {
  DWORD versionMS = 0x000B0000, versionLS = 0x00010098;
  // When false, the size query answers 0 and the info query answers FALSE, as for a file without a
  // version resource.
  bool hasVersion = true;
  // Matters only while it is a failure code; with any success code FakeProgId goes on to compare
  // the name.
  HRESULT progIdResult = S_OK;
  HRESULT createResult = S_OK;
  // Looked at after createResult, so it has an effect only while createResult is a success code.
  bool createGivesNothing = false;
  fake::FakeControl* control = nullptr;  // handed out by CoCreateInstance
  // Counts every activation attempt, including those that fail, because FakeCreate increments it
  // before it looks at anything.
  int creates = 0;
  std::wstring versionPath;
  int logs = 0;
  std::wstring logText;
  tagLogObj logRecord{};
  std::wstring logModule;
} g;

// The 64 merely has to be non-zero to say that a resource exists. No fake writes to or reads from
// a buffer of that size; the path is kept so that a test can compare it with the registered one.
DWORD WINAPI FakeVersionSize(LPCWSTR path, LPDWORD handle) {
  g.versionPath = path;
  if (handle) *handle = 0;
  return g.hasVersion ? 64 : 0;
}
BOOL WINAPI FakeVersionInfo(LPCWSTR, DWORD, DWORD, LPVOID) { return g.hasVersion; }
// Answers the root block alone, from g instead of from the data passed in. The result is static
// because the caller reads it through the returned pointer after this function has returned.
BOOL WINAPI FakeVerQuery(LPCVOID, LPCWSTR block, LPVOID* out, PUINT length) {
  static VS_FIXEDFILEINFO info;
  if (std::wstring(block) != L"\\") return FALSE;
  // The static object outlives the call, so it is cleared and refilled each time; otherwise fields
  // from an earlier row could remain.
  info = {};
  // The value Windows documents for this field, so a caller that checks the signature accepts the
  // block.
  info.dwSignature = 0xFEEF04BD;
  info.dwFileVersionMS = g.versionMS;
  info.dwFileVersionLS = g.versionLS;
  *out = &info;
  *length = sizeof info;
  return TRUE;
}
// A failure set by the test wins over the name check. Without one, an unexpected ProgID is
// answered as an unregistered class, so a wrong name shows up as a failed create.
HRESULT WINAPI FakeProgId(LPCOLESTR progId, LPCLSID clsid) {
  if (FAILED(g.progIdResult)) return g.progIdResult;
  if (std::wstring(progId) != L"ShockwaveFlash.ShockwaveFlash") return CO_E_CLASSSTRING;
  *clsid = CLSID_ShockwaveFlash;
  return S_OK;
}
// Stands in for activation and checks the request as well: an outer object, another context or
// another interface fails the create. The out pointer is cleared first, so every path that hands
// out no control leaves it null.
HRESULT WINAPI FakeCreate(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid, LPVOID* out) {
  ++g.creates;
  *out = nullptr;
  // Checked before the canned results, so the tests of failing activation also require the right
  // arguments to be seen as REGDB_E_CLASSNOTREG or S_FALSE.
  if (!IsEqualCLSID(clsid, CLSID_ShockwaveFlash) || outer || context != CLSCTX_INPROC_SERVER ||
      !IsEqualIID(iid, IID_IOleObject)) {
    return E_UNEXPECTED;
  }
  if (FAILED(g.createResult)) return g.createResult;
  // S_FALSE passes SUCCEEDED although no object came back, so a host that tests the HRESULT alone
  // would go on with a null interface.
  if (g.createGivesNothing) return S_FALSE;
  // By COM rules the reference handed out here belongs to the host, which has to release it. The
  // reference counts compared in the tests below include it.
  return g.control->QueryInterface(iid, out);
}
// The arguments arrive as a char pointer to an argument list that is valid during the call, so the
// text is formatted here and the result stored, not the pointer.
void PLATFORM_CALL FakeLogger(tagLogObj* record, const wchar_t* module, const wchar_t* format,
                              char* args) {
  ++g.logs;
  g.logRecord = *record;
  g.logModule = module;
  wchar_t text[512];
  _vsnwprintf(text, 511, format, reinterpret_cast<va_list>(args));
  // _vsnwprintf writes no terminator when the text fills the 511 characters it was given, so the
  // last slot is set by hand.
  text[511] = 0;
  g.logText = text;
}

// Classes under a test key stand in for HKEY_CLASSES_ROOT.
struct RedirectedClasses : testing_support::RedirectedClasses {
  RedirectedClasses() : testing_support::RedirectedClasses(L"create") {}
};

// The patches are members so that they stand from before SetUp until after TearDown. Destroying
// the host calls into the control, and that too has to happen under the test's conditions.
struct CreateFixture : testing_support::HostFixture {
  RedirectedClasses classes;
  IatPatch versionSize{"version.dll", "GetFileVersionInfoSizeW",
                       reinterpret_cast<void*>(&FakeVersionSize)};
  IatPatch versionInfo{"version.dll", "GetFileVersionInfoW",
                       reinterpret_cast<void*>(&FakeVersionInfo)};
  IatPatch verQuery{"version.dll", "VerQueryValueW", reinterpret_cast<void*>(&FakeVerQuery)};
  IatPatch progId{"ole32.dll", "CLSIDFromProgID", reinterpret_cast<void*>(&FakeProgId)};
  IatPatch create{"ole32.dll", "CoCreateInstance", reinterpret_cast<void*>(&FakeCreate)};
  // The logger is imported by its decorated name, which encodes the parameter types; a change of
  // its signature changes this string, and the replacement must change with it.
  IatPatch logger{"tessary.dll", "_Z15ZRLog_DoZRLogVWP9tagLogObjPKwS2_Pc",
                  reinterpret_cast<void*>(&FakeLogger)};

  // The control is the fixture's, handed out by the patched CoCreateInstance; the base's
  // TearDown destroys the host while the patches still stand, then releases it.
  void SetUp() override {
    // The reset comes before the control is stored, since World{} sets the pointer back to null.
    // It also undoes what the previous test set in this global.
    g = World{};
    g.control = &MakeControl();
    classes.RegisterControl(kControlPath);
  }
};

TEST_F(CreateFixture, ATransparentCreateRunsItsStepsInOrder) {
  bool timersFixedBeforeSiteHandedOver = false;
  int resizedBeforeActivation = -1;
  g.control->onCall = [&](const std::string& call) {
    if (call == "SetClientSite(site)") {
      timersFixedBeforeSiteHandedOver = Access::Site(*host) != nullptr;
    }
    if (call.rfind("DoVerb", 0) == 0)
      resizedBeforeActivation = channel.Count(fake::Event::SurfaceResized);
  };
  g.versionMS = 0x00090000;  // 9.0: gets host timers
  EXPECT_TRUE(SendCreate(640, 480, 1));

  const auto& calls = g.control->calls;
  std::vector<std::string> expected = {
      "GetGUID(1)",
      "Advise",
      "SetClientSite(site)",
      "put_WMode(\"transparent\")",
      "SetObjectRects(0 0 640 480,0 0 640 480)",
      "DoVerb(-5,site,-1,null,0 0 640 480)",
  };
  EXPECT_EQ(calls, expected);
  EXPECT_TRUE(timersFixedBeforeSiteHandedOver);
  EXPECT_EQ(resizedBeforeActivation, 1) << "the client learns the size before activation";
  ASSERT_EQ(channel.events.size(), 1u);
  EXPECT_EQ(channel.events[0].type, fake::Event::SurfaceResized);
  EXPECT_EQ(channel.events[0].a, 640);
  EXPECT_EQ(channel.events[0].b, 480);
  EXPECT_EQ(g.versionPath, kControlPath);
  EXPECT_TRUE(Access::Transparent(*host));
  EXPECT_NE(Access::Bitmap(*host), 0u);
  EXPECT_NE(Access::BitmapWhite(*host), 0u);
  EXPECT_NE(Access::Bitmap(*host), Access::BitmapWhite(*host));
  EXPECT_EQ(Access::AdviseCookie(*host), g.control->cookie);
  EXPECT_TRUE(IsEqualGUID(g_flashEventsIid, DIID_ShockwaveFlashEvents));
  ASSERT_NE(Access::Site(*host), nullptr);
  EXPECT_EQ(Access::Site(*host)->Host(), host);
  EXPECT_TRUE(Access::Site(*host)->UsesHostTimers());
  ASSERT_NE(Access::Sink(*host), nullptr);
  EXPECT_EQ(Access::Sink(*host)->Host(), host);
  EXPECT_EQ(g.logs, 0);
}

// The channel library may map the surface inside the resized callback: the bitmaps of the
// mode asked for exist by then, at the size announced.
TEST_F(CreateFixture, TheResizedCallbackSeesTheNewBitmaps) {
  const struct {
    const char* name;
    int transparent;
    int width, height;
    const char* found;
  } cases[] = {
      {"opaque", 0, 24, 10, "resized 24x10: main 24x10, white none"},
      {"transparent", 1, 9, 13, "resized 9x13: main 9x13, white 9x13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh host per row, because a host that already has a control refuses another create.
    testing_support::TestHost row;
    CFlashHost* hostUnderTest = row.host;
    std::vector<std::string> found;
    row.channel.during = [&](const fake::Event& e) {
      if (e.type != fake::Event::SurfaceResized) return;
      found.push_back("resized " + std::to_string(e.a) + "x" + std::to_string(e.b) + ": " +
                      Access::BitmapSizes(*hostUnderTest));
    };
    EXPECT_TRUE(row.SendCreate(c.width, c.height, c.transparent));
    // Comparing the whole vector also proves that the callback came exactly once per create.
    EXPECT_EQ(found, std::vector<std::string>{c.found});
    // Destroyed inside the loop body, while the locals captured by the hook still exist.
    row.DestroyHost();
  }
}

// A resize may come before the first create and make bitmaps; the create's own bitmaps take
// their place, and the earlier ones are deleted, not left behind for the life of the service.
TEST_F(CreateFixture, BitmapsOfAResizeBeforeTheCreateAreDeleted) {
  const struct {
    const char* name;
    int transparentBefore, transparentCreate;
  } cases[] = {
      {"opaque resize, opaque create", 0, 0},
      {"transparent mode set before, transparent create", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TestHost row;
    row.MakeControl();
    // Transparency as a host in transparent mode has it, with no surface yet.
    if (c.transparentBefore) Access::SetSurface(*row.host, 0, 0, 0, 0, true);
    // Called through the handler table, as a client would, at 30x20. The create then asks for
    // 40x25, so bitmaps left from the resize would show by their size.
    row.handlers->pfnOnResize(row.handlers->pHost, 30, 20);
    const BitmapId before = Access::Bitmap(*row.host);
    const BitmapId whiteBefore = Access::BitmapWhite(*row.host);
    // Without this the check below would prove nothing, since locking id 0 fails as well.
    ASSERT_NE(before, 0u);
    EXPECT_TRUE(row.SendCreate(40, 25, c.transparentCreate));
    tagBitmapBits bits{};
    // The ids were noted before the create. A lock that fails on an old id shows that the bitmap
    // itself is gone, not merely that the host's field was overwritten.
    EXPECT_FALSE(LockBitmapBits(before, &bits, nullptr)) << "the resize's bitmap is still alive";
    if (whiteBefore) {
      EXPECT_FALSE(LockBitmapBits(whiteBefore, &bits, nullptr)) << "its white bitmap is alive";
    }
    // The white bitmap follows the flag of the create, and both bitmaps have the create's size.
    EXPECT_EQ(Access::BitmapSizes(*row.host),
              c.transparentCreate ? "main 40x25, white 40x25" : "main 40x25, white none");
    row.DestroyHost();
  }
}

// Interfaces the host asks for only for one step are let go of before the control is next
// called: at SetClientSite and at DoVerb the control sees just the references the host keeps.
TEST_F(CreateFixture, TheControlSeesOnlyTheLastingReferencesAtSiteAndActivation) {
  const struct {
    const char* name;
    std::set<std::string> refused;
  } cases[] = {
      {"every interface", {}},
      {"no IShockwaveFlash", {"IShockwaveFlash"}},
      {"no windowless object", {"IOleInPlaceObjectWindowless"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TestHost row;
    CFlashHost* hostUnderTest = row.host;
    g.control->refused = c.refused;
    LONG atSite = -1, atActivation = -1;
    g.control->onCall = [&](const std::string& call) {
      if (call == "SetClientSite(site)") atSite = g.control->refs;
      if (call.rfind("DoVerb(", 0) == 0) atActivation = g.control->refs;
    };
    EXPECT_TRUE(row.SendCreate(10, 10, 1));
    // The hook refers to locals of this iteration, and the control is shared by the rows, so it is
    // removed once the create is done.
    g.control->onCall = nullptr;

    // The test's own reference and one per interface field the host holds.
    const LONG lasting = 1 + Access::HasOleObject(*hostUnderTest) +
                         Access::HasControl(*hostUnderTest) + Access::HasWindowless(*hostUnderTest);
    EXPECT_EQ(g.control->refs, lasting);
    // Equality here means that the host's lasting interfaces are already fetched when the site is
    // set, and not picked up between the site and the activation.
    EXPECT_EQ(atSite, lasting) << "at SetClientSite";
    EXPECT_EQ(atActivation, lasting) << "at DoVerb";
    row.DestroyHost();
    // The control outlives the row's host, so its refusals and its record are cleared for the next
    // row.
    g.control->refused.clear();
    g.control->calls.clear();
  }
}

TEST_F(CreateFixture, AnOpaqueCreateMakesOneBitmapAndSetsOpaqueMode) {
  EXPECT_TRUE(SendCreate(320, 200, 0));
  EXPECT_TRUE(g.control->Called("put_WMode(\"opaque\")"));
  EXPECT_FALSE(Access::Transparent(*host));
  EXPECT_NE(Access::Bitmap(*host), 0u);
  // Opaque mode paints into one bitmap, so the white one stays 0.
  EXPECT_EQ(Access::BitmapWhite(*host), 0u);
  EXPECT_EQ(Access::Width(*host), 320);
  EXPECT_EQ(Access::Height(*host), 200);
  EXPECT_EQ(channel.Count(fake::Event::CreateFailed), 0);
}

TEST_F(CreateFixture, AnyNonZeroFlagMeansTransparent) {
  // With -1 a test such as flag == 1 or flag > 0 would come out opaque; the flag has to be
  // compared with zero.
  EXPECT_TRUE(SendCreate(16, 16, -1));
  EXPECT_TRUE(Access::Transparent(*host));
  EXPECT_TRUE(g.control->Called("put_WMode(\"transparent\")"));
}

TEST_F(CreateFixture, TheVersionDecidesAcceptanceAndHostTimers) {
  struct {
    const char* version;
    DWORD ms, ls;
    bool accepted;
    bool hostTimers;
  } cases[] = {
      {"7.0.19.0", 0x00070000, 0x00130000, false, false},
      {"8.0.0.0", 0x00080000, 0x00000000, true, true},
      {"9.0.124.0", 0x00090000, 0x007C0000, true, true},
      {"10.0.45.2", 0x000A0000, 0x002D0002, true, true},
      {"10.1.52.14", 0x000A0001, 0x0034000E, true, true},
      {"10.1.53.64", 0x000A0001, 0x00350040, true, false},
      {"10.2.0.0", 0x000A0002, 0x00000000, true, true},
      {"10.2.152.26", 0x000A0002, 0x00980019, true, false},
      {"11.0.1.152", 0x000B0000, 0x00010098, true, false},
      {"11.0.0.0", 0x000B0000, 0x00000000, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    testing_support::TestHost row;
    CFlashHost* hostUnderTest = row.host;
    g.versionMS = c.ms;
    g.versionLS = c.ls;
    g.creates = 0;
    EXPECT_TRUE(row.SendCreate(10, 10, 0));
    EXPECT_EQ(row.channel.Count(fake::Event::CreateFailed), c.accepted ? 0 : 1);
    EXPECT_EQ(Access::VersionMS(*hostUnderTest), c.ms);
    EXPECT_EQ(Access::VersionLS(*hostUnderTest), c.ls);
    EXPECT_EQ(g.creates, c.accepted ? 1 : 0);
    if (c.accepted) {
      ASSERT_NE(Access::Site(*hostUnderTest), nullptr);
      EXPECT_EQ(Access::Site(*hostUnderTest)->UsesHostTimers(), c.hostTimers);
    } else {
      EXPECT_EQ(Access::Site(*hostUnderTest), nullptr) << "refused before any site exists";
    }
    row.DestroyHost();
    g.control->calls.clear();
  }
  EXPECT_EQ(g.logs, 0);
}

TEST_F(CreateFixture, FailuresBeforeTheControlExistsAreReportedOnce) {
  struct {
    const char* name;
    void (*arrange)(RedirectedClasses&);
    bool siteStays;
    bool logs;
  } cases[] = {
      {"no class key", [](RedirectedClasses& c) { RegDeleteTreeW(c.root(), L"CLSID"); }, false,
       false},
      {"no InprocServer32",
       [](RedirectedClasses& c) {
         RegDeleteTreeW(c.root(), L"CLSID");
         c.RegisterControl(nullptr, false);
       },
       false, false},
      {"empty default value",
       [](RedirectedClasses& c) {
         RegDeleteTreeW(c.root(), L"CLSID");
         c.RegisterControl(L"");
       },
       false, false},
      {"no version resource", [](RedirectedClasses&) { g.hasVersion = false; }, false, false},
      {"ProgID not registered", [](RedirectedClasses&) { g.progIdResult = CO_E_CLASSSTRING; }, true,
       false},
      {"class not registered", [](RedirectedClasses&) { g.createResult = REGDB_E_CLASSNOTREG; },
       true, true},
      {"success without an interface", [](RedirectedClasses&) { g.createGivesNothing = true; },
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g.hasVersion = true;
    g.progIdResult = S_OK;
    g.createResult = S_OK;
    g.createGivesNothing = false;
    g.logs = 0;
    RegDeleteTreeW(classes.root(), L"CLSID");
    classes.RegisterControl(kControlPath);
    c.arrange(classes);

    testing_support::TestHost row;
    CFlashHost* hostUnderTest = row.host;
    EXPECT_TRUE(row.SendCreate(10, 10, 1));
    ASSERT_EQ(row.channel.events.size(), 1u) << "only the create-failed callback";
    EXPECT_EQ(row.channel.events[0].type, fake::Event::CreateFailed);
    EXPECT_EQ(Access::Site(*hostUnderTest) != nullptr, c.siteStays);
    if (c.siteStays) {
      EXPECT_FALSE(Access::Site(*hostUnderTest)->UsesHostTimers());
    }
    EXPECT_FALSE(Access::HasOleObject(*hostUnderTest));
    EXPECT_EQ(Access::Bitmap(*hostUnderTest), 0u);
    EXPECT_EQ(Access::Width(*hostUnderTest), 0);
    EXPECT_EQ(g.logs, c.logs ? 1 : 0);
    row.DestroyHost();
  }
}

// Both kinds of failed activation are logged: an error code, and a success code without an object.
TEST_F(CreateFixture, AFailedActivationLogsThePathTheResultAndTheCustomFlag) {
  g.createResult = REGDB_E_CLASSNOTREG;
  SendCreate(10, 10, 0);
  ASSERT_EQ(g.logs, 1);
  // The result is printed as a signed decimal: REGDB_E_CLASSNOTREG is 0x80040154, which reads as
  // -2147221164 in 32 bits.
  EXPECT_EQ(g.logText,
            L"CreateFlashObject failed: path=C:\\stand-in\\flashhost-standin.dll, "
            L"result=-2147221164, ?custom=0");
  EXPECT_EQ(g.logModule, L"flash");
  EXPECT_EQ(g.logRecord.nLevel, 2);
  EXPECT_EQ(g.logRecord.nLine, 299);
  EXPECT_STREQ(g.logRecord.pszFile, L"file");
  EXPECT_STREQ(g.logRecord.pszFunction, L"func");

  g.createResult = S_OK;
  // The second failure is S_FALSE, logged as result=1. The same host can be used again because the
  // first create left it without a control.
  g.createGivesNothing = true;
  SendCreate(10, 10, 0);
  // The counter runs on from the first create, so 2 means one more record.
  ASSERT_EQ(g.logs, 2);
  EXPECT_EQ(g.logText,
            L"CreateFlashObject failed: path=C:\\stand-in\\flashhost-standin.dll, result=1, "
            L"?custom=0");
}

// These interfaces are optional. Losing one costs what depends on it, but the create is not
// reported as failed and the control is still activated.
TEST_F(CreateFixture, RefusedInterfacesLeaveTheirFieldsEmptyAndCreationGoesOn) {
  struct {
    const char* name;
    std::set<std::string> refused;
    HRESULT getGuid;
    HRESULT advise;
    bool flash, windowless, connected;
  } cases[] = {
      {"no IShockwaveFlash", {"IShockwaveFlash"}, S_OK, S_OK, false, true, true},
      {"no windowless object", {"IOleInPlaceObjectWindowless"}, S_OK, S_OK, true, false, true},
      {"no class info", {"IProvideClassInfo2"}, S_OK, S_OK, true, true, false},
      {"GetGUID fails", {}, E_FAIL, S_OK, true, true, false},
      {"advise fails", {}, S_OK, CONNECT_E_ADVISELIMIT, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TestHost row;
    CFlashHost* hostUnderTest = row.host;
    g.control->refused = c.refused;
    g.control->getGuidResult = c.getGuid;
    g.control->adviseResult = c.advise;
    g.control->calls.clear();
    EXPECT_TRUE(row.SendCreate(10, 10, 0));
    EXPECT_EQ(row.channel.Count(fake::Event::CreateFailed), 0);
    EXPECT_EQ(Access::HasControl(*hostUnderTest), c.flash);
    EXPECT_EQ(Access::HasWindowless(*hostUnderTest), c.windowless);
    // A cookie other than 0 is the mark of a live connection; it stays 0 when the class info, the
    // GUID or Advise itself fails.
    EXPECT_EQ(Access::AdviseCookie(*hostUnderTest) != 0, c.connected);
    EXPECT_NE(Access::Sink(*hostUnderTest), nullptr) << "the sink exists, connected or not";
    // The window mode is set through IShockwaveFlash, so the call is missing when that interface
    // was refused.
    EXPECT_EQ(g.control->Called("put_WMode"), c.flash);
    EXPECT_TRUE(g.control->Called("DoVerb(-5"));
    row.DestroyHost();
    // Checked after the host is gone: Unadvise has to come exactly when Advise succeeded, as there
    // is no cookie to give back otherwise.
    EXPECT_EQ(g.control->Called("Unadvise"), c.connected);
    g.control->refused.clear();
    g.control->getGuidResult = S_OK;
    g.control->adviseResult = S_OK;
  }
}

// The second request differs in size and mode, so anything taken over from it before the refusal
// would show in the checks.
TEST_F(CreateFixture, ASecondCreateIsRefusedAndTheFirstControlKeepsRunning) {
  ASSERT_TRUE(SendCreate(100, 50, 0));
  CFlashSite* site = Access::Site(*host);
  BitmapId bitmap = Access::Bitmap(*host);
  g.control->calls.clear();
  EXPECT_TRUE(SendCreate(200, 80, 1));
  EXPECT_EQ(channel.Count(fake::Event::CreateFailed), 1);
  // Still the one activation of the first create; the refusal comes before the second would reach
  // CoCreateInstance.
  EXPECT_EQ(g.creates, 1);
  EXPECT_TRUE(g.control->calls.empty());
  EXPECT_EQ(Access::Site(*host), site);
  EXPECT_EQ(Access::Bitmap(*host), bitmap);
  EXPECT_EQ(Access::Width(*host), 100);
  EXPECT_FALSE(Access::Transparent(*host));
}

TEST_F(CreateFixture, ARetryAfterAFailedCreateReleasesTheEarlierSite) {
  g.progIdResult = CO_E_CLASSSTRING;
  SendCreate(10, 10, 0);
  CFlashSite* first = Access::Site(*host);
  ASSERT_NE(first, nullptr);
  first->AddRef();  // keep it alive to look at it
  g.progIdResult = S_OK;
  EXPECT_TRUE(SendCreate(10, 10, 0));
  EXPECT_NE(Access::Site(*host), first);
  EXPECT_EQ(first->Host(), nullptr) << "the abandoned site no longer points at the host";
  EXPECT_EQ(first->Release(), 0u) << "the host let go of it";
}

TEST_F(CreateFixture, TheHostTearsDownWhatItCreated) {
  ASSERT_TRUE(SendCreate(10, 10, 1));
  LONG before = g.control->refs;
  // Makes sure the host really held references, or the count of 1 after the teardown would say
  // nothing.
  EXPECT_GT(before, 1);
  DestroyHost();
  EXPECT_EQ(g.control->refs, 1) << "only the test's own reference is left";
  EXPECT_EQ(g.control->site, nullptr) << "Close made the control let go of the site";
  EXPECT_EQ(g.control->sink, nullptr) << "unadvised";
}

// The limit comes from a buffer of MAX_PATH, 260 characters with the terminator. A longer value is
// not cut short but read as empty, with 0 as the result, so a caller has to check for an empty
// string as well as for an error.
TEST(ControlRegistry, TheDefaultValueIsReadWholeUpTo259Characters) {
  RedirectedClasses classes;
  struct {
    const char* name;
    size_t length;  // characters of the value, or npos for no value
    const wchar_t* subkey;
    LONG error;
    size_t read;
  } cases[] = {
      {"short", 20, L"present", 0, 20},
      {"259 characters", 259, L"present", 0, 259},
      {"260 characters", 260, L"present", 0, 0},
      {"300 characters", 300, L"present", 0, 0},
      {"no value", std::wstring::npos, L"present", 0, 0},
      {"no subkey", 10, L"missing", ERROR_FILE_NOT_FOUND, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegDeleteTreeW(classes.root(), L"present");
    HKEY key;
    RegCreateKeyExW(classes.root(), L"present", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                    nullptr);
    std::wstring value;
    if (c.length != std::wstring::npos) {
      value.assign(c.length, L'p');
      // The size is in bytes and includes the terminator: 259 characters take 260 * 2 = 520 bytes
      // and just fit, while 260 characters take 522 and do not.
      RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    }
    RegCloseKey(key);
    wchar_t out[MAX_PATH];
    // Filled with a visible character, so an out buffer that was set to empty can be told from one
    // that was not touched.
    wmemset(out, L'x', MAX_PATH);
    out[MAX_PATH - 1] = 0;
    EXPECT_EQ(ReadDefaultValue(classes.root(), c.subkey, out), c.error);
    if (c.error == 0) {
      EXPECT_EQ(wcslen(out), c.read);
      EXPECT_EQ(std::wstring(out), value.substr(0, c.read));
    } else {
      EXPECT_EQ(out[0], L'x') << "untouched when the subkey cannot be opened";
    }
  }
}

}  // namespace
