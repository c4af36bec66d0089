#include "common/netip/netaddr.h"

#include <gtest/gtest.h>

namespace orvane::netip {
namespace {

TEST(SockAddr, TextAsSocketsReportIt) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.2.3.4:80", "1.2.3.4:80"},
      {"[::1]:53", "[::1]:53"},
      {"[::ffff:1.2.3.4]:80", "1.2.3.4:80"},
      {"[fe80::1%eth0]:9", "[fe80::1%eth0]:9"},
  };
  for (const auto& [in, want] : cases) {
    auto a = TCPAddrFrom(MustParseAddrPort(in));
    EXPECT_EQ(a->String(), want);
    EXPECT_EQ(a->Network(), "tcp");
    ASSERT_TRUE(a->GetAddrPort());
    EXPECT_EQ(*a->GetAddrPort(), MustParseAddrPort(in)) << "the value itself is kept";
    EXPECT_EQ(a->RawAddr(), nullptr);
    EXPECT_FALSE(a->AddrString());
  }
  EXPECT_EQ(UDPAddrFrom(AddrPort(Addr(), 53))->String(), ":53");
  EXPECT_EQ(UDPAddrFrom(AddrPort(Addr(), 53))->Network(), "udp");
}

}  // namespace
}  // namespace orvane::netip
