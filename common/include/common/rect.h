// Rectangles as the system passes them around: left, top, right, bottom, right and bottom
// exclusive. The same helpers serve RECT and the SDK's own rectangle.
#pragma once

#include <algorithm>

namespace common {

template <typename Rect>
constexpr bool IsEmpty(const Rect& r) noexcept {
  return r.left >= r.right || r.top >= r.bottom;
}

// The smallest rectangle holding both; an empty one adds nothing.
template <typename Rect>
constexpr Rect Union(const Rect& a, const Rect& b) noexcept {
  if (IsEmpty(a)) return b;
  if (IsEmpty(b)) return a;
  Rect r = a;
  r.left = std::min(a.left, b.left);
  r.top = std::min(a.top, b.top);
  r.right = std::max(a.right, b.right);
  r.bottom = std::max(a.bottom, b.bottom);
  return r;
}

}  // namespace common
