// GEOIP, GEOSITE and IP-ASN rules over geo-data files made by the test in a scratch home.
#include "rules/common/geo.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "component/geodata/geodata.h"
#include "component/geodata/router/geotest.h"
#include "component/mmdb/mmdb.h"
#include "component/mmdb/mmdbtest.h"
#include "constant/rule_type.h"
#include "rules/parser.h"

namespace orvane::rules {
namespace {

namespace geodata = component::geodata;
namespace geotest = component::geodata::geotest;
using constant::Metadata;
using constant::RuleMatchHelper;

// Each test gets its own scratch home, settings and geo data. The order of the fields matters, as
// geo_ is built from settings_ and home_. settings_ is shared with geo_, so a test can still
// change the mode, URLs or downloader after the fixture is made.
class GeoRules : public ::testing::Test {
 protected:
  // Parses one rule line with this test's geo data.
  constant::RulePtr MustLine(std::string_view line) {
    auto p = common::ParseRulePayload(line, true);
    auto r = ParseRule(p.type, p.payload, p.target, p.params, nullptr, {.geo = geo_});
    // EXPECT and not ASSERT, since ASSERT needs a function that returns void; the caller has to
    // check for null.
    EXPECT_TRUE(r) << line << ": " << (r ? "" : r.error().Text());
    return r ? *r : nullptr;
  }
  geotest::ScratchHome home_;
  geodata::SettingsPtr settings_ = std::make_shared<geodata::Settings>();
  geodata::GeoDataPtr geo_ = std::make_shared<geodata::GeoData>(settings_, home_.Paths());
  const RuleMatchHelper resolved_{true, true, nullptr};
};

// Geo rules read the geo data of the engine that parses them; "lan" needs none.
TEST_F(GeoRules, GeoRulesNeedTheEnginesGeoData) {
  for (std::string_view line : {"GEOIP,CN,p", "SRC-GEOIP,cn,p", "GEOSITE,cn,p", "IP-ASN,13335,p"}) {
    auto p = common::ParseRulePayload(line, true);
    // No geo option is passed here, unlike in MustLine, so the parse itself has to fail before a
    // match is tried.
    auto r = ParseRule(p.type, p.payload, p.target, p.params, nullptr);
    ASSERT_FALSE(r) << line;
    EXPECT_EQ(r.error().Text(), "geo data is not available") << line;
  }
  auto p = common::ParseRulePayload("GEOIP,lan,p", true);
  EXPECT_TRUE(ParseRule(p.type, p.payload, p.target, p.params, nullptr));
}

// With an mmdb file the first match stores the country codes of the address in the metadata, and
// later rules on that connection read them from there.
TEST_F(GeoRules, GeoIPDatabaseModeCachesCodesPerConnection) {
  component::mmdb::mmdbtest::Make((home_.Dir() / "Country.mmdb").string(), "country");
  auto cn = MustLine("GEOIP,CN,p");
  ASSERT_NE(cn, nullptr);
  EXPECT_EQ(cn->Payload(), "cn");
  auto us = MustLine("GEOIP,us,q");
  Metadata m;
  m.dst_ip = netip::MustParseAddr("1.0.0.7");
  EXPECT_TRUE(cn->Match(m, resolved_).matched);
  ASSERT_TRUE(m.dst_geo_ip.has_value());
  EXPECT_EQ(*m.dst_geo_ip, std::vector<std::string>{"cn"});
  EXPECT_FALSE(us->Match(m, resolved_).matched);

  // An address without a country is looked up once; the empty answer is kept.
  Metadata none;
  none.dst_ip = netip::MustParseAddr("5.5.5.5");
  EXPECT_FALSE(cn->Match(none, resolved_).matched);
  ASSERT_TRUE(none.dst_geo_ip.has_value());
  EXPECT_TRUE(none.dst_geo_ip->empty());
  none.dst_geo_ip = std::vector<std::string>{"cn"};  // a kept answer is trusted as is
  EXPECT_TRUE(cn->Match(none, resolved_).matched);

  auto src = MustLine("GEOIP,cn,p,src");
  EXPECT_EQ(src->RuleType(), constant::RuleType::kSrcGeoIP);
  Metadata s;
  s.src_ip = netip::MustParseAddr("1.0.0.1");
  // The default helper is enough here: a source address is matched without any lookup having run.
  EXPECT_TRUE(src->Match(s, {}).matched);
  EXPECT_TRUE(s.src_geo_ip.has_value());

  auto g = std::dynamic_pointer_cast<common::GEOIP>(cn);
  ASSERT_NE(g, nullptr);
  EXPECT_TRUE(g->MatchIp(netip::MustParseAddr("1.0.0.9")));
  EXPECT_EQ(g->GetRecodeSize(), 0);
  auto filter = g->DnsFallbackFilter();
  EXPECT_TRUE(filter->MatchIp(netip::MustParseAddr("2400:cb00::1")));  // another country
  EXPECT_FALSE(filter->MatchIp(netip::MustParseAddr("1.0.0.1")));      // in cn
  EXPECT_FALSE(filter->MatchIp(netip::MustParseAddr("10.0.0.1")));     // LAN
}

// The scratch home has no database, so parsing the rule triggers a download. The downloader
// returns a successful Result with status 500, and the parse error is made from that code and
// status text.
TEST_F(GeoRules, GeoIPMissingDatabaseFailsTheRule) {
  settings_->SetMmdbUrl("http://geo/mmdb");
  settings_->SetDownloader(
      [](const std::string&, std::chrono::seconds) -> Result<geodata::DownloadResponse> {
        return geodata::DownloadResponse{500, "Internal Server Error", ""};
      });
  auto p = common::ParseRulePayload("GEOIP,CN,p", true);
  auto r = ParseRule(p.type, p.payload, p.target, p.params, nullptr, {.geo = geo_});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "can't download MMDB: 500 Internal Server Error");
  // "lan" needs no geo data at all.
  EXPECT_NE(MustLine("GEOIP,lan,p"), nullptr);
}

TEST_F(GeoRules, GeoIPGeodataMode) {
  geotest::WriteFile(home_.Dir() / "GeoIP.dat", geotest::SampleGeoIP());
  // Set before the rule is parsed, so that the line is loaded from GeoIP.dat and not from an mmdb
  // file.
  settings_->SetGeodataMode(true);
  auto cn = MustLine("GEOIP,cn,p");
  ASSERT_NE(cn, nullptr);
  auto g = std::dynamic_pointer_cast<common::GEOIP>(cn);
  EXPECT_EQ(g->GetRecodeSize(), 2);
  Metadata m;
  m.dst_ip = netip::MustParseAddr("10.1.2.3");
  EXPECT_TRUE(cn->Match(m, resolved_).matched);
  EXPECT_EQ(*m.dst_geo_ip, std::vector<std::string>{"cn"});
  Metadata other;
  other.dst_ip = netip::MustParseAddr("192.0.2.1");
  EXPECT_FALSE(cn->Match(other, resolved_).matched);
  EXPECT_FALSE(other.dst_geo_ip.has_value());  // only positive answers are recorded
  EXPECT_TRUE(g->DnsFallbackFilter()->MatchIp(netip::MustParseAddr("192.0.2.1")));
  // The address that failed cn satisfies !cn, and it does so on metadata with no recorded answer.
  auto not_cn = MustLine("GEOIP,!cn,p");
  EXPECT_TRUE(not_cn->Match(other, resolved_).matched);
}

TEST_F(GeoRules, GeoSite) {
  geotest::WriteFile(home_.Dir() / "GeoSite.dat", geotest::SampleGeoSite());
  auto r = MustLine("GEOSITE,CN,p");
  ASSERT_NE(r, nullptr);
  // The payload keeps the case of the line, while GEOIP,CN above reports cn.
  EXPECT_EQ(r->Payload(), "CN");
  EXPECT_EQ(std::dynamic_pointer_cast<common::GEOSITE>(r)->GetRecodeSize(), 4);
  Metadata m;
  m.host = "a.sample.test";
  EXPECT_TRUE(r->Match(m, {}).matched);
  // With host empty and no sniffed name there is nothing to match; setting sniff_host on the same
  // metadata then gives the rule a name to test.
  m.host = "";
  EXPECT_FALSE(r->Match(m, {}).matched);
  m.sniff_host = "full.test";
  EXPECT_TRUE(r->Match(m, {}).matched);
  // A list name that the file does not hold fails at parse time, so the mistake shows before any
  // connection is matched.
  auto p = common::ParseRulePayload("GEOSITE,nope,p", true);
  auto bad = ParseRule(p.type, p.payload, p.target, p.params, nullptr, {.geo = geo_});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "load GeoSite data error, failed to decode geodata file: GeoSite.dat, base error: list "
            "nope not found in GeoSite.dat");
}

