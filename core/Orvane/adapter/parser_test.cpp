#include "adapter/parser.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "adapter/outbound/builtin.h"
#include "common/net/net_testing.h"
#include "common/net/tcp.h"
#include "common/netip/hostport.h"
#include "constant/adapter_type.h"
#include "constant/path/path.h"
#include "adapter/adapter_testing.h"
#include "constant/path/path.h"

#include <unistd.h>
#include <filesystem>

namespace orvane::adapter {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using net::nettest::RunCo;

json::object Map(const std::string& text) { return json::parse(text).as_object(); }

// A server outbound for the tests: a plain TCP connection to its server through its own dialer,
// so that dialer-proxy decides how the server is reached.
struct ForwardOption {
  outbound::BasicOption basic;
  std::string name;
  std::string server;
  int port = 0;
  std::string fail_close;
  static const structure::Fields& StructureFields() {
    static const structure::Fields f = {
        structure::Embed<&ForwardOption::basic>("BasicOption"),
        structure::Field<&ForwardOption::name>("Name", R"(proxy:"name")"),
        structure::Field<&ForwardOption::server>("Server", R"(proxy:"server")"),
        structure::Field<&ForwardOption::port>("Port", R"(proxy:"port")"),
        structure::Field<&ForwardOption::fail_close>("FailClose",
                                                     R"(proxy:"fail-close,omitempty")"),
    };
    return f;
  }
};

std::atomic<int> g_closes{0};

class Forward final : public outbound::Base {
 public:
  Forward(outbound::BaseOption o, outbound::EnvironmentPtr env, std::string fail_close)
      : Base(std::move(o), std::move(env)), fail_close_(std::move(fail_close)) {}
  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                              const constant::Metadata&) override {
    auto dest = netip::Destination::Parse(opt_.addr);
    if (!dest) co_return Fail(dest.error());
    auto c = co_await dialer_->DialContext(ctx, "tcp", *dest);
    if (!c) co_return Fail(c.error());
    co_return outbound::NewConn(*c, *this);
  }
  Status Close() override {
    ++g_closes;
    if (fail_close_.empty()) return Ok();
    return Fail(Error::New(fail_close_));
  }

 private:
  std::string fail_close_;
};

ProxyParser TestParser() {
  ProxyParser p;
  p.Register("forward",
             [](const json::object& m, const ProxySetting& s,
                const ParseEnv& env) -> Result<outbound::ProxyAdapterPtr> {
               auto o = DecodeOption<ForwardOption>(m, s);
               if (!o) return Fail(o.error());
               outbound::BaseOption b;
               b.name = o->name;
               b.addr = netip::JoinHostPort(o->server, std::to_string(o->port));
               b.type = constant::AdapterType::kSocks5;
               b.provider_name = o->basic.provider_name;
               b.interface_name = o->basic.interface_name;
               auto f = std::make_shared<Forward>(b, env.outbound, o->fail_close);
               f->SetDialer(o->basic.NewDialer(*env.outbound, f->DialOptions()));
               return outbound::ProxyAdapterPtr(f);
             });
  return p;
}

class TableTunnel final : public component::proxydialer::Tunnel {
 public:
  std::shared_ptr<component::proxydialer::ProxyTable> table =
      std::make_shared<component::proxydialer::ProxyTable>();
  Task<void> HandleTCPConn(net::ConnPtr, constant::MetadataPtr) override { co_return; }
  void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
  constant::NatTable& NatTable() override { std::abort(); }
  std::shared_ptr<const component::proxydialer::ProxyTable> Proxies() const override {
    return table;
  }
};

