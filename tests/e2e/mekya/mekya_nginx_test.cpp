// mekya's ALPN-aware round tripper against nginx: nginx terminates TLS on one server that offers
// h2 and http/1.1 and on two HTTP/1.1-only servers (one keeps connections alive, one closes each
// after its answer), and proxies every request to our mekya server over HTTP/1.1 with buffering
// off. The round tripper runs on a manual clock, so the 60 s park of a connection that negotiated
// the other protocol is seen to end on the clock; an mKCP link through each nginx server carries
// a stream byte-exact.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/net/net_testing.h"
#include "common/net/tcp.h"
#include "common/runtime/runtime.h"
#include "component/ca/ca.h"
#include "component/tls/tls.h"
#include "tests/e2e/peers.h"
#include "transport/mekya/client.h"
#include "transport/mekya/roundtripper.h"
#include "transport/mekya/server.h"

namespace velora::e2e {
namespace {

using namespace orvane;
using net::Task;
using net::nettest::RunCo;
namespace asio = boost::asio;
namespace mekya = transport::mekya;
namespace xhttp = transport::xhttp;
using namespace std::chrono_literals;

std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string NginxConf(const TempDir& d, int h2, int h1, int h1_closing, int upstream) {
  const std::string p = d.path.string();
  const std::string tls = "ssl_certificate " + p + "/leaf.chain.pem; ssl_certificate_key " + p +
                          "/leaf.key; ";
  const std::string loc = "location / { proxy_pass http://127.0.0.1:" + std::to_string(upstream) +
                          "; proxy_http_version 1.1; proxy_buffering off;"
                          " proxy_request_buffering off; proxy_set_header Connection \"\";"
                          " proxy_read_timeout 60s; client_max_body_size 0; }";
  return "daemon off; master_process off; worker_processes 1; pid " + p + "/nginx.pid;\n"
         "error_log " + p + "/error.log info;\n"
         "events { worker_connections 256; }\n"
         "http {\n"
         "  access_log off;\n"
         "  client_body_temp_path " + p + "/body; proxy_temp_path " + p + "/proxy;\n"
         "  fastcgi_temp_path " + p + "/fcgi; uwsgi_temp_path " + p + "/uwsgi;\n"
         "  scgi_temp_path " + p + "/scgi;\n"
         "  server { listen 127.0.0.1:" + std::to_string(h2) + " ssl http2; " + tls + loc + " }\n"
         "  server { listen 127.0.0.1:" + std::to_string(h1) + " ssl; " + tls + loc + " }\n"
         "  server { listen 127.0.0.1:" + std::to_string(h1_closing) + " ssl; keepalive_timeout 0; " +
         tls + loc + " }\n"
         "}\n";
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

// Our mekya server behind nginx: plain HTTP on loopback, every mKCP connection echoed.
struct Upstream {
  std::shared_ptr<net::TCPListener> tcp;
  mekya::ServerPtr server;
  int port = 0;
  void Close() {
    (void)tcp->Close();
    (void)server->Close();
  }
};

Task<Upstream> StartUpstream(mekya::Config cfg) {
  auto ex = co_await asio::this_coro::executor;
  Upstream u;
  auto l = net::TCPListener::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), clock::System());
  EXPECT_TRUE(l);
  u.tcp = std::move(*l);
  u.port = u.tcp->AddrPort().port();
  auto s = mekya::Server::New(context::Background(), ex, u.tcp->Addr(), cfg, clock::System());
  EXPECT_TRUE(s);
  u.server = *s;
  auto lp = u.tcp;
  auto server = u.server;
  runtime::Spawn(ex, [lp, server, ex]() -> Task<void> {
    for (;;) {
      auto c = co_await lp->Accept(ex);
      if (!c) break;
      runtime::Spawn(ex, server->ServeConn(*c), "serve");
    }
  }, "accept");
  runtime::Spawn(ex, [server]() -> Task<void> {
    for (;;) {
      auto c = co_await server->Accept();
      if (!c) break;
      Echo(*c);
    }
  }, "kcp accept");
  co_return u;
}

// TLS dials to whichever nginx server `target` names, offering h2 and http/1.1 as the mekya
// client does; every connection is kept, its handshake done, so that the test can read what it
// negotiated.
struct Dialer {
  component::ca::CertPoolPtr roots;
  std::shared_ptr<std::atomic<int>> target = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::shared_ptr<component::tls::Conn>>> conns =
      std::make_shared<std::vector<std::shared_ptr<component::tls::Conn>>>();

