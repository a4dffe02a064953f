// Captured frames against golden PNGs: what counts as a difference, what each frame reports,
// the difference images and what a failed capture leaves behind.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "flashplay_runner.h"
#include "image/compare.h"
#include "image/image.h"
#include "options/options.h"
#include "status_check.h"

namespace {

using flashplay::CompareOptions;
using flashplay::DifferenceLimit;
using flashplay::Image;
using flashplay_test::CheckFile;
using flashplay_test::TempFolder;
using flashplay_test::Ok;
using nlohmann::json;

// Twelve pixels, few enough to check every expected count by hand. Comparison::Begin announces
// this size for the capture, so frames handed to the sink must have it too; only golden frames are
// given other sizes.
constexpr int kWidth = 4, kHeight = 3;

// The four bytes replace the whole pixel, alpha included; they are not added to the base colour. A
// row that wants one channel off by 3 therefore spells out the other three as they already are.
struct Pixel {
  int x, y;
  std::uint8_t rgba[4];
};

// A small opaque picture, every pixel another colour, with the given pixels changed.
Image Picture(const std::vector<Pixel>& changes = {}, int width = kWidth, int height = kHeight) {
  Image image;
  image.width = width;
  image.height = height;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Red and blue follow the column and green the row, so the expected differences can be
      // worked out from the coordinates: pixel (1, 1) is 90, 90, 180. The largest sizes used here,
      // five columns or four rows, reach 240 and 210; a sixth column would give 290, which no
      // longer fits a byte.
      image.rgba.insert(image.rgba.end(), {static_cast<std::uint8_t>(40 + 50 * x),
                                           static_cast<std::uint8_t>(30 + 60 * y),
                                           static_cast<std::uint8_t>(200 - 20 * x), 255});
    }
  }
  // Changes are laid over the finished base in order, so a later one wins at the same place.
  // Coordinates must lie inside the picture, as nothing checks them: (2, 1) in a picture four wide
  // starts at byte (1 * 4 + 2) * 4 = 24.
  for (const Pixel& p : changes) {
    std::uint8_t* q = &image.rgba[(static_cast<std::size_t>(p.y) * width + p.x) * 4];
    for (int c = 0; c < 4; ++c) q[c] = p.rgba[c];
  }
  return image;
}

// Index 1 with the stem "frame" gives \frame_0001.png. Stems must stay short: the name and its
// terminator have to fit in 40 characters, and _snwprintf adds no terminator once the text fills
// the buffer.
std::wstring Numbered(const std::wstring& folder, const wchar_t* stem, int index) {
  wchar_t name[40];
  _snwprintf(name, 40, L"\\%ls_%04d.png", stem, index);
  return folder + name;
}

// The folder is made by the caller beforehand. ASSERT_TRUE needs a function returning void and
// leaves only this helper, so after a failed write the test is marked as failed but its caller
// carries on with the next line.
void WriteGolden(const std::wstring& folder, int index, const Image& image) {
  const common::Status written = flashplay::WritePng(Numbered(folder, L"frame", index), image);
  ASSERT_TRUE(written.ok()) << written.message;
}

// True for a folder as well as a file, and the tests use it for both. Any failure to read the
// attributes counts as absent.
bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

using flashplay_test::DiffFile;
using flashplay_test::ReadPng;

// A comparison as the session runs it, with the events it reported.
struct Comparison {
  std::unique_ptr<flashplay::CompareSink> sink;
  std::vector<json> events;

  explicit Comparison(const CompareOptions& options) {
    // The callback holds this object's address and appends to its events, so a Comparison must
    // stay where it was built for as long as its sink may report.
    sink = flashplay::MakeCompareSink(options, [this](json e) { events.push_back(std::move(e)); });
  }
  // Must come before the first Add. Run calls it itself; tests that need to stop before Finish, or
  // to see a refusal, call it directly instead. The message is handed out on success as well, so
  // only the return value tells whether it worked.
  bool Begin(std::string* error = nullptr) {
    flashplay::CaptureFormat format;
    format.width = kWidth;
    format.height = kHeight;
    const common::Status begun = sink->Begin(format);
    if (error) *error = begun.message;
    return begun.ok();
  }
  // Frames 1, 2, ... in order, then Finish.
  void Run(const std::vector<Image>& frames) {
    std::string error;
    ASSERT_TRUE(Begin(&error)) << error;
    // The sink numbers frames from 1 while the vector counts from 0. Times step by 0.04 s, as at
    // 25 frames a second: three frames are added at 0, 0.04 and 0.08, and Finish gets 0.12. A
    // failed assertion leaves Run before Finish, so no later frame is added.
    for (std::size_t i = 0; i < frames.size(); ++i) {
      ASSERT_TRUE(Ok(sink->Add(frames[i], static_cast<int>(i) + 1, i * 0.04), &error)) << error;
    }
    ASSERT_TRUE(Ok(sink->Finish(frames.size() * 0.04), &error)) << error;
  }
  // Returns copies in the order reported. An event without an "event" key reads as an empty name
  // and matches none of the kinds asked for, rather than throwing.
  std::vector<json> Of(const char* kind) const {
    std::vector<json> picked;
    for (const json& e : events)
      if (e.value("event", "") == kind) picked.push_back(e);
    return picked;
  }
};

