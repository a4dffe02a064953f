// The owner thread's wait for the pipe and its hand-over to the watcher. A completion is
// stood in for by its event, which is all the wait looks at: under Wine a pipe write never
// stays pending, so a real one could not show the write cases.
#include <windows.h>

#include <gtest/gtest.h>

#include "corvane/pipe_io.h"

namespace corvane {
namespace {

enum class Happens { kNothing, kReadCompletes, kWriteCompletes, kPipeCloses, kMessageQueued };

bool IsSignalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

void DrainMessages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
}

// One wait: what is pending, what happens, and what the wait must make of it.
struct WaitRow {
  const char* row;
  bool readPending;
  bool writePending;
  Happens happens;
  bool completed;     // what the wait returns
  bool readSeen;      // the wait saw the read complete
  bool watcherWoken;  // the watcher now waits in the thread's place
};

TEST(PipeIoWait, ReturnsForACompletionAndHandsThePipeToTheWatcherOtherwise) {
  const WaitRow rows[] = {
      {"the read completes", true, false, Happens::kReadCompletes, true, true, false},
      {"the read completes, a write pending", true, true, Happens::kReadCompletes, true, true,
       false},
      {"the write completes, a read pending", true, true, Happens::kWriteCompletes, true, false,
       false},
      {"the write completes, no read", false, true, Happens::kWriteCompletes, true, false, false},
      {"the pipe closes", true, true, Happens::kPipeCloses, true, false, false},
      {"a message comes while a read is pending", true, false, Happens::kMessageQueued, false,
       false, true},
      {"a message comes while a write is pending", false, true, Happens::kMessageQueued, false,
       false, true},
      {"the wait runs out", true, true, Happens::kNothing, false, false, true},
      // Nothing for the watcher to wait for: it must not be woken to post a wake-up.
      {"a message comes, nothing pending", false, false, Happens::kMessageQueued, false, false,
       false},
  };
  for (const auto& r : rows) {
    PipeIo io;
    io.readEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    io.writeEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    io.stopEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    io.watchEvent.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    ASSERT_TRUE(io.readEvent && io.writeEvent && io.stopEvent && io.watchEvent) << r.row;
    io.readPending = r.readPending;
    io.writePending = r.writePending;
    DrainMessages();
    switch (r.happens) {
      case Happens::kNothing: break;
      case Happens::kReadCompletes: SetEvent(io.readEvent.get()); break;
      case Happens::kWriteCompletes: SetEvent(io.writeEvent.get()); break;
      case Happens::kPipeCloses: SetEvent(io.stopEvent.get()); break;
      case Happens::kMessageQueued:
        ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_APP, 0, 0)) << r.row;
        break;
    }
    // Only the row that waits for nothing runs out; a long limit keeps a broken wait from
    // hanging the test.
    const DWORD limit = r.happens == Happens::kNothing ? 0 : 60000;
    EXPECT_EQ(io.Await(limit), r.completed) << r.row;
    EXPECT_EQ(io.completionSeen, r.readSeen) << r.row;
    EXPECT_EQ(io.watched, r.watcherWoken) << r.row;
    EXPECT_EQ(IsSignalled(io.watchEvent.get()), r.watcherWoken) << r.row;
    DrainMessages();
  }
}

// While the watcher stands in for the thread it must also wait for a write started meanwhile,
// and once the thread takes the pipe back nothing more is the watcher's.
TEST(PipeIoWait, TheWatcherFollowsWhatIsPendingUntilTheThreadTakesThePipeBack) {
  PipeIo io;
  io.watchEvent.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  ASSERT_TRUE(io.watchEvent);
  io.readPending = true;
  io.HandToWatcher();
  ASSERT_TRUE(io.watched);
  ASSERT_TRUE(IsSignalled(io.watchEvent.get()));  // auto-reset: taken by this look

  io.SetWritePending(true);
  EXPECT_TRUE(IsSignalled(io.watchEvent.get())) << "a write started while watched";

  io.TakeFromWatcher();
  EXPECT_FALSE(io.watched);
  io.SetWritePending(false);
  io.SetWritePending(true);
  EXPECT_FALSE(IsSignalled(io.watchEvent.get())) << "a write started after the thread came back";

  io.stop = true;
  io.HandToWatcher();
  EXPECT_FALSE(io.watched) << "a stopped pipe is nobody's to watch";
  EXPECT_FALSE(IsSignalled(io.watchEvent.get()));
}

}  // namespace
}  // namespace corvane
