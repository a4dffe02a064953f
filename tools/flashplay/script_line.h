// The lines of flashplay --script as far as they make a message for the host: the command's
// id and its values. Plain C++ and JSON, no windows.h and no SDK, so that it also builds
// natively (fuzzing); script.cpp runs the session around it and sends what this makes.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "flashclient/ids.h"

namespace flashplay {

// A script line that cannot be carried out; the session goes on.
struct ScriptError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One value of a message. Strings stay UTF-8, as the line had them: the session widens them
// for the channel.
struct ScriptValue {
  enum class Kind { kInt, kUInt, kLong, kULong, kString, kNullString, kSize };
  Kind kind = Kind::kInt;
  std::uint32_t word = 0;  // the 32 bits of the four integer kinds
  std::string text;
  std::int32_t cx = 0, cy = 0;
  friend bool operator==(const ScriptValue&, const ScriptValue&) = default;
};

struct ScriptMessage {
  std::uint32_t id = 0;
  std::vector<ScriptValue> values;
};

// The window messages a "window_message" line may name instead of giving the number. The
// numbers are the system's; script.cpp holds them to windows.h.
struct WindowMessageName {
  const char* name;
  std::uint32_t id;
};
inline constexpr WindowMessageName kWindowMessageNames[] = {
    {"WM_MOUSEMOVE", 0x0200},   {"WM_LBUTTONDOWN", 0x0201},   {"WM_LBUTTONUP", 0x0202},
    {"WM_RBUTTONDOWN", 0x0204}, {"WM_RBUTTONUP", 0x0205},     {"WM_MOUSEWHEEL", 0x020A},
    {"WM_SETCURSOR", 0x0020},   {"WM_KEYDOWN", 0x0100},       {"WM_KEYUP", 0x0101},
    {"WM_CHAR", 0x0102},        {"WM_LBUTTONDBLCLK", 0x0203},
};

// The field of a line, or ScriptError("missing ...").
const nlohmann::json& Field(const nlohmann::json& line, const char* field);
// The ranges of the channel's integers.
inline constexpr long long kInt32Min = -2147483648LL, kInt32Max = 2147483647LL,
                           kUInt32Max = 4294967295LL;

// An integer field; true and false count as 1 and 0. `fallback` when the field is missing,
// otherwise a missing field is an error like one of another type; a number outside
// [lowest, highest] is an error too, never cut down to the bits that fit.
long long Integer(const nlohmann::json& line, const char* field,
                  std::optional<long long> fallback = {}, long long lowest = kInt32Min,
                  long long highest = kInt32Max);
// An integer JSON value within [lowest, highest], named `what` in the error.
long long IntegerValue(const nlohmann::json& value, const std::string& what, long long lowest,
                       long long highest);

// Whether `cmd` sends one message to the host: one of the host's commands, or "raw".
bool IsMessageCommand(const std::string& cmd);
// The message a line with such a command sends; ScriptError when its fields do not make one.
ScriptMessage MessageOf(const std::string& cmd, const nlohmann::json& line);

}  // namespace flashplay
