// The "ws" network layer of the stack: the ws-opts of a parsed block become the websocket's
// request (path, canonical headers, early data, http-upgrade), the layer runs behind the
// security layer, and a protocol registered from outside the parser gets it by naming "ws".
#include "adapter/outbound/stack/websocket_layer.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "adapter/outbound/protocol_testing.h"
#include "adapter/outbound/protocols/protocols.h"
#include "adapter/parser.h"
#include "component/tls/tls.h"
#include "constant/adapter_type.h"
#include "transport/websocket/websocket.h"
#include "adapter/adapter_testing.h"

namespace orvane::adapter::outbound::stack {
namespace {

namespace json = boost::json;
namespace ws = transport::websocket;
using namespace prototest;

TransportOptions Block(const std::string& text) {
  TransportOptions t;
  auto s = ProxyDecoder().Decode(json::parse(text).as_object(), &t);
  EXPECT_TRUE(s) << text << ": " << (s ? "" : s.error().Text());
  return t;
}

struct Seen {
  ws::Request req;
  std::string first;  // the first bytes the server read from the stream
};

// Our websocket server on an accepted connection (inside TLS when tls is set): reads the first
// want bytes of the stream, answers "pong".
Task<void> Serve(net::ConnPtr c, size_t want, Seen* seen,
                 std::shared_ptr<const component::tls::ServerConfig> tls = nullptr) {
  if (tls) c = component::tls::Conn::Server(c, tls);
  auto bio = net::wrap::BufferedConn::New(c);
  auto req = co_await ws::ReadRequestHead(*bio);
  CO_ASSERT(req.has_value());
  seen->req = *req;
  ws::ConnResponseWriter w(bio);
  auto s = co_await ws::StreamUpgradedWebsocketConn(w, *req, orvane::clock::System());
  CO_ASSERT(s.has_value());
  std::vector<uint8_t> buf(256);
  while (seen->first.size() < want) {
    auto r = co_await (*s)->Read(buf);
    if (!r) break;
    seen->first.append(buf.begin(), buf.begin() + static_cast<long>(*r));
  }
  auto w2 = co_await (*s)->Write(AsBytes("pong"));
  EXPECT_TRUE(w2.has_value());
}

TEST(WebsocketLayer, WsOptsShapeTheUpgrade) {
  struct Case {
    std::string name;
    std::string block;
    std::string target;     // the request target the server sees
    std::string protocol;   // the "Sec-WebSocket-Protocol" value ("-": none)
    std::string early_hdr;  // another header that must carry the early data ("": none)
    bool raw;
    std::string first = "ping";  // what the server reads off the stream
  } cases[] = {
      {"plain", R"({"network":"ws","ws-opts":{"path":"/v","headers":{"x-velora":"1","host":"cdn.test"}}})", "/v", "-", "", false},
      {"ed in the path", R"({"network":"ws","ws-opts":{"path":"/v?ed=2048&z=1"}})", "/v?z=1", "cGluZw", "", false},
      {"max-early-data with a header name", R"({"network":"ws","ws-opts":{"path":"/e","max-early-data":2,"early-data-header-name":"X-Ed"}})", "/e", "-", "cGk", false, "ng"},
      {"http-upgrade", R"({"network":"ws","ws-opts":{"path":"/u","v2ray-http-upgrade":true}})", "/u", "-", "", true},
      {"http-upgrade fast open", R"({"network":"ws","ws-opts":{"path":"/u","v2ray-http-upgrade":true,"v2ray-http-upgrade-fast-open":true}})", "/u", "-", "", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunCo([&]() -> Task<void> {
      auto srv = co_await Server::Start();
      const std::string addr = "127.0.0.1:" + std::to_string(srv.port);
      auto st = Stack::Build(Block(tc.block), {.subject = "probe " + addr, .addr = addr},
                             *testing::TestEnvironment());
      CO_ASSERT(st.has_value());
      EXPECT_EQ((*st)->Network(), "ws");
      Seen seen;
      auto server = Go(co_await asio::this_coro::executor, [&]() -> Task<void> {
        auto c = co_await srv.AcceptLater()();
        CO_ASSERT(c != nullptr);
        co_await Serve(c, tc.first.size(), &seen);
      });
      auto carrier = co_await net::DialTCP(context::Background(), Loopback(srv.port));
      CO_ASSERT(carrier.has_value());
      auto c = co_await (*st)->Apply(context::Background(), *carrier);
      CO_ASSERT(c.has_value());
      auto w = co_await (*c)->Write(AsBytes("ping"));
      CO_ASSERT(w.has_value());
      std::vector<uint8_t> buf(16);
      auto r = co_await (*c)->Read(buf);
      CO_ASSERT(r.has_value());
      EXPECT_EQ(Text(std::span(buf).first(*r)), "pong");
      co_await Join(server);
      EXPECT_EQ(seen.req.target, tc.target);
      // Early data in a header of its own is the server's business (ours reads only the
      // protocol header), so it sees the rest.
      EXPECT_EQ(seen.first, tc.first);
      const std::string* proto = seen.req.headers.Get("Sec-WebSocket-Protocol");
      EXPECT_EQ(proto ? *proto : "-", tc.protocol);
      if (!tc.early_hdr.empty()) {
        const std::string* e = seen.req.headers.Get("X-Ed");
        EXPECT_TRUE(e && *e == tc.early_hdr);
      }
      EXPECT_EQ(ws::IsV2rayHttpUpdate(seen.req), tc.raw);
      if (tc.name == "plain") {
        const std::string* h = seen.req.headers.Get("Host");
        EXPECT_TRUE(h && *h == "cdn.test") << "the ws-opts Host header is the Host line";
        bool canonical = false;
        for (const auto& [n, v] : seen.req.headers.fields) canonical |= n == "X-Velora" && v == "1";
        EXPECT_TRUE(canonical) << "header names go out in canonical form";
      } else {
        const std::string* h = seen.req.headers.Get("Host");
        EXPECT_TRUE(h && *h == "127.0.0.1") << "the Host line is the server's host";
      }
      (void)(*c)->Close();
    });
  }
}

// With the protocol's TLS on, the websocket runs inside the stack's TLS layer.
TEST(WebsocketLayer, BehindTheTLSLayer) {
  RunCo([&]() -> Task<void> {
    static const auto generated = component::ca::NewRandomTLSKeyPair("p256");
    auto kp = component::ca::ParseKeyPair(generated->cert_pem, generated->key_pem);
    auto scfg = std::make_shared<component::tls::ServerConfig>();
    scfg->certificate = [kp] { return Result<component::ca::KeyPair>(*kp); };
    auto srv = co_await Server::Start();
    const std::string addr = "127.0.0.1:" + std::to_string(srv.port);
    auto st = Stack::Build(
        Block(R"({"network":"ws","skip-cert-verify":true,"ws-opts":{"path":"/sec"}})"),
        {.subject = "probe " + addr, .addr = addr, .tls = true, .server_name = "ws.test"},
        *testing::TestEnvironment());
    CO_ASSERT(st.has_value());
    Seen seen;
    auto server = Go(co_await asio::this_coro::executor, [&]() -> Task<void> {
      auto c = co_await srv.AcceptLater()();
      CO_ASSERT(c != nullptr);
      co_await Serve(c, 4, &seen, scfg);
    });
    auto carrier = co_await net::DialTCP(context::Background(), Loopback(srv.port));
    CO_ASSERT(carrier.has_value());
    auto c = co_await (*st)->Apply(context::Background(), *carrier);
    CO_ASSERT(c.has_value());
    auto w = co_await (*c)->Write(AsBytes("ping"));
    CO_ASSERT(w.has_value());
    std::vector<uint8_t> buf(16);
    auto r = co_await (*c)->Read(buf);
    CO_ASSERT(r.has_value());
    EXPECT_EQ(Text(std::span(buf).first(*r)), "pong");
    co_await Join(server);
    EXPECT_EQ(seen.req.target, "/sec");
    EXPECT_EQ(seen.first, "ping");
    (void)(*c)->Close();
  });
}

// A protocol from outside the parser that names "ws" gets the layer: its greeting travels in a
// websocket frame.
struct ProbeOption {
  BasicOption basic;
  std::string name, server;
  int64_t port = 0;
  TransportOptions transport;
  static const structure::Fields& StructureFields() {
    static const structure::Fields f = {
        structure::Embed<&ProbeOption::basic>("BasicOption"),
        structure::Field<&ProbeOption::name>("Name", R"(proxy:"name")"),
        structure::Field<&ProbeOption::server>("Server", R"(proxy:"server")"),
        structure::Field<&ProbeOption::port>("Port", R"(proxy:"port")"),
        structure::Embed<&ProbeOption::transport>("TransportOptions"),
    };
    return f;
  }
};

class Probe final : public ProtocolOutbound {
 public:
  Probe(BaseOption base, EnvironmentPtr env, ProbeOption opt, StackPtr s)
      : ProtocolOutbound(std::move(base), std::move(env), opt.basic.dialer_proxy),
        stack_(std::move(s)) {}
  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                              const constant::Metadata& m) override {
    co_return co_await DialStream(*this, ctx, m);
  }
  Task<Result<net::ConnPtr>> StreamConnContext(const context::Context& ctx, net::ConnPtr c,
                                               const constant::Metadata&) {
    auto layered = co_await stack_->Apply(ctx, c);
    if (!layered) co_return Fail(layered.error());
    auto w = co_await (*layered)->Write(AsBytes("ping"));
    if (!w) co_return Fail(w.error());
    co_return std::move(*layered);
  }

 private:
  StackPtr stack_;
};

Result<std::shared_ptr<Probe>> NewProbe(ProbeOption opt, EnvironmentPtr env) {
  if (!env) env = testing::TestEnvironment();
  std::string addr = ServerAddress(opt.server, opt.port);
  auto st = Stack::Build(opt.transport, {.subject = "probe " + addr, .addr = addr}, *env);
  if (!st) return Fail(st.error());
  BaseOption base =
      ProtocolBaseOption(opt.basic, opt.name, addr, constant::AdapterType::kSocks5, false);
  BasicOption basic = opt.basic;
  return MakeProtocolOutbound<Probe>(basic, std::move(base), std::move(env), std::move(opt),
                                     std::move(*st));
}

TEST(WebsocketLayer, AProtocolNamingWsGetsIt) {
  Registry kinds = BuiltProtocols();
  kinds.Register("probe", Kind<ProbeOption>(NewProbe));
  ParseEnv env = adapter::testing::TestParseEnv();
  env.parser = std::make_shared<const ProxyParser>(std::move(kinds));
  RunCo([&]() -> Task<void> {
    auto srv = co_await Server::Start();
    auto p = ParseProxy(json::parse(R"({"type":"probe","name":"p","server":"127.0.0.1","port":)" +
                                    std::to_string(srv.port) +
                                    R"(,"network":"ws","ws-opts":{"path":"/probe?ed=64"}})")
                            .as_object(),
                        env);
    CO_ASSERT(p.has_value());
    Seen seen;
    auto server = Go(co_await asio::this_coro::executor, [&]() -> Task<void> {
      auto c = co_await srv.AcceptLater()();
      CO_ASSERT(c != nullptr);
      co_await Serve(c, 4, &seen);
    });
    auto c = co_await (*p)->DialContext(context::Background(), To("dest.test", 80));
    CO_ASSERT(c.has_value());
    std::vector<uint8_t> buf(16);
    auto r = co_await (*c)->Read(buf);
    CO_ASSERT(r.has_value());
    EXPECT_EQ(Text(std::span(buf).first(*r)), "pong");
    co_await Join(server);
    EXPECT_EQ(seen.req.target, "/probe");
    EXPECT_EQ(seen.first, "ping") << "the greeting went in the upgrade's early data";
    (void)(*c)->Close();
  });
}

}  // namespace
}  // namespace orvane::adapter::outbound::stack
