/*
 * Checks the LEA block cipher and the generic GCM separately, then the two together. LEA is
 * compared with fixed vectors and with Crypto++, GCM is run over AES so that OpenSSL can serve as
 * the reference, and LEA-GCM is compared with Crypto++ again. Inputs come from a fixed arithmetic
 * pattern, so a failure repeats exactly. The last test also opens what it sealed and expects
 * changed or shortened input to be refused.
 */
#include <cryptopp/gcm.h>
#include <cryptopp/lea.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "transport/shadowsocks/shadowaead/ghash.h"
#include "transport/shadowsocks/shadowaead/lea.h"

namespace orvane::transport::shadowsocks::shadowaead {
namespace {

using Bytes = std::vector<uint8_t>;

// Byte i is i * m + a modulo 256: m = 7 and a = 3 give 3, 10, 17 and so on.
Bytes Pattern(size_t n, int m, int a) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * m + a) & 255);
  return b;
}
// Comparing hex strings rather than byte vectors makes a mismatch readable in the test output.
std::string Hex(std::span<const uint8_t> b) {
  static constexpr char k[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(k[c >> 4]);
    s.push_back(k[c & 15]);
  }
  return s;
}
Bytes Unhex(std::string_view h) {
  Bytes b;
  // Takes two digits at a time; a single digit left at the end is dropped.
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return b;
}

// The message lengths of the tables: empty, below, at and across block and batch edges.
constexpr size_t kLengths[] = {0, 1, 15, 16, 17, 31, 32, 33, 255, 256, 257, 1000, 4097};

// The key-schedule and round checks of the standard's own examples (one per key size).
TEST(Lea, PublishedBlockVectors) {
  struct Case {
    const char *key, *pt, *ct;
  } cases[] = {
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0", "101112131415161718191a1b1c1d1e1f",
       "9fc84e3528c6c6185532c7a704648bfd"},
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0f0e1d2c3b4a59687", "202122232425262728292a2b2c2d2e2f",
       "6fb95e325aad1b878cdcf5357674c6f2"},
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0f0e1d2c3b4a5968778695a4b3c2d1e0f",
       "303132333435363738393a3b3c3d3e3f", "d651aff647b189c13a8900ca27f9e197"},
  };
  for (const auto& c : cases) {
    auto l = Lea::New(Unhex(c.key));
    ASSERT_TRUE(l);
    // A single block reaches just the one-block path; the wider ones are covered by the next test.
    Bytes out(16);
    (*l)->Encrypt(Unhex(c.pt).data(), out.data(), 1);
    EXPECT_EQ(Hex(out), c.ct) << c.key;
  }
  // 20 bytes is a whole number of words, yet not a LEA key size.
  EXPECT_FALSE(Lea::New(Bytes(20)));
}

// The block cipher against Crypto++'s LEA (an independent implementation) for many keys; fifteen
// blocks at once take the eight-lane (where the processor has AVX2), four-lane and one-block
// paths.
TEST(Lea, BlocksMatchCryptopp) {
  for (size_t klen : {16, 24, 32}) {
    for (int seed = 0; seed < 20; ++seed) {
      // The seed changes both the step and the start of the key, and 240 bytes are the fifteen
      // blocks.
      const Bytes key = Pattern(klen, 7 + seed, seed * 31), pt = Pattern(240, 13, seed);
      auto l = Lea::New(key);
      ASSERT_TRUE(l);
      Bytes ours(240), theirs(240);
      (*l)->Encrypt(pt.data(), ours.data(), 15);
      CryptoPP::LEA::Encryption ref(key.data(), key.size());
      // The reference goes block by block, so blocks swapped between vector lanes would show up as
      // a difference.
      for (int b = 0; b < 15; ++b) ref.ProcessBlock(pt.data() + 16 * b, theirs.data() + 16 * b);
      ASSERT_EQ(Hex(ours), Hex(theirs)) << klen << "/" << seed;
    }
  }
}

