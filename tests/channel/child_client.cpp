// A client that starts a service, gets a movie playing, writes half a frame and then waits to
// be killed: the service must notice its death and exit. Prints the service's process id on
// its first line of output; exits 2 when it cannot get that far.
#include <windows.h>

#include <cstdio>
#include <string>

#include "protocol/frame.h"
#include "protocol/values.h"
#include "common/pipe_writer.h"
#include "common/win.h"
#include "flashclient/detail/launch.h"


namespace {

bool Write(HANDLE pipe, const std::vector<std::uint8_t>& bytes) {
  common::UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  return common::WritePipe(pipe, event.get(), bytes.data(), static_cast<DWORD>(bytes.size()),
                           INFINITE)
      .ok();
}

bool SendFrame(HANDLE pipe, protocol::FrameKind kind, const protocol::Writer& values) {
  std::vector<std::uint8_t> frame;
  return protocol::AppendFrame(frame, kind, 1, values.bytes()) && Write(pipe, frame);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  flashclient::ServiceOptions options;
  flashclient::detail::Launched launched;
  if (flashclient::detail::LaunchService(options, launched)) return 2;
  HANDLE pipe = launched.pipe.get();

  protocol::Writer open;
  open.WriteString(u"Vorlane");
  open.WriteInt32(2);
  protocol::Writer create;
  create.WriteUInt32(0x10008);
  create.WriteSize({320, 240});
  create.WriteInt32(1);
  protocol::Writer movie;
  movie.WriteUInt32(0x10009);
  const std::wstring url = argc > 1 ? argv[1] : L"";
  movie.WriteString(url.data(), url.size());
  if (!SendFrame(pipe, protocol::FrameKind::kOpenView, open) ||
      !SendFrame(pipe, protocol::FrameKind::kMessage, create) ||
      !SendFrame(pipe, protocol::FrameKind::kMessage, movie))
    return 2;

  // A header that promises 100 bytes, and 20 of them.
  std::vector<std::uint8_t> half(protocol::kFrameHeaderSize + 20, 0x01);
  protocol::EncodeFrameHeader({100, protocol::FrameKind::kMessage, 1}, half.data());
  if (!Write(pipe, half)) return 2;

  std::printf("%lu\n", static_cast<unsigned long>(launched.processId));
  std::fflush(stdout);
  // Frames keep arriving unread; the parent kills this process.
  Sleep(INFINITE);
  return 0;
}
