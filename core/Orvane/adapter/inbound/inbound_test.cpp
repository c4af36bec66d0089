#include "adapter/inbound/inbound.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "component/dialer/dialer.h"

namespace orvane::adapter::inbound {
namespace {

// A listener's routing mark cannot be set on this platform's sockets: a listen with one in force
// warns once (as a dial with one does), and still listens; a listen without one does not warn.
TEST(ListenConfig, ARoutingMarkInForceIsWarnedOfAndTheListenGoesOn) {
  boost::asio::io_context io;
  auto settings = std::make_shared<Settings>();
  ListenConfig plain(settings, clock::System());
  ASSERT_TRUE(plain.ListenOn(io.get_executor(), "tcp", "127.0.0.1:0"));
  ASSERT_TRUE(plain.ListenPacketOn(io.get_executor(), "udp", "127.0.0.1:0"));
  EXPECT_EQ(component::dialer::RoutingMarkWarnings(), 0);

  ListenConfig marked(settings, clock::System(), 255);
  auto l = marked.ListenOn(io.get_executor(), "tcp", "127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Text();
  auto p = marked.ListenPacketOn(io.get_executor(), "udp", "127.0.0.1:0");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(component::dialer::RoutingMarkWarnings(), 1);
}

}  // namespace
}  // namespace orvane::adapter::inbound
