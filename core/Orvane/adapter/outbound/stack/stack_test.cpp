// The shared option block and the layer builder: what the block decodes to, which security layer
// a block selects (and which blocks are refused), the order the layers run in, and that a layer
// registered once is used by a stack that names it while an unregistered one is refused.
#include "adapter/outbound/stack/stack.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "adapter/outbound/registry.h"
#include "common/net/net_testing.h"
#include "common/net/tcp.h"
#include "adapter/outbound/outbound_testing.h"
#include "common/net/pipe.h"
#include "common/runtime/runtime.h"
#include "component/tls/tls.h"
#include "transport/shadowtls/server.h"

namespace orvane::adapter::outbound::stack {
namespace {

namespace json = boost::json;
using net::nettest::RunCo;

const char kKey[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";  // 32 bytes, URL-safe, raw

TransportOptions Block(const std::string& text) {
  TransportOptions t;
  auto s = ProxyDecoder().Decode(json::parse(text).as_object(), &t);
  EXPECT_TRUE(s) << text << ": " << (s ? "" : s.error().Text());
  return t;
}

StackSettings Settings(bool tls = false) {
  return {.subject = "probe 127.0.0.1:1",
          .addr = "127.0.0.1:1",
          .tls = tls,
          .server_name = "example.test"};
}

TEST(TransportOptions, EveryPartDecodesFromTheEntrysOwnKeys) {
  auto t = Block(R"({"skip-cert-verify":true,"client-fingerprint":"chrome","alpn":["h2"],
                     "network":"grpc","ws-opts":{"path":"/w","headers":{"Host":"h"},
                       "max-early-data":2048},
                     "http-opts":{"path":["/a","/b"],"headers":{"X":["1","2"]}},
                     "h2-opts":{"host":["a.test"]},
                     "grpc-opts":{"grpc-service-name":"svc","max-streams":4},
                     "mkcp-opts":{"mtu":1200,"seed":"s"},
                     "mekya-opts":{"url":"https://m.test","kcp":{"tti":20}},
                     "xhttp-opts":{"mode":"stream-one"},
                     "tlsmirror-opts":{"primary-key":"k","explicit-nonce-ciphersuites":[4865]},
                     "jls-opts":{"username":"u","password":"p"}})");
  EXPECT_TRUE(t.tls.skip_cert_verify);
  EXPECT_EQ(t.security.client_fingerprint, "chrome");
  EXPECT_EQ(t.security.alpn, std::vector<std::string>{"h2"});
  EXPECT_EQ(t.net.network, "grpc");
  EXPECT_EQ(t.net.ws_opts.path, "/w");
  EXPECT_EQ(t.net.ws_opts.headers.at("Host"), "h");
  EXPECT_EQ(t.net.ws_opts.max_early_data, 2048);
  EXPECT_EQ(t.net.http_opts.path.size(), 2u);
  EXPECT_EQ(t.net.http_opts.headers.at("X").size(), 2u);
  EXPECT_EQ(t.net.h2_opts.host, std::vector<std::string>{"a.test"});
  EXPECT_EQ(t.net.grpc_opts.grpc_service_name, "svc");
  EXPECT_EQ(t.net.grpc_opts.max_streams, 4);
  EXPECT_EQ(t.net.grpc_opts.max_connections, 0);
  EXPECT_EQ(t.net.mkcp_opts.mtu, 1200u);
  EXPECT_EQ(t.net.mekya_opts.kcp.tti, 20u);
  EXPECT_EQ(t.net.xhttp_opts.at("mode").as_string(), "stream-one");
  EXPECT_EQ(t.security.tlsmirror_opts.primary_key, "k");
  EXPECT_EQ(t.security.tlsmirror_opts.explicit_nonce_ciphersuites, std::vector<uint16_t>{4865});
  EXPECT_EQ(t.security.jls_opts.username, "u");
}

// The carrier traffic generator of tlsmirror-opts: every key of a step reaches the settings the
// dial runs with; a key of the wrong type is refused when the block is read.
TEST(TransportOptions, TLSMirrorTrafficGenerator) {
  auto t = Block(R"({"tlsmirror-opts":{"primary-key":"k","embedded-traffic-generator":{"steps":[
      {"name":"home","host":"site.test:8443","path":"/","method":"HEAD",
       "headers":[{"name":"accept","value":"text/html","values":["a","b"]}],
       "next-step":[{"weight":1,"goto-location":1},{"weight":3,"goto-location":0}],
       "connection-ready":true,"connection-recall-exit":true,
       "wait-time":{"base-nanoseconds":2000000000,"uniform-random-multiplier-nanoseconds":5},
       "h2-do-not-wait-for-download-finish":true},
      {"host":"site.test","path":"/next"}]}}})");
  const auto c = TLSMirrorConfigOf(t.security.tlsmirror_opts);
  ASSERT_TRUE(c.embedded_traffic_generator.has_value());
  const auto& steps = c.embedded_traffic_generator->steps;
  ASSERT_EQ(steps.size(), 2u);
  const auto& a = steps[0];
  EXPECT_EQ(a.name, "home");
  EXPECT_EQ(a.host, "site.test:8443");
  EXPECT_EQ(a.path, "/");
  EXPECT_EQ(a.method, "HEAD");
  ASSERT_EQ(a.headers.size(), 1u);
  EXPECT_EQ(a.headers[0].name, "accept");
  EXPECT_EQ(a.headers[0].value, "text/html");
  EXPECT_EQ(a.headers[0].values, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(a.next_step.size(), 2u);
  EXPECT_EQ(a.next_step[0].weight, 1);
  EXPECT_EQ(a.next_step[0].goto_location, 1);
  EXPECT_EQ(a.next_step[1].weight, 3);
  EXPECT_EQ(a.next_step[1].goto_location, 0);
  EXPECT_TRUE(a.connection_ready);
  EXPECT_TRUE(a.connection_recall_exit);
  EXPECT_EQ(a.wait_time.base_nanoseconds, 2000000000u);
  EXPECT_EQ(a.wait_time.uniform_random_multiplier_nanoseconds, 5u);
  EXPECT_TRUE(a.h2_do_not_wait_for_download_finish);
  const auto& b = steps[1];
  EXPECT_EQ(b.path, "/next");
  EXPECT_TRUE(b.method.empty());
  EXPECT_FALSE(b.connection_ready || b.connection_recall_exit || b.h2_do_not_wait_for_download_finish);
  EXPECT_TRUE(b.next_step.empty());

  // No steps: no generator.
  for (const char* text : {R"({"tlsmirror-opts":{"primary-key":"k"}})",
                           R"({"tlsmirror-opts":{"primary-key":"k","embedded-traffic-generator":{"steps":[]}}})"}) {
    EXPECT_FALSE(TLSMirrorConfigOf(Block(text).security.tlsmirror_opts).embedded_traffic_generator.has_value())
        << text;
  }
  for (const char* text :
       {R"({"tlsmirror-opts":{"embedded-traffic-generator":{"steps":[{"next-step":[{"weight":"x"}]}]}}})",
        R"({"tlsmirror-opts":{"embedded-traffic-generator":{"steps":[{"headers":[{"values":"one"}]}]}}})",
        R"({"tlsmirror-opts":{"embedded-traffic-generator":{"steps":{"host":"a"}}}})"}) {
    TransportOptions bad;
    EXPECT_FALSE(ProxyDecoder().Decode(json::parse(text).as_object(), &bad)) << text;
  }
}

