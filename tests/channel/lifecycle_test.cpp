// How services and clients end: a service that dies, a client that dies, a client that
// closes the service, and restarting.
#include <gtest/gtest.h>

#include <string>

#include "channel_support.h"

namespace channel_test {
namespace {

using flashclient::Service;
using flashclient::ServiceLost;

std::wstring BesideThisExe(const wchar_t* name) { return common::ExeFolder() + name; }

// A duplicate of the service's process handle that outlives the Service object.
common::UniqueHandle Duplicate(HANDLE process) {
  HANDLE copy = nullptr;
  DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &copy, 0, FALSE,
                  DUPLICATE_SAME_ACCESS);
  return common::UniqueHandle(copy);
}

std::optional<DWORD> WaitExit(HANDLE process, DWORD ms = 10000) {
  if (WaitForSingleObject(process, ms) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  return code;
}

TEST(ServiceLifecycle, KilledServiceIsReportedAndRestartWorks) {
  std::vector<ServiceLost> lost;
  flashclient::ServiceCallbacks on;
  on.onLost = [&](const ServiceLost& l) { lost.push_back(l); };
  flashclient::Error error;
  auto service = Made(Service::Start({}, on), error);
  ASSERT_TRUE(service) << Narrow(error.message);
  Recorder recorder;
  auto view = Made(service->OpenView(recorder.Callbacks(), {}), error);
  ASSERT_TRUE(view) << Narrow(error.message);

  ASSERT_TRUE(TerminateProcess(service->process(), 77));
  EXPECT_TRUE(service->PollUntil([&] { return !lost.empty(); }, 20s));
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].reason, ServiceLost::Reason::kEndedUnexpectedly) << Narrow(lost[0].message);
  EXPECT_EQ(lost[0].exitCode, 77u);
  EXPECT_TRUE(service->lost());
  // The old view is inert; polling again reports nothing new.
  EXPECT_EQ(view->Play().kind, flashclient::ErrorKind::kServiceLost);
  EXPECT_EQ(service->Poll(0ms), 0);
  EXPECT_EQ(lost.size(), 1u);

  const DWORD oldPid = service->processId();
  error = service->Restart();
  ASSERT_FALSE(error) << Narrow(error.message);
  EXPECT_FALSE(service->lost());
  EXPECT_NE(service->processId(), oldPid);
  Recorder again;
  auto fresh = Made(service->OpenView(again.Callbacks(), {}), error);
  ASSERT_TRUE(fresh) << Narrow(error.message);
  ASSERT_FALSE(fresh->SendRaw(0x7777, {}));
  EXPECT_TRUE(service->PollUntil([&] { return !again.notHandled.empty(); }, 20s));
  EXPECT_EQ(again.notHandled, std::vector<std::uint32_t>{0x7777});
  EXPECT_EQ(view->Play().kind, flashclient::ErrorKind::kServiceLost);
  EXPECT_EQ(lost.size(), 1u);
}

// The usual reaction to a loss, restarting from inside the callback, and a view closed from
// inside its own callback.
TEST(ServiceLifecycle, CallbacksMayRestartTheServiceAndCloseTheirView) {
  std::unique_ptr<Service> service;
  int restarts = 0;
  flashclient::ServiceCallbacks on;
  on.onLost = [&](const ServiceLost&) {
    if (!service->Restart()) ++restarts;
  };
  flashclient::Error error;
  service = Made(Service::Start({}, on), error);
  ASSERT_TRUE(service) << Narrow(error.message);

  std::unique_ptr<flashclient::View> view;
  int frames = 0;
  flashclient::ViewCallbacks events;
  events.onFrame = [&](const flashclient::FrameView&) {
    ++frames;
    view.reset();  // closes the view while its frame is being dispatched
  };
  view = Made(service->OpenView(events, {}), error);
  ASSERT_TRUE(view) << Narrow(error.message);
  ASSERT_FALSE(view->Create(64, 48, true));
  ASSERT_FALSE(view->SetMovie(Sample(L"bounce.movie")));
  ASSERT_TRUE(service->PollUntil([&] { return !view; }, 20s));
  // Nothing more reaches the closed view, and the connection goes on.
  service->Poll(200ms);
  EXPECT_EQ(frames, 1);
  EXPECT_FALSE(service->lost());

  TerminateProcess(service->process(), 5);
  ASSERT_TRUE(service->PollUntil([&] { return restarts == 1; }, 20s));
  EXPECT_FALSE(service->lost());
  Recorder recorder;
  auto fresh = Made(service->OpenView(recorder.Callbacks(), {}), error);
  EXPECT_TRUE(fresh) << Narrow(error.message);
}

