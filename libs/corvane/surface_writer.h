// The service side of a view's shared surface: a section the client maps, holding three
// buffers exchanged as codec/surface_layout.h describes. The section lives as long as the
// surface keeps its size; a new size makes a new section (a fresh mapping costs a page fault
// per page, so one per frame would dominate the frame time).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "corvane/codec/surface_layout.h"
#include "corvane/internal.h"
#include "platform/pixolan.h"
#include "util/win.h"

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

  SurfaceWriter() = default;
  SurfaceWriter(const SurfaceWriter&) = delete;
  SurfaceWriter& operator=(const SurfaceWriter&) = delete;

  // Makes (or keeps, for the same size) the section and hands it to the client's process.
  // On failure the surface has no section and `error` says why; frames then carry no pixels.
  Shared Resize(std::int32_t width, std::int32_t height, HANDLE clientProcess, std::string& error);
  // Copies what the client's next buffer lacks from the bitmap and publishes it.
  Painted Paint(BitmapId bitmap, RECT rect);

 private:
  void Release() noexcept;

  util::UniqueHandle m_section;
  util::UniqueMappedView m_view;
  codec::SurfaceHeader* m_header = nullptr;
  std::int32_t m_width = 0;
  std::int32_t m_height = 0;
  std::uint32_t m_back = codec::kWriterStartBuffer;
  // Per buffer: everything painted since that buffer was last written.
  RECT m_stale[codec::kSurfaceBuffers]{};
  std::uint32_t m_generation = 0;
  std::uint32_t m_paintNumber = 0;
  std::uint32_t m_frameNumber = 0;
  bool m_lockFailureLogged = false;
};

}  // namespace corvane
