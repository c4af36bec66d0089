// Interoperability of our mKCP with v2ray 4.34 (a black box) on loopback, through a relay that
// loses 1 % of the datagrams each way: our dialer into a v2ray port-forwarding inbound that speaks
// mKCP (on to a TCP echo), and a v2ray outbound that speaks mKCP into our listener (echo), for
// every disguise header, without and with a seed.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/context/context.h"
#include "common/net/tcp.h"
#include "common/net/udp.h"
#include "common/runtime/runtime.h"
#include "tests/e2e/kcp/lossy_relay.h"
#include "tests/e2e/peers.h"
#include "transport/mkcp/conn.h"

namespace orvane::e2e {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;
using net::Task;
using velora::e2e::Child;
using velora::e2e::FreePort;
using velora::e2e::HaveProgram;
using velora::e2e::HoldsPort;
using velora::e2e::Listen;
using velora::e2e::LossyRelay;
using velora::e2e::TempDir;
using velora::e2e::WaitListening;
using velora::e2e::WriteFile;

netip::AddrPort Loopback(int port) {
  return netip::MustParseAddrPort("127.0.0.1:" + std::to_string(port));
}

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 7 + seed) ^ (i >> 11));
  return b;
}

Task<void> EchoConn(net::ConnPtr c) {
  Bytes buf(32768);
  for (;;) {
    auto r = co_await c->Read(buf);
    if (!r) break;
    if (!co_await c->Write({buf.data(), *r})) break;
  }
}

Task<void> TcpEcho(std::shared_ptr<net::TCPListener> l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    // The executor first: g++ 12 destroys a lambda temporary twice when its full expression also
    // holds a co_await.
    auto ex = co_await asio::this_coro::executor;
    runtime::Spawn(ex, [c = *c] { return EchoConn(c); });
  }
}

Task<void> MkcpEcho(std::shared_ptr<transport::mkcp::Listener> l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    auto ex = co_await asio::this_coro::executor;
    runtime::Spawn(ex, [c = net::ConnPtr(*c)] { return EchoConn(c); });
  }
}

Task<void> WriteAll(net::ConnPtr c, std::shared_ptr<const Bytes> data) {
  std::span<const uint8_t> b(*data);
  while (!b.empty()) {
    auto w = co_await c->Write(b.first(std::min<size_t>(b.size(), 16384)));
    if (!w) co_return;
    b = b.subspan(*w);
  }
}

Task<std::string> EchoThrough(net::ConnPtr c, std::shared_ptr<const Bytes> data, int seconds) {
  auto ex = co_await asio::this_coro::executor;
  (void)c->SetDeadline(clock::System()->Now() + std::chrono::seconds(seconds));
  runtime::Spawn(ex, [c, data] { return WriteAll(c, data); });
  Bytes got(data->size());
  size_t n = 0;
  while (n < got.size()) {
    auto r = co_await c->Read(std::span(got).subspan(n));
    if (!r) co_return "read after " + std::to_string(n) + " bytes: " + r.error().Text();
    n += *r;
  }
  co_return got == *data ? "" : "echoed bytes differ";
}

std::string KcpSettings(const std::string& header, const std::string& seed) {
  std::string s = R"({"header":{"type":")" + (header.empty() ? std::string("none") : header) +
                  R"("})";
  if (!seed.empty()) s += R"(,"seed":")" + seed + R"(")";
  return s + "}";
}

LossyRelay::Impairment Lossy(uint64_t seed) {
  LossyRelay::Impairment i;
  i.loss = 0.01;
  i.delay = std::chrono::milliseconds(5);
  i.seed = seed;
  return i;
}

