// The core's TUIC server inbound: a profile with a `tuic` listener (tokens and users) and the fixed
// `tuic-server` section, run by the real core; our tuic outbound, driven from this test, reaches
// an origin through each with version 4 and version 5, TCP and UDP. Re-applying the profile with
// a changed `tuic-server` re-creates that server: the old token stops working, the new one works.
// Listeners that require a client certificate verified against a CA, and that hold ECH keys: our
// outbound with the issued certificate, or with the listener's ECH configuration, reaches the
// origin; without a certificate, with a stranger's, or with a configuration the listener does not
// hold, it is refused; the server name on the wire is the configuration's public name.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>
#include <string>

#include "adapter/outbound/outbound_testing.h"
#include "adapter/outbound/tuic/tuic.h"
#include "common/base64/base64.h"
#include "common/net/net_testing.h"
#include "component/sniffer/quic.h"
#include "component/tls/client/wire.h"
#include "tests/e2e/port_range_forwarder.h"
#include "tests/driver/core_driver.h"
#include "tests/e2e/peers.h"
#include "tests/e2e/tuic/tuic_server_testing.h"

namespace velora::e2e {
namespace {

namespace json = boost::json;
namespace ob = orvane::adapter::outbound;
using net::Task;
using net::nettest::RunCo;

constexpr const char* kUser = "3b0c4d2e-6f71-4a8b-9c0d-1e2f3a4b5c6d";

Result<std::shared_ptr<ob::Tuic>> Outbound(int port, const std::string& creds) {
  std::string text = R"({"name":"t","server":"127.0.0.1","skip-cert-verify":true,"port":)" +
                     std::to_string(port) + "," + creds + "}";
  auto o = ob::DecodeOption<ob::TuicOption>(json::parse(text).as_object(), {});
  if (!o) return orvane::Fail(o.error());
  return ob::NewTuic(std::move(*o), ob::testing::TestEnvironment());
}

orvane::constant::Metadata To(const netip::AddrPort& ap, bool udp = false) {
  orvane::constant::Metadata m;
  m.dst_ip = ap.addr();
  m.dst_port = ap.port();
  if (udp) m.net_work = orvane::constant::NetWork::kUDP;
  return m;
}

// Fetches the page through the outbound (plain HTTP/1.0, read to the end), then sends datagrams
// to a UDP echo until one comes back. Returns what failed first, empty when both worked.
std::string Exercise(int port, const std::string& creds, int web_port, const std::string& body) {
  std::string failed;
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto out = Outbound(port, creds);
    if (!out) {
      failed = out.error().Text();
      co_return;
    }
    auto ctx = orvane::context::Background();
    const auto limit = orvane::clock::System()->Now() + std::chrono::seconds(20);
    auto c = co_await (*out)->DialContext(
        ctx, To(netip::AddrPortFrom(netip::MustParseAddr("127.0.0.1"),
                                    static_cast<uint16_t>(web_port))));
    std::string got;
    if (c) {
      (void)(*c)->SetDeadline(limit);
      const std::string req = "GET /page.txt HTTP/1.0\r\nHost: origin\r\n\r\n";
      if (co_await (*c)->Write(net::nettest::AsBytes(req))) {
        std::vector<uint8_t> b(65536);
        for (;;) {
          auto n = co_await (*c)->Read(b);
          if (!n) break;
          got.append(reinterpret_cast<const char*>(b.data()), *n);
        }
      }
      (void)(*c)->Close();
    }
    if (got.size() < body.size() || got.compare(got.size() - body.size(), body.size(), body) != 0) {
      failed = "tcp: the page did not arrive whole (" + std::to_string(got.size()) + " bytes)";
      (void)(*out)->Close();
      co_return;
    }

    // A UDP echo origin on loopback.
    auto echo = net::UDPConn::Listen(ex, netip::AddrPort(netip::MustParseAddr("127.0.0.1"), 0), orvane::clock::System());
    if (!echo) {
      failed += " udp: no echo socket";
      (void)(*out)->Close();
      co_return;
    }
    auto echo_pc = *echo;
    orvane::runtime::Spawn(ex, [echo_pc]() -> Task<void> {
      std::vector<uint8_t> b(65536);
      for (;;) {
        auto r = co_await echo_pc->ReadFrom(b);
        if (!r) break;
        (void)co_await echo_pc->WriteTo(std::span(b).first(r->n), *r->addr);
      }
    }, "udp echo");
    auto dst = *echo_pc->LocalAddr()->GetAddrPort();
    auto pc = co_await (*out)->ListenPacketContext(ctx, To(dst, true));
    bool echoed = false;
    if (pc) {
      const auto payload = net::nettest::Pattern(700, 3);
      auto to = netip::UDPAddrFrom(dst);
      std::vector<uint8_t> back(4096);
      for (int i = 0; i < 20 && !echoed; ++i) {
        if (!co_await (*pc)->WriteTo(payload, *to)) break;
        (void)(*pc)->SetReadDeadline(orvane::clock::System()->Now() +
                                     std::chrono::milliseconds(500));
        auto r = co_await (*pc)->ReadFrom(back);
        echoed = r && r->n == payload.size() &&
                 std::equal(payload.begin(), payload.end(), back.begin());
      }
      (void)(*pc)->Close();
    }
    if (!echoed) failed += " udp: no echo came back";
    (void)echo_pc->Close();
    (void)(*out)->Close();
  });
  return failed;
}

