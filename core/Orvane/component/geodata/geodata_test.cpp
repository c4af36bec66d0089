/*
 * Exercises the loaders, the settings, the matcher caches and the file initialisation against
 * small sample files in a scratch home directory. Downloads are answered by an in-memory fake that
 * also logs the URLs asked for, so a test can count requests. Cache tests compare matcher
 * pointers, since equal pointers show that nothing was rebuilt. The matcher tests write their file
 * first and then load, because loading alone does not download.
 */
#include "component/geodata/geodata.h"

#include <gtest/gtest.h>

#include <thread>

#include "component/geodata/memconservative/memconservative.h"
#include "component/geodata/router/geotest.h"
#include "component/geodata/standard/standard.h"

namespace orvane::component::geodata {
namespace {

namespace fs = std::filesystem;
using geotest::ScratchHome;

// Each test has geo data of its own, as an engine would.
class GeoTest : public ::testing::Test {
 protected:
  // Declaration order matters: geo_ is built from the two members above it and destroyed before
  // them, so the directory outlives the object using it. settings_ is the same object geo_ holds,
  // so a change made through it in a test takes effect in geo_.
  ScratchHome home_;
  SettingsPtr settings_ = std::make_shared<Settings>();
  GeoData geo_{settings_, home_.Paths()};
};

TEST_F(GeoTest, LoadersReadEntries) {
  geotest::WriteFile(home_.Dir() / "GeoSite.dat", geotest::SampleGeoSite());
  geotest::WriteFile(home_.Dir() / "GeoIP.dat", geotest::SampleGeoIP());
  auto memc = memconservative::NewMemConservativeLoader(home_.Dir().string());
  auto std_loader = standard::NewStandardLoader(home_.Dir().string());
  auto a = memc->LoadSiteByPath("GeoSite.dat", "cn");
  // Stops the test before the result is dereferenced, and prints the loader's own message.
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->size(), 4u);
  auto b = std_loader->LoadSiteByPath("GeoSite.dat", "cn");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size(), 4u);
  auto ip = memc->LoadIPByPath("GeoIP.dat", "private");
  ASSERT_TRUE(ip);
  ASSERT_EQ(ip->size(), 1u);
  EXPECT_EQ((*ip)[0].prefix, 16u);
  // The memory-conservative loader keeps what it decoded: the file is not read again.
  fs::remove(home_.Dir() / "GeoSite.dat");
  // Asking for "CN" after "cn" was decoded also shows that the kept entry is found regardless of
  // case.
  EXPECT_TRUE(memc->LoadSiteByPath("GeoSite.dat", "CN"));
  // The standard loader goes back to the file on each call, so it fails once the file is gone.
  EXPECT_FALSE(std_loader->LoadSiteByPath("GeoSite.dat", "cn"));
}

TEST_F(GeoTest, LoaderErrors) {
  geotest::WriteFile(home_.Dir() / "GeoSite.dat", geotest::SampleGeoSite());
  // Zero bytes are a valid protobuf message with no entries, so the expected errors speak of a
  // missing country and not of a broken file.
  geotest::WriteFile(home_.Dir() / "GeoIP.dat", "");
  auto memc = memconservative::NewMemConservativeLoader(home_.Dir().string());
  auto std_loader = standard::NewStandardLoader(home_.Dir().string());
  // Site and IP loads return different vector types; reducing both to their size lets them share
  // one table.
  struct Case {
    Result<size_t> got;
    std::string want;
  };
  auto size_of = [](auto r) -> Result<size_t> {
    if (!r) return Fail(r.error());
    return r->size();
  };
  Case cases[] = {
      {size_of(memc->LoadSiteByPath("GeoSite.dat", "xx")),
       "failed to decode geodata file: GeoSite.dat, base error: list xx not found in GeoSite.dat"},
      {size_of(std_loader->LoadSiteByPath("GeoSite.dat", "xx")), "list xx not found"},
      {size_of(memc->LoadIPByPath("GeoIP.dat", "cn")),
       "failed to decode geodata file: GeoIP.dat, base error: country code cn not found in "
       "GeoIP.dat"},
      {size_of(std_loader->LoadIPByPath("GeoIP.dat", "cn")), "country cn not found"},
      {size_of(memc->LoadSiteByBytes({}, "cn")), "memConservative do not support LoadSiteByBytes"},
      {size_of(memc->LoadIPByBytes({}, "cn")), "memConservative do not support LoadIPByBytes"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.want;
    EXPECT_EQ(c.got.error().Text(), c.want);
  }
  // The end of this message comes from the operating system, so only the start is compared: rfind
  // with position 0 returns 0 exactly when the text begins with the prefix.
  auto missing = std_loader->LoadSiteByPath("Nope.dat", "cn");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text().rfind("failed to open file: Nope.dat, base error: ", 0), 0u);
}

