// The trojan outbound against a scripted TLS server on loopback: the request on the wire (key,
// command, destination), the ALPN the TLS layer offers, a pinned certificate and
// a wrong pin, datagram frames both ways (a reply from a domain-name source included), and the
// refusals of its options.
#include "adapter/outbound/trojan/trojan.h"

#include <boost/json.hpp>

#include "adapter/adapter_testing.h"
#include "adapter/outbound/outbound_testing.h"
#include "adapter/outbound/protocol_testing.h"
#include "adapter/parser.h"
#include "common/net/io.h"
#include "component/tls/client/state.h"
#include "component/tls/tls.h"
#include "constant/adapter_type.h"
#include "transport/socks5/socks5.h"
#include "transport/trojan/trojan.h"

namespace orvane::adapter::outbound {
namespace {

using namespace prototest;
namespace json = boost::json;
namespace tj = transport::trojan;

const component::ca::GeneratedKeyPair& Pair() {
  static const auto g = component::ca::NewRandomTLSKeyPair("p256");
  return *g;
}

Result<std::shared_ptr<Trojan>> Make(const std::string& extra, uint16_t port) {
  std::string text = R"({"name":"t","server":"127.0.0.1","password":"secret","port":)" +
                     std::to_string(port) + (extra.empty() ? "" : "," + extra) + "}";
  auto o = DecodeOption<TrojanOption>(json::parse(text).as_object(), {});
  if (!o) return Fail(o.error());
  return NewTrojan(std::move(*o), testing::TestEnvironment());
}

std::string Pin() { return R"("fingerprint":")" + Pair().fingerprint + R"(")"; }

// What the server saw of one connection.
struct Seen {
  std::string alpn;
  std::string key;
  uint8_t command = 0;
  std::string target;
  std::string payload;  // bytes after the header (TCP)
  bool handshake = false;
};

// Accepts one connection, runs TLS (the server prefers h2), reads the header and then `want`
// payload bytes; `reply` is written back.
Task<void> Serve(Server srv, Seen& seen, size_t want, std::string reply) {
  auto c = co_await srv.AcceptLater()();
  if (!c) co_return;
  auto kp = component::ca::ParseKeyPair(Pair().cert_pem, Pair().key_pem);
  auto scfg = std::make_shared<component::tls::ServerConfig>();
  scfg->certificate = [kp] { return Result<component::ca::KeyPair>(*kp); };
  scfg->next_protos = {"h2", "http/1.1"};
  auto tls = component::tls::Conn::Server(c, scfg);
  if (!co_await tls->Handshake()) {
    (void)c->Close();
    co_return;
  }
  seen.handshake = true;
  auto st = component::tls::GetTLSConnectionState(tls);
  seen.alpn = st.negotiated_protocol;
  std::vector<uint8_t> key(56), crlf(2), cmd(1);
  if (co_await net::ReadFull(*tls, key) && co_await net::ReadFull(*tls, crlf) &&
      co_await net::ReadFull(*tls, cmd)) {
    seen.key.assign(key.begin(), key.end());
    seen.command = cmd[0];
    auto a = co_await transport::socks5::ReadAddr(*tls);
    if (a) seen.target = a->String();
    (void)co_await net::ReadFull(*tls, crlf);
    std::vector<uint8_t> p(want);
    if (want && co_await net::ReadFull(*tls, p)) seen.payload.assign(p.begin(), p.end());
    if (!reply.empty()) {
      (void)co_await tls->Write(std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
    }
  }
  uint8_t b[16];
  (void)co_await tls->Read(b);  // until the client closes
  (void)tls->Close();
}

TEST(TrojanOutbound, StreamRequestTLSAndPin) {
  struct Case {
    std::string name;
    std::string extra;
    Metadata m;
    std::string target, alpn;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"defaults: h2 then http/1.1 offered", Pin(), To("example.test", 443),
       "example.test:443", "h2", false},
      {"sni and alpn", Pin() + R"(,"sni":"front.test","alpn":["http/1.1"])", ToIP("192.0.2.7", 80),
       "192.0.2.7:80", "http/1.1", false},
      {"an unknown network is TLS on TCP", Pin() + R"(,"network":"quic-ish")", To("a.test", 1),
       "a.test:1", "h2", false},
      {"browser hello", Pin() + R"(,"client-fingerprint":"chrome","alpn":["http/1.1"])",
       To("b.test", 8443), "b.test:8443", "http/1.1", false},
      {"wrong pin", R"("fingerprint":")" + std::string(64, 'b') + R"(")", To("a.test", 1), "", "", true},
      {"no pin, no skip: the generated certificate is not trusted", "", To("a.test", 1), "", "", true},
  };
  for (const auto& c : cases) {
    Seen seen;
    std::string answer;
    Status dial = Ok();
    RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto srv = co_await Server::Start();
      auto t = Make(c.extra, srv.port);
      EXPECT_TRUE(t) << c.name;
      if (!t) co_return;
      auto script = Go(ex, [&, srv]() { return Serve(srv, seen, 5, "world"); });
      auto conn = co_await (*t)->DialContext(context::Background(), c.m);
      if (conn) {
        (void)co_await (*conn)->Write(AsBytes("hello"));
        uint8_t b[5];
        if (co_await net::ReadFull(**conn, b)) answer.assign(b, b + 5);
        (void)(*conn)->Close();
      } else {
        dial = Fail(conn.error());
      }
      co_await Join(script);
      srv.l->Close();
    });
    if (c.refused) {
      EXPECT_FALSE(dial) << c.name;
      if (!dial) {
        EXPECT_NE(dial.error().Text().find("connect error: "), std::string::npos)
            << dial.error().Text();
      }
      EXPECT_TRUE(seen.key.empty()) << c.name;
      continue;
    }
    EXPECT_TRUE(dial) << c.name << ": " << (dial ? std::string() : dial.error().Text());
    EXPECT_EQ(seen.key, tj::Key("secret")) << c.name;
    EXPECT_EQ(seen.command, tj::kCommandTCP) << c.name;
    EXPECT_EQ(seen.target, c.target) << c.name;
    EXPECT_EQ(seen.alpn, c.alpn) << c.name;
    EXPECT_EQ(seen.payload, "hello") << c.name;
    EXPECT_EQ(answer, "world") << c.name;
  }
}

