// The bundle codec, the URL rules, the polling client against a recording transport, and our
// client against our server over loopback TLS: the ALPN park-and-retry flow against an
// HTTP/1.1-only and an h2 server, bulk transfers with lost requests and responses, and the
// server's answers to malformed requests.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <random>

#include "common/base64/base64.h"
#include "common/net/net_testing.h"
#include "common/net/tcp.h"
#include "common/runtime/runtime.h"
#include "component/ca/ca.h"
#include "component/tls/tls.h"
#include "transport/mekya/bundle.h"
#include "transport/mekya/client.h"
#include "transport/mekya/packetconn.h"
#include "transport/mekya/server.h"
#include "transport/h2/session.h"
#include "transport/mkcp/packet.h"

namespace orvane::transport::mekya {
namespace {

namespace asio = boost::asio;
using net::nettest::RunCo;
using Bytes = std::vector<uint8_t>;

std::span<const uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(MekyaBundle, WriteBounds) {
  std::string out;
  ASSERT_TRUE(WritePacketBundle(out, Bytes(65535, 1)));
  EXPECT_EQ(out.size(), 65537u);
  EXPECT_EQ(static_cast<uint8_t>(out[0]), 0xff);
  EXPECT_EQ(static_cast<uint8_t>(out[1]), 0xff);
  std::string big;
  auto st = WritePacketBundle(big, Bytes(65536, 1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "short buffer");
  EXPECT_TRUE(big.empty());
}

TEST(MekyaBundle, ReadTable) {
  struct Case {
    const char* name;
    Bytes body;
    std::vector<Bytes> datagrams;
    std::string end;  // the error after the datagrams
  };
  const std::vector<Case> cases = {
      {"empty body", {}, {}, "EOF"},
      {"zero-length bundle", {0, 0}, {{}}, "EOF"},
      {"two bundles", {0, 2, 7, 8, 0, 1, 9}, {{7, 8}, {9}}, "EOF"},
      {"lone length byte after a bundle", {0, 1, 5, 0}, {{5}}, "unexpected EOF"},
      {"length and no datagram", {0, 5}, {}, "EOF"},
      {"datagram cut short", {0, 3, 1, 2}, {}, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BundleReader r(c.body);
    std::vector<Bytes> got;
    Error end;
    for (;;) {
      auto d = r.Next();
      if (!d) {
        end = d.error();
        break;
      }
      got.push_back(*d);
    }
    EXPECT_EQ(got, c.datagrams);
    EXPECT_EQ(end.Text(), c.end);
    // The same body fed in one-byte pieces to the streaming reader gives the same datagrams.
    BundleStream s;
    std::vector<Bytes> streamed;
    Bytes d;
    for (uint8_t b : c.body) {
      s.Feed(std::span(&b, 1));
      while (s.Next(d)) streamed.push_back(d);
    }
    EXPECT_EQ(streamed, c.datagrams);
    EXPECT_EQ(static_cast<bool>(s.Finish()), c.end == "EOF");
  }
}

TEST(MekyaURL, NormalizeAndAddress) {
  struct Case {
    std::string in, out, err;
  };
  for (const Case& c : std::vector<Case>{
           {"", "", "mekya: empty url"},
           {"http://a.test/x", "", R"(mekya: unsupported url scheme "http")"},
           {"/only/path", "", "mekya: empty url host"},
           {"//a.test:8443/p", "https://a.test:8443/p", ""},
           {"https://a.test", "https://a.test", ""},
       }) {
    SCOPED_TRACE(c.in);
    auto r = NormalizeURL(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"https://a.test/p", "a.test:443"},
           {"https://a.test:8443/p", "a.test:8443"},
           {"https://[::1]:9/p", "[::1]:9"},
           {"https://[::1]/p", "[::1]:443"}}) {
    EXPECT_EQ(RoundTripAddr(*xhttp::ParseURL(in)), out) << in;
  }
}

// Records every request and answers 200 with an empty body at once.
class Recorder final : public xhttp::RoundTripper {
 public:
  struct Seen {
    std::string id;
    size_t body = 0;
    clock::TimePoint at;
  };
  Task<Result<xhttp::Response>> RoundTrip(xhttp::Request req) override {
    std::lock_guard lk(mu);
    seen.push_back({req.header.Get("X-Session-ID"), req.fixed_body ? req.fixed_body->size() : 0,
                    clock::System()->Now()});
    xhttp::Response r;
    r.status = 200;
    r.body = xhttp::BytesBody("");
    co_return r;
  }
  std::mutex mu;
  std::vector<Seen> seen;
};

TEST(MekyaClient, PollingBatchingAndSessionIDs) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto rec = std::make_shared<Recorder>();
    Config cfg;
    cfg.PollingIntervalInitial = 100;
    cfg.MaxWriteDelay = 30;
    cfg.MaxRequestSize = 3000;
    auto url = *xhttp::ParseURL("https://m.test/poll");
    auto a = ClientSession::New(ex, context::Background(), rec, url, cfg, clock::System());
    auto b = ClientSession::New(ex, context::Background(), rec, url, cfg, clock::System());
    CO_ASSERT(a && b);
    EXPECT_EQ((*a)->SessionID().size(), 22u);
    EXPECT_NE((*a)->SessionID(), (*b)->SessionID());
    (*a)->Start();
    // Idle: empty polls about every 100 ms.
    co_await net::nettest::Sleep(std::chrono::milliseconds(450));
    size_t polls;
    {
      std::lock_guard lk(rec->mu);
      polls = rec->seen.size();
      for (const auto& s : rec->seen) {
        EXPECT_EQ(s.id, (*a)->SessionID());
        EXPECT_EQ(s.body, 0u);
      }
      rec->seen.clear();
    }
    EXPECT_GE(polls, 3u);
    EXPECT_LE(polls, 5u);
    // Three datagrams of 1350 bytes: two fit under 3000 bytes (2704), the third opens the next
    // request, which leaves about MaxWriteDelay later.
    const auto start = clock::System()->Now();
    Bytes d(1350, 4);
    const TextAddr to("tcp", "x:1");
    for (int i = 0; i < 3; i++) {
      auto w = co_await (*a)->WriteTo(d, to);
      CO_ASSERT(w && *w == 1350);
    }
    co_await net::nettest::Sleep(std::chrono::milliseconds(80));
    {
      std::lock_guard lk(rec->mu);
      std::vector<size_t> sizes;
      for (const auto& s : rec->seen) {
        if (s.body) sizes.push_back(s.body);
      }
      EXPECT_EQ(sizes, (std::vector<size_t>{2704, 1352}));
      for (const auto& s : rec->seen) {
        if (s.body) {
          EXPECT_LT(s.at - start, std::chrono::milliseconds(70));
        }
      }
    }
    // A datagram over the bound alone still leaves, alone.
    Bytes huge(5000, 1);
    auto sent_huge = co_await (*a)->WriteTo(huge, to);
    CO_ASSERT(sent_huge);
    co_await net::nettest::Sleep(std::chrono::milliseconds(60));
    {
      std::lock_guard lk(rec->mu);
      EXPECT_EQ(rec->seen.back().body, 5002u);
    }
    (void)(*a)->Close();
    (void)(*b)->Close();
    Bytes buf(100);
    auto r = co_await (*a)->ReadFrom(buf);
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().Text(), "context canceled");
  });
}

