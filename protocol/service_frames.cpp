#include "protocol/service_frames.h"

#include "protocol/frame.h"

namespace protocol {
namespace {

// A string field: the null string reads as the empty one.
bool ReadText(Reader& reader, std::u16string& text) {
  StringValue value;
  const bool ok = reader.ReadString(value);
  text = value.ToU16String();
  return ok;
}

}  // namespace

void Encode(const OpenViewPayload& payload, Writer& out) {
  out.WriteString(payload.channel);
  out.WriteInt32(payload.serverId);
  if (payload.options != 0) out.WriteUInt32(payload.options);
}

OpenViewRead Decode(std::span<const std::uint8_t> bytes, OpenViewPayload& payload) {
  payload = {};
  Reader reader(bytes);
  StringValue channel;
  if (!reader.ReadString(channel) || channel.isNull() || !reader.ReadInt32(payload.serverId))
    return OpenViewRead::kNoChannel;
  payload.channel = channel.ToU16String();
  if (!reader.AtEnd() && (!reader.ReadUInt32(payload.options) ||
                          (payload.options & ~kOpenKnownOptions) || !reader.AtEnd()))
    return OpenViewRead::kBadOptions;
  return OpenViewRead::kOk;
}

void Encode(const ResizePayload& payload, Writer& out) { out.WriteSize(payload.size); }

bool Decode(std::span<const std::uint8_t> bytes, ResizePayload& payload) {
  Reader reader(bytes);
  return reader.ReadSize(payload.size) && reader.AtEnd();
}

void Encode(const SurfaceResizedPayload& payload, Writer& out) {
  out.WriteInt32(payload.width);
  out.WriteInt32(payload.height);
  out.WriteUInt32(payload.sectionHandle);
  out.WriteUInt32(payload.sectionBytes);
  out.WriteUInt32(payload.generation);
}

bool Decode(std::span<const std::uint8_t> bytes, SurfaceResizedPayload& payload) {
  Reader reader(bytes);
  bool ok = reader.ReadInt32(payload.width);
  ok &= reader.ReadInt32(payload.height);
  ok &= reader.ReadUInt32(payload.sectionHandle);
  ok &= reader.ReadUInt32(payload.sectionBytes);
  ok &= reader.ReadUInt32(payload.generation);
  return ok && reader.AtEnd();
}

void Encode(const FramePaintedPayload& payload, Writer& out) {
  out.WriteUInt32(payload.generation);
  out.WriteUInt32(payload.paintNumber);
  out.WriteUInt32(payload.frameNumber);
  out.WriteInt32(payload.left);
  out.WriteInt32(payload.top);
  out.WriteInt32(payload.right);
  out.WriteInt32(payload.bottom);
  out.WriteUInt32(payload.bitmapId);
}

bool Decode(std::span<const std::uint8_t> bytes, FramePaintedPayload& payload) {
  Reader reader(bytes);
  bool ok = reader.ReadUInt32(payload.generation);
  ok &= reader.ReadUInt32(payload.paintNumber);
  ok &= reader.ReadUInt32(payload.frameNumber);
  ok &= reader.ReadInt32(payload.left);
  ok &= reader.ReadInt32(payload.top);
  ok &= reader.ReadInt32(payload.right);
  ok &= reader.ReadInt32(payload.bottom);
  ok &= reader.ReadUInt32(payload.bitmapId);
  return ok && reader.AtEnd();
}

void Encode(const NotHandledPayload& payload, Writer& out) { out.WriteUInt32(payload.messageId); }

bool Decode(std::span<const std::uint8_t> bytes, NotHandledPayload& payload) {
  Reader reader(bytes);
  return reader.ReadUInt32(payload.messageId) && reader.AtEnd();
}

void Encode(const ErrorPayload& payload, Writer& out) {
  out.WriteUInt32(static_cast<std::uint32_t>(payload.code));
  out.WriteString(payload.text);
}

bool Decode(std::span<const std::uint8_t> bytes, ErrorPayload& payload) {
  Reader reader(bytes);
  std::uint32_t code = 0;
  bool ok = reader.ReadUInt32(code);
  payload.code = static_cast<ErrorCode>(code);
  ok &= ReadText(reader, payload.text);
  return ok && reader.AtEnd();
}

void Encode(const ClosingPayload& payload, Writer& out) { out.WriteString(payload.why); }

bool Decode(std::span<const std::uint8_t> bytes, ClosingPayload& payload) {
  Reader reader(bytes);
  return ReadText(reader, payload.why) && reader.AtEnd();
}

}  // namespace protocol