TEST_F(GeoRules, IPASN) {
  component::mmdb::mmdbtest::Make((home_.Dir() / "ASN.mmdb").string(), "asn");
  // Both lines parse, yet just the bare number matches 1.0.0.1.
  auto plain = MustLine("IP-ASN,13335,p");
  auto prefixed = MustLine("IP-ASN,AS13335,p");
  Metadata m;
  m.dst_ip = netip::MustParseAddr("1.0.0.1");
  EXPECT_FALSE(prefixed->Match(m, resolved_).matched);
  EXPECT_TRUE(plain->Match(m, resolved_).matched);
  EXPECT_EQ(m.dst_ip_asn, "13335 CLOUDFLARENET");
  Metadata none;
  none.dst_ip = netip::MustParseAddr("5.5.5.5");
  EXPECT_FALSE(plain->Match(none, resolved_).matched);
  // The recorded text is number, space, organisation. For an address without an entry that is 0
  // and an empty name, which leaves the trailing space.
  EXPECT_EQ(none.dst_ip_asn, "0 ");
  auto src = MustLine("SRC-IP-ASN,64500,p");
  Metadata s;
  s.src_ip = netip::MustParseAddr("2400:cb00::9");
  EXPECT_TRUE(src->Match(s, {}).matched);
  EXPECT_EQ(s.src_ip_asn, "64500 DOC-NET");
}

