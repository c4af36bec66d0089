// Wire codecs: the published varint and packet-number examples, every frame through a write and a
// read, and the hostile encodings the parser must refuse.
#include <gtest/gtest.h>

#include <string>

#include "common/crypto/crypto_testing.h"
#include "transport/quic/wire/frame.h"
#include "transport/quic/wire/packet.h"
#include "transport/quic/wire/varint.h"

namespace orvane::transport::quic::wire {
namespace {

using crypto::testutil::Hex;

// Decodes each row, encodes it again where the row is in shortest form, then cuts it at each
// shorter length. The values just around a size change are included: 63 still takes one byte, 64
// needs two.
TEST(Varint, ReadsAndWritesThePublishedExamples) {
  struct Case {
    std::string hex;
    uint64_t value;
    // False for a row the writer would not reproduce: 4025 reads as 37, but 37 is written as 25.
    bool shortest;
  } cases[] = {
      {"c2197c5eff14e88c", 151288809941952652u, true},
      {"9d7f3e7d", 494878333, true},
      {"7bbd", 15293, true},
      {"25", 37, true},
      {"4025", 37, false},  // allowed, not the shortest form
      {"3f", 63, true},
      {"4040", 64, true},
      {"ffffffffffffffff", kMaxVarint, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto bytes = Hex(c.hex);
    Reader r(bytes);
    size_t len = 0;
    auto v = r.Varint(&len);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, c.value);
    // The reported length must match the bytes consumed, which matters to callers that judge
    // whether an encoding was the shortest.
    EXPECT_EQ(len, bytes.size());
    EXPECT_TRUE(r.Empty());
    if (c.shortest) {
      std::vector<uint8_t> out;
      Writer(out).Varint(c.value);
      EXPECT_EQ(out, bytes);
    }
    // Every truncation fails without moving the cursor.
    for (size_t n = 0; n < bytes.size(); ++n) {
      // The first byte announces the full length, so a prefix that holds it still fails for want
      // of the rest; the prefix of length 0 fails before a byte is read.
      Reader t(std::span<const uint8_t>(bytes).first(n));
      EXPECT_FALSE(t.Varint().has_value());
      EXPECT_EQ(t.Pos(), 0u);
    }
  }
  std::vector<uint8_t> out;
  // 2^62 is the first value whose bits would collide with the length prefix.
  EXPECT_THROW(Writer(out).Varint(kMaxVarint + 1), std::logic_error);
  // 300 needs two bytes, so a one-byte field has to be refused instead of storing the low byte
  // alone.
  EXPECT_THROW(Writer(out).VarintN(300, 1), std::logic_error);
}

TEST(PacketNumber, EncodesAndDecodesThePublishedExamples) {
  // Sender side: bytes needed given the largest acknowledged.
  EXPECT_EQ(PacketNumberLength(0xac5c02, 0xabe8b3), 2u);
  // The distance is 65611, and its double, 131222, no longer fits 16 bits.
  EXPECT_EQ(PacketNumberLength(0xace8fe, 0xabe8b3), 3u);
  // With nothing acknowledged the distance is counted from -1, so packet 0 is at distance 1 and
  // not 0.
  EXPECT_EQ(PacketNumberLength(0, -1), 1u);
  // The distance is 2^30 + 1; doubled, it is past 2^24, which selects the longest form.
  EXPECT_EQ(PacketNumberLength(int64_t{1} << 30, -1), 4u);
  // Receiver side: the candidate closest to the next expected number.
  struct Case {
    // The largest packet number received so far, not the expected one; DecodePacketNumber adds the
    // 1 itself, so -1 makes packet 0 the expected number.
    int64_t largest;
    uint64_t truncated;
    size_t len;
    int64_t want;
  } cases[] = {
      {0xa82f30ea, 0x9b32, 2, 0xa82f9b32},
      {-1, 0, 1, 0},
      {-1, 2, 4, 2},
      {0xff, 0x00, 1, 0x100},   // wraps forward
      {0x100, 0xff, 1, 0xff},   // a late packet just below
      {0x17f, 0x00, 1, 0x200},  // nearer the next window
      {0x180, 0x7f, 1, 0x17f},
      {(int64_t{1} << 62) - 2, 0xff, 1, (int64_t{1} << 62) - 1},  // never beyond 2^62 - 1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodePacketNumber(c.largest, c.truncated, c.len), c.want)
        << c.largest << " " << c.truncated;
  }
  // Whatever the sender chose, the receiver recovers it.
  for (int64_t acked : {int64_t{-1}, int64_t{0}, int64_t{1000}, int64_t{70000}}) {
    // Distances run from 1 to just under 300000, which takes the chosen length through one, two
    // and three bytes; the step of 997 keeps the loop short while varying the low bits.
    for (int64_t pn = acked + 1; pn < acked + 300000; pn += 997) {
      size_t len = PacketNumberLength(pn, acked);
      // Keeps the low len bytes, the part that would travel. DecodePacketNumber ORs this value in
      // unmasked, so higher bits must be cleared first.
      uint64_t truncated = static_cast<uint64_t>(pn) & ((uint64_t{1} << (8 * len)) - 1);
      // The receiver is assumed to have seen nothing newer than the acknowledged packet, the
      // oldest state the sender has to allow for.
      EXPECT_EQ(DecodePacketNumber(acked, truncated, len), pn);
    }
  }
}

// Namespace scope gives these bytes static storage, so the spans that EveryFrame takes over them
// stay valid after it returns.
const std::vector<uint8_t> kData = Hex("00112233445566778899");
const std::vector<uint8_t> kCid = Hex("0102030405060708");

// Sample frames shared by the round-trip and the many-frames tests. Several sit on a limit: an ACK
// range ending at kMaxVarint, a stream count of exactly 2^60, empty data. A new frame kind added
// here is picked up by both tests.
std::vector<Frame> EveryFrame() {
  std::array<uint8_t, 16> token{};
  token.fill(0xab);
  std::span<const uint8_t> data(kData);
  // ACK ranges are {smallest, largest} pairs listed from the highest down, as in 90-100, 80-85,
  // 0-0. The last flag of Stream and Datagram is has_length; where it is false the data runs to
  // the end of the payload.
  return {
      Padding{1},
      Padding{37},
      Ping{},
      Ack{25, {{100, 100}}, std::nullopt},
      Ack{0, {{90, 100}, {80, 85}, {0, 0}}, std::nullopt},
      Ack{3, {{kMaxVarint - 5, kMaxVarint}}, EcnCounts{1, 2, 3}},
      ResetStream{4, 0x100, 1 << 20},
      StopSending{kMaxVarint, 7},
      Crypto{0, data},
      Crypto{1 << 20, {}},
      NewToken{data},
      Stream{0, 0, data, false, true},
      Stream{5, 1000, data, true, true},
      Stream{9, 0, {}, true, true},
      Stream{13, 77, data, false, false},
      MaxData{1 << 30},
      MaxStreamData{2, 0},
      MaxStreams{true, 100},
      MaxStreams{false, uint64_t{1} << 60},
      DataBlocked{5},
      StreamDataBlocked{3, 17},
      StreamsBlocked{true, 0},
      StreamsBlocked{false, 9},
      NewConnectionId{7, 3, kCid, token},
      RetireConnectionId{2},
      PathChallenge{{1, 2, 3, 4, 5, 6, 7, 8}},
      PathResponse{{8, 7, 6, 5, 4, 3, 2, 1}},
      ConnectionClose{false, 0x0a, 0x08, data},
      ConnectionClose{true, 0x100, 0, {}},
      HandshakeDone{},
      Datagram{data, true},
      Datagram{data, false},
  };
}

TEST(Frames, EveryFrameRoundTrips) {
  for (const Frame& f : EveryFrame()) {
    // The variant index tells which kind of frame failed.
    SCOPED_TRACE(f.index());
    std::vector<uint8_t> out;
    AppendFrame(f, out);
    Reader r(out);
    auto back = ParseFrame(r);
    // ASSERT and not EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, f);
    // Leftover bytes would mean that the parser and the writer disagree on where the frame ends,
    // and the next frame in a packet would then be misread.
    EXPECT_TRUE(r.Empty());
    // Every strict prefix is refused (frames without a length run to the end and so parse
    // short; PADDING runs shorten).
    bool to_end =
        std::holds_alternative<Padding>(f) ||
        (std::holds_alternative<Stream>(f) && !std::get<Stream>(f).has_length) ||
        (std::holds_alternative<Datagram>(f) && !std::get<Datagram>(f).has_length) ||
        (std::holds_alternative<Stream>(f) && std::get<Stream>(f).data.empty() && out.size() == 3);
    if (to_end) continue;
    // Starts at 0, so empty input is tried as well; for the one-byte PING that is the sole prefix.
    for (size_t n = 0; n < out.size(); ++n) {
      Reader t(std::span<const uint8_t>(out).first(n));
      EXPECT_FALSE(ParseFrame(t).has_value()) << "prefix " << n;
    }
  }
}

TEST(Frames, APayloadOfManyFramesParsesInOrder) {
  std::vector<uint8_t> payload;
  std::vector<Frame> sent;
  for (const Frame& f : EveryFrame()) {
    // Frames without a length can only end a packet; two PADDING runs would merge.
    if (std::holds_alternative<Padding>(f)) continue;
    // Such a frame takes the rest of the payload as its data and would swallow the frames appended
    // after it. One is added at the very end instead.
    if (auto* s = std::get_if<Stream>(&f); s && !s->has_length) continue;
    if (auto* d = std::get_if<Datagram>(&f); d && !d->has_length) continue;
    AppendFrame(f, payload);
    sent.push_back(f);
  }
  Frame last = Stream{13, 77, std::span<const uint8_t>(kData), false, false};
  AppendFrame(last, payload);
  sent.push_back(last);
  std::vector<Frame> got;
  // The 1-RTT space is used because the list holds frames that the other spaces refuse, such as
  // HandshakeDone and NewToken.
  auto s = ParseFrames(payload, PacketSpace::kOneRtt, [&](const Frame& f) -> Status {
    got.push_back(f);
    return Ok();
  });
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  // Comparing whole vectors checks the number and order of the visited frames along with their
  // contents.
  EXPECT_EQ(got, sent);
}

TEST(Frames, HostileEncodingsAreRefused) {
  // In the ACK rows the ranges count down from the largest number, 5. For 02050001000400 the first
  // range is 5-5 and a gap of 4 puts the next at 5 - 4 - 2 = -1. For 02050001000004 a gap of 0
  // leads to 3, and a range length of 4 then reaches -1. The row with count 8fffffff claims
  // 268435455 further ranges with one byte left.
  struct Case {
    const char* name;
    std::string hex;
    // The kind of error is part of the row, since a known frame type in an overlong encoding (4001
    // for PING) is a protocol violation, while the other rows are frame encoding errors.
    const Error* want;
  } cases[] = {
      {"empty", "", &ErrFrameEncoding()},
      {"unknown type", "1f", &ErrFrameEncoding()},
      {"unknown long type", "4040", &ErrFrameEncoding()},
      {"PING in two bytes", "4001", &ErrProtocolViolation()},
      {"ACK first range above largest", "020500000600", &ErrFrameEncoding()},
      {"ACK gap below zero", "02050001000400", &ErrFrameEncoding()},
      {"ACK range below zero", "02050001000004", &ErrFrameEncoding()},
      {"ACK count beyond the payload", "0205008fffffff00", &ErrFrameEncoding()},
      {"ACK ECN counts missing", "030500000001", &ErrFrameEncoding()},
      {"CRYPTO length beyond payload", "06000511", &ErrFrameEncoding()},
      {"CRYPTO end beyond 2^62-1", "06ffffffffffffffff0100", &ErrFrameEncoding()},
      {"STREAM end beyond 2^62-1", "0e00ffffffffffffffff0100", &ErrFrameEncoding()},
      {"STREAM length beyond payload", "0a000511", &ErrFrameEncoding()},
      {"NEW_TOKEN empty", "0700", &ErrFrameEncoding()},
      {"MAX_STREAMS above 2^60", "12d000000000000001", &ErrFrameEncoding()},
      {"STREAMS_BLOCKED above 2^60", "17d000000000000001", &ErrFrameEncoding()},
      {"NEW_CONNECTION_ID empty ID",
       "18010000"
       "abababababababababababababababab",
       &ErrFrameEncoding()},
      {"NEW_CONNECTION_ID ID of 21",
       "180100150102030405060708090a0b0c0d0e0f101112131415"
       "abababababababababababababababab",
       &ErrFrameEncoding()},
      {"NEW_CONNECTION_ID retires ahead",
       "18010201aa"
       "abababababababababababababababab",
       &ErrFrameEncoding()},
      {"NEW_CONNECTION_ID short token", "18010001aaabab", &ErrFrameEncoding()},
      {"PATH_CHALLENGE short", "1a01020304", &ErrFrameEncoding()},
      {"CONNECTION_CLOSE reason beyond payload", "1c0a0005616263", &ErrFrameEncoding()},
      {"DATAGRAM length beyond payload", "310561", &ErrFrameEncoding()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = Hex(c.hex);
    Reader r(bytes);
    // For the rows ending beyond 2^62-1, the offset alone is legal at 2^62 - 1; adding the length
    // of 1 is what crosses the limit. The parser has to check the sum and not just the two fields.
    auto f = ParseFrame(r);
    ASSERT_FALSE(f.has_value());
    EXPECT_TRUE(Is(f.error(), *c.want)) << f.error().Text();
  }
}

// Writes one frame at a time and offers the same bytes to the four packet spaces, so a difference
// between the columns comes from the space alone.
TEST(Frames, PacketKindsAllowOnlyTheirFrames) {
  auto payload_of = [](const Frame& f) {
    std::vector<uint8_t> p;
    AppendFrame(f, p);
    return p;
  };
  // The visitor accepts whatever it is given, so a false result comes from ParseFrames itself.
  auto ok = [](const std::vector<uint8_t>& p, PacketSpace s) {
    return ParseFrames(p, s, [](const Frame&) -> Status { return Ok(); }).has_value();
  };
  std::span<const uint8_t> data(kData);
  struct Case {
    const char* name;
    Frame f;
    // Whether each space accepts the frame. The two ConnectionClose rows differ: the application
    // form is refused in Initial and Handshake packets, so the decision needs the frame's content
    // and not just its kind.
    bool initial, zero_rtt, handshake, one_rtt;
  } cases[] = {
      {"PADDING", Padding{3}, true, true, true, true},
      {"PING", Ping{}, true, true, true, true},
      {"ACK", Ack{0, {{1, 2}}, std::nullopt}, true, false, true, true},
      {"CRYPTO", Crypto{0, data}, true, false, true, true},
      {"transport close", ConnectionClose{false, 1, 0, {}}, true, true, true, true},
      {"application close", ConnectionClose{true, 1, 0, {}}, false, true, false, true},
      {"STREAM", Stream{0, 0, data, false, true}, false, true, false, true},
      {"NEW_TOKEN", NewToken{data}, false, false, false, true},
      {"HANDSHAKE_DONE", HandshakeDone{}, false, false, false, true},
      {"PATH_RESPONSE", PathResponse{}, false, false, false, true},
      {"PATH_CHALLENGE", PathChallenge{}, false, true, false, true},
      {"RETIRE_CONNECTION_ID", RetireConnectionId{1}, false, false, false, true},
      {"DATAGRAM", Datagram{data, true}, false, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = payload_of(c.f);
    EXPECT_EQ(ok(p, PacketSpace::kInitial), c.initial);
    EXPECT_EQ(ok(p, PacketSpace::kZeroRtt), c.zero_rtt);
    EXPECT_EQ(ok(p, PacketSpace::kHandshake), c.handshake);
    EXPECT_EQ(ok(p, PacketSpace::kOneRtt), c.one_rtt);
  }
  // A payload without frames is a violation, and a visitor's error stops the walk.
  EXPECT_FALSE(ok({}, PacketSpace::kOneRtt));
  // Two frames are needed here: with one, a walk that ignored the visitor's error would look the
  // same as a walk that stopped.
  auto two = payload_of(Ping{});
  AppendFrame(Ping{}, two);
  int seen = 0;
  auto s = ParseFrames(two, PacketSpace::kOneRtt, [&](const Frame&) -> Status {
    ++seen;
    return Fail("stop");
  });
  EXPECT_FALSE(s.has_value());
  // A count of 2 would mean that the walk went on after the failure.
  EXPECT_EQ(seen, 1);
}

// Builds headers with the append functions and reads them back, checking the offsets as well as
// the fields, since later steps find the packet number and the packet's end through them.
TEST(Headers, LongAndShortHeadersParse) {
  const auto dcid = Hex("0011223344");
  const auto scid = Hex("aabbcc");
  const auto token = Hex("7777");
  for (uint32_t version : {kVersion1, kVersion2}) {
    for (auto type : {PacketType::kInitial, PacketType::kZeroRtt, PacketType::kHandshake}) {
      SCOPED_TRACE(static_cast<int>(type));
      std::vector<uint8_t> pkt;
      // The last three arguments are the packet number, its length in bytes and the count of bytes
      // that will follow it. That count goes into the header's length field, so exactly 30 bytes
      // must be appended next.
      size_t pn_offset =
          AppendLongHeader(pkt, version, type, dcid, scid,
                           type == PacketType::kInitial ? std::span<const uint8_t>(token)
                                                        : std::span<const uint8_t>(),
                           0x0102, 2, 30);
      pkt.resize(pkt.size() + 30, 0xee);
      size_t first_end = pkt.size();
      pkt.resize(pkt.size() + 7, 0x55);  // a coalesced packet follows
      // The 0 is the connection ID length for short headers, which do not carry one; a long header
      // states its own lengths, so the 5-byte ID is still found.
      auto h = ParseHeader(pkt, 0);
      ASSERT_TRUE(h.has_value());
      EXPECT_EQ(h->type, type);
      EXPECT_EQ(h->version, version);
      EXPECT_EQ(std::vector<uint8_t>(h->dcid.begin(), h->dcid.end()), dcid);
      EXPECT_EQ(std::vector<uint8_t>(h->scid.begin(), h->scid.end()), scid);
      EXPECT_EQ(h->token.size(), type == PacketType::kInitial ? 2u : 0u);
      EXPECT_EQ(h->pn_offset, pn_offset);
      // The end comes from the length field and not from the buffer, so the 7 bytes of the next
      // packet stay outside.
      EXPECT_EQ(h->packet_end, first_end);
      EXPECT_EQ(pkt[pn_offset], 0x01);
      EXPECT_EQ(pkt[pn_offset + 1], 0x02);
    }
  }
  // The two versions put different type bits on the wire.
  EXPECT_EQ(LongTypeBits(kVersion1, PacketType::kInitial), 0);
  // The same bits mean different types by version: 0 is Initial in version 1 and Retry in version
  // 2, so the version has to be known before the type is read.
  EXPECT_EQ(LongTypeBits(kVersion2, PacketType::kInitial), 1);
  EXPECT_EQ(LongTypeBits(kVersion2, PacketType::kRetry), 0);

  std::vector<uint8_t> pkt;
  size_t pn_offset = AppendShortHeader(pkt, dcid, 9, 1, true, true);
  pkt.resize(pkt.size() + 20, 0);
  // The ID length must be passed in here; a wrong one would shift pn_offset.
  auto h = ParseHeader(pkt, dcid.size());
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->type, PacketType::kOneRtt);
  EXPECT_EQ(h->pn_offset, pn_offset);
  // 0x40 is the fixed bit, and 0x20 and 0x04 are the spin and key phase bits set by the two true
  // arguments. The low two bits hold the packet number length minus one, so one byte leaves them
  // 0.
  EXPECT_EQ(pkt[0], 0x40 | 0x20 | 0x04);
}

TEST(Headers, VersionNegotiationAndUnknownVersions) {
  const auto dcid = Hex("0011223344");
  const std::vector<uint8_t> long_cid(40, 0x11);  // beyond 20: only unknown versions allow it
  const uint32_t versions[] = {kVersion2, kVersion1};
  std::vector<uint8_t> vn;
  AppendVersionNegotiation(vn, long_cid, dcid, versions, 0x2a);
  auto h = ParseHeader(vn, 0);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->type, PacketType::kVersionNegotiation);
  EXPECT_EQ(h->dcid.size(), 40u);
  // The list is kept as raw bytes, two versions of 4 bytes each, and is read with a Reader.
  ASSERT_EQ(h->versions.size(), 8u);
  EXPECT_EQ(Reader(h->versions).U32(), kVersion2);

  // An unknown version parses as far as its connection IDs so that it can be answered.
  auto unknown = Hex("c0 1a2a3a4a 28");
  unknown.insert(unknown.end(), long_cid.begin(), long_cid.end());
  // The zero is the length of the source connection ID. The 28 at the end of the prefix above is
  // 40, the length of the destination ID just inserted.
  unknown.push_back(0);
  unknown.resize(1200, 0);
  auto u = ParseHeader(unknown, 0);
  ASSERT_TRUE(u.has_value());
  EXPECT_FALSE(IsSupportedVersion(u->version));
  EXPECT_EQ(u->dcid.size(), 40u);
}

// Each row must fail with the same error kind, wherever in the header the parse stops. In the row
// for a length beyond the packet, the length field 4100 decodes to 256 while two bytes follow it.
TEST(Headers, MalformedHeadersAreRefused) {
  struct Case {
    const char* name;
    std::string hex;
  } cases[] = {
      {"empty", ""},
      {"short without fixed bit", "0011223344556677"},
      {"short too short for its ID", "40112233"},
      {"long truncated in version", "c00000"},
      {"long without fixed bit", "8000000001000000"},
      {"v1 ID of 21 bytes",
       "c00000000115"
       "000000000000000000000000000000000000000000"
       "00"},
      {"v1 ID cut", "c000000001080011"},
      {"Initial token beyond", "c000000001000005aa"},
      {"length beyond", "c00000000100000041000102"},
      {"length missing", "e0000000010000"},
      {"Retry without token",
       "f0000000010000"
       "00112233445566778899aabbccddeeff"},
      {"version negotiation empty", "80000000000000"},
      {"version negotiation ragged", "80000000000000000000000100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = Hex(c.hex);
    // The 8 applies to the short-header rows: 40112233 has three bytes after the first and so
    // cannot hold the ID.
    auto h = ParseHeader(b, 8);
    ASSERT_FALSE(h.has_value());
    EXPECT_TRUE(Is(h.error(), ErrMalformedPacket()));
  }
}

}  // namespace
}  // namespace orvane::transport::quic::wire
