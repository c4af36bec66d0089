// The HTTP and SOCKS sides of the mixed port byte by byte: authentication round trips, header
// rules, failures towards the origin, upgrades, the SOCKS UDP relay, and bad input that must be
// refused while the port goes on serving.
#include <gtest/gtest.h>

#include "component/ca/ca.h"
#include "constant/inbound_type.h"
#include "tests/e2e/listener/listener_e2e.h"

namespace velora::e2e::listen {
namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> v) { return {v.begin(), v.end()}; }

std::string Get(int origin, const std::string& path, const std::string& extra = {}) {
  return "GET http://127.0.0.1:" + std::to_string(origin) + path +
         " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin) + "\r\n" + extra + "\r\n";
}

// One response: the head and a body of Content-Length bytes.
std::string ReadResponse(Client& c) {
  auto head = c.ReadUntil("\r\n\r\n");
  size_t len = 0;
  if (auto i = head.find("Content-Length: "); i != std::string::npos) {
    len = std::stoul(head.substr(i + 16));
  }
  return head + (len ? c.ReadUntil("", len) : std::string());
}

// After whatever happened on other connections, the port still serves a proxied request.
void ExpectServing(int port, int origin) {
  Client c(port);
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(c.Send(Get(origin, "/ok")));
  auto resp = c.ReadAll();
  EXPECT_TRUE(resp.starts_with("HTTP/1.1 200 OK\r\n")) << resp;
  EXPECT_TRUE(resp.ends_with("hello")) << resp;
}

TEST(HttpProxy, AuthenticationRoundTrips) {
  auto store = listener::auth::NewStore();
  store->SetAuthenticator(component::auth::NewAuthenticator({{"u", "p:q"}}));
  MixedPort mp(store);
  Origin origin(mp.engine.workers);
  // dTpwOnE= is "u:p:q"; the scheme word is matched without regard to case.
  Client c(mp.port);
  ASSERT_TRUE(c.Send(Get(origin.Port(), "/ok", "Proxy-Connection: keep-alive\r\n")));
  auto first = c.ReadUntil("\r\n\r\n");
  EXPECT_TRUE(first.starts_with("HTTP/1.1 407 Proxy Authentication Required\r\n")) << first;
  EXPECT_NE(first.find("Proxy-Authenticate: Basic\r\n"), std::string::npos) << first;
  ASSERT_TRUE(
      c.Send(Get(origin.Port(), "/ok",
                 "Proxy-Connection: keep-alive\r\nProxy-Authorization: basic dTpwOnE=\r\n")));
  auto second = c.ReadUntil("hello");
  EXPECT_TRUE(second.starts_with("HTTP/1.1 200 OK\r\n")) << second;
  EXPECT_NE(second.find("Keep-Alive: timeout=4\r\n"), std::string::npos) << second;
  // Once trusted, the connection stays trusted, recorded with the verified user.
  ASSERT_TRUE(c.Send(Get(origin.Port(), "/ok", "Proxy-Connection: keep-alive\r\n")));
  EXPECT_TRUE(c.ReadUntil("hello").starts_with("HTTP/1.1 200 OK\r\n"));
  auto recs = mp.engine.tunnel->Records();
  ASSERT_FALSE(recs.empty());
  for (const auto& m : recs) EXPECT_EQ(m->in_user, "u");
  // The origin never sees the proxy's credentials.
  for (const auto& h : origin.Heads()) EXPECT_EQ(h.find("Proxy-"), std::string::npos) << h;

  Client bad(mp.port);
  ASSERT_TRUE(bad.Send(Get(origin.Port(), "/ok", "Proxy-Authorization: Basic dTp4\r\n")));
  auto denied = bad.ReadAll();
  EXPECT_TRUE(denied.starts_with("HTTP/1.1 403 Forbidden\r\n")) << denied;
  EXPECT_TRUE(bad.Closed());
}

