// How the end of a service reads for the client: an end the service chose (it closes its
// connection in order, with a closing frame) against one it did not (a crash or a kill, after
// which the pipe just breaks), whatever exit code the process reports.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "channel_support.h"
#include "connection.h"

namespace channel_test {
namespace {

using flashclient::Service;
using flashclient::ServiceLost;

std::wstring BesideThisExe(const wchar_t* name) { return common::ExeFolder() + name; }

// Sets an environment variable for the processes started while it lives.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const wchar_t* name, const std::wstring& value) : m_name(name) {
    SetEnvironmentVariableW(name, value.c_str());
  }
  ~ScopedEnvironment() { SetEnvironmentVariableW(m_name, nullptr); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const wchar_t* m_name;
};

// The stand-in service, started with the environment set before, with one view open; its
// losses and what the view reports are recorded. Members go in reverse: the view first.
struct FakeServiceWithView {
  std::vector<ServiceLost> lost;
  Recorder recorder;
  std::unique_ptr<Service> service;
  std::unique_ptr<flashclient::View> view;

  // Fails the test (fatally) when the service does not start or open the view.
  void Start() {
    flashclient::ServiceCallbacks on;
    on.onLost = [this](const ServiceLost& l) { lost.push_back(l); };
    flashclient::ServiceOptions options;
    options.servicePath = BesideThisExe(L"fake_service.exe");
    flashclient::Error error;
    service = Made(Service::Start(options, on), error);
    ASSERT_TRUE(service) << Narrow(error.message);
    view = Made(service->OpenView(recorder.Callbacks(), {}), error);
    ASSERT_TRUE(view) << Narrow(error.message);
  }
};

// The stand-in service ends as a row says when it is given a movie. Under Wine a process
// killed from Linux reports 0, so code 0 without a closing frame is what a kill looks like.
TEST(ServiceEnd, OnlyAnEndTheServiceAnnouncedReadsAsExpected) {
  const struct {
    const char* name;
    const wchar_t* end;
    DWORD exitCode;
    ServiceLost::Reason reason;
    const wchar_t* says;  // part of the message
  } rows[] = {
      {"gone at once, reporting 0 as a killed process does", L"abruptly", 0,
       ServiceLost::Reason::kEndedUnexpectedly, L"ended unexpectedly"},
      {"gone at once, reporting 3", L"abruptly", 3, ServiceLost::Reason::kEndedUnexpectedly,
       L"ended unexpectedly"},
      {"closed in order, exiting with 0", L"in_order", 0, ServiceLost::Reason::kServiceClosed,
       L"closed its connection in order: the test's own end"},
      {"closed in order, exiting with 5", L"in_order", 5, ServiceLost::Reason::kServiceClosed,
       L"closed its connection in order: the test's own end"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnvironment end(L"FAKE_SERVICE_END", row.end);
    ScopedEnvironment code(L"FAKE_SERVICE_EXIT", std::to_wstring(row.exitCode));
    FakeServiceWithView fake;
    ASSERT_NO_FATAL_FAILURE(fake.Start());
    const auto& lost = fake.lost;
    auto& service = fake.service;
    auto& view = fake.view;
    ASSERT_FALSE(view->SetMovie(L"ends the service"));
    ASSERT_TRUE(service->PollUntil([&] { return !lost.empty(); }, 20s));
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].reason, row.reason) << Narrow(lost[0].message);
    EXPECT_EQ(lost[0].exitCode, row.exitCode);
    EXPECT_NE(lost[0].message.find(row.says), std::wstring::npos) << Narrow(lost[0].message);
    EXPECT_NE(lost[0].message.find(L"exit code " + std::to_wstring(row.exitCode)),
              std::wstring::npos)
        << "the code as a detail: " << Narrow(lost[0].message);
    EXPECT_EQ(view->Play().kind, flashclient::ErrorKind::kServiceLost);
  }
}

