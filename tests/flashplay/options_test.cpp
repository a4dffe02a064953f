// flashplay's command line: what it accepts and the usage errors it gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"

using flashplay::ParseOptions;

namespace {

TEST(Options, AcceptsTheDocumentedForms) {
  auto r = ParseOptions({"/movies/a.movie", "--size", "320x200", "--transparent", "--frames", "7",
                         "--out", "o", "--sheet", "s.png", "--events", "--click", "10,20@300",
                         "--click", "1,2@0", "--set", "name=va=lue", "--call", "<invoke/>"});
  ASSERT_TRUE(r.options) << r.output;
  const auto& o = *r.options;
  EXPECT_EQ(o.movie, L"/movies/a.movie") << "a leading slash is a path, not an option";
  EXPECT_EQ(o.width, 320);
  EXPECT_EQ(o.height, 200);
  EXPECT_TRUE(o.transparent);
  EXPECT_EQ(o.frames, 7);
  EXPECT_FALSE(o.seconds);
  EXPECT_EQ(o.outDir, L"o");
  EXPECT_EQ(o.sheet, L"s.png");
  EXPECT_TRUE(o.events);
  ASSERT_EQ(o.clicks.size(), 2u);
  EXPECT_EQ(o.clicks[0].x, 10);
  EXPECT_EQ(o.clicks[0].atMs, 300);
  ASSERT_EQ(o.variables.size(), 1u);
  EXPECT_EQ(o.variables[0].first, L"name");
  EXPECT_EQ(o.variables[0].second, L"va=lue");
  ASSERT_EQ(o.calls.size(), 1u);
}

TEST(Options, DefaultsToTwoSecondsAndNonAsciiSurvives) {
  auto r = ParseOptions({"\xC3\xA9t\xC3\xA9.movie"});
  ASSERT_TRUE(r.options);
  EXPECT_EQ(r.options->movie, L"\u00e9t\u00e9.movie");
  EXPECT_EQ(r.options->seconds, 2.0);
  EXPECT_EQ(r.options->width, 640);
}

TEST(Options, UsageErrorsExitWithTwoAndSayWhy) {
  struct {
    const char* name;
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {"no movie", {}, "MOVIE"},
      {"bad size", {"m", "--size", "640"}, "--size"},
      {"zero size", {"m", "--size", "0x10"}, "--size"},
      {"huge size", {"m", "--size", "99999x10"}, "--size"},
      {"bad click", {"m", "--click", "1,2"}, "--click"},
      {"bad set", {"m", "--set", "=x"}, "--set"},
      {"frames and seconds", {"m", "--frames", "2", "--seconds", "1"}, "excludes"},
      {"frames out of range", {"m", "--frames", "0"}, "frames"},
      {"unknown option", {"m", "--fly"}, "fly"},
      {"seconds not a number", {"m", "--seconds", "abc"}, "--seconds wants a number of seconds"},
      {"seconds zero", {"m", "--seconds", "0"}, "from 0.01 to 3600"},
      {"seconds negative", {"m", "--seconds", "-1"}, "not '-1'"},
      {"seconds too long", {"m", "--seconds", "5000"}, "from 0.01 to 3600"},
      {"fps zero", {"m", "--fps", "0"}, "--fps wants"},
      {"fps word", {"m", "--fps", "fast"}, "--fps wants"},
      {"idle word", {"m", "--idle", "soon"}, "--idle wants"},
      {"idle tiny", {"m", "--idle", "0.01"}, "--idle wants"},
      {"unknown scale", {"m", "--scale", "stretch"}, "--scale is showall, noborder"},
      {"scale in capitals", {"m", "--scale", "SHOWALL"}, "--scale is"},
      {"unknown align", {"m", "--align", "middle"}, "--align is L, R, T, B"},
      {"align lower case", {"m", "--align", "tl"}, "--align is"},
      {"click right of the surface",
       {"m", "--size", "320x200", "--click", "320,10@0"},
       "outside the 320x200 surface"},
      {"click below the surface", {"m", "--click", "10,480@0"}, "outside the 640x480 surface"},
      {"raw to stdout with events",
       {"m", "--raw", "-", "--events"},
       "--raw - and --events both write to standard output"},
      {"tolerance out of range", {"m", "--compare", "g", "--tolerance", "256"}, "tolerance"},
      {"a surface too large to share", {"m", "--size", "8192x8192"}, "too large to share"},
      {"frames into the golden folder",
       {"m", "--out", "frames", "--compare", "frames"},
       "--out and --compare name the same folder"},
      {"the golden folder spelt another way",
       {"m", "--out", "gold", "--compare", "GOLD\\"},
       "--out and --compare name the same folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseOptions(c.args);
    EXPECT_FALSE(r.options);
    EXPECT_EQ(r.exitCode, flashplay::kExitUsage);
    EXPECT_TRUE(r.toStderr);
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
  }
}

TEST(Options, HelpListsTheExitCodes) {
  auto r = ParseOptions({"--help"});
  EXPECT_FALSE(r.options);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.output.find("Exit codes"), std::string::npos);
  EXPECT_NE(r.output.find("--transparent"), std::string::npos);
  for (const char* code :
       {"0 done", "1 an output", "2 bad", "3 the service", "4 the control", "5 the movie",
        "6 the movie stopped", "7 captured frames", "8 flashplay itself"})
    EXPECT_NE(r.output.find(code), std::string::npos) << code;
  EXPECT_NE(r.output.find("--script FILE"), std::string::npos) << r.output;
}

TEST(Options, AcceptsTheCaptureOptions) {
  auto r = ParseOptions({"m",        "--size",      "320x200",  "--fps",   "12.5",
                         "--idle",   "0",           "--frames", "3",       "--activation-frame",
                         "--video",  "v.png",       "--raw",    "-",       "--compare",
                         "golden",   "--tolerance", "3",        "--diffs", "d",
                         "--scale",  "noscale",     "--align",  "TL",      "--click",
                         "319,199@0"});
  ASSERT_TRUE(r.options) << r.output;
  const auto& o = *r.options;
  EXPECT_EQ(o.fps, 12.5);
  EXPECT_EQ(o.idleSeconds, 0.0);
  EXPECT_TRUE(o.activationFrame);
  EXPECT_EQ(o.video, L"v.png");
  EXPECT_EQ(o.raw, L"-");
  EXPECT_EQ(o.compare, L"golden");
  EXPECT_EQ(o.tolerance, 3);
  EXPECT_EQ(o.diffs, L"d");
  EXPECT_EQ(o.scale, L"noscale");
  EXPECT_EQ(o.align, L"TL");
  ASSERT_EQ(o.clicks.size(), 1u) << "the last pixel is inside";

  auto defaults = ParseOptions({"m"});
  ASSERT_TRUE(defaults.options);
  EXPECT_FALSE(defaults.options->fps) << "every repaint by default";
  EXPECT_EQ(defaults.options->idleSeconds, 5.0);
  EXPECT_FALSE(defaults.options->activationFrame);
  EXPECT_EQ(defaults.options->diffs, L"diffs");
}

// The frame PNGs come by default only while nothing else was asked for: a user who wants a
// video gets a video, not a folder of frames beside it.
TEST(Options, FramesAreWrittenWhenNamedOrWhenNoOtherOutputIs) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool writeFrames;
  } cases[] = {
      {"nothing else", {"m"}, true},
      {"a contact sheet", {"m", "--sheet", "s.png"}, true},
      {"a video", {"m", "--video", "v.png"}, false},
      {"raw frames", {"m", "--raw", "v.raw"}, false},
      {"a comparison", {"m", "--compare", "golden"}, false},
      {"a video and a folder", {"m", "--video", "v.png", "--out", "f"}, true},
      {"raw and the default folder named", {"m", "--raw", "-", "--out", "frames"}, true},
      {"a folder and no frames", {"m", "--out", "f", "--no-frames"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseOptions(c.args);
    ASSERT_TRUE(r.options) << r.output;
    EXPECT_EQ(r.options->writeFrames, c.writeFrames);
  }
}

}  // namespace