TEST(HttpProxy, ForwardingRules) {
  MixedPort mp;
  Origin origin(mp.engine.workers);
  const int o = origin.Port();
  {
    // Hop-by-hop headers, those named by Connection included, do not reach the origin.
    Client c(mp.port);
    ASSERT_TRUE(c.Send(Get(o, "/headers",
                           "Connection: close, X-Foo\r\nX-Foo: 1\r\nX-Keep: 2\r\nTE: trailers\r\n"
                           "Proxy-Connection: keep-alive\r\nKeep-Alive: 30\r\n")));
    auto resp = ReadResponse(c);
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 200 OK\r\n")) << resp;
    auto body = resp.substr(resp.find("\r\n\r\n") + 4);
    EXPECT_NE(body.find("X-Keep: 2"), std::string::npos) << body;
    for (const char* gone : {"X-Foo", "Connection", "TE:", "Proxy-Connection"}) {
      EXPECT_EQ(body.find(gone), std::string::npos) << gone << " in " << body;
    }
  }
  {
    // A redirect reaches the client as it came; the Host header decides where a request goes.
    Client c(mp.port);
    ASSERT_TRUE(c.Send("GET http://192.0.2.1/redirect HTTP/1.1\r\nHost: 127.0.0.1:" +
                       std::to_string(o) + "\r\n\r\n"));
    auto resp = c.ReadAll();
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 302 Found\r\n")) << resp;
    EXPECT_NE(resp.find("Location: /ok\r\n"), std::string::npos) << resp;
  }
  {
    // An origin-form request without upgrade is not proxied.
    Client c(mp.port);
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(o) + "\r\n\r\n"));
    EXPECT_TRUE(c.ReadAll().starts_with("HTTP/1.1 400 Bad Request\r\n"));
  }
  {
    // A closed port behind the proxy: 502.
    int closed = FreePort();
    Client c(mp.port);
    ASSERT_TRUE(c.Send(Get(closed, "/ok")));
    EXPECT_TRUE(c.ReadAll().starts_with("HTTP/1.1 502 Bad Gateway\r\n"));
  }
}

// A client that expects a 100 Continue waits for it before its body. The upstream hears the
// expectation; its 100 Continue, or a second without an answer, lets the body through, and a final
// answer before any body reaches the client as the answer. Interim answers the client did not ask
// for are passed over.
TEST(HttpProxy, ExpectContinueAndInterimAnswers) {
  MixedPort mp;
  Origin origin(mp.engine.workers);
  const int o = origin.Port();
  const std::string body(3000, 'b');
  auto upload = [&](const std::string& path) {
    return "POST http://127.0.0.1:" + std::to_string(o) + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
           std::to_string(o) + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nExpect: 100-continue\r\nProxy-Connection: keep-alive\r\n\r\n";
  };
  for (const char* path : {"/upload", "/upload-silent"}) {
    SCOPED_TRACE(path);
    Client c(mp.port);
    ASSERT_TRUE(c.Send(upload(path)));
    // Nothing but the 100 Continue comes before the body is sent.
    EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(c.Send(body));
    auto resp = ReadResponse(c);
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 200 OK\r\n")) << resp;
    EXPECT_TRUE(resp.ends_with("got 3000")) << resp;
    // The connection goes on serving.
    ASSERT_TRUE(c.Send(Get(o, "/ok", "Proxy-Connection: keep-alive\r\n")));
    EXPECT_TRUE(ReadResponse(c).ends_with("hello"));
  }
  EXPECT_NE(origin.Heads().front().find("Expect: 100-continue\r\n"), std::string::npos);
  {
    Client c(mp.port);
    ASSERT_TRUE(c.Send(upload("/refuse")));
    auto resp = c.ReadAll();
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 417 Expectation Failed\r\n")) << resp;
    EXPECT_TRUE(resp.ends_with("no")) << resp;
    EXPECT_TRUE(c.Closed());
  }
  {
    Client c(mp.port);
    ASSERT_TRUE(c.Send(Get(o, "/hints", "Proxy-Connection: keep-alive\r\n")));
    auto resp = ReadResponse(c);
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 200 OK\r\n")) << resp;
    EXPECT_TRUE(resp.ends_with("hello")) << resp;
    ASSERT_TRUE(c.Send(Get(o, "/ok", "Proxy-Connection: keep-alive\r\n")));
    EXPECT_TRUE(ReadResponse(c).ends_with("hello"));
  }
}

