// The service side of a view's shared surface: a section the client maps, holding the buffers
// of a triple buffer or of a ring, exchanged as protocol/surface_layout.h describes. The
// section lives as long as the surface keeps its size; a new size makes a new section (a
// fresh mapping costs a page fault per page, so one per frame would dominate the frame time).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "protocol/surface_layout.h"
#include "corvane/internal.h"
#include "platform/pixolan.h"
#include "common/status.h"
#include "common/win.h"

namespace corvane {

class CORVANE_INTERNAL SurfaceWriter {
 public:
  // What the client is told about the surface after a resize.
  struct Shared {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint32_t clientHandle = 0;  // the section in the client's process; 0: none or unchanged
    std::uint32_t sectionBytes = 0;
    std::uint32_t generation = 0;  // changes with every new section
  };
  // What the client is told after a repaint.
  struct Painted {
    std::uint32_t generation = 0;
    std::uint32_t paintNumber = 0;  // counts every repaint of the view, pixels or not
    std::uint32_t frameNumber = 0;  // the pixel frame published for it; 0 without a section
    RECT rect{};                    // clamped to the surface
  };

  explicit SurfaceWriter(protocol::SurfaceMode mode = protocol::SurfaceMode::kTripleBuffer) noexcept
      : m_mode(mode) {}
  SurfaceWriter(const SurfaceWriter&) = delete;
  SurfaceWriter& operator=(const SurfaceWriter&) = delete;

  // Makes (or keeps, for the same size) the section and hands it to the client's process;
  // `shared` is what the client is told, also on failure. A failure leaves the surface with
  // no section, and frames then carry no pixels; a size that is not positive has no section
  // either, but is no failure. Either way the picture starts anew: the first paint after it
  // takes the whole bitmap.
  [[nodiscard]] common::Status Resize(std::int32_t width, std::int32_t height, HANDLE clientProcess,
                                      Shared& shared);
  // Brings the writer's buffer up to the whole current picture and publishes it: the painted
  // rectangle from the bitmap, everything else from the frame published before. The bitmap
  // alone is not enough, because a transparent paint clears it outside the rectangle.
  Painted Paint(BitmapId bitmap, RECT rect);

  // Whether frames carry pixels (the last resize made or kept a section).
  bool shared() const noexcept { return m_header != nullptr; }
  // Lets go of the section; frames carry no pixels until the next resize.
  void Release() noexcept;

 private:
  std::uint8_t* Buffer(std::uint32_t index) const noexcept;
  std::size_t Stride() const noexcept { return static_cast<std::size_t>(m_width) * 4; }
  // Copies into the writer's buffer what it lacks of the picture published last, except what
  // lies inside `painted`, which the caller copies from the bitmap next.
  void CompleteFromPublished(const RECT& painted) noexcept;
  // The writer's buffer after a publish: the index the exchange handed back, unless the
  // client (which can write the shared word) made it one the writer must not use.
  std::uint32_t TakeBack(std::uint32_t handedBack, std::uint32_t published) const noexcept;
  // Publishes the back buffer through the triple buffer's exchange word.
  void PublishTriple() noexcept;
  // Publishes the back buffer into the ring when a buffer is free to paint the next one in;
  // false (the repaint skipped) when the ring is full.
  bool PublishRing() noexcept;

  protocol::SurfaceMode m_mode;
  std::uint32_t m_bufferCount = protocol::kSurfaceBuffers;
  common::UniqueHandle m_section;
  common::UniqueMappedView m_view;
  protocol::SurfaceHeader* m_header = nullptr;
  std::int32_t m_width = 0;
  std::int32_t m_height = 0;
  std::uint32_t m_back = protocol::kWriterStartBuffer;
  // The buffer published last, the whole current picture; kNoBuffer while the picture is new.
  static constexpr std::uint32_t kNoBuffer = protocol::kMaxSurfaceBuffers;
  std::uint32_t m_published = kNoBuffer;
  // Per buffer: where it differs from the current picture.
  RECT m_stale[protocol::kMaxSurfaceBuffers]{};
  // The ring as this side knows it: what it published, what the client gave back (never read
  // from the section unchecked) and which buffer each frame in the ring is in.
  std::uint32_t m_ringPublished = 0;
  std::uint32_t m_ringReleased = 0;
  std::uint32_t m_ringQueue[protocol::kMaxSurfaceBuffers]{};
  std::uint32_t m_generation = 0;
  std::uint32_t m_paintNumber = 0;
  std::uint32_t m_frameNumber = 0;
  bool m_lockFailureLogged = false;
};

}  // namespace corvane
