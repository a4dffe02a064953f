// Captured frames against golden frames: PNGs named as the capture names its own
// (frame_0001.png, ...) in a folder.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "frame_sink.h"

namespace flashplay {

struct CompareOptions {
  std::wstring goldenDir;  // --compare DIR
  int tolerance = 0;       // --tolerance N: a channel may differ by this much
  std::wstring diffDir;    // --diffs DIR: a difference image for each failing frame
};

class CompareSink : public FrameSink {
 public:
  // Whether every captured frame matched and no golden frame was left over; valid after
  // Finish.
  virtual bool Passed() const = 0;
  // One line for the user: frames compared, how many failed, the worst difference.
  virtual std::string Summary() const = 0;
};

// `report` receives one JSON event per compared frame (see docs/flashplay.md).
std::unique_ptr<CompareSink> MakeCompareSink(const CompareOptions& options,
                                             std::function<void(nlohmann::json)> report);

}  // namespace flashplay
