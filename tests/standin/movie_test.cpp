// The movie parser: what a valid file turns into, and the exact error of each kind of bad
// file, with its line.
#include <gtest/gtest.h>

#include <string>

#include "movie.h"
#include "standin_versions.h"

namespace standin {
namespace {

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// Seven lines: every header statement once.
const std::string kHeader =
    "flashmovie 1\n"
    "stage 320 240\n"
    "fps 25\n"
    "background #204080\n"
    "frames 40\n"
    "autoplay yes\n"
    "loop no\n";

// The comment line stands before the magic line here, so a comment does not count as the first
// line of a movie. The text also holds a blank line ending in CR LF, a leading tab and trailing
// spaces, and the parse must succeed with them.
TEST(MovieParser, ReadsEveryStatement) {
  // Strings are escaped twice, once for C++ and once for the movie format. In the name variable,
  // the C++ text \\\"A\\\" reaches the parser as \"A\" and is stored as "A", while four
  // backslashes end up as one.
  ParseResult r = ParseMovie("# a comment line\n" + kHeader +
                             "\r\n"
                             "label intro 0\n"
                             "label loop 10\n"
                             "var name \"Ann \\\"A\\\" \\\\ x\"\n"
                             "reply getName \"<string>Ann</string>\"\n"
                             "rect box -5 6 70 80 #FF0000 128\n"
                             "ellipse ball 1 2 3 4 #00ff00 0\n"
                             "text t 10 20 100 30 #FFFFFF 255 16 \"$name\"\n"
                             "textarea notes 0 100 300 50 #000000 200 12 \"two\\nlines\"\n"
                             "button go 5 5 20 10 #0000FF 255 hand fscommand \"go\" \"now\"\n"
                             "button other 50 5 20 10 #0000FF 255 ibeam goto loop\n"
                             "move box 10 100 6\n"
                             "move box 5 50 6\n"
                             "at 0 fscommand \"ready\" \"\"\n"
                             "at 39 flashcall \"<invoke name=\\\"done\\\"/>\"\n"
                             "at 39 goto loop\n"
                             "\tat 12 stop   \n"
                             "at 13 play\n"
                             "at 14 set name \"Bob\"\n");
  ASSERT_TRUE(r.movie) << Narrow(r.error);
  const Movie& m = *r.movie;
  EXPECT_EQ(m.width, 320);
  EXPECT_EQ(m.height, 240);
  EXPECT_EQ(m.fps, 25);
  EXPECT_EQ(m.frames, 40);
  EXPECT_EQ(m.background, (Color{0x20, 0x40, 0x80}));
  EXPECT_TRUE(m.autoplay);
  EXPECT_FALSE(m.loop);
  // The label 'loop' does not clash with the header keyword of the same name. An unknown label
  // gives -1, which cannot be mistaken for a real frame because frames count from 0.
  EXPECT_EQ(m.LabelFrame(L"loop"), 10);
  EXPECT_EQ(m.LabelFrame(L"nowhere"), -1);
  ASSERT_EQ(m.variables.size(), 1u);
  EXPECT_EQ(m.variables[0].second, L"Ann \"A\" \\ x");
  EXPECT_EQ(m.replies.at(L"getName"), L"<string>Ann</string>");

  // Four plain shapes and two buttons make six, kept in file order. The move lines add keys to the
  // shape they name and create no elements.
  ASSERT_EQ(m.elements.size(), 6u);
  const Element& box = m.elements[0];
  EXPECT_EQ(box.kind, ElementKind::Rect);
  EXPECT_EQ(box.w, 70);
  EXPECT_EQ(box.color, (Color{255, 0, 0}));
  EXPECT_EQ(box.alpha, 128);
  // The moves are written for frame 10 first and frame 5 second, so the order 0, 5, 10 below shows
  // that keys are sorted by frame. The key at frame 0 is the position on the rect line itself.
  ASSERT_EQ(box.keys.size(), 3u) << "declared position plus two moves, sorted";
  EXPECT_EQ(box.keys[0].frame, 0);
  EXPECT_EQ(box.keys[0].x, -5);
  EXPECT_EQ(box.keys[1].frame, 5);
  EXPECT_EQ(box.keys[2].frame, 10);
  EXPECT_EQ(m.elements[1].kind, ElementKind::Ellipse);
  EXPECT_EQ(m.elements[1].color, (Color{0, 255, 0}));
  EXPECT_EQ(m.elements[2].text, L"$name");
  EXPECT_EQ(m.elements[2].textSize, 16);
  EXPECT_EQ(m.elements[3].kind, ElementKind::TextArea);
  // The textarea statement names no cursor, unlike a button, so this value has to come from the
  // kind of element.
  EXPECT_EQ(m.elements[3].cursor, Cursor::IBeam);
  EXPECT_EQ(m.elements[3].text, L"two\nlines");
  EXPECT_EQ(m.elements[4].cursor, Cursor::Hand);
  ASSERT_EQ(m.elements[4].click.size(), 1u);
  EXPECT_EQ(m.elements[4].click[0], (Action{Action::Kind::FsCommand, L"go", L"now"}));
  // A goto stores the label's name, not the frame it stands for, and its second string stays
  // empty.
  EXPECT_EQ(m.elements[5].click[0], (Action{Action::Kind::Goto, L"loop", L""}));

  // Scripts keep file order and are not sorted by frame: index 1 belongs to frame 39, while index
  // 3 is the stop at frame 12.
  ASSERT_EQ(m.scripts.size(), 6u);
  EXPECT_EQ(m.scripts[0].frame, 0);
  EXPECT_EQ(m.scripts[1].action,
            (Action{Action::Kind::FlashCall, L"<invoke name=\"done\"/>", L""}));
  EXPECT_EQ(m.scripts[2].action.kind, Action::Kind::Goto);
  EXPECT_EQ(m.scripts[3].action.kind, Action::Kind::Stop);
  EXPECT_EQ(m.scripts[4].action.kind, Action::Kind::Play);
  EXPECT_EQ(m.scripts[5].action, (Action{Action::Kind::Set, L"name", L"Bob"}));
}

// Positions run in a straight line between neighbouring keys. At frame 15, halfway from frame 10
// to frame 20, y is -50 + 100 * 5 / 10 = 0, and x stays 100 because both keys have it. The
// expected values divide without a remainder, so the table does not settle how fractions are
// rounded.
TEST(MovieParser, InterpolatesPositionsBetweenKeyframes) {
  ParseResult r = ParseMovie(kHeader +
                             "rect a 0 0 10 10 #000000 255\n"
                             "move a 10 100 -50\n"
                             "move a 20 100 50\n");
  ASSERT_TRUE(r.movie) << Narrow(r.error);
  const Element& a = r.movie->elements[0];
  // Covers frames on a key, next to a key and between keys. Past the last key, at frame 20, the
  // position holds through frame 39.
  const struct {
    int frame, x, y;
  } cases[] = {{0, 0, 0},    {1, 10, -5},   {5, 50, -25},  {9, 90, -45}, {10, 100, -50},
               {15, 100, 0}, {19, 100, 40}, {20, 100, 50}, {39, 100, 50}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    // PositionAt returns its result through these two, and they start afresh for each case so that
    // a value left from the previous one cannot pass.
    int x = 0, y = 0;
    a.PositionAt(c.frame, x, y);
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(y, c.y);
  }
}

// A label is in force from its own frame until the next label's frame: frame 11 still belongs to
// a, and frame 12 already to b. Before the first label the answer is an empty string.
TEST(MovieParser, FindsTheLabelInForceAtAFrame) {
  ParseResult r = ParseMovie(kHeader + "label a 5\nlabel b 12\n");
  ASSERT_TRUE(r.movie);
  const struct {
    int frame;
    const wchar_t* label;
  } cases[] = {{0, L""}, {5, L"a"}, {11, L"a"}, {12, L"b"}, {39, L"b"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    EXPECT_EQ(r.movie->LabelAt(c.frame), c.label);
  }
}

TEST(MovieParser, RejectsBadFilesWithTheLineAndTheReason) {
  // Where an input breaks more than one rule, the expected text fixes which is reported.
  // 99999999999 is a bad number rather than out of range, and a header lacking several statements
  // names fps, the first one missing in kHeader's order.
  const struct {
    const char* name;
    // A std::string, because the NUL case needs a zero byte inside the text. That case passes the
    // length 10 explicitly, since building from a plain literal would stop at the NUL.
    std::string text;
    const char* error;
  } cases[] = {
      {"empty file", "", "line 1: the first line must be 'flashmovie 1'"},
      {"no magic", "stage 1 1\n", "line 1: the first line must be 'flashmovie 1'"},
      {"bad format version", "flashmovie 2\n", "line 1: unsupported format version '2'"},
      {"magic twice", kHeader + "flashmovie 1\n", "line 8: 'flashmovie' appears twice"},
      {"header key twice", kHeader + "fps 30\n", "line 8: 'fps' appears twice"},
      {"header missing at the end", "flashmovie 1\nstage 1 1\n", "line 2: the header has no 'fps'"},
      {"body before the header is complete", "flashmovie 1\nstage 1 1\nrect a 0 0 1 1 #000000 1\n",
       "line 3: 'rect' before the header is complete (no 'fps' yet)"},
      {"bad number", "flashmovie 1\nstage 32x0 240\n",
       "line 2: bad number '32x0' for the stage width"},
      {"number with a plus", "flashmovie 1\nfps +5\n", "line 2: bad number '+5' for fps"},
      {"number out of range", "flashmovie 1\nfps 0\n", "line 2: fps 0 out of range 1..120"},
      {"huge number", "flashmovie 1\nframes 99999999999\n",
       "line 2: bad number '99999999999' for the frame count"},
      {"quoted number", "flashmovie 1\nfps \"5\"\n", "line 2: bad number '5' for fps"},
      {"bad colour", "flashmovie 1\nbackground #12345\n", "line 2: bad colour '#12345' (#RRGGBB)"},
      {"bad yes/no", "flashmovie 1\nloop maybe\n",
       "line 2: bad value 'maybe' for loop (yes or no)"},
      {"wrong value count", "flashmovie 1\nstage 320\n", "line 2: 'stage' takes 2 values, got 1"},
      {"unknown keyword", kHeader + "triangle a 1 2\n", "line 8: unknown keyword 'triangle'"},
      {"unknown action", kHeader + "at 0 jump\n", "line 8: unknown action 'jump'"},
      {"action value count", kHeader + "at 0 fscommand \"a\"\n",
       "line 8: action 'fscommand' takes 2 values, got 1"},
      {"alpha out of range", kHeader + "rect a 0 0 1 1 #000000 256\n",
       "line 8: alpha 256 out of range 0..255"},
      {"zero width", kHeader + "rect a 0 0 0 1 #000000 1\n",
       "line 8: the width 0 out of range 1..10000"},
      {"frame out of range", kHeader + "label end 40\n", "line 8: the frame 40 out of range 0..39"},
      {"duplicate shape", kHeader + "rect a 0 0 1 1 #000000 1\nellipse a 0 0 1 1 #000000 1\n",
       "line 9: shape 'a' defined twice"},
      {"bad shape id", kHeader + "rect 9a 0 0 1 1 #000000 1\n", "line 8: bad shape id '9a'"},
      {"move of an unknown shape", kHeader + "move ghost 1 0 0\n", "line 8: unknown shape 'ghost'"},
      {"move at frame 0", kHeader + "rect a 0 0 1 1 #000000 1\nmove a 0 5 5\n",
       "line 9: shape 'a' already has a position at frame 0"},
      {"duplicate label", kHeader + "label a 1\nlabel a 2\n", "line 9: label 'a' defined twice"},
      {"goto unknown label", kHeader + "at 1 stop\nat 2 goto nowhere\n",
       "line 9: goto to unknown label 'nowhere'"},
      {"bad cursor", kHeader + "button b 0 0 1 1 #000000 1 finger stop\n",
       "line 8: bad cursor 'finger' (hand, arrow or ibeam)"},
      {"button without action", kHeader + "button b 0 0 1 1 #000000 1 hand\n",
       "line 8: 'button' takes 9 values and an action, got 8"},
      {"unterminated string", kHeader + "var a \"open\n", "line 8: unterminated string"},
      {"unquoted string", kHeader + "var a open\n", "line 8: the value must be a quoted string"},
      {"text after a quote", kHeader + "var a \"x\"y\n",
       "line 8: text right after a closing quote"},
      {"unknown escape", kHeader + "var a \"\\t\"\n", "line 8: unknown escape '\\t' in a string"},
      {"string too long", kHeader + "var a \"" + std::string(257, 'x') + "\"\n",
       "line 8: the value is longer than 256 bytes"},
      {"not UTF-8", kHeader + "var a \"\xff\"\n", "line 8: the value is not UTF-8"},
      {"NUL byte", kHeader + std::string("var a \"\0\"\n", 10), "line 8: a NUL character"},
      {"line too long", kHeader + std::string(1001, 'x') + "\n",
       "line 8: line too long (more than 1000 characters)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParseResult r = ParseMovie(c.text);
    EXPECT_FALSE(r.movie);
    EXPECT_EQ(Narrow(r.error), c.error);
  }
}

TEST(MovieParser, EnforcesItsSizeLimits) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    const char* error;
  };
  auto rects = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "rect r" + std::to_string(i) + " 0 0 1 1 #000000 1\n";
    return s;
  };
  // The labels share frame 0 on purpose: names must be unique, frames need not be, so 257 labels
  // fit in a 40-frame movie.
  auto labels = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "label l" + std::to_string(i) + " 0\n";
    return s;
  };
  const Case cases[] = {
      {"256 shapes", kHeader + rects(256), true, ""},
      {"257 shapes", kHeader + rects(257), false, "line 264: too many shapes (at most 256)"},
      {"256 labels", kHeader + labels(256), true, ""},
      {"257 labels", kHeader + labels(257), false, "line 264: too many labels (at most 256)"},
      {"a line of 1000 bytes", kHeader + "# " + std::string(998, 'x') + "\n", true, ""},
      {"a string of 256 bytes", kHeader + "var a \"" + std::string(256, 'x') + "\"\n", true, ""},
      {"a file over 1 MiB", kHeader + std::string(1 << 20, '\n'), false,
       "file too large (more than 1048576 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParseResult r = ParseMovie(c.text);
    EXPECT_EQ(bool(r.movie), c.ok) << Narrow(r.error);
    // Also checked for accepted input, where the error must be empty.
    EXPECT_EQ(Narrow(r.error), c.error);
  }
}

// Error 3 is the Windows code for a path not found, given because the directories are missing too.
// A missing file in an existing directory would give error 2, so the path must keep its absent
// folders.
TEST(MovieParser, AMissingFileNamesThePathAndTheError) {
  ParseResult r = LoadMovieFile(L"Z:\\no\\such\\dir\\gone.movie");
  EXPECT_FALSE(r.movie);
  EXPECT_EQ(Narrow(r.error), "cannot open 'Z:\\no\\such\\dir\\gone.movie' (error 3)");
}

TEST(MovieParser, TheSamplesAreValid) {
  for (const wchar_t* name : {L"bounce.movie", L"overlay.movie", L"buttons.movie"}) {
    SCOPED_TRACE(Narrow(name));
    ParseResult r = LoadMovieFile(std::wstring(kStandinSamplesDir) + L"\\" + name);
    EXPECT_TRUE(r.movie) << Narrow(r.error);
  }
}

}  // namespace
}  // namespace standin
