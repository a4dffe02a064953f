// The service side of the transport in this process: the test thread is the service thread,
// the test plays the client on a pipe of its own. Where the handlers run, what survives a
// handler that pumps messages, how the end of the pipe ends the loop, wake-ups that fail, two
// connections on one thread, and hosts outliving the loop.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "protocol/frame.h"
#include "protocol/values.h"
#include "corvane/server_table.h"
#include "common/pipe_writer.h"
#include "platform/channel_msg.h"
#include "platform/corvane.h"
#include "support/iat_patch.h"
#include "test_support.h"
#include "common/win.h"

namespace corvane {
namespace {

using protocol::FrameKind;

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
  HANDLE clientPipe = nullptr;     // for the nested handler to write into
  HANDLE nestedWriteTo = nullptr;  // where the nested handler writes; clientPipe when null
  tagChannelCallbacks* callbacks = nullptr;  // the table the factory was given last
};
HostLog g_log;
bool g_inDispatch = false;  // set by the test's loop around DispatchMessageW

bool Write(HANDLE pipe, FrameKind kind, std::uint32_t view,
           const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> frame;
  if (!protocol::AppendFrame(frame, kind, view, payload)) return false;
  common::UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  return common::WritePipe(pipe, event.get(), frame.data(), static_cast<DWORD>(frame.size()),
                           INFINITE)
      .ok();
}

std::vector<std::uint8_t> Message(unsigned int id) {
  protocol::Writer w;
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
    const std::size_t atEntry = g_log.messages.size();
    // The next frame arrives while this handler runs its own loop; it must wait for the
    // handler to return and still be delivered.
    Write(g_log.nestedWriteTo ? g_log.nestedWriteTo : g_log.clientPipe, FrameKind::kMessage, 1,
          Message(kPlain));
    const ULONGLONG until = GetTickCount64() + 300;
    MSG msg;
    while (GetTickCount64() < until) {
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      Sleep(5);
    }
    EXPECT_EQ(g_log.messages.size(), atEntry) << "a frame was dispatched inside the handler";
  }
  return true;
}
bool PLATFORM_CALL OnResize(void*, int, int) { return true; }

tagHostHandlers g_handlers{&OnDestroy, &OnMessage, &OnResize, &g_log};
tagHostHandlers* PLATFORM_CALL Factory(tagChannelCallbacks* callbacks) {
  g_log.callbacks = callbacks;
  return &g_handlers;
}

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
    protocol::Writer open;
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

// The client's end of a pipe named on a service's command line, and the open of view 1.
common::UniqueFileHandle ConnectView(int serverId, const char* channel) {
  const std::wstring name = test::RandomPipeName();
  common::UniqueFileHandle pipe(CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536, 0,
      nullptr));
  EXPECT_TRUE(pipe);
  EXPECT_TRUE(InitServerByCommandLine(serverId, (L"svc --corvane-pipe=" + name).c_str()));
  protocol::Writer open;
  open.WriteString(test::ToU16(std::wstring(channel, channel + std::strlen(channel))));
  open.WriteInt32(serverId);
  EXPECT_TRUE(Write(pipe.get(), FrameKind::kOpenView, 1, open.bytes()));
  return pipe;
}

// The channel library's posts, made to fail as on Windows when a thread's queue holds the
// most posted messages it may: from the service thread, from any other thread (the watcher),
// or from both, for a number of posts.
struct FailingPosts {
  enum class From { kServiceThread, kOtherThreads };
  std::atomic<bool> active{false};
  From from = From::kServiceThread;
  DWORD serviceThread = 0;
  std::atomic<int> toFail{0};  // posts still to fail; -1: every one
  std::atomic<int> failed{0};
};
FailingPosts g_posts;
testing_support::IatPatch* g_postPatch = nullptr;

BOOL WINAPI PostThatMayFail(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  const bool fromService = GetCurrentThreadId() == g_posts.serviceThread;
  const bool matches =
      g_posts.from == FailingPosts::From::kServiceThread ? fromService : !fromService;
  if (g_posts.active && matches && g_posts.toFail != 0) {
    if (g_posts.toFail > 0) --g_posts.toFail;
    ++g_posts.failed;
    SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    return FALSE;
  }
  return g_postPatch->original<decltype(&PostMessageW)>()(window, message, wParam, lParam);
}

// Writes the frames when the thread's timer fires, like WriteOnTimer.
std::vector<std::uint8_t>* g_timerFrames = nullptr;
void CALLBACK WriteFramesOnTimer(HWND, UINT, UINT_PTR timer, DWORD) {
  KillTimer(nullptr, timer);
  common::UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  static_cast<void>(common::WritePipe(g_timerPipe, event.get(), g_timerFrames->data(),
                                      static_cast<DWORD>(g_timerFrames->size()), INFINITE));
}

