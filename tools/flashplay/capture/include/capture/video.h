// A capture as video: an animated PNG with straight alpha, or raw BGRA frames on a stream.
#pragma once

#include <memory>
#include <string>

#include "image/frame_sink.h"

namespace flashplay {

// An animated PNG at `path`: every frame full size, straight alpha, each shown until the next
// one's time (1 / fps apart with --fps), looping forever. Written as the frames come, so that
// only one frame is held.
std::unique_ptr<FrameSink> MakeAnimatedPngSink(const std::wstring& path);

// Raw frames, rows top-down, 4 bytes a pixel in the order B, G, R, A with straight alpha, to
// the file at `path`, or to standard output (binary) when `path` is "-".
std::unique_ptr<FrameSink> MakeRawSink(const std::wstring& path);

}  // namespace flashplay