// Loses a share of requests before they leave and of responses before their body is read.
class Lossy final : public xhttp::RoundTripper, public httputils::Closer {
 public:
  Lossy(xhttp::RoundTripperPtr inner, double p) : inner_(std::move(inner)), p_(p) {}
  Task<Result<xhttp::Response>> RoundTrip(xhttp::Request req) override {
    if (Draw() < p_) {
      lost_requests++;
      co_return Fail("lost");
    }
    auto r = co_await inner_->RoundTrip(std::move(req));
    if (r && Draw() < p_) {
      lost_responses++;
      (void)r->body->Close();
      r->body = xhttp::BytesBody("");
    }
    co_return r;
  }
  Status Close() override {
    httputils::CloseTransport(*inner_);
    return Ok();
  }
  std::atomic<int> lost_requests{0}, lost_responses{0};

 private:
  double Draw() {
    std::lock_guard lk(mu_);
    return std::uniform_real_distribution<double>(0, 1)(rng_);
  }
  xhttp::RoundTripperPtr inner_;
  double p_;
  std::mutex mu_;
  std::mt19937_64 rng_{7};
};

std::shared_ptr<component::tls::ServerConfig> ServerTLS(std::vector<std::string> alpn) {
  static const auto generated = component::ca::NewRandomTLSKeyPair("p256");
  auto kp = component::ca::ParseKeyPair(generated->cert_pem, generated->key_pem);
  auto scfg = std::make_shared<component::tls::ServerConfig>();
  scfg->certificate = [kp] { return Result<component::ca::KeyPair>(*kp); };
  scfg->next_protos = std::move(alpn);
  return scfg;
}

void Echo(net::ConnPtr c) {
  runtime::Spawn(c->GetExecutor(), [c]() -> Task<void> {
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n) break;
      auto w = co_await c->Write(std::span<const uint8_t>(buf.data(), *n));
      if (!w) break;
    }
    (void)c->Close();
  }, "echo");
}

struct Peer {
  std::shared_ptr<net::TCPListener> tcp;
  ServerPtr server;
  int port = 0;
  void Close() {
    (void)tcp->Close();
    (void)server->Close();
  }
};

// Our server on loopback (TLS with the given ALPN, or plain HTTP when scfg is null), echoing
// every mKCP connection (or serving it with serve).
Task<Peer> StartServer(Config cfg, std::shared_ptr<component::tls::ServerConfig> scfg,
                       clock::ClockPtr clk = clock::System(),
                       std::function<void(net::ConnPtr)> serve = Echo) {
  auto ex = co_await asio::this_coro::executor;
  Peer p;
  auto l = net::TCPListener::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), clk);
  EXPECT_TRUE(l);
  p.tcp = std::move(*l);
  p.port = p.tcp->AddrPort().port();
  auto s = Server::New(context::Background(), ex, p.tcp->Addr(), cfg, clk);
  EXPECT_TRUE(s);
  p.server = *s;
  auto lp = p.tcp;
  auto server = p.server;
  runtime::Spawn(ex, [lp, server, scfg, ex]() -> Task<void> {
    for (;;) {
      auto c = co_await lp->Accept(ex);
      if (!c) break;
      net::ConnPtr conn = *c;
      if (scfg) conn = component::tls::Conn::Server(conn, scfg);
      runtime::Spawn(ex, server->ServeConn(conn), "serve");
    }
  }, "accept");
  runtime::Spawn(ex, [server, serve]() -> Task<void> {
    for (;;) {
      auto c = co_await server->Accept();
      if (!c) break;
      serve(*c);
    }
  }, "kcp accept");
  co_return p;
}

DialFunc TLSDial(int port, std::shared_ptr<std::atomic<int>> dials) {
  return [port, dials](const context::Context& ctx) -> Task<Result<net::ConnPtr>> {
    dials->fetch_add(1);
    auto c = co_await net::DialTCP(ctx, netip::MustParseAddrPort("127.0.0.1:" + std::to_string(port)));
    if (!c) co_return Fail(c.error());
    auto tc = std::make_shared<component::ca::ClientConfig>();
    tc->clock = clock::System();
    tc->insecure_skip_verify = true;
    tc->next_protos = {"h2", "http/1.1"};
    co_return net::ConnPtr(component::tls::Conn::Client(*c, tc));
  };
}

Config LinkConfig() {
  Config cfg;
  cfg.PollingIntervalInitial = 20;
  cfg.MaxWriteDelay = 2;
  cfg.MaxRequestSize = 64 * 1024;
  cfg.MaxWriteDurationMs = 300;
  cfg.MaxSimultaneousWriteConnection = 8;
  cfg.PacketWritingBuffer = 512;
  return cfg;
}

