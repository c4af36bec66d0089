#include "common/netip/netip.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace orvane::netip {
namespace {

struct TextCase {
  const char* in;
  const char* text;  // String() of the parsed address
  int family;        // 4 or 6
};

TEST(Addr, ParseAndFormatTable) {
  const TextCase cases[] = {
      {"1.2.3.4", "1.2.3.4", 4},
      {"0.0.0.0", "0.0.0.0", 4},
      {"255.255.255.255", "255.255.255.255", 4},
      {"::", "::", 6},
      {"::1", "::1", 6},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", 6},
      {"::FFFF:c000:0280", "::ffff:192.0.2.128", 6},
      {"::1.2.3.4", "::102:304", 6},
      {"fe80::1%eth0", "fe80::1%eth0", 6},
      {"::ffff:1.2.3.4%eth0", "::ffff:1.2.3.4%eth0", 6},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", 6},
      {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1", 6},  // first longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 6},                  // lone zero stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", 6},                           // longest run wins
      {"1:0:0:0:0:0:0:0", "1::", 6},
      {"0:0:0:0:0:0:0:1", "::1", 6},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", 6},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 6},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = ParseAddr(c.in);
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->String(), c.text);
    EXPECT_EQ(c.family == 4, a->Is4());
    EXPECT_EQ(c.family == 6, a->Is6());
    // The text form parses back to the same value.
    auto again = ParseAddr(a->String());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *a);
  }
}

TEST(Addr, ParseErrorsTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "ParseAddr(\"\"): unable to parse IP"},
      {"localhost", "ParseAddr(\"localhost\"): unable to parse IP"},
      {"%eth0", "ParseAddr(\"%eth0\"): missing IPv6 address"},
      {"1.2.3", "ParseAddr(\"1.2.3\"): IPv4 address too short"},
      {"1.2.3.4.5", "ParseAddr(\"1.2.3.4.5\"): IPv4 address too long"},
      {"01.2.3.4", "ParseAddr(\"01.2.3.4\"): IPv4 field has octet with leading zero"},
      {"1.2.3.256", "ParseAddr(\"1.2.3.256\"): IPv4 field has value >255"},
      {"1..2.3", "ParseAddr(\"1..2.3\"): IPv4 field must have at least one digit (at \".2.3\")"},
      {"1.2.3.4x", "ParseAddr(\"1.2.3.4x\"): unexpected character (at \"x\")"},
      {"fe80::1%", "ParseAddr(\"fe80::1%\"): zone must be a non-empty string"},
      {"1::2::3", "ParseAddr(\"1::2::3\"): multiple :: in address (at \":3\")"},
      {"12345::1",
       "ParseAddr(\"12345::1\"): each colon-separated field must have at most 4 hex digits (at "
       "\"12345::1\")"},
      {"1:2:3:4:5:6:7", "ParseAddr(\"1:2:3:4:5:6:7\"): address string too short"},
      {"1:2:3:4:5:6:7:8:9",
       "ParseAddr(\"1:2:3:4:5:6:7:8:9\"): trailing garbage after address (at \"9\")"},
      {"1:2:3:4:5:6:7:8::",
       "ParseAddr(\"1:2:3:4:5:6:7:8::\"): the :: must expand to at least one field of zeros"},
      {"1:2:3:4::5:6:7:8",
       "ParseAddr(\"1:2:3:4::5:6:7:8\"): the :: must expand to at least one field of zeros"},
      {"1:", "ParseAddr(\"1:\"): colon must be followed by more characters (at \":\")"},
      {"1:2:3:4:5:1.2.3.4",
       "ParseAddr(\"1:2:3:4:5:1.2.3.4\"): embedded IPv4 address must replace the final 2 fields "
       "of the address (at \"1.2.3.4\")"},
      {"::1.2.3", "ParseAddr(\"::1.2.3\"): IPv4 address too short"},
      {"[::1]",
       "ParseAddr(\"[::1]\"): each colon-separated field must have at least one digit (at "
       "\"[::1]\")"},
      {"::g",
       "ParseAddr(\"::g\"): each colon-separated field must have at least one digit (at "
       "\"g\")"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto a = ParseAddr(in);
    ASSERT_FALSE(a) << a->String();
    EXPECT_EQ(a.error().Text(), want);
  }
}

