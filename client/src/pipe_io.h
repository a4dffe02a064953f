// The overlapped calls a Connection makes on its pipe, behind one small interface: a Wine pipe
// takes every write at once, so the paths of a write that stays pending are only reached
// through a stand-in for the pipe.
#pragma once

#include <windows.h>

namespace flashclient::detail {

// Each call means what the Win32 call of its name does on `pipe`, with the same result and
// last error; completion is signalled on the OVERLAPPED's event.
class PipeIo {
 public:
  virtual ~PipeIo() = default;
  virtual BOOL Write(HANDLE pipe, const void* bytes, DWORD size, OVERLAPPED* overlapped) = 0;
  virtual BOOL Read(HANDLE pipe, void* bytes, DWORD size, OVERLAPPED* overlapped) = 0;
  virtual BOOL Result(HANDLE pipe, OVERLAPPED* overlapped, DWORD* bytes, BOOL wait) = 0;
  // `overlapped` null cancels every operation of this process on the pipe.
  virtual BOOL Cancel(HANDLE pipe, OVERLAPPED* overlapped) = 0;
};

// The system's pipe: what every Connection uses outside the tests.
class SystemPipeIo final : public PipeIo {
 public:
  BOOL Write(HANDLE pipe, const void* bytes, DWORD size, OVERLAPPED* overlapped) override {
    return WriteFile(pipe, bytes, size, nullptr, overlapped);
  }
  BOOL Read(HANDLE pipe, void* bytes, DWORD size, OVERLAPPED* overlapped) override {
    return ReadFile(pipe, bytes, size, nullptr, overlapped);
  }
  BOOL Result(HANDLE pipe, OVERLAPPED* overlapped, DWORD* bytes, BOOL wait) override {
    return GetOverlappedResult(pipe, overlapped, bytes, wait);
  }
  BOOL Cancel(HANDLE pipe, OVERLAPPED* overlapped) override { return CancelIoEx(pipe, overlapped); }
};

}  // namespace flashclient::detail
