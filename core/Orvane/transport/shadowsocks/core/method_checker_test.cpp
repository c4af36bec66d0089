#include "transport/shadowsocks/core/method_checker.h"

#include <gtest/gtest.h>

#include "common/convert/shadowsocks_methods_fake.h"

namespace orvane::transport::shadowsocks::core {
namespace {

// The converter's tests run against a fake list of methods; the registry must agree with it.
TEST(RegistryMethodChecker, AgreesWithTheConverterFake) {
  RegistryMethodChecker real;
  common::convert::FakeShadowsocksMethods fake;
  const char* methods[] = {"aes-128-gcm",  "AES-256-GCM", "chacha20-ietf-poly1305",
                           "xchacha20-ietf-poly1305", "aes-128-ctr", "rc4-md5", "chacha20",
                           "AEAD_CHACHA20_POLY1305", "none", "dummy", "2022-blake3-aes-128-gcm",
                           "salsa20", "bogus", ""};
  for (const char* m : methods) EXPECT_EQ(real.Accepts(m, "pw"), fake.Accepts(m, "pw")) << m;
  EXPECT_TRUE(real.Accepts("aes-256-gcm", "pw"));
  EXPECT_FALSE(real.Accepts("bogus", "pw"));
}

TEST(RegistryMethodChecker, ConverterReadsPlainAndEncodedCredentials) {
  RegistryMethodChecker real;
  common::convert::ConvertOptions opts;
  opts.shadowsocks = &real;
  // The user info is either "method:password" that the registry accepts as it is, or the Base64
  // of it (the registry refuses the encoded text as a method, so it is decoded).
  auto ok = common::convert::ConvertsV2Ray(
      "ss://YWVzLTEyOC1nY206cHc@127.0.0.1:8388#a\nss://chacha20-ietf-poly1305:pw@127.0.0.1:8389#b\n",
      opts);
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].at("cipher"), boost::json::value("aes-128-gcm"));
  EXPECT_EQ((*ok)[0].at("password"), boost::json::value("pw"));
  EXPECT_EQ((*ok)[1].at("cipher"), boost::json::value("chacha20-ietf-poly1305"));
}

}  // namespace
}  // namespace orvane::transport::shadowsocks::core