  mekya::DialFunc Func() const {
    return [self = *this](const context::Context& ctx) -> Task<Result<net::ConnPtr>> {
      auto c = co_await net::DialTCP(
          ctx, netip::MustParseAddrPort("127.0.0.1:" + std::to_string(self.target->load())));
      if (!c) co_return Fail(c.error());
      auto cfg = std::make_shared<component::ca::ClientConfig>();
      cfg->clock = clock::System();
      cfg->server_name = "localhost";
      cfg->roots = self.roots;
      cfg->next_protos = {"h2", "http/1.1"};
      auto t = component::tls::Conn::Client(*c, cfg);
      // Kept once the handshake is done: a connection a background poll is still setting up has
      // negotiated nothing yet.
      if (auto h = co_await t->Handshake(); !h) co_return Fail(h.error());
      {
        std::lock_guard lk(*self.mu);
        self.conns->push_back(t);
      }
      co_return net::ConnPtr(t);
    };
  }
  // What each connection so far negotiated, in dial order.
  std::vector<std::string> Negotiated() const {
    std::lock_guard lk(*mu);
    std::vector<std::string> out;
    for (const auto& c : *conns) out.push_back(c->State().negotiated_protocol);
    return out;
  }
};

// One empty poll of a session; the status, or the error text.
Task<std::string> Poll(mekya::AlpnRoundTripper& rt, const std::string& url) {
  xhttp::Request req;
  req.method = "POST";
  req.url = *xhttp::ParseURL(url);
  req.header.Set("X-Session-ID", "AAAAAAAAAAAAAAAAAAAAAA");
  req.fixed_body = "";
  auto r = co_await rt.RoundTrip(req);
  if (!r) co_return r.error().Text();
  // Read the answer to its end, so that a kept-alive connection goes back to its transport.
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await r->body->Read(buf);
    if (!n || *n == 0) break;
  }
  (void)r->body->Close();
  co_return std::to_string(r->status);
}

struct Nginx {
  TempDir dir;
  component::ca::CertPoolPtr roots = std::make_shared<component::ca::CertPool>();
  std::vector<int> ports;  // h2, HTTP/1.1, HTTP/1.1 closing
  std::optional<Child> child;
  std::string Log() { return ReadText(dir / "error.log"); }
};

// Starts nginx in front of upstream; false (with the test failed) when it does not come up.
bool StartNginx(Nginx& n, int upstream) {
  if (!MakeCerts(n.dir)) return false;
  n.roots->AppendCertsFromPEM(ReadText(n.dir / "ca.pem"));
  n.child.emplace(StartPeer(
      {Listen::kTcp, Listen::kTcp, Listen::kTcp},
      [&](const std::vector<int>& p) {
        WriteFile(n.dir / "nginx.conf", NginxConf(n.dir, p[0], p[1], p[2], upstream));
        return Child({"nginx", "-p", n.dir.path.string(), "-c", n.dir / "nginx.conf"},
                     n.dir / "nginx.out");
      },
      &n.ports));
  EXPECT_TRUE(n.child->Running()) << ReadText(n.dir / "nginx.out") << n.Log();
  return n.child->Running();
}

mekya::Config LinkConfig() {
  mekya::Config cfg;
  cfg.PollingIntervalInitial = 20;
  cfg.MaxWriteDelay = 2;
  cfg.MaxRequestSize = 64 * 1024;
  cfg.MaxWriteDurationMs = 300;
  cfg.MaxSimultaneousWriteConnection = 8;
  cfg.PacketWritingBuffer = 512;
  return cfg;
}

