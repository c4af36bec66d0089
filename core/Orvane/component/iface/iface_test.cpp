/*
 * Checks the conversion of raw addresses, the choice of a source address and the life of the
 * cache. The cache test drives a fake lister and a manual clock, so that time and system changes
 * are under its control, while the last test reads the real interfaces of the host. V4 and V6
 * build raw addresses with a mask of a given length.
 */
#include "component/iface/iface.h"

#include <gtest/gtest.h>

namespace orvane::component::iface {
namespace {

using netip::MustParseAddr;
using netip::MustParsePrefix;

RawAddress V4(std::array<uint8_t, 4> ip, int bits) {
  RawAddress a;
  a.ip.assign(ip.begin(), ip.end());
  // Zero bits needs its own case, since shifting a 32-bit value by 32 is undefined. For 24 the
  // shift is 8, which gives 255.255.255.0.
  uint32_t m = bits ? ~uint32_t{0} << (32 - bits) : 0;
  a.mask = {uint8_t(m >> 24), uint8_t(m >> 16), uint8_t(m >> 8), uint8_t(m)};
  return a;
}

RawAddress V6(std::string_view text, int bits) {
  RawAddress a;
  auto b = MustParseAddr(text).As16();
  a.ip.assign(b.begin(), b.end());
  a.mask.assign(16, 0);
  // Sets bits from the top of each byte: i = 9 lands in byte 1 as 0x40.
  for (int i = 0; i < bits; ++i) a.mask[i / 8] |= uint8_t(0x80 >> (i % 8));
  return a;
}

// The mapped cases share the same 16 bytes; the length of the mask decides whether they come back
// as IPv6 or IPv4.
TEST(IfacePrefix, MasksAndBareAddresses) {
  struct Case {
    RawAddress in;
    std::string want;  // "" = invalid
  } cases[] = {
      {V4({10, 0, 0, 5}, 24), "10.0.0.5/24"},
      {{{10, 0, 0, 5}, {255, 0, 255, 0}}, "10.0.0.5/0"},  // not a run of ones
      {{{10, 0, 0, 5}, {}}, "10.0.0.5/32"},
      {{{1, 2, 3, 4}, std::vector<uint8_t>(16, 0xff)}, ""},  // IPv4 with 128 ones: too long
      {V6("::ffff:1.2.3.4", 128), "::ffff:1.2.3.4/128"},  // a 128-bit mask keeps the IPv6 form
      {{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}, {}}, "1.2.3.4/32"},
      {{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}, {255, 255, 255, 0}}, "1.2.3.4/24"},
      {V6("2001:db8::1", 64), "2001:db8::1/64"},
      {{{1, 2, 3}, {}}, ""},
  };
  for (const auto& c : cases) {
    auto p = PrefixOf(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(p.IsValid()) << p.String();
    } else {
      EXPECT_EQ(p.String(), c.want);
    }
  }
}

TEST(IfacePick, TableOfDestinations) {
  Interface ifc;
  ifc.Addresses = {MustParsePrefix("fe80::1/64"), MustParsePrefix("10.0.0.5/24"),
                   MustParsePrefix("192.168.1.5/24"), MustParsePrefix("2001:db8:1::5/64"),
                   MustParsePrefix("2001:db8:2::5/64")};
  struct Case {
    bool v4;
    std::string dst;  // "" = none
    std::string want;
  } cases[] = {
      {true, "192.168.1.9", "192.168.1.5/24"},
      {true, "8.8.8.8", "10.0.0.5/24"},
      {true, "", "10.0.0.5/24"},
      {false, "2001:db8:2::9", "2001:db8:2::5/64"},
      {false, "2001:db9::1", "2001:db8:1::5/64"},
      {false, "fe80::77", "fe80::1/64"},  // the link-local prefix holds the destination
      {false, "", "2001:db8:1::5/64"},
  };
  for (const auto& c : cases) {
    netip::Addr dst = c.dst.empty() ? netip::Addr{} : MustParseAddr(c.dst);
    auto r = c.v4 ? ifc.PickIPv4Addr(dst) : ifc.PickIPv6Addr(dst);
    ASSERT_TRUE(r) << c.dst;
    EXPECT_EQ(r->String(), c.want) << c.dst;
  }
  Interface ll;
  // With a link-local address alone there is no fallback, so only a destination inside fe80::/64
  // succeeds.
  ll.Addresses = {MustParsePrefix("fe80::1/64")};
  EXPECT_EQ(ll.PickIPv6Addr(MustParseAddr("2001:db8::1")).error(), ErrAddrNotFound());
  EXPECT_EQ(ll.PickIPv6Addr({}).error(), ErrAddrNotFound());
  EXPECT_TRUE(ll.PickIPv6Addr(MustParseAddr("fe80::9")));
  EXPECT_EQ(ll.PickIPv4Addr({}).error(), ErrAddrNotFound());
}

