#include "component/loopback/detector.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/tcp.h"
#include "common/net/udp.h"
#include "common/testsupport/ports_testing.h"

namespace orvane::component::loopback {
namespace {

namespace asio = boost::asio;

TEST(LoopbackDetector, DirectConnectionToOwnInbound) {
  asio::io_context ioc;
  auto det = Detector::NewForTest();
  auto l = net::TCPListener::Listen(ioc.get_executor(), netip::MustParseAddrPort(std::string("127.0.0.1:0")), orvane::clock::System());
  ASSERT_TRUE(l);
  std::vector<std::string> results;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        // The direct outbound's connection happens to reach our own inbound.
        auto out = co_await net::DialTCP(context::Background(), (*l)->AddrPort());
        auto reg = Detector::NewConn(det, *out);
        auto in = co_await (*l)->Accept();
        constant::Metadata m;
        auto src = *(*in)->RemoteAddr()->GetAddrPort();
        m.src_ip = src.addr();
        m.src_port = src.port();
        m.host = "example.com";
        m.dst_port = 443;
        auto s = Detector::CheckConn(det, m);
        results.push_back(s ? "ok" : s.error().Text());
        (void)reg->Close();
        (void)reg->Close();  // later closes only close
        s = Detector::CheckConn(det, m);
        results.push_back(s ? "ok" : s.error().Text());
        s = Detector::CheckConn(nullptr, m);  // no detector: everything passes
        results.push_back(s ? "ok" : s.error().Text());
      },
      asio::detached);
  ioc.run();
  EXPECT_EQ(results, (std::vector<std::string>{
                         "reject loopback connection to: example.com:443", "ok", "ok"}));
}

// Many direct connections at once (their local ports spread over the detector's shards): each is
// found by its own local end while it is open and only then, whatever the others do.
TEST(LoopbackDetector, EachOfManyConnectionsIsFoundUntilItCloses) {
  asio::io_context ioc;
  auto det = Detector::NewForTest();
  auto l = net::TCPListener::Listen(ioc.get_executor(),
                                    netip::MustParseAddrPort(std::string("127.0.0.1:0")),
                                    orvane::clock::System());
  ASSERT_TRUE(l);
  constexpr int kConns = 48;
  std::vector<std::string> open_checks, closed_checks, after_checks;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        std::vector<net::ConnPtr> regs, ins;
        std::vector<constant::Metadata> metas;
        for (int i = 0; i < kConns; ++i) {
          auto out = co_await net::DialTCP(context::Background(), (*l)->AddrPort());
          if (!out) co_return;
          regs.push_back(Detector::NewConn(det, *out));
          auto in = co_await (*l)->Accept();
          if (!in) co_return;
          ins.push_back(*in);
          constant::Metadata m;
          auto src = *(*in)->RemoteAddr()->GetAddrPort();
          m.src_ip = src.addr();
          m.src_port = src.port();
          m.host = "example.com";
          m.dst_port = 443;
          metas.push_back(m);
        }
        auto text = [](const Status& s) { return s ? std::string("ok") : s.error().Text(); };
        for (const auto& m : metas) open_checks.push_back(text(Detector::CheckConn(det, m)));
        // The even ones close; the odd ones stay registered.
        for (int i = 0; i < kConns; i += 2) (void)regs[static_cast<size_t>(i)]->Close();
        for (int i = 0; i < kConns; ++i) {
          auto s = text(Detector::CheckConn(det, metas[static_cast<size_t>(i)]));
          (i % 2 == 0 ? closed_checks : after_checks).push_back(s);
        }
        for (auto& c : regs) (void)c->Close();
        for (auto& c : ins) (void)c->Close();
      },
      asio::detached);
  ioc.run();
  const std::string refused = "reject loopback connection to: example.com:443";
  EXPECT_EQ(open_checks, std::vector<std::string>(kConns, refused));
  EXPECT_EQ(closed_checks, std::vector<std::string>(kConns / 2, "ok"));
  EXPECT_EQ(after_checks, std::vector<std::string>(kConns / 2, refused));
}

// A TCP socket bound to local (with address reuse, as the system's own reuse of an ephemeral
// port towards another destination allows), connected to to.
asio::awaitable<net::ConnPtr> ConnectFrom(const netip::AddrPort& local, const netip::AddrPort& to) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  s.open(asio::ip::tcp::v4());
  s.set_option(asio::socket_base::reuse_address(true));
  s.bind(local.ToTcp());
  co_await s.async_connect(to.ToTcp(), asio::use_awaitable);
  co_return net::TCPConn::New(std::move(s), orvane::clock::System());
}

