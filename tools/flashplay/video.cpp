#include "video.h"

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

#include "files.h"
#include "options.h"
#include "png.h"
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

bool CheckFrame(const Image& frame, const CaptureFormat& format, int index, std::string* error) {
  if (Fits(frame, format)) return true;
  *error = "frame " + std::to_string(index) + " is " + std::to_string(frame.width) + "x" +
           std::to_string(frame.height) + ", not the capture's " + std::to_string(format.width) +
           "x" + std::to_string(format.height) + ": a video keeps one size";
  return false;
}

bool CheckFormat(const CaptureFormat& format, std::string* error) {
  if (format.width <= 0 || format.height <= 0) {
    *error = "a video needs a size, not " + std::to_string(format.width) + "x" +
             std::to_string(format.height);
    return false;
  }
  if (format.fps && !(*format.fps > 0 && std::isfinite(*format.fps))) {
    *error = "a video needs a positive frame rate";
    return false;
  }
  return true;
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

  bool Write(const void* data, std::size_t size, std::string* error) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (m_buffer.size() + size <= m_buffer.capacity()) {
      m_buffer.insert(m_buffer.end(), bytes, bytes + size);
      return true;
    }
    if (!Flush(error)) return false;
    if (size < m_buffer.capacity()) {
      m_buffer.insert(m_buffer.end(), bytes, bytes + size);
      return true;
    }
    return WriteThrough(bytes, size, error);
  }
  bool Flush(std::string* error) {
    if (m_buffer.empty()) return true;
    bool ok = WriteThrough(m_buffer.data(), m_buffer.size(), error);
    m_buffer.clear();
    return ok;
  }

 private:
  bool WriteThrough(const std::uint8_t* data, std::size_t size, std::string* error) {
    constexpr std::size_t kPiece = 1 << 20;
    while (size > 0) {
      DWORD piece = static_cast<DWORD>(std::min(size, kPiece)), done = 0;
      if (!WriteFile(m_handle, data, piece, &done, nullptr) || done == 0) {
        DWORD code = GetLastError();
        // Windows says ERROR_NO_DATA; Wine, on a Unix pipe, ERROR_PIPE_NOT_CONNECTED.
        if (code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE ||
            code == ERROR_PIPE_NOT_CONNECTED) {
          *error = "cannot write to " + m_name + ": the reader closed it after " +
                   std::to_string(m_written) + " bytes";
        } else {
          *error = "cannot write to " + m_name + ": " + SystemMessage(code);
        }
        return false;
      }
      data += done;
      size -= done;
      m_written += done;
    }
    return true;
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

  HANDLE Create(const std::wstring& path, std::string* error) {
    Remove();
    m_committed.clear();
    const std::string name = Narrow(path);
    if (path.empty()) {
      *error = "no file name given";
      return INVALID_HANDLE_VALUE;
    }
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      *error = "cannot create " + name + ": it is a folder";
      return INVALID_HANDLE_VALUE;
    }
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
      *error = "cannot replace " + name + ": it is read-only";
      return INVALID_HANDLE_VALUE;
    }
    std::wstring partial = path + L".partial";
    // A new file rather than one truncated: on Linux's ext4 a file truncated on opening is
    // flushed when it is closed (so that a replaced file is never left empty), which for a
    // raw capture is gigabytes written out while the capture waits to end.
    DeleteFileW(partial.c_str());
    HANDLE file = CreateFileW(partial.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      DWORD code = GetLastError();
      if (code == ERROR_PATH_NOT_FOUND) {
        *error = "cannot create " + name + ": there is no folder " + Narrow(ParentOf(path));
      } else {
        *error = "cannot create " + name + ": " + SystemMessage(code);
      }
      return INVALID_HANDLE_VALUE;
    }
    m_path = path;
    m_partial = partial;
    m_file = file;
    return file;
  }

  // Closes the file and gives it its own name, an older file of that name set aside.
  bool Commit(std::string* error) {
    if (m_file == INVALID_HANDLE_VALUE) return false;
    bool closed = CloseHandle(m_file);
    m_file = INVALID_HANDLE_VALUE;
    const std::wstring previous = m_path + L".previous";
    bool setAside = false;
    if (closed && GetFileAttributesW(m_path.c_str()) != INVALID_FILE_ATTRIBUTES) {
      setAside = MoveFileExW(m_path.c_str(), previous.c_str(), MOVEFILE_REPLACE_EXISTING);
      closed = setAside;
    }
    if (!closed || !MoveFileExW(m_partial.c_str(), m_path.c_str(), 0)) {
      *error = "cannot write " + Narrow(m_path) + ": " + SystemMessage(GetLastError());
      if (setAside) MoveFileExW(previous.c_str(), m_path.c_str(), 0);
      DeleteFileW(m_partial.c_str());
      m_partial.clear();
      return false;
    }
    m_partial.clear();
    m_committed = m_path;
    if (setAside) m_previous = previous;
    return true;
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
  std::wstring m_path, m_partial;
  std::wstring m_committed;  // written in full under its own name
  std::wstring m_previous;   // the older file it replaced, set aside until this one goes
  HANDLE m_file = INVALID_HANDLE_VALUE;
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

// A frame shown for 1 / fps: exact for a whole rate that fits in 16 bits.
Delay DelayOfRate(double fps) {
  if (fps == std::floor(fps) && fps >= 1 && fps <= 65535) {
    return {1, static_cast<std::uint16_t>(fps)};
  }
  return DelayOf(1 / fps);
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

class AnimatedPngSink : public FrameSink {
 public:
  explicit AnimatedPngSink(std::wstring path) : m_path(std::move(path)), m_out(1 << 20) {}

  bool Begin(const CaptureFormat& format, std::string* error) override {
    m_open = false;
    if (!CheckFormat(format, error)) return false;
    HANDLE file = m_file.Create(m_path, error);
    if (file == INVALID_HANDLE_VALUE) return false;
    m_format = format;
    m_out.Attach(file, Narrow(m_path));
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
    if (!m_out.Write(kSignature, sizeof kSignature, error) ||
        !WriteChunk("IHDR", header.data(), header.size(), error)) {
      return Fail();
    }
    m_controlOffset = m_out.written();
    if (!WriteChunk("acTL", control.data(), control.size(), error)) return Fail();
    m_open = true;
    return true;
  }

  bool Prepare(const Image& frame, int index, std::shared_ptr<const Prepared>* prepared,
               std::string* error) const override {
    prepared->reset();
    if (!Fits(frame, m_format)) return true;  // Write refuses it, and abandons the file
    auto compressed = std::make_shared<CompressedFrame>();
    if (!CompressPngImage(frame, &compressed->data)) {
      *error = "cannot compress a frame (zlib)";
      return false;
    }
    *prepared = std::move(compressed);
    return true;
  }

  bool Write(const Image& frame, int index, double atSeconds,
             const std::shared_ptr<const Prepared>& prepared, std::string* error) override {
    if (!m_open) return NotOpen(error);
    if (!CheckFrame(frame, m_format, index, error)) return Fail();
    // Without a rate a frame's delay is known when the next one comes: the one before goes
    // out now, and only this one is held (compressed).
    if (m_pending && !WritePending(DelayBetween(m_pendingAt, atSeconds), error)) return Fail();
    m_compressed = std::static_pointer_cast<const CompressedFrame>(prepared);
    m_pendingAt = atSeconds;
    m_pending = true;
    if (m_format.fps && !WritePending(DelayOfRate(*m_format.fps), error)) return Fail();
    return true;
  }

  bool Finish(double endSeconds, std::string* error) override {
    if (!m_open) return NotOpen(error);
    if (m_pending && !WritePending(DelayBetween(m_pendingAt, endSeconds), error)) return Fail();
    if (m_frames == 0) {
      *error = "no frame to write to " + Narrow(m_path);
      return Fail();
    }
    if (!WriteChunk("IEND", nullptr, 0, error) || !m_out.Flush(error)) return Fail();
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
      *error = "cannot write to " + Narrow(m_path) + ": " + SystemMessage(GetLastError());
      return Fail();
    }
    if (!m_file.Commit(error)) return Fail();
    m_open = false;
    m_compressed.reset();
    return true;
  }

  std::string Describe() const override { return "the animated PNG " + Narrow(m_path); }
  void Abandon() override {
    m_file.Discard();
    m_open = false;
    m_pending = false;
    m_compressed.reset();
  }

 private:
  bool Fail() {
    Abandon();
    return false;
  }
  bool NotOpen(std::string* error) {
    *error = "the animated PNG " + Narrow(m_path) + " is not being written (it failed or ended)";
    return false;
  }

  bool WriteChunk(const char type[4], const std::uint8_t* data, std::size_t size,
                  std::string* error) {
    return WriteChunk(type, nullptr, 0, data, size, error);
  }
  // A chunk whose data is `head` then `data` (fdAT puts its sequence number before the
  // pixels, which need not be copied for that).
  bool WriteChunk(const char type[4], const std::uint8_t* head, std::size_t headSize,
                  const std::uint8_t* data, std::size_t size, std::string* error) {
    std::vector<std::uint8_t> start;
    PutU32(start, static_cast<std::uint32_t>(headSize + size));
    start.insert(start.end(), type, type + 4);
    start.insert(start.end(), head, head + headSize);
    uLong crc = crc32(0, start.data() + 4, static_cast<uInt>(start.size() - 4));
    if (size) crc = crc32(crc, data, static_cast<uInt>(size));
    std::vector<std::uint8_t> end;
    PutU32(end, static_cast<std::uint32_t>(crc));
    return m_out.Write(start.data(), start.size(), error) &&
           (size == 0 || m_out.Write(data, size, error)) &&
           m_out.Write(end.data(), end.size(), error);
  }

  bool WritePending(Delay delay, std::string* error) {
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
    if (!WriteChunk("fcTL", control.data(), control.size(), error)) return false;
    // The data in chunks of 1 MiB, as encoders usually split it, so that no reader needs
    // to hold a whole frame's data as one chunk.
    constexpr std::size_t kChunk = 1 << 20;
    const std::vector<std::uint8_t>& data = m_compressed->data;
    for (std::size_t at = 0; at < data.size(); at += kChunk) {
      std::size_t size = std::min(kChunk, data.size() - at);
      bool ok;
      if (m_frames == 0) {
        // The first frame is also the default image that readers without animation show.
        ok = WriteChunk("IDAT", data.data() + at, size, error);
      } else {
        std::vector<std::uint8_t> sequence;
        PutU32(sequence, m_sequence++);
        ok = WriteChunk("fdAT", sequence.data(), sequence.size(), data.data() + at, size, error);
      }
      if (!ok) return false;
    }
    ++m_frames;
    m_pending = false;
    return true;
  }

  std::wstring m_path;
  OutputFile m_file;
  Writer m_out;
  CaptureFormat m_format;
  std::uint64_t m_controlOffset = 0;  // where acTL starts
  int m_frames = 0;                   // written
  std::uint32_t m_sequence = 0;       // of fcTL and fdAT chunks
  bool m_pending = false;             // m_compressed holds a frame not written yet
  double m_pendingAt = 0;
  bool m_open = false;  // between a Begin that succeeded and the end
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

class RawSink : public FrameSink {
 public:
  explicit RawSink(std::wstring path) : m_path(std::move(path)), m_out(1 << 20) {}

  bool Begin(const CaptureFormat& format, std::string* error) override {
    m_open = false;
    if (!CheckFormat(format, error)) return false;
    m_format = format;
    if (m_path == L"-") {
      int fd = _fileno(stdout);
      HANDLE handle = fd >= 0 ? reinterpret_cast<HANDLE>(_get_osfhandle(fd)) : nullptr;
      if (!handle || handle == INVALID_HANDLE_VALUE) {
        *error = "there is no standard output to write raw frames to";
        return false;
      }
      // A console, not any character device: the null device takes raw frames well.
      DWORD consoleMode = 0;
      if (GetFileType(handle) == FILE_TYPE_CHAR && GetConsoleMode(handle, &consoleMode)) {
        *error = "raw frames are binary: send standard output to a file or a program";
        return false;
      }
      // The frames go to the handle itself, past the C library's text mode, which would turn
      // every byte 10 into 13 10; anything else written to stdout later is binary as well.
      std::fflush(stdout);
      _setmode(fd, _O_BINARY);
      m_out.Attach(handle, "standard output");
      m_open = true;
      return true;
    }
    HANDLE file = m_file.Create(m_path, error);
    if (file == INVALID_HANDLE_VALUE) return false;
    m_out.Attach(file, Narrow(m_path));
    m_open = true;
    return true;
  }

  bool Prepare(const Image& frame, int index, std::shared_ptr<const Prepared>* prepared,
               std::string* error) const override {
    prepared->reset();
    if (!Fits(frame, m_format)) return true;  // Write refuses it, and abandons the file
    auto bgra = std::make_shared<BgraFrame>(m_buffers.Get());
    bgra->pixels->resize(frame.rgba.size());
    RgbaToBgra(frame.rgba.data(), bgra->pixels->data(), frame.rgba.size() / 4);
    *prepared = std::move(bgra);
    return true;
  }

  bool Write(const Image& frame, int index, double,
             const std::shared_ptr<const Prepared>& prepared, std::string* error) override {
    if (!m_open) return NotOpen(error);
    if (!CheckFrame(frame, m_format, index, error)) return Fail();
    const std::vector<std::uint8_t>& bgra = *static_cast<const BgraFrame&>(*prepared).pixels;
    if (!m_out.Write(bgra.data(), bgra.size(), error)) return Fail();
    return true;
  }

  bool Finish(double endSeconds, std::string* error) override {
    if (!m_open) return NotOpen(error);
    if (!m_out.Flush(error)) return Fail();
    if (m_path != L"-" && !m_file.Commit(error)) return Fail();
    m_open = false;
    return true;
  }

  std::string Describe() const override {
    return m_path == L"-" ? "the raw frames to standard output" : "the raw frames to " + Narrow(m_path);
  }
  // Frames already on standard output cannot be taken back; a file is removed.
  void Abandon() override {
    m_file.Discard();
    m_open = false;
  }

 private:
  bool Fail() {
    Abandon();
    return false;
  }
  bool NotOpen(std::string* error) {
    *error = "the raw frames to " + Narrow(m_path) + " are not being written (failed or ended)";
    return false;
  }

  std::wstring m_path;
  OutputFile m_file;
  Writer m_out;
  CaptureFormat m_format;
  bool m_open = false;  // between a Begin that succeeded and the end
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
