#include "component/loopback/detector.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/net/tcp.h"
#include "common/net/udp.h"

namespace orvane::component::loopback {
namespace {

namespace asio = boost::asio;

TEST(LoopbackDetector, DirectConnectionToOwnInbound) {
  asio::io_context ioc;
  auto det = Detector::NewForTest();
  auto l = net::TCPListener::Listen(ioc.get_executor(), netip::MustParseAddrPort(std::string("127.0.0.1:0")));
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

TEST(LoopbackDetector, PacketSourcesMustBeLocal) {
  asio::io_context ioc;
  auto det = Detector::NewForTest();
  auto u = net::UDPConn::Listen(ioc.get_executor(), netip::MustParseAddrPort(std::string("127.0.0.1:0")));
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
