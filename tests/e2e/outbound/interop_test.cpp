// The protocol outbounds, built by the proxy parser from configuration maps, against real servers
// on loopback: HTTP proxies (squid, tinyproxy), SOCKS5 servers (dante, microsocks), TLS in front
// of them (socat), and ss-server for every method both sides offer. Each stream carries a pattern
// to an echo server and back; each datagram likewise.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "adapter/parser.h"
#include "common/context/context.h"
#include "common/net/tcp.h"
#include "common/net/udp.h"
#include "common/runtime/runtime.h"
#include "tests/e2e/outbound/interop_testing.h"
#include "tests/e2e/peers.h"

namespace orvane::e2e {
namespace {

using namespace interop;
using velora::e2e::Child;
using velora::e2e::HaveProgram;
using velora::e2e::WriteFile;
using velora::e2e::Listen;
using velora::e2e::StartPeer;
using velora::e2e::TempDir;

// A peer on one TCP port; *port gets it. The child is empty when it did not start.
Child StartTcpPeer(const std::function<Child(int)>& start, int* port) {
  return StartPeer(start, port);
}

// A readable temporary directory (the proxies drop their privileges before reading it).
struct PeerDir : TempDir {
  PeerDir() { ::chmod(path.c_str(), 0755); }
};

// socat as a TLS front on a fresh port for a plain server at inner.
Child TlsFront(const PeerDir& d, int inner, int* port) {
  // The directory must already hold the files from MakeCerts, and the plain server must already be
  // running, because its port is passed by value.
  return StartTcpPeer(
      [&](int p) {
        // With fork, socat serves each connection in a child process and goes on listening, so one
        // front can take several round trips. With verify=0 it asks the client for no certificate.
        return Child({"socat",
                      "OPENSSL-LISTEN:" + std::to_string(p) +
                          ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" + d / "leaf.chain.pem" +
                          ",key=" + d / "leaf.key",
                      "TCP:127.0.0.1:" + std::to_string(inner)});
      },
      port);
}

// ---- HTTP
// ----------------------------------------------------------------------------------------

Child StartSquid(const PeerDir& d, bool auth, int* port) {
  // With auth, the one accepted login is user with the password secret, the same pair the tests
  // put into their configuration maps.
  if (auth) {
    // Writes one line of the form user:hash, with the hash in the apr1 format that squid's
    // basic_ncsa_auth helper reads.
    velora::e2e::Sh("printf 'user:%s\\n' \"$(openssl passwd -apr1 secret)\" > " + d / "passwd");
    ::chmod((d / "passwd").c_str(), 0644);
  }
  return StartTcpPeer(
      [&](int p) {
        // The configuration is written inside the callback because the port is known only there.
        std::string conf = "http_port 127.0.0.1:" + std::to_string(p) +
                           "\npid_filename none\ncache deny all\naccess_log none\n"
                           "cache_log " +
                           d / "cache.log" + "\ncoredump_dir " + d.path.string() +
                           "\nshutdown_lifetime 0 seconds\n";
        if (auth) {
          // Squid applies the first http_access rule that matches. The proxy_auth REQUIRED rule
          // makes it challenge a request that has no valid login.
          conf += "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + d / "passwd" +
                  "\nacl authed proxy_auth REQUIRED\nhttp_access allow authed\n";
        } else {
          conf += "http_access allow all\n";
        }
        // Closes the list, so whatever the rule above did not allow is denied.
        conf += "http_access deny all\n";
        WriteFile(d / "squid.conf", conf);
        // The -N flag keeps squid in the foreground, so the Child is the proxy itself and not a
        // launcher that exits at once.
        return Child({"squid", "-N", "-f", d / "squid.conf"}, d / "squid.out");
      },
      port);
}

Child StartTinyproxy(const PeerDir& d, bool auth, int* port) {
  return StartTcpPeer(
      [&](int p) {
        std::string conf = "Port " + std::to_string(p) +
                           "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\nAllow 127.0.0.1\n";
        // Without this line tinyproxy asks for no login, and the Allow line above admits loopback
        // clients only.
        if (auth) conf += "BasicAuth user secret\n";
        WriteFile(d / "tinyproxy.conf", conf);
        return Child({"tinyproxy", "-d", "-c", d / "tinyproxy.conf"}, d / "tinyproxy.out");
      },
      port);
}

// The extra text is pasted in right after the port, so it must be empty or start with a comma:
// port 8080 with ,"tls":true ends in "port":8080,"tls":true}.
std::string HttpMap(int port, const std::string& extra) {
  return R"({"type":"http","name":"h","server":"127.0.0.1","port":)" + std::to_string(port) +
         extra + "}";
}

TEST(HttpOutboundInterop, SquidAndTinyproxyWithAndWithoutAuth) {
  // A missing program fails the test here and does not skip it.
  ASSERT_TRUE(HaveProgram("squid") && HaveProgram("tinyproxy")) << "squid/tinyproxy missing";
  struct Case {
    std::string peer;
    bool auth;
  } cases[] = {{"squid", false}, {"squid", true}, {"tinyproxy", false}, {"tinyproxy", true}};
  // Each pass has its own directory and its own proxy, so no password file or configuration
  // carries over to the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer + (c.auth ? " with auth" : " without auth"));
    PeerDir d;
    int port = 0;
    Child peer =
        c.peer == "squid" ? StartSquid(d, c.auth, &port) : StartTinyproxy(d, c.auth, &port);
    ASSERT_GT(peer.pid(), 0) << c.peer << " did not start";
    const std::string creds = R"(,"username":"user","password":"secret")";
    // All three outbounds point at the same proxy and differ only in their login. Without auth,
    // good and none are built from the same map, and wrong is parsed but not used.
    auto good = Parse(HttpMap(port, c.auth ? creds : ""));
    auto none = Parse(HttpMap(port, ""));
    auto wrong = Parse(HttpMap(port, R"(,"username":"user","password":"wrong")"));
    ASSERT_TRUE(good && none && wrong);
    WithEcho([&](const Echo& e) -> Task<void> {
      auto ok = co_await TcpRoundTrip(*good, e.tcp_port);
      EXPECT_TRUE(ok) << Err(ok);
      if (c.auth) {
        auto missing = co_await TcpRoundTrip(*none, e.tcp_port);
        EXPECT_EQ(Err(missing), "HTTP need auth");
        // tinyproxy answers wrong credentials with 401, which is not the proxy's auth status.
        auto refused = co_await TcpRoundTrip(*wrong, e.tcp_port);
        // Squid answers a wrong password with 407, which gives the same text as a missing login,
        // while tinyproxy's 401 falls through to the text that carries the status code.
        EXPECT_EQ(Err(refused),
                  c.peer == "squid" ? "HTTP need auth" : "can not connect remote err code: 401");
      }
      // A packet session is never offered.
      auto udp = co_await UdpRoundTrip(*good, e.udp_port);
      EXPECT_EQ(Err(udp), "no support");
    });
  }
}

TEST(HttpOutboundInterop, TlsToTheProxy) {
  ASSERT_TRUE(HaveProgram("tinyproxy") && HaveProgram("socat"));
  PeerDir d;
  ASSERT_TRUE(velora::e2e::MakeCerts(d));
  int inner = 0, port = 0;
  // Fills in inner, which the TLS front needs as its target, so the plain proxy is started first.
  Child proxy = StartTinyproxy(d, false, &inner);
  ASSERT_GT(proxy.pid(), 0);
  Child front = TlsFront(d, inner, &port);
  ASSERT_GT(front.pid(), 0);
  const std::string pin = velora::e2e::CertFingerprint(d / "leaf.pem");
  // The pin stands in for a trusted authority: the certificate is made by MakeCerts for this run,
  // and its fingerprint is given to the outbound directly.
  auto pinned =
      Parse(HttpMap(port, R"(,"tls":true,"sni":"localhost","fingerprint":")" + pin + "\""));
  // Same proxy with neither a pin nor skip-cert-verify, so the handshake has to fail on the test's
  // own certificate.
  auto unknown_ca = Parse(HttpMap(port, R"(,"tls":true)"));
  ASSERT_TRUE(pinned && unknown_ca);
  WithEcho([&](const Echo& e) -> Task<void> {
    auto ok = co_await TcpRoundTrip(*pinned, e.tcp_port);
    EXPECT_TRUE(ok) << Err(ok);
    auto bad = co_await TcpRoundTrip(*unknown_ca, e.tcp_port);
    // The text must start with the address of the proxy, not of the echo server. Only this prefix
    // is compared, because the rest depends on how the TLS failure is worded.
    EXPECT_EQ(Err(bad).rfind("127.0.0.1:" + std::to_string(port) + " connect error: ", 0), 0u)
        << Err(bad);
  });
}

