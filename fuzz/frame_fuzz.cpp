// The frame parser, in both directions, on any bytes: it never reads outside them; what it
// hands out are known kinds of its direction; appended again with AppendFrame the frames give
// back exactly the bytes they came from; it stops exactly where a header is bad; and the
// pieces the bytes arrive in change nothing, nor whether a piece is copied or its buffer is
// handed over, also past the point where it compacts its buffer. The payloads of the
// service's own frames decode without reading outside them and encode back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "protocol/frame.h"
#include "protocol/service_frames.h"
#include "protocol/values.h"
#include "fuzz_check.h"

namespace {

using namespace protocol;
using Bytes = std::span<const std::uint8_t>;

struct Outcome {
  std::vector<Frame> frames;
  bool failed = false;
  std::string error;
  std::size_t buffered = 0;
};

bool SameFrame(const Frame& a, const Frame& b) {
  return a.kind == b.kind && a.viewId == b.viewId && a.payload == b.payload;
}

// Piece sizes for feeding: 0 gives everything at once, 1 byte by byte, otherwise a fixed
// pseudo-random sequence up to `largest` bytes, the same for the same seed.
class Pieces {
 public:
  Pieces(std::uint32_t seed, std::size_t largest) : m_state(seed | 1), m_largest(largest) {}
  std::size_t Next(std::size_t left) {
    if (m_largest == 0) return left;
    m_state ^= m_state << 13;
    m_state ^= m_state >> 17;
    m_state ^= m_state << 5;
    return std::min(left, 1 + m_state % m_largest);
  }