TEST(ParseProxy, ErrorTexts) {
  struct Case {
    std::string map, want;
  };
  std::vector<Case> cases = {
      {R"({"name":"a"})", "missing type"},
      {R"({"type":5,"name":"a"})", "missing type"},
      {R"({"type":"SS","name":"a"})", "unsupport proxy type: SS"},
      {R"({"type":"socks","name":"a"})", "unsupport proxy type: socks"},
      {R"({"type":"ss","name":"a","server":"s","port":1})",
       "'' has unset fields: cipher, password"},
      {R"({"type":"ss","name":"a","server":"s","port":1,"password":"p","cipher":"rot13"})",
       "ss s:1 cipher: rot13 initialize error: unknown method: rot13"},
      {R"({"type":"http","name":"h","server":"::1","port":8080,"tls":true,"fingerprint":"zz"})",
       "fingerprint string decode error: encoding/hex: invalid byte: U+007A 'z'"},
      {R"({"type":"wireguard","name":"a"})", "missing local address"},
      {R"({"type":"tailscale","name":"a"})", "proxy type tailscale: the Tailscale node is not available in this build"},
      {R"({"type":"direct"})", "'' has unset fields: name"},
      {R"({"type":"direct","name":"a","routing-mark":"x"})",
       "cannot parse 'routing-mark' as int: strconv.ParseInt: parsing \"x\": invalid syntax"},
      {R"({"type":"rematch","name":"r"})",
       "rematch r requires at least one of target-rematch-name or target-sub-rule"},
      {R"({"type":"direct","name":"a","smux":{"enabled":true,"protocol":"mplex"}})",
       "unknown protocol: mplex"},
  };
  // The tailscale kind keeps its node's state under the home directory.
  ParseEnv env = testing::TestParseEnv();
  auto outbound = std::make_shared<outbound::Environment>(*env.outbound);
  outbound->paths = std::make_shared<constant::path::Record>(constant::path::PosixRules(), "/home/u", false,
                                                             std::vector<std::string>{});
  env.outbound = outbound;
  for (const auto& c : cases) {
    auto p = ParseProxy(Map(c.map), env);
    ASSERT_FALSE(p) << c.map;
    EXPECT_EQ(p.error().Text(), c.want) << c.map;
  }
}

// The zerotier kind checks its options like any outbound, then refuses: this build has no
// ZeroTier node.
TEST(ParseProxy, ZeroTierIsCheckedThenRefused) {
  const auto home = std::filesystem::temp_directory_path() / ("parser-zt-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  auto out = outbound::testing::TestEnvironment();
  out->paths = std::make_shared<constant::path::Record>(constant::path::PosixRules(), home.string(), false,
                                                        std::vector<std::string>{});
  auto env = testing::TestParseEnv();
  env.outbound = out;
  struct Case {
    std::string map, want;
  } cases[] = {
      {R"({"type":"zerotier","name":"a","network":"8056c2e21c000001"})",
       "proxy type zerotier: the ZeroTier node is not available in this build"},
      {R"({"type":"zerotier","name":"a","network":"8056c2e21c000001","mtu":9})",
       "ZeroTier MTU must be between 1280 and 10000"},
      {R"({"type":"zerotier","name":"a","network":"0000000000000001"})",
       "invalid ZeroTier network ID \"0000000000000001\": out of range"},
  };
  for (const auto& c : cases) {
    auto p = ParseProxy(Map(c.map), env);
    ASSERT_FALSE(p) << c.map;
    EXPECT_EQ(p.error().Text(), c.want) << c.map;
  }
  EXPECT_TRUE(std::filesystem::is_empty(home)) << "nothing is written before a dial";
  std::filesystem::remove_all(home);
}

TEST(ParseProxy, BuiltinKinds) {
  auto opts = std::vector<ProxyOption>{WithProviderName("prov")};
  struct Case {
    std::string map, type, provider;
    bool udp;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"type":"direct","name":"d","interface_name":"eth7","ip-version":"ipv6"})", "Direct",
            "prov", true},
           {R"({"type":"dns","name":"d"})", "Dns", "prov", true},
           // A reject entry keeps no provider name, and its interface setting does nothing.
           {R"({"type":"reject","name":"d","interface-name":"eth7"})", "Reject", "", true},
           {R"({"type":"rematch","name":"d","target-sub-rule":"s"})", "Rematch", "prov", true},
           // Multiplexing that is off, or a section that is no map, changes nothing.
           {R"({"type":"direct","name":"d","smux":true})", "Direct", "prov", true},
           {R"({"type":"direct","name":"d","smux":{"enabled":false}})", "Direct", "prov", true},
           // Multiplexing on: the same outbound behind the wrapper (h2mux when no protocol).
           {R"({"type":"direct","name":"d","smux":{"enabled":true}})", "Direct", "prov", true},
       }) {
    auto p = ParseProxy(Map(c.map), testing::TestParseEnv(), opts);
    ASSERT_TRUE(p) << c.map << ": " << p.error().Text();
    EXPECT_EQ((*p)->Name(), "d");
    EXPECT_EQ(constant::String((*p)->Type()), c.type);
    auto j = json::parse(*(*p)->MarshalJSON()).as_object();
    EXPECT_EQ(j["provider-name"].as_string(), c.provider) << c.map;
    EXPECT_EQ(j["udp"].as_bool(), c.udp);
    EXPECT_EQ(j["alive"].as_bool(), true);
  }
  auto d = ParseProxy(Map(R"({"type":"direct","name":"d","interface_name":"eth7"})"), testing::TestParseEnv());
  EXPECT_EQ((*d)->ProxyInfo().interface_name, "eth7");
}