TEST_F(GeoTest, ScanFallsBackAndRefusesHostileLengths) {
  // An entry whose first field is not country_code: the scan gives up and the whole file is
  // decoded, with the same answer as the standard loader.
  std::string cidr = geotest::Encode("CIDR", "ip: \"\\n\\000\\000\\000\" prefix: 8");
  // 0x12 is the protobuf tag of field 2 and 0x0a that of field 1, both length-delimited, so the
  // CIDR comes before the country code. A single length byte is enough as long as the size stays
  // below 128. The literal is split before "cn" because c is a hex digit and would otherwise be
  // taken into the \x02 escape.
  std::string entry = "\x12" + std::string(1, static_cast<char>(cidr.size())) + cidr +
                      "\x0a\x02"
                      "cn";
  std::string file = "\x0a" + std::string(1, static_cast<char>(entry.size())) + entry;
  geotest::WriteFile(home_.Dir() / "GeoIP.dat", file);
  auto memc = memconservative::NewMemConservativeLoader(home_.Dir().string());
  auto got = memc->LoadIPByPath("GeoIP.dat", "cn");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->size(), 1u);
  // The fallback must give the same records, not just the same number of them.
  EXPECT_EQ(*got, *standard::NewStandardLoader(home_.Dir().string())->LoadIPByPath("GeoIP.dat", "cn"))
      << "same records";

  struct Case {
    // Built with explicit lengths, since a plain literal would end at its first zero byte: the
    // first case would shrink from five bytes to one. The long runs of \xff are varints: eight of
    // them and \x7f make 2^63 - 1, while ten and \x01 make eleven bytes, one more than a varint
    // may have.
    std::string data;
    std::string scan_error;
  } cases[] = {
      // An entry claiming length 0 would send the scan back to its own start forever.
      {std::string("\x0a\x00\x0a\x01x", 5), "invalid geodata file"},
      // A length far beyond the file is refused without reserving it.
      {std::string("\x0a\xff\xff\xff\xff\xff\xff\xff\xff\x7f\x0a\x02"
                   "cn",
                   14),
       "failed to read expected length of bytes"},
      {std::string("\x0a\x05\x0a\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 12), "code not found"},
      {std::string("\x0a\x05\x0a\xff\xff\xff\xff\xff\xff\xff\xff\x7fxyz", 15),
       "failed to read expected length of bytes"},
      {std::string("\x0a\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 12),
       "invalid geodata varint length"},
      {std::string("\x0b", 1), "invalid geodata file"},
      {geotest::SampleGeoIP().substr(0, 9), "failed to read expected length of bytes"},
  };
  for (const auto& c : cases) {
    geotest::WriteFile(home_.Dir() / "GeoIP.dat", c.data);
    // Calls the scan directly, because the loader hides the scan's error behind its fallback.
    auto d = memconservative::Decode((home_.Dir() / "GeoIP.dat").string(), "cn");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Text(), c.scan_error);
    // The loader falls back to the whole file, which fails to decode.
    EXPECT_FALSE(memconservative::NewMemConservativeLoader(home_.Dir().string())->LoadIPByPath("GeoIP.dat", "cn"));
  }
}

TEST_F(GeoTest, Settings) {
  // The defaults have to be read before the first setter runs.
  EXPECT_EQ(settings_->LoaderName(), "memconservative");
  EXPECT_EQ(settings_->SiteMatcherName(), "succinct");
  settings_->SetLoader("memc");
  EXPECT_EQ(settings_->LoaderName(), "memconservative");
  settings_->SetLoader("standard");
  EXPECT_EQ(settings_->LoaderName(), "standard");
  settings_->SetSiteMatcher("hybrid");
  EXPECT_EQ(settings_->SiteMatcherName(), "mph");
  // The value is "mph" at this point, so getting "succinct" shows that an unknown name is really
  // stored as the default and not ignored.
  settings_->SetSiteMatcher("");
  EXPECT_EQ(settings_->SiteMatcherName(), "succinct");
  auto l = GetGeoDataLoader("nope", home_.Paths());
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "unable to locate GeoData loader nope");
}

