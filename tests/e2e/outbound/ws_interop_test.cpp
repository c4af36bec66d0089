// The ss outbound's v2ray-plugin (plain websocket) against the real plugin server: it takes the
// WebSocket off and forwards to ss-server, which relays to a small HTTP server on loopback. A
// download and an upload through that chain are compared byte for byte.
//
// The plugin server runs as its own process in front of ss-server (the same program and role
// that ss-server would start for it), so that the test can see the plugin itself hold its port.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "adapter/parser.h"
#include "common/context/context.h"
#include "common/net/tcp.h"
#include "common/runtime/runtime.h"
#include "tests/e2e/peers.h"

namespace orvane::e2e {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;
using net::Task;
using namespace std::chrono_literals;
using velora::e2e::Child;
using velora::e2e::HaveProgram;
using velora::e2e::StartPeer;

constexpr size_t kBlobSize = 1 << 20;

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 131 + seed) ^ (i >> 9));
  return b;
}

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Task<Status> WriteAll(net::Conn& c, std::span<const uint8_t> b) {
  while (!b.empty()) {
    auto w = co_await c.Write(b);
    if (!w) co_return Fail(w.error());
    b = b.subspan(*w);
  }
  co_return Ok();
}

// Reads up to the end of an HTTP head; what followed it stays in *rest.
Task<Result<std::string>> ReadHead(net::Conn& c, Bytes* rest) {
  std::string got;
  Bytes buf(16384);
  for (;;) {
    if (auto p = got.find("\r\n\r\n"); p != std::string::npos) {
      rest->assign(got.begin() + p + 4, got.end());
      got.resize(p + 4);
      co_return got;
    }
    if (got.size() > 65536) co_return Fail("head too long");
    auto r = co_await c.Read(buf);
    if (!r) co_return Fail(r.error());
    got.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
}

Task<Result<Bytes>> ReadBody(net::Conn& c, Bytes have, size_t n) {
  Bytes buf(65536);
  while (have.size() < n) {
    auto r = co_await c.Read(buf);
    if (!r) co_return Fail(r.error());
    have.insert(have.end(), buf.begin(), buf.begin() + *r);
  }
  if (have.size() != n) co_return Fail("more bytes than the length announced");
  co_return have;
}

size_t ContentLength(const std::string& head) {
  auto p = head.find("Content-Length: ");
  return p == std::string::npos ? 0 : std::stoul(head.substr(p + 16));
}

// One request per connection: GET /blob gives the pattern of kBlobSize bytes; POST /echo gives
// back the request's body.
Task<void> ServeHttp(net::ConnPtr c) {
  Bytes rest;
  auto head = co_await ReadHead(*c, &rest);
  if (!head) {
    (void)c->Close();
    co_return;
  }
  Bytes body;
  if (head->rfind("GET /blob ", 0) == 0) {
    body = Pattern(kBlobSize, 3);
  } else if (head->rfind("POST /echo ", 0) == 0) {
    auto b = co_await ReadBody(*c, std::move(rest), ContentLength(*head));
    if (!b) {
      (void)c->Close();
      co_return;
    }
    body = std::move(*b);
  }
  const std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n";
  if (co_await WriteAll(*c, AsBytes(out))) co_await WriteAll(*c, body);
  (void)c->Close();
}

Task<void> HttpServer(std::shared_ptr<net::TCPListener> l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    runtime::Spawn(co_await asio::this_coro::executor, ServeHttp(*c), "http server");
  }
}