// AES through the generic GCM, both GHASH paths, against OpenSSL's own AES-GCM.
class AesBlock final : public BlockCipher {
 public:
  // ECB encrypts each block on its own, which is the bare block cipher that GCM needs. Any key
  // that is not 16 bytes long is taken as an AES-256 key.
  explicit AesBlock(const Bytes& key) : ctx_(EVP_CIPHER_CTX_new()) {
    const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
    EVP_EncryptInit_ex(ctx_, c, nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx_, 0);
  }
  ~AesBlock() override { EVP_CIPHER_CTX_free(ctx_); }
  void Encrypt(const uint8_t* in, uint8_t* out, size_t n) const override {
    int len = 0;
    // Input is always whole blocks, so the context holds no bytes back and can be reused from call
    // to call. The length written to len is not needed.
    EVP_EncryptUpdate(ctx_, out, &len, in, static_cast<int>(16 * n));
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

TEST(Gcm, GenericConstructionMatchesOpensslAesGcm) {
  // Just a note, not a skip: the comparison with OpenSSL still counts on such a machine.
  if (!Ghash::HaveClmul()) std::cout << "no carry-less multiply here: the portable path twice\n";
  for (size_t klen : {16, 32}) {
    const Bytes key = Pattern(klen, 3, 1), nonce = Pattern(12, 5, 2);
    auto ref = crypto::aead::NewAesGcm(key);
    ASSERT_TRUE(ref);
    for (bool clmul : {true, false}) {
      // NewGcm takes ownership of the cipher, so each pass builds a new one.
      auto ours = NewGcm(std::make_unique<AesBlock>(key), clmul);
      for (size_t n : kLengths) {
        // No associated data, a partial block, exactly one block, and two blocks and a half.
        for (size_t adn : {0, 5, 16, 40}) {
          SCOPED_TRACE(std::to_string(klen) + " clmul=" + std::to_string(clmul) + " n=" +
                       std::to_string(n) + " ad=" + std::to_string(adn));
          const Bytes pt = Pattern(n, 11, 7), ad = Pattern(adn, 17, 9);
          // Room for the ciphertext followed by the 16-byte tag.
          Bytes a(n + 16), b(n + 16);
          ASSERT_TRUE(ours->Seal(nonce.data(), pt, a.data(), ad));
          ASSERT_TRUE((*ref)->Seal(nonce.data(), pt, b.data(), ad));
          ASSERT_EQ(Hex(a), Hex(b));
        }
      }
    }
  }
}

// LEA-GCM against Crypto++'s GCM<LEA>, then opened back, and every tamper refused.
TEST(LeaGcm, MatchesCryptoppAndRefusesTampering) {
  for (size_t klen : {16, 24, 32}) {
    const Bytes key = Pattern(klen, 9, static_cast<int>(klen)), nonce = Pattern(12, 3, 1);
    auto a = NewLeaGcm(key);
    ASSERT_TRUE(a);
    CryptoPP::GCM<CryptoPP::LEA>::Encryption ref;
    ref.SetKeyWithIV(key.data(), key.size(), nonce.data(), nonce.size());
    for (size_t n : kLengths) {
      for (size_t adn : {0, 13}) {
        SCOPED_TRACE(std::to_string(klen) + " n=" + std::to_string(n) + " ad=" + std::to_string(adn));
        const Bytes pt = Pattern(n, 7, 3), ad = Pattern(adn, 13, 5);
        Bytes ours(n + 16), theirs(n + 16);
        auto s = (*a)->Seal(nonce.data(), pt, ours.data(), ad);
        ASSERT_TRUE(s);
        ASSERT_EQ(*s, n + 16);
        // Crypto++ writes the tag through a pointer of its own; aiming it at theirs + n gives the
        // same layout as Seal.
        ref.EncryptAndAuthenticate(theirs.data(), theirs.data() + n, 16, nonce.data(), 12,
                                   ad.data(), ad.size(), pt.data(), pt.size());
        ASSERT_EQ(Hex(ours), Hex(theirs));
        Bytes back(n);
        auto o = (*a)->Open(nonce.data(), ours, back.data(), ad);
        ASSERT_TRUE(o);
        EXPECT_EQ(back, pt);
        // The first and middle ciphertext bytes, then the first and last tag bytes. With n = 0
        // there is no ciphertext, and the positions 0, 0, 0 and 15 all fall in the tag.
        for (size_t at : {size_t{0}, n / 2, n, n + 15}) {
          ours[at] ^= 0x20;
          EXPECT_FALSE((*a)->Open(nonce.data(), ours, back.data(), ad)) << "flip at " << at;
          // The same xor undoes the flip, so each attempt differs from the sealed message in one
          // bit.
          ours[at] ^= 0x20;
        }
        Bytes other_nonce = nonce;
        other_nonce[11] ^= 1;
        EXPECT_FALSE((*a)->Open(other_nonce.data(), ours, back.data(), ad));
        // One byte short moves the bytes taken as the tag; with n = 0 the 15 bytes left cannot
        // even hold one.
        EXPECT_FALSE((*a)->Open(nonce.data(), std::span(ours).first(n + 15), back.data(), ad));
      }
    }
  }
  // The error from Lea::New must come through NewLeaGcm.
  EXPECT_FALSE(NewLeaGcm(Bytes(12)));
}

}  // namespace
}  // namespace orvane::transport::shadowsocks::shadowaead
