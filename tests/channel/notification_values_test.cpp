// The values of a notification as the SDK hands them to onNotification: every kind decoded as
// the service wrote it, and the list ended where a value is cut short or has a tag no value
// has, never with a made-up value. The stand-in service sends such notifications on request.
#include <gtest/gtest.h>

#include <string>

#include "channel_support.h"

namespace channel_test {
namespace {

using flashclient::Service;
using Kind = flashclient::Value::Kind;

constexpr std::uint32_t kSendValueSamples = 0x7F5A0000;
constexpr std::uint32_t kAllValues = 0x7F5A0001, kCutValue = 0x7F5A0002, kUnknownTag = 0x7F5A0003;

struct Expected {
  Kind kind;
  std::uint32_t word;
  const wchar_t* text;
  int cx, cy;
};

TEST(NotificationValues, EveryKindIsDecodedAndABrokenValueEndsTheList) {
  flashclient::ServiceOptions options;
  options.servicePath = common::ExeFolder() + L"fake_service.exe";
  flashclient::Error error;
  auto service = Made(Service::Start(options, {}), error);
  ASSERT_TRUE(service) << Narrow(error.message);
  Recorder recorder;
  auto view = Made(service->OpenView(recorder.Callbacks(), {}), error);
  ASSERT_TRUE(view) << Narrow(error.message);
  ASSERT_FALSE(view->SendRaw(kSendValueSamples, {}));
  ASSERT_TRUE(service->PollUntil([&] { return recorder.notifications.size() >= 3; }, 20s));

  const struct {
    const char* name;
    std::uint32_t id;
    std::vector<Expected> values;
  } rows[] = {
      {"every kind",
       kAllValues,
       {{Kind::kInt, static_cast<std::uint32_t>(-5), L"", 0, 0},
        {Kind::kUInt, 7, L"", 0, 0},
        {Kind::kLong, static_cast<std::uint32_t>(-9), L"", 0, 0},
        {Kind::kULong, 11, L"", 0, 0},
        {Kind::kString, 0, L"text", 0, 0},
        {Kind::kNullString, 0, L"", 0, 0},
        {Kind::kSize, 0, L"", 3, 4}}},
      {"the last value cut short", kCutValue, {{Kind::kInt, 1, L"", 0, 0}}},
      {"a tag no value has, then a value", kUnknownTag, {{Kind::kInt, 1, L"", 0, 0}}},
  };
  ASSERT_EQ(recorder.notifications.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    const auto& [id, values] = recorder.notifications[i];
    EXPECT_EQ(id, rows[i].id);
    ASSERT_EQ(values.size(), rows[i].values.size());
    for (std::size_t v = 0; v < values.size(); ++v) {
      const Expected& want = rows[i].values[v];
      EXPECT_EQ(values[v].kind, want.kind) << "value " << v;
      EXPECT_EQ(values[v].word, want.word) << "value " << v;
      EXPECT_EQ(values[v].text, want.text) << "value " << v;
      EXPECT_EQ(values[v].size.cx, want.cx) << "value " << v;
      EXPECT_EQ(values[v].size.cy, want.cy) << "value " << v;
    }
  }
  // Not a command of the host's: nothing but the notifications came back.
  EXPECT_TRUE(recorder.notHandled.empty());
}

}  // namespace
}  // namespace channel_test
