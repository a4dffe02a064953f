// flashplay's pictures: premultiplied frames to straight alpha, thumbnails, the contact sheet
// and PNG files read back.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#include <stb/stb_image.h>

#include "image/image.h"

using flashplay::Image;

namespace {

TEST(Image, PremultipliedColourBecomesStraightAlpha) {
  struct {
    const char* name;
    std::uint8_t bgra[4];
    bool opaque;
    std::uint8_t rgba[4];
  } cases[] = {
      {"transparent", {0, 0, 0, 0}, false, {0, 0, 0, 0}},
      {"opaque red", {0, 0, 255, 255}, false, {255, 0, 0, 255}},
      {"half blue", {128, 0, 0, 128}, false, {0, 0, 255, 128}},
      {"quarter grey", {32, 32, 32, 64}, false, {128, 128, 128, 64}},
      {"colour above alpha saturates", {200, 0, 0, 100}, false, {0, 0, 255, 100}},
      {"alpha 1", {1, 0, 1, 1}, false, {255, 0, 255, 1}},
      {"opaque surface ignores the alpha byte", {10, 20, 30, 0}, true, {30, 20, 10, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image image = flashplay::FromPremultipliedBgra(c.bgra, 1, 1, 4, c.opaque);
    ASSERT_EQ(image.rgba.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(image.rgba[i], c.rgba[i]) << "byte " << i;
  }
}

TEST(Image, RowsFollowTheStride) {
  // Two rows of one pixel, 8 bytes apart: the padding must not be read as a pixel.
  std::uint8_t rows[16] = {0, 0, 255, 255, 9, 9, 9, 9, 255, 0, 0, 255, 9, 9, 9, 9};
  Image image = flashplay::FromPremultipliedBgra(rows, 1, 2, 8, false);
  ASSERT_EQ(image.rgba.size(), 8u);
  EXPECT_EQ(image.rgba[0], 255);  // red
  EXPECT_EQ(image.rgba[6], 255);  // then blue
  EXPECT_EQ(image.rgba[4], 0);
}

TEST(Image, ThumbnailKeepsTheAspectAndDoesNotDarkenEdges) {
  Image image;
  image.width = 400;
  image.height = 100;
  image.rgba.assign(400 * 100 * 4, 0);
  // The left half opaque white, the right half transparent.
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 200; ++x)
      for (int c = 0; c < 4; ++c) image.rgba[(y * 400 + x) * 4 + c] = 255;
  Image small = flashplay::Thumbnail(image, 100, 100);
  EXPECT_EQ(small.width, 100);
  EXPECT_EQ(small.height, 25);
  // A pixel straddling nothing stays white; averaging with transparent pixels lowers alpha,
  // never the colour.
  const std::uint8_t* left = &small.rgba[(10 * 100 + 10) * 4];
  EXPECT_EQ(left[0], 255);
  EXPECT_EQ(left[3], 255);
  const std::uint8_t* right = &small.rgba[(10 * 100 + 90) * 4];
  EXPECT_EQ(right[3], 0);
}

TEST(Image, ContactSheetShowsTransparencyOverACheckerboard) {
  Image clear;
  clear.width = 16;
  clear.height = 16;
  clear.rgba.assign(16 * 16 * 4, 0);
  Image red = clear;
  for (size_t i = 0; i < red.rgba.size(); i += 4) {
    red.rgba[i] = 255;
    red.rgba[i + 3] = 255;
  }
  Image sheet = flashplay::ContactSheet({clear, red, clear}, 2);
  EXPECT_EQ(sheet.width, 4 + 2 * (16 + 4));
  EXPECT_EQ(sheet.height, 4 + 2 * (16 + 4));
  auto at = [&](int x, int y) { return &sheet.rgba[(y * sheet.width + x) * 4]; };
  // The first cell's two checker squares differ; the second cell is red; all is opaque.
  EXPECT_NE(at(4, 4)[0], at(4 + 8, 4)[0]);
  EXPECT_EQ(at(4 + 20, 4)[0], 255);
  EXPECT_EQ(at(4 + 20, 4)[1], 0);
  for (size_t i = 3; i < sheet.rgba.size(); i += 4) ASSERT_EQ(sheet.rgba[i], 255);
}

// A thumbnail holds premultiplied colour, and the sheet lays premultiplied colour over the
// checker as it is: one rounding from the average to the sheet, never a trip through
// straight colour, which at low alpha loses most of the colour's bits.
TEST(Image, ThumbnailsArePremultipliedAndTheSheetCompositesThemOnce) {
  const struct {
    const char* name;
    std::uint8_t left[4], right[4];  // straight RGBA, averaged into one thumbnail pixel
    std::uint8_t premultiplied[4];   // the thumbnail's pixel
  } cases[] = {
      {"opaque", {200, 100, 50, 255}, {200, 100, 50, 255}, {200, 100, 50, 255}},
      {"half covered", {255, 0, 0, 255}, {0, 0, 0, 0}, {128, 0, 0, 128}},
      {"faint", {255, 255, 255, 3}, {0, 0, 0, 0}, {2, 2, 2, 2}},
      {"two alphas", {255, 0, 0, 255}, {0, 0, 255, 51}, {128, 0, 26, 153}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image image;
    image.width = 2;
    image.height = 1;
    image.rgba.assign(c.left, c.left + 4);
    image.rgba.insert(image.rgba.end(), c.right, c.right + 4);
    Image small = flashplay::Thumbnail(image, 1, 1);
    ASSERT_EQ(small.width, 1);
    EXPECT_EQ(small.alpha, Image::Alpha::kPremultiplied);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(small.rgba[i], c.premultiplied[i]) << "byte " << i;
    // Over the white checker square: premultiplied colour plus the white the alpha leaves.
    Image sheet = flashplay::ContactSheet({small}, 1);
    const std::uint8_t* cell = &sheet.rgba[(4 * sheet.width + 4) * 4];
    for (int i = 0; i < 3; ++i) {
      const int a = c.premultiplied[3];
      const int expected = (c.premultiplied[i] * 255 + 255 * (255 - a) + 127) / 255;
      EXPECT_EQ(cell[i], expected) << "channel " << i;
    }
  }
}

TEST(Image, TheSheetTellsStraightFromPremultipliedFrames) {
  // The same bytes mean another colour: 2 of 3 alpha premultiplied is nearly full colour.
  const struct {
    Image::Alpha alpha;
    int red;  // over the white checker square
  } cases[] = {{Image::Alpha::kPremultiplied, (2 * 255 + 255 * 252 + 127) / 255},
               {Image::Alpha::kStraight, (2 * 3 + 255 * 252 + 127) / 255}};
  for (const auto& c : cases) {
    Image frame;
    frame.width = frame.height = 1;
    frame.alpha = c.alpha;
    frame.rgba = {2, 0, 0, 3};
    Image sheet = flashplay::ContactSheet({frame}, 1);
    EXPECT_EQ(sheet.rgba[(4 * sheet.width + 4) * 4], c.red)
        << (c.alpha == Image::Alpha::kStraight ? "straight" : "premultiplied");
  }
}

TEST(Image, PngRoundTripKeepsEveryByte) {
  Image image;
  image.width = 7;  // odd width: no row is a multiple of 16 bytes
  image.height = 3;
  for (int i = 0; i < 7 * 3 * 4; ++i) image.rgba.push_back(static_cast<std::uint8_t>(i * 37));
  wchar_t dir[MAX_PATH];
  GetTempPathW(MAX_PATH, dir);
  std::wstring path = std::wstring(dir) + L"flashplay-" + std::to_wstring(GetCurrentProcessId()) +
                      L"-\u00e9t\u00e9.png";
  const common::Status written = flashplay::WritePng(path, image);
  ASSERT_TRUE(written.ok()) << written.message;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << "the non-ASCII name was kept";
  std::vector<unsigned char> bytes(GetFileSize(file, nullptr));
  DWORD read = 0;
  ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr);
  CloseHandle(file);
  DeleteFileW(path.c_str());
  int w = 0, h = 0, channels = 0;
  unsigned char* decoded =
      stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &channels, 4);
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(w, 7);
  EXPECT_EQ(h, 3);
  EXPECT_EQ(channels, 4);
  EXPECT_EQ(std::vector<std::uint8_t>(decoded, decoded + 7 * 3 * 4), image.rgba);
  stbi_image_free(decoded);
}

TEST(Image, WritingToAFolderThatDoesNotExistFails) {
  Image image;
  image.width = image.height = 1;
  image.rgba = {1, 2, 3, 4};
  const common::Status noFolder = flashplay::WritePng(L"Z:\\no\\such\\folder\\x.png", image);
  EXPECT_FALSE(noFolder.ok());
  EXPECT_FALSE(noFolder.message.empty());
  EXPECT_FALSE(flashplay::WritePng(L"x.png", Image{}).ok()) << "nothing to write";
}

}  // namespace
