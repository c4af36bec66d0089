// The TLS security layers against a local TLS server: which client sends the hello for a
// client-fingerprint word (a browser shape offers other cipher suites than the standard client),
// that either client completes the handshake with a pinned certificate and
// the ALPN the protocol offers, that a wrong pin is refused, and that REALITY without a browser
// fingerprint or ECH without a configuration list is refused before a byte goes out.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>

#include "adapter/outbound/outbound_testing.h"
#include "adapter/outbound/registry.h"
#include "adapter/outbound/stack/stack.h"
#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "common/net/wrap/conns.h"
#include "component/tls/client/state.h"

namespace orvane::adapter::outbound::stack {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using net::nettest::RunCo;

const char kKey[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

const component::ca::GeneratedKeyPair& ServerPair() {
  static const auto g = component::ca::NewRandomTLSKeyPair("p256");
  return *g;
}

TransportOptions Block(const std::string& text) {
  TransportOptions t;
  auto s = ProxyDecoder().Decode(json::parse(text).as_object(), &t);
  EXPECT_TRUE(s) << text;
  return t;
}

// The cipher suite list of a ClientHello record.
std::vector<uint8_t> CipherSuites(const std::vector<uint8_t>& rec) {
  size_t off = 5 + 4 + 2 + 32;  // record, handshake header, version, random
  if (rec.size() < off + 1) return {};
  off += 1 + rec[off];
  if (rec.size() < off + 2) return {};
  size_t n = (rec[off] << 8) | rec[off + 1];
  off += 2;
  if (rec.size() < off + n) return {};
  return {rec.begin() + off, rec.begin() + off + n};
}

struct Outcome {
  Status client;
  std::vector<uint8_t> hello;  // the first record the server got (empty: nothing came)
  std::string alpn;            // what the server negotiated
  std::string echoed;
};

// Runs the stack's layers on one end of a pipe against a TLS server on the other end.
Task<Outcome> Exchange(const std::string& block, StackSettings settings,
                       ECHResolver ech = nullptr) {
  auto ex = co_await asio::this_coro::executor;
  Outcome out;
  auto st = Stack::Build(Block(block), settings, *orvane::adapter::outbound::testing::TestEnvironment(),
                         std::move(ech));
  EXPECT_TRUE(st) << block << (st ? std::string() : st.error().Text());
  if (!st) co_return out;
  auto [a, b] = net::Pipe(ex, orvane::clock::System(), 1 << 20);
  bool server_done = false;
  asio::co_spawn(
      ex,
      [&, b = b]() -> Task<void> {
        // The first record, kept aside to look at, then given to the server before the rest.
        std::vector<uint8_t> rec(5);
        size_t got = 0;
        while (got < rec.size()) {
          auto r = co_await b->Read(std::span<uint8_t>(rec).subspan(got));
          if (!r) break;
          got += *r;
          if (got == 5) rec.resize(5 + ((rec[3] << 8) | rec[4]));
        }
        if (got == rec.size() && got > 5) {
          out.hello = rec;
          auto kp = component::ca::ParseKeyPair(ServerPair().cert_pem, ServerPair().key_pem);
          auto scfg = std::make_shared<component::tls::ServerConfig>();
          scfg->certificate = [kp] { return Result<component::ca::KeyPair>(*kp); };
          scfg->next_protos = {"h2", "http/1.1"};
          auto srv = component::tls::Conn::Server(
              std::make_shared<net::wrap::CachedConn>(b, std::move(rec)), scfg);
          if (co_await srv->Handshake()) {
            out.alpn = component::tls::GetTLSConnectionState(srv).negotiated_protocol;
            uint8_t buf[64];
            auto r = co_await srv->Read(buf);
            if (r) (void)co_await srv->Write(std::span<const uint8_t>(buf, *r));
          }
        }
        (void)b->Close();
        server_done = true;
      },
      asio::detached);
  auto c = co_await (*st)->Apply(context::Background(), a);
  if (c) {
    const std::string ping = "ping";
    (void)co_await (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(ping.data()), ping.size()));
    uint8_t buf[64];
    auto r = co_await (*c)->Read(buf);
    if (r) out.echoed.assign(buf, buf + *r);
    out.client = Ok();
  } else {
    out.client = Fail(c.error());
  }
  (void)a->Close();
  while (!server_done) co_await asio::post(ex, asio::use_awaitable);
  co_return out;
}

StackSettings Settings(std::vector<std::string> alpn = {}) {
  return {.subject = "probe 127.0.0.1:1",
          .addr = "127.0.0.1:1",
          .tls = true,
          .server_name = "example.test",
          .alpn = std::move(alpn)};
}

TEST(TLSLayer, ClientFingerprintSelectsTheClientThatSendsTheHello) {
  const std::string pin = R"("fingerprint":")" + ServerPair().fingerprint + R"(")";
  struct Case {
    std::string fingerprint;
    bool browser;  // a browser shape sends the hello (its suites differ from the standard client's)
  };
  const std::vector<Case> cases = {
      {"", false}, {"none", false}, {"no-such-browser", false}, {"chrome", true}, {"firefox", true}};
  std::vector<std::string> blocks;
  for (const auto& c : cases) {
    blocks.push_back(R"({"client-fingerprint":")" + c.fingerprint + R"(",)" + pin + "}");
  }
  const StackSettings settings = Settings({"http/1.1"});
  std::vector<Outcome> got;
  RunCo([&]() -> Task<void> {
    for (const auto& b : blocks) got.push_back(co_await Exchange(b, settings));
  });
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& o = got[i];
    EXPECT_TRUE(o.client) << c.fingerprint << ": " << (o.client ? std::string() : o.client.error().Text());
    EXPECT_FALSE(CipherSuites(o.hello).empty()) << c.fingerprint;
    EXPECT_EQ(CipherSuites(o.hello) != CipherSuites(got[0].hello), c.browser) << c.fingerprint;
    EXPECT_EQ(o.alpn, "http/1.1") << c.fingerprint;
    EXPECT_EQ(o.echoed, "ping") << c.fingerprint;
  }
}

