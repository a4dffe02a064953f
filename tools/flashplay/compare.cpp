#include "compare.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <vector>

#include "files.h"
#include "options.h"
#include "png.h"

// The decoder is private to this file (STB_IMAGE_STATIC), so that a test exe that links
// flashplay_core may carry an stb_image implementation of its own. Files are opened with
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
  for (const auto& [number, name] : FrameFiles(folder)) visit(number);
}

// stb_image reading from a FILE*, so that a golden frame is never held twice (file bytes and
// pixels) and its size is known before any pixel is decoded.
int ReadFromFile(void* user, char* data, int size) {
  return static_cast<int>(
      std::fread(data, 1, static_cast<std::size_t>(size), static_cast<FILE*>(user)));
}
// stb_image passes a negative n to step back over bytes it has read, which SEEK_CUR handles as
// well as a skip forward.
void SkipInFile(void* user, int n) { std::fseek(static_cast<FILE*>(user), n, SEEK_CUR); }
int AtEndOfFile(void* user) { return std::feof(static_cast<FILE*>(user)); }
const stbi_io_callbacks kFileCallbacks{&ReadFromFile, &SkipInFile, &AtEndOfFile};

struct FileCloser {
  // unique_ptr calls its deleter only for a non-null pointer, so fclose never gets the null of a
  // failed open.
  void operator()(FILE* f) const { std::fclose(f); }
};
struct PixelsFree {
  void operator()(stbi_uc* p) const { stbi_image_free(p); }
};

enum class Loaded { kOk, kMissing, kUnreadable, kSize };

struct Golden {
  Loaded result = Loaded::kMissing;
  int width = 0, height = 0;
  std::unique_ptr<stbi_uc, PixelsFree> rgba;
};

// The golden frame at `path`, decoded to RGBA only when it has the capture's size.
Golden LoadGolden(const std::wstring& path, int width, int height) {
  Golden golden;
  std::unique_ptr<FILE, FileCloser> file(_wfopen(path.c_str(), L"rb"));
  if (!file) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    golden.result = attributes == INVALID_FILE_ATTRIBUTES ? Loaded::kMissing : Loaded::kUnreadable;
    return golden;
  }
  int channels = 0;
  if (!stbi_info_from_callbacks(&kFileCallbacks, file.get(), &golden.width, &golden.height,
                                &channels)) {
    golden.result = Loaded::kUnreadable;
    return golden;
  }
  if (golden.width != width || golden.height != height) {
    golden.result = Loaded::kSize;
    return golden;
  }
  std::rewind(file.get());
  int w = 0, h = 0;
  golden.rgba.reset(stbi_load_from_callbacks(&kFileCallbacks, file.get(), &w, &h, &channels, 4));
  golden.result = golden.rgba && w == width && h == height ? Loaded::kOk : Loaded::kUnreadable;
  return golden;
}

// How far two straight-alpha pixels are apart: the largest channel difference. Where both are
// fully transparent there is no colour to compare.
inline int PixelDifference(const std::uint8_t* a, const std::uint8_t* b) {
  // Both alphas must be 0. If only one is, the loop below still sees the alpha gap: 0 against 10
  // gives at least 10.
  if (a[3] == 0 && b[3] == 0) return 0;
  int d = 0;
  // The bytes are promoted to int before the subtraction, so 3 - 250 is -247 and counts as 247
  // instead of wrapping.
  for (int c = 0; c < 4; ++c) d = std::max(d, std::abs(a[c] - b[c]));
  return d;
}

