// The ss outbound's obfs plugin against the real camouflage server: obfs-server (http and tls
// modes) takes the disguise off and forwards to ss-server, which relays to a small HTTP server on
// loopback. A download and an upload through that chain are compared byte for byte. Our server
// sides are checked the other way round, under the real camouflage client obfs-local.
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
#include "transport/simple-obfs/obfs.h"
#include "adapter/adapter_testing.h"

namespace orvane::e2e {
namespace {

using namespace httptest;

class ObfsOutboundInterop : public ::testing::TestWithParam<const char*> {};

TEST_P(ObfsOutboundInterop, DownloadAndUploadThroughObfsServerAndSsServer) {
  if (!HaveProgram("ss-server") || !HaveProgram("obfs-server")) {
    GTEST_SKIP() << "ss-server (shadowsocks-libev) or obfs-server (simple-obfs) missing";
  }
  const std::string mode = GetParam();
  int ss_port = 0, obfs_port = 0;
  Child ss = StartPeer(
      [](int p) {
        return Child({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(p), "-k",
                      "interop-secret", "-m", "aes-256-gcm"});
      },
      &ss_port);
  ASSERT_GT(ss.pid(), 0) << "ss-server did not start";
  Child obfs = StartPeer(
      [&](int p) {
        return Child({"obfs-server", "-s", "127.0.0.1", "-p", std::to_string(p), "--obfs", mode,
                      "-r", "127.0.0.1:" + std::to_string(ss_port)});
      },
      &obfs_port);
  ASSERT_GT(obfs.pid(), 0) << "obfs-server did not start";
  auto parse = [&](const std::string& m) {
    return adapter::ParseProxy(
        boost::json::parse(R"({"type":"ss","name":"ss","server":"127.0.0.1","port":)" +
                           std::to_string(obfs_port) +
                           R"(,"cipher":"aes-256-gcm","password":"interop-secret","plugin":"obfs",)"
                           R"("plugin-opts":{"mode":")" +
                           m + R"(","host":"cdn.velora.test"}})")
            .as_object(),
        adapter::testing::TestParseEnv());
  };
  auto proxy = parse(mode);
  // The other disguise, which the server cannot take off.
  auto other = parse(mode == "http" ? "tls" : "http");
  ASSERT_TRUE(other) << other.error().Text();
  ASSERT_TRUE(proxy) << proxy.error().Text();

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
            co_await Fetch(*other, port, "GET /blob HTTP/1.1\r\nHost: t\r\n\r\n", {}, 2s);
        EXPECT_FALSE(refused) << "a disguise the server does not speak got through";
        (void)listener->Close();
        finished = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  EXPECT_TRUE(finished);
}

INSTANTIATE_TEST_SUITE_P(SimpleObfs, ObfsOutboundInterop, ::testing::Values("http", "tls"));

// Our server sides under obfs-local: whatever reaches obfs-local comes back through our
// disguise-removing server, which echoes it, so both directions of the disguise are checked.
Task<void> EchoThroughObfsServer(net::ConnPtr raw, std::string mode) {
  net::ConnPtr c;
  if (mode == "http") {
    c = std::make_shared<transport::simpleobfs::HTTPObfsServer>(raw);
  } else {
    c = std::make_shared<transport::simpleobfs::TLSObfsServer>(raw);
  }
  Bytes buf(32768);
  for (;;) {
    auto r = co_await c->Read(buf);
    if (!r) break;
    if (!co_await WriteAll(*c, std::span<const uint8_t>(buf).first(*r))) break;
  }
  (void)c->Close();
}

Task<void> ObfsEchoServer(std::shared_ptr<net::TCPListener> l, std::string mode) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    runtime::Spawn(co_await asio::this_coro::executor, EchoThroughObfsServer(*c, mode),
                   "obfs echo");
  }
}

class ObfsServerInterop : public ::testing::TestWithParam<const char*> {};

TEST_P(ObfsServerInterop, ObfsLocalThroughOurServerSide) {
  if (!HaveProgram("obfs-local")) GTEST_SKIP() << "obfs-local (simple-obfs) missing";
  const std::string mode = GetParam();
  asio::io_context io;
  auto l = net::TCPListener::Listen(io.get_executor(), netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
  ASSERT_TRUE(l);
  std::shared_ptr<net::TCPListener> listener = std::move(*l);
  const uint16_t server_port = listener->AddrPort().port();
  int local_port = 0;
  Child local = StartPeer(
      [&](int p) {
        return Child({"obfs-local", "-s", "127.0.0.1", "-p", std::to_string(server_port), "-b",
                      "127.0.0.1", "-l", std::to_string(p), "--obfs", mode, "--obfs-host",
                      "cdn.velora.test"});
      },
      &local_port);
  ASSERT_GT(local.pid(), 0) << "obfs-local did not start";
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        runtime::Spawn(ex, ObfsEchoServer(listener, mode), "obfs echo server");
        auto c = co_await net::DialTCP(
            context::Background(),
            netip::MustParseAddrPort("127.0.0.1:" + std::to_string(local_port)));
        EXPECT_TRUE(c);
        if (!c) co_return;
        (void)(*c)->SetDeadline(clock::System()->Now() + 30s);
        // Written in pieces, each read back before the next, so the first exchange and later
        // records both carry data in each direction.
        const Bytes data = Pattern(200000, 5);
        Bytes got;
        Bytes buf(65536);
        for (size_t at = 0; at < data.size();) {
          const size_t n = std::min<size_t>(50000, data.size() - at);
          auto w = co_await WriteAll(**c, std::span<const uint8_t>(data).subspan(at, n));
          EXPECT_TRUE(w) << w.error().Text();
          if (!w) co_return;
          at += n;
          while (got.size() < at) {
            auto r = co_await (*c)->Read(buf);
            EXPECT_TRUE(r) << r.error().Text();
            if (!r) co_return;
            got.insert(got.end(), buf.begin(), buf.begin() + *r);
          }
        }
        EXPECT_TRUE(got == data) << "echoed bytes differ";
        (void)(*c)->Close();
        (void)listener->Close();
        finished = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  EXPECT_TRUE(finished);
}

INSTANTIATE_TEST_SUITE_P(SimpleObfs, ObfsServerInterop, ::testing::Values("http", "tls"));

}  // namespace
}  // namespace orvane::e2e
