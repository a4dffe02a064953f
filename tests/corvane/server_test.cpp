// InitServerByCommandLine against real named pipes made by the test in the client's place.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <ostream>
#include <string>

#include "corvane/server_table.h"
#include "platform/corvane.h"
#include "test_support.h"
#include "common/win.h"

namespace corvane {
namespace {

tagHostHandlers* PLATFORM_CALL Factory(tagChannelCallbacks*) { return nullptr; }

constexpr int kServerId = 41;
constexpr int kUnregisteredId = 42;

// The client's end: one instance under a unique name, as the client will make it.
class ClientPipe {
 public:
  enum class Peer { kNone, kConnected, kGone };

  explicit ClientPipe(const std::wstring& name)
      : m_pipe(CreateNamedPipeW(
            name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096,
            4096, 0, nullptr)) {}

  bool valid() const { return m_pipe.valid(); }

  // Whether the service end has connected, without waiting for it: ConnectNamedPipe
  // completes at once when a peer is there; a pending one is cancelled again.
  Peer Probe() {
    common::UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    if (ConnectNamedPipe(m_pipe.get(), &overlapped)) return Peer::kConnected;
    switch (GetLastError()) {
      case ERROR_PIPE_CONNECTED: return Peer::kConnected;
      case ERROR_NO_DATA: return Peer::kGone;
      case ERROR_IO_PENDING: {
        CancelIoEx(m_pipe.get(), &overlapped);
        DWORD ignored = 0;
        // Waits only for the cancellation, which completes the call at once.
        if (GetOverlappedResult(m_pipe.get(), &overlapped, &ignored, TRUE)) return Peer::kConnected;
        return Peer::kNone;
      }
    }
    ADD_FAILURE() << "ConnectNamedPipe error " << GetLastError();
    return Peer::kNone;
  }

  // After a connection: whether the peer still holds its end.
  Peer PeerState() {
    DWORD available = 0;
    if (PeekNamedPipe(m_pipe.get(), nullptr, 0, nullptr, &available, nullptr))
      return Peer::kConnected;
    const DWORD error = GetLastError();
    if (error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA) return Peer::kGone;
    ADD_FAILURE() << "PeekNamedPipe error " << error;
    return Peer::kNone;
  }

 private:
  common::UniqueFileHandle m_pipe;
};

void PrintTo(ClientPipe::Peer peer, std::ostream* out) {
  switch (peer) {
    case ClientPipe::Peer::kNone: *out << "no peer"; return;
    case ClientPipe::Peer::kConnected: *out << "connected"; return;
    case ClientPipe::Peer::kGone: *out << "peer gone"; return;
  }
}

std::wstring Argument(const std::wstring& pipeName) { return L"--corvane-pipe=" + pipeName; }

class ServerInit : public ::testing::Test {
 protected:
  void SetUp() override {
    DestroyServerChannel(kServerId);
    ASSERT_TRUE(CreateServerChannel("ServerTest", kServerId, Factory));
  }
  void TearDown() override { DestroyServerChannel(kServerId); }
};

TEST_F(ServerInit, ConnectsToThePipeNamedOnTheCommandLine) {
  const std::wstring name = test::RandomPipeName();
  ClientPipe pipe(name);
  ASSERT_TRUE(pipe.valid()) << "CreateNamedPipe error " << GetLastError();
  const std::wstring line =
      LR"("C:\Program Files\Service Host\host.exe" -service )" + Argument(name) + L" --verbose";

  EXPECT_TRUE(InitServerByCommandLine(kServerId, line.c_str()));
  EXPECT_TRUE(IsServerConnected(kServerId));
  EXPECT_EQ(pipe.Probe(), ClientPipe::Peer::kConnected);
  EXPECT_EQ(pipe.PeerState(), ClientPipe::Peer::kConnected);

  // Called again (the message loop ended and the service is started over): the same
  // connection is kept. A second client could not connect to a one-instance pipe anyway.
  EXPECT_TRUE(InitServerByCommandLine(kServerId, line.c_str()));
  EXPECT_EQ(pipe.PeerState(), ClientPipe::Peer::kConnected);

  // The connection ends with the channel, so the client learns of it.
  EXPECT_TRUE(DestroyServerChannel(kServerId));
  EXPECT_FALSE(IsServerConnected(kServerId));
  EXPECT_EQ(pipe.PeerState(), ClientPipe::Peer::kGone);
}

TEST_F(ServerInit, AnotherPipeReplacesTheConnection) {
  const std::wstring firstName = test::RandomPipeName();
  const std::wstring secondName = test::RandomPipeName();
  ClientPipe first(firstName), second(secondName);
  ASSERT_TRUE(first.valid() && second.valid());

  EXPECT_TRUE(InitServerByCommandLine(kServerId, (L"host " + Argument(firstName)).c_str()));
  EXPECT_EQ(first.Probe(), ClientPipe::Peer::kConnected);
  EXPECT_TRUE(InitServerByCommandLine(kServerId, (L"host " + Argument(secondName)).c_str()));
  EXPECT_EQ(second.Probe(), ClientPipe::Peer::kConnected);
  EXPECT_EQ(first.PeerState(), ClientPipe::Peer::kGone);
  EXPECT_TRUE(IsServerConnected(kServerId));
}

// A listening pipe under the right name is there in every row: a refusal must come from the
// check, before any connection is tried.
TEST_F(ServerInit, RefusalsNeverConnect) {
  const std::wstring name = test::RandomPipeName();
  std::wstring upper = name;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](wchar_t c) { return std::towupper(c); });
  // Pipe names are case-insensitive to Windows, so this one would reach our pipe.
  const std::wstring upperDigits =
      name.substr(0, name.size() - 32) + upper.substr(upper.size() - 32);