// The golden frame in dim greys (over white, so that its transparent parts read as light),
// and in red every pixel that differs by more than the tolerance, brighter the more it
// differs: red stands out against greys at any strength, so even a difference of one more
// than the tolerance shows.
Image DifferenceImage(const std::uint8_t* golden, const Image& frame, int tolerance) {
  // `golden` must hold four bytes for each pixel of `frame`. CheckAgainstGolden ensures this by
  // getting here only with state kOk.
  Image diff;
  diff.width = frame.width;
  diff.height = frame.height;
  // The cast comes first so that the product is computed in size_t and not in int.
  const std::size_t pixels = static_cast<std::size_t>(frame.width) * frame.height;
  diff.rgba.resize(pixels * 4);
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* g = golden + i * 4;
    const std::uint8_t* f = frame.rgba.data() + i * 4;
    std::uint8_t* out = diff.rgba.data() + i * 4;
    int d = PixelDifference(g, f);
    if (d > tolerance) {
      // Maps a difference of 1 to 255 onto red 96 to 255: 1 gives 96, 128 gives 96 + 79 = 175, and
      // 255 gives 255. Multiplying before dividing keeps the small steps.
      out[0] = static_cast<std::uint8_t>(96 + d * 159 / 255);
      out[1] = out[2] = 0;
    } else {
      // Rec. 709 luma, then composited over white by the golden pixel's alpha.
      int luma = (54 * g[0] + 183 * g[1] + 19 * g[2]) / 256;
      // Alpha 255 leaves the luma as it is and alpha 0 gives 255. Black at alpha 128 gives 255 *
      // 127 / 255 = 127.
      int over = (luma * g[3] + 255 * (255 - g[3])) / 255;
      // Squeezes 0 to 255 into 48 to 143, so 127 becomes 48 + 47 = 95. No grey gets near full
      // white, and none is pure black.
      out[0] = out[1] = out[2] = static_cast<std::uint8_t>(48 + over * 3 / 8);
    }
    // Opaque throughout, so that a differing pixel shows even where the frame or the golden
    // picture is transparent.
    out[3] = 255;
  }
  return diff;
}

// One frame compared with its golden frame, before the comparison counts it.
struct Comparison : Prepared {
  nlohmann::json event;
  Loaded loaded = Loaded::kMissing;
  std::string why;  // for a golden frame of another size
  long long differing = 0;
  int maxDiff = 0;
  std::vector<std::uint8_t> diffPng;  // a failing frame's difference image, when one is wanted
  std::size_t bytes() const override { return diffPng.capacity() + 256; }
};

class GoldenFrames final : public CompareSink {
 public:
  GoldenFrames(const CompareOptions& options, std::function<void(nlohmann::json)> report)
      : m_options(options), m_report(std::move(report)) {}

  common::Status Begin(const CaptureFormat& format) override {
    if (m_options.tolerance < 0 || m_options.tolerance > 255) {
      return Fail(
          "the tolerance must be 0 to 255, not " + std::to_string(m_options.tolerance));
    }
    if (m_options.goldenDir.empty()) return Fail("no golden folder given");
    if (!IsFolder(m_options.goldenDir)) {
      return Fail("no golden folder " + Narrow(m_options.goldenDir));
    }
    m_goldenDir = FullPath(m_options.goldenDir);
    int frames = 0;
    ForEachFrameFile(m_goldenDir, [&](int) { ++frames; });
    if (frames == 0) return Fail("no golden frames in " + Narrow(m_options.goldenDir));
    if (!m_options.diffDir.empty()) {
      m_diffDir = FullPath(m_options.diffDir);
      // Created for real, then removed again: only that proves it can be, and nothing is
      // left when every frame matches.
      std::vector<std::wstring> created;
      const bool ok = MakeFolders(m_diffDir, &created).ok();
      RemoveFolders(&created);
      if (!ok) return Fail("cannot create the folder " + Narrow(m_options.diffDir));
    }
    m_begun = true;
    return {};
  }

