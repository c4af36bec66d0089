#include "adapter/outbound/base.h"

#include <gtest/gtest.h>

#include "adapter/outbound/builtin.h"
#include "adapter/outbound/outbound_testing.h"
#include "common/net/deadline/deadline.h"
#include "common/net/net_testing.h"
#include "common/net/tcp.h"
#include "constant/adapter_type.h"

namespace orvane::adapter::outbound {
namespace {

using constant::Metadata;
using net::nettest::RunCo;

std::vector<uint8_t> Bytes(std::initializer_list<int> v) { return {v.begin(), v.end()}; }

TEST(SocksAddr, Forms) {
  struct Case {
    std::string host, ip;
    uint16_t port;
    std::vector<uint8_t> want;
  };
  std::vector<uint8_t> nine = {3, 9, 'a', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0x01, 0xBB};
  std::vector<uint8_t> v6 = {4};
  auto b = netip::MustParseAddr("2001:db8::1").As16();
  v6.insert(v6.end(), b.begin(), b.end());
  v6.insert(v6.end(), {0x00, 0x35});
  std::vector<Case> cases = {
      {"a.example", "", 443, nine},
      {"", "10.0.0.1", 53, Bytes({1, 10, 0, 0, 1, 0x00, 0x35})},
      {"", "::ffff:10.0.0.1", 53, Bytes({1, 10, 0, 0, 1, 0x00, 0x35})},
      {"", "2001:db8::1", 53, v6},
      {"", "fe80::1%eth0", 53,
       Bytes({4, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0x35})},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.host = c.host;
    if (!c.ip.empty()) m.dst_ip = netip::MustParseAddr(c.ip);
    m.dst_port = c.port;
    auto got = SerializesSocksAddr(m);
    ASSERT_TRUE(got) << c.host << c.ip;
    EXPECT_EQ(*got, c.want) << c.host << c.ip;
  }
  Metadata none;
  none.dst_port = 80;
  auto got = SerializesSocksAddr(none);
  ASSERT_FALSE(got) << "neither host nor IP";
  EXPECT_TRUE(Is(got.error(), netip::ErrSocksNoHost()));
}

TEST(SocksAddr, HostLengthFitsOneByte) {
  Metadata m;
  m.dst_port = 1;
  m.host = std::string(255, 'a');
  auto ok = SerializesSocksAddr(m);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[1], 255);
  EXPECT_EQ(ok->size(), 2u + 255 + 2);
  // 256 bytes would be written with the length 0 and the stream read wrongly from there on.
  m.host = std::string(256, 'a');
  auto bad = SerializesSocksAddr(m);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrSocksHostTooLong()));
}

TEST(Base, DialOptionsFollowSettings) {
  struct Case {
    constant::DNSPrefer prefer;
    int network, prefer_family;
  };
  using P = constant::DNSPrefer;
  for (auto c : {Case{P::kDualStack, 0, 0}, Case{P::kIPv4Only, 4, 0}, Case{P::kIPv6Only, 6, 0},
                 Case{P::kIPv4Prefer, 0, 4}, Case{P::kIPv6Prefer, 0, 6}}) {
    BaseOption o;
    o.prefer = c.prefer;
    o.interface_name = "eth9";
    o.routing_mark = 7;
    o.tfo = true;
    Base b(o, testing::TestEnvironment());
    dialer::Options got;
    for (const auto& f : b.DialOptions()) f(got);
    EXPECT_EQ(got.network, c.network);
    EXPECT_EQ(got.prefer, c.prefer_family);
    EXPECT_EQ(got.interfaceName, "eth9");
    EXPECT_EQ(got.routingMark, 7);
    EXPECT_TRUE(got.tfo);
    EXPECT_FALSE(got.mpTcp);
  }
}

TEST(Base, DefaultsAndJSON) {
  BaseOption o;
  o.name = "n";
  o.type = constant::AdapterType::kSocks5;
  o.provider_name = "prov";
  o.xudp = true;
  Base a(o, testing::TestEnvironment()), b(o, testing::TestEnvironment());
  EXPECT_NE(a.Id(), b.Id());
  EXPECT_EQ(a.Id().size(), 36u);
  EXPECT_EQ(*a.MarshalJSON(), R"({"type":"Socks5","id":")" + a.Id() + "\"}");
  auto info = a.ProxyInfo();
  EXPECT_TRUE(info.xudp);
  EXPECT_EQ(info.provider_name, "prov");
  EXPECT_EQ(info.dialer_proxy, "");
  RunCo([&]() -> Task<void> {
    Metadata m;
    auto c = co_await a.DialContext(context::Background(), m);
    CO_ASSERT(!c);
    EXPECT_TRUE(Is(c.error(), ErrNotSupport()));
  });
}

