/*
 * Sends everything printed to standard output and standard error through one queue and one writer
 * thread, so a slow reader holds up that thread and not the caller. Write, ShowStatus and
 * EndStatus push items under m_lock. Run swaps the whole queue out, writes with the lock released,
 * then takes the lock again to settle the byte counts and the count of items written. Flush and
 * FlushFor wait for that count to reach the number pushed when they were called. LineBuffer turns
 * stream output into whole lines, and a sync pushes an unfinished one too.
 */
#include "base/console.h"

#include <io.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace flashplay {
namespace {

using Clock = std::chrono::steady_clock;

// An unset or empty variable gives 0, which both callers take as "not set".
DWORD TestVariable(const wchar_t* name) {
  wchar_t text[16] = L"";
  if (!GetEnvironmentVariableW(name, text, 16)) return 0;
  return static_cast<DWORD>(std::wcstoul(text, nullptr, 10));
}

}  // namespace

Console::Console()
    : m_out(GetStdHandle(STD_OUTPUT_HANDLE)),
      m_err(GetStdHandle(STD_ERROR_HANDLE)),
      m_errTerminal(_isatty(_fileno(stderr)) != 0),
      m_outTerminal(_isatty(_fileno(stdout)) != 0) {
  if (const DWORD bound = TestVariable(L"FLASHPLAY_TEST_CONSOLE_QUEUE_BYTES")) m_bound = bound;
  m_outStallMs = TestVariable(L"FLASHPLAY_TEST_STDOUT_STALL_MS");
  CONSOLE_SCREEN_BUFFER_INFO info;
  // Without a usable width m_columns keeps its initial value; StatusText takes zero there as no
  // limit.
  if (m_errTerminal && GetConsoleScreenBufferInfo(m_err, &info) && info.dwSize.X > 1)
    m_columns = static_cast<std::size_t>(info.dwSize.X);
  // Started last, because Run and what it calls read the handles, terminal flags, width and stall
  // time without the lock.
  m_thread = std::thread([this] { Run(); });
}

Console::~Console() {
  // An unfinished last line has to be in the queue before m_stopping is set: Run leaves its loop
  // once it is stopping and finds the queue empty.
  m_outStream.flush();
  m_errStream.flush();
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_stopping = true;
  }
  m_changed.notify_all();
  m_thread.join();
}

void Console::Write(Stream stream, std::string text) {
  if (text.empty()) return;
  Item item;
  item.stream = stream;
  item.text = std::move(text);
  Push(std::move(item));
}

void Console::ShowStatus(std::shared_ptr<const StatusFigures> figures) {
  Item item;
  item.kind = Item::kStatusStart;
  item.figures = std::move(figures);
  Push(std::move(item));
}

void Console::EndStatus() {
  Item item;
  item.kind = Item::kStatusEnd;
  Push(std::move(item));
}

// Counts bytes for text items only, but counts every item in m_pushed, so a flush also waits for
// status changes.
void Console::Push(Item item) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (item.kind == Item::kText) {
      std::size_t& queued = m_queuedBytes[static_cast<int>(item.stream)];
      queued += item.text.size();
      // Kept all the same: what was printed is never lost, and the run ends soon after.
      if (queued > m_bound && !m_overflowed) m_overflowed = item.stream;
    }
    m_items.push_back(std::move(item));
    ++m_pushed;
  }
  m_changed.notify_all();
}

std::optional<Console::Stream> Console::overflowed() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_overflowed;
}

void Console::Flush() {
  m_outStream.flush();
  m_errStream.flush();
  std::unique_lock<std::mutex> hold(m_lock);
  // Taken after the streams were flushed, so their unfinished lines count. Items that other
  // threads push later do not lengthen the wait.
  const std::uint64_t target = m_pushed;
  m_changed.wait(hold, [&] { return m_written >= target; });
}

