// The running core with VLESS, Trojan and VMess listeners behind REALITY (reality-config, posing
// as a local nginx with TLS 1.3) and a mixed port behind REALITY:
// - the VLESS, Trojan and VMess outbounds with reality-opts pointing at them carry a download and
//   an upload of several MiB through the core's mixed ports, byte for byte, and so does VLESS
//   with the Vision flow (a TLS download from nginx inside);
// - plain TLS clients (curl, openssl s_client) pointed at a listener are relayed to nginx and get
//   its certificate and page;
// - proxies with a wrong short id or a server name the listener does not serve are relayed to
//   nginx as well and get nothing through;
// - our REALITY client reaches the mixed port behind REALITY and asks it for a page, and with its
//   clock two minutes off (more than max-time-difference) is relayed to nginx instead; two
//   clients stalled in the handshake do not hold it up;
// - a port with limit-fallback-download holds the relay of a plain client to its rate.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "common/base64/base64.h"
#include "common/net/tcp.h"
#include "component/tls/client/reality.h"
#include "tests/driver/core_driver.h"
#include "tests/e2e/peers.h"
#include "tests/e2e/tls_site.h"

namespace velora::e2e {
namespace {

namespace asio = boost::asio;
namespace tc = orvane::component::tls::client;
using namespace orvane;



struct Keys {
  std::string private_key, public_key;  // unpadded base64url
  std::array<uint8_t, 32> public_raw{};
};

Keys NewKeys() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  uint8_t priv[32];
  size_t len = 32;
  EVP_PKEY_get_raw_private_key(k, priv, &len);
  Keys out;
  len = 32;
  EVP_PKEY_get_raw_public_key(k, out.public_raw.data(), &len);
  EVP_PKEY_free(k);
  out.private_key = base64::Encode(base64::kRawURLEncoding, std::string_view(reinterpret_cast<char*>(priv), 32));
  out.public_key = base64::Encode(base64::kRawURLEncoding,
                                  std::string_view(reinterpret_cast<char*>(out.public_raw.data()), 32));
  return out;
}

// Our REALITY client (a Chrome hello) at port with its clock `offset` from the system's; on
// success it sends request inside and returns what came back until the far end closed.
Result<std::string> RealityRequest(int port, const Keys& keys, std::array<uint8_t, 8> short_id,
                                   std::chrono::seconds offset, const std::string& request,
                                   component::ca::CertPoolPtr roots) {
  asio::io_context ioc;
  Result<std::string> out = Fail("did not run");
  bool ended = false;
  tc::Fingerprints fp([] { return uint64_t{9}; });
  auto id = *fp.GetFingerprint("chrome");
  tc::RealityConfig cfg;
  cfg.PublicKey = keys.public_raw;
  cfg.ShortID = short_id;
  const auto clk = std::make_shared<clock::ManualClock>(clock::System()->WallNow() + offset);
  tc::RealityDeps deps;
  deps.clock = clk;
  deps.roots = std::move(roots);
  deps.random = [] { return uint64_t{3}; };
  deps.spawn = tc::RealitySpawn(ioc.get_executor());
  deps.sleep = tc::RealitySleep(clk);
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto c = co_await net::DialTCP(
            context::Background(),
            netip::AddrPortFrom(netip::MustParseAddr(std::string("127.0.0.1")), static_cast<uint16_t>(port)));
        if (!c) {
          out = Fail(c.error());
          ended = true;
          co_return;
        }
        auto r = co_await tc::GetRealityConn(context::Background(), *c, "localhost", cfg, id, deps);
        if (!r) {
          out = Fail(r.error());
          ended = true;
          co_return;
        }
        auto w = co_await (*r)->Write({reinterpret_cast<const uint8_t*>(request.data()), request.size()});
        std::string reply;
        std::vector<uint8_t> buf(65536);
        while (w) {
          auto n = co_await (*r)->Read(buf);
          if (!n || *n == 0) break;
          reply.append(reinterpret_cast<char*>(buf.data()), *n);
        }
        (void)(*r)->Close();
        out = reply;
        ended = true;
      },
      asio::detached);
  // Until the client is done and, when it was shown the real site, its fallback lingers: on its
  // clock, as a browser would, before it closes. The clock then moves past the longest linger and
  // the loop runs the close.
  const auto limit = clock::System()->Now() + std::chrono::seconds(30);
  while (!(ended && (ioc.stopped() || clk->Sleepers() > 0)) && clock::System()->Now() < limit) {
    ioc.run_one_for(std::chrono::seconds(1));
  }
  clk->Advance(std::chrono::seconds(15));
  ioc.restart();
  ioc.run_for(std::chrono::seconds(10));
  return out;
}

