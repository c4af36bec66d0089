/*
 * Checks the option parsers and the callback they produce without a network: a lambda stands for
 * the DNS lookup and records the names it is asked for. The REALITY test runs a table of keys and
 * short ids against exact error texts. The ECH test drives parsed settings through ClientHandle to
 * see the list, the version bounds and the looked-up names.
 */
#include "component/tls/client/options.h"

#include <gtest/gtest.h>

namespace orvane::component::tls::client {
namespace {

// 32 bytes 0x00..0x1f in URL-safe Base64 without padding, and in the standard alphabet padded.
const std::string kKeyURL = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
const std::string kKeyStd = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

TEST(RealityOptions, Parse) {
  // An empty want_err means success is expected. want_short then lists the leading bytes, and
  // those left out are zero, so the id "0a" must come out as 0x0a followed by seven zero bytes.
  struct Case {
    std::string key, short_id, want_err;
    std::array<uint8_t, 8> want_short{};
  } cases[] = {
      {kKeyURL, "", "", {}},
      {kKeyURL, "0a", "", {0x0a}},
      {kKeyURL, "0123456789abcdef", "", {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
      {kKeyURL, "0123456789abcdef0", "invalid REALITY short ID"},
      {kKeyURL, "0123456789abcdef01", "invalid REALITY short id"},
      {kKeyURL, "zz", "invalid REALITY short ID"},
      {kKeyStd, "", "invalid REALITY public key"},
      {kKeyURL.substr(0, 40), "", "invalid REALITY public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.short_id);
    auto r = RealityOptions{c.key, c.short_id, true}.Parse();
    if (!c.want_err.empty()) {
      ASSERT_FALSE(r);
      // The text is compared in full, which tells the two length errors apart by letter case: 18
      // digits give "id", 17 give "ID".
      EXPECT_EQ(r.error().Text(), c.want_err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->ShortID, c.want_short);
    EXPECT_EQ((*r)->PublicKey[31], 0x1f);
    EXPECT_TRUE((*r)->SupportX25519MLKEM768);
  }
  // Default options have an empty key, which must give a success that holds no config.
  auto off = RealityOptions{}.Parse();
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->has_value());
}

TEST(ECHOptions, ParseAndClientHandle) {
  std::vector<std::string> asked;
  auto lookup = [&](const context::Context&, const std::string& name) -> Result<Bytes> {
    asked.push_back(name);
    if (name == "missing.test") return Fail(Error::New("no HTTPS record"));
    return Bytes{1, 2, 3};
  };
  // Off whatever else is set.
  auto off = ECHOptions{false, "%%%", ""}.Parse(lookup);
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);
  auto bad = ECHOptions{true, "%%%", ""}.Parse(lookup);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("base64 decode ech config string failed: ", 0), 0u);

  auto make = [](int minv, int maxv, std::string name) {
    Config c;
    auto t = std::make_shared<ca::ClientConfig>();
    t->server_name = std::move(name);
    t->min_version = minv;
    t->max_version = maxv;
    c.tls = t;
    return c;
  };
  auto fixed = ECHOptions{true, "AAEC", ""}.Parse(lookup);  // bytes 00 01 02
  ASSERT_TRUE(fixed && *fixed);
  Config c = make(0x0303, 0x0303, "a.test");
  ASSERT_TRUE((*fixed)->ClientHandle(context::Background(), c));
  EXPECT_EQ(c.ech_config_list, (Bytes{0, 1, 2}));
  EXPECT_EQ(c.tls->min_version, 0x0304);
  EXPECT_EQ(c.tls->max_version, 0x0304);
  // A list fixed in the options must not reach the lookup.
  EXPECT_TRUE(asked.empty());

  auto by_name = ECHOptions{true, "", ""}.Parse(lookup);
  Config unset = make(0, 0, "own.test");
  ASSERT_TRUE((*by_name)->ClientHandle(context::Background(), unset));
  EXPECT_EQ(unset.tls->min_version, 0);
  EXPECT_EQ(unset.tls->max_version, 0);
  auto by_query = ECHOptions{true, "", "missing.test"}.Parse(lookup);
  Config failing = make(0, 0, "own.test");
  auto s = (*by_query)->ClientHandle(context::Background(), failing);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "resolve ECH config error: no HTTPS record");
  // The first name came from the connection, the second from QueryServerName, which took the place
  // of own.test.
  EXPECT_EQ(asked, (std::vector<std::string>{"own.test", "missing.test"}));
}

}  // namespace
}  // namespace orvane::component::tls::client
