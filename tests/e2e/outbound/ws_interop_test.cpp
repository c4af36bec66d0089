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
#include "tests/e2e/outbound/http_relay_testing.h"
#include "tests/e2e/peers.h"
#include "adapter/adapter_testing.h"

namespace orvane::e2e {
namespace {

using namespace httptest;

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
        adapter::testing::TestParseEnv());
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