// Returns false when the time runs out first; the items stay queued and the writer goes on with
// them.
bool Console::FlushFor(std::chrono::milliseconds timeout) {
  m_outStream.flush();
  m_errStream.flush();
  std::unique_lock<std::mutex> hold(m_lock);
  const std::uint64_t target = m_pushed;
  return m_changed.wait_for(hold, timeout, [&] { return m_written >= target; });
}

// The figures are loaded one by one while the run may go on changing them, so a line can mix
// neighbouring moments. Example: 120 frames, 4000 ms elapsed and 5000 ms covered give 30.0 fps and
// a speed of 1.25x. With no time elapsed both rates are 0 instead of a division by zero.
std::string Console::StatusText(const StatusFigures& f, bool terminal) const {
  const int frames = f.frames.load();
  const double elapsed = f.elapsedMs.load() / 1000.0;
  const double covered = f.coveredMs.load() / 1000.0;
  const double fps = elapsed > 0 ? frames / elapsed : 0;
  const double speed = elapsed > 0 ? covered / elapsed : 0;
  char total[32] = "";
  if (f.totalFrames) std::snprintf(total, sizeof total, "/%d", *f.totalFrames);
  char length[32] = "";
  if (f.totalSeconds) std::snprintf(length, sizeof length, "/%.2f", *f.totalSeconds);
  char line[320];
  if (terminal) {
    auto draw = [&](const char* ofLength) {
      std::snprintf(line, sizeof line,
                    "frame=%5d%s fps=%5.1f dup=%d drop=%u late=%d skip=%u time=%.2f%ss "
                    "speed=%.2fx queue=%u",
                    frames, total, fps, f.repeated.load(), unsigned(f.dropped.load()),
                    f.late.load(), unsigned(f.skipped.load()), covered, ofLength, speed,
                    unsigned(f.queued.load()));
    };
    draw(length);
    // A line wider than the console wraps, and \r then redraws only its last row: the total
    // length goes first when the frames' total shows it, then the end of the line.
    if (m_columns && std::strlen(line) >= m_columns && f.totalFrames) draw("");
    // On 80 columns this keeps 79 characters; filling the last cell could wrap the line.
    if (m_columns && std::strlen(line) >= m_columns) line[m_columns - 1] = '\0';
  } else {
    std::snprintf(line, sizeof line,
                  "flashplay: frame %d%s, %.1f fps, %d repeated, %u dropped, %d late, %u skipped, "
                  "%u waiting for the outputs, %.2f%s s of the movie in %.2f s (%.2fx real "
                  "time)\n",
                  frames, total, fps, f.repeated.load(), unsigned(f.dropped.load()), f.late.load(),
                  unsigned(f.skipped.load()), unsigned(f.queued.load()), covered, length, elapsed,
                  speed);
  }
  return line;
}

// Run calls this with m_lock released, so a blocked write does not block callers. After a failure
// the stream is marked broken and its later text is dropped, yet still counted as written, so
// flushes end.
void Console::WriteOut(Stream stream, const std::string& text) {
  const int index = static_cast<int>(stream);
  if (text.empty() || m_broken[index]) return;
  if (stream == Stream::kOut && m_outStallMs && !m_outStalled) {
    m_outStalled = true;
    Sleep(m_outStallMs);
  }
  const HANDLE handle = stream == Stream::kOut ? m_out : m_err;
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD written = 0;
    // A write may take less than the piece offered; the loop goes on from where it stopped.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1 << 20));
    if (!handle || handle == INVALID_HANDLE_VALUE ||
        !WriteFile(handle, text.data() + done, chunk, &written, nullptr) || written == 0) {
      m_broken[index] = true;  // its reader has gone: nobody is left to tell
      return;
    }
    done += written;
  }
}

