#include "corvane/surface_writer.h"

#include <algorithm>

#include "common/parallel.h"
#include "common/rect.h"
#include "common/simd_copy.h"
#include "corvane/log.h"

namespace corvane {
namespace {

using common::IsEmpty;
using common::Union;

// From this many bytes a copy into a buffer streams past the cache. The buffer is the
// client's to read and this process reads back only its stale parts, so ordinary stores
// would only add a read of every destination line: a whole 1280x720 repaint copies ~20%
// faster streamed, whether the bitmap is in the cache or not (scripts/bench,
// channel_copy_720p*). A small dirty rectangle stays cached.
constexpr std::size_t kStreamedCopyBytes = std::size_t{1} << 18;

// Copies a rectangle of a buffer from a source whose rows start at `from` (the rectangle's
// top left pixel there) and lie `fromStride` bytes apart. A copy that streams past the cache
// ends with its own store fence, so the publish that follows cannot overtake it.
void CopyRect(const std::uint8_t* from, std::ptrdiff_t fromStride, std::uint8_t* buffer,
              std::size_t stride, const RECT& rect) noexcept {
  if (IsEmpty(rect)) return;
  std::uint8_t* to = buffer + static_cast<std::size_t>(rect.top) * stride +
                     static_cast<std::size_t>(rect.left) * 4;
  const std::size_t rowBytes = static_cast<std::size_t>(rect.right - rect.left) * 4;
  const std::size_t rows = static_cast<std::size_t>(rect.bottom - rect.top);
  // A large rectangle is copied on several cores at once: one cannot draw the bandwidth.
  const std::size_t bytes = rowBytes * rows;
  common::CopyRowsInParts(to, static_cast<std::ptrdiff_t>(stride), from, fromStride, rowBytes,
                          rows,
                          bytes >= kStreamedCopyBytes ? common::Stores::kStreaming
                                                      : common::Stores::kCached,
                          common::PartsFor(2 * bytes));
}

// Copies a rectangle from one buffer to the same place in another of the same layout.
void CopyRectBetween(const std::uint8_t* fromBuffer, std::uint8_t* toBuffer, std::size_t stride,
                     const RECT& rect) noexcept {
  if (IsEmpty(rect)) return;
  CopyRect(fromBuffer + static_cast<std::size_t>(rect.top) * stride +
               static_cast<std::size_t>(rect.left) * 4,
           static_cast<std::ptrdiff_t>(stride), toBuffer, stride, rect);
}

// A system call that failed, with the error it left: the text the client and the log get.
common::Status LastError(const char* call) {
  const DWORD code = GetLastError();
  return common::Status::Failure(std::string(call) + " failed with error " + std::to_string(code),
                                 code);
}

}  // namespace

void SurfaceWriter::Release() noexcept {
  m_header = nullptr;
  m_view.reset();
  m_section.reset();
  m_width = m_height = 0;
  m_published = kNoBuffer;
}

std::uint8_t* SurfaceWriter::Buffer(std::uint32_t index) const noexcept {
  return static_cast<std::uint8_t*>(m_view.get()) +
         protocol::SurfaceBufferOffset(m_width, m_height, index);
}

void SurfaceWriter::CompleteFromPublished(const RECT& painted) noexcept {
  if (m_published == kNoBuffer) return;
  const RECT& stale = m_stale[m_back];
  if (IsEmpty(stale)) return;
  const std::uint8_t* from = Buffer(m_published);
  std::uint8_t* to = Buffer(m_back);
  const std::size_t stride = Stride();
  const RECT inside{std::max(stale.left, painted.left), std::max(stale.top, painted.top),
                    std::min(stale.right, painted.right), std::min(stale.bottom, painted.bottom)};
  if (IsEmpty(inside)) {
    CopyRectBetween(from, to, stride, stale);
    return;
  }
  // What the bitmap paints over next need not come from the published buffer: the stale
  // rectangle less the painted one, as the bands above and below it and the parts to its sides.
  CopyRectBetween(from, to, stride, RECT{stale.left, stale.top, stale.right, inside.top});
  CopyRectBetween(from, to, stride, RECT{stale.left, inside.top, inside.left, inside.bottom});
  CopyRectBetween(from, to, stride, RECT{inside.right, inside.top, stale.right, inside.bottom});
  CopyRectBetween(from, to, stride, RECT{stale.left, inside.bottom, stale.right, stale.bottom});
}

std::uint32_t SurfaceWriter::TakeBack(std::uint32_t handedBack,
                                      std::uint32_t published) const noexcept {
  if (handedBack < protocol::kSurfaceBuffers && handedBack != published) return handedBack;
  // A corrupt exchange word: the writer keeps to a buffer that is not the one it just
  // published. The client then may see torn frames of its own making; the service stays
  // inside the section.
  return (published + 1) % protocol::kSurfaceBuffers;
}

void SurfaceWriter::PublishTriple() noexcept {
  // The exchange is a full barrier: the pixels and the frame number are visible before the
  // reader can take the buffer. Non-temporal stores are weakly ordered, so the copies that
  // stream end with their own store fence (simd_copy.h) before it.
  const LONG previous = InterlockedExchange(reinterpret_cast<volatile LONG*>(&m_header->exchange),
                                            static_cast<LONG>(m_back | protocol::kExchangeFresh));
  m_published = m_back;
  m_back = TakeBack(static_cast<std::uint32_t>(previous) & protocol::kExchangeIndexMask, m_published);
}

bool SurfaceWriter::PublishRing() noexcept {
  // What the client gave back, taken only when it is a count between the one known and what
  // was published: anything else is a client's garbage, and gives nothing back.
  const auto released = static_cast<std::uint32_t>(
      InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(&m_header->released), 0, 0));
  if (released - m_ringReleased <= m_ringPublished - m_ringReleased) m_ringReleased = released;
  const std::uint32_t inRing = m_ringPublished - m_ringReleased;
  // The back buffer and those in the ring are taken; the next back buffer must be free.
  if (inRing + 2 > m_bufferCount) return false;
  std::uint32_t taken = 1u << m_back;
  for (std::uint32_t s = m_ringReleased; s != m_ringPublished; ++s)
    taken |= 1u << m_ringQueue[s % m_bufferCount];
  std::uint32_t next = kNoBuffer;
  std::int64_t nextStale = 0;
  for (std::uint32_t i = 0; i < m_bufferCount; ++i) {
    if (taken & (1u << i)) continue;
    // The free buffer that lacks the least of the picture is the cheapest to bring up to date.
    const RECT& r = m_stale[i];
    const std::int64_t area = IsEmpty(r) ? 0 : std::int64_t{r.right - r.left} * (r.bottom - r.top);
    if (next == kNoBuffer || area < nextStale) {
      next = i;
      nextStale = area;
    }
  }
  if (next == kNoBuffer) return false;
  const std::uint32_t slot = m_ringPublished % m_bufferCount;
  m_ringQueue[slot] = m_back;
  m_header->queue[slot] = m_back;
  // A full barrier, as the triple buffer's exchange: the pixels, the frame number and the
  // queue entry are visible before the count that hands them to the client.
  ++m_ringPublished;
  InterlockedExchange(reinterpret_cast<volatile LONG*>(&m_header->published),
                      static_cast<LONG>(m_ringPublished));
  m_published = m_back;
  m_back = next;
  return true;
}

