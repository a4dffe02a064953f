// Clients that do not read what the service writes, for a while or for good: the service
// goes on with its other work, carries what a slow client can still take, and cuts off one
// that takes nothing, saying why. The pipes here are real: a pipe write under this Wine waits
// once the reader's buffer (1 MiB) is full, as on Windows.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "channel_support.h"
#include "connection.h"

namespace channel_test {
namespace {

using protocol::FrameKind;

constexpr std::uint32_t kCmdCreate = 0x10008;
constexpr std::uint32_t kCmdSetMovie = 0x10009;
constexpr std::uint32_t kCmdStop = 0x1000C;
constexpr std::uint32_t kCmdGotoLabel = 0x1000E;
constexpr std::uint32_t kMarker = 0x7F7F01;  // no host handles it: answered with not-handled
// The SDK makes the client's pipe with buffers of this size (client/src/launch.cpp).
constexpr std::size_t kPipeBuffer = std::size_t{1} << 20;

// A movie that talks: 16 FSCommands of about 430 bytes on the wire on every tick of 100 ticks
// a second, a shape that moves on every tick, and at its last frame (the label "marked") a red
// square that covers the stage's top left corner, which no other frame shows.
std::string ChattyMovie() {
  std::ostringstream m;
  m << "flashmovie 1\nstage 64 48\nfps 100\nbackground #000000\nframes 50\nautoplay yes\n"
       "loop yes\nlabel marked 49\n"
       "rect mover 0 20 8 8 #FFFFFF 255\nmove mover 48 56 20\n"
       "rect mark -1000 0 16 16 #FF0000 255\nmove mark 48 -1000 0\nmove mark 49 0 0\n";
  const std::string args(200, 'x');
  for (int frame = 0; frame < 50; ++frame)
    for (int i = 0; i < 16; ++i) m << "at " << frame << " fscommand \"chat\" \"" << args << "\"\n";
  return m.str();
}

Bytes Command(std::uint32_t view, std::uint32_t id,
              const std::function<void(protocol::Writer&)>& values = {}) {
  Bytes frame;
  EXPECT_TRUE(protocol::AppendFrame(frame, FrameKind::kMessage, view, MessagePayload(id, values)));
  return frame;
}

Bytes StringCommand(std::uint32_t view, std::uint32_t id,
                    std::initializer_list<std::wstring> texts) {
  return Command(view, id, [&](protocol::Writer& w) {
    for (const std::wstring& text : texts) w.WriteString(text.data(), text.size());
  });
}

// Opens view 1 with a 64x48 opaque control playing `movie`, and maps its surface.
void OpenPlaying(RawClient& client, const std::wstring& movie, SectionWatch& section) {
  ASSERT_TRUE(client.SendOpen(1));
  ASSERT_TRUE(client.Write(Command(1, kCmdCreate, [](protocol::Writer& w) {
    w.WriteSize({64, 48});
    w.WriteInt32(0);
  })));
  ASSERT_TRUE(client.Write(StringCommand(1, kCmdSetMovie, {movie})));
  protocol::Frame frame;
  ASSERT_TRUE(client.NextOf(FrameKind::kSurfaceResized, 1, frame));
  ASSERT_TRUE(section.Map(frame));
  ASSERT_TRUE(client.NextOf(FrameKind::kFramePainted, 1, frame));
}

// Frames for a view that is not open: each is answered with an error frame of about 80 bytes,
// six or seven times its own size.
Bytes UnknownViewFrames(int count) {
  Bytes frames;
  for (int i = 0; i < count; ++i)
    EXPECT_TRUE(protocol::AppendFrame(frames, FrameKind::kMessage, 99, {}));
  return frames;
}

// While the client reads nothing and its pipe is full, the service goes on: the view keeps
// publishing pixels and carries out commands (the movie jumps to its marked frame). When the
// client reads again, nothing the service wrote meanwhile is missing: every repaint's report
// in order, and the answer to the command written last.
TEST(SlowClient, ViewsGoOnWhileTheClientReadsNothingAndNothingIsLost) {
  const TempMovie movie(ChattyMovie());
  RawClient client;
  ASSERT_TRUE(client.Start());
  SectionWatch section;
  OpenPlaying(client, movie.path(), section);
  ASSERT_NE(section.NewestPixel(2, 2) & 0x00FFFFFF, 0x00FF0000u) << "the mark shows too early";

  ASSERT_TRUE(WaitUntil([&] { return client.Unread() + 16384 >= kPipeBuffer; }, 30s))
      << "the pipe never filled: " << client.Unread() << " bytes unread";
  const std::uint32_t full = section.NewestFrame();
  ASSERT_TRUE(WaitUntil([&] { return section.NewestFrame() >= full + 25; }, 30s))
      << "the view stopped publishing at frame " << section.NewestFrame()
      << " once the pipe was full";
  ASSERT_TRUE(client.Write(Command(1, kCmdStop)));
  ASSERT_TRUE(client.Write(StringCommand(1, kCmdGotoLabel, {L"/", L"marked"})));
  ASSERT_TRUE(
      WaitUntil([&] { return (section.NewestPixel(2, 2) & 0x00FFFFFF) == 0x00FF0000; }, 30s))
      << "the commands written while the client read nothing were not carried out";
  ASSERT_TRUE(client.Write(Command(1, kMarker)));

  // Every repaint reported, numbered without a gap, each followed by the host's frame-ready;
  // then the marker's answer.
  protocol::Frame frame;
  std::uint32_t lastPaint = 0;
  int reports = 0, readyOwed = 0, chats = 0;
  bool marker = false;
  while (!marker && client.Next(frame) == RawClient::Read::kFrame) {
    if (frame.viewId != 1) continue;
    protocol::Reader reader(frame.payload);
    std::uint32_t first = 0;
    reader.ReadUInt32(first);
    switch (frame.kind) {
      case FrameKind::kFramePainted: {
        // After the generation (`first`), the paint number.
        std::uint32_t paint = 0;
        reader.ReadUInt32(paint);
        ASSERT_TRUE(lastPaint == 0 || paint == lastPaint + 1)
            << "report " << reports << ": paint " << paint << " after " << lastPaint;
        ASSERT_EQ(readyOwed, 0) << "report " << reports
                                << " came before the frame-ready of the last";
        lastPaint = paint;
        ++reports;
        readyOwed = 1;
        break;
      }
      case FrameKind::kNotification:
        if (first == 0x102A) readyOwed = 0;
        if (first == 0x1001A) ++chats;
        break;
      case FrameKind::kNotHandled: marker = first == kMarker; break;
      default: break;
    }
  }
  EXPECT_TRUE(marker) << "no answer to the marker after " << reports << " reports";
  EXPECT_GT(reports, 25);
  EXPECT_GT(chats, 16 * 25);
  EXPECT_EQ(WaitForSingleObject(client.process(), 0), WAIT_TIMEOUT) << "the service ended";
}

// A client on one thread that writes every command before it reads any answer: the service
// holds the answers that its pipe cannot take, and the client gets every one, in order.
TEST(SlowClient, AClientThatWritesEverythingBeforeItReadsGetsEveryAnswer) {
  const struct {
    const char* name;
    int commands;
  } cases[] = {
      {"200,000 commands", 200000},
      {"400,000 commands", 400000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client;
    ASSERT_TRUE(client.Start());
    ASSERT_TRUE(client.OpenView(1));
    protocol::Frame frame;
    // Ids the host does not handle, each answered with itself.
    constexpr int kPerWrite = 20000;
    constexpr std::uint32_t kFirstId = 0x300000;
    for (int written = 0; written < c.commands; written += kPerWrite) {
      Bytes chunk;
      for (int i = 0; i < kPerWrite; ++i)
        ASSERT_TRUE(protocol::AppendFrame(chunk, FrameKind::kMessage, 1,
                                       MessagePayload(kFirstId + written + i)));
      const common::PipeWriteResult result = client.WriteWithin(chunk, 60000);
      ASSERT_TRUE(result.ok()) << "writing command " << written << " failed with error "
                               << result.error << (result.timedOut ? " (timed out)" : "");
    }
    int answers = 0;
    while (answers < c.commands && client.Next(frame) == RawClient::Read::kFrame) {
      if (frame.kind != FrameKind::kNotHandled) continue;
      protocol::Reader reader(frame.payload);
      std::uint32_t id = 0;
      ASSERT_TRUE(reader.ReadUInt32(id));
      ASSERT_EQ(id, kFirstId + answers) << "answer " << answers;
      ++answers;
    }
    EXPECT_EQ(answers, c.commands);
  }
}

// Writes `frames` again and again on a thread of its own until a write fails or `stop` is set.
class Flooder {
 public:
  Flooder(const RawClient& client, Bytes frames)
      : m_thread([this, &client, frames = std::move(frames)] {
          while (!m_stop && client.WriteWithin(frames, 60000).ok()) ++m_writes;
        }) {}
  ~Flooder() {
    m_stop = true;
    m_thread.join();
  }
  int writes() const { return m_writes; }

 private:
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_writes{0};
  std::thread m_thread;
};

// The two ways a client that does not keep up is cut off: it reads a little now and then but
// its answers pile up beyond the queue's bound for 10 s, or it takes in nothing at all for
// 10 s. Either way the service says why in its log, ends the connection and exits by itself,
// without the client writing anything more.
TEST(SlowClient, AClientThatDoesNotKeepUpIsCutOffWithTheReason) {
  const struct {
    const char* name;
    bool floods;      // writes commands without pause (their answers fill the queue)
    bool readsSome;   // reads 4 KiB every 100 ms; otherwise nothing
    const char* why;  // in the log line that ends the connection
  } cases[] = {
      {"a queue that stays full", true, true, "queue stayed full"},
      {"a client that takes in nothing", false, false, "took in nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempMovie movie(ChattyMovie());
    TempFile log(L"slow-client-log"), stats(L"slow-client-stats");
    RawClient client;
    ASSERT_TRUE(client.Start({{L"CORVANE_LOG", log.path()}, {L"CORVANE_STATS", stats.path()}}));
    SectionWatch section;
    OpenPlaying(client, movie.path(), section);
    std::optional<Flooder> flooder;
    if (c.floods) flooder.emplace(client, UnknownViewFrames(20000));
    std::atomic<bool> reading{c.readsSome};
    std::thread reader([&] {
      std::uint8_t buffer[4096];
      common::UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
      while (reading) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = event.get();
        DWORD read = 0;
        if (!ReadFile(client.pipe(), buffer, sizeof buffer, nullptr, &overlapped) &&
            GetLastError() != ERROR_IO_PENDING)
          break;
        if (!GetOverlappedResult(client.pipe(), &overlapped, &read, TRUE)) break;
        Sleep(100);
      }
    });
    const std::optional<DWORD> exit = client.WaitExit(50s);
    reading = false;
    flooder.reset();
    client.ClosePipe();
    reader.join();
    EXPECT_EQ(exit, std::optional<DWORD>(0)) << "the service was not cut off";
    const std::string text = log.Text();
    EXPECT_NE(text.find(c.why), std::string::npos) << "log:\n" << text;
    const auto figures = ReadStats(stats);
    EXPECT_EQ(figures.count("out_queue_bound_bytes"), 1u) << "the service wrote no figures";
    if (figures.count("out_queue_bound_bytes")) {
      EXPECT_LE(figures.at("out_queue_peak_bytes"), figures.at("out_queue_bound_bytes"));
    }
  }
}

// The SDK against a service that writes before it reads: while a send waits for the pipe,
// the SDK takes in what the service writes, so neither side waits for the other for good.
// The service here is the test: it writes four pipe buffers of cursor reports to the client
// with writes that wait until they are taken, and reads the client's commands only afterwards.
TEST(SlowClient, TheSdkTakesInFramesWhileASendWaits) {
  constexpr DWORD kBuffer = 64 * 1024;
  const std::wstring name = L"\\\\.\\pipe\\channel-tests-sdk-send-" +
                            std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(GetTickCount64());
  flashclient::detail::Launched launched;
  launched.pipe.reset(CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kBuffer,
      kBuffer, 0, nullptr));
  ASSERT_TRUE(launched.pipe);
  common::UniqueFileHandle service(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                               nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                                               nullptr));
  ASSERT_TRUE(service);
  flashclient::ServiceOptions options;
  options.writeTimeout = 20s;
  flashclient::detail::Connection connection(std::move(launched), options);
  std::vector<long> cursors;
  flashclient::ViewCallbacks on;
  on.onCursor = [&](long cursor) { cursors.push_back(cursor); };
  const std::uint32_t view = connection.AddView(on).first;