// Writes n bytes of a pattern and reads them back.
Task<void> EchoThrough(net::ConnPtr c, size_t n) {
  auto want = net::nettest::Pattern(n);
  auto ex = co_await asio::this_coro::executor;
  runtime::Spawn(ex, [c, want]() -> Task<void> {
    for (size_t off = 0; off < want.size(); off += 16384) {
      auto piece = std::span(want).subspan(off, std::min<size_t>(16384, want.size() - off));
      if (!co_await c->Write(piece)) co_return;
    }
  }, "writer");
  auto got = co_await net::nettest::ReadFull(*c, n);
  CO_ASSERT(got);
  EXPECT_TRUE(*got == want);
}

TEST(MekyaLoopback, ALPNParkAndRetry) {
  struct Case {
    const char* name;
    std::vector<std::string> server_alpn;
    bool h1;
  };
  for (const Case& c : std::vector<Case>{{"HTTP/1.1-only server", {"http/1.1"}, true},
                                         {"h2 server", {"h2", "http/1.1"}, false}}) {
    SCOPED_TRACE(c.name);
    RunCo([&]() -> Task<void> {
      auto peer = co_await StartServer(LinkConfig(), ServerTLS(c.server_alpn));
      auto dials = std::make_shared<std::atomic<int>>(0);
      Config cfg = LinkConfig();
      cfg.URL = "https://127.0.0.1:" + std::to_string(peer.port) + "/m";
      auto client = Client::New(context::Background(), TLSDial(peer.port, dials), cfg,
                                clock::System());
      CO_ASSERT(client);
      auto conn = co_await (*client)->Dial(context::Background());
      CO_ASSERT(conn);
      co_await EchoThrough(*conn, 256 * 1024);
      auto rt = std::dynamic_pointer_cast<AlpnRoundTripper>((*client)->Transport());
      CO_ASSERT(rt);
      const std::string key = "127.0.0.1:" + std::to_string(peer.port);
      EXPECT_EQ(rt->ShouldConnectWithH1(key), c.h1);
      EXPECT_EQ(rt->NumParked(), 0u);
      if (!c.h1) {
        // HTTP/2 from the first attempt: one connection carries every request.
        EXPECT_EQ(dials->load(), 1);
      } else {
        EXPECT_GE(dials->load(), 1);
      }
      // The accepted side sees the session's request address as its peer.
      EXPECT_EQ(peer.server->NumSessions(), 1u);
      (void)(*conn)->Close();
      (void)(*client)->Close();
      peer.Close();
    });
  }
}

TEST(MekyaLoopback, FirstH1DialIsParkedAndTaken) {
  // With an HTTP/1.1-only server the first request's dial is made for HTTP/2, parked, and taken
  // by the HTTP/1.1 transport: one request costs one dial.
  RunCo([&]() -> Task<void> {
    auto tls = ServerTLS({"http/1.1"});
    auto peer = co_await StartServer(LinkConfig(), tls);
    auto dials = std::make_shared<std::atomic<int>>(0);
    auto rt = AlpnRoundTripper::New(TLSDial(peer.port, dials), 0, clock::System());
    xhttp::Request req;
    req.method = "POST";
    req.url = *xhttp::ParseURL("https://127.0.0.1:" + std::to_string(peer.port) + "/");
    req.header.Set("X-Session-ID", "AAAAAAAAAAAAAAAAAAAAAA");
    req.fixed_body = "";
    auto r = co_await rt->RoundTrip(req);
    CO_ASSERT(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(dials->load(), 1);
    EXPECT_EQ(rt->NumParked(), 0u);
    xhttp::Request plain = req;
    plain.url.scheme = "http";
    auto refused = co_await rt->RoundTrip(plain);
    CO_ASSERT(!refused);
    const std::string want = R"(mekya: unsupported url scheme "http")";
    EXPECT_EQ(refused.error().Text(), want);
    (void)rt->Close();
    auto closed = co_await rt->RoundTrip(req);
    EXPECT_FALSE(closed);
    peer.Close();
  });
}

TEST(MekyaLoopback, BulkWithLostRequestsAndResponses) {
  RunCo([&]() -> Task<void> {
    auto tls = ServerTLS({"h2", "http/1.1"});
    auto peer = co_await StartServer(LinkConfig(), tls);
    auto dials = std::make_shared<std::atomic<int>>(0);
    Config cfg = LinkConfig();
    cfg.URL = "https://127.0.0.1:" + std::to_string(peer.port) + "/m";
    cfg.H2PoolSize = 3;
    auto lossy = std::make_shared<Lossy>(AlpnRoundTripper::New(TLSDial(peer.port, dials), 3,
                                                               clock::System()),
                                         0.05);
    auto client = Client::New(context::Background(), nullptr, cfg, clock::System(), lossy);
    CO_ASSERT(client);
    auto conn = co_await (*client)->Dial(context::Background());
    CO_ASSERT(conn);
    co_await EchoThrough(*conn, 2 << 20);
    EXPECT_GT(lossy->lost_requests.load(), 0);
    EXPECT_GT(lossy->lost_responses.load(), 0);
    // Three HTTP/2 transports in turn: three connections.
    EXPECT_EQ(dials->load(), 3);
    (void)(*conn)->Close();
    (void)(*client)->Close();
    peer.Close();
  });
}

// The settings the core test runs with: long polls, big requests.
Config CoreConfig() {
  Config cfg;
  cfg.PollingIntervalInitial = 50;
  cfg.MaxWriteDelay = 2;
  cfg.MaxRequestSize = 262144;
  cfg.MaxWriteDurationMs = 2000;
  cfg.MaxSimultaneousWriteConnection = 8;
  cfg.PacketWritingBuffer = 1024;
  return cfg;
}

TEST(MekyaLoopback, EchoWithCoreSettingsOverBothVersions) {
  for (auto alpn : {std::vector<std::string>{"h2"}, std::vector<std::string>{"http/1.1"}}) {
    SCOPED_TRACE(alpn[0]);
    RunCo([&]() -> Task<void> {
      auto tls = ServerTLS(alpn);
      auto peer = co_await StartServer(CoreConfig(), tls);
      auto dials = std::make_shared<std::atomic<int>>(0);
      Config cfg = CoreConfig();
      cfg.URL = "https://127.0.0.1:" + std::to_string(peer.port) + "/";
      auto client = Client::New(context::Background(), TLSDial(peer.port, dials), cfg,
                                clock::System());
      CO_ASSERT(client);
      // Two sessions in a row on one client, each a bulk echo.
      for (int i = 0; i < 2; i++) {
        auto conn = co_await (*client)->Dial(context::Background());
        CO_ASSERT(conn);
        co_await EchoThrough(*conn, 2 << 20);
        (void)(*conn)->Close();
      }
      (void)(*client)->Close();
      peer.Close();
    });
  }
}

// One raw HTTP/1.1 exchange on a plain connection; the whole answer up to the server's close.
Task<std::string> RawExchange(int port, const std::string& request) {
  auto c = co_await net::DialTCP(context::Background(),
                                 netip::MustParseAddrPort("127.0.0.1:" + std::to_string(port)));
  EXPECT_TRUE(c);
  if (!c) co_return "";
  (void)co_await (*c)->Write(AsBytes(request));
  (void)(*c)->SetReadDeadline(clock::System()->Now() + std::chrono::seconds(5));
  std::string out;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await (*c)->Read(buf);
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
    if (out.find("0\r\n\r\n") != std::string::npos) break;
  }
  (void)(*c)->Close();
  co_return out;
}