// A golden folder of one frame in a folder of the case's own, and a capture of one frame
// compared with it.
struct OneFrame {
  OneFrame(const std::wstring& name, const Image& golden, const Image& captured, int tolerance,
           const DifferenceLimit& limit = {})
      : work(name.c_str()), gold(work + L"\\gold"), diffs(work + L"\\diffs") {
    // Only the golden folder is made here. The diffs folder is left to the sink, because the tests
    // check that it appears for a failing frame and stays absent for a passing one.
    CreateDirectoryW(gold.c_str(), nullptr);
    WriteGolden(gold, 1, golden);
    compare = std::make_unique<Comparison>(CompareOptions{gold, tolerance, diffs, limit});
    compare->Run({captured});
  }
  // Members are initialised in this order, whatever the constructor's list says: gold and diffs
  // are built from work, so work has to stay first. It is also destroyed last, after the
  // comparison that uses its paths.
  TempFolder work;
  const std::wstring gold, diffs;
  std::unique_ptr<Comparison> compare;
};

// Each row lays its changes over the same base on both sides, runs one frame through the sink, and
// checks the verdict, the two events and the files. For a failing row the difference image is then
// read back and checked against differences worked out afresh from the two pictures.
TEST(Compare, OneFrameAgainstItsGolden) {
  const struct {
    const char* name;
    std::vector<Pixel> golden, captured;  // changes to the same base picture
    int tolerance;
    bool pass;
    // differing counts pixels beyond the tolerance, while maxDiff is the largest channel
    // difference even when it is tolerated: 93 against 90 at tolerance 3 gives 0 and 3. With two
    // pixels off, black against (40, 30, 200) gives 200 and black against (190, 150, 140) gives
    // 190, so 200 is expected. Two fully transparent pixels count as equal whatever their colours.
    int differing, maxDiff;
  } cases[] = {
      {"equal", {}, {}, 0, true, 0, 0},
      {"a channel off by exactly the tolerance",
       {},
       {{1, 1, {40 + 50 + 3, 90, 180, 255}}},
       3,
       true,
       0,
       3},
      {"a channel off by one more than the tolerance",
       {},
       {{1, 1, {40 + 50 + 4, 90, 180, 255}}},
       3,
       false,
       1,
       4},
      {"two pixels off, tolerance 0",
       {{0, 0, {0, 0, 0, 255}}},
       {{3, 2, {0, 0, 0, 255}}},
       0,
       false,
       2,
       200},
      {"transparent pixels of different colours",
       {{2, 0, {255, 0, 0, 0}}},
       {{2, 0, {0, 0, 255, 0}}},
       0,
       true,
       0,
       0},
      {"transparent against nearly transparent",
       {{2, 0, {255, 0, 0, 0}}},
       {{2, 0, {255, 0, 0, 1}}},
       0,
       false,
       1,
       1},
      {"alpha alone differs", {}, {{0, 2, {40, 150, 200, 128}}}, 10, false, 1, 127},
      {"large difference under a large tolerance",
       {},
       {{0, 0, {255, 255, 255, 255}}},
       255,
       true,
       0,
       225},
  };
  for (std::size_t row = 0; row < std::size(cases); ++row) {
    const auto& c = cases[row];
    SCOPED_TRACE(testing::Message() << "row " << row << ": " << c.name);
    OneFrame one(L"one-" + std::to_wstring(row), Picture(c.golden), Picture(c.captured),
                 c.tolerance);
    const std::wstring &gold = one.gold, &diffs = one.diffs;
    Comparison& compare = *one.compare;

    EXPECT_EQ(compare.sink->Passed(), c.pass);
    auto frames = compare.Of("compare");
    ASSERT_EQ(frames.size(), 1u);
    const json& f = frames[0];
    EXPECT_EQ(f["frame"], 1);
    EXPECT_EQ(f["golden"], flashplay::Narrow(Numbered(gold, L"frame", 1)));
    EXPECT_EQ(f["pass"], c.pass);
    EXPECT_EQ(f["differing"], c.differing);
    EXPECT_EQ(f["max_diff"], c.maxDiff);
    // A reason is given only for a frame that could not be compared pixel by pixel; here both
    // pictures always have the same size and can be read.
    EXPECT_FALSE(f.contains("reason"));
    auto summary = compare.Of("compare_summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]["pass"], c.pass);
    EXPECT_EQ(summary[0]["frames"], 1);
    EXPECT_EQ(summary[0]["failed"], c.pass ? 0 : 1);

    // A difference image only for a failing frame; the diffs folder only when one is written.
    const std::wstring diff = DiffFile(diffs, 1);
    EXPECT_EQ(Exists(diff), !c.pass);
    EXPECT_EQ(Exists(diffs), !c.pass);
    if (c.pass) {
      EXPECT_FALSE(f.contains("diff"));
      EXPECT_NE(compare.sink->Summary().find("all match"), std::string::npos)
          << compare.sink->Summary();
      // A passing frame wrote no image, so there is nothing to read back.
      continue;
    }
    EXPECT_EQ(f["diff"], flashplay::Narrow(diff));
    // Red where the capture differs (and only there), grey where it agrees, all opaque.
    Image shown = ReadPng(diff);
    ASSERT_EQ(shown.width, kWidth);
    ASSERT_EQ(shown.height, kHeight);
    Image golden = Picture(c.golden), captured = Picture(c.captured);
    int red = 0;
    // The expected difference is worked out here without the sink's help: 0 where both pixels are
    // fully transparent, otherwise the largest of the four channel differences. The bytes are
    // promoted to int before the subtraction, so a negative result does not wrap before abs.
    for (int i = 0; i < kWidth * kHeight; ++i) {
      const std::uint8_t* p = &shown.rgba[i * 4];
      int d = 0;
      if (golden.rgba[i * 4 + 3] || captured.rgba[i * 4 + 3])
        for (int k = 0; k < 4; ++k)
          d = std::max(d, std::abs(golden.rgba[i * 4 + k] - captured.rgba[i * 4 + k]));
      EXPECT_EQ(p[3], 255) << "pixel " << i;
      if (d > c.tolerance) {
        ++red;
        // Even the smallest difference has to be visible: the nearly transparent row differs by 1
        // in alpha alone and must still give a red above 0.
        EXPECT_GT(p[0], 0) << "pixel " << i;
        EXPECT_EQ(p[1], 0) << "pixel " << i;
        EXPECT_EQ(p[2], 0) << "pixel " << i;
      } else {
        EXPECT_TRUE(p[0] == p[1] && p[1] == p[2]) << "pixel " << i << " is grey";
      }
    }
    EXPECT_EQ(red, c.differing);
  }
}

// The red of a difference image grows with the difference, and the greys follow the golden
// frame, so that the picture is recognisable around the red.
TEST(Compare, DifferenceImageScalesRedAndKeepsThePicture) {
  TempFolder work(L"scale");
  const std::wstring gold = work + L"\\gold", diffs = work + L"\\diffs";
  CreateDirectoryW(gold.c_str(), nullptr);
  // Four pixels are set up as probes. The first two differ from the capture in red alone, by 10
  // and by 250; the last two, one black and one white, agree with it and show how matching pixels
  // are drawn.
  Image golden = Picture({{0, 0, {0, 0, 0, 255}},
                          {1, 0, {0, 0, 0, 255}},
                          {0, 2, {0, 0, 0, 255}},
                          {3, 2, {255, 255, 255, 255}}});
  WriteGolden(gold, 1, golden);
  Comparison compare({gold, 0, diffs});
  compare.Run({Picture({{0, 0, {10, 0, 0, 255}},
                        {1, 0, {250, 0, 0, 255}},
                        {0, 2, {0, 0, 0, 255}},
                        {3, 2, {255, 255, 255, 255}}})});
  Image shown = ReadPng(DiffFile(diffs, 1));
  ASSERT_EQ(shown.width, kWidth);
  auto at = [&](int x, int y) { return &shown.rgba[(y * kWidth + x) * 4]; };
  // The shades are checked against each other and not as exact values, so the scaling may change
  // as long as a larger difference stays brighter.
  EXPECT_LT(at(0, 0)[0], at(1, 0)[0]) << "a difference of 10 is darker red than one of 250";
  EXPECT_EQ(at(0, 0)[1], 0);
  EXPECT_EQ(at(1, 0)[1], 0);
  EXPECT_LT(at(0, 2)[0], at(3, 2)[0]) << "black agrees darker than white";
  EXPECT_LT(at(3, 2)[0], 160) << "agreeing pixels are dimmed, so that red stands out";
}

// Each row fills a folder with numbered golden frames, runs a capture against it, and checks the
// event of each frame first and then the summary. Frames are paired by number, so a gap among the
// golden frames fails the frame at that number and does not shift the later ones.
TEST(Compare, CapturesAgainstFoldersOfGoldenFrames) {
  const Image same = Picture();
  // Differs from the base in a single pixel, which is why a differing frame is expected to report
  // exactly 1.
  const Image other = Picture({{2, 1, {0, 0, 0, 255}}});
  // One column wider than the capture, so the size check has to stop the comparison before any
  // pixels are looked at.
  const Image small = Picture({}, kWidth + 1, kHeight);
  // Recognised below by its address alone; its empty contents are never written as a picture.
  const Image text;  // stands for a file that holds text, not a PNG
  struct Expect {
    bool pass;
    const char* reason;  // nullptr: compared pixel by pixel
  };
  constexpr Expect kMatches{true, nullptr}, kDiffers{false, nullptr}, kMissing{false, "missing"},
      kSize{false, "size"}, kUnreadable{false, "unreadable"};
  const struct {
    const char* name;
    const wchar_t* folder;
    std::vector<const Image*> goldens;  // frame_0001.png, ...; nullptr: no such file
    int captured;                       // frames of `same`, except frame 2 when `twoDiffers`
    bool twoDiffers;
    std::vector<Expect> frames;
    // Golden frames numbered beyond the end of the capture: five against a capture of three leaves
    // 2, the first being frame_0004.png. They fail the comparison even when every captured frame
    // matches. A gap within the capture is not left over but reported as missing.
    int leftover;
    const char* firstLeftover;
    bool pass;
  } cases[] = {
      {"all equal",
       L"gold",
       {&same, &same, &same},
       3,
       false,
       {kMatches, kMatches, kMatches},
       0,
       "",
       true},
      {"one frame differs",
       L"gold",
       {&same, &same, &same},
       3,
       true,
       {kMatches, kDiffers, kMatches},
       0,
       "",
       false},
      {"a golden frame missing",
       L"gold",
       {&same, nullptr, &same},
       3,
       false,
       {kMatches, kMissing, kMatches},
       0,
       "",
       false},
      {"a capture longer than its goldens",
       L"gold",
       {&same, &same},
       3,
       false,
       {kMatches, kMatches, kMissing},
       0,
       "",
       false},
      {"a golden frame of another size",
       L"gold",
       {&same, &small, &same},
       3,
       false,
       {kMatches, kSize, kMatches},
       0,
       "",
       false},
      {"a golden frame that is no PNG",
       L"gold",
       {&same, &same, &text},
       3,
       false,
       {kMatches, kMatches, kUnreadable},
       0,
       "",
       false},
      {"golden frames left over",
       L"gold",
       {&same, &same, &same, &same, &same},
       3,
       false,
       {kMatches, kMatches, kMatches},
       2,
       "frame_0004.png",
       false},
      {"a folder with a non-ASCII name",
       L"gold-\u00e9t\u00e9-\u0436\u4e2d",
       {&same, &same},
       2,
       true,
       {kMatches, kDiffers},
       0,
       "",
       false},
      {"other files beside the golden frames are no frames",
       L"gold",
       {&same, &other},
       1,
       false,
       {kMatches},
       1,
       "frame_0002.png",
       false},
  };
  for (std::size_t row = 0; row < std::size(cases); ++row) {
    const auto& c = cases[row];
    SCOPED_TRACE(testing::Message() << "row " << row << ": " << c.name);
    TempFolder work((L"seq-" + std::to_wstring(row)).c_str());
    const std::wstring gold = work + L"\\" + c.folder;
    // Built from the golden folder's name, so the row with non-ASCII characters tests them in the
    // diffs path too.
    const std::wstring diffs = gold + L"-diffs";
    ASSERT_TRUE(CreateDirectoryW(gold.c_str(), nullptr));
    for (std::size_t i = 0; i < c.goldens.size(); ++i)
      if (c.goldens[i] == &text)
        std::ofstream(Numbered(gold, L"frame", static_cast<int>(i) + 1).c_str()) << "text";
      else if (c.goldens[i])
        WriteGolden(gold, static_cast<int>(i) + 1, *c.goldens[i]);
    // Names that only look like frames are not counted as golden frames.
    WriteGolden(gold, 0, same);
    // The number lacks its four digits here, and the next name goes on after .png. If either of
    // them, or the frame 0 above, were taken for a golden frame, the leftover counts and names
    // expected below would not hold.
    ASSERT_TRUE(flashplay::WritePng(gold + L"\\frame_7.png", same).ok());
    ASSERT_TRUE(flashplay::WritePng(gold + L"\\frame_0009.png.bak", same).ok());
    std::vector<Image> frames;
    for (int i = 1; i <= c.captured; ++i) frames.push_back(i == 2 && c.twoDiffers ? other : same);

    Comparison compare({gold, 0, diffs});
    compare.Run(frames);
    EXPECT_EQ(compare.sink->Passed(), c.pass);
    auto reported = compare.Of("compare");
    ASSERT_EQ(reported.size(), c.frames.size());
    int failed = 0;
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "frame " << i + 1);
      const json& f = reported[i];
      EXPECT_EQ(f["frame"], static_cast<int>(i) + 1);
      EXPECT_EQ(f["golden"], flashplay::Narrow(Numbered(gold, L"frame", static_cast<int>(i) + 1)));
      EXPECT_EQ(f["pass"], c.frames[i].pass);
      failed += !c.frames[i].pass;
      const bool compared = c.frames[i].reason == nullptr;
      // An event carries either a reason or a pixel count, never both: a missing, unreadable or
      // differently sized golden frame leaves nothing to count.
      if (compared) {
        EXPECT_FALSE(f.contains("reason")) << f.dump();
        EXPECT_EQ(f["differing"], c.frames[i].pass ? 0 : 1);
      } else {
        EXPECT_EQ(f.value("reason", ""), c.frames[i].reason) << f.dump();
        EXPECT_FALSE(f.contains("differing")) << f.dump();
      }
      // Only frames compared pixel by pixel have something to show.
      const bool hasDiff = compared && !c.frames[i].pass;
      EXPECT_EQ(f.contains("diff"), hasDiff) << f.dump();
      EXPECT_EQ(Exists(DiffFile(diffs, static_cast<int>(i) + 1)), hasDiff);
      if (hasDiff) {
        EXPECT_EQ(f["diff"], flashplay::Narrow(DiffFile(diffs, static_cast<int>(i) + 1)));
      }
    }
    auto summary = compare.Of("compare_summary");
    ASSERT_EQ(summary.size(), 1u) << "the summary comes once, last";
    EXPECT_EQ(compare.events.back()["event"], "compare_summary");
    EXPECT_EQ(summary[0]["frames"], c.captured);
    EXPECT_EQ(summary[0]["failed"], failed);
    EXPECT_EQ(summary[0]["pass"], c.pass);
    // Read with a default because the key may be absent when nothing is left over.
    EXPECT_EQ(summary[0].value("leftover", 0), c.leftover);
    const std::string text = compare.sink->Summary();
    if (c.leftover) {
      EXPECT_EQ(summary[0]["first_leftover"],
                flashplay::Narrow(gold + L"\\" + flashplay::Widen(c.firstLeftover)));
      // Stops before the plural ending, so that the same check fits "1 golden frame" and "2 golden
      // frames".
      EXPECT_NE(text.find(std::to_string(c.leftover) + " golden frame"), std::string::npos) << text;
      EXPECT_NE(text.find(c.firstLeftover), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("left over"), std::string::npos) << text;
    }
    if (c.pass) {
      EXPECT_NE(text.find("all match"), std::string::npos) << text;
    } else {
      EXPECT_TRUE(text.find("differ") != std::string::npos ||
                  text.find("left over") != std::string::npos)
          << text;
    }
  }
}