  constexpr int kReports = 4 * kBuffer / 22;   // a cursor report is 22 bytes on the wire
  constexpr int kCommands = 4 * kBuffer / 32;  // a window message is 32
  std::atomic<int> commandsRead{0};
  std::thread peer([&] {
    Bytes reports;
    for (int i = 0; i < kReports; ++i) {
      protocol::Writer w;
      w.WriteUInt32(0x1001C);
      w.WriteLong32(i);
      static_cast<void>(protocol::AppendFrame(reports, FrameKind::kNotification, view, w.bytes()));
    }
    common::UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!common::WritePipe(service.get(), event.get(), reports.data(),
                           static_cast<DWORD>(reports.size()), 30000)
             .ok())
      return;
    protocol::FrameParser parser(protocol::FrameDirection::kToService);
    std::uint8_t buffer[4096];
    while (commandsRead < kCommands) {
      OVERLAPPED overlapped{};
      overlapped.hEvent = event.get();
      DWORD read = 0;
      if (!ReadFile(service.get(), buffer, sizeof buffer, nullptr, &overlapped) &&
          GetLastError() != ERROR_IO_PENDING)
        return;
      if (WaitForSingleObject(event.get(), 30000) != WAIT_OBJECT_0) {
        CancelIoEx(service.get(), &overlapped);
        GetOverlappedResult(service.get(), &overlapped, &read, TRUE);
        return;
      }
      if (!GetOverlappedResult(service.get(), &overlapped, &read, FALSE)) return;
      static_cast<void>(parser.Feed({buffer, read}));
      protocol::Frame frame;
      while (parser.Next(frame) == protocol::FrameParser::Parsed::kFrame) ++commandsRead;
    }
  });
  const flashclient::Value values[] = {flashclient::Value::ULong(WM_MOUSEMOVE),
                                       flashclient::Value::UInt(0), flashclient::Value::Long(0)};
  for (int i = 0; i < kCommands; ++i) {
    const flashclient::Error sent = connection.SendMessage(view, 0x1024, values);
    if (sent) {
      ADD_FAILURE() << "send " << i << " failed: " << Narrow(sent.message);
      break;
    }
  }
  peer.join();
  EXPECT_EQ(commandsRead, kCommands);
  // Poll hands over what the sends took in, in order.
  const ULONGLONG deadline = GetTickCount64() + 20000;
  while (cursors.size() < static_cast<std::size_t>(kReports) && GetTickCount64() < deadline)
    connection.Poll(50ms, {});
  ASSERT_EQ(cursors.size(), static_cast<std::size_t>(kReports));
  for (int i = 0; i < kReports; ++i) ASSERT_EQ(cursors[i], i) << "report " << i;
  EXPECT_FALSE(connection.lost());
}

