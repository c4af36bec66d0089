#include "adapter/outbound/stack/tlsopts.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "common/net/net_testing.h"

namespace orvane::adapter::outbound {
namespace {

namespace json = boost::json;

const char kKey[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";  // bytes 0..31, URL-safe, raw

template <class T>
T Decode(const std::string& text) {
  T t;
  auto s = structure::NewTagDecoder("proxy").Decode(json::parse(text).as_object(), &t);
  EXPECT_TRUE(s) << text << ": " << (s ? "" : s.error().Text());
  return t;
}

// Every section's parse error, by the section's text.
TEST(TLSRecords, ErrorTexts) {
  struct Case {
    std::string kind, text, want;
  };
  std::string key = kKey;
  std::vector<Case> cases = {
      {"ech", R"({"enable":true,"config":"%%%"})",
       "base64 decode ech config string failed: illegal base64 data at input byte 0"},
      {"reality", R"({"public-key":"AAEC"})", "invalid REALITY public key"},
      {"reality", R"({"public-key":")" + key + R"(="})", "invalid REALITY public key"},
      {"reality", R"({"public-key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="})",
       "invalid REALITY public key"},
      {"reality", R"({"public-key":")" + key + R"(","short-id":"0123456789abcdef01"})",
       "invalid REALITY short id"},
      {"reality", R"({"public-key":")" + key + R"(","short-id":"0123456789abcdef0"})",
       "invalid REALITY short ID"},
      {"reality", R"({"public-key":")" + key + R"(","short-id":"0g"})", "invalid REALITY short ID"},
      {"shadowtls", R"({"version":4})", "shadow-tls: unknown protocol version: 4"},
      {"shadowtls", R"({"version":-1,"password":"p"})", "shadow-tls: unknown protocol version: -1"},
      {"jls", R"({"username":"u","password":""})", "jls: password is required"},
      {"jls", R"({"username":"","password":"p"})", "jls: username is required"},
  };
  for (const auto& c : cases) {
    Error err;
    if (c.kind == "ech") {
      auto r = Decode<ECHOptions>(c.text).Parse(nullptr);
      if (!r) err = r.error();
    } else if (c.kind == "reality") {
      auto r = Decode<RealityOptions>(c.text).Parse();
      if (!r) err = r.error();
    } else if (c.kind == "shadowtls") {
      auto r = Decode<ShadowTLSOptions>(c.text).Parse();
      if (!r) err = r.error();
    } else {
      auto r = Decode<JLSOptions>(c.text).Parse();
      if (!r) err = r.error();
    }
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Text(), c.want) << c.text;
  }
}

TEST(TLSRecords, EmptySectionsAreOff) {
  EXPECT_EQ(*ECHOptions{}.Parse(nullptr), nullptr);
  // Not enabled: a broken list is never looked at.
  EXPECT_EQ(*Decode<ECHOptions>(R"({"enable":false,"config":"%%%"})").Parse(nullptr), nullptr);
  EXPECT_EQ(*RealityOptions{}.Parse(), nullptr);
  EXPECT_FALSE(ShadowTLSOptions{}.Parse()->has_value());
  EXPECT_FALSE(RestlsOptions{}.Parse("sni", "chrome", nullptr, nullptr, nullptr)->has_value());
  EXPECT_FALSE(JLSOptions{}.Parse()->has_value());
}

TEST(TLSRecords, Reality) {
  auto r = Decode<RealityOptions>(std::string(R"({"public_key":")") + kKey +
                                  R"(","short_id":"0a","support-x25519mlkem768":true})")
               .Parse();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->public_key[31], 31);
  EXPECT_EQ((*r)->short_id, (std::array<uint8_t, 8>{0x0a, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE((*r)->support_x25519mlkem768);
  auto full = Decode<RealityOptions>(std::string(R"({"public-key":")") + kKey +
                                     R"(","short-id":"0123456789ABCDEF"})")
                  .Parse();
  ASSERT_TRUE(full);
  EXPECT_EQ((*full)->short_id,
            (std::array<uint8_t, 8>{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}));
  auto none = Decode<RealityOptions>(std::string(R"({"public-key":")") + kKey + "\"}").Parse();
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->short_id, (std::array<uint8_t, 8>{}));
}

TEST(TLSRecords, ShadowTLSRestlsJLS) {
  auto v3 = Decode<ShadowTLSOptions>(R"({"version":3})").Parse();
  ASSERT_TRUE(v3 && v3->has_value());
  EXPECT_EQ((*v3)->version, 3);
  EXPECT_EQ((*v3)->password, "");
  auto pw = Decode<ShadowTLSOptions>(R"({"password":"secret"})").Parse();
  ASSERT_TRUE(pw && pw->has_value());
  EXPECT_EQ((*pw)->version, 2);

  component::tls::client::Fingerprints browser_words([] { return uint64_t{1}; });
  auto restls = Decode<RestlsOptions>(R"({"version_hint":"tls13"})")
                    .Parse("sni.test", "chrome", &browser_words,
                           std::make_shared<component::ca::CertPool>(), clock::System());
  ASSERT_TRUE(restls && restls->has_value());
  EXPECT_EQ((*restls)->server_name, "sni.test");
  EXPECT_EQ((*restls)->version_hint, "tls13");
  EXPECT_EQ((*restls)->fingerprint, "chrome");

  auto jls = Decode<JLSOptions>(R"({"username":"u","password":"p"})").Parse();
  ASSERT_TRUE(jls && jls->has_value());
  EXPECT_EQ((*jls)->username, "u");
}

TEST(TLSRecords, ECHListGivenOrLookedUpPerConnection) {
  std::vector<std::string> asked;
  ECHResolver lookup = [&](const context::Context&,
                           const std::string& name) -> Task<Result<std::vector<uint8_t>>> {
    asked.push_back(name);
    co_return std::vector<uint8_t>{9};
  };
  auto given = Decode<ECHOptions>(R"({"enable":true,"config":"AQID"})").Parse(lookup);
  auto by_name =
      Decode<ECHOptions>(R"({"enable":true,"query-server-name":"ech.test"})").Parse(lookup);
  auto own = Decode<ECHOptions>(R"({"enable":true})").Parse(lookup);
  ASSERT_TRUE(given && *given && by_name && *by_name && own && *own);
  net::nettest::RunCo([&]() -> Task<void> {
    auto a = co_await (*given)->ClientConfig(context::Background(), "srv.test");
    EXPECT_EQ(*a, (std::vector<uint8_t>{1, 2, 3}));
    (void)co_await (*by_name)->ClientConfig(context::Background(), "srv.test");
    (void)co_await (*own)->ClientConfig(context::Background(), "srv.test");
    (void)co_await (*own)->ClientConfig(context::Background(), "other.test");
  });
  EXPECT_EQ(asked, (std::vector<std::string>{"ech.test", "srv.test", "other.test"}));
}

}  // namespace
}  // namespace orvane::adapter::outbound
