#include "common/netip/socks_addr.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace orvane::netip {
namespace {

std::vector<uint8_t> Hex(std::initializer_list<int> v) { return {v.begin(), v.end()}; }

// g++ 12 checks the inlined std::string copies of the cases below against a short string's
// local buffer, at the test's end (a false positive: the strings have grown to hold them).
#ifndef __clang__  // g++ only
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
TEST(SocksAddr, ParseForms) {
  struct Case {
    std::string in;
    std::vector<uint8_t> want;  // empty: no address
  } cases[] = {
      {"1.2.3.4:80", Hex({1, 1, 2, 3, 4, 0, 0x50})},
      {"[::ffff:1.2.3.4]:80", Hex({1, 1, 2, 3, 4, 0, 0x50})},
      {"[::1]:443", Hex({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xbb})},
      // The zone names an interface of this host; the wire carries the address alone.
      {"[fe80::1%eth0]:1", Hex({4, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1})},
      {"abc:8080", Hex({3, 3, 'a', 'b', 'c', 0x1f, 0x90})},
      {"abc", {}},
      {"abc:65536", {}},
      {"abc:-1", {}},
      {"abc:http", {}},
      {":80", {}},  // no host: nothing a peer could read back
      {std::string(256, 'a') + ":1", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SocksAddr::Parse(c.in).Bytes().size(), c.want.size()) << c.in;
    EXPECT_TRUE(std::ranges::equal(SocksAddr::Parse(c.in).Bytes(), c.want)) << c.in;
  }
  auto longest = SocksAddr::Parse(std::string(255, 'a') + ":1");
  EXPECT_EQ(longest.Size(), 259u);
}
#ifndef __clang__
#pragma GCC diagnostic pop
#endif

TEST(SocksAddr, AddressAndTextForms) {
  // An IPv4-mapped address goes out as the IPv4 address, on every path that writes one.
  auto mapped = SocksAddr::FromAddrPort(MustParseAddrPort("[::ffff:1.2.3.4]:53"));
  EXPECT_EQ(mapped.Bytes().size(), 7u);
  EXPECT_EQ(mapped.Type(), kSocksAtypIPv4);
  EXPECT_EQ(mapped, SocksAddr::FromNetAddr(UDPAddrFrom(MustParseAddrPort("[::ffff:1.2.3.4]:53"))));
  EXPECT_EQ(SocksAddr::FromAddrPort(MustParseAddrPort("1.2.3.4:53")).Size(), 7u);
  EXPECT_TRUE(SocksAddr::FromAddrPort(AddrPort()).Empty()) << "an unset address is not written";
  EXPECT_TRUE(SocksAddr::FromNetAddr(nullptr).Empty());

  std::vector<uint8_t> v6 = {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4, 0, 80};
  EXPECT_EQ(SocksAddr(v6).String(), "1.2.3.4:80");
  EXPECT_EQ(SocksAddr(Hex({3, 3, 'a', ':', 'b', 0, 80})).String(), "[a:b]:80");
  EXPECT_EQ(SocksAddr(Hex({9, 1})).String(), ":");
  EXPECT_EQ(SocksAddr(Hex({3, 0, 0, 80})).String(), ":") << "an empty name is not an address";
  EXPECT_FALSE(SocksAddr::Parse("abc:1").UDPAddr());
  EXPECT_EQ(SocksAddr::Parse("1.2.3.4:5").UDPAddr()->String(), "1.2.3.4:5");
  EXPECT_EQ(SocksAddr::Parse("abc:7").PacketNetAddr()->String(), "abc:7");
  EXPECT_EQ(SocksAddr(Hex({3, 3, 'a', 'b', 'c', 0, 7, 'x'})).PacketNetAddr(), nullptr)
      << "a name address with bytes after it is malformed";
}

TEST(SocksAddr, SizeFromTheHead) {
  EXPECT_EQ(*SocksAddrSize(kSocksAtypIPv4, 0), 7u);
  EXPECT_EQ(*SocksAddrSize(kSocksAtypIPv6, 0), 19u);
  EXPECT_EQ(*SocksAddrSize(kSocksAtypDomainName, 255), kMaxSocksAddrLen);
  EXPECT_TRUE(Is(SocksAddrSize(kSocksAtypDomainName, 0).error(), ErrSocksEmptyName()));
  EXPECT_EQ(SocksAddrSize(2, 0).error().Text(), "socks address: unknown address type 2");
}

}  // namespace
}  // namespace orvane::netip
