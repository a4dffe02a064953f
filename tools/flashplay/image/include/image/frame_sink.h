// Where a capture's frames go: a folder of PNGs, a contact sheet, an animated PNG, a raw
// stream, a comparison with golden frames. The session hands every sink each captured frame
// in order; a sink keeps what it needs and no more, so that a capture of any length runs in
// bounded memory.
//
// A frame reaches a sink in two steps, so that the slow part of the work can run on several
// threads while the outputs still grow in order: Prepare (any thread, several frames at once:
// compressing a frame, comparing it with its golden frame) and Write (one frame at a time, in
// order: appending it to a file, counting it). Add runs both on the caller's thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "common/status.h"
#include "image/image.h"

namespace flashplay {

// What every sink learns before the first frame.
struct CaptureFormat {
  int width = 0, height = 0;  // every frame has this size
  // --fps: frame i is the picture at i / fps seconds after the movie started. Without it
  // every repaint is a frame, at the time it arrived.
  std::optional<double> fps;
};

// What a sink's Prepare made of a frame, for its Write.
struct Prepared {
  virtual ~Prepared() = default;
  // What it holds, for the bound on the frames waiting for the outputs.
  virtual std::size_t bytes() const = 0;
};

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // Before the capture starts: checks that the output can be written. A failure's message is
  // for the user; a sink that fails here leaves nothing behind.
  virtual common::Status Begin(const CaptureFormat& format) = 0;

  // Whether Prepare depends on the frame's number and not only on its picture (a comparison
  // with the golden frame of that number). When it does not, a picture repeated in several
  // frames is prepared once.
  virtual bool PreparesEachFrame() const { return false; }
  // The work on frame `index` (straight alpha) that needs no other frame. Called from any
  // thread, for several frames at once, and never for a frame after the sink's Write of it;
  // sets *prepared (null when there is nothing to prepare).
  virtual common::Status Prepare(const Image& frame, int index,
                                 std::shared_ptr<const Prepared>* prepared) const {
    prepared->reset();
    return {};
  }
  // Frame `index` (from 1, in order, one at a time), straight alpha, the picture from
  // `atSeconds` after the movie started, with what Prepare made of it.
  // A sink may keep `prepared` for later (an animated PNG writes a frame once it knows how
  // long it shows).
  virtual common::Status Write(const Image& frame, int index, double atSeconds,
                               const std::shared_ptr<const Prepared>& prepared) = 0;
  // The capture ended at `endSeconds`: completes the output.
  virtual common::Status Finish(double endSeconds) = 0;
  // The capture failed: removes whatever this sink wrote.
  virtual void Abandon() = 0;
  // What it writes, for people: "the raw stream to v.raw".
  virtual std::string Describe() const = 0;

  // Both steps of one frame, on the caller's thread.
  common::Status Add(const Image& frame, int index, double atSeconds) {
    std::shared_ptr<const Prepared> prepared;
    if (common::Status failed = Prepare(frame, index, &prepared)) return failed;
    return Write(frame, index, atSeconds, prepared);
  }
};

}  // namespace flashplay