// One server address whose TLS answers change between the h2 nginx server and the HTTP/1.1-only
// ones (as a server does when it is reconfigured): every dial that lands on the protocol the
// round tripper did not expect is parked, and the request is tried again on the other transport.
// The 60 s park runs on the round tripper's clock.
TEST(MekyaNginx, ParkAndRetryAgainstH2AndHTTP11OnlyServers) {
  if (!HaveProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
  RunCo([&]() -> Task<void> {
    mekya::Config up_cfg = LinkConfig();
    up_cfg.MaxWriteDurationMs = 0;  // an empty poll is answered at once
    auto up = co_await StartUpstream(up_cfg);
    Nginx nginx;
    if (!StartNginx(nginx, up.port)) {
      up.Close();
      co_return;
    }
    const int h2 = nginx.ports[0], h1 = nginx.ports[1], h1_closing = nginx.ports[2];
    auto clock = std::make_shared<clock::ManualClock>();
    Dialer dialer{nginx.roots};
    // Two HTTP/2 transports used in turn, so that one has a connection while the other dials.
    auto rt = mekya::AlpnRoundTripper::New(dialer.Func(), 2, clock);
    // The address the requests name; the dialer decides which nginx server answers it.
    const std::string url = "https://localhost:" + std::to_string(h2) + "/m";
    const std::string key = "localhost:" + std::to_string(h2);

    // 1. The h2 server: the first dial is made for HTTP/2 and negotiates it; nothing is parked.
    dialer.target->store(h2);
    EXPECT_EQ(co_await Poll(*rt, url), "200") << nginx.Log();
    EXPECT_EQ(dialer.Negotiated(), std::vector<std::string>{"h2"});
    EXPECT_FALSE(rt->ShouldConnectWithH1(key));

    // 2. The HTTP/1.1-only server: the second HTTP/2 transport dials, gets http/1.1, parks the
    // connection and retries; the HTTP/1.1 transport takes the parked connection, so the request
    // costs one dial.
    dialer.target->store(h1_closing);
    EXPECT_EQ(co_await Poll(*rt, url), "200") << nginx.Log();
    EXPECT_EQ(dialer.Negotiated(), (std::vector<std::string>{"h2", "http/1.1"}));
    EXPECT_TRUE(rt->ShouldConnectWithH1(key));
    EXPECT_EQ(rt->NumParked(), 0u);

    // 3. The h2 server again: nginx closed the HTTP/1.1 connection after its answer, so the
    // HTTP/1.1 transport dials and gets h2. That connection is parked for the HTTP/2 transports
    // and the request retried on one, which still has its connection from step 1: the parked
    // connection stays parked.
    dialer.target->store(h2);
    EXPECT_EQ(co_await Poll(*rt, url), "200") << nginx.Log();
    EXPECT_EQ(dialer.Negotiated(), (std::vector<std::string>{"h2", "http/1.1", "h2"}));
    EXPECT_FALSE(rt->ShouldConnectWithH1(key));
    EXPECT_EQ(rt->NumParked(), 1u);

    // 4. The park lasts 60 s on the clock, then the connection is closed.
    clock->Advance(59s);
    co_await net::nettest::Sleep(50ms);
    EXPECT_EQ(rt->NumParked(), 1u) << "a parked connection is closed before its 60 s";
    clock->Advance(1s);
    for (int i = 0; i < 100 && rt->NumParked() != 0; i++) co_await net::nettest::Sleep(10ms);
    EXPECT_EQ(rt->NumParked(), 0u) << "the parked connection outlived its 60 s";

    // 5. The keep-alive HTTP/1.1-only server: one more park and retry, then the HTTP/1.1
    // transport keeps its connection and the polls that follow dial nothing.
    dialer.target->store(h1);
    for (int i = 0; i < 3; i++) EXPECT_EQ(co_await Poll(*rt, url), "200") << nginx.Log();
    const auto seen = dialer.Negotiated();
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen.back(), "http/1.1");
    EXPECT_TRUE(rt->ShouldConnectWithH1(key));
    EXPECT_EQ(rt->NumParked(), 0u);
    (void)rt->Close();
    up.Close();
  });
}

// An mKCP link through each nginx server carries a stream both ways byte-exact; the round
// tripper learns which protocol the server chose.
TEST(MekyaNginx, StreamThroughEachServerArrivesWhole) {
  if (!HaveProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
  RunCo([&]() -> Task<void> {
    auto up = co_await StartUpstream(LinkConfig());
    Nginx nginx;
    if (!StartNginx(nginx, up.port)) {
      up.Close();
      co_return;
    }
    struct Case {
      const char* name;
      int port;
      bool h1;
    };
    for (const Case& c : {Case{"h2 server", nginx.ports[0], false},
                          Case{"HTTP/1.1-only server", nginx.ports[1], true}}) {
      SCOPED_TRACE(c.name);
      Dialer dialer{nginx.roots};
      dialer.target->store(c.port);
      mekya::Config cfg = LinkConfig();
      cfg.URL = "https://localhost:" + std::to_string(c.port) + "/m";
      auto client =
          mekya::Client::New(context::Background(), dialer.Func(), cfg, clock::System());
      CO_ASSERT(client);
      auto conn = co_await (*client)->Dial(context::Background());
      CO_ASSERT(conn);
      const size_t n = 1 << 20;
      auto want = std::make_shared<std::vector<uint8_t>>(net::nettest::Pattern(n));
      auto c_conn = *conn;
      runtime::Spawn(c_conn->GetExecutor(), [c_conn, want]() -> Task<void> {
        for (size_t off = 0; off < want->size(); off += 16384) {
          auto piece = std::span(*want).subspan(off, std::min<size_t>(16384, want->size() - off));
          if (!co_await c_conn->Write(piece)) co_return;
        }
      }, "writer");
      (void)c_conn->SetDeadline(clock::System()->Now() + 60s);
      auto got = co_await net::nettest::ReadFull(*c_conn, n);
      EXPECT_TRUE(got) << (got ? "" : got.error().Text()) << "\n" << nginx.Log();
      if (got) {
        EXPECT_TRUE(*got == *want) << "the echo differs";
      }
      auto rt = std::dynamic_pointer_cast<mekya::AlpnRoundTripper>((*client)->Transport());
      CO_ASSERT(rt);
      EXPECT_EQ(rt->ShouldConnectWithH1("localhost:" + std::to_string(c.port)), c.h1);
      for (const auto& p : dialer.Negotiated()) EXPECT_EQ(p, c.h1 ? "http/1.1" : "h2");
      (void)c_conn->Close();
      (void)(*client)->Close();
    }
    co_await net::nettest::Sleep(100ms);
    up.Close();
  });
}

}  // namespace
}  // namespace velora::e2e