// A failed wake-up leaves neither a read pending nor a message on its way: without a fallback
// the connection would stall. Each row makes one kind of post fail and expects every frame to
// arrive all the same.
TEST(LostWakeUps, EveryFrameArrivesWhenPostsFail) {
  const struct {
    const char* name;
    FailingPosts::From from;
    int fail;         // posts to fail; -1: all of them
    bool duringInit;  // only while the server starts (its first wake-up)
    bool fromTimer;   // the frames are written while the thread runs its message loop
    int frames;       // written at once
  } cases[] = {
      {"the first wake-up", FailingPosts::From::kServiceThread, -1, true, false, 1},
      {"the wake-up after a full batch", FailingPosts::From::kServiceThread, -1, false, false, 600},
      {"the watcher's wake-up, while the queue is full", FailingPosts::From::kOtherThreads, 5,
       false, true, 1},
  };
  testing_support::IatPatch patch(GetModuleHandleW(L"corvane.dll"), "USER32.dll", "PostMessageW",
                                  reinterpret_cast<void*>(&PostThatMayFail));
  g_postPatch = &patch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_log = HostLog();
    DestroyServerChannel(kServerId);
    ASSERT_TRUE(CreateServerChannel(kChannel, kServerId, Factory));
    g_posts.from = c.from;
    g_posts.serviceThread = GetCurrentThreadId();
    g_posts.toFail = c.fail;
    g_posts.failed = 0;
    g_posts.active = c.duringInit;
    common::UniqueFileHandle pipe = ConnectView(kServerId, kChannel);
    const auto cleanUp = [] {
      g_posts.active = false;
      DestroyServerChannel(kServerId);
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      }
    };
    if (!PumpUntil([] { return g_log.callbacks != nullptr; })) {
      ADD_FAILURE() << "the view never opened (" << g_posts.failed << " posts failed)";
      cleanUp();
      continue;
    }
    g_posts.active = !c.duringInit;
    std::vector<std::uint8_t> frames;
    for (int i = 0; i < c.frames; ++i)
      ASSERT_TRUE(protocol::AppendFrame(frames, FrameKind::kMessage, 1, Message(kPlain + 10 + i)));
    g_timerPipe = pipe.get();
    g_timerFrames = &frames;
    if (c.fromTimer) {
      // Written from a timer of the thread's message loop, after the service thread has left
      // its wait for the pipe: the watcher has to wake it.
      ASSERT_NE(SetTimer(nullptr, 0, 10, &WriteFramesOnTimer), 0u);
    } else {
      common::UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
      ASSERT_TRUE(common::WritePipe(pipe.get(), event.get(), frames.data(),
                                    static_cast<DWORD>(frames.size()), INFINITE)
                      .ok());
    }
    const bool delivered =
        PumpUntil([&] { return g_log.messages.size() == static_cast<std::size_t>(c.frames); });
    g_posts.active = false;
    EXPECT_TRUE(delivered) << g_log.messages.size() << " of " << c.frames << " frames arrived";
    EXPECT_GT(g_posts.failed, 0) << "no post failed: the row tested nothing";
    for (std::size_t i = 0; i < g_log.messages.size(); ++i)
      EXPECT_EQ(g_log.messages[i], kPlain + 10 + i) << "message " << i;
    cleanUp();
  }
  g_postPatch = nullptr;
}

// Two connections served by one thread: while a handler of the first pumps messages, a frame
// for the second arrives. It must be dispatched (during the nested loop or after it), not lost
// in it; the first connection's own next frame still waits for its handler to return.
constexpr int kSecondServerId = 44;
constexpr char kSecondChannel[] = "TransportTestTwo";
std::vector<unsigned int> g_secondMessages;
bool PLATFORM_CALL SecondOnMessage(void*, unsigned int id, void*) {
  g_secondMessages.push_back(id);
  return true;
}
tagHostHandlers g_secondHandlers{&OnDestroy, &SecondOnMessage, &OnResize, nullptr};
tagHostHandlers* PLATFORM_CALL SecondFactory(tagChannelCallbacks*) { return &g_secondHandlers; }

