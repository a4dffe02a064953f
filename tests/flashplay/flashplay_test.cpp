// flashplay.exe as a user runs it: a real service process, the stand-in control, PNG files on
// disk, events on standard output and the exit codes.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include <stb/stb_image.h>

#include "flashplay_runner.h"
#include "options.h"

namespace {

using namespace flashplay_test;

struct Rgba {
  int r, g, b, a;
};
bool PixelOf(const std::wstring& png, int x, int y, Rgba* p, int* width = nullptr) {
  std::string bytes = ReadAll(png);
  int w = 0, h = 0, n = 0;
  unsigned char* data = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(bytes.data()),
                                              static_cast<int>(bytes.size()), &w, &h, &n, 4);
  if (!data) return false;
  const unsigned char* q = data + (y * w + x) * 4;
  *p = {q[0], q[1], q[2], q[3]};
  if (width) *width = w;
  stbi_image_free(data);
  return true;
}

TEST(Flashplay, WritesTransparentFramesASheetAndEvents) {
  TempFolder work(L"overlay");
  RunResult run =
      Flashplay({Sample(L"overlay.movie"), L"--size", L"400x300", L"--transparent", L"--frames",
                 L"4", L"--out", L"out", L"--sheet", L"sheet.png", L"--events", L"--quiet"},
                work);
  ASSERT_EQ(run.exitCode, 0u) << run.err;
  for (int i = 1; i <= 4; ++i) {
    wchar_t name[32];
    swprintf(name, 32, L"\\out\\frame_%04d.png", i);
    EXPECT_NE(GetFileAttributesW((work + name).c_str()), INVALID_FILE_ATTRIBUTES) << i;
  }
  // The blue rectangle (alpha 192) stands still: straight blue with its alpha in the PNG.
  Rgba blue{};
  int width = 0;
  ASSERT_TRUE(PixelOf(work + L"\\out\\frame_0004.png", 200, 140, &blue, &width));
  EXPECT_EQ(width, 400);
  EXPECT_EQ(blue.r, 0);
  EXPECT_EQ(blue.g, 0);
  EXPECT_NEAR(blue.b, 255, 1);
  EXPECT_NEAR(blue.a, 192, 1);
  Rgba nothing{};
  ASSERT_TRUE(PixelOf(work + L"\\out\\frame_0004.png", 396, 4, &nothing));
  EXPECT_EQ(nothing.a, 0);
  Rgba sheet{};
  EXPECT_TRUE(PixelOf(work + L"\\sheet.png", 0, 0, &sheet));
  EXPECT_EQ(sheet.a, 255);

  // Every line is a JSON object with a time; the surface comes first.
  std::istringstream lines(run.out);
  std::string line;
  int frames = 0, surfaces = 0;
  bool first = true;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    auto event = nlohmann::json::parse(line);
    ASSERT_TRUE(event.contains("t")) << line;
    if (first) EXPECT_EQ(event["event"], "surface") << line;
    first = false;
    if (event["event"] == "surface") {
      ++surfaces;
      EXPECT_EQ(event["width"], 400);
      EXPECT_EQ(event["height"], 300);
    }
    frames += event["event"] == "frame";
  }
  EXPECT_EQ(surfaces, 1);
  EXPECT_GE(frames, 4);
}

// The movie's button and blue rectangle never move while the other shapes do: each of them
// is whole in every frame written, not only where the last repaint happened to be.
TEST(Flashplay, StillShapesAreWholeInEveryTransparentFrame) {
  constexpr int kFrames = 15;
  TempFolder work(L"still");
  RunResult run = Flashplay({Sample(L"overlay.movie"), L"--size", L"400x300", L"--transparent",
                             L"--frames", std::to_wstring(kFrames), L"--out", L"out", L"--quiet"},
                            work);
  ASSERT_EQ(run.exitCode, 0u) << run.err;
  const struct {
    const char* name;
    int left, top, right, bottom, alpha;
  } shapes[] = {
      {"button", 340, 120, 390, 150, 200},
      {"blue rectangle", 150, 110, 250, 170, 192},
  };
  // The first frame is the control's paint at activation, before the movie.
  for (int i = 2; i <= kFrames; ++i) {
    wchar_t name[32];
    swprintf(name, 32, L"\\out\\frame_%04d.png", i);
    const std::string bytes = ReadAll(work + name);
    int w = 0, h = 0, n = 0;
    unsigned char* data =
        stbi_load_from_memory(reinterpret_cast<const unsigned char*>(bytes.data()),
                              static_cast<int>(bytes.size()), &w, &h, &n, 4);
    ASSERT_TRUE(data) << "frame " << i;
    ASSERT_EQ(w, 400);
    for (const auto& shape : shapes) {
      int wrong = 0;
      for (int y = shape.top; y < shape.bottom; ++y)
        for (int x = shape.left; x < shape.right; ++x)
          wrong += std::abs(data[(y * w + x) * 4 + 3] - shape.alpha) > 1;
      EXPECT_EQ(wrong, 0) << shape.name << " in frame " << i << ": pixels without its alpha";
    }
    stbi_image_free(data);
  }
}

TEST(Flashplay, AClickRaisesTheButtonsEvent) {
  TempFolder work(L"click");
  RunResult run = Flashplay({Sample(L"buttons.movie"), L"--size", L"320x200", L"--seconds", L"0.6",
                             L"--no-frames", L"--events", L"--quiet", L"--click", L"80,80@200"},
                            work);
  ASSERT_EQ(run.exitCode, 0u) << run.err;
  EXPECT_NE(run.out.find("\"event\":\"flashcall\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"command\":\"ready\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"cursor\":32649"), std::string::npos) << "the hand over the button";
}

TEST(Flashplay, FailuresExitWithTheirCodeAndAMessage) {
  TempFolder work(L"failures");
  {
    std::ofstream bad((work + L"\\bad.movie").c_str());
    bad << "flashmovie 1\nstage 10 10\nfps 0\n";
  }
  struct {
    const char* name;
    std::vector<std::wstring> args;
    DWORD code;
    const char* says;
  } cases[] = {
      {"no movie file", {work + L"\\missing.movie"}, flashplay::kExitMovieFailed, "no movie"},
      {"malformed movie",
       {work + L"\\bad.movie", L"--no-frames"},
       flashplay::kExitMovieFailed,
       "movie failed"},
      {"no service",
       {Sample(L"bounce.movie"), L"--service", work + L"\\nothing.exe"},
       flashplay::kExitServiceFailed,
       "service"},
      {"bad size", {Sample(L"bounce.movie"), L"--size", L"big"}, flashplay::kExitUsage, "--size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult run = Flashplay(c.args, work);
    EXPECT_EQ(run.exitCode, c.code) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
}

}  // namespace