// ---- SOCKS5
// --------------------------------------------------------------------------------------

Child StartDante(const PeerDir& d, int* port) {
  return StartTcpPeer(
      [&](int p) {
        // Dante checks two layers of rules: "client pass" admits the TCP connection, and "socks
        // pass" admits the request made over it. The udpreply command is listed as well because
        // datagrams coming back are matched separately from those going out.
        WriteFile(d / "sockd.conf",
                  "logoutput: " + d / "sockd.log" +
                      "\ninternal: 127.0.0.1 port = " + std::to_string(p) +
                      "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                      "user.privileged: root\nuser.unprivileged: nobody\n"
                      "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                      "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 "
                      "command: connect udpassociate udpreply }\n");
        return Child({"danted", "-f", d / "sockd.conf", "-N", "1"}, d / "sockd.out");
      },
      port);
}

// Needs no directory, since microsocks takes its whole configuration from the command line.
Child StartMicrosocks(bool auth, int* port) {
  return StartTcpPeer(
      [&](int p) {
        std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(p)};
        // Without these arguments microsocks accepts clients with no login.
        if (auth) argv.insert(argv.end(), {"-u", "user", "-P", "secret"});
        return Child(argv);
      },
      port);
}

// The udp flag is set for every SOCKS5 map, so UDP is tried even against a server that cannot
// relay it, and the server's own refusal can be checked. As in HttpMap, extra is empty or starts
// with a comma.
std::string SocksMap(int port, const std::string& extra) {
  return R"({"type":"socks5","name":"s","server":"127.0.0.1","port":)" + std::to_string(port) +
         R"(,"udp":true)" + extra + "}";
}

