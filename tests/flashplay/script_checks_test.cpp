// flashplay --script checking what it sees and catching its own mistakes: compare lines
// against golden PNGs, snapshots in memory formats, misspelt fields and broken JSON named by
// line and column, and an exit code and summary that tell the service's failures apart.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "flashplay_runner.h"
#include "image/image.h"
#include "options/options.h"

namespace {

using flashplay::Image;
using nlohmann::json;
namespace test = flashplay_test;
using test::ReadAll;
using test::ReadPng;

constexpr int kWidth = 160, kHeight = 120;

// A movie that looks the same in every frame, white as the control's first paint: its only
// element is invisible. It still moves, so that the control keeps repainting.
constexpr char kPlainMovie[] =
    "flashmovie 1\nstage 160 120\nfps 25\nbackground #FFFFFF\nframes 8\nautoplay yes\n"
    "loop yes\nrect mover 0 0 4 4 #000000 0\nmove mover 7 100 80\n";

std::string JsonPath(const std::wstring& path) { return json(flashplay::Narrow(path)).dump(); }

// Opaque white of the given size, with a 10x10 square of `grey` at (30, 40) when asked for.
Image White(int width, int height, int grey = -1) {
  Image image;
  image.width = width;
  image.height = height;
  image.rgba.assign(static_cast<std::size_t>(width) * height * 4, 255);
  for (int y = 40; grey >= 0 && y < 50; ++y)
    for (int x = 30; x < 40; ++x)
      for (int c = 0; c < 3; ++c)
        image.rgba[(y * width + x) * 4 + c] = static_cast<std::uint8_t>(grey);
  return image;
}

void WritePicture(const std::wstring& path, const Image& image) {
  const common::Status written = flashplay::WritePng(path, image);
  ASSERT_TRUE(written.ok()) << written.message;
}

bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The events of a run that name script line `line`.
std::vector<json> OfLine(const std::vector<json>& events, int line) {
  std::vector<json> picked;
  for (const json& e : events)
    if (e.value("line", 0) == line) picked.push_back(e);
  return picked;
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string script;
  for (const std::string& l : lines) script += l + "\n";
  return script;
}

// The view's picture against golden PNGs: what passes, what fails and the files a failure
// leaves; every event names its line.
TEST(ScriptChecks, CompareLinesCheckThePictureAgainstGoldenFrames) {
  test::TempFolder work(L"script-compare");
  std::ofstream((work + L"\\plain.movie").c_str(), std::ios::binary) << kPlainMovie;
  ASSERT_NO_FATAL_FAILURE(WritePicture(work + L"\\white.png", White(kWidth, kHeight)));
  ASSERT_NO_FATAL_FAILURE(WritePicture(work + L"\\black.png", White(kWidth, kHeight, 0)));
  ASSERT_NO_FATAL_FAILURE(WritePicture(work + L"\\grey.png", White(kWidth, kHeight, 235)));
  ASSERT_NO_FATAL_FAILURE(WritePicture(work + L"\\small.png", White(80, 60)));
  CreateDirectoryW((work + L"\\out").c_str(), nullptr);

  // `expect`: fields of the one event the line causes (none: no event names the line);
  // `says`: in a script_error's message; `files`: the prefix of a failed compare's files,
  // with a difference image when `diff`.
  const struct {
    std::string line;
    const char* expect;
    const char* says;
    const char* files;
    bool diff;
  } rows[] = {
      {R"({"cmd":"create","width":160,"height":120})", nullptr, nullptr, nullptr, false},
      {R"({"cmd":"movie","url":)" + JsonPath(work + L"\\plain.movie") + "}", nullptr, nullptr,
       nullptr, false},
      {R"({"cmd":"wait","for":"frame","timeout":5000})", nullptr, nullptr, nullptr, false},
      {R"({"cmd":"sync","tag":"painted"})", R"({"event":"synced","tag":"painted"})", nullptr,
       nullptr, false},
      {R"({"cmd":"compare","golden":"white.png"})",
       R"({"event":"compare","ok":true,"golden":"white.png","view":1,"width":160,"height":120,
           "pixels":19200,"differing":0,"limit":0,"max_channel_difference":0})",
       nullptr, nullptr, false},
      {R"({"cmd":"compare","golden":"black.png"})",
       R"({"event":"compare","ok":false,"differing":100,"limit":0,"max_channel_difference":255})",
       nullptr, "black", true},
      {R"({"cmd":"compare","golden":"black.png","max_pixels":100})",
       R"({"event":"compare","ok":true,"differing":100,"limit":100})", nullptr, nullptr, false},
      {R"({"cmd":"compare","golden":"black.png","max_pixels":99,"out":"out/x"})",
       R"({"event":"compare","ok":false,"differing":100,"limit":99})", nullptr, "out/x", true},
      // 19200 pixels: a share of 0.0053 allows 101 of them, one of 0.005 allows 96.
      {R"({"cmd":"compare","golden":"black.png","max_share":0.0053})",
       R"({"event":"compare","ok":true,"limit":101})", nullptr, nullptr, false},
      {R"({"cmd":"compare","golden":"black.png","max_share":0.005,"out":"out/share"})",
       R"({"event":"compare","ok":false,"limit":96})", nullptr, "out/share", true},
      {R"({"cmd":"compare","golden":"grey.png","tolerance":20})",
       R"({"event":"compare","ok":true,"differing":0,"max_channel_difference":20})", nullptr,
       nullptr, false},
      {R"({"cmd":"compare","golden":"grey.png","tolerance":19,"out":"out/grey"})",
       R"({"event":"compare","ok":false,"differing":100,"max_channel_difference":20})", nullptr,
       "out/grey", true},
      {R"({"cmd":"compare","golden":"small.png","max_share":1})",
       R"({"event":"compare","ok":false,"message":"the picture is 160x120, the golden frame 80x60"})",
       nullptr, "small", false},
      {R"({"cmd":"compare","golden":"none.png"})", R"({"event":"script_error"})",
       "cannot compare with none.png", nullptr, false},
      {R"({"cmd":"compare","golden":"white.png","max_pixels":1,"max_share":0.5})",
       R"({"event":"script_error"})", "not both", nullptr, false},
      {R"({"cmd":"compare","golden":"white.png","max_share":1.5})", R"({"event":"script_error"})",
       "from 0 to 1", nullptr, false},
      {R"({"cmd":"compare","golden":"white.png","tolerance":256})", R"({"event":"script_error"})",
       "\"tolerance\" must be from 0 to 255", nullptr, false},
      {R"({"cmd":"compare"})", R"({"event":"script_error"})", "missing \"golden\"", nullptr, false},
      {R"({"cmd":"snapshot","file":"frame.rgba","format":"rgba"})",
       R"({"event":"snapshot","format":"rgba","width":160,"height":120})", nullptr, nullptr, false},
      {R"({"cmd":"snapshot","file":"frame.bgra","format":"bgra"})",
       R"({"event":"snapshot","format":"bgra"})", nullptr, nullptr, false},
      {R"({"cmd":"snapshot","file":"frame.png"})", R"({"event":"snapshot","format":"png"})",
       nullptr, nullptr, false},
      {R"({"cmd":"snapshot","file":"frame.jpg","format":"jpeg"})", R"({"event":"script_error"})",
       "\"format\" must be \"png\", \"rgba\" or \"bgra\"", nullptr, false},
      {R"({"cmd":"wait","for":"flashcall","timeout":50})",
       R"({"event":"wait_timeout","for":"flashcall"})", nullptr, nullptr, false},
  };
  std::string script;
  for (const auto& row : rows) script += row.line + "\n";
  test::RunResult run = test::Flashplay({L"--script", L"-"}, work, &script);
  EXPECT_EQ(run.exitCode, static_cast<DWORD>(flashplay::kExitFailure))
      << "failed compares fail the script\n"
      << run.err;
  const std::vector<json> events = flashplay_test::JsonLines(run.out);
  for (std::size_t row = 0; row < std::size(rows); ++row) {
    const auto& r = rows[row];
    const int number = static_cast<int>(row) + 1;
    SCOPED_TRACE("line " + std::to_string(number) + ": " + r.line);
    const std::vector<json> named = OfLine(events, number);
    if (!r.expect) {
      EXPECT_TRUE(named.empty()) << named.front().dump();
      continue;
    }
    ASSERT_EQ(named.size(), 1u) << run.out;
    const json& e = named[0];
    const json expected = json::parse(r.expect);
    for (const auto& [key, value] : expected.items()) {
      ASSERT_TRUE(e.contains(key)) << key << " in " << e.dump();
      EXPECT_EQ(e.at(key), value) << key << " in " << e.dump();
    }
    if (r.says) {
      EXPECT_NE(e.value("message", "").find(r.says), std::string::npos) << e.dump();
    }
    if (e["event"] != "compare") continue;
    // The files of a failed compare, and only those, are named in the event and exist.
    std::vector<std::string> files;
    for (const char* kind : {"actual", "golden", "diff"})
      if (r.files && (r.diff || std::string(kind) != "diff"))
        files.push_back(std::string(r.files) + "." + kind + ".png");
    EXPECT_EQ(e.contains("written"), !files.empty()) << e.dump();
    const json written = e.value("written", json::object());
    for (const std::string& file : files) {
      EXPECT_TRUE(Exists(work + L"\\" + flashplay::Widen(file))) << file;
      bool named = false;
      for (const auto& [kind, path] : written.items()) named |= path == file;
      EXPECT_TRUE(named) << file << " in " << e.dump();
    }
    EXPECT_EQ(written.size(), files.size()) << e.dump();
  }
  // The actual picture is what the view showed, the golden file a copy of the golden one,
  // and the difference is red exactly where the square is.
  EXPECT_TRUE(ReadPng(work + L"\\black.actual.png").rgba == White(kWidth, kHeight).rgba);
  EXPECT_EQ(ReadAll(work + L"\\black.golden.png"), ReadAll(work + L"\\black.png"));
  const Image diff = ReadPng(work + L"\\black.diff.png");
  ASSERT_EQ(diff.width, kWidth);
  int red = 0;
  for (std::size_t i = 0; i < diff.rgba.size(); i += 4)
    red += diff.rgba[i] > 0 && diff.rgba[i + 1] == 0 && diff.rgba[i + 2] == 0;
  EXPECT_EQ(red, 100);
  EXPECT_FALSE(Exists(work + L"\\small.diff.png"))
      << "pictures of two sizes have no difference image";
  EXPECT_FALSE(Exists(work + L"\\white.actual.png")) << "a passing compare writes nothing";

  // The raw snapshots hold the same pixels as the PNG: straight alpha, rows top-down, no
  // header, in the order each names.
  const Image png = ReadPng(work + L"\\frame.png");
  const std::string rgba = ReadAll(work + L"\\frame.rgba"), bgra = ReadAll(work + L"\\frame.bgra");
  ASSERT_EQ(rgba.size(), static_cast<std::size_t>(kWidth) * kHeight * 4);
  ASSERT_EQ(bgra.size(), rgba.size());
  EXPECT_TRUE(std::equal(png.rgba.begin(), png.rgba.end(),
                         reinterpret_cast<const std::uint8_t*>(rgba.data())));
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    ASSERT_EQ(bgra[i], rgba[i + 2]) << "pixel " << i / 4;
    ASSERT_EQ(bgra[i + 1], rgba[i + 1]) << "pixel " << i / 4;
    ASSERT_EQ(bgra[i + 2], rgba[i]) << "pixel " << i / 4;
    ASSERT_EQ(bgra[i + 3], rgba[i + 3]) << "pixel " << i / 4;
  }
}

