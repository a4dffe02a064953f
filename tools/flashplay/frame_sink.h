// Where a capture's frames go: a folder of PNGs, a contact sheet, an animated PNG, a raw
// stream, a comparison with golden frames. The session hands every sink each captured frame
// in order; a sink keeps what it needs and no more, so that a capture of any length runs in
// bounded memory.
#pragma once

#include <optional>
#include <string>

#include "image.h"

namespace flashplay {

// What every sink learns before the first frame.
struct CaptureFormat {
  int width = 0, height = 0;  // every frame has this size
  // --fps: frame i is the picture at i / fps seconds after the movie started. Without it
  // every repaint is a frame, at the time it arrived.
  std::optional<double> fps;
};

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // Before the capture starts: checks that the output can be written. False with a message
  // for the user; a sink that fails here leaves nothing behind.
  virtual bool Begin(const CaptureFormat& format, std::string* error) = 0;
  // Frame `index` (from 1), straight alpha, the picture from `atSeconds` after the movie
  // started.
  virtual bool Add(const Image& frame, int index, double atSeconds, std::string* error) = 0;
  // The capture ended at `endSeconds`: completes the output.
  virtual bool Finish(double endSeconds, std::string* error) = 0;
  // The capture failed: removes whatever this sink wrote.
  virtual void Abandon() = 0;
};

}  // namespace flashplay
