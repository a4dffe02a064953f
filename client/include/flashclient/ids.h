// The ids and values the host and the SDK agree on: command ids, notification ids and the
// cursor values. Plain constants without windows.h, so that code that builds natively (the
// fuzz targets of flashplay's script lines) uses the same ones as the SDK.
#pragma once

#include <cstdint>

namespace flashclient {

// Command ids the host handles, with their typed arguments (see the View methods).
namespace command {
inline constexpr std::uint32_t kWindowMessage = 0x1024;
inline constexpr std::uint32_t kCreate = 0x10008;
inline constexpr std::uint32_t kSetMovie = 0x10009;
inline constexpr std::uint32_t kSetTransparent = 0x1000A;
inline constexpr std::uint32_t kPlay = 0x1000B;
inline constexpr std::uint32_t kStop = 0x1000C;
inline constexpr std::uint32_t kLoadMovie = 0x1000D;
inline constexpr std::uint32_t kGotoLabel = 0x1000E;
inline constexpr std::uint32_t kPlayTarget = 0x1000F;
inline constexpr std::uint32_t kSetVariable = 0x10010;
inline constexpr std::uint32_t kCallFunction = 0x10011;
inline constexpr std::uint32_t kSetScale = 0x10012;
inline constexpr std::uint32_t kSetAlign = 0x10013;
inline constexpr std::uint32_t kSetRenderEnabled = 0x10014;
inline constexpr std::uint32_t kSetScriptAccess = 0x10015;
inline constexpr std::uint32_t kSetNetworking = 0x10016;
}  // namespace command

// Notification ids the host sends.
namespace notification {
inline constexpr std::uint32_t kFrameReady = 0x102A;
inline constexpr std::uint32_t kFsCommand = 0x1001A;
inline constexpr std::uint32_t kFlashCall = 0x1001B;
inline constexpr std::uint32_t kCursor = 0x1001C;
}  // namespace notification

// Cursor values of the cursor notification.
inline constexpr long kCursorOther = 0;
inline constexpr long kCursorArrow = 32512;
inline constexpr long kCursorHand = 32649;

}  // namespace flashclient
