#include "transport/shadowsocks/shadowstream/codec.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvane::transport::shadowsocks::shadowstream {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Key(size_t n) {
  Bytes k(n);
  for (size_t i = 0; i < n; ++i) k[i] = static_cast<uint8_t>(i + 1);
  return k;
}

struct Case {
  const char* name;
  Result<CipherPtr> cipher;
  size_t iv;
};

std::vector<Case> Cases() {
  return {
      {"chacha20", ChaCha20(Key(32)), 8},    {"chacha20-ietf", Chacha20IETF(Key(32)), 12},
      {"xchacha20", Xchacha20(Key(32)), 24}, {"aes-128-ctr", AESCTR(Key(16)), 16},
      {"aes-256-ctr", AESCTR(Key(32)), 16},  {"aes-192-cfb", AESCFB(Key(24)), 16},
      {"rc4-md5", RC4MD5(Key(16)), 16},      {"rc4-md5 odd key", RC4MD5(Key(5)), 16},
  };
}

TEST(ShadowStream, PiecewiseStreamEqualsWholeAndDecrypts) {
  Bytes plain(116);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 13);
  for (auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.cipher);
    EXPECT_EQ((*c.cipher)->IVSize(), c.iv);
    StreamEncoder enc(*c.cipher);
    auto iv = enc.ObtainIV();
    ASSERT_TRUE(iv);
    Bytes iv_copy(iv->begin(), iv->end());
    ASSERT_TRUE(enc.Start());
    // Start keeps the IV drawn before.
    EXPECT_EQ(Bytes(enc.ObtainIV()->begin(), enc.ObtainIV()->end()), iv_copy);
    Bytes pieces = plain;
    size_t off = 0;
    for (size_t n : {1, 15, 100}) {
      enc.Encrypt(pieces.data() + off, pieces.data() + off, n);
      off += n;
    }
    auto whole_stream = (*c.cipher)->Encrypter(iv_copy);
    ASSERT_TRUE(whole_stream);
    Bytes whole = plain;
    (*whole_stream)->XorKeyStream(whole.data(), whole.data(), whole.size());
    EXPECT_EQ(pieces, whole);
    EXPECT_NE(pieces, plain);
    StreamDecoder dec(*c.cipher);
    ASSERT_TRUE(dec.Start(iv_copy));
    dec.Decrypt(pieces.data(), pieces.data(), pieces.size());
    EXPECT_EQ(pieces, plain);
  }
}

TEST(ShadowStream, DatagramPackUnpack) {
  for (auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    const Cipher& cipher = **c.cipher;
    Bytes buf(65536), payload(300, 0x77);
    auto pkt = Pack(buf, payload, cipher);
    ASSERT_TRUE(pkt);
    ASSERT_EQ(pkt->size(), c.iv + payload.size());
    Bytes dgram(pkt->begin(), pkt->end());
    auto out = UnpackInplace(dgram, cipher);
    ASSERT_TRUE(out);
    EXPECT_EQ(Bytes(out->begin(), out->end()), payload);
    EXPECT_EQ(out->data(), dgram.data() + c.iv);
    // Exactly an IV: empty payload; one byte less: "short packet".
    Bytes just_iv(c.iv, 1), less(c.iv - 1, 1);
    auto empty = UnpackInplace(just_iv, cipher);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    auto e = UnpackInplace(less, cipher);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Text(), "short packet");
    Bytes small(c.iv + payload.size() - 1);
    auto s = Pack(small, payload, cipher);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "short buffer");
  }
}

TEST(ShadowStream, KeyErrors) {
  for (auto make : {ChaCha20, Chacha20IETF, Xchacha20}) {
    auto r = make(Key(31));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "key size error: need 32 bytes");
  }
  auto r = AESCFB(Key(17));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "crypto/aes: invalid key size 17");
  EXPECT_FALSE(AESCTR(Key(0)));
}

}  // namespace
}  // namespace orvane::transport::shadowsocks::shadowstream
