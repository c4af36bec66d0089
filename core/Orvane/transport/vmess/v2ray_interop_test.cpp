// Our VMess client against the Debian v2ray binary (a black box) as the server on loopback: every
// security with the AEAD header and with the MD5 header of alter ids, with and without global
// padding, a payload of several chunks echoed back through v2ray's direct outbound; and plain
// VMess UDP to a UDP echo. Skipped when v2ray is not installed. v2ray 4.34 does not read the
// authenticated-length option (its streams with it fail), nor the packet-addr and XUDP encodings;
// those are proven by the oracle vectors and frame tests in vmess_test.cpp only.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>

#include "common/context/context.h"
#include "common/net/net_testing.h"
#include "common/net/tcp.h"
#include "common/net/udp.h"
#include "common/testsupport/ports_testing.h"
#include "transport/vmess/vmess.h"
#include "transport/vmess/vmess_internal.h"

namespace orvane::transport::vmess {
namespace {

using testsupport::FreePort;

constexpr const char* kV2ray = "/usr/bin/v2ray";
// Goes both into the server's config and into each client below; the header keys are derived from
// it, so the two sides must hold the same id.
constexpr const char* kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Takes its connection by value, so the detached coroutine keeps it alive by itself. The first
// failed read, end of stream included, or failed write ends the loop.
net::Task<void> Echo(net::ConnPtr c) {
  std::vector<uint8_t> b(16384);
  for (;;) {
    auto n = co_await c->Read(b);
    if (!n) break;
    if (!co_await c->Write(std::span(b).first(*n))) break;
  }
  (void)c->Close();
}

// Owns the child process and its config file. It is declared before the fork, so an early return
// from the test still stops the server and removes the file.
struct V2ray {
  pid_t pid = -1;
  std::string config;
  ~V2ray() {
    // Only a real child may be signalled: kill with 0 would reach the test's own process group,
    // and with -1 every process it may signal. The wait then reaps the child, so no zombie is
    // left.
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (!config.empty()) std::remove(config.c_str());
  }
};

TEST(VmessV2ray, SecuritiesAndHeadersAgainstV2ray) {
  if (access(kV2ray, X_OK) != 0) GTEST_SKIP() << "v2ray is not installed";
  const uint16_t aead_port = FreePort(), legacy_port = FreePort();
  V2ray server;
  // The process id keeps test processes running at the same time from overwriting each other's
  // config.
  server.config = "/tmp/velora-vmess-interop-" + std::to_string(getpid()) + ".json";
  {
    // The inner scope closes the stream, which flushes the whole config to disk before the child
    // starts and reads it.
    std::ofstream f(server.config);
    f << R"({"log":{"loglevel":"none"},"inbounds":[)"
      << R"({"listen":"127.0.0.1","port":)" << aead_port
      << R"(,"protocol":"vmess","settings":{"clients":[{"id":")" << kUser << R"(","alterId":0}]}},)"
      << R"({"listen":"127.0.0.1","port":)" << legacy_port
      << R"(,"protocol":"vmess","settings":{"clients":[{"id":")" << kUser << R"(","alterId":4}]}}],)"
      << R"("outbounds":[{"protocol":"freedom"}]})";
  }
  // Forked before the coroutine runs, so the child inherits none of the sockets opened there.
  server.pid = fork();
  ASSERT_GE(server.pid, 0);
  if (server.pid == 0) {
    execl(kV2ray, kV2ray, "-config", server.config.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit skips the exit handlers and stdio flushing that the
    // child copied from the test process.
    _exit(127);
  }
  net::nettest::RunCo([&]() -> net::Task<void> {
    auto ex = co_await net::asio::this_coro::executor;
    // Port 0 lets the kernel pick a free port, which is read back below to build the target.
    auto l = net::TCPListener::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
    CO_ASSERT(l.has_value());
    std::shared_ptr<net::TCPListener> listener = std::move(*l);
    const uint16_t echo_port = listener->AddrPort().port();
    net::asio::co_spawn(ex, [listener, ex]() -> net::Task<void> {
      for (;;) {
        auto c = co_await listener->Accept();
        if (!c) co_return;
        net::asio::co_spawn(ex, Echo(*c), net::asio::detached);
      }
    }, net::asio::detached);
    auto udp = net::UDPConn::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
    CO_ASSERT(udp.has_value());
    auto udp_echo = *udp;
    net::asio::co_spawn(ex, [udp_echo]() -> net::Task<void> {
      // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut.
      std::vector<uint8_t> b(65536);
      for (;;) {
        auto r = co_await udp_echo->ReadFrom(b);
        if (!r) co_return;
        (void)co_await udp_echo->WriteTo(std::span(b).first(r->n), *r->addr);
      }
    }, net::asio::detached);

    auto dial = [&](uint16_t port) -> net::Task<Result<net::ConnPtr>> {
      co_return co_await net::DialTCP(context::Background(),
                                      netip::AddrPort(netip::MustParseAddr("127.0.0.1"), port));
    };
    // v2ray needs a moment to listen.
    bool up = false;
    // Both inbounds must answer in the same round. The sleeps add up to 5 seconds at most (100 of
    // 50 ms); if v2ray never started, the check after the loop fails.
    for (int i = 0; i < 100 && !up; ++i) {
      auto a = co_await dial(aead_port);
      auto b = co_await dial(legacy_port);
      up = a.has_value() && b.has_value();
      if (a) (void)(*a)->Close();
      if (b) (void)(*b)->Close();
      if (!up) co_await net::nettest::Sleep(std::chrono::milliseconds(50));
    }
    CO_ASSERT(up);

    // More than a 16-bit length can count, so no single chunk can hold it, and the echo needs at
    // least five reads of 16384 bytes to return it.
    std::vector<uint8_t> payload(70000);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 31 + 7);
    const auto target = netip::SocksAddr::Parse("127.0.0.1:" + std::to_string(echo_port));
    struct Case {
      const char* security;
      size_t alter;
      bool padding;
    };
    std::vector<Case> cases;
    for (const char* sec : {"aes-128-gcm", "chacha20-poly1305", "none", "zero", "auto", "aes-128-cfb"}) {
      // The non-zero count equals the alterId of the legacy inbound. The client draws one of its
      // alter ids at random, so a larger count here could pick an id the server does not know.
      for (size_t alter : {0, 4}) {
        cases.push_back({sec, alter, false});
        // Padding is added for the two AEAD securities named explicitly: 6 securities by 2 alter
        // counts give 12 cases, and 2 by 2 padded ones make 16.
        if (std::string_view(sec).find("-poly1305") != std::string_view::npos ||
            std::string_view(sec) == "aes-128-gcm")
          cases.push_back({sec, alter, true});
      }
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.security) + " alter " + std::to_string(c.alter) +
                   (c.padding ? " padding" : ""));
      ClientOptions o;
      // The real clock, because the server checks the header's time against its own.
      o.now = [] { return clock::System()->WallNow(); };
      o.global_padding = c.padding;
      auto client = Client::New(kUser, c.security, c.alter, o);
      CO_ASSERT(client.has_value());
      // Zero selects the AEAD header and anything else the MD5 one, so the port has to follow the
      // same choice.
      const auto port = c.alter ? legacy_port : aead_port;
      auto raw = co_await dial(port);
      CO_ASSERT(raw.has_value());
      auto conn = co_await (*client)->StreamConn(*raw, target);
      CO_ASSERT(conn.has_value());
      CO_ASSERT(co_await (*conn)->Write(payload));
      // The echo comes back in pieces, so one Read could return only part of the payload.
      auto back = co_await net::nettest::ReadFull(**conn, payload.size());
      CO_ASSERT(back.has_value());
      EXPECT_TRUE(*back == payload);
      (void)(*conn)->Close();
    }

    // Plain VMess UDP: one datagram per chunk to the single destination of the request.
    for (size_t alter : {0, 4}) {
      auto client =
          Client::New(kUser, "aes-128-gcm", alter, {.now = [] { return clock::System()->WallNow(); }});
      const auto port = alter ? legacy_port : aead_port;
      auto raw = co_await dial(port);
      CO_ASSERT(raw.has_value());
      auto conn = co_await (*client)->StreamPacketConn(
          *raw, netip::SocksAddr::FromAddrPort(udp_echo->LocalAddrPort()));
      CO_ASSERT(conn.has_value());
      // The lengths differ (14 and 6 bytes) and each read must match exactly, so merged or split
      // datagrams would show. The second exchange also runs on a stream whose headers have already
      // passed.
      for (std::string_view d : {"first datagram", "second"}) {
        CO_ASSERT(co_await (*conn)->Write(net::nettest::AsBytes(d)));
        std::vector<uint8_t> b(2048);
        auto n = co_await (*conn)->Read(b);
        CO_ASSERT(n.has_value());
        EXPECT_EQ(std::string(b.begin(), b.begin() + long(*n)), d);
      }
      (void)(*conn)->Close();
    }
    (void)listener->Close();
    (void)udp_echo->Close();
  });
}

}  // namespace
}  // namespace orvane::transport::vmess