common::Status SurfaceWriter::Resize(std::int32_t width, std::int32_t height, HANDLE clientProcess,
                                     Shared& shared) {
  using common::Status;
  shared = Shared{};
  shared.width = width;
  shared.height = height;
  // The same size keeps the section and the client's mapping; only the bitmap behind it may
  // be new, so every buffer is brought up to date again on its next write.
  // The ring keeps what the client holds and has not taken yet.
  if (m_header && width == m_width && height == m_height) {
    for (RECT& stale : m_stale) stale = RECT{0, 0, width, height};
    m_published = kNoBuffer;
    shared.generation = m_generation;
    shared.sectionBytes =
        static_cast<std::uint32_t>(protocol::SurfaceSectionBytes(width, height, m_mode));
    return {};
  }
  Release();
  shared.generation = ++m_generation;
  const std::uint64_t bytes = protocol::SurfaceSectionBytes(width, height, m_mode);
  if (bytes == 0) {
    if (width > 0 && height > 0) return Status::Failure("the surface is too large to share");
    return {};
  }
  // No name and default security: only a handle duplicated into the client reaches it.
  common::UniqueHandle section(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                                  static_cast<DWORD>(bytes >> 32),
                                                  static_cast<DWORD>(bytes), nullptr));
  if (!section) return LastError("CreateFileMapping");
  common::UniqueMappedView view(MapViewOfFile(section.get(), FILE_MAP_WRITE, 0, 0, 0));
  if (!view) return LastError("MapViewOfFile");
  HANDLE remote = nullptr;
  if (!clientProcess || !DuplicateHandle(GetCurrentProcess(), section.get(), clientProcess, &remote,
                                         FILE_MAP_READ | FILE_MAP_WRITE, FALSE, 0)) {
    return LastError("DuplicateHandle into the client");
  }
  auto* header = static_cast<protocol::SurfaceHeader*>(view.get());
  header->magic = protocol::kSurfaceMagic;
  header->version = protocol::kSurfaceVersion;
  header->width = width;
  header->height = height;
  header->stride = static_cast<std::uint32_t>(width) * 4;
  m_bufferCount = protocol::SurfaceBufferCount(m_mode, width, height);
  header->bufferCount = m_bufferCount;
  header->exchange = protocol::kExchangeStart;
  header->mode = static_cast<std::uint32_t>(m_mode);
  m_ringPublished = m_ringReleased = 0;
  m_section = std::move(section);
  m_view = std::move(view);
  m_header = header;
  m_width = width;
  m_height = height;
  m_back = protocol::kWriterStartBuffer;
  m_published = kNoBuffer;
  // Frame numbers count the section's frames from 1, so that the client can tell from them
  // how many it never saw.
  m_frameNumber = 0;
  // The buffers start zeroed, the bitmap with whatever it holds: every buffer is stale.
  for (RECT& stale : m_stale) stale = RECT{0, 0, width, height};
  shared.clientHandle = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(remote));
  shared.sectionBytes = static_cast<std::uint32_t>(bytes);
  return {};
}

