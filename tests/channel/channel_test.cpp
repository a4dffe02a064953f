// A client and a real service process: views, commands, frames through shared memory and the
// control's events, with the stand-in control hosted in flashsvc.exe.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "channel_support.h"

namespace channel_test {
namespace {

using flashclient::Service;
using flashclient::ServiceCallbacks;
using flashclient::View;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceCallbacks on;
    on.onLost = [this](const flashclient::ServiceLost& lost) {
      ++lostCount;
      lostMessage = lost.message;
    };
    flashclient::Error error;
    service = Made(Service::Start({}, on), error);
    ASSERT_TRUE(service) << Narrow(error.message);
  }

  std::unique_ptr<View> Open(Recorder& recorder) {
    flashclient::Error error;
    auto view = Made(service->OpenView(recorder.Callbacks(), {}), error);
    EXPECT_TRUE(view) << Narrow(error.message);
    return view;
  }

  // Polls until the condition holds; false after a long timeout (a fault, not a speed check).
  bool Until(const std::function<bool()>& done) { return service->PollUntil(done, 20s); }

  std::unique_ptr<Service> service;
  int lostCount = 0;
  std::wstring lostMessage;
};

TEST_F(ServiceTest, TwoViewsPlaySamplesWithAlphaAndEvents) {
  Recorder overlay, buttons;
  auto a = Open(overlay);
  auto b = Open(buttons);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->id(), b->id());

  ASSERT_FALSE(a->Create(400, 300, true));
  ASSERT_FALSE(b->Create(320, 200, false));
  ASSERT_FALSE(a->SetMovie(Sample(L"overlay.movie")));
  ASSERT_FALSE(b->SetMovie(Sample(L"buttons.movie")));
  ASSERT_TRUE(Until([&] { return overlay.frames >= 3 && !buttons.fsCommands.empty(); }));

  EXPECT_EQ(overlay.surfaceWidth, 400);
  EXPECT_EQ(overlay.surfaceHeight, 300);
  EXPECT_EQ(buttons.surfaceWidth, 320);
  EXPECT_EQ(buttons.surfaceHeight, 200);
  EXPECT_EQ(overlay.createFailed + buttons.createFailed, 0);
  EXPECT_EQ(buttons.fsCommands.front(),
            std::make_pair(std::wstring(L"ready"), std::wstring(L"buttons")));
  // Each view's frames are its own: the overlay movie has no FSCommand at start.
  EXPECT_TRUE(overlay.fsCommands.empty());
  // Every frame-painted report is followed by the host's frame-ready notification.
  ASSERT_TRUE(Until([&] { return overlay.frameReady >= overlay.frames; }));

  // The generic callback sees every notification with its typed values.
  using Kind = flashclient::Value::Kind;
  const auto firstOf = [](const Recorder& r,
                          std::uint32_t id) -> const std::vector<flashclient::Value>* {
    for (const auto& [nid, values] : r.notifications)
      if (nid == id) return &values;
    return nullptr;
  };
  const auto* ready = firstOf(overlay, flashclient::notification::kFrameReady);
  ASSERT_TRUE(ready);
  ASSERT_EQ(ready->size(), 1u);
  EXPECT_EQ((*ready)[0].kind, Kind::kSize);
  EXPECT_EQ((*ready)[0].size.cx, 400);
  EXPECT_EQ((*ready)[0].size.cy, 300);
  const auto* command = firstOf(buttons, flashclient::notification::kFsCommand);
  ASSERT_TRUE(command);
  ASSERT_EQ(command->size(), 2u);
  EXPECT_EQ((*command)[0].kind, Kind::kString);
  EXPECT_EQ((*command)[0].text, L"ready");
  EXPECT_EQ((*command)[1].text, L"buttons");

  // Transparent mode: premultiplied pixels with the movie's alphas; nothing where no shape is.
  ASSERT_EQ(overlay.lastPixels.size(), std::size_t{400} * 300 * 4);
  const struct {
    const char* what;
    int x, y;
    std::array<std::uint8_t, 4> bgra;
  } pixels[] = {
      {"empty stage corner", 2, 297, {0, 0, 0, 0}},
      {"blue rectangle, alpha 192", 200, 140, {192, 0, 0, 192}},
  };
  for (const auto& p : pixels) {
    const auto got = overlay.Pixel(p.x, p.y);
    for (int c = 0; c < 4; ++c) {
      EXPECT_NEAR(got[c], p.bgra[c], 2) << p.what << " channel " << c;
    }
  }
}

