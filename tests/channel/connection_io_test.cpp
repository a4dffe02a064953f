// The SDK's connection over a scripted pipe: the paths of a write that the pipe does not take
// at once, which a Wine pipe never shows (it takes every write at once), and of a send that
// meets a closed pipe whose read side says nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "channel_support.h"
#include "connection.h"

namespace channel_test {
namespace {

using flashclient::ServiceLost;
using flashclient::ErrorKind;
using flashclient::detail::PipeIo;

// What the scripted pipe does with the client's writes.
enum class WriteEnd {
  kAtOnce,       // taken at once
  kPending,      // pending, completed with `error` once `afterReads` reads were taken
  kNever,        // pending for good: only a cancel ends it
  kFailsAtOnce,  // WriteFile fails with `error`
};

struct WriteScript {
  WriteEnd end = WriteEnd::kAtOnce;
  std::size_t afterReads = 0;
  DWORD error = ERROR_SUCCESS;
};

// A pipe that plays a script: each read brings the next chunk at once; after the last one a
// read fails with `readEnd`, or (0) stays pending for good. Completion is signalled on the
// OVERLAPPED's event, so the connection's own waits run as they do on a real pipe.
class ScriptedPipe final : public PipeIo {
 public:
  ScriptedPipe(std::deque<Bytes> reads, DWORD readEnd, WriteScript write)
      : m_reads(std::move(reads)), m_readEnd(readEnd), m_script(write) {}

  Bytes written;  // every byte the client offered, in order
  int writes = 0;
  bool writeCancelled = false;

  BOOL Write(HANDLE, const void* bytes, DWORD size, OVERLAPPED* overlapped) override {
    ++writes;
    const auto* first = static_cast<const std::uint8_t*>(bytes);
    written.insert(written.end(), first, first + size);
    ResetEvent(overlapped->hEvent);
    m_write = Op{overlapped, false, m_script.error, size};
    switch (m_script.end) {
      case WriteEnd::kFailsAtOnce:
        m_write = Op{};
        SetLastError(m_script.error);
        return FALSE;
      case WriteEnd::kAtOnce:
        m_write.error = ERROR_SUCCESS;
        Complete(m_write);
        return TRUE;
      case WriteEnd::kPending: CompleteWriteWhenDue(); break;
      case WriteEnd::kNever: break;
    }
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
  }

  BOOL Read(HANDLE, void* bytes, DWORD size, OVERLAPPED* overlapped) override {
    ResetEvent(overlapped->hEvent);
    if (m_reads.empty() && m_readEnd) {
      m_read = Op{};
      SetLastError(m_readEnd);
      return FALSE;
    }
    m_read = Op{overlapped, false, ERROR_SUCCESS, 0};
    if (!m_reads.empty()) {
      const Bytes chunk = std::move(m_reads.front());
      m_reads.pop_front();
      EXPECT_LE(chunk.size(), size);
      std::memcpy(bytes, chunk.data(), chunk.size());
      m_read.bytes = static_cast<DWORD>(chunk.size());
      Complete(m_read);
    }
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
  }

  BOOL Result(HANDLE, OVERLAPPED* overlapped, DWORD* bytes, BOOL wait) override {
    Op* op = overlapped == m_read.overlapped    ? &m_read
             : overlapped == m_write.overlapped ? &m_write
                                                : nullptr;
    *bytes = 0;
    if (!op) {
      ADD_FAILURE() << "the result of an operation the pipe never started";
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    if (!op->done) {
      // On a real pipe this wait would never return.
      if (wait) ADD_FAILURE() << "waits for an operation that was neither completed nor cancelled";
      SetLastError(ERROR_IO_INCOMPLETE);
      return FALSE;
    }
    if (op->error != ERROR_SUCCESS) {
      SetLastError(op->error);
      return FALSE;
    }
    *bytes = op->bytes;
    if (op == &m_read) {
      ++m_readsTaken;
      CompleteWriteWhenDue();
    }
    return TRUE;
  }

  BOOL Cancel(HANDLE, OVERLAPPED* overlapped) override {
    for (Op* op : {&m_write, &m_read}) {
      if (!op->overlapped || op->done || (overlapped && overlapped != op->overlapped)) continue;
      if (op == &m_write) writeCancelled = true;
      op->error = ERROR_OPERATION_ABORTED;
      op->bytes = 0;
      Complete(*op);
    }
    return TRUE;
  }

 private:
  struct Op {
    OVERLAPPED* overlapped = nullptr;
    bool done = false;
    DWORD error = ERROR_SUCCESS;
    DWORD bytes = 0;
  };

  static void Complete(Op& op) {
    op.done = true;
    SetEvent(op.overlapped->hEvent);
  }
  void CompleteWriteWhenDue() {
    if (m_script.end == WriteEnd::kPending && m_write.overlapped && !m_write.done &&
        m_readsTaken >= m_script.afterReads)
      Complete(m_write);
  }

  std::deque<Bytes> m_reads;
  DWORD m_readEnd;
  WriteScript m_script;
  Op m_read, m_write;
  std::size_t m_readsTaken = 0;
};

Bytes Frame(protocol::FrameKind kind, std::span<const std::uint8_t> payload) {
  Bytes out;
  EXPECT_TRUE(protocol::AppendFrame(out, kind, 0, payload));
  return out;
}

// An error frame for the connection (view 0) whose text names it.
Bytes ErrorFrame(std::u16string_view text) {
  protocol::Writer writer;
  writer.WriteUInt32(static_cast<std::uint32_t>(protocol::ErrorCode::kUnknownView));
  writer.WriteString(text);
  return Frame(protocol::FrameKind::kError, writer.bytes());
}

Bytes ClosingFrame(std::u16string_view why) {
  protocol::Writer writer;
  writer.WriteString(why);
  return Frame(protocol::FrameKind::kClosing, writer.bytes());
}

// The connection over a scripted pipe, with what it reports recorded. No process: a loss
// names no exit code.
struct ScriptedConnection {
  ScriptedPipe* pipe;  // owned by the connection
  std::unique_ptr<flashclient::detail::Connection> connection;
  std::vector<std::wstring> errors;  // texts of the error frames dispatched, in order
  std::vector<ServiceLost> lost;
  flashclient::ServiceCallbacks on;