TEST(Addr, UnsetAndUnmap) {
  Addr unset;
  EXPECT_FALSE(unset.IsValid());
  EXPECT_EQ(unset.String(), "invalid IP");
  EXPECT_EQ(unset.Unmap(), unset);
  EXPECT_EQ(AddrPort().String(), "invalid AddrPort");
  EXPECT_EQ(Prefix().String(), "invalid Prefix");

  Addr mapped = MustParseAddr("::ffff:10.0.0.1");
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_NE(mapped, MustParseAddr("10.0.0.1"));
  EXPECT_EQ(mapped.Unmap(), MustParseAddr("10.0.0.1"));
  EXPECT_TRUE(mapped.Unmap().Is4());
  EXPECT_EQ(MustParseAddr("::ffff:10.0.0.1%eth0").Unmap().String(), "10.0.0.1");
  EXPECT_EQ(MustParseAddr("::1").Unmap(), MustParseAddr("::1"));
  EXPECT_FALSE(MustParseAddr("::1.2.3.4").Is4In6());
  EXPECT_EQ(MustParseAddr("1.2.3.4").WithZone("eth0").String(), "1.2.3.4");
}

TEST(Addr, Classification) {
  struct C {
    const char* ip;
    bool loopback, priv, multicast, link_local, global;
  };
  const C cases[] = {
      {"127.0.0.1", true, false, false, false, false},
      {"::ffff:127.0.0.2", true, false, false, false, false},
      {"::1", true, false, false, false, false},
      {"10.1.2.3", false, true, false, false, true},
      {"172.31.0.1", false, true, false, false, true},
      {"172.32.0.1", false, false, false, false, true},
      {"192.168.1.1", false, true, false, false, true},
      {"fd00::1", false, true, false, false, true},
      {"224.0.0.1", false, false, true, false, false},
      {"ff02::1", false, false, true, false, false},
      {"169.254.1.1", false, false, false, true, false},
      {"fe80::1%eth0", false, false, false, true, false},
      {"8.8.8.8", false, false, false, false, true},
      {"0.0.0.0", false, false, false, false, false},
      {"255.255.255.255", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    Addr a = MustParseAddr(c.ip);
    EXPECT_EQ(a.IsLoopback(), c.loopback);
    EXPECT_EQ(a.IsPrivate(), c.priv);
    EXPECT_EQ(a.IsMulticast(), c.multicast);
    EXPECT_EQ(a.IsLinkLocalUnicast(), c.link_local);
    EXPECT_EQ(a.IsGlobalUnicast(), c.global);
  }
  EXPECT_TRUE(MustParseAddr("::").IsUnspecified());
  EXPECT_TRUE(MustParseAddr("0.0.0.0").IsUnspecified());
  EXPECT_FALSE(Addr().IsLoopback());
  EXPECT_FALSE(Addr().IsGlobalUnicast());
}

TEST(Addr, OrderHashAndStep) {
  Addr a = MustParseAddr("1.2.3.4"), b = MustParseAddr("1.2.3.5"), c = MustParseAddr("::1");
  EXPECT_LT(Addr(), a);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c) << "IPv4 sorts before IPv6";
  EXPECT_EQ(a.Next(), b);
  EXPECT_EQ(b.Prev(), a);
  EXPECT_FALSE(MustParseAddr("255.255.255.255").Next().IsValid());
  EXPECT_FALSE(MustParseAddr("::").Prev().IsValid());
  EXPECT_EQ(MustParseAddr("::ffff").Next().String(), "::1:0");
  std::unordered_set<Addr> set{a, MustParseAddr("::ffff:1.2.3.4"), c, c.WithZone("lo")};
  EXPECT_EQ(set.size(), 4u);
  EXPECT_EQ(set.count(MustParseAddr("1.2.3.4")), 1u);
  EXPECT_EQ(MustParseAddr("2001:db8::1").StringExpanded(),
            "2001:0db8:0000:0000:0000:0000:0000:0001");
}

TEST(AddrPort, ParseAndFormat) {
  const std::pair<const char*, const char*> ok[] = {
      {"1.2.3.4:80", "1.2.3.4:80"},
      {"[::1]:443", "[::1]:443"},
      {"[fe80::1%eth0]:53", "[fe80::1%eth0]:53"},
      {"[::ffff:1.2.3.4]:65535", "[::ffff:1.2.3.4]:65535"},
  };
  for (const auto& [in, want] : ok) {
    auto ap = ParseAddrPort(in);
    ASSERT_TRUE(ap) << in << ": " << ap.error().Text();
    EXPECT_EQ(ap->String(), want);
  }
  const std::pair<const char*, const char*> bad[] = {
      {"1.2.3.4", "not an ip:port"},
      {":80", "no IP"},
      {"1.2.3.4:", "no port"},
      {"[::1:80", "missing ]"},
      {"1.2.3.4:65536", "invalid port \"65536\" parsing \"1.2.3.4:65536\""},
      {"1.2.3.4:+80", "invalid port \"+80\" parsing \"1.2.3.4:+80\""},
      {"::1:80",
       "invalid ip:port \"::1:80\", IPv6 addresses must be surrounded by square brackets"},
      {"[1.2.3.4]:80",
       "invalid ip:port \"[1.2.3.4]:80\", square brackets can only be used with IPv6 addresses"},
      {"[x]:80", "ParseAddr(\"x\"): unable to parse IP"},
  };
  for (const auto& [in, want] : bad) {
    auto ap = ParseAddrPort(in);
    ASSERT_FALSE(ap) << in;
    EXPECT_EQ(ap.error().Text(), want) << in;
  }
}

