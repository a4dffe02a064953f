// Destruction of the host: the order of the calls on the control, and silence towards the
// channel from the first step on.
#include <gtest/gtest.h>

#include <vector>

#include "host/event_sink.h"
#include "host/flash_host.h"
#include "service/service_main.h"
#include "support/channel_recorder.h"
#include "support/fake_control.h"
#include "support/host_access.h"
#include "support/iat_patch.h"

using Access = CFlashHostTestAccess;

namespace {

std::vector<BitmapId> g_deleted;
BOOL PLATFORM_CALL RecordingDelete(BitmapId id) {
  g_deleted.push_back(id);
  return TRUE;
}
const char* kDeleteImport = "_Z12DeleteBitmapj";

TEST(HostTeardown, AFreshHostDeletesTwoEmptyBitmapIdsAndCallsNothingElse) {
  g_deleted.clear();
  testing_support::IatPatch spy("pixolan.dll", kDeleteImport,
                                reinterpret_cast<void*>(&RecordingDelete));
  fake::ChannelRecorder channel;
  tagHostHandlers* handlers = FlashHostFactory(channel.table());
  EXPECT_TRUE(handlers->pfnDestroy(handlers->pHost));
  EXPECT_EQ(g_deleted, (std::vector<BitmapId>{0, 0}));
  EXPECT_TRUE(channel.events.empty());
}

TEST(HostTeardown, StopsDisconnectsReleasesThenClosesAndDeletesTheSurface) {
  g_deleted.clear();
  testing_support::IatPatch spy("pixolan.dll", kDeleteImport,
                                reinterpret_cast<void*>(&RecordingDelete));
  fake::ChannelRecorder channel;
  tagHostHandlers* handlers = FlashHostFactory(channel.table());
  auto* host = static_cast<CFlashHost*>(handlers->pHost);

  auto* control = new fake::FakeControl;
  control->AddRef();
  Access::AttachControl(*host, control);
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
      VARIANT args[2];
      args[0].vt = VT_BSTR;
      args[0].bstrVal = SysAllocString(L"args");
      args[1].vt = VT_BSTR;
      args[1].bstrVal = SysAllocString(L"cmd");
      control->Fire(DISPID_FLASH_FSCOMMAND, {args[0], args[1]});
      SysFreeString(args[0].bstrVal);
      SysFreeString(args[1].bstrVal);
    }
  };

  EXPECT_TRUE(handlers->pfnDestroy(host));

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
  EXPECT_EQ(sink->m_pHost, nullptr) << "the sink cannot reach the destroyed host";
  EXPECT_FALSE(control->Called("InPlaceDeactivate"));
  EXPECT_FALSE(control->Called("SetClientSite"));
  EXPECT_EQ(control->refs, 1) << "all three interface references are released";
  EXPECT_TRUE(channel.events.empty());

  // The sink outlives the host (the test still holds it): an event now reaches nothing.
  VARIANT late[2];
  late[0].vt = VT_BSTR;
  late[0].bstrVal = SysAllocString(L"args");
  late[1].vt = VT_BSTR;
  late[1].bstrVal = SysAllocString(L"cmd");
  DISPPARAMS params{late, nullptr, 2, 0};
  EXPECT_EQ(sink->Invoke(DISPID_FLASH_FSCOMMAND, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr,
                         nullptr, nullptr),
            S_OK);
  SysFreeString(late[0].bstrVal);
  SysFreeString(late[1].bstrVal);
  EXPECT_TRUE(channel.events.empty());

  sink->Release();
  control->Release();
}

TEST(HostTeardown, NoUnadviseWithoutACookie) {
  fake::ChannelRecorder channel;
  tagHostHandlers* handlers = FlashHostFactory(channel.table());
  auto* host = static_cast<CFlashHost*>(handlers->pHost);
  auto* control = new fake::FakeControl;
  control->AddRef();
  Access::AttachControl(*host, control);
  EXPECT_TRUE(handlers->pfnDestroy(host));
  EXPECT_FALSE(control->Called("Unadvise"));
  EXPECT_TRUE(control->Called("Stop"));
  EXPECT_TRUE(control->Called("Close(1)"));
  control->Release();
}

}  // namespace
