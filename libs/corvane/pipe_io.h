// The pipe and its overlapped operations, shared by a connection's owner thread, its watcher
// thread (wake.h) and a teardown from another thread. The watcher keeps its own reference, so
// that a connection torn down from another thread (DestroyServerChannel at unload) never
// leaves a cancelled read or write using freed memory. The lock orders issuing a read against
// closing the pipe, so that a read is never issued on a closed (and possibly reused) handle,
// and tells the watcher what is pending.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "protocol/frame.h"
#include "common/locks.h"
#include "common/win.h"

namespace corvane {

struct PipeIo {
  SRWLOCK lock = SRWLOCK_INIT;
  common::UniqueFileHandle pipe;    // guarded by lock
  common::UniqueHandle readEvent;   // manual reset; signalled only by the read completing
  common::UniqueHandle writeEvent;  // manual reset; signalled only by the write completing
  common::UniqueHandle stopEvent;   // manual reset; set once, when the pipe is closed
  // Auto-reset: the owner thread left for its message loop, or changed what is pending
  // while it is there.
  common::UniqueHandle watchEvent;
  OVERLAPPED readOverlapped{};
  // The buffer the pending read fills; the owner thread's while no read is pending.
  protocol::ByteBuffer incoming;
  OVERLAPPED writeOverlapped{};
  // The bytes of the write in flight and the frames after them in the same buffer; it does
  // not move while a write is pending.
  std::vector<std::uint8_t> writing;
  HWND window = nullptr;
  UINT wakeMessage = 0;
  bool stop = false;          // guarded by lock
  bool readPending = false;   // guarded by lock; changed by the owner thread only
  bool writePending = false;  // guarded by lock; changed by the owner thread only
  // Guarded by lock: the owner thread went back to its message loop with a read or a write
  // pending, so the watcher posts the wake-up when one completes.
  bool watched = false;
  // The owner thread's own: its wait saw the read complete, so it need not ask again.
  bool completionSeen = false;

  // The owner thread starts handling a wake-up: it looks at the pipe itself from now on.
  void TakeFromWatcher() noexcept {
    common::ExclusiveLock hold(lock);
    watched = false;
  }
  // The owner thread goes back to its message loop while a read or a write is pending: the
  // watcher waits for them in its place.
  void HandToWatcher() noexcept {
    common::ExclusiveLock hold(lock);
    if (stop || (!readPending && !writePending)) return;
    watched = true;
    SetEvent(watchEvent.get());
  }
  // A write started or ended; a watcher that stands in for the thread must wait for it too.
  void SetWritePending(bool pending) noexcept {
    common::ExclusiveLock hold(lock);
    writePending = pending;
    if (pending && watched) SetEvent(watchEvent.get());
  }
  // Waits on the owner thread for the pending read or write. True when one completed (or
  // the pipe was closed); false when a message is queued or the wait ran out: the thread
  // then goes back to its message loop and the watcher posts the wake-up.
  bool Await(DWORD timeoutMs) noexcept {
    HANDLE handles[3] = {stopEvent.get()};
    DWORD count = 1, readAt = MAXDWORD;
    if (readPending) {
      readAt = count;
      handles[count++] = readEvent.get();
    }
    if (writePending) handles[count++] = writeEvent.get();
    const DWORD result =
        MsgWaitForMultipleObjectsEx(count, handles, timeoutMs, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (result == WAIT_OBJECT_0 + readAt) completionSeen = true;
    if (result < WAIT_OBJECT_0 + count) return true;
    HandToWatcher();
    return false;
  }
};

}  // namespace corvane
