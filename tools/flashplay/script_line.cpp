#include "script_line.h"

namespace flashplay {
namespace {

using nlohmann::json;
using Kind = ScriptValue::Kind;
namespace command = flashclient::command;

ScriptValue Word(Kind kind, std::uint32_t word) { return {kind, word, {}, 0, 0}; }

// JSON null is the null string.
ScriptValue StringValue(const json& v, const char* field) {
  if (v.is_null()) return {Kind::kNullString, 0, {}, 0, 0};
  if (!v.is_string()) throw ScriptError(std::string("\"") + field + "\" must be a string or null");
  return {Kind::kString, 0, v.get<std::string>(), 0, 0};
}

// The raw command's values: [{"int":2},{"uint":3},{"long":-1},{"ulong":4},{"str":"x"},
// {"null_str":true},{"size":[w,h]}].
std::vector<ScriptValue> RawValues(const json& values) {
  if (!values.is_array()) throw ScriptError("\"values\" must be an array");
  std::vector<ScriptValue> out;
  for (const json& v : values) {
    if (!v.is_object() || v.size() != 1) throw ScriptError("each value is an object with one kind");
    const auto only = v.begin();
    const std::string kind = only.key();
    const json& x = only.value();
    auto word = [&]() -> std::uint32_t {
      if (!x.is_number_integer()) throw ScriptError("\"" + kind + "\" wants an integer");
      return static_cast<std::uint32_t>(x.get<long long>());
    };
    if (kind == "int")
      out.push_back(Word(Kind::kInt, word()));
    else if (kind == "uint")
      out.push_back(Word(Kind::kUInt, word()));
    else if (kind == "long")
      out.push_back(Word(Kind::kLong, word()));
    else if (kind == "ulong")
      out.push_back(Word(Kind::kULong, word()));
    else if (kind == "str")
      out.push_back(StringValue(x, "str"));
    else if (kind == "null_str")
      out.push_back({Kind::kNullString, 0, {}, 0, 0});
    else if (kind == "size") {
      if (!x.is_array() || x.size() != 2 || !x[0].is_number_integer() || !x[1].is_number_integer())
        throw ScriptError("\"size\" wants [width, height]");
      out.push_back({Kind::kSize, 0, {}, x[0].get<std::int32_t>(), x[1].get<std::int32_t>()});
    } else {
      throw ScriptError("unknown value kind \"" + kind + "\"");
    }
  }
  return out;
}

std::uint32_t MessageId(const json& v) {
  if (v.is_number_integer()) return static_cast<std::uint32_t>(v.get<long long>());
  if (v.is_string()) {
    for (const auto& m : kWindowMessageNames)
      if (v.get<std::string>() == m.name) return m.id;
  }
  throw ScriptError("\"msg\" must be a message id or a name such as \"WM_MOUSEMOVE\"");
}

// One command of the host's table: its id and how its values come from the line.
struct HostCommand {
  const char* name;
  std::uint32_t id;
  std::vector<ScriptValue> (*values)(const json& line);
};
std::vector<ScriptValue> None(const json&) { return {}; }
template <const char* F>
std::vector<ScriptValue> OneString(const json& line) {
  return {StringValue(Field(line, F), F)};
}
std::vector<ScriptValue> Flag(const json& line) {
  return {Word(Kind::kInt, Integer(line, "on") != 0 ? 1 : 0)};
}
constexpr char kUrl[] = "url", kTarget[] = "target", kRequest[] = "request", kScale[] = "scale",
               kAlign[] = "align", kAccess[] = "access", kNetworking[] = "networking";
const HostCommand kHostCommands[] = {
    {"create", command::kCreate,
     [](const json& l) -> std::vector<ScriptValue> {
       // The height is read first: a line with neither names the height, as it always has.
       const auto height = static_cast<std::int32_t>(Integer(l, "height"));
       const auto width = static_cast<std::int32_t>(Integer(l, "width"));
       const auto transparent = static_cast<std::int32_t>(Integer(l, "transparent", 0));
       return {{Kind::kSize, 0, {}, width, height},
               Word(Kind::kInt, static_cast<std::uint32_t>(transparent))};
     }},
    {"movie", command::kSetMovie, &OneString<kUrl>},
    {"play", command::kPlay, &None},
    {"stop", command::kStop, &None},
    {"load_movie", command::kLoadMovie,
     [](const json& l) -> std::vector<ScriptValue> {
       return {Word(Kind::kInt,
                    static_cast<std::uint32_t>(static_cast<std::int32_t>(Integer(l, "layer")))),
               StringValue(Field(l, "url"), "url")};
     }},
    {"goto_label", command::kGotoLabel,
     [](const json& l) -> std::vector<ScriptValue> {
       return {StringValue(Field(l, "target"), "target"), StringValue(Field(l, "label"), "label")};
     }},
    {"play_target", command::kPlayTarget, &OneString<kTarget>},
    {"set_variable", command::kSetVariable,
     [](const json& l) -> std::vector<ScriptValue> {
       return {StringValue(Field(l, "name"), "name"), StringValue(Field(l, "value"), "value")};
     }},
    {"call_function", command::kCallFunction, &OneString<kRequest>},
    {"scale", command::kSetScale, &OneString<kScale>},
    {"align", command::kSetAlign, &OneString<kAlign>},
    {"transparent", command::kSetTransparent, &Flag},
    {"render", command::kSetRenderEnabled, &Flag},
    {"script_access", command::kSetScriptAccess, &OneString<kAccess>},
    {"networking", command::kSetNetworking, &OneString<kNetworking>},
    {"window_message", command::kWindowMessage,
     [](const json& l) -> std::vector<ScriptValue> {
       return {Word(Kind::kULong, MessageId(Field(l, "msg"))),
               Word(Kind::kUInt, static_cast<std::uint32_t>(Integer(l, "wparam", 0))),
               Word(Kind::kLong, static_cast<std::uint32_t>(
                                     static_cast<std::int32_t>(Integer(l, "lparam", 0))))};
     }},
};

const HostCommand* FindHostCommand(const std::string& cmd) {
  for (const HostCommand& c : kHostCommands)
    if (cmd == c.name) return &c;
  return nullptr;
}

}  // namespace

const json& Field(const json& line, const char* field) {
  auto it = line.find(field);
  if (it == line.end()) throw ScriptError(std::string("missing \"") + field + "\"");
  return *it;
}

long long Integer(const json& line, const char* field, std::optional<long long> fallback) {
  auto it = line.find(field);
  if (it == line.end()) {
    if (fallback) return *fallback;
    throw ScriptError(std::string("missing \"") + field + "\"");
  }
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  if (!it->is_number_integer())
    throw ScriptError(std::string("\"") + field + "\" must be an integer");
  return it->get<long long>();
}

bool IsMessageCommand(const std::string& cmd) {
  return cmd == "raw" || FindHostCommand(cmd) != nullptr;
}

ScriptMessage MessageOf(const std::string& cmd, const json& line) {
  if (cmd == "raw") {
    auto id = Integer(line, "id");
    if (id < 0 || id > 0xFFFFFFFFLL) throw ScriptError("\"id\" is a 32-bit unsigned value");
    return {static_cast<std::uint32_t>(id),
            line.contains("values") ? RawValues(line["values"]) : std::vector<ScriptValue>{}};
  }
  const HostCommand* command = FindHostCommand(cmd);
  if (!command) throw ScriptError("unknown command \"" + cmd + "\"");
  return {command->id, command->values(line)};
}

}  // namespace flashplay
