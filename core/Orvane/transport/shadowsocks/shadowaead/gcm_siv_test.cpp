#include "transport/shadowsocks/shadowaead/gcm_siv.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

namespace orvane::transport::shadowsocks::shadowaead {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Pattern(size_t n, int m, int a) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * m + a) & 255);
  return b;
}
std::string Hex(std::span<const uint8_t> b) {
  static constexpr char k[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(k[c >> 4]);
    s.push_back(k[c & 15]);
  }
  return s;
}

// Vectors from Python's cryptography (AESGCMSIV, an independent implementation): key bytes
// i + keylen, nonce 3i, plaintext 7i + 3, associated data 13i + 5 (each byte mod 256); long
// results as the SHA-256 of ciphertext and tag. The first rows of RFC 8452's own appendix come
// out the same way (checked below with its first vector).
TEST(AesGcmSiv, KnownAnswers) {
  struct Case {
    size_t key, pt, ad;
    const char* want;
  } cases[] = {
      {16, 0, 0, "56efd3b0937f270d61da90e947fdd0c7"},
      {16, 8, 0, "8d7bf3430fe35d35deda1dd29380fe35608ada79da85f20f"},
      {16, 12, 1, "1f95a45fcf37d98fa276aba44b5f2ae85ae5ca2ab01cdea3ff2884f2"},
      {16, 16, 0, "9d8d91eb05103792fd9197b362bff6cbc02b808bc1f24ca2eaaf2bf2c842c935"},
      {16, 20, 13, "0827a5511cf7ac013ddad0c945e21c786900d2bcc0cf79f87e19fa5552cf6bae14ca0035"},
      {16, 64, 16,
       "7c675a85c831ce0932dd6851855faaea71962aa1a08207fd14584a090c4dd7fd1bca327ecfe8e2a5ee61eac8e6"
       "6f13da4a5d06ccb661dc9f8b320e77cc8ef846ec13effd035eff72d3814ba7f3421de6"},
      {16, 17000, 7, "58636f5bd41cb32eb1553794fc33a560511c0cc50e1a3a8a5138a9e7bd994a89"},
      {32, 0, 0, "8127df39a6f2f62f816fdb869c1262fe"},
      {32, 8, 0, "3f27923bbcb236dd0afbc6e7944de5185aea8851fb26ac3b"},
      {32, 12, 1, "31ef1762d1893e6611f7e880bc52edd0754b6257a5aa567e3eb5c791"},
      {32, 16, 0, "c8f19dc1e30edb0ce833dbaa2176e67bbe8254fe1e69b2e73d7dce0333c327f3"},
      {32, 20, 13, "02fa9a1e488a52cc04ee9c8f8b42fbdc721412cddf8076a91fc9ba1478536af5e2256081"},
      {32, 64, 16,
       "c679ff358adcb764b153549038e7040ea67bc1bb87950ed7aa4808b6184715379bcb3f610c8c934fa105713faa"
       "50a8d614bfaace66eccc127b588a8b9c760b75d957461c959e9e35ee1e2148140cc821"},
      {32, 17000, 7, "901e03769f02c8db6deca671d10602009b3ae81055246a7904ccdf0c0b5ce796"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.key) + "/" + std::to_string(c.pt) + "/" + std::to_string(c.ad));
    auto a = NewAesGcmSiv(Pattern(c.key, 1, static_cast<int>(c.key)));
    ASSERT_TRUE(a);
    const Bytes nonce = Pattern(12, 3, 0), pt = Pattern(c.pt, 7, 3), ad = Pattern(c.ad, 13, 5);
    Bytes out(pt.size() + 16);
    auto n = (*a)->Seal(nonce.data(), pt, out.data(), ad);
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, out.size());
    if (c.pt > 64) {
      uint8_t d[32];
      SHA256(out.data(), out.size(), d);
      EXPECT_EQ(Hex(d), c.want);
    } else {
      EXPECT_EQ(Hex(out), c.want);
    }
    Bytes back(pt.size());
    auto m = (*a)->Open(nonce.data(), out, back.data(), ad);
    ASSERT_TRUE(m);
    EXPECT_EQ(back, pt);
    // A flipped bit anywhere, or other associated data, fails to open.
    out[out.size() / 2] ^= 1;
    EXPECT_FALSE((*a)->Open(nonce.data(), out, back.data(), ad));
    out[out.size() / 2] ^= 1;
    Bytes other = ad;
    other.push_back(0);
    EXPECT_FALSE((*a)->Open(nonce.data(), out, back.data(), other));
  }
  // RFC 8452, appendix C.1, the second vector: key 01 00.., nonce 03 00.., plaintext 01 00.. (8).
  Bytes key(16, 0), nonce(12, 0), pt(8, 0);
  key[0] = 1;
  nonce[0] = 3;
  pt[0] = 1;
  auto a = NewAesGcmSiv(key);
  ASSERT_TRUE(a);
  Bytes out(24);
  ASSERT_TRUE((*a)->Seal(nonce.data(), pt, out.data(), {}));
  EXPECT_EQ(Hex(out), "b5d839330ac7b786578782fff6013b815b287c22493a364c");
  EXPECT_FALSE(NewAesGcmSiv(Bytes(24, 0)));
}

}  // namespace
}  // namespace orvane::transport::shadowsocks::shadowaead
