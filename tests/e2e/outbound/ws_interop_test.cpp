// The ss outbound's v2ray-plugin against the real plugin server, plain and in TLS mode: the
// server takes the WebSocket (and TLS) off and forwards to ss-server, which relays to a small HTTP
// server on loopback. A download and an upload through that chain are compared byte for byte.
// This plugin server takes mux sessions only (its own client with mux=0 gets nothing through
// either), so every working case runs the mux session; the stream without mux is the plain
// websocket, proven against the websocket server side in the transport's tests.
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
using velora::e2e::CertFingerprint;
using velora::e2e::MakeCerts;
using velora::e2e::TempDir;

TEST(WebsocketPluginInterop, DownloadAndUploadThroughPluginServerAndSsServer) {
  if (!HaveProgram("ss-server") || !HaveProgram("ss-v2ray-plugin") || !HaveProgram("openssl")) {
    GTEST_SKIP() << "ss-server (shadowsocks-libev), ss-v2ray-plugin "
                    "(shadowsocks-v2ray-plugin) or openssl missing";
  }
  TempDir certs;
  ASSERT_TRUE(MakeCerts(certs));
  const std::string pin = CertFingerprint(certs / "leaf.pem");
  int ss_port = 0, ws_port = 0, wss_port = 0;
  Child ss = StartPeer(
      [](int p) {
        return Child({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(p), "-k",
                      "interop-secret", "-m", "aes-256-gcm"});
      },
      &ss_port);
  ASSERT_GT(ss.pid(), 0) << "ss-server did not start";
  auto plugin_server = [&](bool tls, int* port) {
    return StartPeer(
        [&, tls](int p) {
          std::vector<std::string> args = {
              "ss-v2ray-plugin", "-server",     "-localAddr", "127.0.0.1", "-localPort",
              std::to_string(p), "-remoteAddr", "127.0.0.1",  "-remotePort",
              std::to_string(ss_port), "-path", "/velora-ws", "-loglevel", "none"};
          if (tls) {
            for (std::string a : {"-tls", "-host", "localhost", "-cert"}) args.push_back(a);
            args.push_back(certs / "leaf.chain.pem");
            args.push_back("-key");
            args.push_back(certs / "leaf.key");
          }
          return Child(args);
        },
        port);
  };
  // The plugin server runs as its own process in front of ss-server, in plain and TLS mode.
  Child plugin = plugin_server(false, &ws_port);
  ASSERT_GT(plugin.pid(), 0) << "ss-v2ray-plugin did not start";
  Child tls_plugin = plugin_server(true, &wss_port);
  ASSERT_GT(tls_plugin.pid(), 0) << "ss-v2ray-plugin -tls did not start";

  auto parse = [&](int port, const std::string& opts) {
    return adapter::ParseProxy(
        boost::json::parse(R"({"type":"ss","name":"ss","server":"127.0.0.1","port":)" +
                           std::to_string(port) +
                           R"(,"cipher":"aes-256-gcm","password":"interop-secret",)"
                           R"("plugin":"v2ray-plugin","plugin-opts":{"mode":"websocket",)" +
                           opts + "}}")
            .as_object(),
        adapter::testing::TestParseEnv());
  };
  struct Case {
    std::string name;
    int port;
    std::string opts;
    bool works;
  } cases[] = {
      {"websocket with mux", ws_port, R"("host":"cdn.velora.test","path":"/velora-ws","headers":{"x-velora":"1"},"mux":true)", true},
      {"websocket over TLS with mux, pinned", wss_port, R"("tls":true,"host":"localhost","path":"/velora-ws","fingerprint":")" + pin + R"(","mux":true)", true},
      {"websocket over TLS, mux by default, no check", wss_port, R"("tls":true,"host":"localhost","path":"/velora-ws","skip-cert-verify":true)", true},
      // Refusals: a path the server does not serve, a certificate that does not match the pin.
      {"wrong path", ws_port, R"("host":"cdn.velora.test","path":"/elsewhere")", false},
      {"wrong pin", wss_port, R"("tls":true,"host":"localhost","path":"/velora-ws","fingerprint":")" + std::string(64, '0') + R"(")", false},
  };

  asio::io_context io;
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto l = net::TCPListener::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
        EXPECT_TRUE(l);
        if (!l) co_return;
        std::shared_ptr<net::TCPListener> listener = std::move(*l);
        const uint16_t port = listener->AddrPort().port();
        runtime::Spawn(ex, HttpServer(listener), "http server");
        for (const auto& tc : cases) {
          SCOPED_TRACE(tc.name);
          auto proxy = parse(tc.port, tc.opts);
          EXPECT_TRUE(proxy) << proxy.error().Text();
          if (!proxy) continue;
          if (!tc.works) {
            auto refused =
                co_await Fetch(*proxy, port, "GET /blob HTTP/1.1\r\nHost: t\r\n\r\n", {}, 5s);
            EXPECT_FALSE(refused) << "a connection the server must refuse got through";
            continue;
          }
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
        }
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
