// Frames from the thread that reads the channel to the window's thread, without either waiting
// for the other: three full copies of the view's pixels, one being written, one ready, one
// being shown. The reader copies only what changed into the copy it writes (each copy keeps
// the area that changed since it was last written), so that a repaint of a small area costs a
// small copy; the window takes the newest copy whole, with the area that changed since the
// copy it showed last.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "common/rect.h"

namespace flashplay::preview {

struct Area {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool empty() const noexcept { return left >= right || top >= bottom; }
  void Add(const Area& other) noexcept { *this = common::Union(*this, other); }
  Area Clipped(int width, int height) const noexcept;
  friend bool operator==(const Area&, const Area&) = default;
};

// The view's pixels as one copy holds them: premultiplied BGRA, rows top-down, no padding.
struct Pixels {
  int width = 0, height = 0;
  std::uint32_t paint = 0;
  std::vector<std::uint8_t> bgra;
};

class FrameExchange {
 public:
  // The reader's side: a repaint of `width` x `height` pixels (`stride` bytes a row) in which
  // `dirty` changed since the repaint put before.
  void Put(const std::uint8_t* pixels, int width, int height, std::size_t stride, Area dirty,
           std::uint32_t paint);
  // The window's side: the newest pixels, when there are new ones since the last Take, and
  // the area that changed since them (the whole picture when its size changed). The pixels
  // stay the window's, unchanged, until its next Take.
  const Pixels* Take(Area* changed);
  // Repaints put that no Take returned: a newer one replaced them first.
  std::uint64_t replaced() const;

 private:
  struct Copy {
    Pixels pixels;
    Area stale;  // changed since this copy was last written
  };
  Copy m_copies[3];
  mutable std::mutex m_lock;  // guards the indexes, the stale areas and the figures below
  int m_writing = 0, m_ready = 1, m_showing = 2;
  bool m_fresh = false;  // m_ready holds pixels no Take returned yet
  Area m_changed;        // since the pixels the window took last
  bool m_sized = false;  // the window took pixels of the current size
  std::uint64_t m_replaced = 0;
};

}  // namespace flashplay::preview