// Mistakes in a line are script errors that say what and where, and nothing of the line is
// carried out.
TEST(ScriptChecks, MisspeltFieldsAndBrokenJsonAreNamedWhereTheyAre) {
  test::TempFolder work(L"script-mistakes");
  const struct {
    std::string line;
    const char* says;  // the whole message; null: carried out
  } rows[] = {
      {R"({"cmd":"create","width":64,"height":48,"transparant":true})",
       R"(unknown field "transparant" for create (did you mean "transparent"?))"},
      {R"({"cmd":"wait","for":"surface","timout":300})",
       R"(unknown field "timout" for wait (did you mean "timeout"?))"},
      {R"({"cmd":"snapshot","file":"x.png","colour":true})",
       R"(unknown field "colour" for snapshot)"},
      {R"({"cmd":"quit","now":true})", R"(unknown field "now" for quit, which takes none)"},
      {R"({"cmd":"create","width":64,"height":48})", nullptr},
      {R"({"cmd":"set_variable","name":"a" "value":"b"})",
       "not JSON: line 6, column 34: a ',' or '}' was expected after the value"},
      // Columns count characters: each of these takes two or three bytes.
      {"{\"cmd\":\"set_variable\",\"name\":\"h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C\" "
       "\"value\":\"\"}",
       "not JSON: line 7, column 41: a ',' or '}' was expected after the value"},
      {R"({"cmd":"raw","id":65559,"values":[{"int":1} {"int":2}]})",
       "not JSON: line 8, column 45: a ',' or ']' was expected after the value"},
      {R"({"cmd":"play",})", "not JSON: line 9, column 15: a name in double quotes was expected"},
      {R"({"cmd" "play"})", "not JSON: line 10, column 8: a ':' was expected after the name"},
      {R"({"cmd":"movie","url":"C:\movies"})",
       R"(not JSON: line 11, column 25: \m is no escape of JSON)"},
      {R"({"cmd":"movie","url":"open)",
       "not JSON: line 12, column 22: the string that starts here has no closing '\"'"},
      {R"({"cmd":"play"} {"cmd":"stop"})",
       "not JSON: line 13, column 16: the JSON value ended before this: nothing may follow it"},
      {R"({"cmd":"play")", "not JSON: line 14, column 14: the line ended inside an object"},
      {R"({'cmd':'play'})", "not JSON: line 15, column 2: a name in double quotes was expected"},
      {R"({"cmd":"wait","ms":01})",
       "not JSON: line 16, column 21: a ',' or '}' was expected after the value"},
      {R"({"cmd":"render","on":True})", "not JSON: line 17, column 22: a value was expected"},
      {R"({"cmd":"raw","id":65559})", nullptr},
      {R"({"cmd":"wait","for":"not_handled","timeout":5000})", nullptr},
      // The character after the backslash is named whole, as UTF-8.
      {"{\"cmd\":\"movie\",\"url\":\"C:\\\xC3\xA9t\xC3\xA9\"}",
       "not JSON: line 20, column 25: \\\xC3\xA9 is no escape of JSON"},
  };
  const int kCreate = 5;
  std::vector<std::string> lines;
  for (const auto& row : rows) lines.push_back(row.line);
  const std::string script = Lines(lines);
  test::RunResult run = test::Flashplay({L"--script", L"-"}, work, &script);
  EXPECT_EQ(run.exitCode, static_cast<DWORD>(flashplay::kExitFailure)) << run.err;
  const std::vector<json> events = flashplay_test::JsonLines(run.out);
  for (std::size_t row = 0; row < std::size(rows); ++row) {
    const int number = static_cast<int>(row) + 1;
    SCOPED_TRACE("line " + std::to_string(number) + ": " + rows[row].line);
    const int error =
        flashplay_test::FindLine(events, {{"event", "script_error"}, {"line", number}});
    if (!rows[row].says) {
      EXPECT_EQ(error, -1) << events[error].dump();
      continue;
    }
    ASSERT_GE(error, 0) << run.out;
    EXPECT_EQ(events[error]["message"].get<std::string>().substr(0, std::strlen(rows[row].says)),
              rows[row].says);
  }
  // Only the create without the misspelling made a surface, of its size; the quit with a
  // field it does not know did not end the session, so the last lines were carried out.
  int surfaces = 0;
  for (const json& e : events) surfaces += e["event"] == "surface";
  EXPECT_EQ(surfaces, 1) << run.out;
  const int surface = flashplay_test::FindLine(events, {{"event", "surface"}, {"width", 64}});
  EXPECT_GT(surface,
            flashplay_test::FindLine(events, {{"event", "script_error"}, {"line", kCreate - 1}}));
  EXPECT_GE(flashplay_test::FindLine(events, {{"event", "not_handled"}, {"id", 65559}}), 0)
      << run.out;
}