TEST(Base, ResolveUDPByPreference) {
  auto r = std::make_shared<testing::FakeResolver>();
  r->hosts["both.test"] = {netip::MustParseAddr("2001:db8::5"), netip::MustParseAddr("10.0.0.5")};
  auto env = testing::TestEnvironment();
  env->default_resolver = r;
  struct Case {
    constant::DNSPrefer prefer;
    std::string want;
  };
  using P = constant::DNSPrefer;
  for (auto c : {Case{P::kDualStack, "10.0.0.5"}, Case{P::kIPv4Prefer, "10.0.0.5"},
                 Case{P::kIPv6Prefer, "2001:db8::5"}, Case{P::kIPv6Only, "2001:db8::5"},
                 Case{P::kIPv4Only, "10.0.0.5"}}) {
    BaseOption o;
    o.prefer = c.prefer;
    Base b(o, env);
    RunCo([&]() -> Task<void> {
      Metadata m;
      m.host = "both.test";
      auto s = co_await b.ResolveUDP(context::Background(), m);
      CO_ASSERT(s);
      EXPECT_EQ(m.dst_ip.String(), c.want);
      // A destination that has an address is left alone.
      m.dst_ip = netip::MustParseAddr("10.9.9.9");
      CO_ASSERT(co_await b.ResolveUDP(context::Background(), m));
      EXPECT_EQ(m.dst_ip.String(), "10.9.9.9");
      Metadata unknown;
      unknown.host = "nowhere.test";
      auto bad = co_await b.ResolveUDP(context::Background(), unknown);
      CO_ASSERT(!bad);
      EXPECT_EQ(bad.error().Text(), "can't resolve ip: lookup nowhere.test: no such host");
      EXPECT_FALSE(unknown.dst_ip.IsValid());
    });
  }
}

TEST(EngineConn, SocketsKeepTheirDeadlinesOthersGetAWrapper) {
  RunCo([]() -> Task<void> {
    auto direct = NewDirect(outbound::testing::TestEnvironment());
    auto pair = co_await net::nettest::LoopbackTcpPair();
    auto c = NewConn(pair.client, *direct);
    EXPECT_EQ(c->Upstream(), pair.client);
    EXPECT_EQ(c->Chains(), constant::Chain{"DIRECT"});
    EXPECT_EQ(c->ProviderChains(), constant::Chain{""});
    EXPECT_EQ(c->RemoteDestination(), "127.0.0.1");

    auto [near, far] = net::deadline::Pipe(co_await boost::asio::this_coro::executor, orvane::clock::System());
    BaseOption o;
    o.name = "srv";
    o.addr = "server.test:8388";
    o.provider_name = "p1";
    auto b = std::make_shared<Base>(o, testing::TestEnvironment());
    // A protocol layer over the pipe: no socket beneath that gives reads their deadlines.
    auto layer = std::make_shared<net::ForwardingConn>(near);
    auto pc = NewConn(layer, *b);
    EXPECT_TRUE(dynamic_cast<net::deadline::Conn*>(pc->Upstream().get()));
    EXPECT_TRUE(pc->ReaderReplaceable());
    // A pipe's address reads as "pipe", not an address: the outbound's server host is reported.
    EXPECT_EQ(pc->RemoteDestination(), "server.test");
    pc->AppendToChains(*direct);
    EXPECT_EQ(pc->Chains(), (constant::Chain{"srv", "DIRECT"}));
    EXPECT_EQ(pc->ProviderChains(), (constant::Chain{"p1", ""}));
    (void)pair.server->Close();
    (void)pc->Close();
    (void)far->Close();
  });
}

TEST(EngineConn, PacketConnsHaveTheirOwnIds) {
  RunCo([]() -> Task<void> {
    auto reject = NewReject(outbound::testing::TestEnvironment());
    Metadata m;
    auto a = co_await reject->ListenPacketContext(context::Background(), m);
    auto b = co_await reject->ListenPacketContext(context::Background(), m);
    CO_ASSERT(a && b);
    auto la = (*a)->LocalAddr(), lb = (*b)->LocalAddr();
    EXPECT_EQ(la->Network(), "REJECT");
    EXPECT_EQ(lb->Network(), "REJECT");
    EXPECT_NE(la->String(), lb->String());
    EXPECT_EQ(la->String().size(), 36u);
    EXPECT_EQ(la->RawAddr()->String(), "0.0.0.0:0");
    EXPECT_EQ((*a)->Chains(), constant::Chain{"REJECT"});
  });
}

}  // namespace
}  // namespace orvane::adapter::outbound