// The worst frame is the one with the most differing pixels, not the one with the largest
// difference. Frame 2 has one pixel off by 200; frame 3 has three, off by 180, 160 and 100, and is
// the one named, with its own maximum of 180.
TEST(Compare, SummaryNamesTheWorstFrame) {
  TempFolder work(L"summary");
  const std::wstring gold = work + L"\\gold", diffs = work + L"\\diffs";
  CreateDirectoryW(gold.c_str(), nullptr);
  for (int i = 1; i <= 4; ++i) WriteGolden(gold, i, Picture());
  Comparison compare({gold, 2, diffs});
  compare.Run(
      {Picture(), Picture({{0, 0, {0, 0, 0, 255}}}),
       Picture({{1, 0, {0, 0, 0, 255}}, {2, 0, {0, 0, 0, 255}}, {3, 0, {190, 30, 40, 255}}}),
       Picture()});
  EXPECT_FALSE(compare.sink->Passed());
  // The whole sentence is compared, so any change to the summary's wording, order or punctuation
  // has to be made here as well.
  EXPECT_EQ(compare.sink->Summary(),
            "compare: 4 frames against " + flashplay::Narrow(gold) +
                ", 2 differ (worst frame 3: 3 pixels, max difference 180; tolerance 2); "
                "the failing frames' actual, golden and difference images in " +
                flashplay::Narrow(diffs));
  const json& summary = compare.events.back();
  EXPECT_EQ(summary["worst_frame"], 3);
  EXPECT_EQ(summary["worst_differing"], 3);
  EXPECT_EQ(summary["worst_max_diff"], 180);
  EXPECT_EQ(summary["tolerance"], 2);
  EXPECT_EQ(summary["diffs"], 2);
}

