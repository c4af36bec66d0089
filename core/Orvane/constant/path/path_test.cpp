#include "constant/path/path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace orvane::constant::path {
namespace {

namespace fs = std::filesystem;

TEST(PathRulesTest, WindowsLexicalRules) {
  const Rules& w = WindowsRules();
  struct CleanCase {
    std::string_view in, want;
  };
  for (const auto& c : std::vector<CleanCase>{{R"(C:\data\..\x)", R"(C:\x)"},
                                              {"C:/a//b/./c/", R"(C:\a\b\c)"},
                                              {R"(C:\..)", R"(C:\)"},
                                              {"C:", "C:."},
                                              {R"(a\..\..\b)", R"(..\b)"},
                                              {R"(\\host\share\x\..)", R"(\\host\share\)"},
                                              {"x/../c:d", R"(.\c:d)"}}) {
    EXPECT_EQ(w.Clean(c.in), c.want) << c.in;
  }
  EXPECT_TRUE(w.IsAbs(R"(C:\x)"));
  EXPECT_TRUE(w.IsAbs(R"(\\host\share\x)"));
  EXPECT_FALSE(w.IsAbs(R"(\x)"));
  EXPECT_FALSE(w.IsAbs("C:x"));
  EXPECT_EQ(w.Join({R"(C:\data)", R"(rules\a.yaml)"}), R"(C:\data\rules\a.yaml)");
  EXPECT_EQ(w.Join({"C:", "x"}), "C:x");
  EXPECT_EQ(w.Join({R"(a\)", R"(\\b)"}), R"(a\b)");
  EXPECT_EQ(w.Rel(R"(C:\Data)", R"(c:\data\x\y)").value(), R"(x\y)");
  EXPECT_EQ(w.Rel(R"(C:\a\b)", R"(C:\a\c\d)").value(), R"(..\c\d)");
  EXPECT_FALSE(w.Rel(R"(C:\a)", R"(D:\a)"));
  EXPECT_FALSE(w.Rel("a", R"(C:\a)"));
  for (std::string_view local : {".", "a", R"(a\b)", R"(a\..\b)", "com10", "nulx"})
    EXPECT_TRUE(w.IsLocal(local)) << local;
  for (std::string_view bad :
       {"", "..", R"(..\a)", R"(a\..\..)", R"(\a)", "a:b", "NUL", R"(x\nul.txt)", "COM1", "lpt9 "})
    EXPECT_FALSE(w.IsLocal(bad)) << bad;
}

TEST(PathTest, WindowsSafePathTable) {
  Record r(WindowsRules(), R"(C:\data)", false, {});
  struct Case {
    std::string_view path;
    bool safe;
  };
  for (const auto& c : std::vector<Case>{{R"(C:\data\rules\a.yaml)", true},
                                         {R"(rules\a.yaml)", true},
                                         {R"(C:\data)", true},
                                         {R"(C:\Data\x)", true},
                                         {"c:/data/x", true},
                                         {R"(C:\data2\x)", false},
                                         {R"(C:\data\..\x)", false},
                                         {R"(D:\x)", false},
                                         {R"(..\x)", false},
                                         {R"(C:\data\NUL)", false},
                                         {R"(\\host\share\x)", false}}) {
    EXPECT_EQ(r.IsSafePath(c.path), c.safe) << c.path;
  }
  EXPECT_EQ(r.Resolve(R"(rules\..\a.yaml)"), R"(C:\data\a.yaml)");
  EXPECT_EQ(r.Resolve(R"(D:\keep\..\as\is)"), R"(D:\keep\..\as\is)");

  Record extra(WindowsRules(), R"(C:\data)", false, {R"(D:\shared)", "relative"});
  EXPECT_TRUE(extra.IsSafePath(R"(d:\SHARED\cert.pem)"));
  // A relative entry never makes an absolute path safe.
  EXPECT_FALSE(extra.IsSafePath(R"(C:\relative\x)"));
  EXPECT_EQ(extra.ErrNotSafePath(R"(E:\x)").Text(),
            "path is not subpath of home directory or SAFE_PATHS: E:\\x \n allowed paths: "
            "[C:\\data D:\\shared relative]");

  Record app(WindowsRules(), R"(C:\Users\me\AppData\Roaming\app)", false, {});
  EXPECT_EQ(app.Cache(), R"(C:\Users\me\AppData\Roaming\app/cache.db)");
  EXPECT_EQ(app.GetAssetLocation("./ui/../GeoSite.dat"),
            R"(C:\Users\me\AppData\Roaming\app/GeoSite.dat)");
  EXPECT_EQ(app.GetPathByHash("proxies", "https://example.org/sub"),
            R"(C:\Users\me\AppData\Roaming\app\proxies\009ad3f378b51ade447a70cfcab4e5e6)");
}

TEST(PathTest, PosixSafePathTable) {
  Record r(PosixRules(), "/data", false, {"/srv/certs", "relative"});
  struct Case {
    std::string_view path;
    bool safe;
  };
  for (const auto& c : std::vector<Case>{{"/data/rules/a.yaml", true},
                                         {"rules/a.yaml", true},
                                         {"/data", true},
                                         {"/data/./x/", true},
                                         {"/srv/certs/a.pem", true},
                                         {"/Data/x", false},
                                         {"/data2/x", false},
                                         {"/data/../x", false},
                                         {"../x", false},
                                         {"/relative/x", false},
                                         {"/srv/certs/../keys", false}}) {
    EXPECT_EQ(r.IsSafePath(c.path), c.safe) << c.path;
  }
  EXPECT_EQ(r.GetPathByHash("rules", "https://example.org/sub"),
            "/data/rules/009ad3f378b51ade447a70cfcab4e5e6");
  Record skip(PosixRules(), "/data", true, {});
  EXPECT_TRUE(skip.IsSafePath("/etc/shadow"));
}

struct FakeEnv {
  std::map<std::string, std::string> vars;
  std::optional<std::string> home = "/home/me";
  bool default_exists = false;
  Environment Get() const {
    Environment e;
    e.Getenv = [this](const std::string& k) -> std::optional<std::string> {
      auto it = vars.find(k);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    e.UserHomeDir = [this] { return home; };
    e.WorkingDir = [] { return std::string("/work"); };
    e.Exists = [this](const std::string&) { return default_exists; };
    return e;
  }
};

TEST(PathTest, EnvironmentTables) {
  struct BoolCase {
    std::optional<std::string> value;
    bool want;
  };
  for (const auto& c : std::vector<BoolCase>{{std::nullopt, false},
                                             {"true", true},
                                             {"True", true},
                                             {"1", true},
                                             {"t", true},
                                             {"yes", false},
                                             {"on", false},
                                             {"TRUE ", false}}) {
    FakeEnv env;
    if (c.value) env.vars["SKIP_SAFE_PATH_CHECK"] = *c.value;
    EXPECT_EQ(Record::Load(PosixRules(), env.Get()).AllowUnsafePath(), c.want)
        << c.value.value_or("<unset>");
  }

  struct HomeCase {
    std::optional<std::string> home;
    bool default_exists;
    std::optional<std::string> xdg;
    std::string want;
  };
  for (const auto& c :
       std::vector<HomeCase>{{"/home/me", true, "/xdg", "/home/me/.config/orvane"},
                             {"/home/me", false, "/xdg/", "/xdg/orvane"},
                             {"/home/me", false, "", "orvane"},
                             {"/home/me", false, std::nullopt, "/home/me/.config/orvane"},
                             {std::nullopt, true, std::nullopt, "/work/.config/orvane"}}) {
    FakeEnv env;
    env.home = c.home;
    env.default_exists = c.default_exists;
    if (c.xdg) env.vars["XDG_CONFIG_HOME"] = *c.xdg;
    auto r = Record::Load(PosixRules(), env.Get());
    EXPECT_EQ(r.HomeDir(), c.want) << c.xdg.value_or("<unset>");
    EXPECT_EQ(r.Config(), "config.yaml");
  }

  struct ListCase {
    const Rules* rules;
    std::string value;
    std::vector<std::string> want;
  };
  for (const auto& c :
       std::vector<ListCase>{{&WindowsRules(), " ;  C:\\a  ;;C:\\b", {"C:\\a", "C:\\b"}},
                             {&WindowsRules(), "\"C:\\x;y\";C:\\b", {"C:\\x;y", "C:\\b"}},
                             {&PosixRules(), "/a: /b ::", {"/a", "/b"}},
                             {&PosixRules(), "", {}}}) {
    FakeEnv env;
    env.vars["SAFE_PATHS"] = c.value;
    auto r = Record::Load(*c.rules, env.Get());
    auto got = r.SafePaths();
    got.erase(got.begin());  // the home directory
    EXPECT_EQ(got, c.want) << c.value;
  }
}

class GeoFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() /
            ("orvane-path-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }
  void Touch(const std::string& name) { std::ofstream(home_ / name) << "x"; }
  std::string Home(std::string_view name) { return (home_ / name).string(); }
  fs::path home_;
};

TEST_F(GeoFilesTest, LookupsIgnoreCaseAndRememberNames) {
  Record r(PosixRules(), home_.string(), false, {});
  EXPECT_EQ(r.MMDB(), Home("geoip.orvanedb"));
  Touch("geoip.db");
  Touch("Country.mmdb");
  EXPECT_EQ(r.MMDB(), Home("Country.mmdb"));  // upper-case letters order first
  fs::remove(home_ / "Country.mmdb");
  fs::rename(home_ / "geoip.db", home_ / "geoip.DB");
  EXPECT_EQ(r.MMDB(), Home("geoip.DB"));

  fs::create_directory(home_ / "GeoIP.dat");  // directories are skipped
  EXPECT_EQ(r.GeoIP(), Home("GeoIP.dat"));
  fs::remove(home_ / "GeoIP.dat");
  Touch("geoip.DAT");
  EXPECT_EQ(r.GeoIP(), Home("geoip.DAT"));
  EXPECT_EQ(r.GeoIPFileName(), "geoip.DAT");
  fs::remove(home_ / "geoip.DAT");
  EXPECT_EQ(r.GeoIP(), Home("GeoIP.dat"));  // back to the fixed name

  Touch("asn.MMDB");
  EXPECT_EQ(r.ASN(), Home("asn.MMDB"));
  fs::remove(home_ / "asn.MMDB");
  EXPECT_EQ(r.ASN(), Home("asn.MMDB"));  // the remembered name
  EXPECT_EQ(r.GeoSite(), Home("GeoSite.dat"));
  EXPECT_EQ(r.BundleVBX(), Home("BundleVBX.7z"));

  r.SetHomeDir((home_ / "missing").string());
  EXPECT_EQ(r.GeoIP(), "");
  EXPECT_EQ(r.MMDB(), "");
  EXPECT_EQ(r.ASNFileName(), "asn.MMDB");
}

}  // namespace
}  // namespace orvane::constant::path
