// QUIC frames: one value type per frame, a strict parser over untrusted packet payloads and a
// writer. Byte fields (stream data, tokens, reasons) refer into the parsed payload, so parsing
// copies nothing; the payload must outlive the frames read from it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "common/errors/error.h"
#include "transport/quic/wire/varint.h"

namespace orvane::transport::quic::wire {

// A frame that breaks its encoding (truncated, over a limit, a field out of range).
const Error& ErrFrameEncoding();
// A frame that is well formed but not allowed where it stands, or a payload without frames.
const Error& ErrProtocolViolation();

// A run of PADDING bytes, read as one frame.
struct Padding {
  uint64_t length = 1;
  bool operator==(const Padding&) const = default;
};
struct Ping {
  bool operator==(const Ping&) const = default;
};
// Packet numbers from smallest to largest, both included.
struct AckRange {
  uint64_t smallest = 0;
  uint64_t largest = 0;
  bool operator==(const AckRange&) const = default;
};
struct EcnCounts {
  uint64_t ect0 = 0, ect1 = 0, ce = 0;
  bool operator==(const EcnCounts&) const = default;
};
// ranges run from the largest acknowledged down and are disjoint with gaps of at least one.
struct Ack {
  uint64_t ack_delay = 0;  // in units of 2^ack_delay_exponent microseconds, as sent
  std::vector<AckRange> ranges;
  std::optional<EcnCounts> ecn;
  uint64_t Largest() const { return ranges.empty() ? 0 : ranges.front().largest; }
  bool operator==(const Ack&) const = default;
};
struct ResetStream {
  uint64_t stream_id = 0, error_code = 0, final_size = 0;
  bool operator==(const ResetStream&) const = default;
};
struct StopSending {
  uint64_t stream_id = 0, error_code = 0;
  bool operator==(const StopSending&) const = default;
};
struct Crypto {
  uint64_t offset = 0;
  std::span<const uint8_t> data;
  bool operator==(const Crypto& o) const;
};
struct NewToken {
  std::span<const uint8_t> token;
  bool operator==(const NewToken& o) const;
};
// has_length false: the frame runs to the end of the packet (and must be written last).
struct Stream {
  uint64_t stream_id = 0;
  uint64_t offset = 0;
  std::span<const uint8_t> data;
  bool fin = false;
  bool has_length = true;
  bool operator==(const Stream& o) const;
};
struct MaxData {
  uint64_t maximum = 0;
  bool operator==(const MaxData&) const = default;
};
struct MaxStreamData {
  uint64_t stream_id = 0, maximum = 0;
  bool operator==(const MaxStreamData&) const = default;
};
struct MaxStreams {
  bool bidi = true;
  uint64_t maximum = 0;
  bool operator==(const MaxStreams&) const = default;
};
struct DataBlocked {
  uint64_t limit = 0;
  bool operator==(const DataBlocked&) const = default;
};
struct StreamDataBlocked {
  uint64_t stream_id = 0, limit = 0;
  bool operator==(const StreamDataBlocked&) const = default;
};
struct StreamsBlocked {
  bool bidi = true;
  uint64_t limit = 0;
  bool operator==(const StreamsBlocked&) const = default;
};
struct NewConnectionId {
  uint64_t sequence = 0, retire_prior_to = 0;
  std::span<const uint8_t> connection_id;  // 1 to 20 bytes
  std::array<uint8_t, 16> reset_token{};
  bool operator==(const NewConnectionId& o) const;
};
struct RetireConnectionId {
  uint64_t sequence = 0;
  bool operator==(const RetireConnectionId&) const = default;
};
struct PathChallenge {
  std::array<uint8_t, 8> data{};
  bool operator==(const PathChallenge&) const = default;
};
struct PathResponse {
  std::array<uint8_t, 8> data{};
  bool operator==(const PathResponse&) const = default;
};
// application false: a transport close (type 0x1c) that names the frame type that caused it.
struct ConnectionClose {
  bool application = false;
  uint64_t error_code = 0;
  uint64_t frame_type = 0;
  std::span<const uint8_t> reason;
  bool operator==(const ConnectionClose& o) const;
};
struct HandshakeDone {
  bool operator==(const HandshakeDone&) const = default;
};
// Unreliable datagram; has_length false: runs to the end of the packet.
struct Datagram {
  std::span<const uint8_t> data;
  bool has_length = true;
  bool operator==(const Datagram& o) const;
};

using Frame = std::variant<Padding, Ping, Ack, ResetStream, StopSending, Crypto, NewToken, Stream,
                           MaxData, MaxStreamData, MaxStreams, DataBlocked, StreamDataBlocked,
                           StreamsBlocked, NewConnectionId, RetireConnectionId, PathChallenge,
                           PathResponse, ConnectionClose, HandshakeDone, Datagram>;

// The packet kinds that decide which frames a payload may carry.
enum class PacketSpace { kInitial, kZeroRtt, kHandshake, kOneRtt };

// Reads one frame from r. On failure r's position is unspecified and the payload must be
// dropped with the returned error.
Result<Frame> ParseFrame(Reader& r);

// Reads every frame of a packet payload of the given kind and hands each to visit, which may
// stop the walk by returning an error. A payload with no frame, or with a frame its kind does
// not allow, is a protocol violation.
template <typename Visit>
Status ParseFrames(std::span<const uint8_t> payload, PacketSpace space, Visit&& visit);

// Whether a packet of kind space may carry frame f.
bool FrameAllowed(const Frame& f, PacketSpace space);

// Whether receiving f obliges the receiver to acknowledge (everything but PADDING, ACK and
// CONNECTION_CLOSE).
bool AckEliciting(const Frame& f);

// Appends f's encoding. Values outside what the wire can carry are a programming error.
void AppendFrame(const Frame& f, std::vector<uint8_t>& out);

template <typename Visit>
Status ParseFrames(std::span<const uint8_t> payload, PacketSpace space, Visit&& visit) {
  if (payload.empty()) return Fail(ErrProtocolViolation());
  Reader r(payload);
  while (!r.Empty()) {
    auto f = ParseFrame(r);
    if (!f) return Fail(f.error());
    if (!FrameAllowed(*f, space)) return Fail(ErrProtocolViolation());
    if (Status s = visit(*f); !s) return s;
  }
  return Ok();
}

}  // namespace orvane::transport::quic::wire
