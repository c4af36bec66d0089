// The mixed port against clients that are not ours: curl in every proxy mode, proxychains4,
// socat with TLS; port forwards through socat.
#include <gtest/gtest.h>

#include <fstream>

#include "listener/http/http.h"
#include "constant/inbound_type.h"
#include "listener/mixed/mixed.h"
#include "listener/socks/socks.h"
#include "listener/forward/forward.h"
#include "tests/e2e/listener/listener_e2e.h"
#include "tests/e2e/peers.h"

namespace velora::e2e::listen {
namespace {

// Runs outside clients (curl, proxychains4, socat) against a mixed listener and against TCP and
// UDP port forwards, then checks what the client printed and, in several tests, the records the
// engine's tunnel kept. An origin on the engine's workers answers /ok with "hello", so that body
// shows a request went the whole way and back. Where curl has to reach a TLS port, socat bridges
// plain TCP to it. Ports are known only once the listener, origin or bridge is up, so command
// lines are built after them. A missing program skips the test.
TEST(MixedClients, CurlInEveryProxyMode) {
  if (!HaveProgram("curl")) GTEST_SKIP() << "curl not installed";
  MixedPort mp;
  Origin origin(mp.engine.workers);
  const std::string proxy = "127.0.0.1:" + std::to_string(mp.port);
  const std::string by_ip = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/ok";
  const std::string by_name = "http://localhost:" + std::to_string(origin.Port()) + "/ok";
  // With --socks4 and --socks5 curl sends the proxy an address, so those rows use the numeric URL
  // and expect an empty host. The 4a and hostname variants pass the name on, which the record must
  // keep. The last row expects kHTTPS for a plain http URL because -p makes curl open a CONNECT
  // tunnel.
  struct Case {
    std::string args;
    std::string url;
    constant::Type type;
    std::string host;  // the destination as the record holds it
  } cases[] = {
      {"--socks4 " + proxy, by_ip, constant::Type::kSocks4, ""},
      {"--socks4a " + proxy, by_name, constant::Type::kSocks4, "localhost"},
      {"--socks5 " + proxy, by_ip, constant::Type::kSocks5, ""},
      {"--socks5-hostname " + proxy, by_name, constant::Type::kSocks5, "localhost"},
      {"-x http://" + proxy, by_ip, constant::Type::kHTTP, ""},
      {"-p -x http://" + proxy, by_name, constant::Type::kHTTPS, "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // The cases share one engine and its records pile up, so the count before a request is the
    // index of the record it adds: the second case sees 1, waits for 2 and reads entry 1.
    const size_t before = mp.engine.tunnel->Count();
    auto r = Shell("curl -sS --max-time 20 " + c.args + " " + c.url + " 2>&1");
    EXPECT_EQ(r.out, "hello");
    ASSERT_TRUE(mp.engine.tunnel->WaitFor(before + 1));
    auto m = mp.engine.tunnel->Records()[before];
    EXPECT_EQ(m->type, c.type);
    EXPECT_EQ(m->in_name, "DEFAULT-MIXED");
    EXPECT_EQ(m->dst_port, origin.Port());
    EXPECT_EQ(m->host, c.host);
    EXPECT_EQ(m->src_ip, netip::MustParseAddr("127.0.0.1"));
  }
}

TEST(MixedClients, CurlWithProxyUser) {
  if (!HaveProgram("curl")) GTEST_SKIP() << "curl not installed";
  auto store = listener::auth::NewStore();
  // The password holds a colon on purpose. curl splits user from password at the first one, so
  // alice:s3cret:x must arrive as alice and s3cret:x.
  store->SetAuthenticator(component::auth::NewAuthenticator({{"alice", "s3cret:x"}}));
  MixedPort mp(store);
  Origin origin(mp.engine.workers);
  const std::string proxy = "127.0.0.1:" + std::to_string(mp.port);
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/ok";
  // curl reports 000 when no HTTP response came at all, which is how a refused SOCKS login looks.
  // Over HTTP the proxy can answer, and the rows tell a wrong password (403) from a missing one
  // (407).
  struct Case {
    std::string args;
    std::string want;  // body, or the status code curl reports
  } cases[] = {
      {"--socks5 " + proxy + " --proxy-user alice:s3cret:x", "hello"},
      {"--socks5 " + proxy + " --proxy-user alice:wrong", "000"},
      {"-x http://" + proxy + " --proxy-user alice:s3cret:x", "hello"},
      {"-x http://" + proxy + " --proxy-user alice:wrong", "403"},
      {"-x http://" + proxy, "407"},
      {"-p -x http://" + proxy + " --proxy-user alice:s3cret:x", "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    bool body = c.want == "hello";
    auto r = Shell("curl -s --max-time 20 " + c.args +
                   (body ? "" : " -o /dev/null -w %{http_code}") + " " + url);
    EXPECT_EQ(r.out, c.want);
  }
  auto recs = mp.engine.tunnel->Records();
  // The loop below would pass on an empty list, so at least one record is required first.
  ASSERT_FALSE(recs.empty());
  for (const auto& m : recs) EXPECT_EQ(m->in_user, "alice");
}

TEST(MixedClients, ConnectAnsweredWithHttp10StatusLine) {
  if (!HaveProgram("curl")) GTEST_SKIP() << "curl not installed";
  MixedPort mp;
  Origin origin(mp.engine.workers);
  // -p forces a CONNECT even for a plain http URL, and --proxy1.0 sends it as HTTP/1.0. The
  // proxy's status line appears only in the -v trace on stderr, hence 2>&1; the body then shares
  // the output with the trace, so it is matched at the end.
  auto r = Shell("curl -sS -v --max-time 20 --proxy1.0 127.0.0.1:" + std::to_string(mp.port) +
                 " -p http://127.0.0.1:" + std::to_string(origin.Port()) + "/ok 2>&1");
  EXPECT_NE(r.out.find("HTTP/1.0 200 Connection established"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("hello")) << r.out;
}

TEST(MixedClients, Proxychains) {
  if (!HaveProgram("curl") || !HaveProgram("proxychains4")) GTEST_SKIP() << "not installed";
  MixedPort mp;
  Origin origin(mp.engine.workers);
  TempDir dir;
  {
    // The enclosing block closes the stream, which flushes the file before proxychains4 reads it.
    std::ofstream f(dir / "proxychains.conf");
    // quiet_mode, like -q below, keeps proxychains4's own messages out of output that is compared
    // exactly.
    f << "strict_chain\nquiet_mode\ntcp_read_time_out 15000\ntcp_connect_time_out 8000\n"
         "[ProxyList]\nsocks5 127.0.0.1 "
      << mp.port << "\n";
  }
  auto r = Shell("proxychains4 -q -f " + (dir / "proxychains.conf") +
                 " curl -sS --max-time 20 http://127.0.0.1:" + std::to_string(origin.Port()) +
                 "/ok 2>&1");
  EXPECT_EQ(r.out, "hello");
  ASSERT_TRUE(mp.engine.tunnel->WaitFor(1));
  EXPECT_EQ(mp.engine.tunnel->Records()[0]->type, constant::Type::kSocks5);
}

TEST(MixedClients, SocksOverTlsThroughSocat) {
  if (!HaveProgram("curl") || !HaveProgram("socat") || !HaveProgram("openssl")) {
    GTEST_SKIP() << "not installed";
  }
  TempDir dir;
  ASSERT_TRUE(MakeCerts(dir));
  MixedPort mp(nullptr, ReadFile(dir / "leaf.chain.pem"), ReadFile(dir / "leaf.key"));
  Origin origin(mp.engine.workers);
  int bridge = 0;
  Child socat = StartPeer(
      [&](int p) {
        // curl speaks plain SOCKS5 to this port and socat carries the bytes inside TLS to the
        // mixed port. verify=0 makes socat accept the test certificate, and fork keeps it
        // listening after the first connection.
        return Child({"socat", "TCP-LISTEN:" + std::to_string(p) + ",bind=127.0.0.1,reuseaddr,fork",
                      "OPENSSL:127.0.0.1:" + std::to_string(mp.port) + ",verify=0"});
      },
      &bridge);
  ASSERT_GT(bridge, 0);
  auto r = Shell("curl -sS --max-time 20 --socks5 127.0.0.1:" + std::to_string(bridge) +
                 " http://127.0.0.1:" + std::to_string(origin.Port()) + "/ok 2>&1");
  EXPECT_EQ(r.out, "hello");
  // A plain SOCKS greeting on the TLS port is no handshake: the connection is closed unanswered.
  Client plain(mp.port);
  ASSERT_TRUE(plain.Connected());
  // Version 5, one method, no authentication: a well-formed greeting, so only the missing TLS
  // explains the refusal.
  ASSERT_TRUE(plain.Send(std::vector<uint8_t>{5, 1, 0}));
  // Three bytes are fewer than a TLS record header's five. Ending the write side tells the
  // listener that the rest will not come, so it need not wait for more.
  plain.ShutdownWrite();
  EXPECT_EQ(plain.ReadAll(), "");
  EXPECT_TRUE(plain.Closed());
}

TEST(MixedClients, ClientCertificateModes) {
  if (!HaveProgram("curl") || !HaveProgram("socat") || !HaveProgram("openssl")) {
    GTEST_SKIP() << "not installed";
  }
  TempDir dir;
  ASSERT_TRUE(MakeCerts(dir));
  // The leaf certificate serves below as a CA that did not issue the client's certificate, so rows
  // that verify against it must fail.
  const std::string ca = ReadFile(dir / "ca.pem"), leaf = ReadFile(dir / "leaf.pem");
  // An engine whose corrected time is 2100: the client certificate (a year from today) has
  // expired by the engine's clock although the system's says it is valid.
  const auto in_2100 = std::make_shared<clock::ManualClock>(
      clock::WallTime(std::chrono::seconds(4'102'444'800)));
  // require-any wants a certificate but checks it against no CA, while verify-if-given lets a
  // client without one through and refuses only one that fails the check. The last two rows differ
  // in the clock alone, so expiry decides between them.
  struct Case {
    std::string type;
    std::string cas;  // client_auth_cert
    bool send_cert;
    bool served;
    clock::ClockPtr clock = nullptr;  // the engine's; null: the system's
  } cases[] = {
      {"request", "", false, true},
      {"require-any", "", false, false},
      {"require-any", "", true, true},
      {"verify-if-given", ca, false, true},
      {"verify-if-given", ca, true, true},
      {"verify-if-given", leaf, true, false},
      {"", ca, false, false},  // a CA without a mode means require-and-verify
      {"", ca, true, true},
      {"require-and-verify", leaf, true, false},
      {"require-and-verify", ca, true, true},
      {"require-and-verify", ca, true, false, in_2100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + (c.send_cert ? " with" : " without") + " a client certificate" +
                 (c.clock ? " in 2100" : ""));
    MixedPort mp(listener::AuthServer{.enable = true,
                                      .listen = "127.0.0.1:0",
                                      .certificate = ReadFile(dir / "leaf.chain.pem"),
                                      .private_key = ReadFile(dir / "leaf.key"),
                                      .client_auth_type = c.type,
                                      .client_auth_cert = c.cas},
                 c.clock);
    Origin origin(mp.engine.workers);
    std::string tls = "OPENSSL:127.0.0.1:" + std::to_string(mp.port) + ",verify=0";
    if (c.send_cert) tls += ",cert=" + (dir / "client.chain.pem") + ",key=" + (dir / "client.key");
    int bridge = 0;
    Child socat = StartPeer(
        [&](int p) {
          return Child(
              {"socat", "TCP-LISTEN:" + std::to_string(p) + ",bind=127.0.0.1,reuseaddr,fork", tls});
        },
        &bridge);
    ASSERT_GT(bridge, 0);
    auto r = Shell("curl -s --max-time 20 --socks5 127.0.0.1:" + std::to_string(bridge) +
                   " http://127.0.0.1:" + std::to_string(origin.Port()) + "/ok");
    // Judged by the body, since under TLS 1.3 a client can finish its handshake before the server
    // has refused its certificate. Stderr is not merged here, so a failed curl leaves the output
    // empty.
    EXPECT_EQ(r.out, c.served ? "hello" : "");
  }
}

TEST(PortForward, SocatThroughTcpAndUdpForwards) {
  if (!HaveProgram("socat")) GTEST_SKIP() << "socat not installed";
  Engine engine;
  Origin origin(engine.workers);
  int echo_port = 0;
  Child echo = StartUdpEcho(&echo_port);
  ASSERT_TRUE(echo.Running());

  // Both forwards bind port 0 and are reached through Address(). The argument after the target is
  // the special proxy, empty here and "Px" for UDP, and the records must show each.
  auto tcp = listener::forward::Listener::New(engine.workers, "127.0.0.1:0",
                                             "127.0.0.1:" + std::to_string(origin.Port()), "",
                                             engine.lc, engine.tunnel);
  ASSERT_TRUE(tcp.has_value()) << tcp.error().Text();
  auto udp = listener::forward::PacketConn::New(engine.workers, "127.0.0.1:0",
                                               "127.0.0.1:" + std::to_string(echo_port), "Px",
                                               engine.lc, engine.tunnel);
  ASSERT_TRUE(udp.has_value()) << udp.error().Text();

  // The forward relays to a fixed target, so the request is written by hand as if to the origin.
  // The doubled backslashes leave the escapes for the shell's printf. -t 10 keeps socat reading
  // for up to ten seconds after its input ends; its short default could cut off a slow reply.
  auto r = Shell(
      "printf 'GET /ok HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n' | "
      "socat -t 10 - TCP:" +
      (*tcp)->Address());
  EXPECT_TRUE(r.out.ends_with("hello")) << r.out;
  auto u = Shell("printf 'ping' | socat -t 10 - UDP:" + (*udp)->Address());
  EXPECT_EQ(u.out, "ping");
  // The two commands ran one after the other, so entry 0 is the TCP connection and entry 1 the UDP
  // one.
  auto recs = engine.tunnel->Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]->type, constant::Type::kTunnel);
  EXPECT_EQ(recs[0]->in_name, "");
  EXPECT_EQ(recs[0]->special_proxy, "");
  EXPECT_EQ(recs[1]->net_work, constant::NetWork::kUDP);
  EXPECT_EQ(recs[1]->special_proxy, "Px");
  EXPECT_EQ(recs[1]->dst_port, echo_port);
  (void)(*tcp)->Close();
  (void)(*udp)->Close();
}

}  // namespace
}  // namespace velora::e2e::listen