TEST(AddrPort, AsioRoundTrip) {
  for (const char* s : {"127.0.0.1:8080", "[::1]:53", "[::ffff:1.2.3.4]:1", "[fe80::1%1]:9"}) {
    AddrPort ap = MustParseAddrPort(s);
    auto tcp = ap.ToTcp();
    auto back = AddrPort::FromTcp(tcp);
    EXPECT_EQ(back.port(), ap.port()) << s;
    if (ap.addr().Zone().empty()) {
      EXPECT_EQ(back, ap) << s;
    } else {
      EXPECT_EQ(tcp.address().to_v6().scope_id(), 1u);
      EXPECT_FALSE(back.addr().Zone().empty()) << "interface 1 comes back as its name or index";
    }
    EXPECT_EQ(AddrPort::FromUdp(ap.ToUdp()).addr().WithZone(""), ap.addr().WithZone(""));
  }
  EXPECT_TRUE(MustParseAddr("10.0.0.1").ToAsio().is_v4());
  EXPECT_TRUE(MustParseAddr("::ffff:10.0.0.1").ToAsio().to_v6().is_v4_mapped());
}

TEST(Prefix, ParseContainsMask) {
  Prefix p = MustParsePrefix("10.1.2.3/8");
  EXPECT_EQ(p.String(), "10.1.2.3/8") << "the address is kept as written";
  EXPECT_EQ(p.Masked().String(), "10.0.0.0/8");
  EXPECT_TRUE(p.Contains(MustParseAddr("10.255.0.1")));
  EXPECT_FALSE(p.Contains(MustParseAddr("11.0.0.1")));
  EXPECT_FALSE(p.Contains(MustParseAddr("::ffff:10.0.0.1"))) << "families never mix";
  Prefix v6 = MustParsePrefix("2001:db8::/32");
  EXPECT_TRUE(v6.Contains(MustParseAddr("2001:db8:ffff::1")));
  EXPECT_FALSE(v6.Contains(MustParseAddr("2001:db8::1%eth0")));
  EXPECT_FALSE(v6.Contains(MustParseAddr("2001:db9::1")));
  EXPECT_TRUE(MustParsePrefix("0.0.0.0/0").Contains(MustParseAddr("1.2.3.4")));
  EXPECT_TRUE(MustParsePrefix("1.2.3.4/32").IsSingleIP());
  EXPECT_TRUE(MustParsePrefix("10.0.0.0/8").Overlaps(MustParsePrefix("10.2.0.0/16")));
  EXPECT_FALSE(MustParsePrefix("10.0.0.0/8").Overlaps(MustParsePrefix("11.0.0.0/8")));
  EXPECT_EQ(MustParseAddr("192.168.7.9").GetPrefix(20)->String(), "192.168.0.0/20");
  EXPECT_EQ(MustParseAddr("1.2.3.4").GetPrefix(33).error().Text(),
            "prefix length 33 too large for IPv4");

  const std::pair<const char*, const char*> bad[] = {
      {"10.0.0.0", "netip.ParsePrefix(\"10.0.0.0\"): no '/'"},
      {"10.0.0.0/33", "netip.ParsePrefix(\"10.0.0.0/33\"): prefix length out of range"},
      {"10.0.0.0/08", "netip.ParsePrefix(\"10.0.0.0/08\"): bad bits after slash: \"08\""},
      {"10.0.0.0/", "netip.ParsePrefix(\"10.0.0.0/\"): bad bits after slash: \"\""},
      {"fe80::%eth0/64",
       "netip.ParsePrefix(\"fe80::%eth0/64\"): IPv6 zones cannot be present in a prefix"},
      {"10.0.0/8",
       "netip.ParsePrefix(\"10.0.0/8\"): ParseAddr(\"10.0.0\"): IPv4 address too short"},
  };
  for (const auto& [in, want] : bad) {
    auto r = ParsePrefix(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().Text(), want);
  }
}

}  // namespace
}  // namespace orvane::netip