std::string Post(const std::string& path, const std::string& id, const std::string& body,
                 const std::string& method = "POST") {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: m.test\r\nConnection: close\r\n";
  if (!id.empty()) r += "X-Session-ID: " + id + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return r;
}

Bytes PingDatagram() {
  mkcp::Config none;
  mkcp::PacketWriter w(mkcp::NewSimpleAuthenticator(), mkcp::PacketHeaderOf(none),
                       [](std::span<const uint8_t>) { return Ok(); });
  mkcp::CmdOnlySegment ping;
  ping.conv = 77;
  return w.Build(ping);
}

TEST(MekyaServer, RequestAnswers) {
  RunCo([&]() -> Task<void> {
    Config cfg = LinkConfig();
    cfg.MaxWriteDurationMs = 100;
    auto peer = co_await StartServer(cfg, nullptr);
    // A malformed identifier.
    const std::string bad_req = Post("/", "!!not-base64!!", "");
    auto bad = co_await RawExchange(peer.port, bad_req);
    EXPECT_NE(bad.find("400"), std::string::npos) << bad;
    EXPECT_NE(bad.find("invalid session id"), std::string::npos) << bad;
    EXPECT_EQ(peer.server->NumSessions(), 0u);
    // One complete bundle holding an mKCP ping, then a lone length byte: the ping reaches the
    // mKCP listener (a connection is accepted), the request is answered 400 "unexpected EOF".
    const Bytes datagram = PingDatagram();
    std::string body;
    CO_ASSERT(WritePacketBundle(body, datagram));
    body.push_back('\0');
    const std::string cut_req = Post("/any/path", "AAAAAAAAAAAAAAAAAAAAAA", body);
    auto cut = co_await RawExchange(peer.port, cut_req);
    EXPECT_NE(cut.find("400"), std::string::npos) << cut;
    EXPECT_NE(cut.find("unexpected EOF"), std::string::npos) << cut;
    EXPECT_EQ(peer.server->NumSessions(), 1u);
    // Any method and path, no identifier (the empty one is a valid key): 200, and the response
    // ends after MaxWriteDurationMs with no datagram.
    const auto start = clock::System()->Now();
    const std::string idle_req = Post("/else", "", "", "PUT");
    auto idle = co_await RawExchange(peer.port, idle_req);
    EXPECT_NE(idle.find("200"), std::string::npos) << idle;
    EXPECT_GE(clock::System()->Now() - start, std::chrono::milliseconds(90));
    EXPECT_EQ(peer.server->NumSessions(), 2u);
    peer.Close();
  });
}


// Waits (a bounded poll) until flag is set.
Task<bool> Eventually(const std::shared_ptr<std::atomic<bool>>& flag) {
  for (int i = 0; i < 400 && !flag->load(); ++i) {
    co_await net::nettest::Sleep(std::chrono::milliseconds(5));
  }
  co_return flag->load();
}