TEST(RealityCore, VlessTrojanAndVmessThroughTheCoresRealityListeners) {
  for (const char* p : {"curl", "python3", "nginx", "openssl"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TempDir web, home, site;
  ASSERT_TRUE(MakeCerts(site));
  std::filesystem::create_directories(site.path / "www");
  WriteFile(site / "www/index.html", "the genuine site behind the listener\n");
  std::string big;
  while (big.size() < 4'000'000) big += "tls row " + std::to_string(big.size()) + "\n";
  WriteFile(site / "www/big.txt", big);
  auto xfer = StartTransferWeb(web, home, 4'000'000, 3'000'000);
  ASSERT_GT(xfer.http.pid(), 0);
  const std::string& body = xfer.body;
  const std::string& up = xfer.up;
  const int web_port = xfer.web_port;
  int site_port = 0;
  Child nginx = StartTlsNginx(site, &site_port, "TLSv1.3", /*http2=*/true);
  ASSERT_GT(site_port, 0) << Slurp(site / "nginx.err");

  const Keys keys = NewKeys();
  constexpr const char* kUUID = "8a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  constexpr const char* kVisionUUID = "1b2c3d4e-5f6a-4b7c-8d9e-0f1a2b3c4d5e";
  const std::string layer = "reality-config: {dest: '127.0.0.1:" + std::to_string(site_port) +
                            "', private-key: " + keys.private_key +
                            ", short-id: ['0123abcd', ''], server-names: [localhost], "
                            "max-time-difference: 60000000}";
  const std::string opts = "tls: true, servername: localhost, client-fingerprint: chrome, "
                           "reality-opts: {public-key: " + keys.public_key + ", short-id: 0123abcd}";
  struct Hop {
    const char* in;
    const char* via;
    const char* proxy;
    std::string server;  // the listener's entry after name, listen and port
    std::string client;  // the proxy's entry after name, server and port
  };
  const std::vector<Hop> hops = {
      {"vl-in", "via-vl", "VL", std::string("type: vless, users: [{username: val, uuid: ") + kUUID +
                                    "}, {username: vis, uuid: " + kVisionUUID + ", flow: xtls-rprx-vision}]",
       std::string("type: vless, uuid: ") + kUUID + ", " + opts},
      {"tj-in", "via-tj", "TJ", "type: trojan, users: [{username: tom, password: tj-pw}]",
       "type: trojan, password: tj-pw, sni: localhost, client-fingerprint: chrome, "
       "reality-opts: {public-key: " + keys.public_key + ", short-id: ''}"},
      {"vm-in", "via-vm", "VM", std::string("type: vmess, users: [{username: eve, uuid: ") + kUUID + "}]",
       std::string("type: vmess, alterId: 0, cipher: auto, uuid: ") + kUUID + ", " + opts},
  };
  std::string listeners, proxies, rules;
  std::map<std::string, int> port;
  for (const auto& h : hops) {
    port[h.in] = FreePort();
    port[h.via] = FreePort();
    listeners += std::string("  - {name: ") + h.in + ", listen: 127.0.0.1, port: " + std::to_string(port[h.in]) +
                 ", " + h.server + ", " + layer + "}\n";
    listeners += std::string("  - {name: ") + h.via + ", type: mixed, listen: 127.0.0.1, port: " +
                 std::to_string(port[h.via]) + "}\n";
    proxies += std::string("  - {name: ") + h.proxy + ", server: 127.0.0.1, port: " + std::to_string(port[h.in]) +
               ", " + h.client + "}\n";
    rules += std::string("  - IN-NAME,") + h.in + ",DIRECT\n  - IN-NAME," + h.via + "," + h.proxy + "\n";
  }
  // Proxies the listener does not take: an unknown short id, a server name it does not serve.
  const std::string vl_port = std::to_string(port["vl-in"]);
  port["via-sid"] = FreePort();
  port["via-sni"] = FreePort();
  port["mx-in"] = FreePort();
  listeners += "  - {name: via-sid, type: mixed, listen: 127.0.0.1, port: " + std::to_string(port["via-sid"]) + "}\n";
  listeners += "  - {name: via-sni, type: mixed, listen: 127.0.0.1, port: " + std::to_string(port["via-sni"]) + "}\n";
  // A mixed port behind REALITY, with a clock limit of one second.
  listeners += "  - {name: mx-in, type: mixed, listen: 127.0.0.1, port: " + std::to_string(port["mx-in"]) +
               ", reality-config: {dest: '127.0.0.1:" + std::to_string(site_port) + "', private-key: " +
               keys.private_key + ", short-id: ['5a5a'], server-names: [localhost], max-time-difference: 1000000}}\n";
  proxies += "  - {name: SID, type: vless, server: 127.0.0.1, port: " + vl_port + ", uuid: " + kUUID +
             ", tls: true, servername: localhost, client-fingerprint: chrome, reality-opts: {public-key: " +
             keys.public_key + ", short-id: 0123abce}}\n";
  proxies += "  - {name: SNI, type: vless, server: 127.0.0.1, port: " + vl_port + ", uuid: " + kUUID +
             ", tls: true, servername: other.test, client-fingerprint: chrome, reality-opts: {public-key: " +
             keys.public_key + ", short-id: 0123abcd}}\n";
  // Vision over REALITY: the VLESS user with the flow.
  port["via-vv"] = FreePort();
  listeners += "  - {name: via-vv, type: mixed, listen: 127.0.0.1, port: " + std::to_string(port["via-vv"]) + "}\n";
  proxies += "  - {name: VV, type: vless, server: 127.0.0.1, port: " + vl_port + ", uuid: " + kVisionUUID +
             ", flow: xtls-rprx-vision, " + opts + "}\n";
  rules += "  - IN-NAME,via-vv,VV\n";
  // A mixed port behind REALITY whose relay to nginx is held to 1 MB/s after 100 kB.
  port["lim-in"] = FreePort();
  listeners += "  - {name: lim-in, type: mixed, listen: 127.0.0.1, port: " + std::to_string(port["lim-in"]) +
               ", reality-config: {dest: '127.0.0.1:" + std::to_string(site_port) + "', private-key: " +
               keys.private_key + ", short-id: [''], server-names: [localhost], "
               "limit-fallback-download: {after-bytes: 100000, bytes-per-sec: 1000000, burst-bytes-per-sec: 1000000}}}\n";
  rules += "  - IN-NAME,via-sid,SID\n  - IN-NAME,via-sni,SNI\n  - IN-NAME,mx-in,DIRECT\n";
  WriteFile(home / "config.yaml", "mode: rule\nlog-level: debug\nlisteners:\n" + listeners + "proxies:\n" + proxies +
                                      "rules:\n  - IN-TYPE,INNER,DIRECT\n" + rules + "  - MATCH,DIRECT\n");
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string()), "");

  // Our REALITY client and server: the bytes come through whole both ways on each protocol.
  for (const auto& h : hops) {
    SCOPED_TRACE(h.proxy);
    const std::string via = "curl -s -m 60 -x http://127.0.0.1:" + std::to_string(port[h.via]) +
                            " http://127.0.0.1:" + std::to_string(web_port);
    const std::string got = ShellOutput(via + "/page.txt");
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body) << "the page differs after the reality hop";
    EXPECT_EQ(ShellOutput(via + "/up --data-binary @" + (home / "up.bin")), Sha256Hex(up));
  }

  // Vision over REALITY: a TLS download from nginx through the Vision user, whose inner TLS records
  // go below the outer session once the inner handshake is done.
  const std::string vision = ShellOutput("curl -s -m 60 --cacert " + (site / "ca.pem") + " -x http://127.0.0.1:" +
                                         std::to_string(port["via-vv"]) + " https://localhost:" +
                                         std::to_string(site_port) + "/big.txt");
  EXPECT_EQ(vision.size(), big.size());
  EXPECT_TRUE(vision == big) << "the download through Vision over REALITY differs";
  EXPECT_EQ(ShellOutput("curl -s -m 60 -x http://127.0.0.1:" + std::to_string(port["via-vv"]) + " http://127.0.0.1:" +
                        std::to_string(web_port) + "/up --data-binary @" + (home / "up.bin")),
            Sha256Hex(up));

  // Plain TLS clients at the listener talk to nginx through it: curl checks nginx's certificate
  // for localhost and gets its page; openssl s_client sees nginx's leaf and TLS 1.3.
  const std::string page = ShellOutput("curl -s -m 20 --cacert " + (site / "ca.pem") + " https://localhost:" +
                                       vl_port + "/index.html");
  EXPECT_EQ(page, "the genuine site behind the listener\n");
  const std::string seen = ShellOutput("echo | openssl s_client -connect 127.0.0.1:" + vl_port +
                                       " -servername localhost -CAfile " + (site / "ca.pem") +
                                       " 2>/dev/null | openssl x509 -noout -fingerprint -sha256");
  const std::string leaf = ShellOutput("openssl x509 -noout -fingerprint -sha256 -in " + (site / "leaf.pem"));
  EXPECT_FALSE(leaf.empty());
  EXPECT_EQ(seen, leaf) << "s_client did not see nginx's certificate";
  const std::string proto = ShellOutput("echo | openssl s_client -connect 127.0.0.1:" + vl_port +
                                        " -servername localhost -CAfile " + (site / "ca.pem") +
                                        " 2>&1 | grep -c 'TLSv1.3'");
  EXPECT_NE(proto, "0\n");

  // The download limit of the relay: 4 MB from nginx take at least (4 MB - 100 kB - the 1 MB
  // bucket) / 1 MB/s, where the unlimited listener above serves them at once.
  const auto limit_start = clock::System()->Now();
  const std::string limited = ShellOutput("curl -s -m 30 --cacert " + (site / "ca.pem") + " https://localhost:" +
                                          std::to_string(port["lim-in"]) + "/big.txt");
  const auto limit_took = clock::System()->Now() - limit_start;
  EXPECT_TRUE(limited == big) << "the limited relay lost bytes";
  EXPECT_GE(limit_took, std::chrono::milliseconds(2500));
  EXPECT_LE(limit_took, std::chrono::seconds(15));
  const auto free_start = clock::System()->Now();
  EXPECT_TRUE(ShellOutput("curl -s -m 30 --cacert " + (site / "ca.pem") + " https://localhost:" + vl_port +
                          "/big.txt") == big);
  EXPECT_LT(clock::System()->Now() - free_start, std::chrono::milliseconds(2000));

  // A wrong short id and an unserved server name: relayed to nginx, nothing gets through.
  for (const char* via : {"via-sid", "via-sni"}) {
    SCOPED_TRACE(via);
    const std::string code = ShellTrimmed("curl -s -m 30 -o /dev/null -w '%{http_code}' -x http://127.0.0.1:" +
                                          std::to_string(port[via]) + " http://127.0.0.1:" +
                                          std::to_string(web_port) + "/page.txt");
    EXPECT_NE(code, "200");
  }
  const std::string log = Slurp(site / "access.log");
  // nginx's own ALPN came through the relay: curl spoke HTTP/2 with it.
  EXPECT_NE(log.find("GET /index.html HTTP/2.0"), std::string::npos) << log;

  // The mixed port behind REALITY: our REALITY client asks it (an HTTP proxy request inside) for
  // the page; with a clock two minutes off it is relayed to nginx, whose real certificate it
  // then gets (checked against the site's authority), and it refuses that server.
  auto roots = std::make_shared<component::ca::CertPool>();
  roots->AppendCertsFromPEM(Slurp(site / "ca.pem"));
  const std::string req = "GET http://127.0.0.1:" + std::to_string(web_port) +
                          "/page.txt HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(web_port) + "\r\nConnection: close\r\n\r\n";
  const std::array<uint8_t, 8> sid{0x5a, 0x5a, 0, 0, 0, 0, 0, 0};
  // Two clients that connect and stall in the handshake (one sends half a hello) do not hold up
  // the next client's handshake.
  Child stall1({"sh", "-c", "exec sleep 30 | socat - TCP:127.0.0.1:" + std::to_string(port["mx-in"])});
  Child stall2({"sh", "-c", "(printf '\\026\\003\\001\\002\\000\\001'; sleep 30) | socat - TCP:127.0.0.1:" +
                                std::to_string(port["mx-in"])});
  // Both are the core's before the next client comes: their sockets on the port belong to a
  // process (a connection still in the listen queue belongs to none).
  const std::string held = "ss -Htnp state established '( sport = :" + std::to_string(port["mx-in"]) + " )'";
  auto accepted = [&] {
    const std::string out = ShellOutput(held);
    size_t n = 0;
    for (size_t at = out.find("users:"); at != std::string::npos; at = out.find("users:", at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return accepted() >= 2; }, std::chrono::seconds(10), std::chrono::milliseconds(20)))
      << ShellOutput(held);
  const auto started = clock::System()->Now();
  auto ok = RealityRequest(port["mx-in"], keys, sid, std::chrono::seconds(0), req, roots);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->rfind("HTTP/1.", 0), 0u) << ok->substr(0, 200);
  EXPECT_TRUE(ok->size() >= body.size() && ok->substr(ok->size() - body.size()) == body)
      << "the page through the mixed port behind REALITY differs";
  EXPECT_LT(clock::System()->Now() - started, std::chrono::seconds(8));
  auto ahead = RealityRequest(port["mx-in"], keys, sid, std::chrono::seconds(120), req, roots);
  ASSERT_FALSE(ahead.has_value());
  EXPECT_EQ(ahead.error().Text(), "REALITY authentication failed");
  // Two minutes behind, nginx's fresh leaf is not yet valid on the client's clock: it was shown
  // the real certificate all the same.
  auto behind = RealityRequest(port["mx-in"], keys, sid, std::chrono::seconds(-120), req, roots);
  ASSERT_FALSE(behind.has_value());
  EXPECT_EQ(behind.error().Text(), "x509: certificate has expired or is not yet valid");
  // And a short id the mixed port does not serve.
  auto other = RealityRequest(port["mx-in"], keys, {0x5a, 0x5b}, std::chrono::seconds(0), req, roots);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Text(), "REALITY authentication failed");
}

}  // namespace
}  // namespace velora::e2e
