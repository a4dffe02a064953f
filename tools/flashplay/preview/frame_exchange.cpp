/*
 * Passes repaints between two threads by swapping the indexes of three pixel copies. Put updates
 * its copy outside the lock, then swaps it with the ready one; Take swaps the ready one with the
 * one shown. The lock covers just the bookkeeping, so Take never waits for pixels to move.
 */
#include "frame_exchange.h"

#include <algorithm>

#include "common/simd_copy.h"

namespace flashplay::preview {

Area Area::Clipped(int width, int height) const noexcept {
  Area a{std::max(left, 0), std::max(top, 0), std::min(right, width), std::min(bottom, height)};
  // Left 120 and right 150 in a width of 100 give right 100, so the inverted area becomes all
  // zeros.
  return a.empty() ? Area{} : a;
}

void FrameExchange::Put(const std::uint8_t* pixels, int width, int height, std::size_t stride,
                        Area dirty, std::uint32_t paint) {
  const Area whole{0, 0, width, height};
  dirty = dirty.Clipped(width, height);
  Copy* target = nullptr;
  Area copy;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    for (Copy& c : m_copies) {
      // A copy of another size is written whole once it is written again.
      if (c.pixels.width != width || c.pixels.height != height) c.stale = whole;
      // With no Take between, repaint 3 goes into the copy repaint 1 wrote, which then needs the
      // areas of both 2 and 3.
      c.stale.Add(dirty);
    }
    target = &m_copies[m_writing];
    copy = target->stale;
    target->stale = {};
  }
  // Only this thread touches the copy being written: no lock while the pixels move.
  Pixels& p = target->pixels;
  if (p.width != width || p.height != height) {
    p.width = width;
    p.height = height;
    p.bgra.assign(static_cast<std::size_t>(width) * height * 4, 0);
    copy = whole;
  }
  p.paint = paint;
  if (!copy.empty()) {
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    const std::size_t offset = static_cast<std::size_t>(copy.left) * 4;
    // The source must hold the whole picture, as the stale area can reach beyond this call's dirty
    // one.
    common::CopyRows(p.bgra.data() + copy.top * row + offset, static_cast<std::ptrdiff_t>(row),
                     pixels + copy.top * stride + offset, static_cast<std::ptrdiff_t>(stride),
                     static_cast<std::size_t>(copy.right - copy.left) * 4,
                     static_cast<std::size_t>(copy.bottom - copy.top), common::Stores::kCached);
  }
  std::lock_guard<std::mutex> hold(m_lock);
  std::swap(m_writing, m_ready);
  if (m_fresh) ++m_replaced;
  m_fresh = true;
  const Pixels& shown = m_copies[m_showing].pixels;
  // Areas of replaced repaints add up here, because the window saw none of them.
  if (!m_sized || shown.width != width || shown.height != height)
    m_changed = whole;
  else
    m_changed.Add(dirty);
}

const Pixels* FrameExchange::Take(Area* changed) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (!m_fresh) return nullptr;
  std::swap(m_showing, m_ready);
  m_fresh = false;
  *changed = m_changed;
  m_changed = {};
  m_sized = true;
  return &m_copies[m_showing].pixels;
}

std::uint64_t FrameExchange::replaced() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_replaced;
}

}  // namespace flashplay::preview
