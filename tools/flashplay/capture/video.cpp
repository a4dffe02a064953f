#include "capture/video.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "image/png.h"
#include "recycler.h"

namespace flashplay {
namespace {

std::wstring ParentOf(const std::wstring& path) {
  auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? L"." : path.substr(0, slash);
}

bool Fits(const Image& frame, const CaptureFormat& format) {
  return frame.width == format.width && frame.height == format.height &&
         frame.rgba.size() == static_cast<std::size_t>(frame.width) * frame.height * 4;
}

common::Status CheckFrame(const Image& frame, const CaptureFormat& format, int index) {
  if (Fits(frame, format)) return {};
  return common::Status::Failure("frame " + std::to_string(index) + " is " +
                                 std::to_string(frame.width) + "x" + std::to_string(frame.height) +
                                 ", not the capture's " + std::to_string(format.width) + "x" +
                                 std::to_string(format.height) + ": a video keeps one size");
}

common::Status CheckFormat(const CaptureFormat& format) {
  if (format.width <= 0 || format.height <= 0) {
    return common::Status::Failure("a video needs a size, not " + std::to_string(format.width) +
                                   "x" + std::to_string(format.height));
  }
  if (format.fps && !(*format.fps > 0 && std::isfinite(*format.fps)))
    return common::Status::Failure("a video needs a positive frame rate");
  return {};
}

// Writes to a handle in large pieces, checking every write: a pipe whose reader has gone
// fails the write (Windows has no SIGPIPE), which ends the capture with a message.
class Writer {
 public:
  explicit Writer(std::size_t bufferSize) { m_buffer.reserve(bufferSize); }
  void Attach(HANDLE handle, std::string name) {
    m_handle = handle;
    m_name = std::move(name);
    m_buffer.clear();
    m_written = 0;
  }
  HANDLE handle() const { return m_handle; }
  std::uint64_t written() const { return m_written + m_buffer.size(); }

  common::Status Write(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (m_buffer.size() + size <= m_buffer.capacity()) {
      m_buffer.insert(m_buffer.end(), bytes, bytes + size);
      return {};
    }
    if (common::Status failed = Flush()) return failed;
    if (size < m_buffer.capacity()) {
      m_buffer.insert(m_buffer.end(), bytes, bytes + size);
      return {};
    }
    return WriteThrough(bytes, size);
  }
  common::Status Flush() {
    if (m_buffer.empty()) return {};
    common::Status written = WriteThrough(m_buffer.data(), m_buffer.size());
    m_buffer.clear();
    return written;
  }

 private:
  common::Status WriteThrough(const std::uint8_t* data, std::size_t size) {
    const DWORD code = WriteAll(m_handle, data, size, &m_written);
    if (code == 0) return {};
    // Windows says ERROR_NO_DATA; Wine, on a Unix pipe, ERROR_PIPE_NOT_CONNECTED.
    if (code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED) {
      return common::Status::Failure("cannot write to " + m_name + ": the reader closed it after " +
                                         std::to_string(m_written) + " bytes",
                                     code);
    }
    return common::Status::Failure("cannot write to " + m_name + ": " + SystemMessage(code), code);
  }

  HANDLE m_handle = INVALID_HANDLE_VALUE;
  std::string m_name;
  std::vector<std::uint8_t> m_buffer;  // capacity fixed at construction
  std::uint64_t m_written = 0;         // bytes that reached the handle
};

// A file written under a temporary name beside its own and renamed over it at the end, so
// that a capture that fails leaves an older file of that name as it was. An older file is
// set aside when the new one takes its name, and put back if the capture fails after all
// (another output may fail after this one was done); it goes when this one does.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() {
    Remove();
    if (!m_previous.empty()) DeleteFileW(m_previous.c_str());
  }