TEST_F(GeoTest, GeoSiteMatcherKeysAndAttributes) {
  geotest::WriteFile(home_.Dir() / "GeoSite.dat", geotest::SampleGeoSite());
  auto cn = geo_.LoadGeoSiteMatcher("cn");
  ASSERT_TRUE(cn) << cn.error().Text();
  EXPECT_EQ((*cn)->Count(), 4);
  EXPECT_TRUE((*cn)->ApplyDomain("a.sample.test"));
  EXPECT_TRUE((*cn)->ApplyDomain("re12.test"));
  // Negation turns the answer round but leaves the count alone: it is still that of the four
  // entries inside.
  auto not_cn = geo_.LoadGeoSiteMatcher("!cn");
  ASSERT_TRUE(not_cn);
  EXPECT_FALSE((*not_cn)->ApplyDomain("a.sample.test"));
  EXPECT_EQ((*not_cn)->Count(), 4);
  EXPECT_EQ(*geo_.LoadGeoSiteMatcher("CN"), *cn);  // one cached matcher per key

  // "CN@Ads" is lowered and split into the list "cn" and the attribute "ads", which keeps two of
  // the four domains. full.test is in the list but lacks the attribute.
  auto ads = geo_.LoadGeoSiteMatcher("CN@Ads");
  ASSERT_TRUE(ads);
  EXPECT_EQ(*geo_.LoadGeoSiteMatcher("cn@ads"), *ads);
  EXPECT_EQ((*ads)->Count(), 2);
  EXPECT_TRUE((*ads)->ApplyDomain("sample.test"));
  EXPECT_FALSE((*ads)->ApplyDomain("full.test"));
  // The second "cn" is an attribute here, not a list. A domain needs both attributes, which leaves
  // one of the two that have "ads".
  EXPECT_EQ((*geo_.LoadGeoSiteMatcher("cn@ads@cn"))->Count(), 1);
  // The blank piece between the two '@' is dropped, so this has the same key as "cn@ads" and
  // returns the same matcher.
  EXPECT_EQ(*geo_.LoadGeoSiteMatcher("cn@ @ads"), *ads);
  EXPECT_EQ(*geo_.LoadGeoSiteMatcher("cn@"), *cn);
  // A filter that matches nothing succeeds with an empty matcher.
  EXPECT_EQ((*geo_.LoadGeoSiteMatcher("cn@nothing"))->Count(), 0);

  struct Case {
    // The first three codes are refused before any file is read. The last one reaches the default
    // memory-conservative loader, whose text comes back unchanged.
    const char* code;
    const char* err;
  } cases[] = {
      {"", "country code could not be empty"},
      {"!", "country code could not be empty"},
      {"@ads", "empty listname in rule: @ads"},
      {"xx",
       "failed to decode geodata file: GeoSite.dat, base error: list xx not found in GeoSite.dat"},
  };
  for (const auto& c : cases) {
    auto r = geo_.LoadGeoSiteMatcher(c.code);
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

TEST_F(GeoTest, MphSettingAndCacheClearing) {
  geotest::WriteFile(home_.Dir() / "GeoSite.dat", geotest::SampleGeoSite());
  // Must come before the first load, because the kind of matcher is fixed when it is built.
  settings_->SetSiteMatcher("mph");
  auto cn = geo_.LoadGeoSiteMatcher("cn");
  ASSERT_TRUE(cn);
  EXPECT_TRUE((*cn)->ApplyDomain("X.KEYWORD.Y"));  // the MPH group lower-cases names
  // Replace the file: the cached matcher stays until the cache is cleared.
  geotest::WriteFile(
      home_.Dir() / "GeoSite.dat",
      geotest::Encode("GeoSiteList",
                      "entry { country_code: \"cn\" domain { type: Full value: \"new.test\" } }"));
  EXPECT_EQ(*geo_.LoadGeoSiteMatcher("cn"), *cn);
  geo_.ClearGeoSiteCache();
  auto fresh = geo_.LoadGeoSiteMatcher("cn");
  ASSERT_TRUE(fresh);
  // cn still holds the old matcher, so the new one cannot have been given the same address by
  // chance.
  EXPECT_NE(*fresh, *cn);
  EXPECT_TRUE((*fresh)->ApplyDomain("new.test"));
  EXPECT_FALSE((*fresh)->ApplyDomain("sample.test"));
}

TEST_F(GeoTest, ConcurrentLoadsShareOneMatcher) {
  geotest::WriteFile(home_.Dir() / "GeoSite.dat", geotest::SampleGeoSite());
  std::vector<std::thread> ts;
  // Sized up front, so each thread writes only its own slot and no lock is needed.
  std::vector<router::DomainMatcherPtr> got(8);
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      // Odd indexes load "CN" and even ones "!cn", so both forms compete for the one key "cn".
      auto m = geo_.LoadGeoSiteMatcher(i % 2 ? "CN" : "!cn");
      ASSERT_TRUE(m);
      got[i] = *m;
      EXPECT_EQ((*m)->ApplyDomain("sample.test"), i % 2 == 1);
    });
  }
  for (auto& t : ts) t.join();
  // Compares slots 3, 5 and 7 with slot 1. The even slots are left out because each negated load
  // returns a wrapper of its own around the shared matcher.
  for (int i = 3; i < 8; i += 2) EXPECT_EQ(got[i], got[1]);
}

