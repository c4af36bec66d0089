#include "transport/vless/vless.h"

#include <gtest/gtest.h>

#include "common/net/net_testing.h"
#include "common/net/pipe.h"

namespace orvane::transport::vless {
namespace {

using Bytes = std::vector<uint8_t>;
using net::nettest::RunCo;
namespace asio = boost::asio;

Uuid TestUuid() {
  Uuid u;
  for (size_t i = 0; i < u.size(); ++i) u[i] = uint8_t(0xA0 + i);
  return u;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Task<Bytes> ReadN(net::Conn& c, size_t n) {
  Bytes b(n);
  size_t got = 0;
  while (got < n) {
    auto r = co_await c.Read(std::span<uint8_t>(b).subspan(got));
    if (!r) break;
    got += *r;
  }
  b.resize(got);
  co_return b;
}

TEST(VlessRequest, HeaderLayoutByDestinationAndAddons) {
  const Uuid u = TestUuid();
  const Bytes id(u.begin(), u.end());
  auto vision = std::make_shared<Addons>();
  vision->flow = std::string(vision::kFlow);
  DstAddr v4{.udp = false, .addr_type = kAtypIPv4, .addr = {1, 2, 3, 4}, .port = 443};
  auto domain = DomainDst("example.com", 80, false);
  ASSERT_TRUE(domain);
  Bytes v6addr(16, 0);
  v6addr[15] = 1;
  DstAddr v6{.udp = true, .addr_type = kAtypIPv6, .addr = v6addr, .port = 53};
  DstAddr mux{.udp = true, .mux = true};
  Bytes vision_addons = {0x0A, 0x10};
  vision_addons.insert(vision_addons.end(), vision::kFlow.begin(), vision::kFlow.end());
  Bytes name = {11};
  name.insert(name.end(), {'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm'});
  struct Case {
    std::string name;
    std::shared_ptr<const Addons> addons;
    DstAddr dst;
    Bytes want;
  };
  for (const auto& c : std::vector<Case>{
           {"tcp ipv4 without addons", nullptr, v4,
            Concat({{0}, id, {0, 1, 0x01, 0xBB, 1, 1, 2, 3, 4}})},
           {"vision addons", vision, v4,
            Concat({{0}, id, {18}, vision_addons, {1, 0x01, 0xBB, 1, 1, 2, 3, 4}})},
           {"domain", nullptr, *domain, Concat({{0}, id, {0, 1, 0, 80, 2}, name})},
           {"udp ipv6", nullptr, v6, Concat({{0}, id, {0, 2, 0, 53, 3}, v6addr})},
           {"mux carries no destination", nullptr, mux, Concat({{0}, id, {0, 3}})},
       }) {
    Conn conn(nullptr, u, c.addons, c.dst);
    EXPECT_EQ(conn.RequestHeader(), c.want) << c.name;
  }
  EXPECT_EQ(vision_addons.size(), 18u);
}

TEST(VlessRequest, HostNamesOver255BytesAreRefused) {
  EXPECT_TRUE(DomainDst(std::string(255, 'a'), 1, false));
  auto r = DomainDst(std::string(256, 'a'), 1, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "vless: host name of 256 bytes is longer than 255 bytes");
}

// The request goes out with the first write (alone when it is empty, and Write reports 0); the
// response is consumed by the first read, its addons skipped.
TEST(VlessConn, LazyRequestAndResponse) {
  RunCo([]() -> Task<void> {
    auto [a, b] = net::Pipe(co_await asio::this_coro::executor, orvane::clock::System());
    DstAddr dst{.addr_type = kAtypIPv4, .addr = {1, 2, 3, 4}, .port = 443};
    auto c = std::make_shared<Conn>(a, TestUuid(), nullptr, dst);
    EXPECT_TRUE(c->NeedHandshake());
    auto w = co_await c->Write({});
    EXPECT_TRUE(w && *w == 0);
    EXPECT_FALSE(c->NeedHandshake());
    EXPECT_EQ(co_await ReadN(*b, c->RequestHeader().size()), c->RequestHeader());
    const Bytes payload{9, 9};
    EXPECT_TRUE(co_await c->Write(payload));
    EXPECT_EQ(co_await ReadN(*b, 2), payload);

    const Bytes response_then_data{0, 3, 7, 7, 7, 'h', 'i'};
    EXPECT_TRUE(co_await b->Write(response_then_data));
    Bytes got(16);
    auto r = co_await c->Read(got);
    EXPECT_TRUE(r && *r == 2 && got[0] == 'h' && got[1] == 'i');
    EXPECT_TRUE(c->ReaderReplaceable());
  });
}

TEST(VlessConn, ResponseVersionOtherThanZeroFails) {
  RunCo([]() -> Task<void> {
    auto [a, b] = net::Pipe(co_await asio::this_coro::executor, orvane::clock::System());
    auto c = std::make_shared<Conn>(a, TestUuid(), nullptr, DstAddr{});
    const Bytes bad_version{1, 0, 'x'};
    EXPECT_TRUE(co_await b->Write(bad_version));
    Bytes got(4);
    auto r = co_await c->Read(got);
    EXPECT_EQ(r ? std::string() : r.error().Text(), "unexpected response version");
    EXPECT_FALSE(c->ReaderReplaceable());
  });
}

// Datagrams are a 2-byte length and the payload; one longer than the reader's bytes is cut and
// the next one still starts at its own length.
TEST(VlessPacketConn, FramesAndKeepsAlignment) {
  RunCo([]() -> Task<void> {
    auto [a, b] = net::Pipe(co_await asio::this_coro::executor, orvane::clock::System());
    auto remote = netip::UDPAddrFrom(netip::MustParseAddrPort("127.0.0.1:53"));
    PacketConn pc(a, remote);
    EXPECT_TRUE(co_await pc.WriteTo({}, *remote));
    const Bytes datagram{5, 6, 7};
    EXPECT_TRUE(co_await pc.WriteTo(datagram, *remote));
    const Bytes framed{0, 0, 0, 3, 5, 6, 7};
    EXPECT_EQ(co_await ReadN(*b, 7), framed);

    const Bytes two_datagrams{0, 4, 1, 2, 3, 4, 0, 1, 9};
    EXPECT_TRUE(co_await b->Write(two_datagrams));
    Bytes small(2);
    auto r = co_await pc.ReadFrom(small);
    EXPECT_TRUE(r && r->n == 2 && small == (Bytes{1, 2}) && r->addr->String() == "127.0.0.1:53");
    auto d = co_await pc.WaitReadFrom();
    EXPECT_TRUE(d && d->data.Len() == 1 && d->data.data()[0] == 9);
    auto big = co_await pc.WriteTo(Bytes(65536), *remote);
    EXPECT_FALSE(big);
  });
}

TEST(VlessAddons, WireEncodingBothWays) {
  Addons a;
  a.flow = std::string(vision::kFlow);
  a.seed = "s";
  auto back = Addons::Unmarshal(a.Marshal());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->GetFlow(), a.flow);
  EXPECT_EQ(back->GetSeed(), "s");
  EXPECT_TRUE(Addons().Marshal().empty());
  // An unknown varint field is skipped; a length past the end is refused.
  auto skipped = Addons::Unmarshal(Bytes{0x18, 0x05, 0x0A, 0x01, 'x'});
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->flow, "x");
  EXPECT_FALSE(Addons::Unmarshal(Bytes{0x0A, 0x05, 'x'}));
}

// The server reads exactly the request and answers 0, 0 in front of its first write.
TEST(VlessServer, ReadsTheRequestClientsSend) {
  RunCo([]() -> Task<void> {
    auto [a, b] = net::Pipe(co_await asio::this_coro::executor, orvane::clock::System());
    auto addons = std::make_shared<Addons>();
    addons->seed = "x";
    auto dst = DomainDst("example.org", 8443, true);
    EXPECT_TRUE(dst);
    auto c = std::make_shared<Conn>(a, TestUuid(), addons, *dst);
    const Bytes first{'p'};
    EXPECT_TRUE(co_await c->Write(first));
    auto req = co_await ReadRequest(*b);
    EXPECT_TRUE(req);
    if (!req) co_return;
    EXPECT_EQ(req->uuid, TestUuid());
    EXPECT_EQ(req->command, kCommandUDP);
    EXPECT_EQ(req->addons.seed, "x");
    EXPECT_EQ(req->Destination(), "example.org:8443");
    EXPECT_EQ(co_await ReadN(*b, 1), first);
    auto s = NewServerStream(b, b, *req);
    EXPECT_TRUE(s);
    const Bytes reply{'r'};
    EXPECT_TRUE(co_await (*s)->Write(reply));
    Bytes got(1);
    auto r = co_await c->Read(got);
    EXPECT_TRUE(r && got[0] == 'r');
  });
}

}  // namespace
}  // namespace orvane::transport::vless
