/*
 * Covers the path from encoded list to answer: decoding of protobuf bytes, the two domain matcher
 * groups side by side, and the address matcher with its negation. Encoded samples come from the
 * geotest helpers, while the matcher tests build their records by hand. Error texts are compared
 * too, so rewording a message in the builders or the decoder breaks tests here.
 */
#include <gtest/gtest.h>

#include "component/geodata/router/config.h"
#include "component/geodata/router/geotest.h"
#include "component/geodata/router/matchers.h"

namespace orvane::component::geodata::router {
namespace {

TEST(Config, DecodesProtocOutput) {
  auto site = DecodeGeoSiteList(Bytes(geotest::SampleGeoSite()));
  ASSERT_TRUE(site) << site.error().Text();
  // The sizes are asserted rather than expected, so a short list ends the test before the indexing
  // below goes out of range.
  ASSERT_EQ(site->entry.size(), 2u);
  const auto& cn = site->entry[0];
  EXPECT_EQ(cn.country_code, "CN");
  ASSERT_EQ(cn.domain.size(), 4u);
  EXPECT_EQ(cn.domain[0].type, Domain::Domain_);
  EXPECT_EQ(cn.domain[0].value, "sample.test");
  ASSERT_EQ(cn.domain[0].attribute.size(), 1u);
  EXPECT_EQ(cn.domain[0].attribute[0].GetKey(), "ads");
  EXPECT_TRUE(cn.domain[0].attribute[0].GetBoolValue());
  // The attribute holds a boolean, so its integer getter has to fall back to 0.
  EXPECT_EQ(cn.domain[0].attribute[0].GetIntValue(), 0);
  EXPECT_EQ(cn.domain[2].type, Domain::Plain);
  EXPECT_EQ(cn.domain[3].value, "^re[0-9]+\\.test$");

  auto ip = DecodeGeoIPList(Bytes(geotest::SampleGeoIP()));
  ASSERT_TRUE(ip);
  ASSERT_EQ(ip->entry.size(), 3u);
  EXPECT_EQ(ip->entry[0].cidr.size(), 2u);
  // The explicit length keeps the zero bytes; built from the bare literal, the string would stop
  // after two bytes.
  EXPECT_EQ(ip->entry[0].cidr[1].ip, std::string("\x0a\x01\x00\x00", 4));
  EXPECT_EQ(ip->entry[0].cidr[1].prefix, 16u);
  EXPECT_EQ(ip->entry[2].cidr[0].ip.size(), 16u);

  auto with_unknown = geotest::Encode("GeoIP", "country_code: \"x\" reverse_match: true");
  // The tag 0x28 is 5 * 8 + 0, so field 5 as a varint, with the value 5. The decoder must step
  // over it and still keep reverse_match.
  auto g = DecodeGeoIP(Bytes(with_unknown + std::string("\x28\x05", 2)));  // unknown field 5
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->reverse_match);
}

TEST(Config, RefusesMalformed) {
  std::string good = geotest::SampleGeoSite();
  // In order: a sample cut one byte short; a length of 4294967295 with no data behind it; a group
  // start with no end; field number 0; and an entry of 2 bytes whose inner field claims 5.
  for (std::string bad :
       {good.substr(0, good.size() - 1), std::string("\x0a\xff\xff\xff\xff\x0f", 6),
        std::string("\x0b", 1), std::string("\x00", 1), std::string("\x0a\x02\x12\x05", 4)}) {
    auto r = DecodeGeoSiteList(Bytes(bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "proto: cannot parse invalid wire-format data");
  }
  EXPECT_TRUE(DecodeGeoSiteList(Bytes("")));  // an empty list
}

std::vector<Domain> Records(std::initializer_list<std::pair<int32_t, const char*>> rs) {
  std::vector<Domain> out;
  // The type is a plain int32_t, which lets a test pass a number that Domain does not list, such
  // as 7.
  for (auto [t, v] : rs) {
    Domain d;
    d.type = t;
    d.value = v;
    out.push_back(d);
  }
  return out;
}

TEST(DomainMatchers, BothGroupsAgreeOnListedKinds) {
  auto recs = Records({{Domain::Domain_, "sample.test"},
                       {Domain::Full, "full.test"},
                       {Domain::Plain, "adv"},
                       {Domain::Regex, "^re[0-9]+$"}});
  // The same records go into both groups. The one row where the answers differ is "X.ADV.Y": the
  // succinct group hands the name to its substring matcher unfolded, the MPH group lowers it
  // first.
  auto succinct = NewSuccinctMatcherGroup(recs);
  auto mph = NewMphMatcherGroup(recs);
  ASSERT_TRUE(succinct);
  ASSERT_TRUE(mph) << mph.error().Text();
  struct Case {
    const char* name;
    bool succinct, mph;
  } cases[] = {
      {"sample.test", true, true},
      {"a.sample.test", true, true},
      {"badsample.test", false, false},
      {"full.test", true, true},
      {"FULL.TEST", true, true},
      {"x.full.test", false, false},
      {"x.adv.y", true, true},
      {"X.ADV.Y", false, true},
      {"re42", true, true},
      {"nothing.here", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((*succinct)->ApplyDomain(c.name), c.succinct) << c.name;
    EXPECT_EQ((*mph)->ApplyDomain(c.name), c.mph) << c.name;
  }
  EXPECT_EQ((*succinct)->Count(), 4);
  EXPECT_EQ((*mph)->Count(), 4);
  // The negation takes a copy of the shared pointer, so the succinct group stays usable beside it.
  auto neg = NewNotDomainMatcherGroup(*succinct);
  EXPECT_FALSE(neg->ApplyDomain("sample.test"));
  EXPECT_TRUE(neg->ApplyDomain("other.test"));
  EXPECT_EQ(neg->Count(), 4);
}

TEST(DomainMatchers, UnlistedTypesAndBadPatterns) {
  // Type 7 is skipped by the succinct group, which still counts it and so reports 2, while the MPH
  // group refuses the whole list.
  auto recs = Records({{7, "x.test"}, {Domain::Full, "y.test"}});
  auto succinct = NewSuccinctMatcherGroup(recs);
  ASSERT_TRUE(succinct);
  EXPECT_EQ((*succinct)->Count(), 2);
  EXPECT_FALSE((*succinct)->ApplyDomain("x.test"));
  auto mph = NewMphMatcherGroup(recs);
  ASSERT_FALSE(mph);
  EXPECT_EQ(mph.error().Text(), "unsupported domain type 7");
  // An expression that does not compile and a name with an empty label both fail the build instead
  // of being dropped.
  EXPECT_FALSE(NewSuccinctMatcherGroup(Records({{Domain::Regex, "("}})));
  EXPECT_FALSE(NewSuccinctMatcherGroup(Records({{Domain::Full, "a..b"}})));
}

TEST(GeoIPMatcher, Cases) {
  auto cidr = [](std::string ip, uint32_t prefix) { return CIDR{std::move(ip), prefix}; };
  auto m = NewGeoIPMatcher(
      {cidr(std::string("\x0a\x00\x00\x00", 4), 8), cidr(std::string("\x0a\x01\x00\x00", 4), 16)});
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->Count(), 2);
  EXPECT_TRUE((*m)->Match(netip::MustParseAddr("10.1.2.3")));
  // An IPv4 address mapped into IPv6 is not unmapped before the lookup, so it misses the IPv4
  // ranges.
  EXPECT_FALSE((*m)->Match(netip::MustParseAddr("::ffff:10.1.2.3")));
  auto neg = NewNotIpMatcherGroup(*m);
  EXPECT_TRUE(neg->Match(netip::MustParseAddr("192.0.2.1")));
  EXPECT_EQ(neg->Count(), 2);

  // A length of 33 exceeds the 32 bits of IPv4. Calling rfind with position 0 tests only the start
  // of the message, leaving its ending free.
  auto bad_prefix = NewGeoIPMatcher({cidr(std::string("\x0a\x00\x00\x00", 4), 33)});
  ASSERT_FALSE(bad_prefix);
  EXPECT_EQ(
      bad_prefix.error().Text().rfind("error when loading GeoIP: not valid ipcidr range: ", 0), 0u)
      << bad_prefix.error().Text();
  auto bad_ip = NewGeoIPMatcher({cidr("\x01\x02\x03\x04\x05", 8)});
  ASSERT_FALSE(bad_ip);
  EXPECT_EQ(bad_ip.error().Text(), "error when loading GeoIP: invalid IP: \x01\x02\x03\x04\x05");
}

}  // namespace
}  // namespace orvane::component::geodata::router