TEST_F(ServiceTest, EveryCommandIsHandledWithItsArguments) {
  Recorder r;
  auto view = Open(r);
  ASSERT_TRUE(view);
  ASSERT_FALSE(view->Create(320, 200, false));
  ASSERT_FALSE(view->SetMovie(Sample(L"buttons.movie")));
  ASSERT_TRUE(Until([&] { return !r.fsCommands.empty(); }));

  // Strings in order: the target, then the label, whose frame script says "finished".
  ASSERT_FALSE(view->GotoLabel(L"/", L"done"));
  ASSERT_TRUE(Until([&] { return r.fsCommands.size() >= 2; }));
  EXPECT_EQ(r.fsCommands[1], std::make_pair(std::wstring(L"finished"), std::wstring(L"buttons")));

  // Input: the message, wParam and lParam reach the control, and the cursor comes back.
  const struct {
    const char* where;
    UINT message;
    int x, y;
    long cursor;
  } moves[] = {
      {"over the OK button", WM_MOUSEMOVE, 50, 80, flashclient::kCursorHand},
      {"over the panel", WM_MOUSEMOVE, 5, 45, flashclient::kCursorArrow},
      {"over the text area", WM_MOUSEMOVE, 100, 150, flashclient::kCursorOther},
      {"pressing on OK", WM_LBUTTONDOWN, 50, 80, flashclient::kCursorHand},
  };
  for (const auto& m : moves) {
    const std::size_t before = r.cursors.size();
    ASSERT_FALSE(view->WindowMessage(m.message, m.message == WM_LBUTTONDOWN ? MK_LBUTTON : 0,
                                     MAKELPARAM(m.x, m.y)));
    ASSERT_TRUE(Until([&] { return r.cursors.size() > before; })) << m.where;
    EXPECT_EQ(r.cursors.back(), m.cursor) << m.where;
  }
  ASSERT_FALSE(view->WindowMessage(WM_LBUTTONUP, 0, MAKELPARAM(50, 80)));
  ASSERT_TRUE(Until([&] { return !r.flashCalls.empty(); }));
  EXPECT_NE(r.flashCalls[0].find(L"<invoke name=\"ok\""), std::wstring::npos)
      << Narrow(r.flashCalls[0]);

  // The rest of the table; none may come back as not handled. The unknown id at the end
  // marks where the answers to these end.
  const struct {
    const char* name;
    std::function<flashclient::Error()> send;
  } commands[] = {
      {"play", [&] { return view->Play(); }},
      {"stop", [&] { return view->Stop(); }},
      {"load movie", [&] { return view->LoadMovie(1, Sample(L"bounce.movie")); }},
      {"play target", [&] { return view->PlayTarget(L"/"); }},
      {"set variable", [&] { return view->SetVariable(L"status", L"changed"); }},
      {"call function",
       [&] {
         return view->CallFunction(
             L"<invoke name=\"getStatus\" returntype=\"xml\"><arguments></arguments></invoke>");
       }},
      {"scale", [&] { return view->SetScale(L"showall"); }},
      {"align", [&] { return view->SetAlign(L"TL"); }},
      {"transparent", [&] { return view->SetTransparent(true); }},
      {"render off", [&] { return view->SetRenderEnabled(false); }},
      {"render on", [&] { return view->SetRenderEnabled(true); }},
      {"script access", [&] { return view->SetScriptAccess(L"always"); }},
      {"networking", [&] { return view->SetNetworking(L"all"); }},
      {"window message", [&] { return view->WindowMessage(WM_MOUSEMOVE, 0, MAKELPARAM(1, 1)); }},
      {"resize", [&] { return view->Resize(300, 180); }},
  };
  for (const auto& c : commands) {
    const flashclient::Error sent = c.send();
    EXPECT_TRUE(sent.ok()) << c.name << ": " << Narrow(sent.message);
  }
  ASSERT_FALSE(view->SendRaw(0x7777, {}));
  ASSERT_TRUE(Until([&] { return !r.notHandled.empty(); }));
  EXPECT_EQ(r.notHandled, std::vector<std::uint32_t>{0x7777});
  EXPECT_EQ(r.createFailed, 0);
  // The resize reached the host, which resized the surface.
  ASSERT_TRUE(Until([&] { return r.surfaceWidth == 300; }));
  EXPECT_EQ(r.surfaceHeight, 180);

  // A second create is refused by the host, and the client hears of it.
  ASSERT_FALSE(view->Create(320, 200, false));
  ASSERT_TRUE(Until([&] { return r.createFailed == 1; }));
  EXPECT_EQ(lostCount, 0) << Narrow(lostMessage);
}

TEST_F(ServiceTest, UnknownIdsAreReportedAsNotHandled) {
  Recorder r;
  auto view = Open(r);
  ASSERT_TRUE(view);
  // Without a control too: the host answers false for ids outside its table only.
  const std::uint32_t ids[] = {0x1023, 0x1025, 0x10007, 0x10017, 0, 0xFFFFFFFF};
  const flashclient::Value extra[] = {flashclient::Value::String(L"ignored"),
                                      flashclient::Value::Int(5)};
  for (std::uint32_t id : ids) ASSERT_FALSE(view->SendRaw(id, extra));
  // A known command without a control is handled: it must not show up.
  ASSERT_FALSE(view->Play());
  ASSERT_FALSE(view->SendRaw(0x7777, {}));
  ASSERT_TRUE(Until([&] { return r.notHandled.size() == std::size(ids) + 1; }));
  std::vector<std::uint32_t> expected(std::begin(ids), std::end(ids));
  expected.push_back(0x7777);
  EXPECT_EQ(r.notHandled, expected);
}

TEST_F(ServiceTest, OpensForOtherChannelsAreRefused) {
  const struct {
    const char* row;
    std::wstring channel;
    int serverId;
  } rows[] = {
      {"another name", L"Other", 2},
      {"another server id", L"Vorlane", 3},
      {"empty name", L"", 2},
      {"name with a different case", L"vorlane", 2},
      {"non-ASCII name", L"Vorl\u00E4ne", 2},
  };
  for (const auto& row : rows) {
    Recorder r;
    flashclient::OpenOptions options;
    options.channel = row.channel;
    options.serverId = row.serverId;
    flashclient::Error error;
    auto view = Made(service->OpenView(r.Callbacks(), options), error);
    EXPECT_FALSE(view) << row.row;
    EXPECT_EQ(error.kind, flashclient::ErrorKind::kRefused) << row.row;
    ASSERT_EQ(r.errors.size(), 1u) << row.row;
    EXPECT_EQ(r.errors[0].first, flashclient::ServiceError::kUnknownChannel) << row.row;
  }
  // The connection goes on.
  Recorder good;
  auto view = Open(good);
  ASSERT_TRUE(view);
  ASSERT_FALSE(view->SendRaw(0x7777, {}));
  EXPECT_TRUE(Until([&] { return !good.notHandled.empty(); }));
  EXPECT_EQ(lostCount, 0);
}

}  // namespace
}  // namespace channel_test
