// The host's commands, one row each: the id of its message frame, the name a script gives it
// (flashplay's "cmd") and its arguments in the order they travel. Every side follows these
// rows: the host's handlers are checked against them at compile time, the SDK's View methods
// encode their values from them, flashplay reads a script line's fields through them, and the
// Python package's field table is compared with them by a test.
//
// Adding a command: its id in ids.h, its row in kCommands, its handler in the host.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "protocol/ids.h"
#include "protocol/values.h"

namespace protocol {

// What one argument is. Each travels as one value of its wire kind (WireTag); a switch is an
// int32 that is 1 or 0 (the host takes any other than 0 as true).
enum class ArgKind : std::uint8_t {
  kInt32,
  kSwitch,
  kUInt32,
  kLong32,
  kULong32,
  kString,  // a string or the null string
  kSize,
};

constexpr ValueTag WireTag(ArgKind kind) noexcept {
  switch (kind) {
    case ArgKind::kInt32:
    case ArgKind::kSwitch: return ValueTag::kInt32;
    case ArgKind::kUInt32: return ValueTag::kUInt32;
    case ArgKind::kLong32: return ValueTag::kLong32;
    case ArgKind::kULong32: return ValueTag::kULong32;
    case ArgKind::kString: return ValueTag::kString;
    case ArgKind::kSize: return ValueTag::kSize;
  }
  return ValueTag::kInt32;
}

struct Arg {
  ArgKind kind = ArgKind::kInt32;
  // The script's field for it. A size is always given as the two fields "width" and
  // "height", so a command has at most one.
  std::string_view field;
  // A script may leave it out: it is then 0 (or off).
  bool optional = false;
};

inline constexpr std::size_t kMaxCommandArgs = 3;

struct Command {
  std::uint32_t id = 0;
  std::string_view script;
  std::array<Arg, kMaxCommandArgs> args{};
  std::size_t argCount = 0;

  constexpr std::span<const Arg> arguments() const noexcept { return {args.data(), argCount}; }
};

namespace detail {
constexpr Command Row(std::uint32_t id, std::string_view script, std::initializer_list<Arg> args) {
  Command row{id, script, {}, args.size()};
  std::size_t i = 0;
  for (const Arg& arg : args) row.args[i++] = arg;
  return row;
}
}  // namespace detail

inline constexpr bool kOptional = true;

inline constexpr Command kCommands[] = {
    detail::Row(command::kWindowMessage, "window_message",
                {{ArgKind::kULong32, "msg"},
                 {ArgKind::kUInt32, "wparam", kOptional},
                 {ArgKind::kLong32, "lparam", kOptional}}),
    detail::Row(command::kCreate, "create",
                {{ArgKind::kSize, "size"}, {ArgKind::kSwitch, "transparent", kOptional}}),
    detail::Row(command::kSetMovie, "movie", {{ArgKind::kString, "url"}}),
    detail::Row(command::kSetTransparent, "transparent", {{ArgKind::kSwitch, "on"}}),
    detail::Row(command::kPlay, "play", {}),
    detail::Row(command::kStop, "stop", {}),
    detail::Row(command::kLoadMovie, "load_movie",
                {{ArgKind::kInt32, "layer"}, {ArgKind::kString, "url"}}),
    detail::Row(command::kGotoLabel, "goto_label",
                {{ArgKind::kString, "target"}, {ArgKind::kString, "label"}}),
    detail::Row(command::kPlayTarget, "play_target", {{ArgKind::kString, "target"}}),
    detail::Row(command::kSetVariable, "set_variable",
                {{ArgKind::kString, "name"}, {ArgKind::kString, "value"}}),
    detail::Row(command::kCallFunction, "call_function", {{ArgKind::kString, "request"}}),
    detail::Row(command::kSetScale, "scale", {{ArgKind::kString, "scale"}}),
    detail::Row(command::kSetAlign, "align", {{ArgKind::kString, "align"}}),
    detail::Row(command::kSetRenderEnabled, "render", {{ArgKind::kSwitch, "on"}}),
    detail::Row(command::kSetScriptAccess, "script_access", {{ArgKind::kString, "access"}}),
    detail::Row(command::kSetNetworking, "networking", {{ArgKind::kString, "networking"}}),
};

// The row of a command id, or null.
constexpr const Command* FindCommand(std::uint32_t id) noexcept {
  for (const Command& row : kCommands)
    if (row.id == id) return &row;
  return nullptr;
}
// The row of a script name, or null.
constexpr const Command* FindCommand(std::string_view script) noexcept {
  for (const Command& row : kCommands)
    if (row.script == script) return &row;
  return nullptr;
}

// The row of an id that has one; a compile error for any other in a constant expression.
consteval const Command& CommandRow(std::uint32_t id) {
  const Command* row = FindCommand(id);
  if (!row) throw "no such command";
  return *row;
}

namespace detail {
consteval bool RowsAreConsistent() {
  for (std::size_t i = 0; i < std::size(kCommands); ++i) {
    const Command& row = kCommands[i];
    std::size_t sizes = 0;
    for (const Arg& arg : row.arguments()) {
      if (arg.kind == ArgKind::kSize) ++sizes;
      else if (arg.field.empty()) return false;
    }
    if (sizes > 1) return false;
    if (row.id == reserved::kSettle) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (kCommands[j].id == row.id || kCommands[j].script == row.script) return false;
  }
  return true;
}
static_assert(RowsAreConsistent(),
              "each command has its own id (not a reserved one) and script name, each argument "
              "a field, at most one size");
}  // namespace detail

}  // namespace protocol