TEST(ServiceLifecycle, DestroyingTheServiceLetsTheProcessExitByItself) {
  flashclient::Error error;
  auto service = Made(Service::Start({}, {}), error);
  ASSERT_TRUE(service) << Narrow(error.message);
  Recorder recorder;
  auto view = Made(service->OpenView(recorder.Callbacks(), {}), error);
  ASSERT_TRUE(view);
  ASSERT_FALSE(view->Create(64, 48, true));
  ASSERT_FALSE(view->SetMovie(Sample(L"bounce.movie")));
  service->PollUntil([&] { return recorder.frames > 0; }, 20s);
  common::UniqueHandle process = Duplicate(service->process());
  service.reset();
  // Terminated processes get code 1 from the SDK; 0 is the service's own clean exit.
  EXPECT_EQ(WaitExit(process.get()), std::optional<DWORD>(0));
  // The view outlived its service: inert, and closing it is harmless.
  EXPECT_EQ(view->Play().kind, flashclient::ErrorKind::kClosed);
  view.reset();
}

// The thread that serves a service's connection: the owner of the channel library's window.
DWORD ServiceThread(DWORD processId) {
  for (HWND window = nullptr;
       (window = FindWindowExW(HWND_MESSAGE, window, L"CorvaneServerWake", nullptr)) != nullptr;) {
    DWORD owner = 0;
    const DWORD thread = GetWindowThreadProcessId(window, &owner);
    if (owner == processId) return thread;
  }
  return 0;
}

// A WM_QUIT that someone else posts ends the service's loop while its controls still play.
// The service lets go of its channel only after it has destroyed every host, so that no
// control is left ticking into a host whose channel is gone: each control is closed and
// released (it writes its calls as it ends) and the service exits cleanly.
TEST(ServiceLifecycle, AQuitFromElsewhereDestroysEveryHostFirst) {
  TempFile calls(L"quit-calls");
  RawClient client;
  ASSERT_TRUE(client.Start({{L"FLASHCTL_CALL_LOG", calls.path()}}));
  constexpr std::uint32_t kViews = 2;
  for (std::uint32_t view = 1; view <= kViews; ++view) {
    ASSERT_TRUE(client.SendOpen(view));
    ASSERT_TRUE(
        client.Send(protocol::FrameKind::kMessage, view, MessagePayload(0x10008, [](protocol::Writer& w) {
                      w.WriteSize({64, 48});
                      w.WriteInt32(1);
                    })));
    ASSERT_TRUE(
        client.Send(protocol::FrameKind::kMessage, view, MessagePayload(0x10009, [](protocol::Writer& w) {
                      const std::wstring movie = Sample(L"bounce.movie");
                      w.WriteString(movie.data(), movie.size());
                    })));
  }
  protocol::Frame frame;
  for (std::uint32_t view = 1; view <= kViews; ++view)
    ASSERT_TRUE(client.NextOf(protocol::FrameKind::kFramePainted, view, frame)) << "view " << view;
  const DWORD thread = ServiceThread(GetProcessId(client.process()));
  ASSERT_NE(thread, 0u) << "no window of the channel library in the service";
  ASSERT_TRUE(PostThreadMessageW(thread, WM_QUIT, 0, 0)) << GetLastError();
  EXPECT_EQ(client.WaitExit(20s), std::optional<DWORD>(0));
  const std::string log = calls.Text();
  std::size_t ended = 0, closed = 0;
  for (std::size_t at = 0; (at = log.find("control ended", at)) != std::string::npos; ++at) ++ended;
  for (std::size_t at = 0; (at = log.find("Close(", at)) != std::string::npos; ++at) ++closed;
  EXPECT_EQ(ended, kViews) << "calls:\n" << log;
  EXPECT_EQ(closed, kViews) << "calls:\n" << log;
}

TEST(ServiceLifecycle, ClientDyingMidFrameEndsTheService) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  common::UniqueHandle readEnd, writeEnd;
  ASSERT_TRUE(CreatePipe(readEnd.put(), writeEnd.put(), &inherit, 0));
  SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd.get();
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  const std::wstring exe = BesideThisExe(L"channel_child.exe");
  std::wstring line = L"\"" + exe + L"\" \"" + Sample(L"bounce.movie") + L"\"";
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                             &startup, &info))
      << GetLastError();
  common::UniqueHandle child(info.hProcess), childThread(info.hThread);
  writeEnd.reset();

  std::string output;
  char buffer[64];
  DWORD read = 0;
  while (output.find('\n') == std::string::npos &&
         ReadFile(readEnd.get(), buffer, sizeof buffer, &read, nullptr) && read > 0) {
    output.append(buffer, read);
  }
  const DWORD servicePid = std::strtoul(output.c_str(), nullptr, 10);
  ASSERT_NE(servicePid, 0u) << "child output: " << output << " exit "
                            << WaitExit(child.get(), 0).value_or(STILL_ACTIVE);
  common::UniqueHandle service(
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, servicePid));
  ASSERT_TRUE(service) << GetLastError();
  EXPECT_EQ(WaitForSingleObject(service.get(), 0), WAIT_TIMEOUT) << "the service ended early";

  ASSERT_TRUE(TerminateProcess(child.get(), 9));
  // Every view destroyed, the loop ended, a clean exit: code 0, not a crash.
  EXPECT_EQ(WaitExit(service.get()), std::optional<DWORD>(0));
}

}  // namespace
}  // namespace channel_test
