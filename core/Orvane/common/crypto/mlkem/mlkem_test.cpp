#include "common/crypto/mlkem/mlkem.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

namespace orvane::crypto::mlkem {
namespace {

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

std::string Sha3(std::span<const uint8_t> b) {
  uint8_t out[32];
  unsigned n = 0;
  EVP_Digest(b.data(), b.size(), out, &n, EVP_sha3_256(), nullptr);
  return Hex({out, 32});
}

// Known answers produced once by an independent FIPS 203 implementation for seeds
// d||z[i] = 7i + base and messages m[i] = 13i + base + 1 (bytes mod 256): the SHA3-256 of the
// keys and the ciphertext, the shared key, and the implicit-rejection key for the ciphertext
// with bit 0 of byte 5 flipped.
struct Kat {
  int base;
  const char* ek;
  const char* dk;
  const char* ct;
  const char* ss;
  const char* rej;
};
const Kat kKats[] = {
    {0, "c20a94139c40880de737b8710609763f24bd5680d9991428e5f216ec9eabab36",
     "35866bf2ba9833e2f1df1cb6f3ce4793498324b370f9a0b357aa0a778614c999",
     "5fc4feea45cd9be7e4e18b7c5ef81a054c5337417b8f460f7190d9771b67476d",
     "1a13855e73228f41321624e952f0ad63486a7e04f6ad8c4aa0859fd8152d7a39",
     "cf33dcd6b4249db2464303f0460d4ce6c30dff15ecef2edc71ae92e8b0a0e5c7"},
    {100, "d21fed8eddf31af8611d67261204f50f3b253393cf541e12011f9801c9f775dc",
     "c4b0746893283ec914d4f559f6027664d40a62fe261da959994f70cf87ec0649",
     "c12a0007afeee18028587713e7176d87c4801c13fcc78e5017193250243128db",
     "cdf8e11af9931f2fb2c278a6433c0b840e6efab4c4f92429252b4e7e050c8811",
     "d2d96b2e9dfc81fd6d0a2b73aac0c72740aa7883132f168ce7fa252ab8ef7994"},
    {200, "f22a1511063c1201966c7f993fbe737ca0a1939aef716b3088239cc82f8b2981",
     "3805a6ea76f43676800687992bacba6f9794ac3894aa64648e98ba564600c91c",
     "bf74b855dccbc0842b7f88f4d72411f6bfff3d88c2510effd11f77be417dd5bf",
     "71ae02491fa7676ffcbeb1ce4b9596e134f4a305de48254b6563ffe0ddd83779",
     "cf6de0cd47895b1651244dfbd21d043e8f45be39f3dea61a3349f10fa1df60b4"},
};

TEST(MlkemTest, KnownAnswers) {
  for (const auto& k : kKats) {
    std::vector<uint8_t> seed(64), m(32);
    for (int i = 0; i < 64; ++i) seed[i] = static_cast<uint8_t>(i * 7 + k.base);
    for (int i = 0; i < 32; ++i) m[i] = static_cast<uint8_t>(i * 13 + k.base + 1);
    auto kp = KeyFromSeed(seed);
    ASSERT_TRUE(kp);
    EXPECT_EQ(Sha3(kp->encapsulation_key), k.ek) << k.base;
    EXPECT_EQ(Sha3(kp->decapsulation_key), k.dk) << k.base;
    auto enc = EncapsulateDeterministic(kp->encapsulation_key, m);
    ASSERT_TRUE(enc);
    EXPECT_EQ(Sha3(enc->ciphertext), k.ct) << k.base;
    EXPECT_EQ(Hex(enc->shared_key), k.ss) << k.base;
    auto dec = Decapsulate(kp->decapsulation_key, enc->ciphertext);
    ASSERT_TRUE(dec);
    EXPECT_EQ(Hex(*dec), k.ss) << k.base;
    auto bad = enc->ciphertext;
    bad[5] ^= 1;
    auto rej = Decapsulate(kp->decapsulation_key, bad);
    ASSERT_TRUE(rej);
    EXPECT_EQ(Hex(*rej), k.rej) << k.base;
  }
}

TEST(MlkemTest, RandomRoundTripsAndInputChecks) {
  for (int i = 0; i < 5; ++i) {
    auto kp = GenerateKey();
    ASSERT_TRUE(kp);
    auto enc = Encapsulate(kp->first.encapsulation_key);
    ASSERT_TRUE(enc);
    auto dec = Decapsulate(kp->first.decapsulation_key, enc->ciphertext);
    ASSERT_TRUE(dec);
    EXPECT_EQ(*dec, enc->shared_key);
  }
  auto kp = KeyFromSeed(std::vector<uint8_t>(64, 1));
  auto ek = kp->encapsulation_key;
  ek[0] = 0xff;
  ek[1] |= 0x0f;  // first coefficient 4095 >= q
  EXPECT_EQ(Encapsulate(ek).error().Text(), "mlkem: invalid encapsulation key");
  EXPECT_FALSE(Encapsulate(std::vector<uint8_t>(100)));
  auto dk = kp->decapsulation_key;
  dk[1200] ^= 1;  // inside the embedded encapsulation key: hash no longer matches
  EXPECT_EQ(Decapsulate(dk, std::vector<uint8_t>(kCiphertextSize)).error().Text(),
            "mlkem: invalid decapsulation key");
  EXPECT_EQ(Decapsulate(kp->decapsulation_key, std::vector<uint8_t>(10)).error().Text(),
            "mlkem: invalid ciphertext length");
  EXPECT_FALSE(KeyFromSeed(std::vector<uint8_t>(63)));
}

}  // namespace
}  // namespace orvane::crypto::mlkem