TEST(Socks5OutboundInterop, DanteTcpAndUdp) {
  ASSERT_TRUE(HaveProgram("danted")) << "danted missing (dante-server)";
  PeerDir d;
  int port = 0;
  Child peer = StartDante(d, &port);
  ASSERT_GT(peer.pid(), 0) << "danted did not start";
  auto p = Parse(SocksMap(port, ""));
  ASSERT_TRUE(p);
  WithEcho([&](const Echo& e) -> Task<void> {
    auto tcp = co_await TcpRoundTrip(*p, e.tcp_port);
    EXPECT_TRUE(tcp) << Err(tcp);
    auto udp = co_await UdpRoundTrip(*p, e.udp_port);
    EXPECT_TRUE(udp) << "udp: [" << Err(udp) << "]";
    // A destination the server refuses (nothing listens there) reads as its reply code.
    auto closed_port = net::TCPListener::Listen(co_await asio::this_coro::executor, Loopback(0), orvane::clock::System());
    // Reported with ADD_FAILURE and co_return because the ASSERT macros expand to a plain return,
    // which a coroutine does not allow.
    if (!closed_port) {
      ADD_FAILURE() << "no free port";
      co_return;
    }
    // The listener was opened only to obtain a port number that was free a moment ago. The number
    // is read before Close, and after it nothing listens there.
    const uint16_t dead = (*closed_port)->AddrPort().port();
    (void)(*closed_port)->Close();
    // Dials directly, since the failure is expected while the connection is being set up and there
    // is no stream to carry a pattern.
    auto refused = co_await (*p)->DialContext(context::Background(), Target(dead, false));
    EXPECT_FALSE(refused);
    // EXPECT_FALSE does not stop the test, so the error is read only when there is one.
    if (!refused) {
      // Reply code 5 is "connection refused" in the SOCKS5 protocol, which shows that the server's
      // code reaches the caller.
      EXPECT_EQ(refused.error().Text(), "SOCKS error: 5");
    }
  });
}

TEST(Socks5OutboundInterop, MicrosocksTcpWithAndWithoutAuth) {
  ASSERT_TRUE(HaveProgram("microsocks"));
  for (bool auth : {false, true}) {
    SCOPED_TRACE(auth ? "with auth" : "without auth");
    int port = 0;
    Child peer = StartMicrosocks(auth, &port);
    ASSERT_GT(peer.pid(), 0);
    // Without auth the good outbound sends no login at all. The wrong one is parsed in both passes
    // but used only when the server checks passwords.
    auto good = Parse(SocksMap(port, auth ? R"(,"username":"user","password":"secret")" : ""));
    auto wrong = Parse(SocksMap(port, R"(,"username":"user","password":"wrong")"));
    ASSERT_TRUE(good && wrong);
    WithEcho([&](const Echo& e) -> Task<void> {
      auto tcp = co_await TcpRoundTrip(*good, e.tcp_port);
      EXPECT_TRUE(tcp) << Err(tcp);
      // microsocks relays no UDP: its refusal of the association is reported, wrapped.
      auto udp = co_await UdpRoundTrip(*good, e.udp_port);
      // The spelling in this prefix is part of the outbound's error text and has to match it
      // exactly.
      EXPECT_EQ(Err(udp).rfind("client hanshake error: ", 0), 0u) << Err(udp);
      if (auth) {
        auto refused = co_await TcpRoundTrip(*wrong, e.tcp_port);
        EXPECT_EQ(Err(refused), "rejected username/password");
      }
    });
  }
}