// The exit code and the summary on standard error: everything done, the service reporting a
// failure while every line did what it said, and a line failing as well.
TEST(ScriptChecks, TheExitCodeTellsTheServicesFailuresApart) {
  test::TempFolder work(L"script-exit");
  const std::string create = R"({"cmd":"create","width":64,"height":48})";
  const std::string surface = R"({"cmd":"wait","for":"surface","timeout":5000})";
  // A second create of the same view is one the service refuses.
  const std::string failed = R"({"cmd":"wait","for":"create_failed","timeout":5000})";
  const struct {
    const char* name;
    std::vector<std::string> lines;
    bool quiet;
    DWORD exitCode;
    const char* summary;  // null: none
  } cases[] = {
      {"every line done",
       {create, surface},
       false,
       flashplay::kExitOk,
       "flashplay: 2 lines, 0 failed, 0 timed out, the service reported 0 failures; exit code 0"},
      {"the service reported a failure",
       {create, surface, create, failed},
       false,
       flashplay::kExitServiceReported,
       "flashplay: 4 lines, 0 failed, 0 timed out, the service reported 1 failure "
       "(create_failed at line 3); exit code 10"},
      {"and a line failed too",
       {create, surface, create, failed, R"({"cmd":"fly"})",
        R"({"cmd":"wait","for":"flashcall","timeout":10})"},
       false,
       flashplay::kExitFailure,
       "flashplay: 6 lines, 1 failed (line 5), 1 timed out (line 6), the service reported 1 "
       "failure (create_failed at line 3); exit code 1"},
      {"quiet", {create, surface, create, failed}, true, flashplay::kExitServiceReported, nullptr},
  };
  for (std::size_t row = 0; row < std::size(cases); ++row) {
    const auto& c = cases[row];
    SCOPED_TRACE(testing::Message() << "row " << row << ": " << c.name);
    std::vector<std::wstring> args{L"--script", L"-"};
    if (c.quiet) args.push_back(L"--quiet");
    const std::string script = Lines(c.lines);
    test::RunResult run = test::Flashplay(args, work, &script);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    std::string err = run.err;
    err.erase(std::remove(err.begin(), err.end(), '\r'), err.end());
    if (c.summary) {
      EXPECT_EQ(err, std::string(c.summary) + "\n");
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

// A script's movie and load_movie fail their line for what movie mode refuses (a local file
// that is missing, a folder or unreadable, a location the control will not load), so that a
// script checking a movie that never played does not pass; what plays and an unload do not.
TEST(ScriptChecks, AMovieThatCannotPlayFailsItsLine) {
  test::TempFolder work(L"script-movie");
  std::ofstream((work + L"\\plain.movie").c_str(), std::ios::binary) << kPlainMovie;
  std::ofstream((work + L"\\words.movie").c_str(), std::ios::binary) << "not a movie\n";
  std::ofstream((work + L"\\held.movie").c_str(), std::ios::binary) << kPlainMovie;
  CreateDirectoryW((work + L"\\movies").c_str(), nullptr);
  // Another program holding the file with no sharing: the one way to make a file unreadable
  // for a process that runs as root.
  HANDLE held = CreateFileW((work + L"\\held.movie").c_str(), GENERIC_READ, 0, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::string fileUrl = "file:///" + flashplay::Narrow(work + L"\\nothere.movie");
  std::replace(fileUrl.begin(), fileUrl.end(), '\\', '/');
  const auto movie = [](const std::string& url) {
    return R"({"cmd":"movie","url":)" + json(url).dump() + "}";
  };
  const auto layer = [](const std::string& url) {
    return R"({"cmd":"load_movie","layer":1,"url":)" + json(url).dump() + "}";
  };
  const struct {
    const char* name;
    std::string line;
    std::vector<const char*> says;  // in the line's script_error; empty: the line is done
  } rows[] = {
      {"a file that is not there",
       movie("missing.movie"),
       {"no movie at missing.movie: ", " (error 2)"}},
      {"a layer's file in a folder that is not there",
       layer("sub/missing.movie"),
       {"no movie at sub/missing.movie: "}},
      {"a folder", movie("movies"), {"no movie at movies: it is a folder"}},
      {"a file no one may read",
       movie("held.movie"),
       {"cannot read the movie held.movie: ", " (error 32)"}},
      {"a network location",
       movie("http://example.com/a.movie"),
       {"the movie failed: cannot load 'http://example.com/a.movie': only local files"}},
      {"a file: URL of a file that is not there",
       layer(fileUrl),
       {"the movie failed: cannot open ", "nothere.movie"}},
      {"words that are no movie", movie("words.movie"), {"the movie failed: line 1"}},
      {"a movie that plays", movie("plain.movie"), {}},
      {"a layer that plays", layer("plain.movie"), {}},
      {"an empty location unloads", layer(""), {}},
  };
  for (std::size_t row = 0; row < std::size(rows); ++row) {
    const auto& c = rows[row];
    SCOPED_TRACE(testing::Message() << "row " << row << ": " << c.name);
    const std::string script = Lines({R"({"cmd":"create","width":160,"height":120})",
                                      R"({"cmd":"wait","for":"surface","timeout":5000})", c.line,
                                      R"({"cmd":"sync"})"});
    test::RunResult run = test::Flashplay({L"--script", L"-"}, work, &script);
    const std::vector<json> errors = [&] {
      std::vector<json> found;
      for (const json& e : test::JsonLines(run.out))
        if (e["event"] == "script_error") found.push_back(e);
      return found;
    }();
    if (c.says.empty()) {
      EXPECT_EQ(run.exitCode, flashplay::kExitOk) << run.out << run.err;
      EXPECT_TRUE(errors.empty()) << run.out;
      continue;
    }
    EXPECT_EQ(run.exitCode, flashplay::kExitFailure) << run.out << run.err;
    ASSERT_EQ(errors.size(), 1u) << run.out;
    EXPECT_EQ(errors[0]["line"], 3) << errors[0].dump();
    const std::string message = errors[0].value("message", "");
    for (const char* part : c.says) EXPECT_NE(message.find(part), std::string::npos) << message;
    EXPECT_NE(run.err.find("1 failed (line 3)"), std::string::npos) << run.err;
  }
  CloseHandle(held);
}

}  // namespace