std::string ReadFile(const std::filesystem::path& p) {
  // Binary mode keeps the database bytes as they are on platforms that translate line ends.
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The database inits: a missing file is downloaded, a file that does not open is replaced once,
// and a verified file is not looked at again.
TEST_F(GeoRules, InitGeoIPAndASNDownloadAndReplace) {
  // The fixtures lie in the same home under names that the inits do not look for, so the first
  // InitGeoIP finds no database and has to download.
  std::string country = (home_.Dir() / "fixture-country").string();
  std::string asn = (home_.Dir() / "fixture-asn").string();
  component::mmdb::mmdbtest::Make(country, "country");
  component::mmdb::mmdbtest::Make(asn, "asn");
  std::map<std::string, std::string> bodies = {{"http://geo/mmdb", ReadFile(country)},
                                               {"http://geo/asn", ReadFile(asn)}};
  int requests = 0;
  settings_->SetDownloader(
      [&](const std::string& url, std::chrono::seconds) -> Result<geodata::DownloadResponse> {
        ++requests;
        auto it = bodies.find(url);
        if (it == bodies.end()) return geodata::DownloadResponse{404, "Not Found", ""};
        return geodata::DownloadResponse{200, "OK", it->second};
      });
  settings_->SetMmdbUrl("http://geo/mmdb");
  settings_->SetASNUrl("http://geo/asn");

  ASSERT_TRUE(geo_->InitGeoIP());
  EXPECT_EQ(requests, 1);
  EXPECT_TRUE(std::filesystem::exists(home_.Dir() / "geoip.orvanedb"));
  ASSERT_TRUE(geo_->InitGeoIP());
  EXPECT_EQ(requests, 1);

  // The file exists but cannot be opened as a database, so InitASN replaces it with one more
  // request, from 1 to 2.
  geotest::WriteFile(home_.Dir() / "ASN.mmdb", "garbage");
  ASSERT_TRUE(geo_->InitASN());
  EXPECT_EQ(requests, 2);
  EXPECT_TRUE(component::mmdb::Verify((home_.Dir() / "ASN.mmdb").string()));
  Metadata m;
  m.dst_ip = netip::MustParseAddr("1.0.0.1");
  EXPECT_TRUE(MustLine("IP-ASN,13335,p")->Match(m, resolved_).matched);
  EXPECT_TRUE(MustLine("GEOIP,cn,p")->Match(m, resolved_).matched);

  // A failing download names the database.
  geo_ = std::make_shared<geodata::GeoData>(settings_, home_.Paths());  // nothing verified yet
  // This URL has no entry in bodies, so the downloader answers 404. Removing the file as well
  // forces a download, and the new GeoData has no memory of the earlier check.
  settings_->SetASNUrl("http://geo/none");
  std::filesystem::remove(home_.Dir() / "ASN.mmdb");
  auto st = geo_->InitASN();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "can't download ASN.mmdb: 404 Not Found");
}

}  // namespace
}  // namespace orvane::rules