TEST(ParseProxy, ProtocolKinds) {
  struct Case {
    std::string map, type, addr;
    bool udp, uot;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"type":"http","name":"p","server":"proxy.test","port":3128,"udp":true})", "Http",
            "proxy.test:3128", false, false},
           {R"({"type":"socks5","name":"p","server":"::1","port":1080,"udp":true,
                "dialer-proxy":"hop"})",
            "Socks5", "[::1]:1080", true, false},
           {R"({"type":"ss","name":"p","server":"10.0.0.1","port":"8388","cipher":"aes-128-gcm",
                "password":"pw","udp-over-tcp":true})",
            "Shadowsocks", "10.0.0.1:8388", false, true},
           {R"({"type":"ss","name":"p","server":"10.0.0.1","port":8388,"cipher":"none",
                "password":"","udp":true,"plugin":"unknown-plugin"})",
            "Shadowsocks", "10.0.0.1:8388", true, false},
       }) {
    auto p = ParseProxy(Map(c.map), testing::TestParseEnv(), {WithProviderName("prov")});
    ASSERT_TRUE(p) << c.map << ": " << p.error().Text();
    EXPECT_EQ(constant::String((*p)->Type()), c.type);
    EXPECT_EQ((*p)->Addr(), c.addr);
    auto j = json::parse(*(*p)->MarshalJSON()).as_object();
    EXPECT_EQ(j["udp"].as_bool(), c.udp) << c.map;
    EXPECT_EQ(j["uot"].as_bool(), c.uot) << c.map;
    EXPECT_EQ(j["provider-name"].as_string(), "prov");
    EXPECT_EQ((*p)->ProxyInfo().dialer_proxy, c.map.find("hop") != std::string::npos ? "hop" : "");
  }
}