// A stranger at every stage of a connection is closed when that stage's time-out has passed, and
// not before: the TLS handshake and first bytes have kHandshakeTimeout, a request's head and body
// kHTTPTimeout from its first bytes, the idle wait after a response kHTTPTimeout.
TEST(MekyaServer, EveryStageOfAConnectionHasATimeOut) {
  const std::string head = "POST / HTTP/1.1\r\nHost: m.test\r\nX-Session-ID: AAAA\r\n";
  struct Case {
    const char* name;
    bool tls;
    std::string sent;
    std::chrono::seconds bound;
  };
  const std::vector<Case> cases = {
      {"silent TCP", false, "", kHandshakeTimeout},
      {"silent under TLS", true, "", kHandshakeTimeout},
      {"half a TLS client hello", true, std::string("\x16\x03\x01\x02\x00\x01", 6), kHandshakeTimeout},
      {"part of a head", false, head, kHTTPTimeout},
      {"part of a body", false, head + "Content-Length: 100\r\n\r\n0123456789", kHTTPTimeout},
      {"idle after a response", false, head + "Content-Length: 0\r\n\r\n", kHTTPTimeout},
  };
  const auto tls = ServerTLS({"http/1.1"});
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const bool idle_case = std::string(tc.name) == "idle after a response";
    RunCo([&]() -> Task<void> {
      auto clk = std::make_shared<clock::ManualClock>();
      Config cfg = LinkConfig();
      cfg.MaxWriteDurationMs = 1;
      // Named first: g++ 12 destroys a temporary of a co_await expression twice.
      std::shared_ptr<component::tls::ServerConfig> scfg;
      if (tc.tls) scfg = tls;
      auto peer = co_await StartServer(cfg, scfg, clk);
      auto c = co_await net::DialTCP(context::Background(),
                                     netip::MustParseAddrPort("127.0.0.1:" + std::to_string(peer.port)));
      CO_ASSERT(c);
      auto conn = *c;
      auto ended = std::make_shared<std::atomic<bool>>(false);
      auto answered = std::make_shared<std::atomic<bool>>(false);
      runtime::Spawn(co_await asio::this_coro::executor, [conn, ended, answered]() -> Task<void> {
        std::vector<uint8_t> buf(4096);
        std::string got;
        for (;;) {
          auto n = co_await conn->Read(buf);
          if (!n) break;
          got.append(reinterpret_cast<const char*>(buf.data()), *n);
          // The end of the chunked answer.
          if (got.find("0\r\n\r\n") != std::string::npos) answered->store(true);
        }
        ended->store(true);
      }, "reader");
      if (!tc.sent.empty()) CO_ASSERT(co_await conn->Write(AsBytes(tc.sent)));
      co_await net::nettest::Settle();
      if (idle_case) {
        // The response ends after MaxWriteDurationMs (on the manual clock).
        clk->Advance(std::chrono::milliseconds(5));
        const bool done = co_await Eventually(answered);
        EXPECT_TRUE(done);
      }
      clk->Advance(tc.bound - std::chrono::seconds(1));
      co_await net::nettest::Settle();
      EXPECT_FALSE(ended->load()) << "closed before its time-out";
      clk->Advance(std::chrono::seconds(2));
      const bool closed = co_await Eventually(ended);
      EXPECT_TRUE(closed) << "still open after its time-out";
      (void)conn->Close();
      peer.Close();
    });
  }
}

// Waits, bounded by real time so that a hang cannot last, until done() holds.
Task<bool> Within(std::function<bool()> done) {
  for (int i = 0; i < 4000 && !done(); ++i) co_await net::nettest::Sleep(std::chrono::milliseconds(5));
  co_return done();
}

// An HTTP/2 connection whose streams overlap (a response is always streaming, as a client's polls
// keep one open) is busy however long it lives: no time-out of the connection cuts it. Once its
// last stream has ended, the idle wait starts and ends it after kHTTPTimeout.
TEST(MekyaServer, ABusyHTTP2ConnectionIsNeverCutAsIdle) {
  RunCo([&]() -> Task<void> {
    auto clk = std::make_shared<clock::ManualClock>();
    Config cfg = LinkConfig();
    cfg.MaxWriteDurationMs = 60'000;
    auto peer = co_await StartServer(cfg, nullptr, clk);
    auto c = co_await net::DialTCP(context::Background(),
                                   netip::MustParseAddrPort("127.0.0.1:" + std::to_string(peer.port)));
    CO_ASSERT(c);
    h2::SessionOptions opt;
    opt.clock = clock::System();
    auto session = h2::ClientSession::Start(*c, opt);
    CO_ASSERT(session);
    const h2::Headers poll = {{":method", "POST"}, {":scheme", "http"}, {":authority", "m.test"},
                              {":path", "/"}, {"x-session-id", "AAAA"}};
    std::vector<h2::StreamPtr> streams;
    // A new poll every 30 s while the one before still streams, for well over kHTTPTimeout.
    const auto step = std::chrono::seconds(30);
    for (auto lived = std::chrono::seconds(0); lived < kHTTPTimeout + 4 * step; lived += step) {
      SCOPED_TRACE(std::to_string(lived.count()) + " s into the connection");
      auto st = (*session)->Open(poll);
      CO_ASSERT(st);
      (*st)->CloseWrite();
      auto head = co_await (*st)->AwaitResponse();
      EXPECT_TRUE(head) << (head ? "" : head.error().Text());
      CO_ASSERT(head);
      EXPECT_EQ(head->status, 200);
      streams.push_back(*st);
      clk->Advance(step);
      co_await net::nettest::Settle();
    }
    EXPECT_FALSE((*session)->Err()) << (*session)->Err().Text();
    // The responses end after their duration; then the connection is idle.
    clk->Advance(std::chrono::milliseconds(cfg.MaxWriteDurationMs));
    const bool ended = co_await Within([&] {
      for (auto& s : streams) {
        if (!s->Ended()) return false;
      }
      return true;
    });
    EXPECT_TRUE(ended) << "a response did not end after its duration";
    CO_ASSERT(ended);
    co_await net::nettest::Settle();
    clk->Advance(kHTTPTimeout - std::chrono::seconds(1));
    co_await net::nettest::Settle();
    EXPECT_FALSE((*session)->Err()) << "cut before its idle time-out";
    clk->Advance(std::chrono::seconds(2));
    const bool cut = co_await Within([&] { return static_cast<bool>((*session)->Err()); });
    EXPECT_TRUE(cut) << "an idle connection was kept after its time-out";
    (*session)->Close();
    peer.Close();
  });
}

