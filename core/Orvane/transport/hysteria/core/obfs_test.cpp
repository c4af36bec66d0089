// XPlus and the wechat-video disguise: sizes, fresh salts, the way back with the right key and
// garbage with a wrong one; the obfuscating sockets skip what does not decode, number their
// datagrams and report payload lengths.
#include "transport/hysteria/core/obfs.h"

#include <gtest/gtest.h>

#include "common/net/net_testing.h"
#include "common/net/udp.h"

namespace orvane::transport::hysteria {
namespace {

using net::Task;
using net::nettest::RunCo;

TEST(HysteriaObfs, XPlusSizesSaltsAndKeys) {
  XPlusObfuscator x("the key"), other("another key");
  const auto p = net::nettest::Pattern(100, 3);
  std::vector<uint8_t> a(200), b(200), back(200);
  ASSERT_EQ(x.Obfuscate(p, a), 116u);
  ASSERT_EQ(x.Obfuscate(p, b), 116u);
  EXPECT_FALSE(std::equal(a.begin(), a.begin() + 116, b.begin())) << "the salt is not fresh";
  ASSERT_EQ(x.Deobfuscate(std::span(a).first(116), back), 100u);
  EXPECT_TRUE(std::equal(p.begin(), p.end(), back.begin()));
  ASSERT_EQ(other.Deobfuscate(std::span(a).first(116), back), 100u);
  EXPECT_FALSE(std::equal(p.begin(), p.end(), back.begin()));
  EXPECT_EQ(x.Deobfuscate(std::span(a).first(16), back), 0u) << "salt only";
  EXPECT_EQ(x.Deobfuscate(std::span(a).first(116), std::span(back).first(99)), 0u);

  DummyObfuscator d;
  EXPECT_EQ(d.Obfuscate(p, std::span(back).first(40)), 40u);
  EXPECT_EQ(d.Deobfuscate(p, std::span(back).first(40)), 0u);
  EXPECT_EQ(d.Deobfuscate(p, back), 100u);
}

TEST(HysteriaObfs, SocketsSkipForeignDatagramsAndNumberWeChatOnes) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto any = netip::AddrPort(netip::MustParseAddr("127.0.0.1"), 0);
    auto raw_a = *net::UDPConn::Listen(ex, any, clock::System());
    auto raw_b = *net::UDPConn::Listen(ex, any, clock::System());
    auto to_b = raw_b->LocalAddr();
    auto to_a = raw_a->LocalAddr();
    auto key = std::make_shared<XPlusObfuscator>("k");
    auto a = NewObfsUDPConn(raw_a, key);
    auto b = NewObfsUDPConn(raw_b, key);
    const auto p = net::nettest::Pattern(500, 9);
    std::vector<uint8_t> buf(2048);

    // A salt-only datagram decodes to nothing and is skipped; the next one is read.
    const std::vector<uint8_t> salt_only(16, 1);
    auto s0 = co_await raw_a->WriteTo(salt_only, *to_b);
    EXPECT_TRUE(s0);
    auto w = co_await a->WriteTo(p, *to_b);
    EXPECT_TRUE(w && *w == p.size()) << "the payload length, not the datagram's";
    auto r = co_await b->ReadFrom(buf);
    EXPECT_TRUE(r && r->n == p.size() && std::equal(p.begin(), p.end(), buf.begin()));

    // wechat-video: 13 header bytes, then the XPlus datagram; numbers run on by one.
    auto wa = NewObfsWeChatUDPConn(raw_a, key);
    auto s1 = co_await wa->WriteTo(p, *to_b);
    auto s2 = co_await wa->WriteTo(p, *to_b);
    EXPECT_TRUE(s1 && s2);
    uint32_t sn[2] = {};
    for (auto& s : sn) {
      auto got = co_await raw_b->ReadFrom(buf);
      EXPECT_TRUE(got && got->n == kWeChatHeaderLen + kXPlusSaltLen + p.size());
      if (!got) break;
      EXPECT_EQ(buf[0], 0xA1);
      EXPECT_EQ(buf[1], 0x08);
      EXPECT_EQ(buf[12], 0x30);
      s = (uint32_t{buf[2]} << 24) | (uint32_t{buf[3]} << 16) | (uint32_t{buf[4]} << 8) | buf[5];
    }
    EXPECT_LE(sn[0], 0xFFFFu);
    EXPECT_EQ(sn[1], sn[0] + 1);

    // A datagram of 13 bytes or fewer reads as 0 bytes and no error; a whole one decodes.
    auto wb = NewObfsWeChatUDPConn(raw_a, key);
    auto wr = NewObfsWeChatUDPConn(raw_b, key);
    const std::vector<uint8_t> short_one(13, 0);
    auto s3 = co_await raw_a->WriteTo(short_one, *to_b);
    EXPECT_TRUE(s3);
    auto z = co_await wr->ReadFrom(buf);
    EXPECT_TRUE(z && z->n == 0);
    auto s4 = co_await wb->WriteTo(p, *to_b);
    EXPECT_TRUE(s4);
    auto full = co_await wr->ReadFrom(buf);
    EXPECT_TRUE(full && full->n == p.size() && std::equal(p.begin(), p.end(), buf.begin()));
    (void)to_a;
    (void)raw_a->Close();
    (void)raw_b->Close();
  });
}

}  // namespace
}  // namespace orvane::transport::hysteria
