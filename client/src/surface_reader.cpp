#include "surface_reader.h"

#include "common/rect.h"

namespace flashclient::detail {

using common::Union;

void SurfaceReader::Unmap() noexcept {
  m_header = nullptr;
  m_headerView.reset();
  m_view.reset();
  m_section.reset();
}

common::Status SurfaceReader::Resize(std::int32_t width, std::int32_t height, std::uint32_t handle,
                                     std::uint32_t sectionBytes, std::uint32_t generation) {
  using common::Status;
  const auto noSection = [] { return Status::Failure("no section is shared for this size"); };
  // Owned from here on, whatever happens: the service duplicated it into this process.
  common::UniqueHandle section(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(handle)));
  m_width = width;
  m_height = height;
  if (generation == m_generation && !section) return m_header ? Status() : noSection();
  Unmap();
  m_generation = generation;
  m_front = protocol::kReaderStartBuffer;
  m_taken = 0;
  m_presented = 0;
  m_pendingDirty = Rect{};
  const std::uint64_t expected = protocol::SurfaceSectionBytes(width, height, m_mode);
  if (!section || expected == 0) return noSection();
  if (sectionBytes < expected) return Status::Failure("the section is smaller than the surface");
  common::UniqueMappedView view(MapViewOfFile(section.get(), FILE_MAP_READ, 0, 0, expected));
  common::UniqueMappedView headerView(view ? MapViewOfFile(section.get(),
                                                           FILE_MAP_READ | FILE_MAP_WRITE, 0, 0,
                                                           protocol::kSurfaceHeaderBytes)
                                           : nullptr);
  if (!view || !headerView) {
    const DWORD code = GetLastError();
    return Status::Failure("MapViewOfFile failed with error " + std::to_string(code), code);
  }
  auto* header = static_cast<protocol::SurfaceHeader*>(headerView.get());
  if (header->magic != protocol::kSurfaceMagic || header->version != protocol::kSurfaceVersion ||
      header->width != width || header->height != height ||
      header->stride != static_cast<std::uint32_t>(width) * 4 ||
      header->mode != static_cast<std::uint32_t>(m_mode) ||
      header->bufferCount != protocol::SurfaceBufferCount(m_mode, width, height))
    return Status::Failure("the section's header does not match the announced surface");
  m_bufferCount = header->bufferCount;
  // A ring's first buffer is the one the reader holds before it has taken any.
  if (m_mode == protocol::SurfaceMode::kRing) m_front = m_bufferCount;
  m_section = std::move(section);
  m_view = std::move(view);
  m_headerView = std::move(headerView);
  m_header = header;
  return {};
}

void SurfaceReader::TakeTriple() noexcept {
  auto* exchange = reinterpret_cast<volatile LONG*>(&m_header->exchange);
  if (static_cast<std::uint32_t>(*exchange) & protocol::kExchangeFresh) {
    const LONG previous = InterlockedExchange(exchange, static_cast<LONG>(m_front));
    m_front = static_cast<std::uint32_t>(previous) & protocol::kExchangeIndexMask;
  }
}

void SurfaceReader::TakeRing(std::uint32_t frameNumber) noexcept {
  const auto word = [](std::uint32_t& field) { return reinterpret_cast<volatile LONG*>(&field); };
  // An interlocked read: what it sees published, the service wrote before it.
  const auto published = static_cast<std::uint32_t>(
      InterlockedCompareExchange(word(m_header->published), 0, 0));
  // Reports come in the order of the publishes: the frame of this one is the newest in the
  // ring that is not newer than the report. Older ones would be frames whose report was
  // lost; they are given back unseen (and counted as skipped by the gap they leave).
  std::uint32_t next = m_front;
  std::uint32_t taken = m_taken;
  // Never more than the ring holds, whatever the count says.
  for (std::uint32_t n = 0; taken != published && n < m_bufferCount; ++n) {
    const std::uint32_t index = m_header->queue[taken % m_bufferCount];
    if (index >= m_bufferCount || m_header->frame[index] > frameNumber) break;
    next = index;
    ++taken;
  }
  if (taken == m_taken) return;
  m_front = next;
  // Every frame before the one now held goes back to the service.
  m_taken = taken;
  InterlockedExchange(word(m_header->released), static_cast<LONG>(taken - 1));
}

FrameView SurfaceReader::Present(std::uint32_t generation, std::uint32_t paintNumber,
                                 std::uint32_t frameNumber, const Rect& painted) {
  FrameView frame;
  frame.width = m_width;
  frame.height = m_height;
  frame.stride = static_cast<std::size_t>(m_width) * 4;
  frame.painted = painted;
  frame.paintNumber = paintNumber;
  frame.skippedTotal = m_skippedTotal;
  if (!m_header || generation != m_generation) return frame;

  if (frameNumber > m_presented) m_pendingDirty = Union(m_pendingDirty, painted);
  if (m_mode == protocol::SurfaceMode::kRing) {
    TakeRing(frameNumber);
    // Nothing taken yet: the repaints so far were skipped.
    if (m_front >= m_bufferCount) return frame;
  } else {
    TakeTriple();
    if (m_front >= protocol::kSurfaceBuffers) {
      // Only a corrupt writer can hand out index 3; present nothing rather than guess.
      m_front = protocol::kReaderStartBuffer;
      return frame;
    }
  }
  const std::uint32_t pixelsFrame = m_header->frame[m_front];
  if (pixelsFrame > m_presented) {
    // The first pixels of a section are new everywhere; pixels newer than every report so
    // far come from repaints the SDK cannot place.
    const bool whole = m_presented == 0 || pixelsFrame > frameNumber;
    frame.dirty = whole ? Rect{0, 0, m_width, m_height} : m_pendingDirty;
    m_pendingDirty = Rect{};
    // A section numbers its frames from 1, so the first pixels of one count what came before.
    frame.skipped = pixelsFrame - m_presented - 1;
    m_skippedTotal += frame.skipped;
    m_presented = pixelsFrame;
  }
  frame.skippedTotal = m_skippedTotal;
  frame.frameNumber = pixelsFrame;
  frame.pixels = static_cast<const std::uint8_t*>(m_view.get()) +
                 protocol::SurfaceBufferOffset(m_width, m_height, m_front);
  return frame;
}

}  // namespace flashclient::detail