// Shared by the test and its listers: an edit to list shows at the next listing, and calls counts
// the listings.
struct FakeSystem {
  std::vector<RawInterface> list;
  int calls = 0;
  std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>();
};

TEST(IfaceCache, DownInterfacesAndTwentySecondLife) {
  auto sys = std::make_shared<FakeSystem>();
  RawInterface up{1, 1500, "eth0", {}, kFlagUp, std::vector{V4({10, 0, 0, 5}, 24)}};
  RawInterface down{2, 1500, "eth1", {}, 0, std::vector{V4({172, 16, 0, 1}, 16)}};
  // Up, but with its address list unset, so the table leaves it out entirely.
  RawInterface broken{3, 1500, "eth2", {}, kFlagUp, std::nullopt};
  sys->list = {up, down, broken};
  Cache cache(sys->clock, [sys]() -> Result<std::vector<RawInterface>> {
    ++sys->calls;
    return sys->list;
  });

  EXPECT_EQ(cache.ResolveInterface("eth1")->Index, 2);
  EXPECT_EQ(cache.ResolveInterface("eth2").error(), ErrIfaceNotFound());
  EXPECT_EQ(cache.ResolveInterfaceByAddr(MustParseAddr("172.16.0.1")).error(), ErrIfaceNotFound());
  EXPECT_FALSE(*cache.IsLocalIp(MustParseAddr("172.16.0.1")));
  EXPECT_TRUE(*cache.IsLocalIp(MustParseAddr("10.0.0.5")));
  EXPECT_FALSE(*cache.IsLocalIp(MustParseAddr("10.0.0.6")));
  EXPECT_EQ(cache.ResolveInterfaceByAddr(MustParseAddr("10.0.0.77"))->Name, "eth0");
  // The seven lookups above were served by one listing.
  EXPECT_EQ(sys->calls, 1);

  // The system changes: within 20 s the old snapshot answers, unless flushed.
  sys->list[0].name = "wan0";
  // One millisecond short of expiry.
  sys->clock->Advance(std::chrono::milliseconds(19999));
  EXPECT_TRUE(cache.ResolveInterface("eth0"));
  cache.Flush();
  EXPECT_FALSE(cache.ResolveInterface("eth0"));
  EXPECT_TRUE(cache.ResolveInterface("wan0"));
  sys->list[0].name = "wan1";
  // The snapshot was rebuilt after the flush at 19.999 s, so its age is now exactly 20 s, which
  // already counts as expired.
  sys->clock->Advance(std::chrono::seconds(20));
  EXPECT_TRUE(cache.ResolveInterface("wan1"));
  // One listing at the start, one after the flush, one after expiry.
  EXPECT_EQ(sys->calls, 3);

  // A listing error is cached like a snapshot.
  Cache failing(sys->clock, [sys]() -> Result<std::vector<RawInterface>> {
    ++sys->calls;
    return Fail("no netlink");
  });
  sys->calls = 0;
  EXPECT_EQ(failing.ResolveInterface("x").error().Text(), "no netlink");
  // Tests for an error in the Result, not for a false answer inside it.
  EXPECT_FALSE(failing.IsLocalIp(MustParseAddr("10.0.0.5")));
  EXPECT_EQ(sys->calls, 1);
}

// Uses the default lister, so the host needs an interface named lo that is up and holds 127.0.0.1.
TEST(IfaceSystem, LoopbackIsListed) {
  Cache cache(orvane::clock::System());
  auto lo = cache.ResolveInterface("lo");
  ASSERT_TRUE(lo) << lo.error().Text();
  EXPECT_GT(lo->Index, 0);
  EXPECT_TRUE(*cache.IsLocalIp(MustParseAddr("127.0.0.1")));
}

}  // namespace
}  // namespace orvane::component::iface
