/*
 * Compares captured frames with a folder of golden PNGs, or replaces that folder with the
 * capture's frames. The caller gets one of two sinks and drives it through Begin, then Prepare and
 * Write for each frame, then Finish, or Abandon to undo. In the comparing sink, Prepare does the
 * heavy work (decoding, comparing, encoding a failing frame's files) without changing the sink,
 * while Write keeps the counters, writes those files and reports an event. Finish looks for golden
 * frames beyond the last captured one and sends the summary, and only after it can Passed be true.
 */
#include "image/compare.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cwchar>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "image/png.h"
#include "image/sinks.h"

// The decoder is private to this file (STB_IMAGE_STATIC), so that a test exe that links
// flashplay_image may carry an stb_image implementation of its own. Files are opened with
// _wfopen and read through callbacks: stb's own fopen takes a narrow name, which would lose
// non-ASCII paths.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_NO_STDIO
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

namespace flashplay {
namespace {

// Every frame file in `folder`, by number.
template <typename Visit>
void ForEachFrameFile(const std::wstring& folder, Visit visit) {
  // Callers get the numbers in whatever order FrameFiles yields them, so a caller that wants the
  // lowest one has to keep the minimum itself, as Finish does.
  for (const auto& [number, name] : FrameFiles(folder)) visit(number);
}

// stb_image reading from a FILE*, so that a golden frame is never held twice (file bytes and
// pixels) and its size is known before any pixel is decoded.
int ReadFromFile(void* user, char* data, int size) {
  // A short count is normal near the end of the file and 0 means nothing is left; stb_image takes
  // the returned count as the number of valid bytes in `data`.
  return static_cast<int>(
      std::fread(data, 1, static_cast<std::size_t>(size), static_cast<FILE*>(user)));
}
// stb_image may pass a negative n to step back over bytes it has already read, which a seek
// relative to the current position handles as well.
void SkipInFile(void* user, int n) { std::fseek(static_cast<FILE*>(user), n, SEEK_CUR); }
// feof turns true only after a read has run into the end, not when the position merely reaches it.
int AtEndOfFile(void* user) { return std::feof(static_cast<FILE*>(user)); }
const stbi_io_callbacks kFileCallbacks{&ReadFromFile, &SkipInFile, &AtEndOfFile};

// unique_ptr does not call its deleter for a null pointer, so a failed _wfopen never reaches
// fclose.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
// Pixels allocated by stb_image have to be released through stb_image, not with delete.
struct PixelsFree {
  void operator()(stbi_uc* p) const { stbi_image_free(p); }
};

// What LoadGolden found. Go by `state`, not by `rgba`: a decode whose size disagrees leaves pixels
// here and still counts as kUnreadable. On kSize, width and height hold the golden frame's own
// size for the message.
struct Golden {
  GoldenState state = GoldenState::kMissing;
  int width = 0, height = 0;
  std::unique_ptr<stbi_uc, PixelsFree> rgba;
};

// The golden frame at `path`, decoded to RGBA only when it has the picture's size.
Golden LoadGolden(const std::wstring& path, int width, int height) {
  Golden golden;
  std::unique_ptr<FILE, FileCloser> file(_wfopen(path.c_str(), L"rb"));
  if (!file) {
    // The open failed. If the path has no attributes either, nothing is there and the frame is
    // missing; otherwise something exists that cannot be opened, such as a locked file or a
    // folder, and that is reported as unreadable.
    DWORD attributes = GetFileAttributesW(path.c_str());
    golden.state =
        attributes == INVALID_FILE_ATTRIBUTES ? GoldenState::kMissing : GoldenState::kUnreadable;
    return golden;
  }
  int channels = 0;
  // Parses just the header, so a golden frame of the wrong size is turned down without decoding
  // its pixels.
  if (!stbi_info_from_callbacks(&kFileCallbacks, file.get(), &golden.width, &golden.height,
                                &channels)) {
    golden.state = GoldenState::kUnreadable;
    return golden;
  }
  if (golden.width != width || golden.height != height) {
    golden.state = GoldenState::kSize;
    return golden;
  }
  // Reading the header moved the file position, and the decoder has to start again from the
  // signature.
  std::rewind(file.get());
  int w = 0, h = 0;
  // The final 4 asks for RGBA whatever the file stores; `channels` receives the file's own count
  // and is not used.
  golden.rgba.reset(stbi_load_from_callbacks(&kFileCallbacks, file.get(), &w, &h, &channels, 4));
  // The decoded size is checked again because the comparison indexes this buffer by the picture's
  // dimensions, so a smaller one would be read past its end.
  golden.state =
      golden.rgba && w == width && h == height ? GoldenState::kOk : GoldenState::kUnreadable;
  return golden;
}

// How far two straight-alpha pixels are apart: the largest channel difference. Where both are
// fully transparent there is no colour to compare.
inline int PixelDifference(const std::uint8_t* a, const std::uint8_t* b) {
  // With only one of the two transparent, the comparison goes on and the alpha difference itself
  // counts. For example, (10, 20, 30, 255) against (12, 20, 25, 255) gives 5, and against any
  // pixel of alpha 0 it gives 255.
  if (a[3] == 0 && b[3] == 0) return 0;
  int d = 0;
  for (int c = 0; c < 4; ++c) d = std::max(d, std::abs(a[c] - b[c]));
  return d;
}

// The golden frame in dim greys (over white, so that its transparent parts read as light),
// and in red every pixel that differs by more than the tolerance, brighter the more it
// differs: red stands out against greys at any strength, so even a difference of one more
// than the tolerance shows.
Image DifferenceImage(const std::uint8_t* golden, const Image& frame, int tolerance) {
  // `golden` must hold as many RGBA pixels as `frame`; CheckAgainstGolden calls this only after
  // LoadGolden has returned kOk, which guarantees it.
  Image diff;
  diff.width = frame.width;
  diff.height = frame.height;
  const std::size_t pixels = static_cast<std::size_t>(frame.width) * frame.height;
  diff.rgba.resize(pixels * 4);
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* g = golden + i * 4;
    const std::uint8_t* f = frame.rgba.data() + i * 4;
    std::uint8_t* out = diff.rgba.data() + i * 4;
    int d = PixelDifference(g, f);
    if (d > tolerance) {
      // Maps the difference to a red from 96 to 255: d = 1 gives 96, d = 128 gives 96 + 79 = 175,
      // and d = 255 gives 255. The floor of 96 keeps the smallest difference visible.
      out[0] = static_cast<std::uint8_t>(96 + d * 159 / 255);
      out[1] = out[2] = 0;
    } else {
      // Rec. 709 luma, then composited over white by the golden pixel's alpha.
      int luma = (54 * g[0] + 183 * g[1] + 19 * g[2]) / 256;
      // The luma weights add up to 256, so white stays 255. A golden pixel of alpha 0 comes out as
      // 255 here whatever its colour.
      int over = (luma * g[3] + 255 * (255 - g[3])) / 255;
      // Squeezes 0 to 255 into 48 to 143: black gives 48, and white or clear gives 48 + 95 = 143.
      out[0] = out[1] = out[2] = static_cast<std::uint8_t>(48 + over * 3 / 8);
    }
    out[3] = 255;
  }
  return diff;
}

std::string SizeText(int width, int height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

}  // namespace

// The number of pixels out of `total` that may differ. A count is used as it stands; a share is
// rounded down, so 0.001 of a 1920 x 1080 picture (2073600 pixels) allows 2073, not 2074. With
// neither given, a single differing pixel fails the frame.
std::uint64_t DifferenceLimit::Allowed(std::uint64_t total) const {
  if (pixels) return *pixels;
  if (share) return static_cast<std::uint64_t>(std::floor(*share * static_cast<double>(total)));
  return 0;
}

// Allowed relies on this having passed: it would silently prefer the count if both were set, and a
// negative or NaN share has no valid conversion to an unsigned count.
common::Status DifferenceLimit::Check() const {
  if (pixels && share)
    return common::Status::Failure(
        "give a limit of differing pixels as a count or as a share, not both");
  // Written so that NaN fails too.
  if (share && !(*share >= 0 && *share <= 1))
    return common::Status::Failure("the share of differing pixels must be from 0 to 1, not " +
                                   nlohmann::json(*share).dump());
  return {};
}

// Loads the golden frame and counts the pixels whose difference exceeds the tolerance. When there
// is nothing to compare with, it returns early with a message, and `ok`, the counts and the
// difference picture keep their defaults.
GoldenCheck CheckAgainstGolden(const Image& picture, const std::wstring& goldenPath, int tolerance,
                               const DifferenceLimit& limit) {
  GoldenCheck check;
  // Widened before multiplying, so that the product is not computed in int.
  check.pixels = static_cast<std::uint64_t>(picture.width) * picture.height;
  check.allowed = limit.Allowed(check.pixels);
  Golden golden = LoadGolden(goldenPath, picture.width, picture.height);
  check.state = golden.state;
  check.goldenWidth = golden.width;
  check.goldenHeight = golden.height;
  switch (golden.state) {
    case GoldenState::kMissing: check.message = "no golden frame"; return check;
    case GoldenState::kUnreadable:
      check.message = "the golden frame is not a readable PNG";
      return check;
    case GoldenState::kSize:
      check.message = "the picture is " + SizeText(picture.width, picture.height) +
                      ", the golden frame " + SizeText(golden.width, golden.height);
      return check;
    case GoldenState::kOk: break;
  }
  const std::uint8_t* g = golden.rgba.get();
  for (std::uint64_t i = 0; i < check.pixels; ++i) {
    const int d = PixelDifference(g + i * 4, picture.rgba.data() + i * 4);
    // The maximum covers every pixel, including those within the tolerance, so a passing frame can
    // still report a nonzero value.
    check.maxChannelDifference = std::max(check.maxChannelDifference, d);
    check.differing += d > tolerance;
  }
  check.ok = check.differing <= check.allowed;
  // Costs a second pass and a full-size picture, so it is made for failing frames only.
  if (!check.ok) check.difference = DifferenceImage(g, picture, tolerance);
  return check;
}

// Turns a failing frame into PNG bytes without touching the disk, so it can run in Prepare; Write
// later saves the bytes.
common::Status FailedCheckFiles::Encode(const Image& picture, const GoldenCheck& check) {
  if (!EncodePng(picture, &actualPng))
    return common::Status::Failure("cannot encode a PNG of " +
                                   SizeText(picture.width, picture.height));
  // An empty diffPng tells Write that there is no difference image, so bytes from an earlier call
  // must not linger. A golden frame that was missing, unreadable or of another size has no
  // difference picture.
  diffPng.clear();
  if (check.difference.width > 0 && !EncodePng(check.difference, &diffPng))
    return common::Status::Failure("cannot encode the difference image");
  return {};
}

// Saves up to three files named after `prefix`, such as frame_0007.actual.png, .golden.png and
// .diff.png. Each path is added to `paths` as soon as its file is complete, so after a failure
// halfway the caller still knows which files to delete.
common::Status FailedCheckFiles::Write(const std::wstring& prefix, const std::wstring& goldenPath,
                                       nlohmann::json* written,
                                       std::vector<std::wstring>* paths) const {
  auto write = [&](const char* kind, const std::vector<std::uint8_t>& bytes) -> common::Status {
    const std::wstring path = prefix + L"." + Widen(kind) + L".png";
    // A Status converts to true when it holds a failure, so this reads as "if it failed, return
    // why".
    if (common::Status failed = WriteFileBytes(path, bytes)) return failed;
    (*written)[kind] = Narrow(path);
    paths->push_back(path);
    return {};
  };
  if (common::Status failed = write("actual", actualPng)) return failed;
  // The golden file itself, byte for byte: whatever it holds is what was compared.
  if (GetFileAttributesW(goldenPath.c_str()) != INVALID_FILE_ATTRIBUTES) {
    // A missing golden frame is not an error here: the copy is skipped and the actual picture is
    // still kept.
    const std::wstring copy = prefix + L".golden.png";
    if (!CopyFileW(goldenPath.c_str(), copy.c_str(), FALSE)) {
      // Read before DeleteFileW, which may overwrite the thread's last error.
      const DWORD code = GetLastError();
      DeleteFileW(copy.c_str());  // a copy cut short (a full disk) is no copy
      return common::Status::Failure(
          "cannot copy " + Narrow(goldenPath) + " to " + Narrow(copy) + ": " + SystemMessage(code),
          code);
    }
    (*written)["golden"] = Narrow(copy);
    paths->push_back(copy);
  }
  if (!diffPng.empty()) return write("diff", diffPng);
  return {};
}

namespace {

// One frame compared with its golden frame, before the comparison counts it.
struct Comparison : Prepared {
  std::wstring goldenPath;
  GoldenCheck check;
  FailedCheckFiles files;  // a failing frame's, when they are wanted
  // Counts the capacity of the large buffers, since that is the memory they hold, plus a flat 256
  // bytes for the rest.
  std::size_t bytes() const override {
    return check.difference.rgba.capacity() + files.actualPng.capacity() +
           files.diffPng.capacity() + 256;
  }
};

const char* ReasonOf(GoldenState state) {
  switch (state) {
    case GoldenState::kMissing: return "missing";
    case GoldenState::kUnreadable: return "unreadable";
    case GoldenState::kSize: return "size";
    case GoldenState::kOk: break;
  }
  return "";
}

std::string Plural(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Compares without changing the golden folder. Prepare is const and reads only what Begin has set,
// so frames can be prepared side by side; the counters belong to Write and Finish.
class GoldenFrames final : public CompareSink {
 public:
  GoldenFrames(const CompareOptions& options, std::function<void(nlohmann::json)> report)
      : m_options(options), m_report(std::move(report)) {}

  common::Status Begin(const CaptureFormat& format) override {
    // Channel differences run from 0 to 255, so at 255 no pixel can exceed the tolerance.
    if (m_options.tolerance < 0 || m_options.tolerance > 255) {
      return Fail("the tolerance must be 0 to 255, not " + std::to_string(m_options.tolerance));
    }
    if (const common::Status bad = m_options.limit.Check()) return Fail(bad.message);
    if (m_options.goldenDir.empty()) return Fail("no golden folder given");
    if (!IsFolder(m_options.goldenDir)) {
      return Fail("no golden folder " + Narrow(m_options.goldenDir));
    }
    m_goldenDir = AbsolutePathAsGiven(m_options.goldenDir);
    int frames = 0;
    ForEachFrameFile(m_goldenDir, [&](int) { ++frames; });
    // An empty folder is refused up front, instead of every frame being reported as missing.
    if (frames == 0) return Fail("no golden frames in " + Narrow(m_options.goldenDir));
    if (!m_options.diffDir.empty()) {
      m_diffDir = AbsolutePathAsGiven(m_options.diffDir);
      // Created for real, then removed again: only that proves it can be, and nothing is
      // left when every frame matches.
      std::vector<std::wstring> created;
      const common::Status made = MakeFolders(m_diffDir, &created);
      // Runs before `made` is looked at, so that folders listed by an attempt that then failed are
      // removed too.
      RemoveFolders(&created);
      if (made) return Fail(CannotCreate(made));
    }
    // Set last: after a failed Begin, Write and Finish refuse to run.
    m_begun = true;
    return {};
  }

  // The golden frame read and compared, and a failing frame's files encoded, beside the
  // other frames'.
  bool PreparesEachFrame() const override { return true; }
  common::Status Prepare(const Image& frame, int index,
                         std::shared_ptr<const Prepared>* prepared) const override {
    auto result = std::make_shared<Comparison>();
    result->goldenPath = JoinPath(m_goldenDir, FrameFileName(L"frame", index));
    result->check =
        CheckAgainstGolden(frame, result->goldenPath, m_options.tolerance, m_options.limit);
    // Without a diffs folder, failing frames are counted and reported but nothing is encoded.
    if (!result->check.ok && !m_diffDir.empty()) {
      if (const common::Status failed = result->files.Encode(frame, result->check)) {
        return common::Status::Failure(failed.message + " of frame " + std::to_string(index));
      }
    }
    *prepared = std::move(result);
    return {};
  }

  common::Status Write(const Image& frame, int index, double atSeconds,
                       const std::shared_ptr<const Prepared>& prepared) override {
    if (!m_begun) return Fail("the comparison was not started");
    // The cast is unchecked, so `prepared` must be the non-null result of this class's own
    // Prepare.
    const Comparison& result = static_cast<const Comparison&>(*prepared);
    const GoldenCheck& check = result.check;
    m_lastIndex = std::max(m_lastIndex, index);
    ++m_compared;
    nlohmann::json event{{"event", "compare"},
                         {"frame", index},
                         {"golden", Narrow(result.goldenPath)},
                         {"pass", check.ok}};
    const bool comparable = check.state == GoldenState::kOk;
    if (!comparable) {
      ++m_incomparable;
      // Zero stands for "none yet", here and in m_worstFrame, which works as long as frame numbers
      // start above 0.
      if (m_firstIncomparable == 0) {
        m_firstIncomparable = index;
        m_firstIncomparableWhy = check.message;
      }
      event["reason"] = ReasonOf(check.state);
      event["message"] = check.message;
    } else {
      event["differing"] = check.differing;
      event["max_diff"] = check.maxChannelDifference;
      event["limit"] = check.allowed;
    }
    if (!check.ok) {
      ++m_failed;
      // The worst frame has the most differing pixels, and a tie goes to the larger channel
      // difference. After frame 3 with 120 pixels and maximum 40, frame 5 with 120 and 60 takes
      // over, and a later equal frame does not. Incomparable frames have no counts and stay out.
      if (comparable &&
          (m_worstFrame == 0 || check.differing > m_worstPixels ||
           (check.differing == m_worstPixels && check.maxChannelDifference > m_worstMax))) {
        m_worstFrame = index;
        m_worstPixels = check.differing;
        m_worstMax = check.maxChannelDifference;
      }
      if (!m_diffDir.empty()) {
        // The folder is made for the first failing frame, so a run in which all match leaves none
        // behind. m_createdDirs remembers what was made for Abandon.
        if (m_written.empty()) {
          if (const common::Status made = MakeFolders(m_diffDir, &m_createdDirs))
            return Fail(CannotCreate(made));
        }
        const std::wstring prefix = JoinPath(m_diffDir, L"frame_" + FrameDigits(index));
        nlohmann::json written = nlohmann::json::object();
        const common::Status failed =
            result.files.Write(prefix, result.goldenPath, &written, &m_written);
        // Files saved before the failure are already in m_written, so Abandon can delete them.
        if (failed) return failed;
        ++m_failedWithFiles;
        if (written.contains("diff")) {
          event["diff"] = written["diff"];
          ++m_diffs;
        }
        // `written` is moved from here, so the lines below look the entries up in the event.
        event["written"] = std::move(written);
        const std::string where = "; see " + Narrow(prefix) + ".actual.png" +
                                  (event["written"].contains("golden") ? ", .golden.png" : "") +
                                  (event["written"].contains("diff") ? ", .diff.png" : "");
        // Gives, for example, "12 pixels differ (0 allowed); see " and the paths. Without a diffs
        // folder, a comparable failure carries its numbers but no message.
        event["message"] = (comparable ? Plural(check.differing, "pixel differs", "pixels differ") +
                                             " (" + std::to_string(check.allowed) + " allowed)"
                                       : check.message) +
                           where;
      }
    }
    // Sent after the files are on disk, so the event names only files that were written.
    Report(std::move(event));
    return {};
  }

  common::Status Finish(double endSeconds) override {
    if (!m_begun) return Fail("the comparison was not started");
    // Golden frames past the last captured one: the capture ended early.
    m_leftover = 0;
    int first = 0;
    ForEachFrameFile(m_goldenDir, [&](int n) {
      // If the capture ended at frame 48 and the golden frames run to 50, two are left over and
      // the first is 49. If no frame was written, m_lastIndex is 0 and all golden frames numbered
      // from 1 count.
      if (n <= m_lastIndex) return;
      ++m_leftover;
      if (first == 0 || n < first) first = n;
    });
    m_firstLeftover = first ? FrameFileName(L"frame", first) : std::wstring();
    // Must come before the summary is built, because Passed() is false until it is set.
    m_finished = true;

    nlohmann::json summary{
        {"event", "compare_summary"}, {"golden_dir", Narrow(m_goldenDir)}, {"frames", m_compared},
        {"failed", m_failed},         {"tolerance", m_options.tolerance},  {"pass", Passed()}};
    if (m_options.limit.pixels) summary["max_pixels"] = *m_options.limit.pixels;
    if (m_options.limit.share) summary["max_share"] = *m_options.limit.share;
    if (m_worstFrame) {
      summary["worst_frame"] = m_worstFrame;
      summary["worst_differing"] = m_worstPixels;
      summary["worst_max_diff"] = m_worstMax;
    }
    if (m_incomparable) summary["incomparable"] = m_incomparable;
    if (m_leftover) {
      summary["leftover"] = m_leftover;
      summary["first_leftover"] = Narrow(JoinPath(m_goldenDir, m_firstLeftover));
    }
    if (m_failedWithFiles) {
      summary["diff_dir"] = Narrow(m_diffDir);
      summary["diffs"] = m_diffs;
    }
    Report(std::move(summary));
    return {};
  }

  std::string Describe() const override {
    return "the comparison with " + Narrow(m_options.goldenDir);
  }
  void Abandon() override {
    // Files go before folders, since Windows removes a folder only when it is empty. Only folders
    // this run made are in m_createdDirs, so one that existed before stays.
    for (const std::wstring& path : m_written) DeleteFileW(path.c_str());
    m_written.clear();
    RemoveFolders(&m_createdDirs);
  }

  // False until Finish has run, even if all frames matched so far, because left-over golden frames
  // are known only then.
  bool Passed() const override { return m_finished && m_failed == 0 && m_leftover == 0; }

  // Reads like "compare: 50 frames against golden, 2 differ (worst frame 7: 12 pixels, max
  // difference 40; tolerance 2)". "All match" covers the captured frames only; left-over golden
  // frames are added after it.
  std::string Summary() const override {
    std::string s = "compare: " + Plural(m_compared, "frame", "frames") + " against " +
                    Narrow(m_options.goldenDir);
    std::string limits = "tolerance " + std::to_string(m_options.tolerance);
    if (m_options.limit.pixels)
      limits += ", " + Plural(*m_options.limit.pixels, "pixel", "pixels") + " may differ";
    if (m_options.limit.share) {
      char share[32];
      // %g drops trailing zeros, so a share of 0.001 prints as 0.1 and 0.5 as 50.
      std::snprintf(share, sizeof share, "%g", *m_options.limit.share * 100);
      limits += std::string(", ") + share + "% of the pixels may differ";
    }
    if (m_failed == 0) {
      s += ", all match (" + limits + ")";
    } else {
      s += ", " + std::to_string(m_failed) + (m_failed == 1 ? " differs (" : " differ (");
      if (m_worstFrame) {
        s += "worst frame " + std::to_string(m_worstFrame) + ": " +
             Plural(m_worstPixels, "pixel", "pixels") + ", max difference " +
             std::to_string(m_worstMax) + "; ";
      }
      if (m_incomparable) {
        s += std::to_string(m_incomparable) + " not comparable, first frame " +
             std::to_string(m_firstIncomparable) + ": " + m_firstIncomparableWhy + "; ";
      }
      s += limits + ")";
    }
    if (m_leftover) {
      s += "; " + std::to_string(m_leftover) +
           (m_leftover == 1 ? " golden frame" : " golden frames") +
           " left over after the capture ended (" + (m_leftover == 1 ? "" : "first ") +
           Narrow(m_firstLeftover) + ")";
    }
    if (m_failedWithFiles)
      s += "; the failing frames' actual, golden and difference images in " +
           Narrow(m_options.diffDir);
    return s;
  }

 private:
  static common::Status Fail(std::string message) {
    return common::Status::Failure(std::move(message));
  }
  // The diffs folder that could not be made, and why (MakeFolders names the part that failed).
  std::string CannotCreate(const common::Status& why) const {
    const std::string folder = "cannot create the folder ";
    // Tests whether the message already starts with the phrase, so that it is not said twice.
    if (why.message.rfind(folder, 0) == 0) return why.message;
    return folder + Narrow(m_options.diffDir) + ": " + why.message;
  }
  // frame_0007's digits: the files of a failing frame are named after its frame file.
  static std::wstring FrameDigits(int index) {
    const std::wstring name = FrameFileName(L"frame", index);  // frame_0007.png
    // Cuts the 6 characters of "frame_" and the 4 of ".png": frame_0007.png has 14, which leaves
    // the 4 digits 0007. It has to change along with the names FrameFileName builds.
    return name.substr(6, name.size() - 6 - 4);
  }

  void Report(nlohmann::json event) {
    // The callback may be empty, in which case events are dropped.
    if (m_report) m_report(std::move(event));
  }

  const CompareOptions m_options;
  const std::function<void(nlohmann::json)> m_report;
  std::wstring m_goldenDir, m_diffDir;  // absolute: the report names files wherever it is read
  bool m_begun = false, m_finished = false;
  int m_compared = 0, m_failed = 0, m_lastIndex = 0;
  int m_worstFrame = 0, m_worstMax = 0;  // the failing frame with the most differing pixels
  std::uint64_t m_worstPixels = 0;
  int m_incomparable = 0, m_firstIncomparable = 0;  // missing, unreadable or of another size
  std::string m_firstIncomparableWhy;
  int m_leftover = 0;
  std::wstring m_firstLeftover;
  int m_failedWithFiles = 0, m_diffs = 0;   // failing frames whose files were written
  std::vector<std::wstring> m_written;      // those files, for Abandon
  std::vector<std::wstring> m_createdDirs;  // the diffs folder and parents this run made
};

// --update-golden: the capture's frames become the golden frames. The frame folder's own sink
// writes them, so that the folder is replaced as a whole only when the capture finishes and a
// failed capture leaves the old golden frames as they were.
class GoldenUpdate final : public CompareSink {
 public:
  GoldenUpdate(const CompareOptions& options, std::function<void(nlohmann::json)> report)
      : m_dir(options.goldenDir),
        m_folder(MakePngFolderSink(options.goldenDir)),
        m_report(std::move(report)) {}

  common::Status Begin(const CaptureFormat& format) override { return m_folder->Begin(format); }
  common::Status Prepare(const Image& frame, int index,
                         std::shared_ptr<const Prepared>* prepared) const override {
    return m_folder->Prepare(frame, index, prepared);
  }
  common::Status Write(const Image& frame, int index, double atSeconds,
                       const std::shared_ptr<const Prepared>& prepared) override {
    if (common::Status failed = m_folder->Write(frame, index, atSeconds, prepared)) return failed;
    // Counted only once the folder sink has accepted the frame, so the reported number matches
    // what was written.
    ++m_frames;
    return {};
  }
  common::Status Finish(double endSeconds) override {
    // The event goes out only after the folder sink has finished without failure, so
    // golden_updated is not announced for a folder that was not replaced.
    if (common::Status failed = m_folder->Finish(endSeconds)) return failed;
    if (m_report) {
      m_report({{"event", "golden_updated"},
                {"golden_dir", Narrow(AbsolutePathAsGiven(m_dir))},
                {"frames", m_frames}});
    }
    return {};
  }
  void Abandon() override { m_folder->Abandon(); }
  std::string Describe() const override { return "the golden frames in " + Narrow(m_dir); }
  // Nothing is compared in an update, so there is nothing to fail; errors come back through the
  // Status of each call.
  bool Passed() const override { return true; }
  // Worded as a finished replacement, so it is true only after Finish has succeeded.
  std::string Summary() const override {
    return "compare: the golden frames in " + Narrow(m_dir) + " are now this run's " +
           Plural(m_frames, "frame", "frames");
  }

 private:
  const std::wstring m_dir;
  const std::unique_ptr<FrameSink> m_folder;
  const std::function<void(nlohmann::json)> m_report;
  int m_frames = 0;
};

}  // namespace

// Updating takes precedence: GoldenUpdate uses only the golden folder from the options, so the
// tolerance, the limit and the diffs folder have no effect then.
std::unique_ptr<CompareSink> MakeCompareSink(const CompareOptions& options,
                                             std::function<void(nlohmann::json)> report) {
  if (options.updateGolden) return std::make_unique<GoldenUpdate>(options, std::move(report));
  return std::make_unique<GoldenFrames>(options, std::move(report));
}

// Decodes a PNG of any size, unlike LoadGolden, which wants a given one. The failure messages do
// not name the file, so the caller has to add the path. On failure `rgba` is left as it was, but
// width and height may have been written.
common::Status ReadPngRgba(const std::wstring& path, int* width, int* height,
                           std::vector<std::uint8_t>* rgba) {
  std::unique_ptr<FILE, FileCloser> file(_wfopen(path.c_str(), L"rb"));
  if (!file) return common::Status::Failure("cannot open it");
  int channels = 0;
  std::unique_ptr<stbi_uc, PixelsFree> pixels(
      stbi_load_from_callbacks(&kFileCallbacks, file.get(), width, height, &channels, 4));
  if (!pixels) return common::Status::Failure("not a PNG file flashplay can read");
  rgba->assign(pixels.get(), pixels.get() + static_cast<std::size_t>(*width) * *height * 4);
  return {};
}

}  // namespace flashplay