// Strangers that fill the session table (each a request under a new identifier that nothing
// answers) do not keep a new genuine client out, and a flood going on while it works does not
// displace it.
TEST(MekyaServer, AFloodOfStrangersSessionsLocksNoGenuineClientOut) {
  const auto scfg = ServerTLS({"h2"});
  RunCo([&]() -> Task<void> {
    auto peer = co_await StartServer(LinkConfig(), nullptr);
    auto ex = co_await asio::this_coro::executor;
    const int port = peer.port;
    // Each stranger sends one request under a new identifier and goes once the status line is
    // there (its session exists by then).
    auto flood = [port](int from, int n, std::shared_ptr<std::atomic<int>> refused) -> Task<void> {
      for (int i = from; i < from + n; ++i) {
        const std::string id = base64::Encode(base64::kRawURLEncoding, "s" + std::to_string(i));
        auto c = co_await net::DialTCP(context::Background(),
                                       netip::MustParseAddrPort("127.0.0.1:" + std::to_string(port)));
        if (!c) continue;
        const std::string req = Post("/", id, "");
        (void)co_await (*c)->Write(AsBytes(req));
        (void)(*c)->SetReadDeadline(clock::System()->Now() + std::chrono::seconds(5));
        std::string got;
        std::vector<uint8_t> buf(512);
        while (got.find("\r\n") == std::string::npos) {
          auto r = co_await (*c)->Read(buf);
          if (!r) break;
          got.append(reinterpret_cast<const char*>(buf.data()), *r);
        }
        if (got.find(" 200 ") == std::string::npos) refused->fetch_add(1);
        (void)(*c)->Close();
      }
    };
    auto refused = std::make_shared<std::atomic<int>>(0);
    // The table full: 16 strangers in parallel, kMaxSessions + 64 sessions.
    constexpr int per = static_cast<int>(kMaxSessions + 64) / 16;
    auto done = std::make_shared<async::Latch>(16);
    for (int k = 0; k < 16; ++k) {
      runtime::Spawn(ex, [flood, k, refused, done]() -> Task<void> {
        co_await flood(k * per, per, refused);
        done->CountDown();
      }, "flood");
    }
    co_await done->Wait();
    EXPECT_EQ(refused->load(), 0) << "strangers were refused sessions";
    EXPECT_EQ(peer.server->NumSessions(), kMaxSessions);
    // A genuine client while the flood goes on.
    auto more = std::make_shared<async::Latch>(4);
    for (int k = 0; k < 4; ++k) {
      runtime::Spawn(ex, [flood, k, refused, more]() -> Task<void> {
        co_await flood(100000 + k * 1000, 1000, refused);
        more->CountDown();
      }, "flood");
    }
    // The same server behind TLS on a second port, for the client.
    auto l = net::TCPListener::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), clock::System());
    CO_ASSERT(l);
    std::shared_ptr<net::TCPListener> tls_port = std::move(*l);
    auto server = peer.server;
    runtime::Spawn(ex, [tls_port, server, scfg, ex]() -> Task<void> {
      for (;;) {
        auto c = co_await tls_port->Accept(ex);
        if (!c) break;
        runtime::Spawn(ex, server->ServeConn(component::tls::Conn::Server(*c, scfg)), "serve");
      }
    }, "tls accept");
    const int tport = tls_port->AddrPort().port();
    Config ccfg = LinkConfig();
    ccfg.URL = "https://127.0.0.1:" + std::to_string(tport) + "/";
    auto dials = std::make_shared<std::atomic<int>>(0);
    auto client = Client::New(context::Background(), TLSDial(tport, dials), ccfg, clock::System());
    CO_ASSERT(client);
    auto conn = co_await (*client)->Dial(context::Background());
    CO_ASSERT(conn);
    co_await EchoThrough(*conn, 256 * 1024);
    co_await more->Wait();
    co_await EchoThrough(*conn, 64 * 1024);
    (void)(*conn)->Close();
    (void)(*client)->Close();
    (void)tls_port->Close();
    peer.Close();
  });
}

// One mKCP data segment (number 0 of conversation conv) as the client's datagram.
Bytes DataDatagram(uint16_t conv, const std::string& payload) {
  mkcp::Config none;
  mkcp::PacketWriter w(mkcp::NewSimpleAuthenticator(), mkcp::PacketHeaderOf(none),
                       [](std::span<const uint8_t>) { return Ok(); });
  mkcp::DataSegment d;
  d.conv = conv;
  d.payload.assign(payload.begin(), payload.end());
  return w.Build(d);
}

// One request under the session id (raw text) carrying datagram; true when its response carried
// a datagram back. With `whole`, reads until the response has ended.
Task<bool> AnsweredRequest(int port, const std::string& id, const Bytes& datagram, bool whole) {
  auto c = co_await net::DialTCP(context::Background(),
                                 netip::MustParseAddrPort("127.0.0.1:" + std::to_string(port)));
  if (!c) co_return false;
  std::string body;
  (void)WritePacketBundle(body, datagram);
  (void)co_await (*c)->Write(AsBytes(Post("/", base64::Encode(base64::kRawURLEncoding, id), body)));
  (void)(*c)->SetReadDeadline(clock::System()->Now() + std::chrono::seconds(20));
  std::string got;
  std::vector<uint8_t> buf(4096);
  bool answered = false;
  for (;;) {
    auto n = co_await (*c)->Read(buf);
    if (!n) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
    const auto head = got.find("\r\n\r\n");
    if (head == std::string::npos) continue;
    const std::string rest = got.substr(head + 4);
    // The first chunk after the head: the end chunk when nothing was sent.
    if (rest.size() >= 3) answered = rest.compare(0, 3, "0\r\n") != 0;
    if (rest.size() >= 3 && !whole) break;
    if (rest.ends_with("\r\n0\r\n\r\n") || rest == "0\r\n\r\n") break;
  }
  (void)(*c)->Close();
  co_return answered;
}