TEST_F(Transport, ASecondConnectionsFrameThatArrivesDuringANestedLoopIsDelivered) {
  g_secondMessages.clear();
  DestroyServerChannel(kSecondServerId);
  ASSERT_TRUE(CreateServerChannel(kSecondChannel, kSecondServerId, SecondFactory));
  common::UniqueFileHandle second = ConnectView(kSecondServerId, kSecondChannel);
  // Both connections are served and waiting.
  ASSERT_TRUE(Write(second.get(), FrameKind::kMessage, 1, Message(kPlain + 1)));
  ASSERT_TRUE(Write(m_pipe.get(), FrameKind::kMessage, 1, Message(kPlain)));
  ASSERT_TRUE(PumpUntil([] { return g_secondMessages.size() == 1 && g_log.messages.size() == 1; }));
  // The first connection's handler pumps messages and, meanwhile, the second one's client
  // writes.
  g_log.nestedWriteTo = second.get();
  ASSERT_TRUE(Write(m_pipe.get(), FrameKind::kMessage, 1, Message(kNested)));
  ASSERT_TRUE(PumpUntil([] { return g_log.messages.size() == 2; }));
  const bool delivered = PumpUntil([] { return g_secondMessages.size() == 2; });
  EXPECT_TRUE(delivered) << "the second connection's frame never arrived";
  EXPECT_EQ(g_secondMessages, (std::vector<unsigned int>{kPlain + 1, kPlain}));
  // The first connection goes on too.
  ASSERT_TRUE(Write(m_pipe.get(), FrameKind::kMessage, 1, Message(kPlain + 3)));
  EXPECT_TRUE(PumpUntil([] { return g_log.messages.size() == 3; }));
  DestroyServerChannel(kSecondServerId);
}

// What the host's callbacks may be handed: a message that writes one value.
class OneValue : public CChannelMsg {
 public:
  bool Serialize(void* output) override { return WriteSerialize(output, 0x4242u); }
};

// The message loop can end while hosts are open (a WM_QUIT someone else posted); then the
// channel is destroyed at unload. On the service thread the channel destroys every host
// first; elsewhere it cannot call them, and their callback tables stay valid and harmless.
TEST_F(Transport, DestroyingTheChannelAfterTheLoopDestroysOrDetachesEveryHost) {
  ASSERT_TRUE(Write(m_pipe.get(), FrameKind::kMessage, 1, Message(kPlain)));
  ASSERT_TRUE(PumpUntil([] { return g_log.messages.size() == 1; }));
  ASSERT_NE(g_log.callbacks, nullptr);
  PostQuitMessage(0);
  bool quit = false;
  PumpUntil([&] { return quit; }, &quit);
  ASSERT_TRUE(quit);
  EXPECT_TRUE(DestroyServerChannel(kServerId));
  EXPECT_EQ(g_log.destroyed, 1) << "the host outlived its channel";

  // Again, the channel destroyed from another thread.
  g_log = HostLog();
  ASSERT_TRUE(CreateServerChannel(kChannel, kServerId, Factory));
  common::UniqueFileHandle pipe = ConnectView(kServerId, kChannel);
  g_log.clientPipe = pipe.get();
  ASSERT_TRUE(Write(pipe.get(), FrameKind::kMessage, 1, Message(kPlain)));
  ASSERT_TRUE(PumpUntil([] { return g_log.messages.size() == 1; }));
  tagChannelCallbacks* table = g_log.callbacks;
  ASSERT_NE(table, nullptr);
  const tagChannelCallbacks before = *table;
  std::thread([] { DestroyServerChannel(kServerId); }).join();
  EXPECT_EQ(g_log.destroyed, 0) << "a host was called from another thread";
  // Freed memory would be handed out again here.
  std::vector<std::vector<std::uint8_t>> churn;
  for (std::size_t size = 8; size <= 2048; size += 8) churn.emplace_back(size, 0xCD);
  EXPECT_EQ(std::memcmp(table, &before, sizeof before), 0)
      << "the callback table of a live host was freed";
  if (std::memcmp(table, &before, sizeof before) != 0) return;
  OneValue message;
  table->pfnSend(table->pContext, &message);
  table->pfnOnSurfaceResized(table->pContext, 16, 16);
  table->pfnOnFramePainted(table->pContext, 0, 0, 0, 16, 16);
  table->pfnOnCreateFailed(table->pContext);
  // Nothing more reached the client: what it reads up to the end of the pipe, which the
  // channel closed, is the answer to its open.
  std::vector<FrameKind> kinds;
  protocol::FrameParser parser(protocol::FrameDirection::kToClient);
  common::UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  for (;;) {
    std::uint8_t buffer[4096];
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    DWORD read = 0;
    if (!ReadFile(pipe.get(), buffer, sizeof buffer, nullptr, &overlapped) &&
        GetLastError() != ERROR_IO_PENDING)
      break;
    if (WaitForSingleObject(event.get(), 5000) != WAIT_OBJECT_0) {
      CancelIoEx(pipe.get(), &overlapped);
      GetOverlappedResult(pipe.get(), &overlapped, &read, TRUE);
      ADD_FAILURE() << "the channel did not close the client's pipe";
      break;
    }
    if (!GetOverlappedResult(pipe.get(), &overlapped, &read, FALSE)) break;
    static_cast<void>(parser.Feed({buffer, read}));
    protocol::Frame frame;
    while (parser.Next(frame) == protocol::FrameParser::Parsed::kFrame) kinds.push_back(frame.kind);
  }
  EXPECT_EQ(kinds, std::vector<FrameKind>{FrameKind::kViewOpened});
}

}  // namespace
}  // namespace corvane