  // Creates the file under its temporary name; `handle()` is then where its bytes go. A
  // device or a pipe (NUL, Z:\dev\null, a FIFO) is written directly: there is no file to
  // replace, nor one to make beside it.
  common::Status Create(const std::wstring& path) {
    Remove();
    m_committed.clear();
    m_direct = false;
    const std::string name = Narrow(path);
    if (path.empty()) return common::Status::Failure("no file name given");
    if (HANDLE device = OpenDevice(path); device != INVALID_HANDLE_VALUE) {
      m_path = path;
      m_file = device;
      m_direct = true;
      return {};
    }
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
      return common::Status::Failure("cannot create " + name + ": it is a folder");
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
      return common::Status::Failure("cannot replace " + name + ": it is read-only");
    std::wstring partial = path + L".partial";
    // A new file rather than one truncated: on Linux's ext4 a file truncated on opening is
    // flushed when it is closed (so that a replaced file is never left empty), which for a
    // raw capture is gigabytes written out while the capture waits to end.
    DeleteFileW(partial.c_str());
    HANDLE file = CreateFileW(partial.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      if (code == ERROR_PATH_NOT_FOUND) {
        return common::Status::Failure(
            "cannot create " + name + ": there is no folder " + Narrow(ParentOf(path)), code);
      }
      return common::Status::Failure("cannot create " + name + ": " + SystemMessage(code), code);
    }
    m_path = path;
    m_partial = partial;
    m_file = file;
    return {};
  }
  HANDLE handle() const { return m_file; }
  // Whether the bytes go straight to a device or a pipe.
  bool direct() const { return m_direct; }

  // Closes the file and gives it its own name, an older file of that name set aside.
  common::Status Commit() {
    if (m_file == INVALID_HANDLE_VALUE)
      return common::Status::Failure(Narrow(m_path) + " is not open");
    if (m_direct) {
      const bool closed = CloseHandle(m_file);
      m_file = INVALID_HANDLE_VALUE;
      if (!closed) return LastErrorFailure("cannot write " + Narrow(m_path));
      return {};
    }
    bool closed = CloseHandle(m_file);
    m_file = INVALID_HANDLE_VALUE;
    const std::wstring previous = m_path + L".previous";
    bool setAside = false;
    if (closed && GetFileAttributesW(m_path.c_str()) != INVALID_FILE_ATTRIBUTES) {
      setAside = MoveFileExW(m_path.c_str(), previous.c_str(), MOVEFILE_REPLACE_EXISTING);
      closed = setAside;
    }
    if (!closed || !MoveFileExW(m_partial.c_str(), m_path.c_str(), 0)) {
      common::Status failed = LastErrorFailure("cannot write " + Narrow(m_path));
      if (setAside) MoveFileExW(previous.c_str(), m_path.c_str(), 0);
      DeleteFileW(m_partial.c_str());
      m_partial.clear();
      return failed;
    }
    m_partial.clear();
    m_committed = m_path;
    if (setAside) m_previous = previous;
    return {};
  }

  // Removes the file under its temporary name, or the one committed, and puts back the file
  // it replaced.
  void Discard() {
    Remove();
    if (!m_committed.empty()) DeleteFileW(m_committed.c_str());
    if (!m_previous.empty()) MoveFileExW(m_previous.c_str(), m_committed.c_str(), 0);
    m_committed.clear();
    m_previous.clear();
  }

  // Removes the file under its temporary name; one committed stays.
  void Remove() {
    if (m_file != INVALID_HANDLE_VALUE) CloseHandle(m_file);
    m_file = INVALID_HANDLE_VALUE;
    if (!m_partial.empty()) DeleteFileW(m_partial.c_str());
    m_partial.clear();
  }

 private:
  // `path` opened for writing when it is a device or a pipe, or INVALID_HANDLE_VALUE (when it
  // is a file, a folder or nothing yet).
  static HANDLE OpenDevice(const std::wstring& path) {
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return handle;
    const DWORD type = GetFileType(handle);
    if (type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE) return handle;
    CloseHandle(handle);
    return INVALID_HANDLE_VALUE;
  }

