// The service side of the transport in this process: the test thread is the service thread,
// the test plays the client on a pipe of its own. Where the handlers run, what survives a
// handler that pumps messages, and how the end of the pipe ends the loop.
#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

#include "corvane/codec/frame.h"
#include "corvane/codec/values.h"
#include "corvane/server.h"
#include "common/pipe_writer.h"
#include "platform/corvane.h"
#include "test_support.h"
#include "common/win.h"

namespace corvane {
namespace {

using codec::FrameKind;

constexpr int kServerId = 43;
constexpr char kChannel[] = "TransportTest";
constexpr unsigned int kNested = 0x501;  // the handler pumps messages
constexpr unsigned int kPlain = 0x502;

// What the test host saw; one host per test at most.
struct HostLog {
  std::vector<unsigned int> messages;
  std::vector<DWORD> threads;
  std::vector<bool> insideDispatch;
  int destroyed = 0;
  HANDLE clientPipe = nullptr;  // for the nested handler to write into
};
HostLog g_log;
bool g_inDispatch = false;  // set by the test's loop around DispatchMessageW

bool Write(HANDLE pipe, FrameKind kind, std::uint32_t view,
           const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> frame;
  if (!codec::AppendFrame(frame, kind, view, payload)) return false;
  common::UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  return common::WritePipe(pipe, event.get(), frame.data(), static_cast<DWORD>(frame.size()),
                           INFINITE)
      .ok();
}

std::vector<std::uint8_t> Message(unsigned int id) {
  codec::Writer w;
  w.WriteUInt32(id);
  return w.Take();
}

// Runs the thread's message loop the way IPCServiceMain does, until `done` or WM_QUIT (true)
// or the bound runs out (a fault, not a speed check).
bool PumpUntil(const std::function<bool()>& done, bool* quit = nullptr) {
  const ULONGLONG deadline = GetTickCount64() + 20000;
  MSG msg;
  while (!done() && GetTickCount64() < deadline) {
    if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
      continue;
    }
    if (msg.message == WM_QUIT) {
      if (quit) *quit = true;
      return done();
    }
    TranslateMessage(&msg);
    g_inDispatch = true;
    DispatchMessageW(&msg);
    g_inDispatch = false;
  }
  return done();
}

bool PLATFORM_CALL OnDestroy(void*) {
  ++g_log.destroyed;
  return true;
}
bool PLATFORM_CALL OnMessage(void*, unsigned int id, void*) {
  g_log.messages.push_back(id);
  g_log.threads.push_back(GetCurrentThreadId());
  g_log.insideDispatch.push_back(g_inDispatch);
  if (id == kNested) {
    // The next frame arrives while this handler runs its own loop; it must wait for the
    // handler to return and still be delivered.
    Write(g_log.clientPipe, FrameKind::kMessage, 1, Message(kPlain));
    const ULONGLONG until = GetTickCount64() + 300;
    MSG msg;
    while (GetTickCount64() < until) {
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      Sleep(5);
    }
    EXPECT_EQ(g_log.messages.size(), 1u) << "a frame was dispatched inside the handler";
  }
  return true;
}
bool PLATFORM_CALL OnResize(void*, int, int) { return true; }

tagHostHandlers g_handlers{&OnDestroy, &OnMessage, &OnResize, &g_log};
tagHostHandlers* PLATFORM_CALL Factory(tagChannelCallbacks*) { return &g_handlers; }

class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log = HostLog();
    DestroyServerChannel(kServerId);
    ASSERT_TRUE(CreateServerChannel(kChannel, kServerId, Factory));
    const std::wstring name = test::RandomPipeName();
    m_pipe.reset(CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536, 0,
        nullptr));
    ASSERT_TRUE(m_pipe);
    g_log.clientPipe = m_pipe.get();
    ASSERT_TRUE(InitServerByCommandLine(kServerId, (L"svc --corvane-pipe=" + name).c_str()));
    codec::Writer open;
    open.WriteString(u"TransportTest");
    open.WriteInt32(kServerId);
    ASSERT_TRUE(Write(m_pipe.get(), FrameKind::kOpenView, 1, open.bytes()));
  }
  void TearDown() override {
    DestroyServerChannel(kServerId);
    // Drop a WM_QUIT the connection's end may have left for this thread.
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
  }

  common::UniqueFileHandle m_pipe;
};

TEST_F(Transport, HandlersRunOnTheServiceThreadInsideDispatch) {
  ASSERT_TRUE(Write(m_pipe.get(), FrameKind::kMessage, 1, Message(kPlain)));
  ASSERT_TRUE(Write(m_pipe.get(), FrameKind::kMessage, 1, Message(kPlain + 1)));
  ASSERT_TRUE(PumpUntil([] { return g_log.messages.size() == 2; }));
  EXPECT_EQ(g_log.messages, (std::vector<unsigned int>{kPlain, kPlain + 1}));
  for (std::size_t i = 0; i < g_log.threads.size(); ++i) {
    EXPECT_EQ(g_log.threads[i], GetCurrentThreadId()) << "message " << i;
    EXPECT_TRUE(g_log.insideDispatch[i]) << "message " << i;
  }
}

TEST_F(Transport, AFrameThatArrivesDuringANestedLoopIsDeliveredAfterIt) {
  ASSERT_TRUE(Write(m_pipe.get(), FrameKind::kMessage, 1, Message(kNested)));
  ASSERT_TRUE(PumpUntil([] { return g_log.messages.size() == 2; }))
      << "the frame written during the nested loop never arrived";
  EXPECT_EQ(g_log.messages, (std::vector<unsigned int>{kNested, kPlain}));
}

// Writes one plain message when the thread's timer fires, that is while the service thread
// runs its message loop instead of waiting for the pipe itself.
HANDLE g_timerPipe = nullptr;
void CALLBACK WriteOnTimer(HWND, UINT, UINT_PTR timer, DWORD) {
  KillTimer(nullptr, timer);
  Write(g_timerPipe, FrameKind::kMessage, 1, Message(kPlain + 2));
}

TEST_F(Transport, AFrameThatArrivesWhileOtherMessagesRunIsDelivered) {
  ASSERT_TRUE(Write(m_pipe.get(), FrameKind::kMessage, 1, Message(kPlain)));
  ASSERT_TRUE(PumpUntil([] { return g_log.messages.size() == 1; }));
  // The timer message takes the thread out of its wait for the next read; the frame written
  // meanwhile needs a wake-up from elsewhere.
  g_timerPipe = m_pipe.get();
  ASSERT_NE(SetTimer(nullptr, 0, 10, &WriteOnTimer), 0u);
  ASSERT_TRUE(PumpUntil([] { return g_log.messages.size() == 2; }))
      << "the frame written from the timer never arrived";
  EXPECT_EQ(g_log.messages, (std::vector<unsigned int>{kPlain, kPlain + 2}));
}

TEST_F(Transport, ThePipeBreakingDestroysTheViewsAndEndsTheLoop) {
  ASSERT_TRUE(Write(m_pipe.get(), FrameKind::kMessage, 1, Message(kPlain)));
  ASSERT_TRUE(PumpUntil([] { return g_log.messages.size() == 1; }));
  m_pipe.reset();
  bool quit = false;
  PumpUntil([&] { return quit; }, &quit);
  EXPECT_TRUE(quit) << "no WM_QUIT after the client went away";
  EXPECT_EQ(g_log.destroyed, 1);
  EXPECT_FALSE(IsServerConnected(kServerId));
}

}  // namespace
}  // namespace corvane