// The security layer a block selects, and the blocks refused when they are read.
TEST(Stack, SecurityModeSelectionAndExclusivity) {
  const std::string reality = std::string(R"("reality-opts":{"public-key":")") + kKey + R"("})";
  struct Case {
    std::string block;
    bool tls;
    std::string want;  // the security word, or the error text
    bool fails;
  };
  for (const auto& c : std::vector<Case>{
           {"{}", false, "", false},
           {"{}", true, "tls", false},
           {"{" + reality + "}", true, "reality", false},
           {R"({"shadow-tls-opts":{"password":"p"}})", true, "shadow-tls", false},
           {R"({"restls-opts":{"password":"p","version-hint":"tls13"}})", false, "restls", false},
           {R"({"restls-opts":{"password":"p"}})", false, "invalid version hint: should be either tls12 or tls13", true},
           {R"({"tlsmirror-opts":{"primary-key":"k"}})", true, "tlsmirror", false},
           // Without a primary key the TLSMirror record has no effect at all.
           {R"({"tlsmirror-opts":{"explicit-nonce-ciphersuites":[1]}})", true, "tls", false},
           {R"({"shadow-tls-opts":{"password":"p"},)" + reality + "}", true,
            "security modes are mutually exclusive: ShadowTLS, REALITY", true},
           {R"({"restls-opts":{"password":"p","version-hint":"tls13"},"jls-opts":{"username":"u","password":"p"},
                "tlsmirror-opts":{"primary-key":"k"}})",
            true, "security modes are mutually exclusive: Restls, JLS, TLSMirror", true},
           // The sub-records are checked before the modes are counted.
           {R"({"shadow-tls-opts":{"version":9},)" + reality + "}", true,
            "shadow-tls: unknown protocol version: 9", true},
           {R"({"jls-opts":{"username":"u","password":""}})", true, "jls: password is required",
            true},
       }) {
    auto s = Stack::Build(Block(c.block), Settings(c.tls), *testing::TestEnvironment());
    if (c.fails) {
      ASSERT_FALSE(s) << c.block;
      EXPECT_EQ(s.error().Text(), c.want) << c.block;
      continue;
    }
    ASSERT_TRUE(s) << c.block << ": " << s.error().Text();
    EXPECT_EQ((*s)->Security(), c.want) << c.block;
    EXPECT_EQ((*s)->TLSConfig() != nullptr, c.tls) << c.block;
  }
}