// Our Dial -> relay -> v2ray (mKCP in, port forward) -> TCP echo.
std::string OursToV2ray(const std::string& header, const std::string& seed, size_t bytes,
                        const std::string& peer_seed, int seconds = 40) {
  asio::io_context io;
  auto ex = io.get_executor();
  auto echo = net::TCPListener::Listen(ex, Loopback(0), orvane::clock::System());
  if (!echo) return "echo listen";
  int echo_port = (*echo)->AddrPort().port();
  std::shared_ptr<net::TCPListener> etl = std::move(*echo);
  runtime::Spawn(ex, [etl] { return TcpEcho(etl); });
  TempDir dir;
  Child v2;
  int port = 0;
  for (int attempt = 0; attempt < 5 && v2.pid() <= 0; ++attempt) {
    port = FreePort(Listen::kTcpAndUdp);
    std::string conf = dir.path.string() + "/in.json";
    WriteFile(conf, R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" +
                        std::to_string(port) +
                        R"(,"protocol":"dokodemo-door","settings":{"address":"127.0.0.1","port":)" +
                        std::to_string(echo_port) +
                        R"(,"network":"tcp"},"streamSettings":{"network":"kcp","kcpSettings":)" +
                        KcpSettings(header, peer_seed) + R"(}}],"outbounds":[{"protocol":"freedom"}]})");
    Child ch({"v2ray", "-config", conf}, dir.path.string() + "/in.log");
    for (int i = 0; i < 250 && ch.Running() && !HoldsPort(ch.pid(), port, true); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (ch.Running() && HoldsPort(ch.pid(), port, true)) v2 = std::move(ch);
  }
  if (v2.pid() <= 0) return "v2ray did not start";
  LossyRelay relay(port, Lossy(31), Lossy(32));
  transport::mkcp::Config cfg;
  cfg.Header = header;
  cfg.Seed = seed;
  std::string result = "not run";
  auto data = std::make_shared<const Bytes>(Pattern(bytes, 1));
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto s = net::UDPConn::Listen(co_await asio::this_coro::executor, Loopback(0), orvane::clock::System());
        if (!s) {
          result = "udp";
        } else {
          auto c = transport::mkcp::Dial(*s, netip::UDPAddrFrom(Loopback(relay.Port())), cfg,
                                         clock::System());
          if (!c) {
            result = c.error().Text();
          } else {
            result = co_await EchoThrough(*c, data, seconds);
            (*c)->Terminate();
          }
        }
        io.stop();
      },
      asio::detached);
  io.run_for(std::chrono::seconds(60));
  if (result.empty() && relay.Lost() == 0) return "the relay lost nothing";
  return result;
}

// TCP -> v2ray (port forward, mKCP out) -> relay -> our listener (echo).
std::string V2rayToOurs(const std::string& header, const std::string& seed, size_t bytes) {
  asio::io_context io;
  auto ex = io.get_executor();
  transport::mkcp::Config cfg;
  cfg.Header = header;
  cfg.Seed = seed;
  auto sock = net::UDPConn::Listen(ex, Loopback(0), orvane::clock::System());
  if (!sock) return "udp listen";
  auto l = transport::mkcp::Listener::Listen(*sock, cfg, clock::System());
  if (!l) return l.error().Text();
  runtime::Spawn(ex, [l = *l] { return MkcpEcho(l); });
  LossyRelay relay((*sock)->LocalAddrPort().port(), Lossy(41), Lossy(42));
  TempDir dir;
  Child v2;
  int local = 0;
  for (int attempt = 0; attempt < 5 && v2.pid() <= 0; ++attempt) {
    local = FreePort(Listen::kTcp);
    std::string conf = dir.path.string() + "/out.json";
    WriteFile(conf, R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" +
                        std::to_string(local) +
                        R"(,"protocol":"dokodemo-door","settings":{"address":"127.0.0.1","port":)" +
                        std::to_string(relay.Port()) +
                        R"(,"network":"tcp"}}],"outbounds":[{"protocol":"freedom","streamSettings":{"network":"kcp","kcpSettings":)" +
                        KcpSettings(header, seed) + R"(}}]})");
    Child ch({"v2ray", "-config", conf}, dir.path.string() + "/out.log");
    if (WaitListening(ch, {local})) v2 = std::move(ch);
  }
  if (v2.pid() <= 0) return "v2ray did not start";
  std::string result = "not run";
  auto data = std::make_shared<const Bytes>(Pattern(bytes, 2));
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto c = co_await net::DialTCP(context::Background(), Loopback(local));
        if (!c) {
          result = "dial v2ray: " + c.error().Text();
        } else {
          result = co_await EchoThrough(*c, data, 40);
          (void)(*c)->Close();
        }
        io.stop();
      },
      asio::detached);
  io.run_for(std::chrono::seconds(60));
  (void)(*l)->Close();
  if (result.empty() && relay.Lost() == 0) return "the relay lost nothing";
  return result;
}

TEST(MkcpInterop, EveryHeaderBothDirectionsUnderLoss) {
  ASSERT_TRUE(HaveProgram("v2ray")) << "v2ray missing";
  for (std::string header : {"", "srtp", "utp", "wechat-video", "dtls", "wireguard"}) {
    for (std::string seed : {"", "interop seed"}) {
      EXPECT_EQ(OursToV2ray(header, seed, 512 * 1024, seed), "")
          << "ours -> v2ray, header " << header << " seed " << seed;
      EXPECT_EQ(V2rayToOurs(header, seed, 512 * 1024), "")
          << "v2ray -> ours, header " << header << " seed " << seed;
    }
  }
}

// A seed the peer does not share carries nothing.
TEST(MkcpInterop, DifferentSeedRefused) {
  ASSERT_TRUE(HaveProgram("v2ray")) << "v2ray missing";
  std::string r = OursToV2ray("srtp", "ours", 4096, "theirs", 3);
  EXPECT_NE(r, "");
  EXPECT_NE(r, "echoed bytes differ");
}

}  // namespace
}  // namespace orvane::e2e
