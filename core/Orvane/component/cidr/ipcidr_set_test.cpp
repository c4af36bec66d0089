#include "component/cidr/ipcidr_set.h"

#include <gtest/gtest.h>

#include <random>

namespace orvane::component::cidr {
namespace {

IpCidrSet Merged(std::initializer_list<const char*> prefixes) {
  IpCidrSet s;
  for (const char* p : prefixes) EXPECT_TRUE(s.AddIpCidrForString(p)) << p;
  EXPECT_TRUE(s.Merge());
  return s;
}

std::vector<std::string> Prefixes(const IpCidrSet& s) {
  std::vector<std::string> out;
  s.Foreach([&](const netip::Prefix& p) {
    out.push_back(p.String());
    return true;
  });
  return out;
}

TEST(IpCidrSet, ContainsCases) {
  struct Case {
    std::initializer_list<const char*> prefixes;
    const char* ip;
    bool want;
  } cases[] = {
      {{"10.1.2.3/8"}, "10.200.0.1", true},  // host bits ignored
      {{"10.0.0.0/8"}, "11.0.0.0", false},
      {{"10.0.0.0/8"}, "::ffff:10.0.0.1", false},
      {{"::ffff:0:0/96"}, "10.0.0.1", false},
      {{"::ffff:0:0/96"}, "::ffff:10.0.0.1", true},
      {{"2001:db8::/32"}, "2001:db8:1::1", true},
      {{"2001:db8::/32"}, "2001:db9::", false},
      {{"0.0.0.0/0"}, "255.255.255.255", true},
      {{"0.0.0.0/0"}, "::1", false},
      {{"::/0"}, "ffff::1", true},
      {{"192.168.0.0/24", "10.0.0.0/8", "fe80::/10"}, "fe80::1%eth0", true},
  };
  for (const auto& c : cases) {
    auto s = Merged(c.prefixes);
    EXPECT_EQ(s.IsContainForString(c.ip), c.want) << *c.prefixes.begin() << " " << c.ip;
  }
  IpCidrSet empty;
  EXPECT_FALSE(empty.MatchIp(netip::MustParseAddr("1.2.3.4")));
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_FALSE(Merged({"1.0.0.0/8"}).IsContainForString("not an address"));
}

TEST(IpCidrSet, MergeJoinsAdjacentOverlappingAndNested) {
  EXPECT_EQ(Prefixes(Merged({"10.0.1.0/24", "10.0.0.0/24"})),
            (std::vector<std::string>{"10.0.0.0/23"}));
  EXPECT_EQ(Merged({"10.0.0.0/16", "10.0.5.0/24", "10.0.255.0/24", "10.1.0.0/16"}).Ranges().size(),
            1u);
  EXPECT_EQ(Merged({"255.255.255.255/32", "::/128"}).Ranges().size(), 2u);  // families never join
  auto s = Merged({"10.0.0.1/32", "10.0.0.2/32"});
  EXPECT_EQ(Prefixes(s), (std::vector<std::string>{"10.0.0.1/32", "10.0.0.2/32"}));
  EXPECT_EQ(Prefixes(Merged({"::/0"})), (std::vector<std::string>{"::/0"}));
}

TEST(IpCidrSet, UnmergedSetMayMiss) {
  IpCidrSet s;
  ASSERT_TRUE(s.AddIpCidrForString("10.0.0.0/8"));
  ASSERT_TRUE(s.AddIpCidrForString("1.0.0.0/8"));
  EXPECT_FALSE(s.IsContainForString("10.1.1.1"));
  ASSERT_TRUE(s.Merge());
  EXPECT_TRUE(s.IsContainForString("10.1.1.1"));
}

TEST(IpCidrSet, AddErrors) {
  IpCidrSet s;
  EXPECT_FALSE(s.AddIpCidrForString("10.0.0.1"));
  EXPECT_FALSE(s.AddIpCidrForString("10.0.0.0/33"));
  auto st = s.AddIpCidr(netip::Prefix());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("not valid ipcidr range: ", 0), 0u);
  EXPECT_TRUE(s.IsEmpty());
}

trie::BinReader ReaderOf(const std::string& s) {
  return trie::BinReader({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

TEST(IpCidrSet, GoldenBytesAndReadBack) {
  auto s = Merged({"10.0.0.0/8", "2001:db8::/32"});
  trie::StringWriter w;
  ASSERT_TRUE(s.WriteBin(w));
  std::string want = std::string("\x01") + std::string(7, '\0') + "\x02";
  want += std::string(10, '\0') + "\xff\xff\x0a" + std::string(3, '\0');
  // g++ 12 checks the inlined std::string append against the short string's local buffer (a false
  // positive: the string has grown to hold what is appended)
#ifndef __clang__  // g++ only
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
  want += std::string(10, '\0') + "\xff\xff\x0a\xff\xff\xff";
#ifndef __clang__
#pragma GCC diagnostic pop
#endif
  want += std::string("\x20\x01\x0d\xb8", 4) + std::string(12, '\0');
  want += std::string("\x20\x01\x0d\xb8", 4) + std::string(12, '\xff');
  EXPECT_EQ(w.out, want);
  auto r = ReaderOf(w.out);
  auto back = IpCidrSet::ReadBin(r);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->Ranges(), s.Ranges());
  EXPECT_TRUE((*back)->IsContainForString("10.9.9.9"));
  EXPECT_FALSE((*back)->IsContainForString("::ffff:10.9.9.9"));

  // An IPv6 range inside ::ffff:0:0/96 comes back as IPv4.
  IpCidrSet mapped;
  ASSERT_TRUE(mapped.AddIpCidrForString("::ffff:192.0.2.0/120"));
  ASSERT_TRUE(mapped.Merge());
  trie::StringWriter w2;
  ASSERT_TRUE(mapped.WriteBin(w2));
  auto r2 = ReaderOf(w2.out);
  auto back2 = IpCidrSet::ReadBin(r2);
  ASSERT_TRUE(back2);
  EXPECT_TRUE((*back2)->IsContainForString("192.0.2.7"));
}

TEST(IpCidrSet, ReadBinRefusesBadData) {
  auto be64 = [](int64_t v) {
    std::string s(8, '\0');
    for (int i = 7; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v & 0xff);
    return s;
  };
  struct Case {
    std::string data;
    std::string err;
  } cases[] = {
      {"", "EOF"},
      {"\x02", "version is invalid"},
      {"\x01" + be64(0), "length is invalid"},
      {"\x01" + be64(-1), "length is invalid"},
      {"\x01" + be64(INT64_MAX), "EOF"},
      {"\x01" + be64(INT64_MAX) + "abc", "unexpected EOF"},
      {"\x01" + be64(2) + std::string(40, '\0'), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto r = ReaderOf(c.data);
    auto got = IpCidrSet::ReadBin(r);
    ASSERT_FALSE(got) << c.err;
    EXPECT_EQ(got.error().Text(), c.err);
  }
  IpCidrSet empty;
  trie::StringWriter w;
  ASSERT_TRUE(empty.WriteBin(w));
  auto r = ReaderOf(w.out);
  EXPECT_FALSE(IpCidrSet::ReadBin(r));  // zero ranges can be written but not read back
}

// Random prefixes against a linear scan of the prefixes themselves.
TEST(IpCidrSet, RandomEquivalence) {
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    std::vector<netip::Prefix> ps;
    IpCidrSet s;
    for (int i = 0; i < 40; ++i) {
      std::array<uint8_t, 4> b{10, static_cast<uint8_t>(rng() % 4), static_cast<uint8_t>(rng()),
                               static_cast<uint8_t>(rng())};
      auto p = netip::PrefixFrom(netip::AddrFrom4(b), 14 + static_cast<int>(rng() % 19));
      ps.push_back(p);
      ASSERT_TRUE(s.AddIpCidr(p));
    }
    ASSERT_TRUE(s.Merge());
    for (int q = 0; q < 500; ++q) {
      std::array<uint8_t, 4> b{10, static_cast<uint8_t>(rng() % 4), static_cast<uint8_t>(rng()),
                               static_cast<uint8_t>(rng())};
      auto a = netip::AddrFrom4(b);
      bool want = false;
      for (const auto& p : ps) want = want || p.Contains(a);
      ASSERT_EQ(s.IsContain(a), want) << a.String();
    }
    // The prefixes of Foreach cover exactly the same addresses.
    IpCidrSet again;
    s.Foreach([&](const netip::Prefix& p) {
      EXPECT_TRUE(again.AddIpCidr(p));
      return true;
    });
    ASSERT_TRUE(again.Merge());
    EXPECT_EQ(again.Ranges(), s.Ranges());
  }
}

}  // namespace
}  // namespace orvane::component::cidr