// Layers registered from outside the stack run in order (security, then network) on the dialled
// connection; a word the registry does not hold is refused with the one not-built wording.
TEST(Stack, RegisteredLayersRunInOrderAndUnregisteredOnesAreRefused) {
  auto trail = std::make_shared<std::vector<std::string>>();
  auto marker = [trail](std::string word) {
    return [trail, word](const context::Context&, net::ConnPtr c,
                         const Stack& s) -> Task<Result<net::ConnPtr>> {
      trail->push_back(word + "@" + s.Settings().server_name);
      co_return c;
    };
  };
  LayerRegistry layers;
  layers.Register("reality", marker("reality"));
  layers.Register("ws", marker("ws"));
  const std::string reality = std::string(R"("reality-opts":{"public-key":")") + kKey + R"("})";

  RunCo([&]() -> Task<void> {
    auto l = net::TCPListener::Listen(co_await boost::asio::this_coro::executor,
                                      netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
    auto dialled = co_await net::DialTCP(context::Background(), (*l)->AddrPort());
    EXPECT_TRUE(dialled);

    auto s = Stack::Build(Block(R"({"network":"ws",)" + reality + "}"), Settings(true),
                          *testing::TestEnvironment(), nullptr, layers);
    EXPECT_TRUE(s);
    auto out = co_await (*s)->Apply(context::Background(), *dialled);
    EXPECT_TRUE(out);
    EXPECT_EQ(out ? *out : nullptr, *dialled);
    EXPECT_EQ(*trail, (std::vector<std::string>{"reality@example.test", "ws@example.test"}));

    struct Refusal {
      std::string block;
      bool tls;
      std::string want;
    };
    for (const auto& r : std::vector<Refusal>{
             {R"({"network":"grpc"})", false,
              "probe 127.0.0.1:1 network grpc: its transport is not built yet"},
             // The network is "tcp" when none is named, and "tcp" is a registered layer only
             // when a registry holds it.
             {R"({})", false, "probe 127.0.0.1:1 network tcp: its transport is not built yet"},
             {R"({"network":"ws","shadow-tls-opts":{"password":"p"}})", true,
              "probe 127.0.0.1:1 security shadow-tls: its layer is not built yet"},
         }) {
      trail->clear();
      auto st = Stack::Build(Block(r.block), Settings(r.tls), *testing::TestEnvironment(), nullptr, layers);
      EXPECT_TRUE(st);
      auto refused = co_await (*st)->Apply(context::Background(), *dialled);
      EXPECT_FALSE(refused) << r.block;
      if (!refused) continue;
      EXPECT_EQ(refused.error().Text(), r.want);
      EXPECT_TRUE(trail->empty()) << r.block;
    }
    (void)(*dialled)->Close();
  });
}

// The layers of this build: "tcp" (and the mKCP networks, whose session is the raw connection)
// passes the connection through; the security layers not built
// are refused by word.
TEST(Stack, BuiltLayers) {
  RunCo([&]() -> Task<void> {
    auto l = net::TCPListener::Listen(co_await boost::asio::this_coro::executor,
                                      netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
    auto dialled = co_await net::DialTCP(context::Background(), (*l)->AddrPort());
    EXPECT_TRUE(dialled);
    auto plain = Stack::Build(TransportOptions{}, Settings(false), *testing::TestEnvironment());
    auto out = co_await (*plain)->Apply(context::Background(), *dialled);
    EXPECT_TRUE(out && *out == *dialled);
    for (const char* word : {"shadow-tls", "restls", "jls", "tlsmirror", "kcp", "mkcp"}) {
      EXPECT_NE(BuiltLayers().Find(word), nullptr) << word;
    }
    for (const char* word : {"mekya", "xhttp"}) {
      EXPECT_EQ(BuiltLayers().Find(word), nullptr) << word;
    }
    (void)(*dialled)->Close();
  });
}

// shadow-tls-opts through the stack: a browser hello (the stack's client-fingerprint) runs the
// version 3 handshake through a ShadowTLS server in front of a real TLS 1.3 server, and the bytes
// then reach the server's data connection.
TEST(Stack, ShadowTLSLayerReachesTheServersDataConnection) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto pair = component::ca::NewRandomTLSKeyPair("p256");
    auto kp = component::ca::ParseKeyPair(pair->cert_pem, pair->key_pem);
    auto tls_server = std::make_shared<component::tls::ServerConfig>();
    tls_server->certificate = [kp] { return Result<component::ca::KeyPair>(*kp); };
    transport::shadowtls::DialFunc dial =
        [ex, tls_server](const context::Context&, const std::string&,
                         const std::string&) -> Task<Result<net::ConnPtr>> {
      auto [a, b] = net::Pipe(ex, clock::System(), 1 << 20);
      runtime::Spawn(ex, [](net::ConnPtr b, std::shared_ptr<component::tls::ServerConfig> cfg)
                             -> Task<void> {
        auto s = component::tls::Conn::Server(b, cfg);
        std::vector<uint8_t> buf(4096);
        while (co_await s->Read(buf)) {
        }
      }(b, tls_server), "handshake server");
      co_return a;
    };
    auto cfg = transport::shadowtls::NewServerConfig(3, "", {{"dana", "stls-pw"}},
                                                     {"site.test:443", dial}, std::nullopt,
                                                     false, 0, clock::System());
    CO_ASSERT(cfg.has_value());
    auto pipe = co_await net::nettest::LoopbackTcpPair();
    std::string got;
    std::optional<std::string> user;
    // The coroutine takes everything as parameters: a capturing lambda would be gone before it
    // resumes.
    runtime::Spawn(ex, [](net::ConnPtr s, transport::shadowtls::ServerConfigPtr cfg,
                          std::string* got, std::optional<std::string>* user) -> Task<void> {
      auto d = co_await transport::shadowtls::Server(context::Background(), s, cfg.get());
      if (!d) co_return;
      *user = transport::shadowtls::UserFromConn(*d);
      auto r = co_await net::nettest::ReadFull(**d, 4);
      if (r) got->assign(r->begin(), r->end());
      (void)(*d)->Close();
    }(pipe.server, *cfg, &got, &user), "shadowtls server");
    auto st = Stack::Build(Block(R"({"skip-cert-verify":true,"client-fingerprint":"chrome",
                                     "shadow-tls-opts":{"password":"stls-pw","version":3}})"),
                           Settings(true), *testing::TestEnvironment());
    CO_ASSERT(st.has_value());
    EXPECT_EQ((*st)->Security(), "shadow-tls");
    auto out = co_await (*st)->Apply(context::Background(), pipe.client);
    CO_ASSERT(out.has_value());
    CO_ASSERT((co_await (*out)->Write(net::nettest::AsBytes("ping"))).has_value());
    for (int i = 0; i < 200 && got.empty(); ++i) co_await net::nettest::Sleep(std::chrono::milliseconds(5));
    EXPECT_EQ(got, "ping");
    EXPECT_EQ(user.value_or(""), "dana");
    (void)(*out)->Close();
  });
}

}  // namespace
}  // namespace orvane::adapter::outbound::stack
