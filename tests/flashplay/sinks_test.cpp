// The capture's own outputs: the contact sheet's even choice from a stream of any length, in
// bounded memory, and the PNG folder that leaves nothing behind when a capture fails.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "flashplay_runner.h"
#include "image/image.h"
#include "image/sinks.h"
#include "status_check.h"

namespace {

using flashplay_test::Ok;

using flashplay::EvenPicker;
using flashplay_test::TempFolder;

// Tests the two parts of a capture's output without running flashplay. EvenPicker is fed a stream
// by index, asked through Wants before each Add, and gives up its choice in Take. The file sinks
// go through Begin, then Add for each frame, and here end in Abandon instead of a finished
// capture. Exists looks at the disk between those calls, because when a file appears matters as
// much as whether it does.
bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

TEST(EvenPicker, ChoosesEvenlyFromAStreamOfUnknownLengthHoldingABoundedNumber) {
  const struct {
    int wanted;
    std::int64_t length;
  } cases[] = {{12, 1},  {12, 5},    {12, 12},   {12, 13},     {12, 47},  {12, 48},
               {12, 49}, {12, 100},  {12, 1000}, {12, 30000},  {1, 7},    {1, 100000},
               {7, 333}, {256, 255}, {256, 257}, {256, 20000}, {5, 1023}, {5, 1025}};
  for (std::size_t row = 0; row < std::size(cases); ++row) {
    const auto& c = cases[row];
    SCOPED_TRACE("row " + std::to_string(row) + ": " + std::to_string(c.wanted) + " of " +
                 std::to_string(c.length));
    EvenPicker<std::int64_t> picker(c.wanted);
    std::size_t mostHeld = 0;
    for (std::int64_t i = 0; i < c.length; ++i) {
      // The item is ten times its index, so an item stored under the wrong index shows up in the
      // check after Take.
      if (picker.Wants(i)) picker.Add(i, i * 10);
      // Measured after every step, since the peak counts: for 12 wanted the picker may never hold
      // more than 48, even in a stream of 30000.
      mostHeld = std::max(mostHeld, picker.held());
    }
    EXPECT_LE(mostHeld, 4u * c.wanted) << "held no more than four times what it shows";
    const auto picked = picker.Take();
    const auto expected = std::min<std::int64_t>(c.wanted, c.length);
    // A stream shorter than the wanted number gives all it has: 5 for 12 of 5. Stopping here also
    // keeps front() below from being called on an empty result.
    ASSERT_EQ(static_cast<std::int64_t>(picked.size()), expected);
    EXPECT_EQ(picked.front().first, 0) << "the first frame always shows";
    // For 12 of 100 the spacing is 8.33. Pick 3 belongs at 25 and may be off by 8.33 / 2 + 1 =
    // 5.17, so indexes 20 to 30 pass.
    const double spacing = static_cast<double>(c.length) / expected;
    for (std::size_t j = 0; j < picked.size(); ++j) {
      EXPECT_EQ(picked[j].second, picked[j].first * 10) << "the item travels with its index";
      EXPECT_LT(picked[j].first, c.length);
      if (j > 0) {
        EXPECT_GT(picked[j].first, picked[j - 1].first) << "in stream order, once each";
      }
      // Within half a spacing of where an even choice from the whole stream puts it.
      EXPECT_LE(std::abs(picked[j].first - j * spacing), spacing / 2 + 1) << "pick " << j;
    }
  }
}

flashplay::Image Solid(int width, int height, std::uint8_t r, std::uint8_t a) {
  flashplay::Image image;
  image.width = width;
  image.height = height;
  for (int i = 0; i < width * height; ++i) image.rgba.insert(image.rgba.end(), {r, 0, 0, a});
  return image;
}

TEST(Sinks, AFailedCaptureLeavesNoFileOrFolderItMade) {
  TempFolder work(L"sinks-abandon");
  // Neither new nor frames exists yet, so the sink has to make two folders, and Abandon has to
  // remove both.
  const std::wstring folder = work + L"\\new\\frames";
  const std::wstring sheet = work + L"\\sheet.png";
  auto frames = flashplay::MakePngFolderSink(folder);
  auto contact = flashplay::MakeContactSheetSink(sheet, 4, 12);
  std::string error;
  ASSERT_TRUE(Ok(frames->Begin({8, 8, {}}), &error)) << error;
  ASSERT_TRUE(Ok(contact->Begin({8, 8, {}}), &error)) << error;
  EXPECT_FALSE(Exists(sheet)) << "checking the sheet's path leaves no file";
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(Ok(frames->Add(Solid(8, 8, 200, 255), i, i * 0.1), &error)) << error;
    ASSERT_TRUE(Ok(contact->Add(Solid(8, 8, 200, 255), i, i * 0.1), &error)) << error;
  }
  EXPECT_FALSE(Exists(folder + L"\\frame_0003.png"))
      << "frames wait out of sight until the capture finishes";
  frames->Abandon();
  contact->Abandon();
  EXPECT_FALSE(Exists(work + L"\\new")) << "the folders it made are gone";
  EXPECT_FALSE(Exists(sheet));
}

TEST(Sinks, APathThatCannotBeWrittenIsRefusedAtTheStart) {
  TempFolder work(L"sinks-begin");
  const std::wstring file = work + L"\\plain.txt";
  // The handle is closed at once because it was opened without sharing. Left open, it could make
  // Begin fail for that reason and not because the path is a file.
  CloseHandle(CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  const struct {
    const char* name;
    std::unique_ptr<flashplay::FrameSink> sink;
    const char* says;
  } cases[] = {
      {"frames into a file", flashplay::MakePngFolderSink(file), "is a file"},
      {"frames below a file", flashplay::MakePngFolderSink(file + L"\\sub"), "is a file"},
      {"sheet in a missing folder",
       flashplay::MakeContactSheetSink(work + L"\\missing\\sheet.png", 4, 12), "cannot write"},
      {"sheet onto a folder", flashplay::MakeContactSheetSink(std::wstring(work), 4, 12),
       "is a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    // Making the sink reports nothing; the refusal comes from Begin, before any frame is added.
    EXPECT_FALSE(Ok(c.sink->Begin({8, 8, {}}), &error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  // The contact sheet does not make its missing folder, unlike the PNG folder sink in the test
  // above.
  EXPECT_FALSE(Exists(work + L"\\missing"));
}

}  // namespace
