/*
 * Pins the wire format of both multiplexers and the rules for accepting a header. Layouts are
 * compared with bytes written out by hand, because a round trip alone would also pass if encoder
 * and decoder shared the same mistake. The Check tables put accepted headers first, then rejected
 * ones that each break a rule.
 */
#include "transport/mux/frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvane::transport::mux {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies to a vector so that results of any header size compare with a Bytes literal.
template <size_t N>
Bytes Vec(const std::array<uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

// Length and stream id little-endian on smux, everything big-endian on yamux.
TEST(MuxFrame, HeadersAreByteExact) {
  // Every byte of the two wide fields differs, so a swapped or shifted byte shows up in the
  // comparison.
  smux::Header sh{1, smux::kPsh, 0x0102, 0x03040506};
  EXPECT_EQ(Vec(smux::Encode(sh)), (Bytes{0x01, 0x02, 0x02, 0x01, 0x06, 0x05, 0x04, 0x03}));
  EXPECT_EQ(smux::Decode(smux::Encode(sh)), sh);
  smux::Update u{0x11223344, 0x00040000};
  EXPECT_EQ(Vec(smux::EncodeUpdate(u)), (Bytes{0x44, 0x33, 0x22, 0x11, 0x00, 0x00, 0x04, 0x00}));
  EXPECT_EQ(smux::DecodeUpdate(smux::EncodeUpdate(u)), u);

  // The flags combine by bits: 0x1 | 0x2 is 0x3, seen in the fourth byte because the field is
  // big-endian.
  yamux::Header yh{0, yamux::kWindowUpdate, yamux::kSyn | yamux::kAck, 1, 0x00040000};
  EXPECT_EQ(Vec(yamux::Encode(yh)),
            (Bytes{0x00, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x04, 0x00, 0x00}));
  EXPECT_EQ(yamux::Decode(yamux::Encode(yh)), yh);
  // The length field of a ping is an opaque value, so it has to survive with all 32 bits.
  yamux::Header ping{0, yamux::kPing, yamux::kAck, 0, 0xdeadbeef};
  EXPECT_EQ(Vec(yamux::Encode(ping)),
            (Bytes{0x00, 0x02, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0xde, 0xad, 0xbe, 0xef}));
}

TEST(MuxFrame, SmuxCheck) {
  struct Case {
    smux::Header h;
    // The version the session speaks, which may differ from the one in the header; a mismatch is
    // refused in both directions.
    uint8_t version;
    bool ok;
  } cases[] = {
      {{1, smux::kSyn, 0, 1}, 1, true},
      {{1, smux::kPsh, 65535, 1}, 1, true},
      {{1, smux::kFin, 0, 1}, 1, true},
      {{1, smux::kNop, 0, 0}, 1, true},
      {{2, smux::kUpd, 8, 1}, 2, true},
      {{2, smux::kSyn, 0, 1}, 1, false},  // another version
      {{1, smux::kSyn, 0, 1}, 2, false},
      {{1, smux::kUpd, 8, 1}, 1, false},  // no window updates in version 1
      {{2, smux::kUpd, 4, 1}, 2, false},  // an update is 8 bytes
      {{1, smux::kSyn, 3, 1}, 1, false},  // an open carries nothing
      {{1, smux::kNop, 1, 0}, 1, false},
      {{1, 5, 0, 1}, 1, false},
      {{2, 0xff, 0, 1}, 2, false},
  };
  for (const auto& c : cases) {
    auto st = smux::Check(c.h, c.version);
    EXPECT_EQ(st.has_value(), c.ok) << int(c.h.version) << "/" << int(c.h.cmd) << "/" << c.h.length;
    // A refusal must also carry the exact error text.
    if (!st) {
      EXPECT_EQ(st.error().Text(), "invalid protocol");
    }
  }
}

TEST(MuxFrame, YamuxCheck) {
  struct Case {
    // Fields in order: version, type, flags, stream, length.
    yamux::Header h;
    bool ok;
  } cases[] = {
      {{0, yamux::kData, 0, 1, 100}, true},
      {{0, yamux::kWindowUpdate, yamux::kSyn, 2, 0}, true},
      {{0, yamux::kPing, yamux::kSyn, 0, 7}, true},
      {{0, yamux::kGoAway, 0, 0, 1}, true},
      {{1, yamux::kData, 0, 1, 0}, false},  // only version 0
      {{0, 4, 0, 1, 0}, false},             // unknown type
      {{0, yamux::kData, 0, 0, 0}, false},  // data on the session
      {{0, yamux::kWindowUpdate, 0, 0, 0}, false},
      {{0, yamux::kPing, 0, 5, 0}, false},  // ping on a stream
      {{0, yamux::kGoAway, 0, 5, 0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(yamux::Check(c.h).has_value(), c.ok) << int(c.h.version) << "/" << int(c.h.type);
  }
}

}  // namespace
}  // namespace orvane::transport::mux
