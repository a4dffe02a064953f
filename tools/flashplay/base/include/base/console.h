// Everything flashplay prints while a capture or a script runs goes through one writer with a
// thread of its own: the thread that takes pictures and reads the channel only queues a line,
// and never waits for a terminal or a slow reader. Under Wine a console write costs about a
// kilobyte of escapes; a reader of a pipe may stop reading at any time.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>

namespace flashplay {

// What a capture publishes for its status line: the capture's thread stores, the writer's
// thread loads. Each figure is read on its own; a line may mix figures a sample apart.
struct StatusFigures {
  std::atomic<int> frames{0};  // taken
  std::atomic<int> repeated{0}, late{0};
  std::atomic<std::uint32_t> dropped{0};   // repaints no frame shows
  std::atomic<std::uint32_t> skipped{0};   // published again before the tool took them
  std::atomic<std::uint32_t> queued{0};    // frames the outputs have not written yet
  std::atomic<std::int32_t> coveredMs{0};  // of the movie
  std::atomic<std::int32_t> elapsedMs{0};  // since the movie's first repaint
  // Fixed before the line is shown.
  std::optional<int> totalFrames;  // --frames, or --seconds at --fps
  std::optional<double> totalSeconds;
  bool fixedRate = false;
};

class Console {
 public:
  enum class Stream { kOut, kErr };
  // At most this much text waits for its reader before a capture ends as having fallen
  // behind (FLASHPLAY_TEST_CONSOLE_QUEUE_BYTES changes it for the tests).
  static constexpr std::size_t kQueueBytes = 1 << 20;

  // Standard output and standard error as the process has them.
  Console();
  // Writes everything queued, however long its readers take, then ends the thread.
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Whole lines for a stream, queued in order with everything else written.
  void Write(Stream stream, std::string text);
  std::ostream& out() { return m_outStream; }
  std::ostream& err() { return m_errStream; }

  // Draws `figures` as a status line on standard error from now on: on a terminal redrawn in
  // place a few times a second, elsewhere a plain line every few seconds.
  void ShowStatus(std::shared_ptr<const StatusFigures> figures);
  // Stops the status line after a last redraw with the figures as they are now (on a
  // terminal), so that what follows starts a line of its own.
  void EndStatus();

  // Text has waited for a reader beyond the bound: which stream's, or empty.
  std::optional<Stream> overflowed() const;
  std::size_t queueBound() const { return m_bound; }
  // Waits until everything queued so far is written.
  void Flush();
  // The same for at most `timeout`; false when it was not all written by then.
  bool FlushFor(std::chrono::milliseconds timeout);

 private:
  // A line buffer in front of the queue: whole lines go to it as they end, and on flush.
  class LineBuffer : public std::streambuf {
   public:
    LineBuffer(Console& console, Stream stream) : m_console(console), m_stream(stream) {}

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

   private:
    Console& m_console;
    const Stream m_stream;
    std::string m_pending;
  };
  struct Item {
    enum Kind { kText, kStatusStart, kStatusEnd } kind = kText;
    Stream stream = Stream::kErr;
    std::string text;
    std::shared_ptr<const StatusFigures> figures;
  };

  void Run();
  void Push(Item item);
  std::string StatusText(const StatusFigures& f, bool terminal) const;
  // One write of everything in `text` to the stream, retried until it is all written; a
  // stream that fails (its reader gone) is written no more.
  void WriteOut(Stream stream, const std::string& text);

  HANDLE m_out, m_err;
  const bool m_errTerminal, m_outTerminal;
  std::size_t m_bound = kQueueBytes;
  DWORD m_outStallMs = 0;
  std::size_t m_columns = 0;  // of the console standard error is, 0: not known  //
                              // FLASHPLAY_TEST_STDOUT_STALL_MS: a reader that stops that long

  mutable std::mutex m_lock;  // guards everything down to m_flushed
  std::condition_variable m_changed;
  std::deque<Item> m_items;
  std::size_t m_queuedBytes[2] = {0, 0};
  std::optional<Stream> m_overflowed;
  bool m_stopping = false;
  std::uint64_t m_pushed = 0, m_written = 0;

  // The writer's thread's own.
  std::shared_ptr<const StatusFigures> m_figures;
  std::size_t m_drawnWidth = 0;  // of the status line on the terminal, 0: none drawn
  bool m_broken[2] = {false, false};
  bool m_outStalled = false;

  LineBuffer m_outBuffer{*this, Stream::kOut}, m_errBuffer{*this, Stream::kErr};
  std::ostream m_outStream{&m_outBuffer}, m_errStream{&m_errBuffer};
  std::thread m_thread;  // last: started once everything above is ready
};

}  // namespace flashplay