TEST(TLSLayer, RefusalsOfTheSelector) {
  const std::string reality = std::string(R"("reality-opts":{"public-key":")") + kKey + R"("})";
  const std::string wrong_pin = R"("fingerprint":")" + std::string(64, 'a') + R"(")";
  auto no_list = [](const context::Context&, const std::string&) -> Task<Result<std::vector<uint8_t>>> {
    co_return Fail(Error::New("no HTTPS record"));
  };
  struct Case {
    std::string block;
    std::string want;   // the start of the error text
    bool bytes_sent;    // whether a hello went out before the refusal
  };
  const std::vector<Case> cases = {
             {"{" + reality + "}", "127.0.0.1:1 connect error: REALITY is based on uTLS, please set a client-fingerprint", false},
             {R"({"client-fingerprint":"none",)" + reality + "}",
              "127.0.0.1:1 connect error: REALITY is based on uTLS, please set a client-fingerprint", false},
             {R"({"ech-opts":{"enable":true}})",
              "127.0.0.1:1 connect error: resolve ECH config error: no HTTPS record", false},
             {"{" + wrong_pin + "}", "127.0.0.1:1 connect error: ", true},
             {R"({"client-fingerprint":"chrome",)" + wrong_pin + "}", "127.0.0.1:1 connect error: ",
              true},
  };
  std::vector<Outcome> got;
  RunCo([&]() -> Task<void> {
    for (const auto& c : cases) got.push_back(co_await Exchange(c.block, Settings(), no_list));
  });
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& o = got[i];
    ASSERT_FALSE(o.client) << c.block;
    EXPECT_EQ(o.client.error().Text().substr(0, c.want.size()), c.want) << o.client.error().Text();
    EXPECT_EQ(!o.hello.empty(), c.bytes_sent) << c.block;
    EXPECT_TRUE(o.echoed.empty());
  }
}

}  // namespace
}  // namespace orvane::adapter::outbound::stack
