// The ids of the messages inside message and notification frames (frame.h), the values of
// the cursor notification and the codes of error frames. The host and the SDK keep names of
// their own for the ids; each is tied to these at compile time, so that a change on one side
// only fails the build. Plain constants without windows.h, like the rest of the contract.
#pragma once

#include <cstdint>
#include <string_view>

namespace protocol {

// The channel the service registers its host factory under, with its server id: the pair a
// client names to open a view (an open view frame's first values).
inline constexpr std::string_view kChannelName = "Vorlane";  // ends in a NUL, as a literal
inline constexpr std::int32_t kServerId = 2;

// Ids that no command has or will have, each for a peer's own use: the host answers a message
// with one "not handled", in order, which tells its sender that every command before it has
// been carried out (flashplay's barrier).
namespace reserved {
inline constexpr std::uint32_t kSettle = 0x1FFFF;
}  // namespace reserved

// The first value of a message frame: the command, whose typed arguments follow (each
// command's row in commands.h says which).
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

// The first value of a notification frame.
namespace notification {
// After every repaint, with the surface size. It is about the shared surface, so a service
// whose view has none drops it (IsFrameReadyNotification).
inline constexpr std::uint32_t kFrameReady = 0x102A;
inline constexpr std::uint32_t kFsCommand = 0x1001A;
inline constexpr std::uint32_t kFlashCall = 0x1001B;
inline constexpr std::uint32_t kCursor = 0x1001C;

// The value of a cursor notification (a long32): the system cursor's resource id, or kOther.
namespace cursor {
inline constexpr std::int32_t kOther = 0;
inline constexpr std::int32_t kArrow = 32512;  // IDC_ARROW
inline constexpr std::int32_t kHand = 32649;   // IDC_HAND
}  // namespace cursor
}  // namespace notification

// The first value of an error frame: what went wrong, so that a client can react without
// parsing the text.
enum class ErrorCode : std::uint32_t {
  kUnknownView = 1,     // a frame for a view that is not open; the connection goes on
  kUnknownChannel = 2,  // an open for a channel name or server id this service does not serve
  kViewExists = 3,      // an open for a view id that is already open (or 0)
  kFactoryFailed = 4,   // the channel's factory made no host
  kBrokenFraming = 5,   // the byte stream lost its framing; the service closes the connection
  kSurface = 6,         // the surface could not be shared; frames carry no pixels
  // An open view frame whose values did not read. (A resize whose size does not read is
  // carried out as 0 x 0, as a message's values that do not read are 0.)
  kBadPayload = 7,
  // A notification of the view whose values do not fit a frame (a string beyond
  // kMaxStringUnits): it was not sent; the text names its id.
  kNotificationDropped = 8,
};

}  // namespace protocol