TEST(TuicCoreServer, OutboundThroughTheCoresTuicListenersAndRecreatedFixedServer) {
  if (!HaveProgram("python3")) GTEST_SKIP() << "python3 missing";
  TempDir web, home;
  std::string body;
  for (int i = 0; i < 5000; ++i) body += "row " + std::to_string(i) + " of the origin page\n";
  WriteFile(web / "page.txt", body);
  int web_port = 0;
  Child http = StartWebServer(web.path, &web_port);
  ASSERT_GT(http.pid(), 0);

  auto gen = orvane::component::ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(gen);
  WriteFile(home / "cert.pem", gen->cert_pem);
  WriteFile(home / "key.pem", gen->key_pem);
  const int named = FreePort(Listen::kTcpAndUdp), fixed = FreePort(Listen::kTcpAndUdp);
  auto profile = [&](const std::string& fixed_token) {
    return "log-level: info\nmode: rule\n"
           "listeners:\n"
           "  - {name: tu-in, type: tuic, listen: 127.0.0.1, port: " +
           std::to_string(named) +
           ", certificate: cert.pem, private-key: key.pem, token: [named-token], users: {" +
           kUser + ": named-pw}}\n"
           "tuic-server: {enable: true, listen: '127.0.0.1:" + std::to_string(fixed) +
           "', certificate: cert.pem, private-key: key.pem, token: [" + fixed_token +
           "], users: {" + kUser + ": fixed-pw}}\n"
           "rules: ['MATCH,DIRECT']\n";
  };
  WriteFile(home / "config.yaml", profile("fixed-token"));
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string()), "");

  const std::string v5_named = std::string(R"("uuid":")") + kUser + R"(","password":"named-pw")";
  const std::string v5_fixed = std::string(R"("uuid":")") + kUser + R"(","password":"fixed-pw")";
  struct Case {
    const char* name;
    int port;
    std::string creds;
    bool works;
  } cases[] = {
      {"named, v4", named, R"("token":"named-token","udp-relay-mode":"native")", true},
      {"named, v5", named, v5_named + R"(,"udp-relay-mode":"quic")", true},
      {"named, v4 wrong token", named, R"("token":"fixed-token")", false},
      {"named, v5 wrong password", named, v5_fixed, false},
      {"fixed, v4", fixed, R"("token":"fixed-token")", true},
      {"fixed, v5", fixed, v5_fixed + R"(,"udp-relay-mode":"native")", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto failed = Exercise(c.port, c.creds, web_port, body);
    if (c.works) {
      EXPECT_EQ(failed, "");
    } else {
      EXPECT_NE(failed, "") << "a wrong credential was served";
    }
  }

  // A changed fixed section re-creates its server; the named listener is left as it was.
  WriteFile(home / "config.yaml", profile("rotated-token"));
  auto setup = core.Invoke("setupConfig", json::object{});
  ASSERT_EQ(setup.at("result"), json::value("")) << json::serialize(setup);
  EXPECT_NE(Exercise(fixed, R"("token":"fixed-token")", web_port, body), "")
      << "the old token still works after the change";
  EXPECT_EQ(Exercise(fixed, R"("token":"rotated-token")", web_port, body), "");
  EXPECT_EQ(Exercise(named, R"("token":"named-token")", web_port, body), "");
}

namespace tc = orvane::component::tls::client;

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// An X25519 ECH key with its configuration for public.test: the listener's "ECH KEYS" PEM text
// and the client's base64 ECHConfigList.
struct EchKeys {
  std::string pem, list_b64;
};
EchKeys MakeEch(uint8_t id) {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  tc::Bytes priv(32), pub(32);
  size_t n = 32;
  EVP_PKEY_get_raw_private_key(k, priv.data(), &n);
  n = 32;
  EVP_PKEY_get_raw_public_key(k, pub.data(), &n);
  EVP_PKEY_free(k);
  tc::Writer c;
  c.U8(id);
  c.U16(0x0020);
  c.PutPrefixed(2, pub);
  c.U16(4);
  c.U16(0x0001);
  c.U16(0x0001);
  c.U8(0);
  size_t name = c.Open(1);
  c.Put(std::string_view("public.test"));
  c.Close(name, 1);
  c.U16(0);
  tc::Writer cfg;
  cfg.U16(0xfe0d);
  cfg.PutPrefixed(2, c.bytes());
  tc::Writer entry, list;
  entry.PutPrefixed(2, priv);
  entry.PutPrefixed(2, cfg.bytes());
  list.PutPrefixed(2, cfg.bytes());
  auto b64 = [](const tc::Bytes& b) {
    return orvane::base64::Encode(orvane::base64::kStdEncoding,
                                  std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  };
  std::string body = b64(entry.bytes()), lines;
  for (size_t i = 0; i < body.size(); i += 64) lines += body.substr(i, 64) + "\n";
  return {"-----BEGIN ECH KEYS-----\n" + lines + "-----END ECH KEYS-----\n", b64(list.bytes())};
}

// The error of one request through the outbound: of the dial, or of the first write or read
// ("" when an answer came).
std::string DialError(int port, const std::string& creds, int web_port) {
  std::string err;
  RunCo([&]() -> Task<void> {
    auto out = Outbound(port, creds);
    if (!out) {
      err = out.error().Text();
      co_return;
    }
    auto c = co_await (*out)->DialContext(
        orvane::context::Background(),
        To(netip::AddrPortFrom(netip::MustParseAddr("127.0.0.1"), static_cast<uint16_t>(web_port))));
    if (!c) {
      err = c.error().Text();
      (void)(*out)->Close();
      co_return;
    }
    // The client's certificate is judged after the client finished its side of the handshake:
    // a refusal shows on the first read.
    (void)(*c)->SetDeadline(orvane::clock::System()->Now() + std::chrono::seconds(20));
    const std::string req = "GET /page.txt HTTP/1.0\r\nHost: origin\r\n\r\n";
    std::vector<uint8_t> b(65536);
    if (auto w = co_await (*c)->Write(net::nettest::AsBytes(req)); !w) {
      err = w.error().Text();
    } else if (auto n = co_await (*c)->Read(b); !n) {
      err = n.error().Text();
    }
    (void)(*c)->Close();
    (void)(*out)->Close();
  });
  return err;
}

TEST(TuicCoreServer, ClientCertificatesAndEncryptedClientHelloOnTheCoresListeners) {
  if (!HaveProgram("python3")) GTEST_SKIP() << "python3 missing";
  if (!HaveProgram("openssl")) GTEST_SKIP() << "openssl program not installed (certificates)";
  TempDir web, home;
  std::string body;
  for (int i = 0; i < 2000; ++i) body += "line " + std::to_string(i) + " of the origin page\n";
  WriteFile(web / "page.txt", body);
  int web_port = 0;
  Child http = StartWebServer(web.path, &web_port);
  ASSERT_GT(http.pid(), 0);
  ASSERT_TRUE(MakeCerts(home));
  auto stranger = orvane::component::ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(stranger);
  const EchKeys served = MakeEch(4), other = MakeEch(8);
  WriteFile(home / "ech.pem", served.pem);

  const int mtls = FreePort(Listen::kTcpAndUdp), ech = FreePort(Listen::kTcpAndUdp);
  WriteFile(home / "config.yaml",
            "log-level: info\nmode: rule\nlisteners:\n"
            "  - {name: tu-mtls, type: tuic, listen: 127.0.0.1, port: " + std::to_string(mtls) +
                ", certificate: leaf.chain.pem, private-key: leaf.key, client-auth-type: require-and-verify,"
                " client-auth-cert: ca.pem, token: [t1]}\n"
            "  - {name: tu-ech, type: tuic, listen: 127.0.0.1, port: " + std::to_string(ech) +
                ", certificate: leaf.chain.pem, private-key: leaf.key, ech-key: ech.pem, users: {" +
                kUser + ": pw}}\n"
            "rules: ['MATCH,DIRECT']\n");
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string()), "");

  auto pem = [](const std::string& text) { return json::serialize(json::value(text)); };
  const std::string issued = R"("certificate":)" + pem(Slurp(home / "client.chain.pem")) +
                             R"(,"private-key":)" + pem(Slurp(home / "client.key"));
  const std::string foreign = R"("certificate":)" + pem(stranger->cert_pem) + R"(,"private-key":)" +
                              pem(stranger->key_pem);
  const std::string v5 = std::string(R"("sni":"localhost","uuid":")") + kUser + R"(","password":"pw")";
  struct Case {
    const char* name;
    int port;
    std::string creds;
    std::string refusal;  // empty: the page and the echo come
  } cases[] = {
      {"issued certificate", mtls, R"("token":"t1",)" + issued, ""},
      {"no certificate", mtls, R"("token":"t1")", "didn't provide a certificate"},
      {"stranger's certificate", mtls, R"("token":"t1",)" + foreign, "failed to verify client certificate"},
      {"the listener's ECH configuration", ech,
       v5 + R"(,"ech-opts":{"enable":true,"config":")" + served.list_b64 + R"("})", ""},
      {"an ECH configuration the listener does not hold", ech,
       v5 + R"(,"ech-opts":{"enable":true,"config":")" + other.list_b64 + R"("})", "tls: server rejected ECH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.refusal.empty()) {
      EXPECT_EQ(Exercise(c.port, c.creds, web_port, body), "");
    } else {
      const std::string err = DialError(c.port, c.creds, web_port);
      EXPECT_NE(err.find(c.refusal), std::string::npos) << err;
    }
  }

  // On the wire the hello names the public name only: the Initial packets seen by a relay in
  // front of the listener, opened as anyone can open them.
  PortRangeForwarder relay(ech, 1);
  EXPECT_EQ(DialError(std::stoi(relay.Ports()),
                      v5 + R"(,"ech-opts":{"enable":true,"config":")" + served.list_b64 + R"("})", web_port),
            "");
  auto sniff = orvane::component::sniffer::NewQUICPacketSender(nullptr, nullptr, orvane::clock::System());
  for (const auto& d : relay.ClientDatagrams()) {
    if (!sniff->ServerName().empty() || sniff->Closed()) break;
    (void)sniff->Examine(d);
  }
  EXPECT_EQ(sniff->ServerName(), "public.test");
}

}  // namespace
}  // namespace velora::e2e
