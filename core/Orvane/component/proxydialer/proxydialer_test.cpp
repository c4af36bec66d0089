#include "component/proxydialer/proxydialer.h"

#include <gtest/gtest.h>

#include "common/net/net_testing.h"
#include "common/net/udp.h"
#include "constant/adapter_type.h"
#include "constant/inbound_type.h"

namespace orvane::component::proxydialer {
namespace {

netip::Destination Dest(const std::string& hostport) { return *netip::Destination::Parse(hostport); }

using namespace std::chrono_literals;
using net::nettest::AsBytes;
using net::nettest::RunCo;

// An outbound connection over a plain connection.
class OutConn final : public constant::Conn {
 public:
  explicit OutConn(net::ConnPtr c) : c_(std::move(c)) {}
  net::Executor GetExecutor() const override { return c_->GetExecutor(); }
  Task<Result<size_t>> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override { return c_->Write(b); }
  Status Close() override { return c_->Close(); }
  net::NetAddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  net::NetAddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }
  Status SetReadDeadline(net::TimePoint t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::TimePoint t) override { return c_->SetWriteDeadline(t); }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  const constant::Chain& Chains() const override { return chain_; }
  const constant::Chain& ProviderChains() const override { return chain_; }
  std::string RemoteDestination() const override { return ""; }

 private:
  net::ConnPtr c_;
  constant::Chain chain_;
};

// An outbound packet connection over a UDP socket that resolves names from its own table.
class OutPacketConn final : public constant::PacketConn {
 public:
  OutPacketConn(net::PacketConnPtr pc, std::map<std::string, netip::Addr> names)
      : pc_(std::move(pc)), names_(std::move(names)) {}
  int resolves = 0;
  bool closed = false;
  net::Executor GetExecutor() const override { return pc_->GetExecutor(); }
  Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override {
    return pc_->ReadFrom(b);
  }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& a) override {
    return pc_->WriteTo(b, a);
  }
  Status Close() override {
    closed = true;
    return pc_->Close();
  }
  net::NetAddrPtr LocalAddr() const override { return pc_->LocalAddr(); }
  Status SetReadDeadline(net::TimePoint t) override { return pc_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::TimePoint t) override { return pc_->SetWriteDeadline(t); }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  const constant::Chain& Chains() const override { return chain_; }
  const constant::Chain& ProviderChains() const override { return chain_; }
  std::string RemoteDestination() const override { return ""; }
  Task<Status> ResolveUDP(const context::Context&, constant::Metadata& m) override {
    ++resolves;
    auto it = names_.find(m.host);
    if (it == names_.end()) co_return Fail(Errorf("no such host: %s", m.host));
    m.dst_ip = it->second;
    co_return Ok();
  }

 private:
  net::PacketConnPtr pc_;
  std::map<std::string, netip::Addr> names_;
  constant::Chain chain_;
};

// An outbound that dials the system network directly and records what it was asked.
class FakeProxy final : public constant::Proxy {
 public:
  explicit FakeProxy(std::string name) : name_(std::move(name)) {}
  std::vector<constant::Metadata> asked;
  std::shared_ptr<OutPacketConn> last_pc;
  std::map<std::string, netip::Addr> names{{"echo.test", netip::MustParseAddr("127.0.0.1")}};

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                              const constant::Metadata& m) override {
    asked.push_back(m);
    auto c = co_await net::DialTCP(ctx, m.AddrPort());
    if (!c) co_return Fail(c.error());
    co_return std::make_shared<OutConn>(*c);
  }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context&,
                                                            const constant::Metadata& m) override {
    asked.push_back(m);
    auto ex = co_await boost::asio::this_coro::executor;
    auto u = net::UDPConn::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
    if (!u) co_return Fail(u.error());
    last_pc = std::make_shared<OutPacketConn>(*u, names);
    co_return last_pc;
  }
  std::string Addr() const override { return ""; }
  Status Close() override { return Ok(); }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return true; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return constant::AdapterType::kDirect; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }
  constant::ProxyAdapterPtr Adapter() const override { return nullptr; }
  bool AliveForTestUrl(const std::string&) const override { return true; }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  uint16_t LastDelayForTestUrl(const std::string&) const override { return 0; }
  Task<Result<uint16_t>> URLTest(const context::Context&, std::string,
                                 constant::StatusRanges) override {
    co_return uint16_t{0};
  }

 private:
  std::string name_;
};

class BareTunnel : public constant::Tunnel {
 public:
  Task<void> HandleTCPConn(net::ConnPtr, constant::MetadataPtr) override { co_return; }
  void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
  constant::NatTable& NatTable() override { std::abort(); }
};

class TableTunnel final : public Tunnel {
 public:
  std::shared_ptr<const ProxyTable> table = std::make_shared<ProxyTable>();
  Task<void> HandleTCPConn(net::ConnPtr, constant::MetadataPtr) override { co_return; }
  void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
  constant::NatTable& NatTable() override { std::abort(); }
  std::shared_ptr<const ProxyTable> Proxies() const override { return table; }
};

class CountingTracker final : public Tracker {
 public:
  int conns = 0, packet_conns = 0;
  constant::ConnPtr TrackConn(constant::ConnPtr c, constant::MetadataPtr m) override {
    ++conns;
    EXPECT_EQ(m->type, constant::Type::kInner);
    return c;
  }
  constant::PacketConnPtr TrackPacketConn(constant::PacketConnPtr c,
                                          constant::MetadataPtr m) override {
    ++packet_conns;
    EXPECT_EQ(m->net_work, constant::NetWork::kUDP);
    return c;
  }
};