// A client of the engine's inbound that shares its local port with an open direct connection to
// another destination is not that connection: only the direct connection that reached the
// inbound itself is refused.
TEST(LoopbackDetector, ASharedLocalPortTowardsAnotherDestinationIsNoLoop) {
  asio::io_context ioc;
  auto det = Detector::NewForTest();
  auto lo = netip::MustParseAddrPort(std::string("127.0.0.1:0"));
  auto inbound = net::TCPListener::Listen(ioc.get_executor(), lo, orvane::clock::System());
  auto service = net::TCPListener::Listen(ioc.get_executor(), lo, orvane::clock::System());
  ASSERT_TRUE(inbound && service);
  std::vector<std::string> results;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        // The direct outbound's connection to a service on loopback, and a client of the inbound
        // from the same local address and port. The port is one this process holds below the
        // kernel's ephemeral range: a port connect picks is often shared already with other
        // tests' connections to other destinations, which refuse the shared bind.
        Result<net::ConnPtr> out = Fail(Error::New("not dialled"));
        Result<net::ConnPtr> served = Fail(Error::New("not accepted"));
        net::ConnPtr reg, client;
        netip::AddrPort shared;
        std::string refused;
        for (int attempt = 0; attempt < 50 && !client; ++attempt) {
          const int port = testsupport::FreePort();
          if (port == 0) continue;
          shared = netip::AddrPortFrom(netip::MustParseAddr("127.0.0.1"), static_cast<uint16_t>(port));
          try {
            out = co_await ConnectFrom(shared, (*service)->AddrPort());
          } catch (const std::exception& e) {
            refused = e.what();
            continue;
          }
          served = co_await (*service)->Accept();
          reg = Detector::NewConn(det, *out);
          try {
            client = co_await ConnectFrom(shared, (*inbound)->AddrPort());
          } catch (const std::exception& e) {
            refused = e.what();
            (void)reg->Close();
            (void)(*served)->Close();
          }
        }
        if (!client) {
          results.push_back("connect: " + refused);
          co_return;
        }
        auto in = co_await (*inbound)->Accept();
        constant::Metadata m;
        auto src = *(*in)->RemoteAddr()->GetAddrPort();
        auto at = *(*in)->LocalAddr()->GetAddrPort();
        m.src_ip = src.addr();
        m.src_port = src.port();
        m.in_ip = at.addr();
        m.in_port = at.port();
        m.host = "example.com";
        m.dst_port = 443;
        results.push_back(src == shared ? "same source" : "other source");
        auto s = Detector::CheckConn(det, m);
        results.push_back(s ? "ok" : s.error().Text());

        // The direct connection that does reach the inbound is still refused.
        auto loop = co_await net::DialTCP(context::Background(), (*inbound)->AddrPort());
        auto loop_reg = Detector::NewConn(det, *loop);
        auto looped = co_await (*inbound)->Accept();
        auto lsrc = *(*looped)->RemoteAddr()->GetAddrPort();
        auto lat = *(*looped)->LocalAddr()->GetAddrPort();
        constant::Metadata lm = m;
        lm.src_ip = lsrc.addr();
        lm.src_port = lsrc.port();
        lm.in_ip = lat.addr();
        lm.in_port = lat.port();
        s = Detector::CheckConn(det, lm);
        results.push_back(s ? "ok" : s.error().Text());
        for (auto& c : {reg, client, *in, *served, loop_reg, *looped}) (void)c->Close();
        (void)(*inbound)->Close();
        (void)(*service)->Close();
      },
      asio::detached);
  ioc.run();
  EXPECT_EQ(results, (std::vector<std::string>{"same source", "ok",
                                               "reject loopback connection to: example.com:443"}));
}

TEST(LoopbackDetector, PacketSourcesMustBeLocal) {
  asio::io_context ioc;
  auto det = Detector::NewForTest();
  auto u = net::UDPConn::Listen(ioc.get_executor(), netip::MustParseAddrPort(std::string("127.0.0.1:0")), orvane::clock::System());
  ASSERT_TRUE(u);
  uint16_t port = (*u)->LocalAddrPort().port();
  auto reg = Detector::NewPacketConn(det, *u);
  struct Case {
    std::string src;
    bool refused;
  } cases[] = {{"127.0.0.1", true}, {"::ffff:127.0.0.1", true}, {"203.0.113.9", false}};
  for (const auto& c : cases) {
    constant::Metadata m;
    m.net_work = constant::NetWork::kUDP;
    m.src_ip = netip::MustParseAddr(c.src);
    m.src_port = port;
    m.dst_ip = netip::MustParseAddr(std::string("1.1.1.1"));
    m.dst_port = 53;
    auto s = Detector::CheckPacketConn(det, m);
    EXPECT_EQ(!s, c.refused) << c.src;
    if (!s) { EXPECT_EQ(s.error().Text(), "reject loopback connection to: 1.1.1.1:53"); }
  }
  (void)reg->Close();
  constant::Metadata m;
  m.src_ip = netip::MustParseAddr(std::string("127.0.0.1"));
  m.src_port = port;
  EXPECT_TRUE(Detector::CheckPacketConn(det, m));
}

}  // namespace
}  // namespace orvane::component::loopback
