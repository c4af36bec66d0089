// XHTTP through nginx: our client talks HTTP/1.1 or HTTP/2 (cleartext, or over our TLS) to nginx, which proxies
// every request to our server over HTTP/1.1 with request and response buffering off, as a
// reverse proxy in front of an XHTTP server is set up. Every mode carries a stream both ways.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <fstream>
#include <sstream>

#include "common/async/async.h"
#include "common/net/net_testing.h"
#include "common/net/tcp.h"
#include "common/runtime/runtime.h"
#include "component/ca/ca.h"
#include "component/tls/tls.h"
#include "tests/e2e/peers.h"
#include "transport/xhttp/client.h"
#include "transport/xhttp/server.h"

namespace velora::e2e {
namespace {

using namespace orvane;
using net::Task;
using net::nettest::RunCo;
namespace asio = boost::asio;
namespace xhttp = transport::xhttp;

// A file that cannot be opened gives an empty string, not an error, so the failure messages below
// can print a log that nginx never got to write.
std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// All three listeners share one location block, so they differ only in how the client side speaks:
// HTTP/1.1, cleartext HTTP/2, and TLS, where ALPN picks between the two. The pid file, the logs
// and each temp path lie under d, so nginx needs no write access to its system directories.
std::string NginxConf(const TempDir& d, int h1, int h2c, int tls, int upstream) {
  std::string p = d.path.string();
  // Emptying the Connection header replaces the "close" nginx would send upstream. A body limit of
  // 0 turns the size check off; with nginx's default of 1 MiB the 2 MiB upload of the test would
  // be refused.
  std::string loc = "location / { proxy_pass http://127.0.0.1:" + std::to_string(upstream) +
                    "; proxy_http_version 1.1; proxy_buffering off; proxy_request_buffering off;"
                    " proxy_set_header Host $host; proxy_set_header Connection \"\";"
                    " proxy_read_timeout 60s; client_max_body_size 0; }";
  // Without a daemon or a master there is one foreground process, so the Child that started nginx
  // can tell whether it still runs and can stop it.
  return "daemon off; master_process off; worker_processes 1; pid " + p + "/nginx.pid;\n"
         "error_log " + p + "/error.log info;\n"
         "events { worker_connections 256; }\n"
         "http {\n"
         "  access_log off;\n"
         "  client_body_temp_path " + p + "/body; proxy_temp_path " + p + "/proxy;\n"
         "  fastcgi_temp_path " + p + "/fcgi; uwsgi_temp_path " + p + "/uwsgi;\n"
         "  scgi_temp_path " + p + "/scgi;\n"
         "  server { listen 127.0.0.1:" + std::to_string(h1) + "; " + loc + " }\n"
         "  server { listen 127.0.0.1:" + std::to_string(h2c) + " http2; " + loc + " }\n"
         "  server { listen 127.0.0.1:" + std::to_string(tls) + " ssl http2;\n"
         "    ssl_certificate " + p + "/leaf.chain.pem; ssl_certificate_key " + p + "/leaf.key;\n"
         "    " + loc + " }\n"
         "}\n";
}

// Returns at once; the spawned coroutine holds the connection through its captured pointer. Each
// chunk is written back before the next read, so at most 64 KiB is held here, and a peer that
// sends without reading eventually stalls the echo.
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

// tls: the roots to verify nginx's certificate with (none: cleartext).
xhttp::TransportMaker Maker(int port, std::string alpn, component::ca::CertPoolPtr tls = nullptr) {
  // Everything is captured by value because the maker, and the dial and wrap functions it builds,
  // run after Maker has returned.
  return [port, alpn, tls] {
    xhttp::DialRawFunc dial = [port](const context::Context& ctx) -> Task<Result<net::ConnPtr>> {
      auto c = co_await net::DialTCP(
          ctx, netip::MustParseAddrPort("127.0.0.1:" + std::to_string(port)));
      if (!c) co_return Fail(c.error());
      co_return net::ConnPtr(*c);
    };
    xhttp::WrapTLSFunc wrap = [tls](const context::Context&, net::ConnPtr c,
                                    bool h2) -> Task<Result<net::ConnPtr>> {
      // Without roots the connection passes through unchanged, which gives the cleartext cases.
      if (!tls) co_return c;
      auto cfg = std::make_shared<component::ca::ClientConfig>();
      cfg->server_name = "localhost";
      cfg->roots = tls;
      // Only one protocol is offered, so nginx cannot settle on the other one: with h2 true the
      // list is just "h2", although the same port also serves HTTP/1.1.
      cfg->next_protos = {h2 ? "h2" : "http/1.1"};
      auto t = component::tls::Conn::Client(c, cfg);
      if (auto s = co_await t->Handshake(); !s) co_return Fail(s.error());
      co_return net::ConnPtr(t);
    };
    return xhttp::NewTransport(dial, wrap, {alpn}, -std::chrono::seconds(1), {clock::System()});
  };
}

// Writes size bytes and reads the echo at the same time; the text of what went wrong, or "".
Task<std::string> EchoThrough(xhttp::Client& client, size_t size) {
  auto c = co_await client.Dial(context::Background());
  if (!c) co_return "dial: " + c.error().Text();
  auto conn = *c;
  auto data = std::make_shared<std::vector<uint8_t>>(net::nettest::Pattern(size));
  // The writer counts down whether its write succeeded or failed, so the wait below cannot hang on
  // a write error, and werr is read only after the writer has set it.
  auto wrote = std::make_shared<async::Latch>(1);
  auto werr = std::make_shared<std::string>();
  runtime::Spawn(conn->GetExecutor(), [conn, data, wrote, werr]() -> Task<void> {
    auto w = co_await conn->Write(*data);
    if (!w) *werr = w.error().Text();
    wrote->CountDown();
  }, "writer");
  (void)conn->SetDeadline(clock::System()->Now() + std::chrono::seconds(20));
  // Reading has to overlap the write: for a large size the echo would block on its own unread
  // output, and the write would then never finish.
  auto r = co_await net::nettest::ReadFull(*conn, size);
  (void)co_await wrote->Wait();
  (void)conn->Close();
  // The write error is reported first, since a failed write also leaves the read short and would
  // otherwise show up only as a read error.
  if (!werr->empty()) co_return "write: " + *werr;
  if (!r) co_return "read: " + r.error().Text();
  if (*r != *data) co_return "echo differs";
  co_return "";
}

TEST(XHTTPNginx, EveryModeThroughNginx) {
  if (!HaveProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
  TempDir d;
  ASSERT_TRUE(MakeCerts(d));
  auto roots = std::make_shared<component::ca::CertPool>();
  roots->AppendCertsFromPEM(ReadText(d / "ca.pem"));
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    xhttp::Config cfg;
    cfg.Host = "example.test";
    cfg.Path = "/xh";
    auto h = xhttp::NewServerHandler(cfg, Echo, nullptr, clock::System());
    CO_ASSERT(h);
    auto l = net::TCPListener::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
    CO_ASSERT(l);
    // The listener was bound to port 0, so the real port has to be asked for before the nginx
    // config can name it.
    int upstream = (*l)->AddrPort().port();
    auto* lp = l->get();
    auto handler = (*h)->AsHandler();
    // The accept loop ends when Accept fails, as it does once the listener is closed.
    runtime::Spawn(ex, [lp, handler, ex]() -> Task<void> {
      for (;;) {
        auto c = co_await lp->Accept(ex);
        if (!c) break;
        runtime::Spawn(ex, xhttp::ServeConn(*c, handler, {}), "serve");
      }
    }, "accept");
    std::vector<int> ports;
    Child nginx = StartPeer(
        {Listen::kTcp, Listen::kTcp, Listen::kTcp},
        [&](const std::vector<int>& p) {
          // The config is written inside the callback because the listening ports are known only
          // there.
          WriteFile(d / "nginx.conf", NginxConf(d, p[0], p[1], p[2], upstream));
          return Child({"nginx", "-p", d.path.string(), "-c", d / "nginx.conf"}, d / "nginx.out");
        },
        &ports);
    EXPECT_TRUE(nginx.Running()) << ReadText(d / "nginx.out") << ReadText(d / "error.log");
    if (!nginx.Running()) {
      (void)(*l)->Close();
      co_return;
    }
    struct Case {
      std::string mode, alpn;
      int port;
      component::ca::CertPoolPtr tls;
    };
    // Three modes by four ways in make twelve cases. ports[2] serves two of them, told apart only
    // by the ALPN the client offers.
    std::vector<Case> cases;
    for (std::string mode : {"stream-one", "stream-up", "packet-up"}) {
      cases.push_back({mode, "http/1.1", ports[0], nullptr});
      cases.push_back({mode, "h2", ports[1], nullptr});
      cases.push_back({mode, "h2", ports[2], roots});
      cases.push_back({mode, "http/1.1", ports[2], roots});
    }
    for (const auto& k : cases) {
      // Host and Path stay those of the server's config; only the mode changes from case to case.
      xhttp::Config cc = cfg;
      cc.Mode = k.mode;
      auto client = xhttp::Client::New(cc, Maker(k.port, k.alpn, k.tls), nullptr, false, clock::System());
      CO_ASSERT(client);
      std::string small = co_await EchoThrough(**client, 1000);
      // The same client dials a second time, so this also covers a client that has already carried
      // and closed a stream. 2 << 20 is 2,097,152 bytes, at least 32 fills of the echo's 64 KiB
      // buffer.
      std::string big = co_await EchoThrough(**client, 2 << 20);
      std::string name = k.mode + " over " + k.alpn + (k.tls ? " with TLS" : "");
      EXPECT_EQ(small, "") << name;
      EXPECT_EQ(big, "") << name << "\n" << ReadText(d / "error.log");
      (void)(*client)->Close();
    }
    co_await net::nettest::Sleep(std::chrono::milliseconds(100));
    (void)(*l)->Close();
  });
}

}  // namespace
}  // namespace velora::e2e