TEST(Socks5OutboundInterop, TlsToTheServer) {
  ASSERT_TRUE(HaveProgram("microsocks") && HaveProgram("socat"));
  PeerDir d;
  ASSERT_TRUE(velora::e2e::MakeCerts(d));
  int inner = 0, port = 0;
  // Runs without a login, so any failure further down comes from the TLS layer and not from
  // authentication.
  Child socks = StartMicrosocks(false, &inner);
  ASSERT_GT(socks.pid(), 0);
  Child front = TlsFront(d, inner, &port);
  ASSERT_GT(front.pid(), 0);
  const std::string pin = velora::e2e::CertFingerprint(d / "leaf.pem");
  // Three ways to meet the same unknown certificate: pinned accepts it by its fingerprint, skip
  // accepts it unchecked, and unknown_ca does neither and must fail.
  auto pinned = Parse(SocksMap(port, R"(,"tls":true,"fingerprint":")" + pin + "\""));
  auto skip = Parse(SocksMap(port, R"(,"tls":true,"skip-cert-verify":true)"));
  auto unknown_ca = Parse(SocksMap(port, R"(,"tls":true)"));
  ASSERT_TRUE(pinned && skip && unknown_ca);
  WithEcho([&](const Echo& e) -> Task<void> {
    // Pointers to the parsed outbounds let one loop body cover both settings that must succeed.
    for (const auto* p : {&*pinned, &*skip}) {
      auto ok = co_await TcpRoundTrip(*p, e.tcp_port);
      EXPECT_TRUE(ok) << Err(ok);
    }
    auto bad = co_await TcpRoundTrip(*unknown_ca, e.tcp_port);
    // The port is that of the socat front, the address the outbound dials, not the inner port of
    // microsocks.
    EXPECT_EQ(Err(bad).rfind("127.0.0.1:" + std::to_string(port) + " connect error: ", 0), 0u)
        << Err(bad);
  });
}

// ---- Shadowsocks
// ---------------------------------------------------------------------------------

class ShadowsocksOutboundInterop : public ::testing::TestWithParam<const char*> {};

// Runs once for each method in the list at the end of the file, each time with a new server, so a
// method that fails does not stop the others.
TEST_P(ShadowsocksOutboundInterop, TcpAndUdpThroughSsServer) {
  ASSERT_TRUE(HaveProgram("ss-server")) << "ss-server missing (shadowsocks-libev)";
  const std::string method = GetParam();
  std::vector<int> ports;
  Child server = StartPeer(
      {Listen::kTcpAndUdp},
      [&](const std::vector<int>& p) {
        // The -u flag adds the UDP relay to the TCP one. Both use the same number, which is why a
        // port free for both protocols was requested.
        return Child({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(p[0]), "-k",
                      "interop-secret", "-m", method, "-u"});
      },
      &ports);
  ASSERT_GT(server.pid(), 0) << "ss-server did not start";
  // Only the password varies between the maps. The lambda reads ports when it is called, so it can
  // be used only after the server has started.
  auto map = [&](const std::string& password) {
    return R"({"type":"ss","name":"ss","server":"127.0.0.1","port":)" + std::to_string(ports[0]) +
           R"(,"cipher":")" + method + R"(","password":")" + password + R"(","udp":true})";
  };
  auto good = Parse(map("interop-secret"));
  auto wrong = Parse(map("not-the-secret"));
  // On failure this prints the error of the outbound that did not parse: if good holds a value,
  // the fault lies with wrong.
  ASSERT_TRUE(good && wrong) << (good ? wrong.error().Text() : good.error().Text());
  WithEcho([&](const Echo& e) -> Task<void> {
    auto tcp = co_await TcpRoundTrip(*good, e.tcp_port);
    EXPECT_TRUE(tcp) << Err(tcp);
    auto udp = co_await UdpRoundTrip(*good, e.udp_port);
    EXPECT_TRUE(udp) << "udp: [" << Err(udp) << "]";
    // The server cannot read a request under another password: no byte comes back (ss-server
    // keeps such a connection open rather than tell a prober anything, so the wait is bounded).
    auto refused = co_await TcpRoundTrip(*wrong, e.tcp_port, 2s);
    // Only the failure is checked, not its text, because the end may come from the two-second
    // limit and not from any answer by the server.
    EXPECT_FALSE(refused);
  });
}

// Every method that shadowsocks-libev offers and the engine's registry runs.
INSTANTIATE_TEST_SUITE_P(SsLibev, ShadowsocksOutboundInterop,
                         ::testing::Values("rc4-md5", "aes-128-gcm", "aes-192-gcm", "aes-256-gcm",
                                           "aes-128-cfb", "aes-192-cfb", "aes-256-cfb",
                                           "aes-128-ctr", "aes-192-ctr", "aes-256-ctr",
                                           "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
                                           "chacha20", "chacha20-ietf"),
                         [](const auto& info) {
                           // Test names in googletest may not contain a dash, so "aes-128-gcm"
                           // becomes "aes_128_gcm". The names must also be unique, and they stay
                           // so because no two methods differ only in that character.
                           std::string n = info.param;
                           for (auto& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

}  // namespace
}  // namespace orvane::e2e