TEST_F(GeoTest, GeoIPMatcher) {
  geotest::WriteFile(home_.Dir() / "GeoIP.dat", geotest::SampleGeoIP());
  auto cn = geo_.LoadGeoIPMatcher("CN");
  ASSERT_TRUE(cn) << cn.error().Text();
  EXPECT_TRUE((*cn)->Match(netip::MustParseAddr("10.1.2.3")));
  EXPECT_EQ((*cn)->Count(), 2);
  auto neg = geo_.LoadGeoIPMatcher("!cn");
  ASSERT_TRUE(neg);
  EXPECT_TRUE((*neg)->Match(netip::MustParseAddr("192.0.2.1")));
  EXPECT_TRUE((*geo_.LoadGeoIPMatcher("v6"))->Match(netip::MustParseAddr("2001:db8::5")));
  // The code is not empty until its '!' is stripped, so the load goes ahead with an empty country.
  // That is why the expected message has two spaces after "code".
  auto empty = geo_.LoadGeoIPMatcher("!");
  ASSERT_FALSE(empty);
  EXPECT_EQ(
      empty.error().Text(),
      "failed to decode geodata file: GeoIP.dat, base error: country code  not found in GeoIP.dat");
  EXPECT_EQ(geo_.LoadGeoIPMatcher("").error().Text(), "country code could not be empty");
}

// Serves bodies by URL and records the requests.
struct FakeHTTP {
  std::map<std::string, DownloadResponse> answers;
  std::vector<std::string> requests;
  // The function keeps a pointer to this object, so the fake must stay alive as long as downloads
  // can happen. In the tests it is a local that goes before the fixture's settings, which make no
  // more calls by then.
  Downloader Fn() {
    return
        [this](const std::string& url, std::chrono::seconds timeout) -> Result<DownloadResponse> {
          // Pins the time limit that DownloadToPath passes on.
          EXPECT_EQ(timeout, std::chrono::seconds(90));
          requests.push_back(url);
          auto it = answers.find(url);
          // An unknown URL behaves like a failed connection, which is a different path from an
          // answer with an error status such as 404.
          if (it == answers.end()) return Fail("dial tcp: connection refused");
          return it->second;
        };
  }
};

