// The "grpc" network as a configured protocol gets it: a probe protocol registered from outside
// the parser, parsed from a proxy entry with `network: grpc` and `grpc-opts`, dials the C++ gRPC
// server through the stack; its greeting and the stream that follows come back through the call.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "adapter/outbound/protocols/protocols.h"
#include "adapter/outbound/stack/stack.h"
#include "adapter/parser.h"
#include "common/net/net_testing.h"
#include "constant/adapter_type.h"
#include "tests/e2e/peers.h"
#include "adapter/adapter_testing.h"

namespace velora::e2e {
namespace {

using namespace orvane;
using namespace orvane::adapter::outbound;
namespace json = boost::json;
using net::Task;
using net::nettest::AsBytes;
using net::nettest::RunCo;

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
  const stack::StackPtr& Stack() const { return stack_; }

 private:
  ProbeOption opt_;
  stack::StackPtr stack_;
};

Result<std::shared_ptr<Probe>> NewProbe(ProbeOption opt, EnvironmentPtr env) {
  if (!env) env = adapter::outbound::testing::TestEnvironment();
  std::string addr = ServerAddress(opt.server, opt.port);
  stack::StackSettings set;
  set.subject = "probe " + addr;
  set.addr = addr;
  set.tls = opt.tls;
  set.server_name = opt.server;
  auto st = stack::Stack::Build(opt.transport, set, *env);
  if (!st) return Fail(st.error());
  BaseOption base =
      ProtocolBaseOption(opt.basic, opt.name, addr, constant::AdapterType::kSocks5, false);
  BasicOption basic = opt.basic;
  return MakeProtocolOutbound<Probe>(basic, std::move(base), std::move(env), std::move(opt),
                                     std::move(*st));
}

TEST(GrpcNetwork, AConfiguredProtocolDialsThroughTheGrpcServer) {
  int port = 0;
  Child server = StartPeer(
      [](int p) { return Child({VELORA_GUN_ECHO_SERVER, std::to_string(p)}); }, &port);
  ASSERT_TRUE(server.Running());
  Registry kinds = BuiltProtocols();
  kinds.Register("probe", Kind<ProbeOption>(NewProbe));
  adapter::ParseEnv env = adapter::testing::TestParseEnv();
  env.parser = std::make_shared<const adapter::ProxyParser>(std::move(kinds));
  std::string entry = R"({"type":"probe","name":"p","server":"127.0.0.1","port":)" +
                      std::to_string(port) +
                      R"(,"greeting":"hello","network":"grpc",
                         "grpc-opts":{"grpc-service-name":"GunService"}})";
  auto p = adapter::ParseProxy(json::parse(entry).as_object(), env);
  ASSERT_TRUE(p) << p.error().Text();
  auto proxy = std::move(*p);
  RunCo([&]() -> Task<void> {
    constant::Metadata m;
    m.host = "dest.test";
    m.dst_port = 80;
    std::vector<constant::ConnPtr> conns;
    for (int i = 0; i < 3; ++i) {
      auto c = co_await proxy->DialContext(context::Background(), m);
      CO_ASSERT(c);
      conns.push_back(*c);
    }
    for (auto& c : conns) {
      auto w = co_await c->Write(AsBytes(" world"));
      CO_ASSERT(w);
      auto r = co_await net::nettest::ReadFull(*c, 11);
      CO_ASSERT(r);
      EXPECT_EQ(std::string(r->begin(), r->end()), "hello world");
    }
    for (auto& c : conns) (void)c->Close();
    conns.clear();
    // The outbound's pool (and its HTTP/2 connection) ends with the outbound.
    proxy.reset();
  });
}

}  // namespace
}  // namespace velora::e2e
