/*
 * Builds openvpn outbounds from a table of option changes and checks either the finished object or
 * the error text. Every row edits its own copy of one valid base option, so no row sees another's
 * change. A row that names no error must construct; the others must fail with a message containing
 * the given text. Nothing is dialled, so settings are judged at construction alone.
 */
#include "adapter/outbound/openvpn/openvpn.h"

#include <gtest/gtest.h>

#include "adapter/outbound/outbound_testing.h"

namespace orvane::adapter::outbound {
namespace {

TEST(OpenVPNOutbound, ConstructionChecksAndContactsNothing) {
  OpenVPNOption base;
  base.name = "V";
  base.server = "vpn.test";
  base.port = 1194;
  base.ca = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  base.username = "u";
  // The tran-window rows sit on both edges of the accepted range: 0 and 9223372036 pass, while -1
  // and 9223372037 are refused. In the failing dns row the bad entry is the second one and the
  // message says NameServer[1], so the index counts from zero.
  struct Row {
    // An accepted row with a stack mode other than mips also needs the mode check at the end of
    // the loop changed.
    std::function<void(OpenVPNOption&)> set;
    std::string error;
  } rows[] = {
      {[](OpenVPNOption&) {}, ""},
      {[](OpenVPNOption& o) { o.tran_window = 9223372036; }, ""},
      {[](OpenVPNOption& o) { o.tran_window = 0; }, ""},
      {[](OpenVPNOption& o) { o.tran_window = 9223372037; }, "openvpn tran-window is too large"},
      {[](OpenVPNOption& o) { o.tran_window = -1; }, "openvpn tran-window must be non-negative"},
      {[](OpenVPNOption& o) { o.handshake_timeout = -1; }, "openvpn handshake timeout must be non-negative"},
      {[](OpenVPNOption& o) { o.dev = "tap"; }, "unsupported openvpn dev \"tap\": only dev tun is supported"},
      {[](OpenVPNOption& o) { o.remote_dns_resolve = true; o.dns = {"10.8.0.1", "tcp://10.8.0.1:5353"}; }, ""},
      {[](OpenVPNOption& o) { o.dns = {"ftp://10.8.0.1"}; }, ""},
      {[](OpenVPNOption& o) { o.remote_dns_resolve = true; o.dns = {"10.8.0.1", "ftp://10.8.0.1"}; },
       "DNS NameServer[1] unsupport scheme: ftp"},
      {[](OpenVPNOption& o) { o.ip_stack = {"MIPS", "BBR3"}; }, ""},
      {[](OpenVPNOption& o) { o.ip_stack = {"system", ""}; },
       "invalid IP stack mode \"system\"; expected auto, gvisor, or mips"},
      {[](OpenVPNOption& o) { o.ip_stack = {"mips", "vegas"}; },
       "invalid IP stack congestion controller \"vegas\"; expected cubic, reno, bbr, or bbr3"},
  };
  for (const auto& r : rows) {
    OpenVPNOption o = base;
    r.set(o);
    auto v = NewOpenVPN(o, outbound::testing::TestEnvironment());
    if (r.error.empty()) {
      // ASSERT rather than EXPECT, because the lines below dereference v; a failure here ends the
      // test and leaves the later rows unrun.
      ASSERT_TRUE(v) << v.error().Text();
      EXPECT_EQ((*v)->Addr(), "vpn.test:1194");
      EXPECT_TRUE((*v)->SupportUDP());
      EXPECT_EQ((*v)->Starts(), 0);
      // Follows whether the option was given, not its value: the row with 0 expects true, the
      // untouched base false.
      EXPECT_EQ((*v)->Config().transition_window_set, o.tran_window.has_value());
      // The `dns` servers are read only with remote-dns-resolve; their resolver waits for the
      // first tunnel (it takes its IPv6 switch from the pushed addresses).
      EXPECT_EQ((*v)->RemoteServers().size(), o.remote_dns_resolve ? o.dns.size() : 0u);
      EXPECT_EQ((*v)->OwnResolver(), nullptr);
      // The stack settings in their lower-case form; an absent mode is "auto".
      EXPECT_EQ((*v)->Option().ip_stack.mode, o.ip_stack.mode.empty() ? "auto" : "mips");
    } else {
      ASSERT_FALSE(v);
      EXPECT_NE(v.error().Text().find(r.error), std::string::npos) << v.error().Text();
    }
  }
}

}  // namespace
}  // namespace orvane::adapter::outbound