TEST(ParseProxy, OutboundClosedOnceByCloseOrLastHolder) {
  auto parser = TestParser();
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto l = net::TCPListener::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
    CO_ASSERT(l);
    std::string port = std::to_string((*l)->AddrPort().port());

    // An explicit Close closes once and returns the same error again.
    g_closes = 0;
    auto p = parser.Parse(Map(R"({"type":"forward","name":"f","server":"127.0.0.1","port":)" +
                              port + R"(,"fail-close":"close failed"})"),
                          testing::TestParseEnv());
    CO_ASSERT(p);
    auto first = (*p)->Close();
    auto second = (*p)->Close();
    EXPECT_EQ(g_closes.load(), 1);
    CO_ASSERT(!first && !second);
    EXPECT_EQ(second.error().Text(), "close failed");
    p->reset();
    EXPECT_EQ(g_closes.load(), 1);

    // A connection keeps the outbound open after the proxy is gone; its end closes it.
    g_closes = 0;
    auto q = parser.Parse(
        Map(R"({"type":"forward","name":"g","server":"127.0.0.1","port":)" + port + "}"),
        testing::TestParseEnv());
    CO_ASSERT(q);
    constant::Metadata m;
    m.host = "anything.test";
    m.dst_port = 1;
    auto accepting = asio::co_spawn(ex, (*l)->Accept(), asio::use_awaitable);
    auto c = co_await (*q)->DialContext(context::Background(), m);
    CO_ASSERT(c);
    auto in = co_await std::move(accepting);
    q->reset();
    EXPECT_EQ(g_closes.load(), 0);
    (void)(*c)->Close();
    c->reset();
    EXPECT_EQ(g_closes.load(), 1);
    if (in) (void)(*in)->Close();
    (void)(*l)->Close();
  });
}

TEST(ParseProxy, DialerProxyChainAndCycle) {
  auto parser = TestParser();
  auto tunnel = std::make_shared<TableTunnel>();
  auto opts = std::vector<ProxyOption>{WithTunnelForAPI(tunnel)};
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto l = net::TCPListener::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
    CO_ASSERT(l);
    std::string port = std::to_string((*l)->AddrPort().port());
    auto via = parser.Parse(Map(R"({"type":"direct","name":"via"})"), testing::TestParseEnv(), opts);
    // The interface setting of an outbound with dialer-proxy has no effect on its server
    // connection (no such interface exists here).
    auto a = parser.Parse(Map(R"({"type":"forward","name":"a","server":"127.0.0.1","port":)" +
                              port + R"(,"dialer-proxy":"via","interface-name":"absent0"})"),
                          testing::TestParseEnv(), opts);
    CO_ASSERT(via && a);
    (*tunnel->table)["via"] = *via;
    (*tunnel->table)["a"] = *a;
    constant::Metadata m;
    m.host = "dest.test";
    m.dst_port = 80;
    auto accepting = asio::co_spawn(ex, (*l)->Accept(), asio::use_awaitable);
    auto c = co_await (*a)->DialContext(context::Background(), m);
    CO_ASSERT(c);
    auto in = co_await std::move(accepting);
    CO_ASSERT(in);
    EXPECT_EQ((*c)->Chains(), constant::Chain{"a"});
    auto msg = std::string("hello");
    CO_ASSERT(co_await (*c)->Write(net::nettest::AsBytes(msg)));
    auto got = co_await net::nettest::ReadFull(**in, msg.size());
    CO_ASSERT(got);
    EXPECT_EQ(std::string(got->begin(), got->end()), msg);
    (void)(*c)->Close();
    (void)(*in)->Close();

    // x and y reach their servers through each other.
    auto x = parser.Parse(Map(R"({"type":"forward","name":"x","server":"127.0.0.1","port":)" +
                              port + R"(,"dialer-proxy":"y"})"),
                          testing::TestParseEnv(), opts);
    auto y = parser.Parse(Map(R"({"type":"forward","name":"y","server":"127.0.0.1","port":)" +
                              port + R"(,"dialer-proxy":"x"})"),
                          testing::TestParseEnv(), opts);
    CO_ASSERT(x && y);
    (*tunnel->table)["x"] = *x;
    (*tunnel->table)["y"] = *y;
    auto loop = co_await (*x)->DialContext(context::Background(), m);
    CO_ASSERT(!loop);
    EXPECT_NE(loop.error().Text().find("dialer-proxy: chain longer than 16 links"),
              std::string::npos)
        << loop.error().Text();
    tunnel->table->clear();
    (void)(*l)->Close();
  });
}

}  // namespace
}  // namespace orvane::adapter