// The same through the real service: a client whose view talks a lot sends many commands
// without polling, after the pipe to it has filled. Neither side waits for the other for good:
// every command is carried out, and what the view said meanwhile all arrives.
TEST(SlowClient, AClientThatSendsBeforeItPollsGetsEveryAnswer) {
  const TempMovie movie(ChattyMovie());
  flashclient::Error error;
  auto service = Made(flashclient::Service::Start({}, {}), error);
  ASSERT_TRUE(service) << Narrow(error.message);
  Recorder recorder;
  auto view = Made(service->OpenView(recorder.Callbacks(), {}), error);
  ASSERT_TRUE(view) << Narrow(error.message);
  ASSERT_FALSE(view->Create(64, 48, false));
  ASSERT_FALSE(view->SetMovie(movie.path()));
  ASSERT_TRUE(service->PollUntil([&] { return !recorder.fsCommands.empty(); }, 20s));
  // Not polled from here on: the movie says about 700 KB a second, so the pipe to this client
  // (1 MiB) is full after a few seconds.
  Sleep(3000);
  // Commands of about 2 KB each, twice the pipe's buffer of them, then one no host handles.
  const std::wstring value(1000, L'v');
  constexpr int kCommands = 1024;
  for (int i = 0; i < kCommands; ++i) {
    const flashclient::Error sent = view->SetVariable(L"v", value);
    ASSERT_FALSE(sent) << "command " << i << ": " << Narrow(sent.message);
  }
  ASSERT_FALSE(view->SendRaw(kMarker, {}));
  const std::size_t chatsBefore = recorder.fsCommands.size();
  ASSERT_TRUE(service->PollUntil([&] { return !recorder.notHandled.empty(); }, 60s))
      << "no answer to the command sent last";
  EXPECT_EQ(recorder.notHandled, std::vector<std::uint32_t>{kMarker});
  // More than the pipe held: the service went on writing to this client while it sent.
  EXPECT_GT((recorder.fsCommands.size() - chatsBefore) * 430, kPipeBuffer);
  EXPECT_FALSE(service->lost());
}

}  // namespace
}  // namespace channel_test
