// A write of one whole message on an overlapped pipe, bounded in time, for the raw clients of
// the tests and benchmarks; the client SDK reports its own sends with the same result. (The
// service queues its frames and never waits for a write.)
#pragma once

#include <windows.h>

namespace common {

// How a bounded pipe write ended.
struct PipeWriteResult {
  DWORD error = ERROR_SUCCESS;  // ERROR_SUCCESS: every byte was taken
  // The wait ran out and the write was cancelled. A write that completed while it was being
  // cancelled still reports ERROR_SUCCESS here; a caller that gives up on a late peer anyway
  // looks at this flag alone.
  bool timedOut = false;

  bool ok() const noexcept { return error == ERROR_SUCCESS; }
  // The peer closed its end: it is gone, but what it wrote before can still be read.
  bool peerClosed() const noexcept { return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA; }
};

// Writes `size` bytes and waits at most `timeoutMs` for the pipe to take them. `event` is a
// manual-reset event for the overlapped result. A write still pending at the timeout is
// cancelled and waited for, so the system never keeps the OVERLAPPED of this frame. A short
// write fails with ERROR_WRITE_FAULT: part of a frame cannot be taken back.
[[nodiscard]] inline PipeWriteResult WritePipe(HANDLE pipe, HANDLE event, const void* bytes,
                                               DWORD size, DWORD timeoutMs) noexcept {
  PipeWriteResult result;
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  DWORD written = 0;
  BOOL ok = WriteFile(pipe, bytes, size, nullptr, &overlapped);
  if (!ok && GetLastError() == ERROR_IO_PENDING) {
    if (WaitForSingleObject(event, timeoutMs) != WAIT_OBJECT_0) {
      result.timedOut = true;
      CancelIoEx(pipe, &overlapped);
    }
    ok = GetOverlappedResult(pipe, &overlapped, &written, TRUE);
  } else if (ok) {
    ok = GetOverlappedResult(pipe, &overlapped, &written, TRUE);
  }
  if (!ok) {
    result.error = GetLastError();
  } else if (written != size) {
    result.error = ERROR_WRITE_FAULT;
  }
  return result;
}

}  // namespace common