  // The golden frame read and compared, and a failing frame's difference image encoded,
  // beside the other frames'.
  bool PreparesEachFrame() const override { return true; }
  common::Status Prepare(const Image& frame, int index,
                         std::shared_ptr<const Prepared>* prepared) const override {
    auto result = std::make_shared<Comparison>();
    const std::wstring goldenPath = JoinPath(m_goldenDir, FrameFileName(L"frame", index));
    result->event = {{"event", "compare"}, {"frame", index}, {"golden", Narrow(goldenPath)}};
    Golden golden = LoadGolden(goldenPath, frame.width, frame.height);
    result->loaded = golden.result;
    if (golden.result == Loaded::kSize) {
      result->why = "the golden frame is " + std::to_string(golden.width) + "x" +
                    std::to_string(golden.height) + ", the capture " +
                    std::to_string(frame.width) + "x" + std::to_string(frame.height);
    }
    if (golden.result == Loaded::kOk) {
      const std::uint8_t* g = golden.rgba.get();
      const std::size_t pixels = static_cast<std::size_t>(frame.width) * frame.height;
      for (std::size_t i = 0; i < pixels; ++i) {
        int d = PixelDifference(g + i * 4, frame.rgba.data() + i * 4);
        result->maxDiff = std::max(result->maxDiff, d);
        result->differing += d > m_options.tolerance;
      }
      if (result->differing > 0 && !m_diffDir.empty() &&
          !EncodePng(DifferenceImage(g, frame, m_options.tolerance), &result->diffPng)) {
        const std::string why = "cannot encode the difference image of frame " + std::to_string(index);
        return common::Status::Failure(why);
      }
    }
    *prepared = std::move(result);
    return {};
  }

  common::Status Write(const Image& frame, int index, double atSeconds,
                       const std::shared_ptr<const Prepared>& prepared) override {
    if (!m_begun) return Fail("the comparison was not started");
    const Comparison& result = static_cast<const Comparison&>(*prepared);
    m_lastIndex = std::max(m_lastIndex, index);
    ++m_compared;
    nlohmann::json event = result.event;
    if (result.loaded != Loaded::kOk) {
      ++m_failed;
      ++m_incomparable;
      std::string reason, message;
      switch (result.loaded) {
        case Loaded::kMissing:
          reason = "missing";
          message = "no golden frame";
          break;
        case Loaded::kUnreadable:
          reason = "unreadable";
          message = "the golden frame is not a readable PNG";
          break;
        default:
          reason = "size";
          message = result.why;
          break;
      }
      if (m_firstIncomparable == 0) {
        m_firstIncomparable = index;
        m_firstIncomparableWhy = message;
      }
      event["pass"] = false;
      event["reason"] = reason;
      event["message"] = message;
      Report(std::move(event));
      return {};
    }

    const bool pass = result.differing == 0;
    event["pass"] = pass;
    event["differing"] = result.differing;
    event["max_diff"] = result.maxDiff;
    if (!pass) {
      ++m_failed;
      if (m_worstFrame == 0 || result.differing > m_worstPixels ||
          (result.differing == m_worstPixels && result.maxDiff > m_worstMax)) {
        m_worstFrame = index;
        m_worstPixels = result.differing;
        m_worstMax = result.maxDiff;
      }
      if (!m_diffDir.empty()) {
        std::wstring diffPath;
        if (common::Status failed = WriteDifference(result.diffPng, index, &diffPath)) return failed;
        event["diff"] = Narrow(diffPath);
      }
    }
    Report(std::move(event));
    return {};
  }

  common::Status Finish(double endSeconds) override {
    if (!m_begun) return Fail("the comparison was not started");
    // Golden frames past the last captured one: the capture ended early.
    m_leftover = 0;
    int first = 0;
    ForEachFrameFile(m_goldenDir, [&](int n) {
      if (n <= m_lastIndex) return;
      ++m_leftover;
      if (first == 0 || n < first) first = n;
    });
    m_firstLeftover = first ? FrameFileName(L"frame", first) : std::wstring();
    m_finished = true;

    nlohmann::json summary{
        {"event", "compare_summary"}, {"golden_dir", Narrow(m_goldenDir)}, {"frames", m_compared},
        {"failed", m_failed},         {"tolerance", m_options.tolerance},  {"pass", Passed()}};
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
    if (!m_written.empty()) {
      summary["diff_dir"] = Narrow(m_diffDir);
      summary["diffs"] = m_written.size();
    }
    Report(std::move(summary));
    return {};
  }