  std::wstring m_path, m_partial;
  bool m_direct = false;  // m_file is a device or a pipe, written directly
  std::wstring m_committed;  // written in full under its own name
  std::wstring m_previous;   // the older file it replaced, set aside until this one goes
  HANDLE m_file = INVALID_HANDLE_VALUE;
};

// What the two video sinks share: the file under a temporary name, the buffered writer to it,
// and one way of failing: a failure abandons the output, so that a sink that reported one has
// left nothing behind.
class VideoSink : public FrameSink {
 public:
  explicit VideoSink(std::wstring path) : m_path(std::move(path)), m_out(1 << 20) {}

  void Abandon() override {
    m_file.Discard();
    m_open = false;
    Abandoned();
  }

 protected:
  // Checks the format and makes the file (when `path` is one), ready for the first bytes.
  common::Status Open(const CaptureFormat& format) {
    m_open = false;
    if (common::Status failed = CheckFormat(format)) return failed;
    m_format = format;
    if (common::Status failed = m_file.Create(m_path)) return failed;
    m_out.Attach(m_file.handle(), Narrow(m_path));
    if (m_file.direct()) {
      // A device that takes no bytes (a full one) says so with a write of none: before the
      // capture, not after it.
      DWORD done = 0;
      if (!WriteFile(m_file.handle(), "", 0, &done, nullptr)) {
        common::Status failed = LastErrorFailure("cannot write to " + Narrow(m_path));
        m_file.Discard();
        return failed;
      }
    }
    m_open = true;
    return {};
  }
  // Abandons the output and hands the failure on.
  common::Status Failed(common::Status why) {
    Abandon();
    return why;
  }
  // Whether the output takes this frame: it is open and the frame has the capture's size.
  common::Status Takes(const Image& frame, int index) {
    if (!m_open) return NotOpen();
    if (common::Status failed = CheckFrame(frame, m_format, index)) return Failed(failed);
    return {};
  }
  common::Status NotOpen() const {
    return common::Status::Failure(Describe() + " is not being written (it failed or ended)");
  }
  // What a sink holds besides the file, let go when the output is abandoned.
  virtual void Abandoned() {}

  const std::wstring m_path;
  OutputFile m_file;
  Writer m_out;
  CaptureFormat m_format;
  bool m_open = false;  // between a Begin that succeeded and the end
};

// --- Animated PNG ---------------------------------------------------------------------------

void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void PutU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

struct Delay {
  std::uint16_t num = 1, den = 1;
};

// The closest fraction with both terms in 16 bits (the continued fraction's last convergent
// that fits), never zero.
Delay DelayOf(double seconds) {
  constexpr double kMax = 65535;
  if (!(seconds >= 1 / kMax)) return {1, 65535};
  if (seconds >= kMax) return {65535, 1};
  // In doubles: a term can be far beyond what a 32-bit long holds before it is refused.
  double p0 = 0, q0 = 1, p1 = 1, q1 = 0;
  double x = seconds;
  for (int i = 0; i < 64; ++i) {
    double a = std::floor(x);
    double p2 = a * p1 + p0, q2 = a * q1 + q0;
    if (p2 > kMax || q2 > kMax) break;
    p0 = p1, q0 = q1, p1 = p2, q1 = q2;
    double rest = x - a;
    if (rest < 1e-9) break;
    x = 1 / rest;
  }
  if (p1 == 0) return {1, 65535};
  return {static_cast<std::uint16_t>(p1), static_cast<std::uint16_t>(q1)};
}

// Frame `index` of a capture at `fps`. ffmpeg counts an animated PNG's time in ticks of
// 1/100000 s and rounds each delay to them: 1/30 s a frame reads as 3333 ticks, a rate of
// 100000/3333, and a long capture drifts. So each delay is the difference of two frames'
// ideal times in those ticks (3333, 3334, 3333, ... for 30), as the closest 16-bit fraction
// (1000/30003, 1667/50000): ffmpeg then reads the rate itself, and every frame still starts
// within nanoseconds of i / fps. A rate whose frames are whole ticks (25, 50) stays 1/N.
Delay DelayOfRate(double fps, int index) {
  constexpr double kTicks = 100000;
  const double ticks =
      std::llround((index + 1) * kTicks / fps) - std::llround(index * kTicks / fps);
  // Beyond a frame a tick: as short as can be.
  if (ticks < 1) return DelayOf(1 / fps);
  return DelayOf(ticks / kTicks);
}