  ScriptedConnection(std::deque<Bytes> reads, DWORD readEnd, WriteScript write) {
    auto scripted = std::make_unique<ScriptedPipe>(std::move(reads), readEnd, write);
    pipe = scripted.get();
    flashclient::ServiceOptions options;
    // Small bounds: what is checked is the outcome once they ran out.
    options.writeTimeout = 30ms;
    options.exitTimeout = 30ms;
    flashclient::detail::Launched launched;
    // A handle for the connection to own and close; the scripted pipe never uses it.
    launched.pipe.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    connection = std::make_unique<flashclient::detail::Connection>(std::move(launched), options,
                                                                   std::move(scripted));
    on.onError = [this](flashclient::ServiceError, std::wstring_view text) {
      errors.emplace_back(text);
    };
    on.onLost = [this](const ServiceLost& l) { lost.push_back(l); };
  }

  flashclient::Error SendCommand() { return connection->Send(protocol::FrameKind::kOpenView, 1, {}); }

  // Polls until the loss is reported, for at most a bound far above every timeout here.
  void PollUntilLost() {
    const ULONGLONG until = GetTickCount64() + 10000;
    while (lost.empty() && GetTickCount64() < until) connection->Poll(100ms, on);
  }
};

std::vector<std::wstring> Texts(std::initializer_list<const wchar_t*> texts) {
  return {texts.begin(), texts.end()};
}

// The frames of `all` cut into reads of the given sizes (the rest in the last one), so that
// frames are split across reads.
std::deque<Bytes> Cut(const Bytes& all, std::initializer_list<std::size_t> sizes) {
  std::deque<Bytes> reads;
  std::size_t at = 0;
  for (std::size_t size : sizes) {
    reads.emplace_back(all.begin() + at, all.begin() + at + size);
    at += size;
  }
  reads.emplace_back(all.begin() + at, all.end());
  return reads;
}

TEST(ConnectionIo, WhatArrivesWhileAWriteIsPendingIsDispatchedInOrderByTheNextPoll) {
  Bytes all;
  for (const char16_t* text : {u"first", u"second", u"third"}) {
    const Bytes frame = ErrorFrame(text);
    all.insert(all.end(), frame.begin(), frame.end());
  }
  // The write completes before any read is taken, in the middle, or after every one.
  const std::size_t afterReads[] = {0, 1, 3};
  for (std::size_t i = 0; i < std::size(afterReads); ++i) {
    SCOPED_TRACE("row " + std::to_string(i) + ": the write completes after " +
                 std::to_string(afterReads[i]) + " reads");
    ScriptedConnection c(Cut(all, {7, 23}), 0, {WriteEnd::kPending, afterReads[i]});
    const flashclient::Error sent = c.SendCommand();
    ASSERT_FALSE(sent) << Narrow(sent.message);
    Bytes expected;
    ASSERT_TRUE(protocol::AppendFrame(expected, protocol::FrameKind::kOpenView, 1, {}));
    EXPECT_EQ(c.pipe->written, expected);
    // A Poll stops after a short read; the next one goes on. None waits for more.
    for (int polls = 0; polls < 10 && c.connection->Poll(0ms, c.on) > 0; ++polls) {
    }
    EXPECT_EQ(c.errors, Texts({L"first", L"second", L"third"}));
    EXPECT_TRUE(c.lost.empty());
    EXPECT_FALSE(c.connection->lost());
    EXPECT_FALSE(c.pipe->writeCancelled);
    // The connection goes on.
    EXPECT_FALSE(c.SendCommand());
    EXPECT_EQ(c.pipe->writes, 2);
  }
}

// A send that fails ends the connection; the loss is decided by the send itself when it
// failed on its own side, and by the read side when the service's end was closed.
TEST(ConnectionIo, AFailedSendEndsTheConnectionOnceWithTheRightLoss) {
  using R = ServiceLost::Reason;
  using S = ErrorKind;
  // clang-format off
  const struct {
    const char* name;
    WriteScript write;
    bool closing;  // the service's closing frame follows its "before" error frame
    DWORD readEnd;  // after the frames; 0: the read stays pending
    S sendKind;
    DWORD sendError;
    R reason;
    const wchar_t* says;  // part of the loss's message
    bool dispatched;  // the "before" frame, before the loss
  } rows[] = {
      {"a pending write the pipe never takes",
       {WriteEnd::kNever}, false, 0,
       S::kTimeout, 0, R::kWriteFailed, L"a send timed out", false},
      {"a pending write that fails on its own side",
       {WriteEnd::kPending, 1, ERROR_INVALID_HANDLE}, false, 0,
       S::kServiceLost, ERROR_INVALID_HANDLE, R::kWriteFailed, L"send failed with error 6", false},
      {"a pending write that meets a broken pipe, a closing frame still to read",
       {WriteEnd::kPending, 1, ERROR_BROKEN_PIPE}, true, ERROR_BROKEN_PIPE,
       S::kServiceLost, ERROR_BROKEN_PIPE, R::kServiceClosed, L"in order: bye", true},
      {"a pending write that meets a closing pipe, a closing frame still to read",
       {WriteEnd::kPending, 0, ERROR_NO_DATA}, true, ERROR_BROKEN_PIPE,
       S::kServiceLost, ERROR_NO_DATA, R::kServiceClosed, L"in order: bye", true},
      {"a pending write that meets a broken pipe, no closing frame",
       {WriteEnd::kPending, 1, ERROR_BROKEN_PIPE}, false, ERROR_BROKEN_PIPE,
       S::kServiceLost, ERROR_BROKEN_PIPE, R::kPipeBroken, L"the pipe broke (error 109)", true},
      {"a pending write that meets a closing pipe, the read never shows the break",
       {WriteEnd::kPending, 1, ERROR_NO_DATA}, false, 0,
       S::kServiceLost, ERROR_NO_DATA, R::kPipeBroken, L"a send failed with error 232", true},
      {"a write that meets a closing pipe at once, the read never shows the break",
       {WriteEnd::kFailsAtOnce, 0, ERROR_NO_DATA}, false, 0,
       S::kServiceLost, ERROR_NO_DATA, R::kPipeBroken, L"a send failed with error 232", true},
      {"a write that meets a broken pipe at once, a closing frame, the read never shows the break",
       {WriteEnd::kFailsAtOnce, 0, ERROR_BROKEN_PIPE}, true, 0,
       S::kServiceLost, ERROR_BROKEN_PIPE, R::kServiceClosed, L"in order: bye", true},
  };
  // clang-format on
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE("row " + std::to_string(i) + ": " + row.name);
    Bytes all = ErrorFrame(u"before");
    if (row.closing) {
      const Bytes closing = ClosingFrame(u"bye");
      all.insert(all.end(), closing.begin(), closing.end());
    }
    ScriptedConnection c(Cut(all, {5}), row.readEnd, row.write);
    const flashclient::Error sent = c.SendCommand();
    EXPECT_EQ(sent.kind, row.sendKind) << Narrow(sent.message);
    EXPECT_EQ(sent.win32, row.sendError);
    EXPECT_EQ(c.pipe->writeCancelled, row.write.end == WriteEnd::kNever);
    EXPECT_TRUE(c.connection->lost());
    // Nothing more goes out, whatever the loss turns out to be.
    EXPECT_EQ(c.SendCommand().kind, ErrorKind::kServiceLost);
    EXPECT_EQ(c.pipe->writes, 1);

    c.PollUntilLost();
    ASSERT_EQ(c.lost.size(), 1u);
    EXPECT_EQ(c.lost[0].reason, row.reason) << Narrow(c.lost[0].message);
    EXPECT_NE(c.lost[0].message.find(row.says), std::wstring::npos) << Narrow(c.lost[0].message);
    EXPECT_EQ(c.errors, row.dispatched ? Texts({L"before"}) : Texts({}));
    EXPECT_TRUE(c.connection->ended());
    // Reported once.
    c.connection->Poll(0ms, c.on);
    EXPECT_EQ(c.lost.size(), 1u);
  }
}

}  // namespace
}  // namespace channel_test
