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
inline constexpr std::uint32_t kWindowMessage = corvane::codec::command::kWindowMessage;
inline constexpr std::uint32_t kCreate = corvane::codec::command::kCreate;
inline constexpr std::uint32_t kSetMovie = corvane::codec::command::kSetMovie;
inline constexpr std::uint32_t kSetTransparent = corvane::codec::command::kSetTransparent;
inline constexpr std::uint32_t kPlay = corvane::codec::command::kPlay;
inline constexpr std::uint32_t kStop = corvane::codec::command::kStop;
inline constexpr std::uint32_t kLoadMovie = corvane::codec::command::kLoadMovie;
inline constexpr std::uint32_t kGotoLabel = corvane::codec::command::kGotoLabel;
inline constexpr std::uint32_t kPlayTarget = corvane::codec::command::kPlayTarget;
inline constexpr std::uint32_t kSetVariable = corvane::codec::command::kSetVariable;
inline constexpr std::uint32_t kCallFunction = corvane::codec::command::kCallFunction;
inline constexpr std::uint32_t kSetScale = corvane::codec::command::kSetScale;
inline constexpr std::uint32_t kSetAlign = corvane::codec::command::kSetAlign;
inline constexpr std::uint32_t kSetRenderEnabled = corvane::codec::command::kSetRenderEnabled;
inline constexpr std::uint32_t kSetScriptAccess = corvane::codec::command::kSetScriptAccess;
inline constexpr std::uint32_t kSetNetworking = corvane::codec::command::kSetNetworking;
}  // namespace command

// Notification ids the host sends.
namespace notification {
inline constexpr std::uint32_t kFrameReady = corvane::codec::notification::kFrameReady;
inline constexpr std::uint32_t kFsCommand = corvane::codec::notification::kFsCommand;
inline constexpr std::uint32_t kFlashCall = corvane::codec::notification::kFlashCall;
inline constexpr std::uint32_t kCursor = corvane::codec::notification::kCursor;
}  // namespace notification

// Cursor values of the cursor notification.
inline constexpr long kCursorOther = corvane::codec::notification::cursor::kOther;
inline constexpr long kCursorArrow = corvane::codec::notification::cursor::kArrow;
inline constexpr long kCursorHand = corvane::codec::notification::cursor::kHand;

}  // namespace flashclient