// A frame shown from one repaint to the next: to the millisecond, at least one. Both times
// are rounded, not their difference, so that the rounding does not add up over a capture
// (repaints 16.67 ms apart show 17, 17, 16 ms, not 17 ms each).
Delay DelayBetween(double from, double to) {
  double ms = std::max(1.0, std::round(to * 1000) - std::round(from * 1000));
  return DelayOf(ms / 1000);
}

// One frame's filtered rows, compressed: what its IDAT or fdAT chunks carry.
struct CompressedFrame : Prepared {
  std::vector<std::uint8_t> data;
  std::size_t bytes() const override { return data.capacity(); }
};

class AnimatedPngSink : public VideoSink {
 public:
  using VideoSink::VideoSink;

  common::Status Begin(const CaptureFormat& format) override {
    if (common::Status failed = Open(format)) return failed;
    if (m_file.direct() && GetFileType(m_file.handle()) == FILE_TYPE_PIPE) {
      return Failed(common::Status::Failure(
          "cannot write the animated PNG " + Narrow(m_path) +
          " to a pipe: its frame count goes near its start once it ends (give a file)"));
    }
    m_frames = 0;
    m_sequence = 0;
    m_pending = false;

    static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> header;
    PutU32(header, static_cast<std::uint32_t>(format.width));
    PutU32(header, static_cast<std::uint32_t>(format.height));
    header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, filtered, progressive
    // The frame count is not known yet: Finish writes it here.
    std::vector<std::uint8_t> control;
    PutU32(control, 0);
    PutU32(control, 0);  // plays: forever
    common::Status written = m_out.Write(kSignature, sizeof kSignature);
    if (written.ok()) written = WriteChunk("IHDR", header.data(), header.size());
    m_controlOffset = m_out.written();
    if (written.ok()) written = WriteChunk("acTL", control.data(), control.size());
    // Straight to a device: whether it takes bytes is known now, before the capture.
    if (written.ok() && m_file.direct()) written = m_out.Flush();
    if (written) return Failed(written);  // abandoned: not open
    return {};
  }

  common::Status Prepare(const Image& frame, int index,
                         std::shared_ptr<const Prepared>* prepared) const override {
    prepared->reset();
    if (!Fits(frame, m_format)) return {};  // Write refuses it, and abandons the file
    auto compressed = std::make_shared<CompressedFrame>();
    if (!CompressPngImage(frame, &compressed->data))
      return common::Status::Failure("cannot compress a frame (zlib)");
    *prepared = std::move(compressed);
    return {};
  }

  common::Status Write(const Image& frame, int index, double atSeconds,
                       const std::shared_ptr<const Prepared>& prepared) override {
    if (common::Status refused = Takes(frame, index)) return refused;
    // Without a rate a frame's delay is known when the next one comes: the one before goes
    // out now, and only this one is held (compressed).
    if (m_pending) {
      if (common::Status failed = WritePending(DelayBetween(m_pendingAt, atSeconds)))
        return Failed(failed);
    }
    m_compressed = std::static_pointer_cast<const CompressedFrame>(prepared);
    m_pendingAt = atSeconds;
    m_pending = true;
    if (m_format.fps) {
      if (common::Status failed = WritePending(DelayOfRate(*m_format.fps, m_frames)))
        return Failed(failed);
    }
    return {};
  }

