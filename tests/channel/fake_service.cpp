// A stand-in for flashsvc.exe whose end the tests choose: it speaks just enough of the
// channel (views open and close, every command but the movie is taken, an unknown id is
// answered as not handled) and ends when it is given a movie. Under Wine a process killed
// from Linux reports exit code 0 like a clean exit, so only a process of our own can show
// every pairing of how it ended and what code it reports.
//
// FAKE_SERVICE_END: "in_order" (the closing frame, then the pipe is closed) or "abruptly"
// (the process is gone at once, as a kill leaves it). FAKE_SERVICE_EXIT: the exit code
// (default 0). FAKE_SERVICE_CLOSE_EXIT: the exit code once its client has closed the pipe
// (default 0), as a service whose control fails as it is destroyed. Exits 2 when it cannot
// reach its client. The command 0x7F5A0000 is answered
// with notifications that carry every kind of value; 0x7F5A0004 with two FSCommands, ("first",
// "1") and ("last", "2"), after which it ends as FAKE_SERVICE_END says.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "common/win.h"
#include "protocol/command_line.h"
#include "protocol/frame.h"
#include "protocol/values.h"
#include "flashclient/ids.h"

namespace {

using protocol::FrameKind;

std::wstring Environment(const wchar_t* name) {
  wchar_t value[64] = {};
  const DWORD length = GetEnvironmentVariableW(name, value, 64);
  return length > 0 && length < 64 ? std::wstring(value, length) : std::wstring();
}

bool Send(HANDLE pipe, FrameKind kind, std::uint32_t view,
          std::span<const std::uint8_t> payload = {}) {
  std::vector<std::uint8_t> frame;
  DWORD written = 0;
  return protocol::AppendFrame(frame, kind, view, payload) &&
         WriteFile(pipe, frame.data(), static_cast<DWORD>(frame.size()), &written, nullptr) &&
         written == frame.size();
}

// A command of this service alone, and the notifications it answers with.
constexpr std::uint32_t kSendValueSamples = 0x7F5A0000;
constexpr std::uint32_t kAllValues = 0x7F5A0001, kCutValue = 0x7F5A0002, kUnknownTag = 0x7F5A0003;
constexpr std::uint32_t kReportThenEnd = 0x7F5A0004;

// The ids the host takes without an answer.
bool HostTakes(std::uint32_t id) {
  return id == flashclient::command::kWindowMessage ||
         (id >= flashclient::command::kCreate && id <= flashclient::command::kSetNetworking);
}

// Notifications that carry every kind of value, asked for with kSendValueSamples: a full list,
// one whose last value is cut short and one with a tag no value has.
void SendValueSamples(HANDLE pipe, std::uint32_t view) {
  protocol::Writer all;
  all.WriteUInt32(kAllValues);
  all.WriteInt32(-5);
  all.WriteUInt32(7);
  all.WriteLong32(-9);
  all.WriteULong32(11);
  all.WriteString(std::u16string(u"text"));
  all.WriteNullString();
  all.WriteSize({3, 4});
  Send(pipe, FrameKind::kNotification, view, all.bytes());

  protocol::Writer cut;
  cut.WriteUInt32(kCutValue);
  cut.WriteInt32(1);
  cut.WriteInt32(2);
  std::vector<std::uint8_t> cutBytes = cut.Take();
  cutBytes.resize(cutBytes.size() - 2);
  Send(pipe, FrameKind::kNotification, view, cutBytes);

  protocol::Writer unknown;
  unknown.WriteUInt32(kUnknownTag);
  unknown.WriteInt32(1);
  std::vector<std::uint8_t> unknownBytes = unknown.Take();
  unknownBytes.push_back(0x7F);
  protocol::Writer after;
  after.WriteInt32(3);
  unknownBytes.insert(unknownBytes.end(), after.bytes().begin(), after.bytes().end());
  Send(pipe, FrameKind::kNotification, view, unknownBytes);
}

void SendFsCommand(HANDLE pipe, std::uint32_t view, const char16_t* command, const char16_t* args) {
  protocol::Writer notice;
  notice.WriteUInt32(flashclient::notification::kFsCommand);
  notice.WriteString(std::u16string(command));
  notice.WriteString(std::u16string(args));
  Send(pipe, FrameKind::kNotification, view, notice.bytes());
}

[[noreturn]] void End(HANDLE pipe, bool inOrder, UINT code) {
  if (inOrder) {
    protocol::Writer why;
    why.WriteString(std::u16string(u"the test's own end"));
    Send(pipe, FrameKind::kClosing, 0, why.bytes());
    CloseHandle(pipe);
    ExitProcess(code);
  }
  // Nothing more runs in this process, no handle is closed by it: the system ends it.
  TerminateProcess(GetCurrentProcess(), code);
  ExitProcess(code);
}

}  // namespace

int wmain() {
  const std::wstring line = GetCommandLineW();
  const protocol::PipeArgument argument =
      protocol::FindPipeArgument(std::u16string(line.begin(), line.end()));
  if (argument.status != protocol::PipeArgumentStatus::kFound) return 2;
  const std::wstring name(argument.pipeName.begin(), argument.pipeName.end());
  const HANDLE pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return 2;
  const bool inOrder = Environment(L"FAKE_SERVICE_END") != L"abruptly";
  const std::wstring exitText = Environment(L"FAKE_SERVICE_EXIT");
  const UINT code =
      exitText.empty() ? 0 : static_cast<UINT>(std::wcstoul(exitText.c_str(), nullptr, 10));

  protocol::FrameParser parser(protocol::FrameDirection::kToService);
  std::uint8_t buffer[4096];
  DWORD read = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &read, nullptr) && read > 0) {
    if (!parser.Feed({buffer, read})) return 2;
    protocol::Frame frame;
    while (parser.Next(frame) == protocol::FrameParser::Parsed::kFrame) {
      switch (frame.kind) {
        case FrameKind::kOpenView: Send(pipe, FrameKind::kViewOpened, frame.viewId); break;
        case FrameKind::kCloseView: Send(pipe, FrameKind::kViewClosed, frame.viewId); break;
        case FrameKind::kMessage: {
          protocol::Reader reader(frame.payload);
          std::uint32_t id = 0;
          reader.ReadUInt32(id);
          if (id == flashclient::command::kSetMovie) End(pipe, inOrder, code);
          if (id == kReportThenEnd) {
            SendFsCommand(pipe, frame.viewId, u"first", u"1");
            SendFsCommand(pipe, frame.viewId, u"last", u"2");
            End(pipe, inOrder, code);
          }
          if (id == kSendValueSamples) {
            SendValueSamples(pipe, frame.viewId);
            break;
          }
          if (!HostTakes(id)) {
            protocol::Writer answer;
            answer.WriteUInt32(id);
            Send(pipe, FrameKind::kNotHandled, frame.viewId, answer.bytes());
          }
          break;
        }
        default: break;
      }
    }
  }
  const std::wstring closeExit = Environment(L"FAKE_SERVICE_CLOSE_EXIT");
  return closeExit.empty() ? 0 : static_cast<int>(std::wcstoul(closeExit.c_str(), nullptr, 10));
}
