#include "app/config/paths.h"

#include <gtest/gtest.h>

#include "app/config/http_policy.h"
#include "app/models/test_util.h"

namespace velora::manager {
namespace {

TEST(PathsTest, ContentDispositionNames) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"attachment", std::nullopt},
      {"attachment; filename=plain.yaml", "plain.yaml"},
      {R"(attachment; filename="quoted; \"name\".yaml")", R"(quoted; "name".yaml)"},
      {"attachment; filename=\"fallback.yaml\"; filename*=UTF-8''%E6%B5%8B%20x.yaml",
       "\xE6\xB5\x8B x.yaml"},
      {"attachment; FILENAME*=utf-8''a%2", "a%2"},
      {"attachment; filename*=no-separator; filename=b.yaml", "b.yaml"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getFileNameForDisposition(c.header), c.name) << c.header.value_or("<none>");
  }
}

TEST(PathsTest, LoggedAddressesCarryNoCredentialsOrTokens) {
  struct Case {
    const char* uri;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"https://user:secret@sub.invalid:8443/api/v1/client?token=abc#frag",
       "https://sub.invalid:8443/api/v1/client"},
      {"http://sub.invalid/s?token=abc", "http://sub.invalid/s"},
      {"https://[::1]/x", "https://[::1]/x"},
      {"not an address", "<unparsable address>"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactUri(c.uri), c.logged);

  testing::LogCapture logs;
  HttpPolicyState running{true, false, 7890, {}};
  findProxyForState(running, "https://me:pw@sub.invalid/s?token=secret-token");
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0], "[APP] find https://sub.invalid/s proxy: true");
}

TEST(PathsTest, ProxyDecisions) {
  struct Case {
    const char* name;
    HttpPolicyState state;
    const char* uri;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"loopback address always direct", {true, false, 7890, {}}, "http://127.0.0.1:9/x", "DIRECT"},
      {"localhost goes through the proxy",
       {true, false, 7890, {}},
       "http://localhost/x",
       "PROXY localhost:7890"},
      {"stopped", {false, false, 7890, {}}, "https://a.invalid/", "DIRECT"},
      {"paused on this network", {true, true, 7890, {}}, "https://a.invalid/", "DIRECT"},
      {"credentials before the at sign",
       {true, false, 1234, {"u:p"}},
       "https://a.invalid/",
       "PROXY u:p@localhost:1234"},
  };
  for (const auto& c : cases) EXPECT_EQ(findProxyForState(c.state, c.uri), c.want) << c.name;
}

TEST(PathsTest, UntrustedCertificatesPassOnlyWithCheckingOff) {
  testing::LogCapture logs;
  EXPECT_FALSE(allowBadCertificate(true, "CN=Test", "a.invalid", 443));
  EXPECT_TRUE(allowBadCertificate(false, "CN=Test", "a.invalid", 443));
  ASSERT_EQ(logs.lines().size(), 2u);
  EXPECT_EQ(logs.lines()[0],
            "[APP] untrusted certificate for a.invalid:443 issued by CN=Test, check: true");
}

TEST(PathsTest, AppPathLayout) {
  AppPath p{"/home/v", "/tmp", "", "/opt/v"};
  EXPECT_EQ(p.getProfilePath("12"), "/home/v/profiles/12.yaml");
  EXPECT_EQ(p.getProviderDirPath(12, "rules"), "/home/v/profiles/providers/12/rules");
  EXPECT_EQ(p.configFilePath(), "/home/v/config.yaml");
  EXPECT_EQ(p.downloadDirPath(), "/home/v");
  EXPECT_EQ(p.tempFilePath().rfind("/tmp/temp", 0), 0u);
  EXPECT_NE(p.tempFilePath(), p.tempFilePath());
}

}  // namespace
}  // namespace velora::manager