// An absolute-form https request: the proxy speaks TLS to the target itself and checks its
// certificate against the engine's trusted roots; what it cannot reach or trust is a 502.
TEST(HttpProxy, HttpsTargetsInAbsoluteForm) {
  if (!HaveProgram("openssl")) GTEST_SKIP() << "openssl not installed";
  TempDir dir;
  ASSERT_TRUE(MakeCerts(dir));
  int tls_port = 0;
  Child server = StartPeer(
      [&](int p) {
        return Child({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(p), "-cert",
                      dir / "leaf.pem", "-key", dir / "leaf.key", "-cert_chain", dir / "int.pem",
                      "-www", "-quiet"});
      },
      &tls_port);
  ASSERT_GT(tls_port, 0);
  MixedPort mp;
  auto request = [&](int port) {
    Client c(mp.port);
    const std::string target = "localhost:" + std::to_string(port);
    EXPECT_TRUE(c.Send("GET https://" + target + "/ HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
    return c.ReadAll();
  };
  // Not yet trusted: the handshake fails on the certificate.
  EXPECT_TRUE(request(tls_port).starts_with("HTTP/1.1 502 Bad Gateway\r\n"));
  ASSERT_TRUE(mp.engine.trust->Add(ReadFile(dir / "ca.pem")));
  auto ok = request(tls_port);
  EXPECT_TRUE(ok.starts_with("HTTP/1.0 200 OK\r\n")) << ok;
  // The status page of the TLS server itself.
  EXPECT_NE(ok.find("s_server -accept 127.0.0.1:" + std::to_string(tls_port)), std::string::npos)
      << ok;
  // Nobody listening there.
  EXPECT_TRUE(request(FreePort()).starts_with("HTTP/1.1 502 Bad Gateway\r\n"));
}

TEST(HttpProxy, WebSocketUpgradeIsRelayed) {
  MixedPort mp;
  Origin origin(mp.engine.workers);
  Client c(mp.port);
  ASSERT_TRUE(c.Send("GET http://127.0.0.1:" + std::to_string(origin.Port()) +
                     "/ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.Port()) +
                     "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                     "Proxy-Authorization: Basic eDp5\r\n\r\n"));
  auto head = c.ReadUntil("\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
  EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
  // A masked text frame "hi"; the echo origin returns the bytes as they came.
  auto frame = Bytes({0x81, 0x82, 1, 2, 3, 4, 'h' ^ 1, 'i' ^ 2});
  ASSERT_TRUE(c.Send(frame));
  auto echoed = c.ReadUntil("", frame.size());
  EXPECT_EQ(echoed, std::string(frame.begin(), frame.end()));
  // The upgrade kept Connection and Upgrade but not the proxy's own headers.
  auto heads = origin.Heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_NE(heads[0].find("Upgrade: websocket"), std::string::npos);
  EXPECT_EQ(heads[0].find("Proxy-Authorization"), std::string::npos);
}

TEST(MixedPortInput, BadRequestsAreRefusedAndThePortGoesOn) {
  MixedPort mp;
  Origin origin(mp.engine.workers);
  std::string tls_hello = "\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03";
  tls_hello += std::string(32, 'r');
  struct Case {
    std::string name;
    std::string bytes;
    bool end_input;           // the client finishes sending after the bytes
    std::string want_prefix;  // what comes back before the close
  } cases[] = {
      {"TLS ClientHello on the plain port", tls_hello, true, ""},
      {"garbled HTTP", "\x01\x02garbage\r\n\r\n", false, ""},
      {"HTTP request cut short", "GET http://127.0.0.1/ HTTP/1.1\r\nHost: a", true, ""},
      {"HTTP head over the limit",
       "GET http://127.0.0.1/ HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       false, ""},
      {"SOCKS5 greeting cut short", std::string("\x05\x02\x00", 3), true, ""},
      {"SOCKS5 request with address type 9", std::string("\x05\x01\x00\x05\x01\x00\x09", 7), false,
       std::string("\x05\x00", 2)},
      {"SOCKS5 bind", std::string("\x05\x01\x00\x05\x02\x00\x01\x01\x02\x03\x04\x00\x50", 13),
       false, std::string("\x05\x00", 2)},
      {"SOCKS5 name cut short",
       std::string("\x05\x01\x00\x05\x01\x00\x03\x10"
                   "abc",
                   11),
       true, std::string("\x05\x00", 2)},
      {"SOCKS4 user id over 256 bytes",
       std::string("\x04\x01\x00\x50\x01\x02\x03\x04", 8) + std::string(300, 'u'), false, ""},
      {"SOCKS4a host of 256 bytes",
       std::string("\x04\x01\x00\x50\x00\x00\x00\x01\x00", 9) + std::string(256, 'h') +
           std::string(1, '\0'),
       false, std::string("\x00\x5a\x00\x50\x00\x00\x00\x01", 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(mp.port);
    ASSERT_TRUE(client.Connected());
    client.Send(c.bytes);
    if (c.end_input) client.ShutdownWrite();
    auto got = client.ReadAll();
    EXPECT_EQ(got, c.want_prefix);
    EXPECT_TRUE(client.Closed());
  }
  EXPECT_EQ(mp.engine.tunnel->Count(), 0u);
  ExpectServing(mp.port, origin.Port());
}

// A SOCKS client that is not ours: the dante client library (socksify) carries socat's UDP
// through a UDP association on the mixed port.
TEST(SocksUdp, DanteClientAssociatesThroughTheMixedPort) {
  if (!HaveProgram("socksify") || !HaveProgram("socat")) GTEST_SKIP() << "not installed";
  MixedPort mp;
  int echo_port = 0;
  Child echo = StartUdpEcho(&echo_port);
  ASSERT_TRUE(echo.Running());
  TempDir dir;
  {
    std::ofstream conf(dir / "socks.conf");
    conf << "route {\n  from: 0.0.0.0/0 to: 0.0.0.0/0 via: 127.0.0.1 port = " << mp.port
         << "\n  protocol: tcp udp\n  proxyprotocol: socks_v5\n  method: none\n}\n";
  }
  // The client routes loopback destinations around the proxy unless told not to; socat ends once
  // the eight bytes came back.
  auto r = Shell(
      "printf 'over-udp' | SOCKS_AUTOADD_LANROUTES=no SOCKS_CONF=" + (dir / "socks.conf") +
      " socksify socat -t 30 - UDP:127.0.0.1:" + std::to_string(echo_port) + ",readbytes=8 2>&1");
  EXPECT_EQ(r.out, "over-udp") << r.out;
  bool routed = false;
  for (const auto& m : mp.engine.tunnel->Records()) {
    routed = routed || (m->net_work == constant::NetWork::kUDP && m->dst_port == echo_port);
  }
  EXPECT_TRUE(routed) << "the datagram went through the association, not around it";
}

TEST(SocksUdp, AssociateRelaysOnlyForTheAssociatedClient) {
  if (!HaveProgram("socat")) GTEST_SKIP() << "socat not installed";
  MixedPort mp;
  int echo_port = 0;
  Child echo = StartUdpEcho(&echo_port);
  ASSERT_TRUE(echo.Running());

  Udp mine, stranger;
  // UDP associate naming the port the client will send from.
  Client control(mp.port);
  ASSERT_TRUE(control.Send(Bytes({5, 1, 0})));
  EXPECT_EQ(control.ReadUntil("", 2), std::string("\x05\x00", 2));
  auto req = Bytes({5, 3, 0, 1, 127, 0, 0, 1});
  req.push_back(static_cast<uint8_t>(mine.Port() >> 8));
  req.push_back(static_cast<uint8_t>(mine.Port()));
  ASSERT_TRUE(control.Send(req));
  auto reply = control.ReadUntil("", 10);
  ASSERT_EQ(reply.size(), 10u);
  EXPECT_EQ(reply.substr(0, 4), std::string("\x05\x00\x00\x01", 4));
  const int relay = (static_cast<uint8_t>(reply[8]) << 8) | static_cast<uint8_t>(reply[9]);
  EXPECT_EQ(relay, mp.port);

  auto datagram = [&](std::string_view payload) {
    auto d = Bytes({0, 0, 0, 1, 127, 0, 0, 1});
    d.push_back(static_cast<uint8_t>(echo_port >> 8));
    d.push_back(static_cast<uint8_t>(echo_port));
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
  };
  // The stranger's datagram goes first through the same socket, so it has been handled by the
  // time the associated client's answer is back.
  ASSERT_TRUE(stranger.SendTo(relay, datagram("intruder")));
  // Datagrams may be lost on a loaded machine: the associated client asks again, as any UDP
  // client does, until the echo comes back.
  std::vector<uint8_t> back;
  for (int attempt = 0; attempt < 10 && back.empty(); ++attempt) {
    ASSERT_TRUE(mine.SendTo(relay, datagram("ping")));
    back = mine.Recv(2000);
  }
  auto want = datagram("ping");
  EXPECT_EQ(back, want);  // the source is the echo peer, as the request named it
  EXPECT_FALSE(stranger.Pending());
  auto recs = mp.engine.tunnel->Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]->net_work, constant::NetWork::kUDP);
  EXPECT_EQ(recs[0]->type, constant::Type::kSocks5);
  EXPECT_EQ(recs[0]->src_port, mine.Port());
}

}  // namespace
}  // namespace velora::e2e::listen
