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
}

}  // namespace