SurfaceWriter::Painted SurfaceWriter::Paint(BitmapId bitmap, RECT rect) {
  Painted painted;
  painted.generation = m_generation;
  painted.paintNumber = ++m_paintNumber;
  rect.left = std::clamp<LONG>(rect.left, 0, m_width);
  rect.right = std::clamp<LONG>(rect.right, rect.left, m_width);
  rect.top = std::clamp<LONG>(rect.top, 0, m_height);
  rect.bottom = std::clamp<LONG>(rect.bottom, rect.top, m_height);
  painted.rect = rect;
  if (!m_header) return painted;

  // A new picture has nothing published to complete it from: it is the bitmap, whole.
  const RECT fromBitmap = m_published == kNoBuffer ? RECT{0, 0, m_width, m_height} : rect;
  if (!IsEmpty(fromBitmap)) {
    tagBitmapBits bits{};
    if (!LockBitmapBits(bitmap, &bits, &fromBitmap) || !bits.pBits) {
      // The bitmap is not the size the surface was announced with; nothing consistent can be
      // published, so the client keeps the frame it has.
      if (!m_lockFailureLogged) {
        Log(L"the painted bitmap cannot be locked at the surface's size; no pixels are sent");
        m_lockFailureLogged = true;
      }
      return painted;
    }
    CompleteFromPublished(fromBitmap);
    CopyRect(bits.pBits, bits.nStride, Buffer(m_back), Stride(), fromBitmap);
    UnlockBitmapBits(bitmap, 0);
  } else {
    CompleteFromPublished(RECT{});
  }
  m_stale[m_back] = RECT{};
  for (std::uint32_t i = 0; i < m_bufferCount; ++i) {
    if (i != m_back) m_stale[i] = Union(m_stale[i], fromBitmap);
  }
  // Numbered whether or not a full ring skips it, so that the client counts the gap.
  painted.frameNumber = ++m_frameNumber;
  m_header->frame[m_back] = m_frameNumber;
  if (m_mode == protocol::SurfaceMode::kRing) {
    // A repaint the full ring skips stays in the back buffer, which is the whole current
    // picture; the next repaint paints over it and publishes that.
    if (!PublishRing() && m_published == kNoBuffer) m_published = m_back;
  } else {
    PublishTriple();
  }
  return painted;
}

}  // namespace corvane