// A service that wrote its last frames and went before the client sent again: the send fails
// at once, and Poll still delivers those frames, in order, and then the end as the service
// chose it (or did not): one Poll, as a client that polls once after a failed send expects,
// PollUntil waiting for the loss, or the same after the client closed the view.
TEST(ServiceEnd, ASendAfterTheServiceWentLeavesItsLastFramesAndHowItEnded) {
  constexpr std::uint32_t kReportThenEnd = 0x7F5A0004;
  using Lost = std::vector<ServiceLost>;
  const auto pollUntilLost = [](Service& service, const Lost& lost) {
    EXPECT_TRUE(service.PollUntil([&] { return !lost.empty(); }, 20s));
  };
  const struct {
    const char* name;
    std::function<void(Service&, flashclient::View&, const Lost&)> poll;
  } polls[] = {
      {"one Poll", [](Service& service, flashclient::View&, const Lost&) { service.Poll(0ms); }},
      {"PollUntil the loss", [&](Service& service, flashclient::View&,
                                 const Lost& lost) { pollUntilLost(service, lost); }},
      {"the view closed, then PollUntil the loss",
       [&](Service& service, flashclient::View& view, const Lost& lost) {
         view.Close();
         pollUntilLost(service, lost);
       }},
  };
  const struct {
    const char* name;
    const wchar_t* end;
    ServiceLost::Reason reason;
    const wchar_t* says;  // part of the message
  } rows[] = {
      {"closed in order", L"in_order", ServiceLost::Reason::kServiceClosed,
       L"closed its connection in order: the test's own end"},
      {"gone at once, without a closing frame", L"abruptly",
       ServiceLost::Reason::kEndedUnexpectedly, L"ended unexpectedly"},
  };
  for (const auto& [pollName, poll] : polls) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.name) + ", " + pollName);
      ScopedEnvironment end(L"FAKE_SERVICE_END", row.end);
      FakeServiceWithView fake;
      ASSERT_NO_FATAL_FAILURE(fake.Start());
      const auto& lost = fake.lost;
      const Recorder& recorder = fake.recorder;
      auto& service = fake.service;
      auto& view = fake.view;
      ASSERT_FALSE(view->SendRaw(kReportThenEnd, {}));
      // Gone for sure: its end of the pipe is closed, and what it wrote is still unread.
      ASSERT_EQ(WaitForSingleObject(service->process(), 20000), WAIT_OBJECT_0);
      EXPECT_EQ(view->Play().kind, flashclient::ErrorKind::kServiceLost);
      EXPECT_EQ(view->Stop().kind, flashclient::ErrorKind::kServiceLost) << "no send after that";
      EXPECT_TRUE(lost.empty()) << "a send reports nothing itself";

      poll(*service, *view, lost);
      EXPECT_EQ(recorder.events,
                (std::vector<std::string>{"opened", "fscommand first 1", "fscommand last 2"}));
      ASSERT_EQ(lost.size(), 1u);
      EXPECT_EQ(lost[0].reason, row.reason) << Narrow(lost[0].message);
      EXPECT_NE(lost[0].message.find(row.says), std::wstring::npos) << Narrow(lost[0].message);
      EXPECT_EQ(lost[0].exitCode, 0u);
      EXPECT_TRUE(service->lost());
      EXPECT_EQ(service->Poll(0ms), 0) << "the loss is reported once";
      EXPECT_EQ(lost.size(), 1u);
    }
  }
}

// The real service ends the connection itself when the client breaks the framing: the
// closing frame is the last one before the pipe ends, and the SDK reads the end as ordered.
TEST(ServiceEnd, TheRealServiceSaysItClosesBeforeItsPipeEnds) {
  RawClient raw;
  ASSERT_TRUE(raw.Start());
  ASSERT_TRUE(raw.OpenView(1));
  protocol::Frame frame;
  Bytes unknownKind;
  ASSERT_TRUE(protocol::AppendFrame(unknownKind, static_cast<protocol::FrameKind>(0x0099), 1, {}));
  ASSERT_TRUE(raw.Write(unknownKind));
  std::vector<protocol::Frame> frames;
  while (raw.Next(frame) == RawClient::Read::kFrame) frames.push_back(frame);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[frames.size() - 2].kind, protocol::FrameKind::kError);
  const protocol::Frame& last = frames.back();
  EXPECT_EQ(last.kind, protocol::FrameKind::kClosing) << protocol::FrameKindName(last.kind);
  EXPECT_EQ(last.viewId, 0u);
  protocol::Reader reader(last.payload);
  protocol::StringValue why;
  ASSERT_TRUE(reader.ReadString(why));
  EXPECT_EQ(why.ToU16String(), u"broken framing");
  EXPECT_EQ(raw.WaitExit(), std::optional<DWORD>(0));
}

TEST(ServiceEnd, AnEndTheRealServiceChoseReadsAsOrderedThroughTheSdk) {
  flashclient::ServiceOptions options;
  flashclient::detail::Launched launched;
  ASSERT_FALSE(flashclient::detail::LaunchService(options, launched));
  flashclient::detail::Connection connection(std::move(launched), options);
  std::vector<ServiceLost> lost;
  std::vector<flashclient::ServiceError> errors;
  flashclient::ServiceCallbacks on;
  on.onLost = [&](const ServiceLost& l) { lost.push_back(l); };
  on.onError = [&](flashclient::ServiceError code, std::wstring_view) { errors.push_back(code); };
  // A kind the service does not know breaks the framing: it ends the connection itself.
  ASSERT_FALSE(connection.Send(static_cast<protocol::FrameKind>(0x0099), 1, {}));
  const ULONGLONG deadline = GetTickCount64() + 20000;
  while (lost.empty() && GetTickCount64() < deadline) connection.Poll(100ms, on);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(errors,
            std::vector<flashclient::ServiceError>{flashclient::ServiceError::kBrokenFraming});
  EXPECT_EQ(lost[0].reason, ServiceLost::Reason::kServiceClosed) << Narrow(lost[0].message);
  EXPECT_NE(lost[0].message.find(L"in order: broken framing"), std::wstring::npos)
      << Narrow(lost[0].message);
  EXPECT_EQ(lost[0].exitCode, 0u);
}

}  // namespace
}  // namespace channel_test
