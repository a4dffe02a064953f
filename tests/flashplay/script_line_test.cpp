// Script lines as far as they make a message: every number must fit the field it is for, and
// a switch takes true, false or a number.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "script_line/script_line.h"

namespace {

using flashplay::ScriptValue;
using nlohmann::json;

// Hands single JSON lines straight to MessageOf, with no session or process in between, and checks
// the Status it returns and the ScriptMessage it fills. The first table pairs a line with part of
// the refusal it must meet, or with null when the line must pass. The second looks at the value a
// switch puts into the message. A row parses its own line into a new message, so no row depends on
// another.
TEST(ScriptLine, ANumberOutOfRangeForItsFieldIsRefusedNotCut) {
  const struct {
    const char* line;
    const char* says;  // null: accepted
  } cases[] = {
      {R"({"cmd":"raw","id":1,"values":[{"int":1099511627776}]})", "\"int\" must be from"},
      {R"({"cmd":"raw","id":1,"values":[{"int":2147483648}]})", "\"int\" must be from"},
      {R"({"cmd":"raw","id":1,"values":[{"int":-2147483648}]})", nullptr},
      {R"({"cmd":"raw","id":1,"values":[{"uint":-1}]})", "\"uint\" must be from"},
      {R"({"cmd":"raw","id":1,"values":[{"uint":4294967295}]})", nullptr},
      {R"({"cmd":"raw","id":1,"values":[{"ulong":4294967296}]})", "\"ulong\" must be from"},
      {R"({"cmd":"raw","id":1,"values":[{"long":-2147483649}]})", "\"long\" must be from"},
      {R"({"cmd":"raw","id":1,"values":[{"size":[1,4294967296]}]})", "\"size\" must be from"},
      {R"({"cmd":"raw","id":1,"values":[{"int":18446744073709551615}]})", "\"int\" must be from"},
      {R"({"cmd":"raw","id":4294967296})", "\"id\" must be from"},
      {R"({"cmd":"create","width":-5,"height":10})", "\"width\" must be from 0"},
      {R"({"cmd":"create","width":5,"height":-1})", "\"height\" must be from 0"},
      {R"({"cmd":"create","width":5,"height":4294967306})", "\"height\" must be from 0"},
      {R"({"cmd":"create","width":0,"height":0})", nullptr},
      {R"({"cmd":"load_movie","layer":4294967297,"url":"x"})", "\"layer\" must be from"},
      {R"({"cmd":"window_message","msg":4294967296})", "\"msg\" must be from"},
      {R"({"cmd":"window_message","msg":512,"wparam":-1})", "\"wparam\" must be from"},
      {R"({"cmd":"window_message","msg":512,"lparam":4294967295})", nullptr},
      {R"({"cmd":"window_message","msg":512,"lparam":-2147483648})", nullptr},
      {R"({"cmd":"window_message","msg":512,"lparam":4294967296})", "\"lparam\" must be from"},
      {R"({"cmd":"transparent","on":"yes"})", "\"on\" must be an integer"},
      {R"({"cmd":"transparent"})", "missing \"on\""},
      {R"({"cmd":"create","width":1,"height":1,"transparent":"yes"})",
       "\"transparent\" must be an integer"},
  };
  for (std::size_t row = 0; row < std::size(cases); ++row) {
    const auto& c = cases[row];
    SCOPED_TRACE("row " + std::to_string(row) + ": " + c.line);
    const json line = json::parse(c.line);
    // Declared inside the loop because the refusal branch below compares it with an untouched
    // message: id 0 and no values. Values left from an earlier accepted row would fail that check.
    flashplay::ScriptMessage message;
    const common::Status made =
        flashplay::MessageOf(line["cmd"].get<std::string>(), line, &message);
    if (made.ok()) {
      EXPECT_EQ(c.says, nullptr) << "accepted";
    } else {
      // Must stop the test, not just record a failure: the next line passes c.says to find, which
      // may not be given a null pointer.
      ASSERT_NE(c.says, nullptr) << "refused: " << made.message;
      EXPECT_NE(made.message.find(c.says), std::string::npos) << made.message;
      // A refused line makes no message.
      EXPECT_EQ(message.id, 0u);
      // Guards against a message filled halfway: a value refused for its range must not leave the
      // id or earlier values behind.
      EXPECT_TRUE(message.values.empty());
    }
  }
}

TEST(ScriptLine, SwitchesTakeTrueFalseOrANumberAndSendOneOrZero) {
  const struct {
    const char* line;
    // An index into message.values. The switch is value 0 for transparent and render but value 1
    // for create, where another value goes before it.
    std::size_t value;  // which value is the switch
    // The word after the switch is reduced to one or zero, not the number in the line: 7 is sent
    // as 1.
    std::uint32_t sent;
  } cases[] = {
      {R"({"cmd":"transparent","on":true})", 0, 1},
      {R"({"cmd":"transparent","on":false})", 0, 0},
      {R"({"cmd":"transparent","on":7})", 0, 1},
      {R"({"cmd":"transparent","on":0})", 0, 0},
      // Not cut to 32 bits, where it would read as 0 (off).
      {R"({"cmd":"render","on":4294967296})", 0, 1},
      {R"({"cmd":"create","width":1,"height":1})", 1, 0},
      {R"({"cmd":"create","width":1,"height":1,"transparent":true})", 1, 1},
      {R"({"cmd":"create","width":1,"height":1,"transparent":4294967296})", 1, 1},
      {R"({"cmd":"create","width":1,"height":1,"transparent":0})", 1, 0},
  };
  for (std::size_t row = 0; row < std::size(cases); ++row) {
    const auto& c = cases[row];
    SCOPED_TRACE("row " + std::to_string(row) + ": " + c.line);
    const json line = json::parse(c.line);
    flashplay::ScriptMessage message;
    const common::Status made =
        flashplay::MessageOf(line["cmd"].get<std::string>(), line, &message);
    ASSERT_TRUE(made.ok()) << made.message;
    // Ends the test before the two lookups below could index past the end of values.
    ASSERT_GT(message.values.size(), c.value);
    // The kind is kInt whether the line held a JSON boolean or a number, and also where create
    // leaves its switch out.
    EXPECT_EQ(message.values[c.value].kind, ScriptValue::Kind::kInt);
    EXPECT_EQ(message.values[c.value].word, c.sent);
  }
}

}  // namespace