 private:
  std::uint32_t m_state;
  std::size_t m_largest;
};

// Takes out every frame now complete; false once the parser is in error.
bool Drain(FrameParser& parser, std::vector<Frame>& frames) {
  for (;;) {
    Frame frame;
    switch (parser.Next(frame)) {
      case FrameParser::Parsed::kFrame: frames.push_back(std::move(frame)); continue;
      case FrameParser::Parsed::kNeedMore:
        FUZZ_CHECK(!parser.failed());
        FUZZ_CHECK(parser.error()[0] == '\0');
        return true;
      case FrameParser::Parsed::kError:
        FUZZ_CHECK(parser.failed());
        FUZZ_CHECK(parser.error()[0] != '\0');
        return false;
    }
    FUZZ_CHECK(false);  // a status outside the enumeration
  }
}

// How pieces reach the parser: copied, as buffers it may take over, or alternately.
enum class Handover { kCopy, kAdopt, kAlternate };

// Feeds one piece the way `adopt` says; an adopted buffer always comes back empty.
bool FeedPiece(FrameParser& parser, Bytes piece, bool adopt) {
  if (!adopt) return parser.Feed(piece);
  ByteBuffer owned(piece.begin(), piece.end());
  const bool fed = parser.Feed(std::move(owned));
  FUZZ_CHECK(owned.empty());
  return fed;
}

Outcome Parse(FrameDirection direction, Bytes bytes, Pieces pieces,
              Handover handover = Handover::kCopy) {
  FrameParser parser(direction);
  Outcome out;
  std::size_t at = 0;
  for (std::size_t index = 0; at < bytes.size(); ++index) {
    const std::size_t piece = pieces.Next(bytes.size() - at);
    const bool wasFailed = parser.failed();
    const bool adopt =
        handover == Handover::kAdopt || (handover == Handover::kAlternate && index % 2 == 1);
    FUZZ_CHECK(FeedPiece(parser, bytes.subspan(at, piece), adopt) == !wasFailed);
    at += piece;
    if (!Drain(parser, out.frames)) break;
  }
  if (parser.failed()) {
    // An error is final: more bytes are refused and no frame comes out any more.
    const std::uint8_t more[kFrameHeaderSize] = {};
    FUZZ_CHECK(!parser.Feed(more));
    FUZZ_CHECK(!FeedPiece(parser, more, true));
    Frame frame;
    FUZZ_CHECK(parser.Next(frame) == FrameParser::Parsed::kError);
  }
  out.failed = parser.failed();
  out.error = parser.error();
  out.buffered = parser.buffered();
  return out;
}

template <typename Payload>
std::vector<std::uint8_t> Encoded(const Payload& payload) {
  Writer out;
  Encode(payload, out);
  FUZZ_CHECK(!out.failed());
  return out.Take();
}

// A payload of plain numbers that decodes whole encodes back to exactly its bytes.
template <typename Payload>
void CheckExact(Bytes payload) {
  Payload decoded;
  if (!Decode(payload, decoded)) return;
  const std::vector<std::uint8_t> again = Encoded(decoded);
  FUZZ_CHECK(std::equal(again.begin(), again.end(), payload.begin(), payload.end()));
}

// One with text (where the null string reads as the empty one) decodes to the same again.
template <typename Payload, typename Same>
void CheckStable(Bytes payload, Same same) {
  Payload decoded;
  if (!Decode(payload, decoded)) return;
  Payload back;
  FUZZ_CHECK(Decode(Encoded(decoded), back));
  FUZZ_CHECK(same(decoded, back));
}

// The service's own payloads, as both ends decode them, from whatever a frame holds.
void CheckServicePayload(const Frame& f) {
  switch (f.kind) {
    case FrameKind::kOpenView: {
      OpenViewPayload open;
      if (Decode(f.payload, open) != OpenViewRead::kOk) return;
      FUZZ_CHECK((open.options & ~kOpenKnownOptions) == 0);
      OpenViewPayload back;
      FUZZ_CHECK(Decode(Encoded(open), back) == OpenViewRead::kOk);
      FUZZ_CHECK(back.channel == open.channel && back.serverId == open.serverId &&
                 back.options == open.options);
      return;
    }
    case FrameKind::kResize: return CheckExact<ResizePayload>(f.payload);
    case FrameKind::kSurfaceResized: return CheckExact<SurfaceResizedPayload>(f.payload);
    case FrameKind::kFramePainted: return CheckExact<FramePaintedPayload>(f.payload);
    case FrameKind::kNotHandled: return CheckExact<NotHandledPayload>(f.payload);
    case FrameKind::kError:
      return CheckStable<ErrorPayload>(f.payload, [](const ErrorPayload& a, const ErrorPayload& b) {
        return a.code == b.code && a.text == b.text;
      });
    case FrameKind::kClosing:
      return CheckStable<ClosingPayload>(
          f.payload, [](const ClosingPayload& a, const ClosingPayload& b) { return a.why == b.why; });
    default: return;
  }
}

bool IsAcceptableHeader(const FrameHeader& header, FrameDirection direction) {
  return header.length <= kMaxFramePayload &&
         IsKnownFrameKind(static_cast<std::uint32_t>(header.kind)) &&
         DirectionOf(header.kind) == direction;
}

void CheckDirection(FrameDirection direction, Bytes bytes) {
  const Outcome whole = Parse(direction, bytes, Pieces(0, 0));

  std::vector<std::uint8_t> again;
  for (const Frame& f : whole.frames) {
    FUZZ_CHECK(IsKnownFrameKind(static_cast<std::uint32_t>(f.kind)));
    FUZZ_CHECK(DirectionOf(f.kind) == direction);
    FUZZ_CHECK(std::string(FrameKindName(f.kind)) != "unknown");
    FUZZ_CHECK(AppendFrame(again, f.kind, f.viewId, f.payload));
    CheckServicePayload(f);
  }
  // The frames are the bytes they were cut from, in order, with nothing skipped.
  FUZZ_CHECK(again.size() <= bytes.size());
  FUZZ_CHECK(std::equal(again.begin(), again.end(), bytes.begin()));
  const Bytes rest = bytes.subspan(again.size());
  if (whole.failed) {
    // It stopped at a whole header it had to refuse, and at nothing else.
    FUZZ_CHECK(rest.size() >= kFrameHeaderSize);
    FUZZ_CHECK(!IsAcceptableHeader(DecodeFrameHeader(rest.data()), direction));
    FUZZ_CHECK(whole.buffered == 0);
  } else {
    // What is left is a frame still arriving: a partial header, or a good one and less payload.
    FUZZ_CHECK(whole.buffered == rest.size());
    FUZZ_CHECK(whole.error.empty());
    if (rest.size() >= kFrameHeaderSize) {
      const FrameHeader header = DecodeFrameHeader(rest.data());
      FUZZ_CHECK(IsAcceptableHeader(header, direction));
      FUZZ_CHECK(rest.size() - kFrameHeaderSize < header.length);
    }
  }

  // The same bytes in other pieces, copied or handed over.
  const struct {
    Pieces pieces;
    Handover handover;
  } others[] = {
      {Pieces(0, 1), Handover::kCopy},
      {Pieces(static_cast<std::uint32_t>(bytes.size()), 29), Handover::kCopy},
      {Pieces(0, 0), Handover::kAdopt},
      {Pieces(0, 1), Handover::kAlternate},
      {Pieces(static_cast<std::uint32_t>(bytes.size()), 29), Handover::kAdopt},
      {Pieces(static_cast<std::uint32_t>(bytes.size()) ^ 0x5A5A, 29), Handover::kAlternate},
  };
  for (const auto& [pieces, handover] : others) {
    const Outcome other = Parse(direction, bytes, pieces, handover);
    FUZZ_CHECK(other.frames.size() == whole.frames.size());
    for (std::size_t i = 0; i < whole.frames.size(); ++i)
      FUZZ_CHECK(SameFrame(other.frames[i], whole.frames[i]));
    FUZZ_CHECK(other.failed == whole.failed);
    FUZZ_CHECK(other.error == whole.error);
    FUZZ_CHECK(other.buffered == whole.buffered);
  }

  // A stream of whole frames, repeated past the point where the parser compacts its buffer,
  // still gives the same frames over and over. Every piece ends one byte into a frame, so
  // that the buffer is never simply emptied and the compaction has to move a partial frame.
  if (whole.failed || whole.frames.empty() || whole.buffered != 0) return;
  constexpr std::size_t kStreamBytes = 160 * 1024;
  const std::size_t rounds = (kStreamBytes + bytes.size() - 1) / bytes.size();
  std::vector<std::uint8_t> stream;
  stream.reserve(rounds * bytes.size());
  for (std::size_t round = 0; round < rounds; ++round)
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  const std::size_t step = bytes.size() * ((512 + bytes.size() - 1) / bytes.size());
  FrameParser parser(direction);
  std::size_t next = 0;  // index into whole.frames of the frame expected next
  std::size_t taken = 0;
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t piece = std::min(stream.size() - at, at == 0 ? 1 : step);
    // Every other piece is handed over: it lands on a partial frame, so it is appended.
    FUZZ_CHECK(FeedPiece(parser, std::span(stream).subspan(at, piece), (at / step) % 2 == 1));
    at += piece;
    Frame frame;
    FrameParser::Parsed status;
    while ((status = parser.Next(frame)) == FrameParser::Parsed::kFrame) {
      FUZZ_CHECK(SameFrame(frame, whole.frames[next]));
      next = (next + 1) % whole.frames.size();
      ++taken;
    }
    FUZZ_CHECK(status == FrameParser::Parsed::kNeedMore);
    FUZZ_CHECK(parser.buffered() == (at == stream.size() ? 0 : 1));
  }
  FUZZ_CHECK(taken == rounds * whole.frames.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes bytes(data, size);
  CheckDirection(FrameDirection::kToService, bytes);
  CheckDirection(FrameDirection::kToClient, bytes);
  return 0;
}
