// flashplay's command line: what it accepts and the usage errors it gives.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "options/options.h"

using flashplay::ParseOptions;

namespace {

TEST(Options, AcceptsTheDocumentedForms) {
  // The value of --set is split at its first equals sign only, so "name=va=lue" gives the name
  // "name" and the value "va=lue". A click is written x,y@milliseconds, and repeating --click adds
  // to the list.
  auto r = ParseOptions({"/movies/a.movie", "--size", "320x200", "--transparent", "--frames", "7",
                         "--out", "o", "--sheet", "s.png", "--events", "--click", "10,20@300",
                         "--click", "1,2@0", "--set", "name=va=lue", "--call", "<invoke/>"});
  // Fatal, because the next line dereferences the optional; the parser's own message is shown when
  // it refuses.
  ASSERT_TRUE(r.options) << r.output;
  const auto& o = *r.options;
  EXPECT_EQ(o.movie, L"/movies/a.movie") << "a leading slash is a path, not an option";
  EXPECT_EQ(o.width, 320);
  EXPECT_EQ(o.height, 200);
  EXPECT_TRUE(o.transparent);
  EXPECT_EQ(o.frames, 7);
  // Giving --frames leaves the seconds empty instead of filling in the default of two, so only one
  // limit ends the capture.
  EXPECT_FALSE(o.seconds);
  EXPECT_EQ(o.outDir, L"o");
  EXPECT_EQ(o.sheet, L"s.png");
  EXPECT_TRUE(o.events);
  // The size is checked fatally before the elements are read, as indexing a shorter vector is
  // undefined.
  ASSERT_EQ(o.clicks.size(), 2u);
  EXPECT_EQ(o.clicks[0].x, 10);
  EXPECT_EQ(o.clicks[0].atMs, 300);
  ASSERT_EQ(o.variables.size(), 1u);
  EXPECT_EQ(o.variables[0].first, L"name");
  EXPECT_EQ(o.variables[0].second, L"va=lue");
  ASSERT_EQ(o.calls.size(), 1u);
}

TEST(Options, DefaultsToTwoSecondsAndNonAsciiSurvives) {
  // The argument is UTF-8, two bytes for each accented letter, and must come out as the single
  // wide character U+00E9. With neither --frames nor --seconds given, the seconds are filled in
  // with 2.
  auto r = ParseOptions({"\xC3\xA9t\xC3\xA9.movie"});
  ASSERT_TRUE(r.options);
  EXPECT_EQ(r.options->movie, L"\u00e9t\u00e9.movie");
  EXPECT_EQ(r.options->seconds, 2.0);
  EXPECT_EQ(r.options->width, 640);
}

// Each row must fail for the reason its text names, not merely fail. Limits follow from the size
// in force: at 320x200 the columns run from 0 to 319, so a click at x 320 is refused, and without
// --size the default 640x480 makes y 480 the first row outside.
TEST(Options, UsageErrorsExitWithTwoAndSayWhy) {
  struct {
    const char* name;
    std::vector<std::string> args;
    // A part of the expected message, kept short where only the option's name matters, so that
    // rewording the rest does not break the row.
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
      {"allow-late by repaint", {"m", "--allow-late"}, "--allow-late goes with --fps N"},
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
    // A refusal leaves the options empty, so a caller has nothing to run with and only the output,
    // its stream and the exit code to act on.
    EXPECT_FALSE(r.options);
    EXPECT_EQ(r.exitCode, flashplay::kExitUsage);
    EXPECT_TRUE(r.toStderr);
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
  }
}

// The command line as one string, split at spaces (no argument here holds one).
std::vector<std::string> Words(const char* line) {
  // Extraction with >> skips runs of white space, so no empty word is produced: "m -frames 3"
  // gives "m", "-frames" and "3".
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The options a command line gives; a refusal fails the test.
std::optional<flashplay::Options> Accepted(const std::vector<std::string>& args) {
  auto r = ParseOptions(args);
  // This is a non-fatal check because gtest's ASSERT macros return without a value and cannot be
  // used in a function that returns one. A caller therefore still gets an empty optional after a
  // refusal and must test it before use.
  EXPECT_TRUE(r.options) << r.output;
  return r.options;
}

// The mistakes a table of options can name: a slip of the keys with the option meant, an
// option without its value or with one it takes none of, options that exclude each other, and
// the checks of the newer options.
TEST(Options, MistakesAreRefusedWithWhatWasMeant) {
  // The lone "m" is the movie, there so that a row is not refused for lacking one. A
  // --max-differing value is a whole count of pixels or a percentage up to 100: 2.5 fails for
  // having a fraction without a percent sign, 100.5% for being above the range, and % for having
  // no number. For --video, ".png" has no name before the ending and "xpng" has no dot.
  const struct {
    const char* line;
    const char* says;
  } cases[] = {
      {"m --tranparent", "unknown option --tranparent (did you mean --transparent?)"},
      {"m --szie 320x200", "unknown option --szie (did you mean --size?)"},
      {"m -frames 3", "(did you mean --frames?)"},
      {"m --vidoe=v.png", "unknown option --vidoe (did you mean --video?)"},
      {"m -x", "unknown option -x"},
      {"m -y -n", "-y/--overwrite excludes -n/--no-overwrite"},
      {"m --no-overwrite --overwrite", "excludes"},
      {"m --video v.gif", "ending in .png or .apng, not 'v.gif'"},
      {"m --video capture", ".png or .apng"},
      {"m --video .png", ".png or .apng"},
      {"m --video xpng", ".png or .apng"},
      {"m --size", "--size needs WxH"},
      {"m --size 1x1 --size 2x2", "more than once"},
      {"m --quiet=yes", "--quiet takes no value"},
      {"a.movie b.movie", "one MOVIE only"},
      {"m --update-golden", "--update-golden goes with --compare"},
      {"m --max-differing 3", "--max-differing goes with --compare"},
      {"m --compare g --max-differing many", "not 'many'"},
      {"m --compare g --max-differing -1", "not '-1'"},
      {"m --compare g --max-differing 100.5%", "not '100.5%'"},
      {"m --compare g --max-differing %", "not '%'"},
      {"m --compare g --max-differing 2.5", "not '2.5'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The line is split by Words, so a row cannot hold an argument with a space or an empty one.
    auto r = ParseOptions(Words(c.line));
    EXPECT_FALSE(r.options);
    EXPECT_EQ(r.exitCode, flashplay::kExitUsage);
    EXPECT_TRUE(r.toStderr);
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
  }
}

// Every option the help lists is one the parser takes, and every one the parser takes is
// listed: the help and the parser read one table. Each row is given the way its help shows it.
TEST(Options, TheHelpListsWhatTheParserTakes) {
  // The help arrives as ordinary output of the parser, so the text searched below is the one a
  // user gets.
  const std::string help = ParseOptions({"--help"}).output;
  const struct {
    // The leading spaces are part of the text looked for, which ties the match to an indented
    // entry and not to a mention inside a sentence.
    const char* shown;  // as the help shows it
    std::vector<std::string> args;
  } cases[] = {
      {"  -y, --overwrite", {"m", "-y"}},
      {"  -n, --no-overwrite", {"m", "-n"}},
      {"  -v, --verbose", {"m", "-v"}},
      {"  -h, --help", {"-h"}},
      {"  -s, --size WxH", {"m", "-s", "320x200"}},
      {"  -t, --seconds S", {"m", "-t", "1.5"}},
      {"  -r, --fps N", {"m", "-r", "25"}},
      {"  -q, --quiet", {"m", "-q"}},
      {"  --update-golden", {"m", "--compare", "g", "--update-golden"}},
      {"  --max-differing N|P%", {"m", "--compare", "g", "--max-differing", "1%"}},
      {"  --video FILE.png", {"m", "--video", "v.png"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_NE(help.find(c.shown), std::string::npos) << help;
    const auto r = ParseOptions(c.args);
    // The exit code is compared and not the options, because the -h row succeeds without giving
    // any options to run with.
    EXPECT_EQ(r.exitCode, 0) << r.output;
  }
}

// ffmpeg's letters read as the long options they stand for, and are named by the long and the
// short form in a message about them.
TEST(Options, TheShortFormsOfFfmpegsUsersAreTheLongOnes) {
  const struct {
    std::vector<std::string> shortForm, longForm;
  } cases[] = {
      {{"m", "-s", "320x200"}, {"m", "--size", "320x200"}},
      {{"m", "-r", "29.97", "-t", "0.5"}, {"m", "--fps", "29.97", "--seconds", "0.5"}},
      {{"m", "-q"}, {"m", "--quiet"}},
      {{"m", "-s", "64x48", "-r", "60", "-t", "3", "-q"},
       {"m", "--size", "64x48", "--fps", "60", "--seconds", "3", "--quiet"}},
  };
  // The rows carry no name, so the index is what identifies a failing one.
  for (std::size_t row = 0; row < std::size(cases); ++row) {
    SCOPED_TRACE(testing::Message() << "row " << row);
    const auto shortly = ParseOptions(cases[row].shortForm);
    const auto longly = ParseOptions(cases[row].longForm);
    // Both results must hold options before either is dereferenced below.
    ASSERT_TRUE(shortly.options) << shortly.output;
    ASSERT_TRUE(longly.options) << longly.output;
    const auto& a = *shortly.options;
    const auto& b = *longly.options;
    // The fields compared are the ones the letters in the table can set. Where a row leaves an
    // option out, both sides must agree on the default, or on an empty optional, as well.
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    EXPECT_EQ(a.fps, b.fps);
    EXPECT_EQ(a.seconds, b.seconds);
    EXPECT_EQ(a.quiet, b.quiet);
  }
  // A repeat is recognised across the two spellings: -s followed by --size counts as the same
  // option given twice. The message then names both forms, whichever the user typed.
  const struct {
    std::vector<std::string> args;
    const char* says;
  } mistakes[] = {
      {{"m", "-s"}, "-s/--size needs WxH"},
      {{"m", "-s", "64x48", "--size", "64x48"}, "-s/--size is given more than once"},
      {{"m", "-r", "2000"}, "--fps"},
      {{"m", "-t", "1", "--frames", "3"}, "--seconds excludes --frames"},
  };
  for (const auto& m : mistakes) {
    SCOPED_TRACE(m.says);
    const auto r = ParseOptions(m.args);
    EXPECT_EQ(r.exitCode, flashplay::kExitUsage);
    EXPECT_NE(r.output.find(m.says), std::string::npos) << r.output;
  }
}

// A click after the capture's end would show in no frame: refused where the end is known
// (--seconds, its default, or --frames at --fps), taken where it is not (--frames alone).
TEST(Options, AClickAfterTheCaptureEndsIsRefusedWhereTheEndIsKnown) {
  // The end is worked out in milliseconds from the movie's first repaint: 10 frames at 20 a second
  // take 500 ms, so a click at 600 is refused. The end itself is still allowed, as the accepted
  // clicks at 500 and at the default's 2000 show, while 2001 is one too late. In the row with two
  // clicks the message names the late one, not the first.
  const struct {
    std::vector<std::string> args;
    const char* says;  // null: accepted
  } cases[] = {
      {{"m", "--click", "1,1@2001"},
       "--click 1,1@2001 comes after the capture ends: the default --seconds 2 ends it 2000 ms "
       "after the movie's first repaint"},
      {{"m", "-t", "1", "--click", "1,1@10", "--click", "2,2@1500"},
       "--click 2,2@1500 comes after the capture ends: --seconds 1 ends it 1000 ms"},
      {{"m", "--frames", "10", "--fps", "20", "--click", "1,1@600"},
       "--frames 10 at --fps 20 ends it 500 ms"},
      {{"m", "--click", "1,1@2000"}, nullptr},
      {{"m", "--frames", "10", "--fps", "20", "--click", "1,1@500"}, nullptr},
      {{"m", "--frames", "10", "--click", "1,1@60000"}, nullptr},
  };
  for (const auto& c : cases) {
    // The click is the last argument in each row, so it serves as the row's name; a new row should
    // keep that order.
    SCOPED_TRACE(c.args.back());
    const auto r = ParseOptions(c.args);
    if (!c.says) {
      EXPECT_TRUE(r.options) << r.output;
      // An accepted row has no message or usage exit code to check.
      continue;
    }
    EXPECT_EQ(r.exitCode, flashplay::kExitUsage);
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
  }
}

TEST(Options, OverwriteVerboseAndTheGoldenOptions) {
  // Overwriting is on unless -n or --no-overwrite turns it off, so -y leaves the result as it was.
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool overwrite, verbose, updateGolden;
    // The two forms of --max-differing land in separate fields, and a row fills at most one: a
    // plain number is a count of pixels, while a percentage becomes a share from 0 to 1, so 0.5%
    // is 0.005 and 100% is 1.0.
    std::optional<std::uint64_t> pixels;
    std::optional<double> share;
  } cases[] = {
      {"the defaults", {"m", "--compare", "g"}, true, false, false, {}, {}},
      {"-n keeps outputs", {"m", "-n"}, false, false, false, {}, {}},
      {"--no-overwrite", {"m", "--no-overwrite"}, false, false, false, {}, {}},
      {"-y is the default said out loud", {"m", "-y"}, true, false, false, {}, {}},
      {"-v", {"m", "-v"}, true, true, false, {}, {}},
      {"--verbose with a script", {"--script", "s.jsonl", "--verbose"}, true, true, false, {}, {}},
      {"--update-golden", {"m", "--compare", "g", "--update-golden"}, true, false, true, {}, {}},
      {"a pixel count",
       {"m", "--compare", "g", "--max-differing", "40"},
       true,
       false,
       false,
       40,
       {}},
      {"no pixel at all",
       {"m", "--compare", "g", "--max-differing", "0"},
       true,
       false,
       false,
       0,
       {}},
      {"a percentage",
       {"m", "--compare", "g", "--max-differing", "0.5%"},
       true,
       false,
       false,
       {},
       0.005},
      {"every pixel", {"m", "--compare", "g", "--max-differing=100%"}, true, false, false, {}, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto o = Accepted(c.args);
    // Accepted has already recorded the failure, so the loop goes on to the remaining rows.
    if (!o) continue;
    EXPECT_EQ(o->overwrite, c.overwrite);
    EXPECT_EQ(o->verbose, c.verbose);
    EXPECT_EQ(o->updateGolden, c.updateGolden);
    // Comparing the optionals tells a count of 0, which allows no differing pixel, from no count
    // given at all.
    EXPECT_EQ(o->maxDifferingPixels, c.pixels);
    // Both sides must agree on having a share before the two are dereferenced; fatal for that
    // reason.
    ASSERT_EQ(o->maxDifferingShare.has_value(), c.share.has_value());
    if (c.share) {
      // The share comes from a decimal percentage, so the last bits may differ from the literal;
      // this comparison allows for that.
      EXPECT_DOUBLE_EQ(*o->maxDifferingShare, *c.share);
    }
  }
}

TEST(Options, VideoNamesAndTheFormsOfAValue) {
  // The name is kept as typed although its ending is matched without regard to case. The width
  // shows that a size written after an equals sign, or before a bare --, took effect; rows without
  // a size expect the default 640.
  const struct {
    const char* name;
    std::vector<std::string> args;
    const wchar_t* video;
    int width;
  } cases[] = {
      {"png", {"m", "--video", "v.png"}, L"v.png", 640},
      {"apng", {"m", "--video", "v.apng"}, L"v.apng", 640},
      {"capitals", {"m", "--video", "V.PNG"}, L"V.PNG", 640},
      {"mixed case apng", {"m", "--video", "dir.x/V.aPnG"}, L"dir.x/V.aPnG", 640},
      {"a value after =", {"m", "--video=v.png", "--size=320x200"}, L"v.png", 320},
      {"a movie after --", {"--size", "320x200", "--", "-odd.movie"}, L"", 320},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (const auto o = Accepted(c.args)) {
      // One check covers both fields, so the message prints both; the name is narrowed first
      // because a wide string cannot go to a narrow stream.
      EXPECT_TRUE(o->video == c.video && o->width == c.width)
          << flashplay::Narrow(o->video) << " " << o->width;
    }
  }
  // After -- a word with a leading dash is the movie and not an option. The table does not compare
  // the movie, so it is checked here.
  const auto dashed = Accepted({"--", "-odd.movie"});
  ASSERT_TRUE(dashed);
  EXPECT_EQ(dashed->movie, L"-odd.movie");
}

TEST(Options, SuggestsOnlyWhatIsClose) {
  // The accepted slips are small: a letter left out, as in --frame, or two swapped, as in
  // --seconsd. The last three rows matter as much, since a far-fetched suggestion would mislead;
  // for them the result is an empty string.
  const struct {
    const char* typed;
    const char* suggested;  // empty: none
  } cases[] = {
      {"--tranparent", "--transparent"},
      {"--frame", "--frames"},
      {"--seconsd", "--seconds"},
      {"--overwrit", "--overwrite"},
      {"--no-overwite", "--no-overwrite"},
      {"--verbos", "--verbose"},
      {"--fly", ""},
      {"--colour", ""},
      {"--x", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(flashplay::SuggestOption(c.typed), c.suggested) << c.typed;
  }
}

TEST(Options, HelpListsTheExitCodes) {
  auto r = ParseOptions({"--help"});
  // Help is not an error, yet it yields no options: the exit code 0 with empty options is how a
  // caller tells it from a usage error and from a capture to run.
  EXPECT_FALSE(r.options);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.output.find("Exit codes"), std::string::npos);
  EXPECT_NE(r.output.find("--transparent"), std::string::npos);
  // Each code is looked for together with the first words of its meaning, so renumbering or
  // swapping two entries in the help fails here.
  for (const char* code :
       {"0 done", "1 an output", "2 bad", "3 the service", "4 the control", "5 the movie",
        "6 the movie stopped", "7 captured frames", "8 flashplay itself",
        "9 the capture fell behind", "10 every line of a script", "130 interrupted"})
    EXPECT_NE(r.output.find(code), std::string::npos) << code;
  EXPECT_NE(r.output.find("--script FILE"), std::string::npos) << r.output;
}

TEST(Options, AcceptsTheCaptureOptions) {
  // These options have to fit each other to be accepted together: --allow-late needs the --fps
  // given here, --raw - may use standard output only because --events is absent, and the click at
  // 319,199 is the last pixel of a 320x200 surface. An idle time of 0 is taken, although the small
  // value 0.01 is refused.
  auto r = ParseOptions({"m",         "--size",      "320x200",  "--fps",   "12.5",
                         "--idle",    "0",           "--frames", "3",       "--activation-frame",
                         "--video",   "v.png",       "--raw",    "-",       "--compare",
                         "golden",    "--tolerance", "3",        "--diffs", "d",
                         "--scale",   "noscale",     "--align",  "TL",      "--click",
                         "319,199@0", "--allow-late"});
  ASSERT_TRUE(r.options) << r.output;
  const auto& o = *r.options;
  EXPECT_EQ(o.fps, 12.5);
  EXPECT_TRUE(o.allowLate);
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

  // A second parse with nothing but the movie shows what the fields hold when the options above
  // are left out.
  auto defaults = ParseOptions({"m"});
  ASSERT_TRUE(defaults.options);
  EXPECT_FALSE(defaults.options->fps) << "every repaint by default";
  EXPECT_FALSE(defaults.options->allowLate) << "a late frame fails a capture by default";
  EXPECT_EQ(defaults.options->idleSeconds, 5.0);
  EXPECT_FALSE(defaults.options->activationFrame);
  EXPECT_EQ(defaults.options->diffs, L"diffs");
}

// The frame PNGs come by default only while nothing else was asked for: a user who wants a
// video gets a video, not a folder of frames beside it.
TEST(Options, FramesAreWrittenWhenNamedOrWhenNoOtherOutputIs) {
  // A contact sheet does not count as another output, so frames are still written beside it,
  // whereas a video, raw frames or a comparison each turn them off. Naming --out turns them on
  // again even when the folder is the default one, so it is the option's presence that decides and
  // not its value. --no-frames wins over --out.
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
    // Fatal, as the options are dereferenced next; a refused row therefore ends the test without
    // trying the rows after it.
    ASSERT_TRUE(r.options) << r.output;
    EXPECT_EQ(r.options->writeFrames, c.writeFrames);
  }
}

}  // namespace
