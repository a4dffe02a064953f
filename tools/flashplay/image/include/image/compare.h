// Pictures against golden PNGs: the one comparison of flashplay, used by a capture's
// --compare (every frame against DIR/frame_0001.png, ...) and by a script's compare command.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/status.h"
#include "image/frame_sink.h"
#include "image/image.h"

namespace flashplay {

// How many pixels may differ and the check still pass: a count or a share of all pixels (at
// most one of the two; neither: none may differ).
struct DifferenceLimit {
  std::optional<std::uint64_t> pixels;
  std::optional<double> share;  // 0 to 1

  // The differing pixels allowed in a picture of `total` pixels (a share rounds down).
  std::uint64_t Allowed(std::uint64_t total) const;
  // Refuses both limits at once and a share outside 0 to 1.
  common::Status Check() const;
};

// What a golden PNG is to a picture of a given size.
enum class GoldenState { kOk, kMissing, kUnreadable, kSize };

// One picture (straight RGBA) against one golden PNG.
struct GoldenCheck {
  GoldenState state = GoldenState::kMissing;
  int goldenWidth = 0, goldenHeight = 0;  // known unless missing or unreadable
  std::uint64_t pixels = 0;               // of the picture
  std::uint64_t differing = 0;            // pixels apart by more than the tolerance
  int maxChannelDifference = 0;           // the largest channel difference, 0 to 255
  std::uint64_t allowed = 0;              // the limit for this picture
  bool ok = false;                        // comparable, and differing <= allowed
  // For a failed check of comparable pictures: the golden picture in dim greys and the
  // differing pixels in red (empty otherwise).
  Image difference;
  // Why it could not be compared, for people: "the picture is 400x300, the golden frame
  // 320x200"; empty when it was.
  std::string message;
};

// Compares `picture` with the PNG at `goldenPath`: a pixel differs when one of its channels
// differs by more than `tolerance` (two fully transparent pixels never do, since they have
// no colour). The golden frame is decoded only when it has the picture's size.
GoldenCheck CheckAgainstGolden(const Image& picture, const std::wstring& goldenPath, int tolerance,
                               const DifferenceLimit& limit);

// The files a failed check leaves for people to look at, all named after one prefix:
// PREFIX.actual.png (the picture), PREFIX.golden.png (a copy of the golden file, when there is
// one) and PREFIX.diff.png (the difference image, when the pictures were comparable).
struct FailedCheckFiles {
  std::vector<std::uint8_t> actualPng, diffPng;  // encoded, so that any thread may make them

  // Encodes the picture and the check's difference image.
  common::Status Encode(const Image& picture, const GoldenCheck& check);
  // Writes them beside a copy of the golden file; `written` gets {"actual":..., "golden":...,
  // "diff":...} for the files written and `paths` each path, so that they can be removed
  // again. What was written before a failure stays listed.
  common::Status Write(const std::wstring& prefix, const std::wstring& goldenPath,
                       nlohmann::json* written, std::vector<std::wstring>* paths) const;
};

struct CompareOptions {
  std::wstring goldenDir;     // --compare DIR
  int tolerance = 0;          // --tolerance N: a channel may differ by this much
  std::wstring diffDir;       // --diffs DIR: the files of each failing frame
  DifferenceLimit limit;      // how many pixels of a frame may differ
  bool updateGolden = false;  // write this run's frames as DIR's golden frames instead
};

class CompareSink : public FrameSink {
 public:
  // Whether every captured frame matched and no golden frame was left over; valid after
  // Finish.
  virtual bool Passed() const = 0;
  // One line for the user: frames compared, how many failed, the worst difference.
  virtual std::string Summary() const = 0;
};

// `report` receives one JSON event per compared frame (see docs/flashplay.md). With
// updateGolden the sink compares nothing: it replaces the golden frames of the folder with
// the capture's, as the frame folder is replaced, as a whole once the capture finishes.
std::unique_ptr<CompareSink> MakeCompareSink(const CompareOptions& options,
                                             std::function<void(nlohmann::json)> report);

// A PNG file's pixels as straight RGBA, rows top-down.
common::Status ReadPngRgba(const std::wstring& path, int* width, int* height,
                           std::vector<std::uint8_t>* rgba);

}  // namespace flashplay