// Strangers that speak mKCP get their segments acknowledged, so their sessions count as
// answered; they still never get an answer of the protocol above, which writes only to clients
// it accepted. A table full of them pushes no genuine session out (even the stalest one), and a
// new genuine session gets in in place of a stranger.
TEST(MekyaServer, AnsweredStrangersPushNoGenuineSessionOut) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // The protocol above: answers only a connection that opens with "OPEN".
    auto opened = std::make_shared<std::atomic<int>>(0);
    auto gate = [opened](net::ConnPtr c) {
      runtime::Spawn(c->GetExecutor(), [c, opened]() -> Task<void> {
        std::vector<uint8_t> buf(4096);
        auto n = co_await c->Read(buf);
        if (n && *n >= 4 && std::string_view(reinterpret_cast<const char*>(buf.data()), 4) == "OPEN") {
          if (co_await c->Write(AsBytes("OK"))) opened->fetch_add(1);
        }
        while (n) n = co_await c->Read(buf);
        (void)c->Close();
      }, "gate");
    };
    Config cfg = LinkConfig();
    cfg.MaxWriteDurationMs = 2000;
    cfg.KCP.TTI = 1000;  // thousands of mKCP connections, each with one tick a second
    auto peer = co_await StartServer(cfg, nullptr, clock::System(), gate);
    const int port = peer.port;
    // The first genuine session, served and gone quiet: the stalest of the table from here on.
    const bool g1 = co_await AnsweredRequest(port, "genuine-1", DataDatagram(1, "OPEN"), true);
    CO_ASSERT(g1);
    EXPECT_EQ(opened->load(), 1);
    // Strangers fill the table, each acknowledged before the next of its worker starts.
    auto answered = std::make_shared<std::atomic<int>>(0);
    constexpr int kWorkers = 64;
    constexpr int kStrangers = static_cast<int>(kMaxSessions) - 1;
    auto done = std::make_shared<async::Latch>(kWorkers);
    for (int k = 0; k < kWorkers; ++k) {
      runtime::Spawn(ex, [port, k, answered, done]() -> Task<void> {
        for (int i = k; i < kStrangers; i += kWorkers) {
          const auto conv = static_cast<uint16_t>(10 + i);
          if (co_await AnsweredRequest(port, "s" + std::to_string(i), DataDatagram(conv, "hi"), false))
            answered->fetch_add(1);
        }
        done->CountDown();
      }, "stranger");
    }
    co_await done->Wait();
    EXPECT_EQ(answered->load(), kStrangers);
    CO_ASSERT(answered->load() == kStrangers);
    EXPECT_EQ(peer.server->NumSessions(), kMaxSessions);
    // One more stranger: the table is full, every session in it answered.
    EXPECT_TRUE(co_await AnsweredRequest(port, "s-last", DataDatagram(9, "hi"), false));
    EXPECT_TRUE(peer.server->HasSession("genuine-1")) << "a stranger pushed a genuine session out";
    EXPECT_TRUE(peer.server->HasSession("s-last"));
    // A new genuine session gets in, and the first one stays.
    EXPECT_TRUE(co_await AnsweredRequest(port, "genuine-2", DataDatagram(8, "OPEN"), false));
    EXPECT_TRUE(co_await Within([&] { return opened->load() == 2; }));
    EXPECT_TRUE(peer.server->HasSession("genuine-2"));
    EXPECT_TRUE(peer.server->HasSession("genuine-1"));
    EXPECT_EQ(peer.server->NumSessions(), kMaxSessions);
    peer.Close();
  });
}

// Two sessions whose requests come from one address (here two requests on one HTTP/1.1
// connection; a proxy in front, or one HTTP/2 connection, gives the same) and whose mKCP
// connections use the same conversation number are two peers of the mKCP listener: each gets
// its own connection, with its session as the remote address.
TEST(MekyaServer, SessionsFromOneAddressAreApartForTheMKCPListener) {
  RunCo([&]() -> Task<void> {
    auto firsts = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
    auto record = [firsts](net::ConnPtr c) {
      runtime::Spawn(c->GetExecutor(), [c, firsts]() -> Task<void> {
        std::vector<uint8_t> buf(4096);
        auto n = co_await c->Read(buf);
        if (n) {
          firsts->emplace_back(c->RemoteAddr() ? c->RemoteAddr()->String() : "",
                               std::string(reinterpret_cast<const char*>(buf.data()), *n));
        }
        while (n) n = co_await c->Read(buf);
        (void)c->Close();
      }, "record");
    };
    Config cfg = LinkConfig();
    cfg.MaxWriteDurationMs = 100;
    auto peer = co_await StartServer(cfg, nullptr, clock::System(), record);
    auto c = co_await net::DialTCP(context::Background(),
                                   netip::MustParseAddrPort("127.0.0.1:" + std::to_string(peer.port)));
    CO_ASSERT(c);
    std::string requests;
    for (const std::string name : {"one", "two"}) {
      std::string body;
      CO_ASSERT(WritePacketBundle(body, DataDatagram(5, "from " + name)));
      requests += "POST / HTTP/1.1\r\nHost: m.test\r\nX-Session-ID: " +
                  base64::Encode(base64::kRawURLEncoding, name) +
                  "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    CO_ASSERT(co_await (*c)->Write(AsBytes(requests)));
    const bool both = co_await Within([&] { return firsts->size() == 2; });
    EXPECT_TRUE(both) << "connections accepted: " << firsts->size();
    EXPECT_EQ(peer.server->NumSessions(), 2u);
    std::vector<std::string> payloads;
    for (const auto& [remote, first] : *firsts) {
      EXPECT_EQ(remote, firsts->front().first);  // one address text for both
      payloads.push_back(first);
    }
    std::sort(payloads.begin(), payloads.end());
    EXPECT_EQ(payloads, (std::vector<std::string>{"from one", "from two"}));
    (void)(*c)->Close();
    peer.Close();
  });
}

// The packet adapter the mKCP listener reads, as a packet socket: reads wait for a datagram of
// any session until the read deadline (on the engine's clock) passes; a datagram longer than the
// reader's buffer fills it and fails with "short buffer"; writes never wait, fail once the write
// deadline has passed, and reach only a session that is registered.
TEST(MekyaServer, PacketAdapterDeadlinesAndShortBuffer) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto clk = std::make_shared<clock::ManualClock>();
    const auto ctx = context::WithClock(context::Background(), clk);
    auto local = std::make_shared<TextAddr>("tcp", "127.0.0.1:443");
    auto adapter = std::make_shared<PacketAdapter>(ex, ctx, local);
    auto session =
        std::make_shared<ServerSession>(ctx, "id", "127.0.0.1:5000", LinkConfig(), clk);
    std::vector<uint8_t> buf(4096);

    // A passed read deadline fails a read at once; a later one when the clock reaches it.
    CO_ASSERT(adapter->SetReadDeadline(clk->Now() - std::chrono::seconds(1)));
    auto late = co_await adapter->ReadFrom(buf);
    CO_ASSERT(!late);
    EXPECT_EQ(late.error().Text(), "i/o timeout");
    CO_ASSERT(adapter->SetReadDeadline(clk->Now() + std::chrono::seconds(5)));
    auto pending = std::make_shared<std::optional<Result<net::ReadFromResult>>>();
    runtime::Spawn(ex, [adapter, pending]() -> Task<void> {
      std::vector<uint8_t> b(64);
      pending->emplace(co_await adapter->ReadFrom(b));
    }, "read");
    for (int i = 0; i < 400 && clk->Sleepers() == 0; ++i) {
      co_await net::nettest::Sleep(std::chrono::milliseconds(5));
    }
    clk->Advance(std::chrono::seconds(4));
    co_await net::nettest::Sleep(std::chrono::milliseconds(20));
    EXPECT_FALSE(pending->has_value()) << "ended before its deadline";
    clk->Advance(std::chrono::seconds(1));
    for (int i = 0; i < 400 && !pending->has_value(); ++i) {
      co_await net::nettest::Sleep(std::chrono::milliseconds(5));
    }
    CO_ASSERT(pending->has_value());
    CO_ASSERT(!**pending);
    EXPECT_EQ((**pending).error().Text(), "i/o timeout");

    // The zero time clears it. A datagram longer than the buffer fills it and fails; a session
    // hands on at most kMaxDatagram bytes of one datagram.
    CO_ASSERT(adapter->SetDeadline(net::TimePoint{}));
    const Bytes big = net::nettest::Pattern(3000);
    CO_ASSERT(co_await adapter->Deliver(session, big));
    std::vector<uint8_t> small(100);
    auto cut = co_await adapter->ReadFrom(small);
    CO_ASSERT(!cut);
    EXPECT_EQ(cut.error().Text(), "short buffer");
    EXPECT_TRUE(std::equal(small.begin(), small.end(), big.begin()));
    CO_ASSERT(co_await adapter->Deliver(session, big));
    auto whole = co_await adapter->ReadFrom(buf);
    CO_ASSERT(whole);
    EXPECT_EQ(whole->n, kMaxDatagram);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + kMaxDatagram, big.begin()));
    EXPECT_EQ(whole->addr->String(), "127.0.0.1:5000");

    // Writes: to a session not registered, the closed-connection error; registered, the datagram
    // is taken; past the write deadline, "i/o timeout" without waiting.
    const Bytes d = {1, 2, 3};
    auto stranger = co_await adapter->WriteTo(d, *session);
    CO_ASSERT(!stranger);
    EXPECT_EQ(stranger.error().Text(), "use of closed network connection");
    CO_ASSERT(adapter->Add(session));
    auto taken = co_await adapter->WriteTo(d, *session);
    CO_ASSERT(taken);
    EXPECT_EQ(*taken, d.size());
    CO_ASSERT(adapter->SetWriteDeadline(clk->Now()));
    auto expired = co_await adapter->WriteTo(d, *session);
    CO_ASSERT(!expired);
    EXPECT_EQ(expired.error().Text(), "i/o timeout");
    CO_ASSERT(adapter->SetWriteDeadline(net::TimePoint{}));
    EXPECT_TRUE(co_await adapter->WriteTo(d, *session));

    // Closed: reads fail with the closed-connection error, and the sessions end.
    EXPECT_TRUE(adapter->Close());
    auto closed = co_await adapter->ReadFrom(buf);
    CO_ASSERT(!closed);
    EXPECT_EQ(closed.error().Text(), "use of closed network connection");
    EXPECT_TRUE(session->Ctx().IsDone());
  });
}

