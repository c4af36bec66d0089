/*
 * Converts QUIC frames between wire bytes and the Frame variant, and decides which packet kinds
 * may carry them. ParseFrame reads a type from the Reader and fills the matching struct, with
 * helpers for ACK and STREAM; ParseFrames in the header calls it until the payload is used up and
 * puts each result through FrameAllowed before the visitor sees it. AppendFrame is the way back
 * and writes the layouts ParseFrame reads, so a change to one needs the same change in the other.
 * Malformed input comes back as an error value, while a Frame that fails a check on writing throws
 * std::logic_error.
 */
#include "transport/quic/wire/frame.h"

#include <algorithm>
#include <stdexcept>

namespace orvane::transport::quic::wire {

// Built on the first call, so code that runs during the static initialisation of another file can
// already use it.
const Error& ErrFrameEncoding() {
  static const Error e = Error::New("quic: frame encoding error");
  return e;
}
const Error& ErrProtocolViolation() {
  static const Error e = Error::New("quic: protocol violation");
  return e;
}

namespace {

// std::span has no operator==, so frames that hold spans compare through this instead of a
// defaulted operator. It compares contents, not addresses, and spans of different length are
// unequal.
bool SameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Stream counts beyond 2^60 cannot be opened: their stream IDs would not fit a varint.
constexpr uint64_t kMaxStreams = uint64_t{1} << 60;
// Bounds NEW_CONNECTION_ID both when reading and when writing. packet.h has its own
// kMaxConnectionIdLength of the same value, and the two must stay equal.
constexpr size_t kMaxConnectionIdLen = 20;

// The unscoped enum over uint64_t lets these serve as case labels for a decoded varint without
// casts. All values are below 0x40 and so fit a one-byte varint, which is why AppendFrame can
// write them with U8.
enum : uint64_t {
  kPadding = 0x00,
  kPing = 0x01,
  kAck = 0x02,
  kAckEcn = 0x03,
  kResetStream = 0x04,
  kStopSending = 0x05,
  kCrypto = 0x06,
  kNewToken = 0x07,
  kStreamBase = 0x08,  // to 0x0f: OFF 0x04, LEN 0x02, FIN 0x01
  kMaxData = 0x10,
  kMaxStreamData = 0x11,
  kMaxStreamsBidi = 0x12,
  kMaxStreamsUni = 0x13,
  kDataBlocked = 0x14,
  kStreamDataBlocked = 0x15,
  kStreamsBlockedBidi = 0x16,
  kStreamsBlockedUni = 0x17,
  kNewConnectionId = 0x18,
  kRetireConnectionId = 0x19,
  kPathChallenge = 0x1a,
  kPathResponse = 0x1b,
  kCloseTransport = 0x1c,
  kCloseApplication = 0x1d,
  kHandshakeDone = 0x1e,
  kDatagram = 0x30,
  kDatagramLen = 0x31,
};

// Converts to a failed Result of whatever type the caller returns.
tl::unexpected<Error> Bad() { return Fail(ErrFrameEncoding()); }

// Turns the relative ranges of an ACK into absolute ones, from the highest packet number down.
// With largest 10 and first 2 the first range is 8 to 10; a following gap of 1 and length of 3
// give 8 - 1 - 2 = 5 as the next largest and 5 - 3 = 2 as its smallest, so 6 and 7 are not
// acknowledged.
Result<Frame> ParseAck(Reader& r, bool ecn) {
  auto largest = r.Varint();
  auto delay = r.Varint();
  auto count = r.Varint();
  auto first = r.Varint();
  if (!largest || !delay || !count || !first) return Bad();
  // The first range reaches down to largest - first, which would wrap below packet number 0
  // without this check.
  if (*first > *largest) return Bad();
  // Each further range takes at least two bytes: refuse a count the payload cannot hold
  // before reserving anything for it.
  if (*count > r.Left() / 2) return Bad();
  Ack ack;
  ack.ack_delay = *delay;
  // The count on the wire leaves out the first range, hence the + 1.
  ack.ranges.reserve(*count + 1);
  uint64_t smallest = *largest - *first;
  ack.ranges.push_back({smallest, *largest});
  for (uint64_t i = 0; i < *count; ++i) {
    auto gap = r.Varint();
    auto len = r.Varint();
    if (!gap || !len) return Bad();
    // The gap is sent as one less than the number of skipped packets, so the next range ends gap +
    // 2 below the current smallest. The sum cannot overflow, since a varint stays below 2^62, and
    // testing before subtracting keeps the unsigned result from wrapping.
    if (smallest < *gap + 2) return Bad();
    uint64_t next_largest = smallest - *gap - 2;
    // A range may reach packet number 0 but not go below it: with next_largest 5, a length of 5
    // passes and 6 is refused.
    if (*len > next_largest) return Bad();
    smallest = next_largest - *len;
    ack.ranges.push_back({smallest, next_largest});
  }
  if (ecn) {
    auto e0 = r.Varint();
    auto e1 = r.Varint();
    auto ce = r.Varint();
    if (!e0 || !e1 || !ce) return Bad();
    ack.ecn = EcnCounts{*e0, *e1, *ce};
  }
  return ack;
}

// The low three bits of the type say which fields follow. Type 0x0b, for example, is 0x08 with LEN
// and FIN: the offset is not sent and stays 0, and a length precedes the data.
Result<Frame> ParseStream(Reader& r, uint64_t type) {
  Stream s;
  auto id = r.Varint();
  if (!id) return Bad();
  s.stream_id = *id;
  if (type & 0x04) {
    auto off = r.Varint();
    if (!off) return Bad();
    s.offset = *off;
  }
  s.fin = type & 0x01;
  s.has_length = type & 0x02;
  // Without LEN the data takes all that is left after the ID and offset, so this must be read
  // after those two fields.
  size_t len = r.Left();
  if (s.has_length) {
    auto l = r.Varint();
    if (!l || *l > r.Left()) return Bad();
    len = *l;
  }
  // The end of the stream must stay a valid offset.
  if (len > kMaxVarint - s.offset) return Bad();
  // len is at most r.Left() on both paths, so Bytes has a value to dereference.
  s.data = *r.Bytes(len);
  return s;
}

}  // namespace

bool Crypto::operator==(const Crypto& o) const {
  return offset == o.offset && SameBytes(data, o.data);
}
bool NewToken::operator==(const NewToken& o) const { return SameBytes(token, o.token); }
bool Stream::operator==(const Stream& o) const {
  return stream_id == o.stream_id && offset == o.offset && fin == o.fin &&
         has_length == o.has_length && SameBytes(data, o.data);
}
bool NewConnectionId::operator==(const NewConnectionId& o) const {
  return sequence == o.sequence && retire_prior_to == o.retire_prior_to &&
         SameBytes(connection_id, o.connection_id) && reset_token == o.reset_token;
}
bool ConnectionClose::operator==(const ConnectionClose& o) const {
  // frame_type counts even for an application close, where AppendFrame does not write it and
  // ParseFrame leaves it 0. A non-zero value set there is lost in a round trip and makes the two
  // frames unequal.
  return application == o.application && error_code == o.error_code && frame_type == o.frame_type &&
         SameBytes(reason, o.reason);
}
bool Datagram::operator==(const Datagram& o) const {
  return has_length == o.has_length && SameBytes(data, o.data);
}

Result<Frame> ParseFrame(Reader& r) {
  // Receives the number of bytes the type took. PING sent as the two bytes 0x40 0x01 decodes to 1,
  // but VarintSize(1) is 1, so the check below refuses it.
  size_t type_len = 0;
  auto type_v = r.Varint(&type_len);
  if (!type_v) return Bad();
  const uint64_t type = *type_v;
  // Frame types must take their shortest encoding.
  if (type_len != VarintSize(type)) return Fail(ErrProtocolViolation());

  // Covers frames whose body is a single varint with no further range check; make builds the frame
  // from the value.
  auto one = [&](auto make) -> Result<Frame> {
    auto v = r.Varint();
    if (!v) return Bad();
    return make(*v);
  };
  // Reads into named locals because C++ leaves the evaluation order of function arguments open:
  // reading inside the call to make could swap the two fields.
  auto two = [&](auto make) -> Result<Frame> {
    auto a = r.Varint();
    auto b = r.Varint();
    if (!a || !b) return Bad();
    return make(*a, *b);
  };

  switch (type) {
    case kPadding: {
      // The type byte already consumed counts as the first padding byte. The bytes 00 00 00 01
      // give length 3 and leave r on the 01, so a visitor sees one frame instead of three.
      uint64_t n = 1;
      auto rest = r.Rest();
      size_t run = 0;
      while (run < rest.size() && rest[run] == 0) ++run;
      r.Skip(run);
      n += run;
      return Padding{n};
    }
    case kPing:
      return Ping{};
    case kAck:
    case kAckEcn:
      return ParseAck(r, type == kAckEcn);
    case kResetStream: {
      auto id = r.Varint();
      auto code = r.Varint();
      auto size = r.Varint();
      if (!id || !code || !size) return Bad();
      return ResetStream{*id, *code, *size};
    }
    case kStopSending:
      return two([](uint64_t id, uint64_t code) -> Frame { return StopSending{id, code}; });
    case kCrypto: {
      auto off = r.Varint();
      auto len = r.Varint();
      // kMaxVarint - *off cannot wrap, as a decoded offset is at most kMaxVarint. The test keeps
      // the end of the data a valid offset, as for STREAM.
      if (!off || !len || *len > r.Left() || *len > kMaxVarint - *off) return Bad();
      return Crypto{*off, *r.Bytes(*len)};
    }
    case kNewToken: {
      auto len = r.Varint();
      // A NewToken from the parser therefore holds at least one byte.
      if (!len || *len == 0 || *len > r.Left()) return Bad();
      return NewToken{*r.Bytes(*len)};
    }
    case kMaxData:
      return one([](uint64_t v) -> Frame { return MaxData{v}; });
    case kMaxStreamData:
      return two([](uint64_t id, uint64_t v) -> Frame { return MaxStreamData{id, v}; });
    case kMaxStreamsBidi:
    case kMaxStreamsUni: {
      auto v = r.Varint();
      // A limit of exactly 2^60 still passes.
      if (!v || *v > kMaxStreams) return Bad();
      return MaxStreams{type == kMaxStreamsBidi, *v};
    }
    case kDataBlocked:
      return one([](uint64_t v) -> Frame { return DataBlocked{v}; });
    case kStreamDataBlocked:
      return two([](uint64_t id, uint64_t v) -> Frame { return StreamDataBlocked{id, v}; });
    case kStreamsBlockedBidi:
    case kStreamsBlockedUni: {
      auto v = r.Varint();
      if (!v || *v > kMaxStreams) return Bad();
      return StreamsBlocked{type == kStreamsBlockedBidi, *v};
    }
    case kNewConnectionId: {
      auto seq = r.Varint();
      auto retire = r.Varint();
      // The connection ID length is a plain byte here, not a varint.
      auto len = r.U8();
      if (!seq || !retire || !len || *len == 0 || *len > kMaxConnectionIdLen) return Bad();
      // A frame may not retire the very ID it brings: sequence 3 passes with retire_prior_to 3,
      // which retires IDs below 3, but not with 4.
      if (*retire > *seq) return Bad();
      auto cid = r.Bytes(*len);
      auto token = r.Bytes(16);
      if (!cid || !token) return Bad();
      NewConnectionId f{*seq, *retire, *cid, {}};
      // The token is copied into the frame's own array, while connection_id stays a view of the
      // payload.
      std::copy(token->begin(), token->end(), f.reset_token.begin());
      return f;
    }
    case kRetireConnectionId:
      return one([](uint64_t v) -> Frame { return RetireConnectionId{v}; });
    case kPathChallenge:
    case kPathResponse: {
      auto d = r.Bytes(8);
      if (!d) return Bad();
      // The 8 bytes are copied, so these two frames stay valid after the payload is gone.
      std::array<uint8_t, 8> data;
      std::copy(d->begin(), d->end(), data.begin());
      if (type == kPathChallenge) return PathChallenge{data};
      return PathResponse{data};
    }
    case kCloseTransport:
    case kCloseApplication: {
      ConnectionClose c;
      c.application = type == kCloseApplication;
      auto code = r.Varint();
      if (!code) return Bad();
      c.error_code = *code;
      // Type 0x1d has no frame type field. Reading one would take the reason length for it and
      // shift the rest of the frame.
      if (!c.application) {
        auto ft = r.Varint();
        if (!ft) return Bad();
        c.frame_type = *ft;
      }
      auto len = r.Varint();
      if (!len || *len > r.Left()) return Bad();
      c.reason = *r.Bytes(*len);
      return c;
    }
    case kHandshakeDone:
      return HandshakeDone{};
    case kDatagram:
      // has_length false records which of the two types was read, so AppendFrame picks the same
      // one again.
      return Datagram{*r.Bytes(r.Left()), false};
    case kDatagramLen: {
      auto len = r.Varint();
      if (!len || *len > r.Left()) return Bad();
      return Datagram{*r.Bytes(*len), true};
    }
    default:
      // STREAM owns the eight types 0x08 to 0x0f, whose low bits are flags, so it is matched by
      // range. An unknown type is an error because nothing tells how many bytes to skip to reach
      // the next frame.
      if (type >= kStreamBase && type <= kStreamBase + 7) return ParseStream(r, type);
      return Bad();
  }
}

bool FrameAllowed(const Frame& f, PacketSpace space) {
  // Initial and Handshake packets carry the handshake and its acknowledgements only; 0-RTT
  // carries no acknowledgements and nothing that answers the server.
  return std::visit(
      [space](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        const bool hs = space == PacketSpace::kInitial || space == PacketSpace::kHandshake;
        if constexpr (std::is_same_v<T, Padding> || std::is_same_v<T, Ping>) {
          return true;
        } else if constexpr (std::is_same_v<T, Ack> || std::is_same_v<T, Crypto>) {
          return space != PacketSpace::kZeroRtt;
        } else if constexpr (std::is_same_v<T, ConnectionClose>) {
          // A transport close may travel in all packet kinds, an application close only in 0-RTT
          // and 1-RTT packets.
          return !v.application || !hs;
        } else if constexpr (std::is_same_v<T, NewToken> || std::is_same_v<T, HandshakeDone> ||
                             std::is_same_v<T, PathResponse> ||
                             std::is_same_v<T, RetireConnectionId>) {
          return space == PacketSpace::kOneRtt;
        } else {
          // A type added to Frame without a branch of its own lands here and is allowed in 0-RTT
          // and 1-RTT packets.
          return !hs;
        }
      },
      f);
}

// Judges one frame. A packet has to be acknowledged as soon as one of its frames is eliciting, so
// results for several frames combine with a logical or.
bool AckEliciting(const Frame& f) {
  return !std::holds_alternative<Padding>(f) && !std::holds_alternative<Ack>(f) &&
         !std::holds_alternative<ConnectionClose>(f);
}

// The branch is chosen at compile time from the variant's type. The chain has no final else, so a
// type added to Frame without a branch would append nothing and raise no error.
void AppendFrame(const Frame& f, std::vector<uint8_t>& out) {
  Writer w(out);
  std::visit(
      [&w](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Padding>) {
          // Length 0 would write no byte at all, leaving no frame to read back.
          if (v.length == 0) throw std::logic_error("quic: empty padding");
          for (uint64_t i = 0; i < v.length; ++i) w.U8(0);
        } else if constexpr (std::is_same_v<T, Ping>) {
          w.U8(kPing);
        } else if constexpr (std::is_same_v<T, Ack>) {
          if (v.ranges.empty()) throw std::logic_error("quic: ACK without ranges");
          w.U8(v.ecn ? kAckEcn : kAck);
          const AckRange& first = v.ranges.front();
          if (first.smallest > first.largest) throw std::logic_error("quic: bad ACK range");
          w.Varint(first.largest);
          w.Varint(v.ack_delay);
          w.Varint(v.ranges.size() - 1);
          w.Varint(first.largest - first.smallest);
          uint64_t smallest = first.smallest;
          for (size_t i = 1; i < v.ranges.size(); ++i) {
            const AckRange& rg = v.ranges[i];
            // After a range of 8 to 10 the next may end at 6 at most, which is sent as gap 0. An
            // end at 7 would touch the earlier range and belongs inside it; the wire format cannot
            // express it.
            if (rg.smallest > rg.largest || rg.largest + 2 > smallest)
              throw std::logic_error("quic: ACK ranges out of order");
            w.Varint(smallest - rg.largest - 2);
            w.Varint(rg.largest - rg.smallest);
            smallest = rg.smallest;
          }
          if (v.ecn) {
            w.Varint(v.ecn->ect0);
            w.Varint(v.ecn->ect1);
            w.Varint(v.ecn->ce);
          }
        } else if constexpr (std::is_same_v<T, ResetStream>) {
          w.U8(kResetStream);
          w.Varint(v.stream_id);
          w.Varint(v.error_code);
          w.Varint(v.final_size);
        } else if constexpr (std::is_same_v<T, StopSending>) {
          w.U8(kStopSending);
          w.Varint(v.stream_id);
          w.Varint(v.error_code);
        } else if constexpr (std::is_same_v<T, Crypto>) {
          w.U8(kCrypto);
          w.Varint(v.offset);
          w.Varint(v.data.size());
          w.Bytes(v.data);
        } else if constexpr (std::is_same_v<T, NewToken>) {
          w.U8(kNewToken);
          w.Varint(v.token.size());
          w.Bytes(v.token);
        } else if constexpr (std::is_same_v<T, Stream>) {
          // The OFF bit and the offset field below depend on the same test and must agree. A frame
          // parsed with an explicit offset of 0 is written back without the field, yet compares
          // equal.
          uint8_t type =
              kStreamBase | (v.offset ? 0x04 : 0) | (v.has_length ? 0x02 : 0) | (v.fin ? 0x01 : 0);
          w.U8(type);
          w.Varint(v.stream_id);
          if (v.offset) w.Varint(v.offset);
          if (v.has_length) w.Varint(v.data.size());
          w.Bytes(v.data);
        } else if constexpr (std::is_same_v<T, MaxData>) {
          w.U8(kMaxData);
          w.Varint(v.maximum);
        } else if constexpr (std::is_same_v<T, MaxStreamData>) {
          w.U8(kMaxStreamData);
          w.Varint(v.stream_id);
          w.Varint(v.maximum);
        } else if constexpr (std::is_same_v<T, MaxStreams>) {
          w.U8(v.bidi ? kMaxStreamsBidi : kMaxStreamsUni);
          w.Varint(v.maximum);
        } else if constexpr (std::is_same_v<T, DataBlocked>) {
          w.U8(kDataBlocked);
          w.Varint(v.limit);
        } else if constexpr (std::is_same_v<T, StreamDataBlocked>) {
          w.U8(kStreamDataBlocked);
          w.Varint(v.stream_id);
          w.Varint(v.limit);
        } else if constexpr (std::is_same_v<T, StreamsBlocked>) {
          w.U8(v.bidi ? kStreamsBlockedBidi : kStreamsBlockedUni);
          w.Varint(v.limit);
        } else if constexpr (std::is_same_v<T, NewConnectionId>) {
          if (v.connection_id.empty() || v.connection_id.size() > kMaxConnectionIdLen)
            throw std::logic_error("quic: connection ID length");
          w.U8(kNewConnectionId);
          w.Varint(v.sequence);
          w.Varint(v.retire_prior_to);
          // The check above holds the size to 20 or less, so the cast loses nothing.
          w.U8(static_cast<uint8_t>(v.connection_id.size()));
          w.Bytes(v.connection_id);
          w.Bytes(v.reset_token);
        } else if constexpr (std::is_same_v<T, RetireConnectionId>) {
          w.U8(kRetireConnectionId);
          w.Varint(v.sequence);
        } else if constexpr (std::is_same_v<T, PathChallenge>) {
          w.U8(kPathChallenge);
          w.Bytes(v.data);
        } else if constexpr (std::is_same_v<T, PathResponse>) {
          w.U8(kPathResponse);
          w.Bytes(v.data);
        } else if constexpr (std::is_same_v<T, ConnectionClose>) {
          w.U8(v.application ? kCloseApplication : kCloseTransport);
          w.Varint(v.error_code);
          if (!v.application) w.Varint(v.frame_type);
          w.Varint(v.reason.size());
          w.Bytes(v.reason);
        } else if constexpr (std::is_same_v<T, HandshakeDone>) {
          w.U8(kHandshakeDone);
        } else if constexpr (std::is_same_v<T, Datagram>) {
          w.U8(v.has_length ? kDatagramLen : kDatagram);
          // Without the length this frame has to come last in the packet, since a reader takes all
          // following bytes as its data.
          if (v.has_length) w.Varint(v.data.size());
          w.Bytes(v.data);
        }
      },
      f);
}

}  // namespace orvane::transport::quic::wire