  common::Status Finish(double endSeconds) override {
    if (!m_open) return NotOpen();
    common::Status written;
    if (m_pending) written = WritePending(DelayBetween(m_pendingAt, endSeconds));
    if (written.ok() && m_frames == 0)
      written = common::Status::Failure("no frame to write to " + Narrow(m_path));
    if (written.ok()) written = WriteChunk("IEND", nullptr, 0);
    if (written.ok()) written = m_out.Flush();
    if (written) return Failed(written);
    // The frame count into acTL, and its CRC again.
    std::vector<std::uint8_t> control;
    control.insert(control.end(), {'a', 'c', 'T', 'L'});
    PutU32(control, static_cast<std::uint32_t>(m_frames));
    PutU32(control, 0);
    std::vector<std::uint8_t> patch(control.begin() + 4, control.end());
    PutU32(patch, static_cast<std::uint32_t>(crc32(0, control.data(), control.size())));
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(m_controlOffset + 8);
    DWORD done = 0;
    if (!SetFilePointerEx(m_out.handle(), at, nullptr, FILE_BEGIN) ||
        !WriteFile(m_out.handle(), patch.data(), static_cast<DWORD>(patch.size()), &done,
                   nullptr) ||
        done != patch.size()) {
      return Failed(LastErrorFailure("cannot write to " + Narrow(m_path)));
    }
    if (common::Status failed = m_file.Commit()) return Failed(failed);
    m_open = false;
    m_compressed.reset();
    return {};
  }

  std::string Describe() const override { return "the animated PNG " + Narrow(m_path); }

 private:
  void Abandoned() override {
    m_pending = false;
    m_compressed.reset();
  }

  common::Status WriteChunk(const char type[4], const std::uint8_t* data, std::size_t size) {
    return WriteChunk(type, nullptr, 0, data, size);
  }
  // A chunk whose data is `head` then `data` (fdAT puts its sequence number before the
  // pixels, which need not be copied for that).
  common::Status WriteChunk(const char type[4], const std::uint8_t* head, std::size_t headSize,
                            const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> start;
    PutU32(start, static_cast<std::uint32_t>(headSize + size));
    start.insert(start.end(), type, type + 4);
    start.insert(start.end(), head, head + headSize);
    uLong crc = crc32(0, start.data() + 4, static_cast<uInt>(start.size() - 4));
    if (size) crc = crc32(crc, data, static_cast<uInt>(size));
    std::vector<std::uint8_t> end;
    PutU32(end, static_cast<std::uint32_t>(crc));
    common::Status written = m_out.Write(start.data(), start.size());
    if (written.ok() && size) written = m_out.Write(data, size);
    if (written.ok()) written = m_out.Write(end.data(), end.size());
    return written;
  }

  common::Status WritePending(Delay delay) {
    std::vector<std::uint8_t> control;
    PutU32(control, m_sequence++);
    PutU32(control, static_cast<std::uint32_t>(m_format.width));
    PutU32(control, static_cast<std::uint32_t>(m_format.height));
    PutU32(control, 0);  // x offset
    PutU32(control, 0);  // y offset
    PutU16(control, delay.num);
    PutU16(control, delay.den);
    // Every frame is whole: it replaces the canvas (blend "source"), so that transparent
    // pixels stay transparent rather than showing the frame before.
    control.push_back(0);  // dispose: none
    control.push_back(0);  // blend: source
    if (common::Status failed = WriteChunk("fcTL", control.data(), control.size())) return failed;
    // The data in chunks of 1 MiB, as encoders usually split it, so that no reader needs
    // to hold a whole frame's data as one chunk.
    constexpr std::size_t kChunk = 1 << 20;
    const std::vector<std::uint8_t>& data = m_compressed->data;
    for (std::size_t at = 0; at < data.size(); at += kChunk) {
      std::size_t size = std::min(kChunk, data.size() - at);
      common::Status written;
      if (m_frames == 0) {
        // The first frame is also the default image that readers without animation show.
        written = WriteChunk("IDAT", data.data() + at, size);
      } else {
        std::vector<std::uint8_t> sequence;
        PutU32(sequence, m_sequence++);
        written = WriteChunk("fdAT", sequence.data(), sequence.size(), data.data() + at, size);
      }
      if (written) return written;
    }
    ++m_frames;
    m_pending = false;
    return {};
  }

