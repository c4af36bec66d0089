// A protocol added from outside the parser: its own option record (embedding the shared
// transport block), its constructor and one registration line are all it takes for a
// configuration entry with its word to become a working proxy.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "adapter/outbound/protocols/protocols.h"
#include "adapter/outbound/stack/stack.h"
#include "adapter/parser.h"
#include "common/net/net_testing.h"
#include "common/net/tcp.h"
#include "constant/adapter_type.h"
#include "constant/path/path.h"
#include "adapter/adapter_testing.h"
#include "adapter/outbound/outbound_testing.h"

namespace orvane::adapter::outbound {
namespace {

namespace json = boost::json;
using net::nettest::RunCo;

// The probe protocol: after the stack's layers it sends its greeting, then the stream is the
// caller's.
struct ProbeOption {
  BasicOption basic;
  std::string name;
  std::string server;
  int64_t port = 0;
  std::string greeting;
  bool tls = false;
  stack::TransportOptions transport;
  static const structure::Fields& StructureFields() {
    static const structure::Fields f = {
        structure::Embed<&ProbeOption::basic>("BasicOption"),
        structure::Field<&ProbeOption::name>("Name", R"(proxy:"name")"),
        structure::Field<&ProbeOption::server>("Server", R"(proxy:"server")"),
        structure::Field<&ProbeOption::port>("Port", R"(proxy:"port")"),
        structure::Field<&ProbeOption::greeting>("Greeting", R"(proxy:"greeting")"),
        structure::Field<&ProbeOption::tls>("TLS", R"(proxy:"tls,omitempty")"),
        structure::Embed<&ProbeOption::transport>("TransportOptions"),
    };
    return f;
  }
};

class Probe final : public ProtocolOutbound {
 public:
  Probe(BaseOption base, EnvironmentPtr env, ProbeOption opt, stack::StackPtr s)
      : ProtocolOutbound(std::move(base), std::move(env), opt.basic.dialer_proxy),
        opt_(std::move(opt)),
        stack_(std::move(s)) {}
  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                              const constant::Metadata&) override {
    auto c = co_await DialServer(*this, ctx);
    if (!c) co_return Fail(c.error());
    CloseOnFailure guard(*c);
    auto layered = co_await stack_->Apply(ctx, *c);
    if (!layered) co_return Fail(layered.error());
    std::span<const uint8_t> g(reinterpret_cast<const uint8_t*>(opt_.greeting.data()),
                               opt_.greeting.size());
    auto w = co_await (*layered)->Write(g);
    if (!w) co_return Fail(w.error());
    guard.Release();
    co_return NewConn(std::move(*layered), *this);
  }

 private:
  ProbeOption opt_;
  stack::StackPtr stack_;
};

Result<std::shared_ptr<Probe>> NewProbe(ProbeOption opt, EnvironmentPtr env) {
  if (!env) env = testing::TestEnvironment();
  std::string addr = ServerAddress(opt.server, opt.port);
  auto st = stack::Stack::Build(
      opt.transport,
      {.subject = "probe " + addr, .addr = addr, .tls = opt.tls, .server_name = opt.server}, *env);
  if (!st) return Fail(st.error());
  BaseOption base =
      ProtocolBaseOption(opt.basic, opt.name, addr, constant::AdapterType::kSocks5, false);
  BasicOption basic = opt.basic;
  return MakeProtocolOutbound<Probe>(basic, std::move(base), std::move(env), std::move(opt),
                                     std::move(*st));
}

json::object Map(const std::string& text) { return json::parse(text).as_object(); }

TEST(OutboundRegistry, AProtocolAddedFromOutsideTheParser) {
  Registry kinds = BuiltProtocols();
  kinds.Register("probe", Kind<ProbeOption>(NewProbe));  // the registration line
  // A registration also takes over a word that was refused as not built.
  kinds.Register("vless", Kind<ProbeOption>(NewProbe));
  ParseEnv env = adapter::testing::TestParseEnv();
  env.parser = std::make_shared<const ProxyParser>(std::move(kinds));

  // The kinds of this build do not know the word; the parser made from the extended registry
  // does, and still knows every built-in and protocol kind.
  const std::string entry_tail = R"(,"name":"p","server":"127.0.0.1","greeting":"hello")";
  EXPECT_EQ(
      ParseProxy(Map(R"({"type":"probe","port":1)" + entry_tail + "}"), adapter::testing::TestParseEnv()).error().Text(),
      "unsupport proxy type: probe");
  ParseEnv with_home = adapter::testing::TestParseEnv();
  auto outbound = std::make_shared<Environment>(*with_home.outbound);
  outbound->paths = std::make_shared<constant::path::Record>(constant::path::PosixRules(), "/home/u", false,
                                                             std::vector<std::string>{});
  with_home.outbound = outbound;
  EXPECT_EQ(ParseProxy(Map(R"({"type":"tailscale","port":1)" + entry_tail + "}"), with_home).error().Text(),
            "proxy type tailscale: the Tailscale node is not available in this build");
  for (const char* other :
       {R"({"type":"direct","name":"d"})", R"({"type":"http","name":"h","server":"s","port":1})"}) {
    EXPECT_TRUE(ParseProxy(Map(other), env)) << other;
  }

  auto missing = ParseProxy(Map(R"({"type":"probe","name":"p","server":"s","port":1})"), env);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "'' has unset fields: greeting");

  RunCo([&]() -> Task<void> {
    auto l = net::TCPListener::Listen(co_await boost::asio::this_coro::executor,
                                      netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
    EXPECT_TRUE(l);
    const std::string port = std::to_string((*l)->AddrPort().port());
    for (const char* word : {"probe", "vless"}) {
      auto p = ParseProxy(
          Map(std::string(R"({"type":")") + word + R"(","port":)" + port + entry_tail + "}"), env);
      EXPECT_TRUE(p) << word;
      if (!p) co_return;
      EXPECT_EQ((*p)->Name(), "p");
      EXPECT_EQ((*p)->Addr(), "127.0.0.1:" + port);
      constant::Metadata m;
      m.host = "dest.test";
      m.dst_port = 80;
      auto c = co_await (*p)->DialContext(context::Background(), m);
      EXPECT_TRUE(c) << word << ": " << (c ? "" : c.error().Text());
      auto accepted = co_await (*l)->Accept();
      EXPECT_TRUE(accepted);
      std::string got(5, '\0');
      auto r = co_await (*accepted)->Read(
          std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size()));
      EXPECT_TRUE(r);
      EXPECT_EQ(got.substr(0, r ? *r : 0), "hello") << word;
      (void)(*c)->Close();
      (void)(*accepted)->Close();
    }
    // Its option record is decoded with the shared block, and its stack refuses what is not
    // built once the server is reached.
    auto refused = ParseProxy(
        Map(R"({"type":"probe","network":"mekya","port":)" + port + entry_tail + "}"), env);
    EXPECT_TRUE(refused);
    if (!refused) co_return;
    constant::Metadata any;
    auto grpc = co_await (*refused)->DialContext(context::Background(), any);
    EXPECT_FALSE(grpc);
    if (!grpc) {
      EXPECT_EQ(grpc.error().Text(),
                "probe 127.0.0.1:" + port + " network mekya: its transport is not built yet");
    }
  });
}

}  // namespace
}  // namespace orvane::adapter::outbound