// Creating the sink has to work even with unusable options; the refusal comes from Begin, before
// any frame is added, with a message that names the cause.
TEST(Compare, BeginRefusesWhatCannotBeCompared) {
  TempFolder work(L"begin");
  const std::wstring empty = work + L"\\empty", gold = work + L"\\gold",
                     file = work + L"\\a-file.txt";
  CreateDirectoryW(empty.c_str(), nullptr);
  CreateDirectoryW(gold.c_str(), nullptr);
  WriteGolden(gold, 1, Picture());
  // Keeps the folder from being empty, so the refusal must come from there being no properly named
  // frame.
  ASSERT_TRUE(flashplay::WritePng(empty + L"\\frame_1.png", Picture()).ok());  // not a frame's name
  { std::ofstream(file.c_str()) << "x"; }
  const struct {
    const char* name;
    CompareOptions options;
    // A part of the message that tells the causes apart. The row with NaN needs care when the
    // range check is changed: NaN compares false with everything, so testing only for below 0 or
    // above 1 would let it through.
    std::string says;
  } cases[] = {
      {"no golden folder", {work + L"\\nothing", 0, L""}, "no golden folder"},
      {"a golden folder without frames", {empty, 0, L""}, "no golden frames in"},
      {"a file as the golden folder", {file, 0, L""}, "no golden folder"},
      {"a diffs folder under a file", {gold, 0, file + L"\\diffs"}, "cannot create the folder"},
      {"a negative tolerance", {gold, -1, L""}, "tolerance"},
      {"a tolerance above 255", {gold, 256, L""}, "tolerance"},
      {"a count and a share", {gold, 0, L"", {10, 0.5}}, "not both"},
      {"a negative share", {gold, 0, L"", {std::nullopt, -0.1}}, "from 0 to 1"},
      {"a share above 1", {gold, 0, L"", {std::nullopt, 1.5}}, "from 0 to 1"},
      {"a share that is no number",
       {gold, 0, L"", {std::nullopt, std::numeric_limits<double>::quiet_NaN()}},
       "from 0 to 1"},
  };
  for (std::size_t row = 0; row < std::size(cases); ++row) {
    const auto& c = cases[row];
    SCOPED_TRACE(testing::Message() << "row " << row << ": " << c.name);
    Comparison compare(c.options);
    std::string error;
    EXPECT_FALSE(compare.Begin(&error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  // A diffs folder that can be made is checked by making it, and not left behind.
  const std::wstring nested = work + L"\\new\\deeper\\diffs";
  Comparison compare({gold, 0, nested});
  std::string error;
  EXPECT_TRUE(compare.Begin(&error)) << error;
  // Looks at the topmost folder of the three that did not exist: Begin has to remove the parents
  // it made for the check, not just the last folder.
  EXPECT_FALSE(Exists(work + L"\\new"));
}

TEST(Compare, AbandonRemovesTheDifferenceImagesItWrote) {
  struct {
    const char* name;
    bool diffsExisted;
  } cases[] = {{"a diffs folder it made, with parents", false},
               {"a diffs folder that was there", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder work(c.diffsExisted ? L"abandon-there" : L"abandon-new");
    // In the first case neither the parent nor the diffs folder exists, so the sink makes both and
    // must take both away again. In the second case both were there before and have to stay.
    const std::wstring gold = work + L"\\gold", parent = work + L"\\out",
                       diffs = parent + L"\\diffs";
    CreateDirectoryW(gold.c_str(), nullptr);
    for (int i = 1; i <= 3; ++i) WriteGolden(gold, i, Picture());
    const std::wstring keep = diffs + L"\\notes.txt";
    if (c.diffsExisted) {
      CreateDirectoryW(parent.c_str(), nullptr);
      CreateDirectoryW(diffs.c_str(), nullptr);
      std::ofstream(keep.c_str()) << "the user's";
    }
    Comparison compare({gold, 0, diffs});
    std::string error;
    // Begin and Add are called one by one because Run would also call Finish, and this capture has
    // to be dropped before its end.
    ASSERT_TRUE(compare.Begin(&error)) << error;
    const Image other = Picture({{1, 1, {0, 0, 0, 255}}});
    ASSERT_TRUE(Ok(compare.sink->Add(other, 1, 0), &error)) << error;
    ASSERT_TRUE(Ok(compare.sink->Add(Picture(), 2, 0.04), &error)) << error;
    ASSERT_TRUE(Ok(compare.sink->Add(other, 3, 0.08), &error)) << error;
    // The images are already on disk before Finish: each is written as its frame is added. Without
    // this check, their absence after Abandon would prove nothing.
    ASSERT_TRUE(Exists(DiffFile(diffs, 1)));
    ASSERT_TRUE(Exists(DiffFile(diffs, 3)));
    compare.sink->Abandon();
    EXPECT_FALSE(Exists(DiffFile(diffs, 1)));
    EXPECT_FALSE(Exists(DiffFile(diffs, 3)));
    EXPECT_EQ(Exists(diffs), c.diffsExisted);
    EXPECT_EQ(Exists(parent), c.diffsExisted);
    if (c.diffsExisted) {
      EXPECT_TRUE(Exists(keep)) << "files it did not write stay";
    }
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(Exists(Numbered(gold, L"frame", i)));
  }
}

// Without a diffs folder the frames are still compared and reported; no image is written.
TEST(Compare, WithoutADiffsFolderNothingIsWritten) {
  TempFolder work(L"nodiffs");
  const std::wstring gold = work + L"\\gold";
  CreateDirectoryW(gold.c_str(), nullptr);
  WriteGolden(gold, 1, Picture());
  Comparison compare({gold, 0, L""});
  compare.Run({Picture({{0, 0, {1, 2, 3, 255}}})});
  EXPECT_FALSE(compare.sink->Passed());
  ASSERT_EQ(compare.Of("compare").size(), 1u);
  EXPECT_FALSE(compare.Of("compare")[0].contains("diff"));
  WIN32_FIND_DATAW found;
  // Lists the top level of the working folder only, where a stray diffs folder or image would turn
  // up beside the golden one.
  HANDLE find = FindFirstFileW((work + L"\\*").c_str(), &found);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  int entries = 0;
  // FindFirstFileW has already delivered the first entry, so it is counted before the next is
  // fetched. The expression is 1 for any name but "." and "..", which every listing of a folder
  // like this includes.
  do entries += wcscmp(found.cFileName, L".") && wcscmp(found.cFileName, L"..");
  while (FindNextFileW(find, &found));
  FindClose(find);
  EXPECT_EQ(entries, 1) << "only the golden folder";
}

// A limit lets a frame pass with up to so many differing pixels, counted or as a share of
// the frame's (rounded down); the frame's event names the pixels it allowed.
TEST(Compare, ALimitLetsAFewPixelsDiffer) {
  // Three of the twelve pixels differ.
  const Image captured =
      Picture({{0, 0, {0, 0, 0, 255}}, {1, 1, {0, 0, 0, 255}}, {2, 2, {0, 0, 0, 255}}});
  const struct {
    const char* name;
    DifferenceLimit limit;
    // The limit in pixels, as the event reports it. A share is taken of the frame's 12 pixels and
    // rounded down: 0.25 gives 3, while 0.2 gives 2.4 and so 2. A count is reported as given, even
    // 1000, which is more than the frame has.
    int allowed;
    bool pass;
  } cases[] = {
      {"no limit", {}, 0, false},
      {"a count of 0", {0, std::nullopt}, 0, false},
      {"a count one short", {2, std::nullopt}, 2, false},
      {"a count of exactly the differing pixels", {3, std::nullopt}, 3, true},
      {"a count above them", {1000, std::nullopt}, 1000, true},
      {"a share of exactly them", {std::nullopt, 0.25}, 3, true},
      {"a share that rounds down below them", {std::nullopt, 0.2}, 2, false},
      {"a share of 0", {std::nullopt, 0.0}, 0, false},
      {"a share of all", {std::nullopt, 1.0}, 12, true},
  };
  for (std::size_t row = 0; row < std::size(cases); ++row) {
    const auto& c = cases[row];
    SCOPED_TRACE(testing::Message() << "row " << row << ": " << c.name);
    OneFrame one(L"limit-" + std::to_wstring(row), Picture(), captured, 0, c.limit);
    Comparison& compare = *one.compare;
    const std::wstring& diffs = one.diffs;
    EXPECT_EQ(compare.sink->Passed(), c.pass);
    const auto frames = compare.Of("compare");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]["pass"], c.pass) << frames[0].dump();
    // The limit decides only whether the frame passes; the count of differing pixels stays 3 in
    // every row.
    EXPECT_EQ(frames[0]["differing"], 3) << frames[0].dump();
    EXPECT_EQ(frames[0]["limit"], c.allowed) << frames[0].dump();
    EXPECT_EQ(Exists(DiffFile(diffs, 1)), !c.pass) << "files only for a frame that fails";
  }
}

// A failing frame leaves its picture, its golden file and the difference image side by side,
// named after the frame, as far as each exists; the event names them and says where.
TEST(Compare, AFailingFrameLeavesItsActualGoldenAndDifferenceNamedAlike) {
  const Image captured = Picture({{1, 2, {9, 9, 9, 255}}});
  enum class Golden { kDiffers, kOtherSize, kMissing, kText };
  const struct {
    const char* name;
    Golden golden;
    // Which of the three files the failing frame should leave. The captured picture is there in
    // every case, the golden copy whenever a golden file exists, even one that is no PNG, and the
    // difference image only when the pixels could be compared.
    bool actual, goldenCopy, diff;
  } cases[] = {
      {"a frame that differs", Golden::kDiffers, true, true, true},
      {"a golden frame of another size", Golden::kOtherSize, true, true, false},
      {"no golden frame", Golden::kMissing, true, false, false},
      {"a golden frame that is no PNG", Golden::kText, true, true, false},
  };
  for (std::size_t row = 0; row < std::size(cases); ++row) {
    const auto& c = cases[row];
    SCOPED_TRACE(testing::Message() << "row " << row << ": " << c.name);
    TempFolder work((L"files-" + std::to_wstring(row)).c_str());
    const std::wstring gold = work + L"\\gold", diffs = work + L"\\diffs";
    CreateDirectoryW(gold.c_str(), nullptr);
    WriteGolden(gold, 1, Picture());  // frame 1 matches; frame 2 is the one that fails
    const std::wstring goldenFile = Numbered(gold, L"frame", 2);
    if (c.golden == Golden::kDiffers) WriteGolden(gold, 2, Picture());
    if (c.golden == Golden::kOtherSize) WriteGolden(gold, 2, Picture({}, kWidth, kHeight + 1));
    if (c.golden == Golden::kText) std::ofstream(goldenFile.c_str()) << "no picture";
    Comparison compare({gold, 0, diffs});
    compare.Run({Picture(), captured});
    ASSERT_EQ(compare.Of("compare").size(), 2u);
    // Copied on purpose: Of returns a temporary vector, and a reference to one of its elements
    // would dangle after this line.
    const json f = compare.Of("compare")[1];
    EXPECT_EQ(f["pass"], false);

    // Frame 1 matches and must leave none of the three files, so nothing is written merely because
    // another frame fails.
    for (int frame : {1, 2}) {
      SCOPED_TRACE(testing::Message() << "frame " << frame);
      const bool failing = frame == 2;
      EXPECT_EQ(Exists(CheckFile(diffs, frame, L"actual")), failing && c.actual);
      EXPECT_EQ(Exists(CheckFile(diffs, frame, L"golden")), failing && c.goldenCopy);
      EXPECT_EQ(Exists(CheckFile(diffs, frame, L"diff")), failing && c.diff);
    }
    ASSERT_TRUE(f.contains("written")) << f.dump();
    const json& written = f["written"];
    EXPECT_EQ(written.value("actual", ""), flashplay::Narrow(CheckFile(diffs, 2, L"actual")));
    EXPECT_EQ(written.contains("golden"), c.goldenCopy) << written.dump();
    EXPECT_EQ(written.contains("diff"), c.diff) << written.dump();
    EXPECT_EQ(f.contains("diff"), c.diff) << f.dump();
    // What was captured, exactly; the golden file byte for byte, whatever it holds.
    const Image actual = ReadPng(CheckFile(diffs, 2, L"actual"));
    EXPECT_EQ(actual.width, kWidth);
    // Comparing the vectors compares their lengths too, so together with the width above this
    // settles the height.
    EXPECT_TRUE(actual.rgba == captured.rgba) << "the actual file is the captured frame";
    if (c.goldenCopy) {
      EXPECT_EQ(flashplay_test::ReadAll(CheckFile(diffs, 2, L"golden")),
                flashplay_test::ReadAll(goldenFile));
    }
    const std::string message = f.value("message", "");
    EXPECT_NE(message.find(flashplay::Narrow(diffs + L"\\frame_0002.actual.png")),
              std::string::npos)
        << message;
    // Abandoned, the capture leaves none of them.
    compare.sink->Abandon();
    // Run has already called Finish by now, so this also shows that Abandon removes the files of a
    // finished comparison.
    for (const wchar_t* kind : {L"actual", L"golden", L"diff"})
      EXPECT_FALSE(Exists(CheckFile(diffs, 2, kind))) << flashplay::Narrow(kind);
    EXPECT_TRUE(Exists(goldenFile) || c.golden == Golden::kMissing) << "golden frames stay";
  }
}

// --update-golden: the capture's frames replace the golden frames, as a whole and only when
// the capture finishes; a capture that fails leaves the old ones as they were.
TEST(Compare, UpdateGoldenReplacesTheGoldenFramesAsAWhole) {
  const Image old = Picture({{0, 0, {1, 2, 3, 255}}});
  const Image fresh = Picture({{3, 2, {200, 100, 50, 255}}});
  const struct {
    const char* name;
    bool folderExisted;
    bool finishes;
  } cases[] = {
      {"a finished capture over five old frames", true, true},
      {"a capture that fails", true, false},
      {"a folder that was not there", false, true},
  };
  for (std::size_t row = 0; row < std::size(cases); ++row) {
    const auto& c = cases[row];
    SCOPED_TRACE(testing::Message() << "row " << row << ": " << c.name);
    TempFolder work((L"update-" + std::to_wstring(row)).c_str());
    const std::wstring gold = work + L"\\gold", notes = gold + L"\\notes.txt";
    if (c.folderExisted) {
      CreateDirectoryW(gold.c_str(), nullptr);
      // Five old frames against a new capture of three: frames 4 and 5 would survive if the new
      // ones were simply written over the old.
      for (int i = 1; i <= 5; ++i) WriteGolden(gold, i, old);
      std::ofstream(notes.c_str()) << "the user's";
    }
    CompareOptions options{gold, 0, work + L"\\diffs"};
    // Set by name after the braces, which fill only the golden folder, the tolerance and the diffs
    // folder.
    options.updateGolden = true;
    Comparison update(options);
    std::string error;
    ASSERT_TRUE(update.Begin(&error)) << error;
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(Ok(update.sink->Add(fresh, i, i * 0.04), &error)) << error;
    if (!c.finishes) {
      update.sink->Abandon();
      // All three new frames were added before Abandon, yet each of the five old ones must still
      // be there with its old pixels.
      for (int i = 1; i <= 5; ++i)
        EXPECT_TRUE(ReadPng(Numbered(gold, L"frame", i)).rgba == old.rgba) << "frame " << i;
      EXPECT_TRUE(Exists(notes));
      continue;
    }
    // Until the end the old frames are the golden ones.
    if (c.folderExisted) {
      EXPECT_TRUE(ReadPng(Numbered(gold, L"frame", 1)).rgba == old.rgba);
    }
    // This is the step that puts the new frames in place; 0.12 is the end of three frames of 0.04
    // s each.
    ASSERT_TRUE(Ok(update.sink->Finish(0.12), &error)) << error;
    EXPECT_TRUE(update.sink->Passed());
    for (int i = 1; i <= 3; ++i)
      EXPECT_TRUE(ReadPng(Numbered(gold, L"frame", i)).rgba == fresh.rgba) << "frame " << i;
    EXPECT_FALSE(Exists(Numbered(gold, L"frame", 4))) << "no frame of the older, longer run";
    EXPECT_FALSE(Exists(Numbered(gold, L"frame", 5)));
    EXPECT_EQ(Exists(notes), c.folderExisted) << "other files stay";
    EXPECT_FALSE(Exists(work + L"\\diffs")) << "nothing compared, nothing to show";
    const auto updated = update.Of("golden_updated");
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_EQ(updated[0]["frames"], 3);
    EXPECT_EQ(updated[0]["golden_dir"], flashplay::Narrow(gold));
    EXPECT_NE(update.sink->Summary().find("3 frames"), std::string::npos) << update.sink->Summary();
    // The frames written compare equal afterwards.
    Comparison again({gold, 0, L""});
    // An ordinary comparison against the same folder. It passes only if the three frames were
    // written under the right numbers and no older frame is left over behind them.
    again.Run({fresh, fresh, fresh});
    EXPECT_TRUE(again.sink->Passed());
  }
}

}  // namespace