void Console::Run() {
  const auto every = m_errTerminal ? std::chrono::milliseconds(250) : std::chrono::seconds(5);
  auto nextStatus = Clock::time_point::max();
  std::unique_lock<std::mutex> hold(m_lock);
  for (;;) {
    const auto due = [&] { return !m_items.empty() || m_stopping; };
    // The maximum time point stands for "no status shown": the wait then has no deadline.
    if (nextStatus == Clock::time_point::max())
      m_changed.wait(hold, due);
    else
      m_changed.wait_until(hold, nextStatus, due);
    std::deque<Item> items;
    items.swap(m_items);
    const bool stopping = m_stopping;
    hold.unlock();

    // Standard error's text is gathered and written at once: on a terminal a line printed
    // while the status line shows first erases it, and the status line is drawn again after.
    std::string err;
    // Subtracted from m_queuedBytes after the writing, so text still on its way out counts towards
    // the bound.
    std::size_t written[2] = {0, 0};
    // Blanks the drawn status line and returns to the line's start. m_drawnWidth is the number of
    // cells it covers, 0 when none is on screen.
    auto erase = [&] {
      if (!m_drawnWidth) return;
      err += '\r';
      err.append(m_drawnWidth, ' ');
      err += '\r';
      m_drawnWidth = 0;
    };
    for (Item& item : items) {
      switch (item.kind) {
        case Item::kText:
          written[static_cast<int>(item.stream)] += item.text.size();
          if (item.stream == Stream::kErr) {
            erase();
            err += item.text;
          } else {
            // Both streams may share one terminal, so the status line is cleared for standard
            // output's text too. The gathered err goes out first to keep the order in which the
            // items were pushed.
            if (m_outTerminal) erase();
            WriteOut(Stream::kErr, err);
            err.clear();
            WriteOut(Stream::kOut, item.text);
          }
          break;
        case Item::kStatusStart:
          m_figures = item.figures;
          nextStatus = Clock::now() + every;
          break;
        case Item::kStatusEnd:
          // The last redraw shows the final counts; elsewhere the summary that follows does.
          if (m_figures && m_errTerminal) {
            erase();
            // m_drawnWidth is 0 after the erase, so this last line stays on screen and later text
            // follows below it.
            err += "\r" + StatusText(*m_figures, true) + "\n";
          }
          m_figures = nullptr;
          nextStatus = Clock::time_point::max();
          break;
      }
    }
    const auto now = Clock::now();
    // Only when due, so that a stream of lines cannot make it redraw more often.
    if (m_figures && now >= nextStatus) {
      if (m_errTerminal) {
        const std::string line = StatusText(*m_figures, true);
        // Over what it replaces, without erasing first: one write, no flicker.
        const std::size_t width = std::max(line.size(), m_drawnWidth);
        err += "\r" + line;
        err.append(width - line.size(), ' ');
        m_drawnWidth = width;
      } else {
        err += StatusText(*m_figures, false);
      }
      nextStatus = now + every;
    }
    WriteOut(Stream::kErr, err);

    hold.lock();
    m_queuedBytes[0] -= written[0];
    m_queuedBytes[1] -= written[1];
    // Counts items, like m_pushed, and wakes the flushes that wait for them.
    m_written += items.size();
    if (!items.empty()) m_changed.notify_all();
    // Items pushed during the last write get another round before the thread ends.
    if (stopping && m_items.empty()) break;
  }
  hold.unlock();
  // A status line still showing gets a line end, so whatever prints next starts on its own row.
  if (m_drawnWidth) WriteOut(Stream::kErr, "\n");
}

Console::LineBuffer::int_type Console::LineBuffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
}

// Queues up to the last newline and keeps the rest: "ab\ncd" queues "ab\n" and leaves "cd"
// pending.
std::streamsize Console::LineBuffer::xsputn(const char* s, std::streamsize n) {
  m_pending.append(s, static_cast<std::size_t>(n));
  const std::size_t end = m_pending.rfind('\n');
  if (end != std::string::npos) {
    m_console.Write(m_stream, m_pending.substr(0, end + 1));
    m_pending.erase(0, end + 1);
  }
  return n;
}

int Console::LineBuffer::sync() {
  if (!m_pending.empty()) m_console.Write(m_stream, std::move(m_pending));
  // A moved-from string has unspecified contents, so it is emptied explicitly.
  m_pending.clear();
  return 0;
}

}  // namespace flashplay