// A UDP association: command 3 with the first datagram's destination, one frame per datagram to
// any destination, replies read with their sources (a domain-name source included).
TEST(TrojanOutbound, DatagramFrames) {
  Seen seen;
  std::vector<std::string> frames;  // "dest|payload" as the server read them
  std::vector<std::string> got;     // "source|payload" as the client read them
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto srv = co_await Server::Start();
    auto t = Make(Pin() + R"(,"udp":true)", srv.port);
    EXPECT_TRUE(t);
    if (!t) co_return;
    auto script = Go(ex, [&, srv]() mutable -> Task<void> {
      auto c = co_await srv.AcceptLater()();
      if (!c) co_return;
      auto kp = component::ca::ParseKeyPair(Pair().cert_pem, Pair().key_pem);
      auto scfg = std::make_shared<component::tls::ServerConfig>();
      scfg->certificate = [kp] { return Result<component::ca::KeyPair>(*kp); };
      auto tls = component::tls::Conn::Server(c, scfg);
      if (!co_await tls->Handshake()) co_return;
      std::vector<uint8_t> head(56 + 2 + 1);
      if (!co_await net::ReadFull(*tls, head)) co_return;
      seen.command = head[58];
      auto a = co_await transport::socks5::ReadAddr(*tls);
      if (a) seen.target = a->String();
      std::vector<uint8_t> crlf(2);
      (void)co_await net::ReadFull(*tls, crlf);
      tj::PacketConn pc(tls);
      for (int i = 0; i < 2; ++i) {
        auto d = co_await pc.WaitReadFrom();
        if (!d) break;
        frames.push_back(d->addr->String() + "|" + Text(d->data.Bytes()));
      }
      (void)co_await tj::WritePacket(*tls, netip::SocksAddr::Parse("198.51.100.1:53"),
                                     AsBytes("r1"));
      (void)co_await tj::WritePacket(*tls, netip::SocksAddr::Parse("dns.test:53"), AsBytes("r2"));
      uint8_t b[16];
      (void)co_await tls->Read(b);
    });
    auto pc = co_await (*t)->ListenPacketContext(context::Background(),
                                                 ToIP("198.51.100.1", 53, true));
    EXPECT_TRUE(pc) << (pc ? std::string() : pc.error().Text());
    if (pc) {
      (void)co_await (*pc)->WriteTo(AsBytes("q1"), *netip::UDPAddrFrom(netip::MustParseAddrPort("198.51.100.1:53")));
      (void)co_await (*pc)->WriteTo(AsBytes("q2"), *netip::UDPAddrFrom(netip::MustParseAddrPort("203.0.113.9:123")));
      for (int i = 0; i < 2; ++i) {
        uint8_t b[2048];  // room for the longest address in front of the payload
        auto r = co_await (*pc)->ReadFrom(b);
        EXPECT_TRUE(r) << (r ? std::string() : r.error().Text());
        if (!r) break;
        got.push_back((r->addr ? r->addr->String() : "?") + "|" + Text(std::span(b, r->n)));
      }
      (void)(*pc)->Close();
    }
    co_await Join(script);
    srv.l->Close();
  });
  EXPECT_EQ(seen.command, tj::kCommandUDP);
  EXPECT_EQ(seen.target, "198.51.100.1:53");
  EXPECT_EQ(frames, (std::vector<std::string>{"198.51.100.1:53|q1", "203.0.113.9:123|q2"}));
  EXPECT_EQ(got, (std::vector<std::string>{"198.51.100.1:53|r1", "dns.test:53|r2"}));
}

TEST(TrojanOutbound, OptionRefusals) {
  const std::string reality = R"("reality-opts":{"public-key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"})";
  struct Case {
    std::string extra, want;
  };
  for (const auto& c : std::vector<Case>{
           {R"("ss-opts":{"enabled":true})", "empty password"},
           {R"("ss-opts":{"enabled":true,"method":"rot13","password":"p"})", "cipher not supported"},
           {R"("shadow-tls-opts":{"password":"p"},)" + reality,
            "security modes are mutually exclusive: ShadowTLS, REALITY"},
           {R"("jls-opts":{"username":"u","password":""})", "jls: password is required"},
       }) {
    auto t = Make(c.extra, 443);
    EXPECT_FALSE(t) << c.extra;
    if (!t) {
      EXPECT_EQ(t.error().Text(), c.want) << c.extra;
    }
  }
  // Accepted: ss-opts without a method use AES-128-GCM; the parser knows the word.
  EXPECT_TRUE(Make(R"("ss-opts":{"enabled":true,"password":"p"})", 443));
  auto p = ParseProxy(json::parse(R"({"type":"trojan","name":"t","server":"s.test","port":443,
                                      "password":"x","udp":true})").as_object(), adapter::testing::TestParseEnv());
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_TRUE((*p)->SupportUDP());
  EXPECT_EQ((*p)->Type(), constant::AdapterType::kTrojan);
}

}  // namespace
}  // namespace orvane::adapter::outbound
