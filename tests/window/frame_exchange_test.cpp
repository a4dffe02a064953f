// The window's frame exchange under sequences of repaints and takes: whatever the order, the
// pixels the window takes are the newest repaint's whole picture, and every pixel that differs
// from the picture it took before lies in the area it is told changed.
#include "frame_exchange.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using flashplay::preview::Area;
using flashplay::preview::FrameExchange;
using flashplay::preview::Pixels;

struct Step {
  char op;  // 'p': a repaint of `area` at the current size; 's': a new size; 't': a take
  Area area = {};
  int width = 0, height = 0;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::uint64_t replaced;  // repaints no take returned
};

const Case kCases[] = {
    {"each repaint taken", {{'p', {0, 0, 8, 6}}, {'t'}, {'p', {1, 1, 3, 3}}, {'t'},
                            {'p', {5, 2, 8, 6}}, {'t'}}, 0},
    {"repaints of different areas before a take",
     {{'p', {0, 0, 8, 6}}, {'t'}, {'p', {0, 0, 2, 2}}, {'p', {6, 4, 8, 6}}, {'p', {3, 0, 4, 6}},
      {'t'}}, 2},
    // Each of the three copies falls behind by other areas: the one written next must catch
    // up with all of them.
    {"copies rotating through small repaints",
     {{'p', {0, 0, 8, 6}}, {'t'}, {'p', {0, 0, 1, 1}}, {'t'}, {'p', {7, 5, 8, 6}}, {'p', {2, 2, 3, 3}},
      {'t'}, {'p', {4, 0, 5, 1}}, {'t'}, {'p', {0, 5, 1, 6}}, {'t'}, {'p', {6, 0, 7, 1}}, {'t'}}, 1},
    {"a new size between takes",
     {{'p', {0, 0, 8, 6}}, {'t'}, {'s', {}, 5, 9}, {'p', {0, 0, 5, 9}}, {'p', {1, 1, 2, 2}}, {'t'},
      {'p', {4, 8, 5, 9}}, {'t'}}, 1},
    {"a dirty area beyond the picture",
     {{'p', {0, 0, 8, 6}}, {'t'}, {'p', {-3, -3, 2, 2}}, {'p', {6, 4, 20, 20}}, {'t'}}, 1},
};

TEST(FrameExchange, TakesTheNewestPictureAndWhatChangedInIt) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FrameExchange exchange;
    int width = 8, height = 6;
    std::vector<std::uint8_t> source(static_cast<std::size_t>(width) * height * 4, 0);
    std::vector<std::uint8_t> before;  // what the window took last
    int beforeWidth = 0, beforeHeight = 0;
    std::uint32_t paint = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      if (step.op == 's') {
        width = step.width;
        height = step.height;
        source.assign(static_cast<std::size_t>(width) * height * 4, 0);
        continue;
      }
      if (step.op == 'p') {
        ++paint;
        const Area a = step.area.Clipped(width, height);
        for (int y = a.top; y < a.bottom; ++y)
          for (int x = a.left; x < a.right; ++x)
            for (int b = 0; b < 4; ++b)
              source[(static_cast<std::size_t>(y) * width + x) * 4 + b] =
                  static_cast<std::uint8_t>(paint * 7 + b + x * 3 + y * 5);
        // Rows with padding, as the service shares them.
        const std::size_t stride = static_cast<std::size_t>(width) * 4 + 12;
        std::vector<std::uint8_t> shared(stride * height, 0xEE);
        for (int y = 0; y < height; ++y)
          std::copy_n(source.data() + static_cast<std::size_t>(y) * width * 4, width * 4,
                      shared.data() + y * stride);
        exchange.Put(shared.data(), width, height, stride, step.area, paint);
        continue;
      }
      Area changed;
      const Pixels* taken = exchange.Take(&changed);
      ASSERT_NE(taken, nullptr);
      ASSERT_EQ(taken->width, width);
      ASSERT_EQ(taken->height, height);
      EXPECT_EQ(taken->paint, paint);
      ASSERT_EQ(taken->bgra, source) << "the taken picture is not the newest repaint's";
      if (beforeWidth == width && beforeHeight == height) {
        for (int y = 0; y < height; ++y)
          for (int x = 0; x < width; ++x) {
            const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 4;
            const bool differs = !std::equal(source.begin() + at, source.begin() + at + 4,
                                             before.begin() + at);
            const bool inside =
                x >= changed.left && x < changed.right && y >= changed.top && y < changed.bottom;
            EXPECT_TRUE(!differs || inside) << "pixel " << x << "," << y << " changed outside";
          }
      } else {
        EXPECT_EQ(changed, (Area{0, 0, width, height})) << "a new size is not a whole change";
      }
      EXPECT_EQ(exchange.Take(&changed), nullptr) << "the same pixels taken twice";
      before = source;
      beforeWidth = width;
      beforeHeight = height;
    }
    EXPECT_EQ(exchange.replaced(), c.replaced);
  }
}

}  // namespace
