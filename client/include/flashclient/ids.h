// The ids and values the host and the SDK agree on: command ids, notification ids and the
// cursor values, under the SDK's names; the values are the wire contract's (protocol/ids.h).
// Plain constants without windows.h, so that code that builds natively (the fuzz targets of
// flashplay's script lines) uses the same ones as the SDK.
#pragma once

#include <cstdint>

#include "protocol/ids.h"

namespace flashclient {

// Command ids the host handles, with their typed arguments (see the View methods).
namespace command {
inline constexpr std::uint32_t kWindowMessage = protocol::command::kWindowMessage;
inline constexpr std::uint32_t kCreate = protocol::command::kCreate;
inline constexpr std::uint32_t kSetMovie = protocol::command::kSetMovie;
inline constexpr std::uint32_t kSetTransparent = protocol::command::kSetTransparent;
inline constexpr std::uint32_t kPlay = protocol::command::kPlay;
inline constexpr std::uint32_t kStop = protocol::command::kStop;
inline constexpr std::uint32_t kLoadMovie = protocol::command::kLoadMovie;
inline constexpr std::uint32_t kGotoLabel = protocol::command::kGotoLabel;
inline constexpr std::uint32_t kPlayTarget = protocol::command::kPlayTarget;
inline constexpr std::uint32_t kSetVariable = protocol::command::kSetVariable;
inline constexpr std::uint32_t kCallFunction = protocol::command::kCallFunction;
inline constexpr std::uint32_t kSetScale = protocol::command::kSetScale;
inline constexpr std::uint32_t kSetAlign = protocol::command::kSetAlign;
inline constexpr std::uint32_t kSetRenderEnabled = protocol::command::kSetRenderEnabled;
inline constexpr std::uint32_t kSetScriptAccess = protocol::command::kSetScriptAccess;
inline constexpr std::uint32_t kSetNetworking = protocol::command::kSetNetworking;
}  // namespace command

// Notification ids the host sends.
namespace notification {
inline constexpr std::uint32_t kFrameReady = protocol::notification::kFrameReady;
inline constexpr std::uint32_t kFsCommand = protocol::notification::kFsCommand;
inline constexpr std::uint32_t kFlashCall = protocol::notification::kFlashCall;
inline constexpr std::uint32_t kCursor = protocol::notification::kCursor;
}  // namespace notification

// Cursor values of the cursor notification.
inline constexpr long kCursorOther = protocol::notification::cursor::kOther;
inline constexpr long kCursorArrow = protocol::notification::cursor::kArrow;
inline constexpr long kCursorHand = protocol::notification::cursor::kHand;

}  // namespace flashclient
