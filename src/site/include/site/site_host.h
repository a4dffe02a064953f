// What the site needs of its host: the surface's size, which is the control's rectangle, and
// where the control's invalidations go. The host implements it; the site holds it uncounted.
#pragma once

#include <windows.h>

class SiteHost {
 public:
  virtual int Width() const noexcept = 0;
  virtual int Height() const noexcept = 0;
  // A null rectangle is the whole surface.
  virtual void Invalidate(const RECT* rect) = 0;

 protected:
  // Not deleted through the interface: the site never owns its host.
  ~SiteHost() = default;
};
