// The client side of a view's shared surface: maps the section the service shares and takes
// buffers out of the triple buffer or the ring (protocol/surface_layout.h).
#pragma once

#include <windows.h>

#include <cstdint>

#include "protocol/surface_layout.h"
#include "flashclient/flashclient.h"
#include "common/status.h"
#include "common/win.h"

namespace flashclient::detail {

class SurfaceReader {
 public:
  SurfaceReader() = default;
  SurfaceReader(const SurfaceReader&) = delete;
  SurfaceReader& operator=(const SurfaceReader&) = delete;

  // The exchange the view was opened with, before its first surface.
  void SetMode(protocol::SurfaceMode mode) noexcept { m_mode = mode; }

  // Takes over `handle` (a section handle in this process, 0 for none). The same generation
  // keeps the current mapping. Fails (and no pixels until the next resize) when there is no
  // section or it does not match what the service announced.
  [[nodiscard]] common::Status Resize(std::int32_t width, std::int32_t height, std::uint32_t handle,
                                      std::uint32_t sectionBytes, std::uint32_t generation);
  // Builds the frame for a frame-painted report: takes the newest complete buffer (the
  // triple buffer) or the report's own (the ring, giving back the one presented before).
  FrameView Present(std::uint32_t generation, std::uint32_t paintNumber, std::uint32_t frameNumber,
                    const Rect& painted);

  int width() const noexcept { return m_width; }
  int height() const noexcept { return m_height; }

 private:
  void Unmap() noexcept;
  // Takes the buffer to present from the triple buffer's exchange word, or from the ring.
  void TakeTriple() noexcept;
  void TakeRing(std::uint32_t frameNumber) noexcept;

  common::UniqueHandle m_section;
  // The whole section, read-only: the pixels the client is shown. The service completes its
  // next buffer from the one it published last, which the client may hold, so a write into a
  // picture it was shown would show up in later frames; mapped this way such a write faults.
  common::UniqueMappedView m_view;
  // The header alone, writable for the exchange word.
  common::UniqueMappedView m_headerView;
  protocol::SurfaceHeader* m_header = nullptr;
  protocol::SurfaceMode m_mode = protocol::SurfaceMode::kTripleBuffer;
  std::uint32_t m_bufferCount = protocol::kSurfaceBuffers;
  // The ring: frames taken so far; the last one taken is m_front's until the next is taken.
  std::uint32_t m_taken = 0;
  std::int32_t m_width = 0;
  std::int32_t m_height = 0;
  std::uint32_t m_generation = 0;
  std::uint32_t m_front = protocol::kReaderStartBuffer;
  std::uint32_t m_presented = 0;     // pixel frame number of the buffer presented last
  std::uint64_t m_skippedTotal = 0;  // survives new sections: it counts for the view
  Rect m_pendingDirty;               // reported rectangles not yet presented
};

}  // namespace flashclient::detail