  std::string Describe() const override {
    return "the comparison with " + Narrow(m_options.goldenDir);
  }
  void Abandon() override {
    // The files go first because Windows removes only empty folders. Clearing the list makes a
    // second call harmless.
    for (const std::wstring& path : m_written) DeleteFileW(path.c_str());
    m_written.clear();
    RemoveFolders(&m_createdDirs);
  }

  // m_failed includes the frames that could not be compared, so a missing golden frame fails the
  // run just as differing pixels do.
  bool Passed() const override { return m_finished && m_failed == 0 && m_leftover == 0; }

  std::string Summary() const override {
    std::string s = "compare: " + std::to_string(m_compared) +
                    (m_compared == 1 ? " frame" : " frames") + " against " +
                    Narrow(m_options.goldenDir);
    if (m_failed == 0) {
      s += ", all match (tolerance " + std::to_string(m_options.tolerance) + ")";
    } else {
      s += ", " + std::to_string(m_failed) + (m_failed == 1 ? " differs (" : " differ (");
      if (m_worstFrame) {
        s += "worst frame " + std::to_string(m_worstFrame) + ": " + std::to_string(m_worstPixels) +
             (m_worstPixels == 1 ? " pixel" : " pixels") + ", max difference " +
             std::to_string(m_worstMax) + "; ";
      }
      if (m_incomparable) {
        s += std::to_string(m_incomparable) + " not comparable, first frame " +
             std::to_string(m_firstIncomparable) + ": " + m_firstIncomparableWhy + "; ";
      }
      s += "tolerance " + std::to_string(m_options.tolerance) + ")";
    }
    if (m_leftover) {
      s += "; " + std::to_string(m_leftover) +
           (m_leftover == 1 ? " golden frame" : " golden frames") +
           " left over after the capture ended (" + (m_leftover == 1 ? "" : "first ") +
           Narrow(m_firstLeftover) + ")";
    }
    if (!m_written.empty()) s += "; difference images in " + Narrow(m_options.diffDir);
    return s;
  }

 private:
  static common::Status Fail(std::string message) {
    return common::Status::Failure(std::move(message));
  }

  void Report(nlohmann::json event) {
    // The callback is optional; calling an empty std::function would throw.
    if (m_report) m_report(std::move(event));
  }

  common::Status WriteDifference(const std::vector<std::uint8_t>& png, int index,
                                 std::wstring* path) {
    if (m_written.empty() && !MakeFolders(m_diffDir, &m_createdDirs).ok()) {
      return Fail("cannot create the folder " + Narrow(m_options.diffDir));
    }
    *path = JoinPath(m_diffDir, FrameFileName(L"diff", index));
    if (common::Status failed = WriteFileBytes(*path, png)) return failed;
    m_written.push_back(*path);
    return {};
  }

  const CompareOptions m_options;
  const std::function<void(nlohmann::json)> m_report;
  std::wstring m_goldenDir, m_diffDir;  // absolute: the report names files wherever it is read
  bool m_begun = false, m_finished = false;
  int m_compared = 0, m_failed = 0, m_lastIndex = 0;
  int m_worstFrame = 0, m_worstMax = 0;  // the failing frame with the most differing pixels
  long long m_worstPixels = 0;
  int m_incomparable = 0, m_firstIncomparable = 0;  // missing, unreadable or of another size
  std::string m_firstIncomparableWhy;
  int m_leftover = 0;
  std::wstring m_firstLeftover;
  std::vector<std::wstring> m_written;      // difference images, for Abandon
  std::vector<std::wstring> m_createdDirs;  // the diffs folder and parents this run made
};

}  // namespace

std::unique_ptr<CompareSink> MakeCompareSink(const CompareOptions& options,
                                             std::function<void(nlohmann::json)> report) {
  return std::make_unique<GoldenFrames>(options, std::move(report));
}

}  // namespace flashplay
