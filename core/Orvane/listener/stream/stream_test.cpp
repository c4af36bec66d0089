// The TLS settings of a stream listener record: ECH keys are loaded only beside a certificate,
// and a key text that is neither PEM nor a readable file fails with the loader's text.
#include "listener/stream/stream.h"

#include <gtest/gtest.h>

#include "common/base64/base64.h"
#include "component/ca/ca.h"
#include "component/tls/tls.h"

namespace orvane::listener::stream {
namespace {

// One entry (a 32-byte key, a small configuration) as an "ECH KEYS" block.
std::string EchKeysPem() {
  std::string entry = {0, 32};
  entry += std::string(32, 'k');
  const std::string config("\xfe\x0d\x00\x04" "cfg!", 8);
  entry += std::string{0, static_cast<char>(config.size())} + config;
  return "-----BEGIN ECH KEYS-----\n" + base64::Encode(base64::kStdEncoding, entry) +
         "\n-----END ECH KEYS-----\n";
}

TEST(StreamTLS, EchKeysOnlyWithACertificate) {
  auto pair = component::ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(pair);
  struct Case {
    const char* name;
    bool cert;
    std::string ech_key;
    bool has_tls, has_keys;
    std::string error_prefix;  // empty: no error
  } cases[] = {
      {"certificate and keys", true, EchKeysPem(), true, true, ""},
      {"certificate without keys", true, "", true, false, ""},
      {"keys without a certificate are not read", false, "not a key at all", false, false, ""},
      {"certificate and a key text that is no key", true, "not a key at all", false, false,
       "parse ECH keys failed, maybe format error:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuthServer cfg{.certificate = c.cert ? pair->cert_pem : "",
                   .private_key = c.cert ? pair->key_pem : "",
                   .ech_key = c.ech_key};
    auto t = BuildTLS(cfg, nullptr, clock::System());
    if (!c.error_prefix.empty()) {
      ASSERT_FALSE(t);
      EXPECT_TRUE(t.error().Text().starts_with(c.error_prefix)) << t.error().Text();
      continue;
    }
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(static_cast<bool>(*t), c.has_tls);
    if (!*t) continue;
    EXPECT_EQ(static_cast<bool>((*t)->encrypted_client_hello_keys), c.has_keys);
    if (c.has_keys) {
      EXPECT_EQ((*t)->encrypted_client_hello_keys().size(), 1u);
    }
  }
}

}  // namespace
}  // namespace orvane::listener::stream