TEST(ByNameProxyDialer, LooksTheProxyUpAtEveryDial) {
  RunCo([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto l = net::TCPListener::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
    CO_ASSERT(l.has_value());
    std::string target = (*l)->AddrPort().String();

    auto tunnel = std::make_shared<TableTunnel>();
    auto tracker = std::make_shared<CountingTracker>();
    ByNameProxyDialer d("later", tunnel, tracker);
    auto r = co_await d.DialContext(context::Background(), "tcp", Dest(target));
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().Text(), "proxyName[later] not found");

    // Loaded after the dialer was made (as a provider would): the next dial finds it.
    auto first = std::make_shared<FakeProxy>("later");
    tunnel->table = std::make_shared<ProxyTable>(ProxyTable{{"later", first}});
    r = co_await d.DialContext(context::Background(), "tcp", Dest(target));
    CO_ASSERT(r.has_value());
    EXPECT_EQ(first->asked.size(), 1u);
    EXPECT_EQ(first->asked[0].type, constant::Type::kInner);
    EXPECT_EQ(first->asked[0].RemoteAddress(), target);
    EXPECT_EQ(tracker->conns, 1);

    // The table changes (a group picks another member): the next dial follows it.
    auto second = std::make_shared<FakeProxy>("later");
    tunnel->table = std::make_shared<ProxyTable>(ProxyTable{{"later", second}});
    r = co_await d.DialContext(context::Background(), "tcp", Dest(target));
    CO_ASSERT(r.has_value());
    EXPECT_EQ(first->asked.size(), 1u);
    EXPECT_EQ(second->asked.size(), 1u);
    (*l)->Close();
  });
}

TEST(ByNameProxyDialer, TunnelWithoutProxyTable) {
  RunCo([]() -> Task<void> {
    ByNameProxyDialer d("p", std::make_shared<BareTunnel>(), nullptr);
    auto r = co_await d.DialContext(context::Background(), "tcp", Dest("127.0.0.1:1"));
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().Text(),
              "tunnel is invalid, must be proxydialer.Tunnel, but got: "
              "orvane::component::proxydialer::(anonymous namespace)::BareTunnel");
    ByNameProxyDialer n("p", nullptr, nullptr);
    auto p = co_await n.ListenPacket(context::Background(), "udp", "", {});
    CO_ASSERT(!p);
    EXPECT_EQ(p.error().Text(), "tunnel is invalid, must be proxydialer.Tunnel, but got: <nil>");
  });
}

TEST(ProxyDialer, UdpDialToAHostNameIsResolvedByTheOutbound) {
  RunCo([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto echo = net::UDPConn::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
    CO_ASSERT(echo.has_value());
    uint16_t port = (*echo)->LocalAddrPort().port();
    auto proxy = std::make_shared<FakeProxy>("p");
    auto tracker = std::make_shared<CountingTracker>();
    ProxyDialer d(proxy, tracker);

    auto c = co_await d.DialContext(context::Background(), "udp", Dest("echo.test:" + std::to_string(port)));
    CO_ASSERT(c.has_value());
    EXPECT_EQ(proxy->last_pc->resolves, 1);
    EXPECT_EQ(tracker->packet_conns, 1);
    EXPECT_EQ((*c)->RemoteAddr()->String(), "127.0.0.1:" + std::to_string(port));
    co_await (*c)->Write(AsBytes("ping"));
    std::array<uint8_t, 16> b;
    auto got = co_await (*echo)->ReadFrom(b);
    CO_ASSERT(got.has_value());
    EXPECT_EQ(got->n, 4u);
    co_await (*echo)->WriteTo(AsBytes("pong"), *got->addr);
    auto n = co_await (*c)->Read(b);
    CO_ASSERT(n.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data()), *n), "pong");
    (*c)->Close();

    // A name the outbound cannot resolve: its error, and the packet connection is closed.
    auto bad = co_await d.DialContext(context::Background(), "udp4", Dest("nowhere.test:53"));
    CO_ASSERT(!bad);
    EXPECT_EQ(bad.error().Text(), "no such host: nowhere.test");
    EXPECT_TRUE(proxy->last_pc->closed);

    // An IP destination needs no resolution.
    auto ip = co_await d.DialContext(context::Background(), "udp", Dest("127.0.0.1:" + std::to_string(port)));
    CO_ASSERT(ip.has_value());
    EXPECT_EQ(proxy->last_pc->resolves, 0);
    (*ip)->Close();
    (*echo)->Close();
  });
}

TEST(ProxyDialer, ListenPacketAndAddressErrors) {
  RunCo([]() -> Task<void> {
    auto proxy = std::make_shared<FakeProxy>("p");
    ProxyDialer d(proxy, nullptr);
    struct Case {
      const char* network;
      const char* want;
    };
    for (auto c : {Case{"tcp", "proxyDialer only support udp network, but got: tcp"},
                   Case{"ip4:udp", "proxyDialer only support udp network, but got: ip4:udp"}}) {
      auto r = co_await d.ListenPacket(context::Background(), c.network, "", {});
      CO_ASSERT(!r);
      EXPECT_EQ(r.error().Text(), c.want);
    }
    auto raddr = netip::MustParseAddrPort("[::1]:5353");
    auto r = co_await d.ListenPacket(context::Background(), "udp6", "0.0.0.0:1", raddr);
    CO_ASSERT(r.has_value());
    CO_ASSERT_EQ(proxy->asked.size(), 1u);
    EXPECT_EQ(proxy->asked[0].AddrPort(), raddr);
    EXPECT_EQ(proxy->asked[0].net_work, constant::NetWork::kUDP);
    (*r)->Close();

  });
}

}  // namespace
}  // namespace orvane::component::proxydialer
