// The payloads of the service's own frames (frame.h lists them), one struct each, with the
// one encoder and the one decoder both ends use. Each payload is values (values.h) in the
// order of its struct's fields.
//
// Decoding is lenient where the service and the SDK have always been: a field that does not
// read is left 0 (the empty string) and the fields after it are still read. It is strict only
// for an open view, which the service refuses with an error frame (kBadPayload) instead.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "protocol/ids.h"
#include "protocol/values.h"

namespace protocol {

// open view: the channel to open the view on, and the kOpen* option bits (frame.h).
struct OpenViewPayload {
  std::u16string channel;
  std::int32_t serverId = 0;
  std::uint32_t options = 0;  // written only when not 0: a client that knows none sends none
};
enum class OpenViewRead : std::uint8_t {
  kOk,
  kNoChannel,   // no channel name (or the null string) and server id
  kBadOptions,  // the options are not one uint32 of known bits, or more follows
};

// resize: the view's new size.
struct ResizePayload {
  Size32 size;
};

// surface resized: the view's shared section at its new size.
struct SurfaceResizedPayload {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint32_t sectionHandle = 0;  // in the client's process; 0 for none or unchanged
  std::uint32_t sectionBytes = 0;
  std::uint32_t generation = 0;     // the surface's, which each frame painted names
};

// frame painted: a repaint the client can take from the section.
struct FramePaintedPayload {
  std::uint32_t generation = 0;
  std::uint32_t paintNumber = 0;
  std::uint32_t frameNumber = 0;  // the pixel frame's, as the section's header counts them
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  // The host's bitmap the rectangle was painted in. Last, so that a reader that stops after
  // the rectangle still understands the frame.
  std::uint32_t bitmapId = 0;
};

// not handled: the command id the host returned false for.
struct NotHandledPayload {
  std::uint32_t messageId = 0;
};

// error: what went wrong, and why, for the log.
struct ErrorPayload {
  ErrorCode code{};
  std::u16string text;
};

// closing: why the service ends the connection in order.
struct ClosingPayload {
  std::u16string why;
};

// Each encoder appends to `out`; a Writer that fails (a string above its bound) stays failed.
void Encode(const OpenViewPayload& payload, Writer& out);
void Encode(const ResizePayload& payload, Writer& out);
void Encode(const SurfaceResizedPayload& payload, Writer& out);
void Encode(const FramePaintedPayload& payload, Writer& out);
void Encode(const NotHandledPayload& payload, Writer& out);
void Encode(const ErrorPayload& payload, Writer& out);
void Encode(const ClosingPayload& payload, Writer& out);

[[nodiscard]] OpenViewRead Decode(std::span<const std::uint8_t> bytes, OpenViewPayload& payload);
// The others return whether every field read and nothing followed; whatever they return,
// `payload` holds what did read.
bool Decode(std::span<const std::uint8_t> bytes, ResizePayload& payload);
bool Decode(std::span<const std::uint8_t> bytes, SurfaceResizedPayload& payload);
bool Decode(std::span<const std::uint8_t> bytes, FramePaintedPayload& payload);
bool Decode(std::span<const std::uint8_t> bytes, NotHandledPayload& payload);
bool Decode(std::span<const std::uint8_t> bytes, ErrorPayload& payload);
bool Decode(std::span<const std::uint8_t> bytes, ClosingPayload& payload);

}  // namespace protocol