  std::uint64_t m_controlOffset = 0;  // where acTL starts
  int m_frames = 0;                   // written
  std::uint32_t m_sequence = 0;       // of fcTL and fdAT chunks
  bool m_pending = false;             // m_compressed holds a frame not written yet
  double m_pendingAt = 0;
  std::shared_ptr<const CompressedFrame> m_compressed;
};

// --- Raw BGRA -------------------------------------------------------------------------------

// A frame as the raw stream carries it.
struct BgraFrame : Prepared {
  explicit BgraFrame(std::shared_ptr<std::vector<std::uint8_t>> buffer)
      : pixels(std::move(buffer)) {}
  std::shared_ptr<std::vector<std::uint8_t>> pixels;
  std::size_t bytes() const override { return pixels->capacity(); }
};

class RawSink : public VideoSink {
 public:
  using VideoSink::VideoSink;

  common::Status Begin(const CaptureFormat& format) override {
    if (m_path != L"-") return Open(format);
    m_open = false;
    if (common::Status failed = CheckFormat(format)) return failed;
    m_format = format;
    int fd = _fileno(stdout);
    HANDLE handle = fd >= 0 ? reinterpret_cast<HANDLE>(_get_osfhandle(fd)) : nullptr;
    if (!handle || handle == INVALID_HANDLE_VALUE)
      return common::Status::Failure("there is no standard output to write raw frames to");
    // A console, not any character device: the null device takes raw frames well.
    DWORD consoleMode = 0;
    if (GetFileType(handle) == FILE_TYPE_CHAR && GetConsoleMode(handle, &consoleMode)) {
      return common::Status::Failure(
          "raw frames are binary: send standard output to a file or a program");
    }
    // The frames go to the handle itself, past the C library's text mode, which would turn
    // every byte 10 into 13 10; anything else written to stdout later is binary as well.
    std::fflush(stdout);
    _setmode(fd, _O_BINARY);
    m_out.Attach(handle, "standard output");
    m_open = true;
    return {};
  }

  common::Status Prepare(const Image& frame, int index,
                         std::shared_ptr<const Prepared>* prepared) const override {
    prepared->reset();
    if (!Fits(frame, m_format)) return {};  // Write refuses it, and abandons the file
    auto bgra = std::make_shared<BgraFrame>(m_buffers.Get());
    bgra->pixels->resize(frame.rgba.size());
    RgbaToBgra(frame.rgba.data(), bgra->pixels->data(), frame.rgba.size() / 4);
    *prepared = std::move(bgra);
    return {};
  }

  common::Status Write(const Image& frame, int index, double,
                       const std::shared_ptr<const Prepared>& prepared) override {
    if (common::Status refused = Takes(frame, index)) return refused;
    const std::vector<std::uint8_t>& bgra = *static_cast<const BgraFrame&>(*prepared).pixels;
    if (common::Status failed = m_out.Write(bgra.data(), bgra.size())) return Failed(failed);
    return {};
  }

  common::Status Finish(double endSeconds) override {
    if (!m_open) return NotOpen();
    common::Status written = m_out.Flush();
    if (written.ok() && m_path != L"-") written = m_file.Commit();
    if (written) return Failed(written);
    m_open = false;
    return {};
  }

  std::string Describe() const override {
    return m_path == L"-" ? "the raw frames to standard output"
                          : "the raw frames to " + Narrow(m_path);
  }
  // Frames already on standard output cannot be taken back (Abandon removes only a file).

 private:
  // Frame buffers for Prepare, from any thread.
  mutable Recycler<std::vector<std::uint8_t>> m_buffers{8};
};

}  // namespace

std::unique_ptr<FrameSink> MakeAnimatedPngSink(const std::wstring& path) {
  return std::make_unique<AnimatedPngSink>(path);
}

std::unique_ptr<FrameSink> MakeRawSink(const std::wstring& path) {
  return std::make_unique<RawSink>(path);
}

}  // namespace flashplay