  const struct {
    const char* row;
    int serverId;
    std::wstring line;
    bool nullLine;
  } rows[] = {
      {"no channel under the id", kUnregisteredId, L"host " + Argument(name), false},
      {"null command line", kServerId, L"", true},
      {"no pipe argument", kServerId, L"host --verbose", false},
      {"empty command line", kServerId, L"", false},
      {"this process's own command line", kServerId, GetCommandLineW(), false},
      {"pipe name only as the program", kServerId, Argument(name) + L" x", false},
      {"upper-case digits", kServerId, L"host " + Argument(upperDigits), false},
      {"argument twice", kServerId, L"host " + Argument(name) + L" " + Argument(name), false},
      {"31 digits", kServerId, L"host " + Argument(name.substr(0, name.size() - 1)), false},
      {"quoted with the value split", kServerId,
       L"host \"" + Argument(name.substr(0, 30)) + L" " + name.substr(30) + L"\"", false},
  };
  for (const auto& row : rows) {
    ClientPipe pipe(name);
    ASSERT_TRUE(pipe.valid()) << row.row << ": CreateNamedPipe error " << GetLastError();
    EXPECT_FALSE(InitServerByCommandLine(row.serverId, row.nullLine ? nullptr : row.line.c_str()))
        << row.row;
    EXPECT_EQ(pipe.Probe(), ClientPipe::Peer::kNone) << row.row;
    EXPECT_FALSE(IsServerConnected(row.serverId)) << row.row;
  }
}

TEST_F(ServerInit, WellFormedNameWithoutAPipeFails) {
  const std::wstring line = L"host " + Argument(test::RandomPipeName());
  EXPECT_FALSE(InitServerByCommandLine(kServerId, line.c_str()));
  EXPECT_FALSE(IsServerConnected(kServerId));
}

// Someone else got to the one instance first: the service must not share it.
TEST_F(ServerInit, PipeWithAnotherClientFails) {
  const std::wstring name = test::RandomPipeName();
  ClientPipe pipe(name);
  ASSERT_TRUE(pipe.valid());
  common::UniqueFileHandle intruder(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                                nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(intruder) << "CreateFile error " << GetLastError();
  EXPECT_FALSE(InitServerByCommandLine(kServerId, (L"host " + Argument(name)).c_str()));
  EXPECT_FALSE(IsServerConnected(kServerId));
}

}  // namespace
}  // namespace corvane