TEST_F(GeoTest, InitGeoSiteDownloadsVerifiesAndReplaces) {
  FakeHTTP http;
  http.answers["http://geo/site"] = {200, "OK", geotest::SampleGeoSite()};
  http.answers["http://geo/404"] = {404, "Not Found", "not a geo file"};
  settings_->SetDownloader(http.Fn());

  settings_->SetGeoSiteUrl("http://geo/404");
  auto st = geo_.InitGeoSite();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "can't download GeoSite.dat: 404 Not Found");
  EXPECT_TRUE(geo_.GeoSiteEnable());
  EXPECT_FALSE(fs::exists(home_.Dir() / "GeoSite.dat"));  // an error body is never stored

  settings_->SetGeoSiteUrl("http://geo/site");
  // The failed attempt left the file absent and unverified, so the same object recovers once the
  // URL is right.
  ASSERT_TRUE(geo_.InitGeoSite());
  EXPECT_TRUE(fs::exists(home_.Dir() / "GeoSite.dat"));
  // The mode is set explicitly on the temporary file and survives the rename, so the result does
  // not depend on the umask of the test run.
  EXPECT_EQ(fs::status(home_.Dir() / "GeoSite.dat").permissions() & fs::perms::all,
            fs::perms(0644));
  size_t before = http.requests.size();
  ASSERT_TRUE(geo_.InitGeoSite());  // verified: nothing downloaded again
  EXPECT_EQ(http.requests.size(), before);
  // The temporary files lie in this same directory; none may remain after the rename.
  for (const auto& e : fs::directory_iterator(home_.Dir())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos);
  }
}

TEST_F(GeoTest, InitGeoSiteReplacesFileWithoutCN) {
  FakeHTTP http;
  http.answers["http://geo/site"] = {200, "OK", geotest::SampleGeoSite()};
  settings_->SetDownloader(http.Fn());
  settings_->SetGeoSiteUrl("http://geo/site");
  // This list is readable but has only "us", so the check by the CN entry cannot accept it.
  geotest::WriteFile(home_.Dir() / "geosite.DAT",
                     geotest::Encode("GeoSiteList", "entry { country_code: \"us\" }"));
  ASSERT_TRUE(geo_.InitGeoSite());
  EXPECT_EQ(http.requests.size(), 1u);
  // The "private" list comes from the downloaded sample, which shows that the load reads the new
  // file and not the old one.
  EXPECT_TRUE((*geo_.LoadGeoSiteMatcher("private"))->ApplyDomain("x.lan"));
  EXPECT_FALSE(geo_.Verify("other.dat"));
  EXPECT_EQ(geo_.Verify("other.dat").error().Text(), "not support name");
}

TEST_F(GeoTest, InitGeoSiteWithoutReachableServer) {
  FakeHTTP http;
  settings_->SetDownloader(http.Fn());
  settings_->SetGeoSiteUrl("http://unreachable/");
  auto st = geo_.InitGeoSite();
  ASSERT_FALSE(st);
  // With no answer at all there is no status to report, so the transport's own text follows the
  // prefix.
  EXPECT_EQ(st.error().Text(), "can't download GeoSite.dat: dial tcp: connection refused");
}

TEST_F(GeoTest, InitGeoIPInGeodataMode) {
  FakeHTTP http;
  http.answers["http://geo/ip"] = {200, "OK", geotest::SampleGeoIP()};
  settings_->SetDownloader(http.Fn());
  settings_->SetGeoIpUrl("http://geo/ip");
  // Selects the GeoIP.dat branch of InitGeoIP. Without it the call would look for the MMDB, which
  // this fake does not serve.
  settings_->SetGeodataMode(true);
  ASSERT_TRUE(geo_.InitGeoIP());
  EXPECT_TRUE(geo_.GeoIpEnable());
  EXPECT_TRUE(fs::exists(home_.Dir() / "GeoIP.dat"));
}

}  // namespace
}  // namespace orvane::component::geodata