// The listener over a stream listener: it ends with its context (the outer listener is closed
// and Accept fails with the closed-connection error), when its outer listener fails (the mKCP
// side closes with it), and by Close, whose later calls succeed.
TEST(MekyaListener, EndsWithItsContextItsOuterListenerOrClose) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto listen = [&](const context::Context& ctx) -> std::shared_ptr<Listener> {
      auto tcp = net::TCPListener::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"),
                                          clock::System());
      EXPECT_TRUE(tcp);
      if (!tcp) return nullptr;
      auto l = Listener::Listen(ctx, ex, std::move(*tcp), LinkConfig(), clock::System());
      EXPECT_TRUE(l);
      return l ? *l : nullptr;
    };
    auto accept_fails = [](std::shared_ptr<Listener> l) -> Task<std::string> {
      auto c = co_await l->Accept();
      co_return c ? std::string("accepted") : c.error().Text();
    };

    // The context ends.
    auto [ctx, cancel] = context::WithCancel(context::Background());
    auto by_ctx = listen(ctx);
    CO_ASSERT(by_ctx);
    const auto port = by_ctx->Addr()->GetAddrPort()->port();
    cancel();
    EXPECT_EQ(co_await accept_fails(by_ctx), "use of closed network connection");
    bool refused = false;
    for (int i = 0; i < 400 && !refused; ++i) {
      auto c = co_await net::DialTCP(context::Background(),
                                     netip::MustParseAddrPort("127.0.0.1:" + std::to_string(port)));
      refused = !c;
      if (c) (void)(*c)->Close();
      if (!refused) co_await net::nettest::Sleep(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(refused) << "the outer listener still accepts";

    // The outer listener fails: the mKCP side closes with it.
    auto tcp = net::TCPListener::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), clock::System());
    CO_ASSERT(tcp);
    std::shared_ptr<net::TCPListener> outer = std::move(*tcp);
    auto by_outer = Listener::Listen(context::Background(), ex, outer, LinkConfig(), clock::System());
    CO_ASSERT(by_outer);
    (void)outer->Close();
    EXPECT_EQ(co_await accept_fails(*by_outer), "use of closed network connection");

    // Close, twice.
    auto by_close = listen(context::Background());
    CO_ASSERT(by_close);
    EXPECT_TRUE(by_close->Close());
    EXPECT_TRUE(by_close->Close());
    EXPECT_EQ(co_await accept_fails(by_close), "use of closed network connection");
  });
}

}  // namespace
}  // namespace orvane::transport::mekya