// One request through the proxy; the response body.
Task<Result<Bytes>> Fetch(const constant::ProxyPtr& p, uint16_t port, std::string request,
                          std::span<const uint8_t> body, net::Duration limit = 30s) {
  constant::Metadata m;
  m.dst_ip = netip::MustParseAddr("127.0.0.1");
  m.dst_port = port;
  auto c = co_await p->DialContext(context::Background(), m);
  if (!c) co_return Fail(c.error());
  // Bounds the exchange, so that a relay that stalls fails instead of hanging.
  (void)(*c)->SetDeadline(clock::System()->Now() + limit);
  auto s = co_await WriteAll(**c, AsBytes(request));
  if (s) s = co_await WriteAll(**c, body);
  if (!s) co_return Fail(s.error());
  Bytes rest;
  auto head = co_await ReadHead(**c, &rest);
  if (!head) co_return Fail(head.error());
  if (head->rfind("HTTP/1.1 200 ", 0) != 0) co_return Fail("status: " + *head);
  auto got = co_await ReadBody(**c, std::move(rest), ContentLength(*head));
  (void)(*c)->Close();
  co_return got;
}

TEST(WebsocketPluginInterop, DownloadAndUploadThroughPluginServerAndSsServer) {
  if (!HaveProgram("ss-server") || !HaveProgram("ss-v2ray-plugin")) {
    GTEST_SKIP() << "ss-server (shadowsocks-libev) or ss-v2ray-plugin "
                    "(shadowsocks-v2ray-plugin) missing";
  }
  int ss_port = 0, ws_port = 0;
  Child ss = StartPeer(
      [](int p) {
        return Child({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(p), "-k",
                      "interop-secret", "-m", "aes-256-gcm"});
      },
      &ss_port);
  ASSERT_GT(ss.pid(), 0) << "ss-server did not start";
  Child plugin = StartPeer(
      [&](int p) {
        return Child({"ss-v2ray-plugin", "-server", "-localAddr", "127.0.0.1", "-localPort",
                      std::to_string(p), "-remoteAddr", "127.0.0.1", "-remotePort",
                      std::to_string(ss_port), "-path", "/velora-ws", "-loglevel", "none"});
      },
      &ws_port);
  ASSERT_GT(plugin.pid(), 0) << "ss-v2ray-plugin did not start";
  auto parse = [&](const std::string& path) {
    return adapter::ParseProxy(
        boost::json::parse(R"({"type":"ss","name":"ss","server":"127.0.0.1","port":)" +
                           std::to_string(ws_port) +
                           R"(,"cipher":"aes-256-gcm","password":"interop-secret",)"
                           R"("plugin":"v2ray-plugin","plugin-opts":{"mode":"websocket",)"
                           R"("host":"cdn.velora.test","path":")" +
                           path + R"(","headers":{"x-velora":"1"}}})")
            .as_object(),
        adapter::ParseEnv{});
  };
  auto proxy = parse("/velora-ws");
  // A path the plugin server does not serve: its upgrade must fail.
  auto wrong = parse("/elsewhere");
  ASSERT_TRUE(proxy) << proxy.error().Text();
  ASSERT_TRUE(wrong) << wrong.error().Text();

  asio::io_context io;
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto l = net::TCPListener::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"));
        EXPECT_TRUE(l);
        if (!l) co_return;
        std::shared_ptr<net::TCPListener> listener = std::move(*l);
        const uint16_t port = listener->AddrPort().port();
        runtime::Spawn(ex, HttpServer(listener), "http server");
        auto blob = co_await Fetch(*proxy, port, "GET /blob HTTP/1.1\r\nHost: t\r\n\r\n", {});
        EXPECT_TRUE(blob) << blob.error().Text();
        if (blob) {
          EXPECT_TRUE(*blob == Pattern(kBlobSize, 3)) << "download differs";
        }
        const Bytes up = Pattern(300000, 9);
        auto echoed = co_await Fetch(*proxy, port,
                                     "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                                         std::to_string(up.size()) + "\r\n\r\n",
                                     up);
        EXPECT_TRUE(echoed) << echoed.error().Text();
        if (echoed) {
          EXPECT_TRUE(*echoed == up) << "upload differs";
        }
        auto refused =
            co_await Fetch(*wrong, port, "GET /blob HTTP/1.1\r\nHost: t\r\n\r\n", {}, 5s);
        EXPECT_FALSE(refused) << "an upgrade on a path the server does not serve got through";
        (void)listener->Close();
        finished = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace orvane::e2e
