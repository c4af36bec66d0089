#include <gtest/gtest.h>

#include "transport/mkcp/packet.h"

namespace orvane::transport::mkcp {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(MkcpConfig, DerivedSizes) {
  Config c;
  EXPECT_EQ(c.sendingInFlightSize(), 194u);
  EXPECT_EQ(c.receivingInFlightSize(), 776u);
  EXPECT_EQ(c.sendingBufferSize(), 1553u);
  Config small;
  small.UplinkCapacity = 1;
  small.MTU = 1350;
  small.TTI = 10;
  EXPECT_EQ(small.sendingInFlightSize(), 8u);
  Config slow;
  slow.TTI = 5000;  // bounded: one tick per second, no division by zero
  EXPECT_EQ(slow.tti(), 1000u);
  EXPECT_GE(slow.sendingInFlightSize(), 8u);
}

TEST(MkcpSegment, ParseTable) {
  DataSegment d{.conv = 7, .option = optionClose, .timestamp = 1, .number = 2, .sendingNext = 3,
                .payload = {1, 2, 3}};
  AckSegment a{.conv = 7, .receivingWindow = 9, .receivingNext = 4, .timestamp = 5,
               .numberList = {10, 11, 12}};
  CmdOnlySegment ping{.conv = 7, .cmd = commandPing, .sendingNext = 1, .receivingNext = 2,
                      .peerRTO = 300};
  auto data = Serialize(d), ack = Serialize(a), pi = Serialize(ping);
  EXPECT_EQ(data.size(), 21u);
  EXPECT_EQ(ack.size(), 29u);
  EXPECT_EQ(pi.size(), 16u);
  struct Case {
    std::string name;
    Bytes body;
    std::vector<uint8_t> commands;
  };
  Bytes short_ack(ack.begin(), ack.end() - 4);  // count 3, two numbers
  Bytes short_data = data;
  short_data[17] = 4;  // declares 4 bytes, 3 present
  Bytes stray = data;
  stray.insert(stray.end(), {9, 9, 9, 9, 9});
  Bytes two = data;
  two.insert(two.end(), ack.begin(), ack.end());
  Bytes cmd9 = pi;
  cmd9[2] = 9;
  Bytes ack_then_bad = ack;
  ack_then_bad.insert(ack_then_bad.end(), short_data.begin(), short_data.end());
  for (const Case& c : std::vector<Case>{{"3 bytes", {0, 1, 3}, {}},
                                         {"ping", pi, {commandPing}},
                                         {"short ack", short_ack, {}},
                                         {"short data", short_data, {}},
                                         {"stray bytes", stray, {commandData}},
                                         {"two segments", two, {commandData, commandAck}},
                                         {"command 9", cmd9, {9}},
                                         {"ack then damage", ack_then_bad, {commandAck}}}) {
    auto segs = ReadSegments(c.body);
    std::vector<uint8_t> got;
    for (auto& s : segs) got.push_back(CommandOf(s));
    EXPECT_EQ(got, c.commands) << c.name;
  }
  auto back = ReadSegments(two);
  ASSERT_EQ(back.size(), 2u);
  const auto& d2 = std::get<DataSegment>(back[0]);
  EXPECT_EQ(d2.payload, d.payload);
  EXPECT_EQ(std::tie(d2.conv, d2.option, d2.timestamp, d2.number, d2.sendingNext),
            std::tie(d.conv, d.option, d.timestamp, d.number, d.sendingNext));
  EXPECT_EQ(std::get<AckSegment>(back[1]).numberList, a.numberList);
  DataSegment empty{.conv = 1};
  auto e = Serialize(empty);
  EXPECT_EQ(e.size(), 18u);
  auto eb = ReadSegments(e);
  ASSERT_EQ(eb.size(), 1u);
  EXPECT_TRUE(std::get<DataSegment>(eb[0]).payload.empty());
}

TEST(MkcpAuth, SimpleAuthenticator) {
  auto s = NewSimpleAuthenticator();
  Bytes sealed;
  Bytes abc = {'a', 'b', 'c'};
  s->Seal(sealed, {}, abc);
  ASSERT_EQ(sealed.size(), 9u);
  Bytes copy = sealed;
  auto p = s->Open({}, copy);
  ASSERT_TRUE(p);
  EXPECT_EQ(Bytes(p->begin(), p->end()), abc);
  for (size_t bit = 0; bit < sealed.size() * 8; ++bit) {
    Bytes f = sealed;
    f[bit / 8] ^= uint8_t(1 << (bit % 8));
    auto r = s->Open({}, f);
    ASSERT_FALSE(r) << "bit " << bit;
    EXPECT_EQ(r.error(), ErrInvalidAuth());
  }
  Bytes empty;
  s->Seal(empty, {}, {});
  EXPECT_EQ(empty.size(), 6u);
  EXPECT_TRUE(s->Open({}, empty));
  Bytes five(5, 0);
  EXPECT_FALSE(s->Open({}, five));
}

TEST(MkcpHeader, NamesAndCounters) {
  struct Case {
    std::string name;
    size_t size;
  };
  for (const Case& c : std::vector<Case>{{"SRTP", 4}, {"utp", 4}, {"WECHAT-VIDEO", 13},
                                         {"wechat", 13}, {"DTLS", 13}, {"wireguard", 4},
                                         {"", 0}, {"none", 0}, {"noop", 0}, {"quic", 0}}) {
    EXPECT_EQ(NewPacketHeader(c.name)->Size(), c.size) << c.name;
  }
  auto srtp = NewSrtpHeader(0xffff);
  Bytes b(4);
  srtp->Serialize(b);
  EXPECT_EQ(b, (Bytes{0xb5, 0xe8, 0x00, 0x00}));
  auto dtls = NewDtlsHeader(0x1234);
  std::vector<uint16_t> lengths;
  std::vector<uint32_t> seqs;
  for (int i = 0; i < 12; ++i) {
    Bytes h(13);
    dtls->Serialize(h);
    EXPECT_EQ(h[0], 0x17);
    EXPECT_EQ((h[3] << 8 | h[4]), 0x1234);
    lengths.push_back(static_cast<uint16_t>(h[11] << 8 | h[12]));
    seqs.push_back(uint32_t(h[7]) << 24 | uint32_t(h[8]) << 16 | uint32_t(h[9]) << 8 | h[10]);
  }
  EXPECT_EQ(lengths, (std::vector<uint16_t>{17, 34, 51, 68, 85, 52, 69, 86, 53, 70, 87, 54}));
  EXPECT_EQ(seqs[0], 0u);
  EXPECT_EQ(seqs[1], 1u);
}

// Every header with each protection carries a segment; the seed cipher refuses another seed and
// an empty sealed body; a datagram no longer than the header is ignored.
TEST(MkcpPacket, WriteThenRead) {
  CmdOnlySegment ping{.conv = 3, .cmd = commandPing, .sendingNext = 5, .receivingNext = 6,
                      .peerRTO = 200};
  for (std::string header : {"", "srtp", "utp", "wechat-video", "dtls", "wireguard"}) {
    for (std::string seed : {"", "a seed"}) {
      Config c;
      c.Header = header;
      c.Seed = seed;
      auto sec = SecurityOf(c);
      ASSERT_TRUE(sec);
      Bytes sent;
      PacketWriter w(*sec, PacketHeaderOf(c), [&](std::span<const uint8_t> d) {
        sent.assign(d.begin(), d.end());
        return Ok();
      });
      ASSERT_TRUE(w.WriteSegment(ping));
      size_t hs = NewPacketHeader(header)->Size();
      EXPECT_EQ(w.Overhead(), (seed.empty() ? 6u : 16u) + hs);
      EXPECT_EQ(sent.size(), 16 + w.Overhead() + (seed.empty() ? 0 : 12));
      PacketReader r(*sec, hs);
      Bytes copy = sent;
      auto segs = r.Read(copy);
      ASSERT_EQ(segs.size(), 1u) << header << " seed " << seed;
      EXPECT_EQ(std::get<CmdOnlySegment>(segs[0]).peerRTO, 200u);
      Bytes just_header(sent.begin(), sent.begin() + static_cast<ptrdiff_t>(hs));
      EXPECT_TRUE(r.Read(just_header).empty());
      if (!seed.empty()) {
        Config other = c;
        other.Seed = "another seed";
        PacketReader ro(*SecurityOf(other), hs);
        Bytes again = sent;
        EXPECT_TRUE(ro.Read(again).empty());
        Bytes bare(hs + 28, 0);
        EXPECT_TRUE(r.Read(bare).empty());
      }
    }
  }
}

}  // namespace
}  // namespace orvane::transport::mkcp
