// Destruction of the host: the order of the calls on the control, and silence towards the
// channel from the first step on.
#include <gtest/gtest.h>

#include <vector>

#include "event_sink.h"
#include "host/flash_host.h"
#include "service/service_main.h"
#include "support/channel_recorder.h"
#include "support/fake_control.h"
#include "support/host_access.h"
#include "support/host_fixture.h"
#include "support/iat_patch.h"
#include "support/variants.h"

using Access = CFlashHostTestAccess;
using testing_support::Bstr;

namespace {

std::vector<BitmapId> g_deleted;
BOOL PLATFORM_CALL RecordingDelete(BitmapId id) {
  g_deleted.push_back(id);
  return TRUE;
}
const char* kDeleteImport = "_Z12DeleteBitmapj";

// FSCommand("cmd", "args") with the arguments last first, as COM passes them; the strings are
// the caller's to free, and are freed here once the call returns.
template <typename Call>
HRESULT WithFsCommandArgs(Call call) {
  VARIANT args[2] = {Bstr(L"args"), Bstr(L"cmd")};
  HRESULT hr = call(args);
  VariantClear(&args[0]);
  VariantClear(&args[1]);
  return hr;
}

// The tests destroy the host themselves; the fixture's teardown covers a test that stops first.
struct HostTeardown : testing_support::HostFixture {};

TEST_F(HostTeardown, AFreshHostDeletesTwoEmptyBitmapIdsAndCallsNothingElse) {
  g_deleted.clear();
  testing_support::IatPatch spy("pixolan.dll", kDeleteImport,
                                reinterpret_cast<void*>(&RecordingDelete));
  EXPECT_TRUE(DestroyHost());
  EXPECT_EQ(g_deleted, (std::vector<BitmapId>{0, 0}));
  EXPECT_TRUE(channel.events.empty());
}

TEST_F(HostTeardown, StopsDisconnectsReleasesThenClosesAndDeletesTheSurface) {
  g_deleted.clear();
  testing_support::IatPatch spy("pixolan.dll", kDeleteImport,
                                reinterpret_cast<void*>(&RecordingDelete));
  GiveControl();
  g_flashEventsIid = DIID_ShockwaveFlashEvents;  // as creation reads it from the control
  auto* sink = new CFlashEventSink;
  sink->AddRef();  // the test's own reference, to watch the count
  DWORD cookie = 0;
  ASSERT_EQ(static_cast<IConnectionPoint*>(control)->Advise(sink, &cookie), S_OK);
  Access::SetSink(*host, sink, cookie);
  Access::SetSurface(*host, 8, 8, 41, 42, true);

  LONG sinkCountAtClose = -1;
  bool bitmapsAliveAtClose = false;
  control->onCall = [&](const std::string& call) {
    if (call.rfind("Close", 0) == 0) {
      sinkCountAtClose = sink->m_refCount.Value();
      bitmapsAliveAtClose = g_deleted.empty();
    }
    // The control raising an event in the middle of the teardown reaches nobody.
    if (call == "Stop") {
      WithFsCommandArgs([&](VARIANT* args) {
        return control->Fire(DISPID_FLASH_FSCOMMAND, {args[0], args[1]});
      });
    }
  };

  EXPECT_TRUE(DestroyHost());

  int stop = control->IndexOf("Stop");
  int unadvise = control->IndexOf("Unadvise(" + std::to_string(cookie) + ")");
  int close = control->IndexOf("Close(1)");  // OLECLOSE_NOSAVE
  ASSERT_GE(stop, 0);
  ASSERT_GE(unadvise, 0);
  ASSERT_GE(close, 0);
  EXPECT_LT(stop, unadvise);
  EXPECT_LT(unadvise, close);
  EXPECT_EQ(sinkCountAtClose, 1) << "only the test still holds the sink when Close runs";
  EXPECT_TRUE(bitmapsAliveAtClose) << "the surface goes after Close";
  EXPECT_EQ(g_deleted, (std::vector<BitmapId>{41, 42}));
  EXPECT_EQ(sink->Host(), nullptr) << "the sink cannot reach the destroyed host";
  EXPECT_FALSE(control->Called("InPlaceDeactivate"));
  EXPECT_FALSE(control->Called("SetClientSite"));
  EXPECT_EQ(control->refs, 1) << "all three interface references are released";
  EXPECT_TRUE(channel.events.empty());

  // The sink outlives the host (the test still holds it): an event now reaches nothing.
  EXPECT_EQ(WithFsCommandArgs([&](VARIANT* args) {
              DISPPARAMS params{args, nullptr, 2, 0};
              return sink->Invoke(DISPID_FLASH_FSCOMMAND, IID_NULL, 0, DISPATCH_METHOD, &params,
                                  nullptr, nullptr, nullptr);
            }),
            S_OK);
  EXPECT_TRUE(channel.events.empty());

  sink->Release();
}

TEST_F(HostTeardown, NoUnadviseWithoutACookie) {
  GiveControl();
  EXPECT_TRUE(DestroyHost());
  EXPECT_FALSE(control->Called("Unadvise"));
  EXPECT_TRUE(control->Called("Stop"));
  EXPECT_TRUE(control->Called("Close(1)"));
}

}  // namespace
