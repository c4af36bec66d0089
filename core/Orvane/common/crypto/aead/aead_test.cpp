/*
 * Checks the ciphers against published and cross-checked answers, then probes tampering, empty
 * messages, buffer reuse and key lengths. Vectors supplies the known answers that several tests
 * loop over, each building its cipher through the stored maker function. The variants with 8
 * rounds have no fixed answers here; the code behind them is run with 20 rounds and compared with
 * the standard ciphers.
 */
#include "common/crypto/aead/aead.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/crypto/crypto_testing.h"

namespace orvane::crypto::aead {
namespace {

using testutil::Hex;
using testutil::Range;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// At 114 bytes this ends 2 bytes into a 16-byte block, so the MAC padding is exercised along with
// the cipher.
const char* kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";

using Maker = std::function<Result<AeadPtr>(std::span<const uint8_t>)>;

// One known answer; make is the public constructor under test, so a single loop can cover every
// algorithm.
struct Vector {
  const char* name;
  Maker make;
  std::vector<uint8_t> key, nonce, ad, plain, sealed;  // sealed = ciphertext || tag
};

// Built afresh on each call. The ChaCha20-Poly1305 entry has to stay first, because the ChaCha8
// test reads Vectors()[0] as its expected result.
std::vector<Vector> Vectors() {
  auto gcm_plain =
      Hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
          "49a6b525b16aedf5aa0de657ba637b391aafd255");
  auto gcm_key = Hex("feffe9928665731c6d6a8f9467308308");
  auto gcm_iv = Hex("cafebabefacedbaddecaf888");
  auto gcm_ad = Hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  // Cutting the plaintext to 60 bytes leaves a last block of 12, so these cases cover a partial
  // block while the 64-byte case covers whole ones.
  auto gcm60 = std::vector<uint8_t>(gcm_plain.begin(), gcm_plain.begin() + 60);
  auto key192 = gcm_key;
  // The longer keys repeat the 128-bit one: 16 + 8 bytes make the 192-bit key, and 16 + 16 make
  // the 256-bit key.
  key192.insert(key192.end(), gcm_key.begin(), gcm_key.begin() + 8);
  auto key256 = gcm_key;
  key256.insert(key256.end(), gcm_key.begin(), gcm_key.end());
  return {
      // RFC 8439 section 2.8.2.
      {"chacha20poly1305", NewChaCha20Poly1305, Range(0x80, 0xa0), Hex("070000004041424344454647"),
       Hex("50515253c0c1c2c3c4c5c6c7"), Bytes(kSunscreen),
       Hex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb"
           "69da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad6"
           "75945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b61161ae10b594f09e26a7e902ecbd060069"
           "1")},
      // XChaCha20-Poly1305 draft, appendix A.3.1.
      {"xchacha20poly1305", NewXChaCha20Poly1305, Range(0x80, 0xa0), Range(0x40, 0x58),
       Hex("50515253c0c1c2c3c4c5c6c7"), Bytes(kSunscreen),
       Hex("bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a8"
           "2f4eda7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369"
           "488f76b2383565d3fff921f9664c97637da9768812f615c68b13b52ec0875924c1c7987947deafd8780acf4"
           "9")},
      // GCM specification test cases 3, 4, 10 and 16.
      {"gcm128 tc3",
       NewAesGcm,
       gcm_key,
       gcm_iv,
       {},
       gcm_plain,
       Hex("42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a"
           "5aac84aa051ba30b396a0aac973d58e091473f59854d5c2af327cd64a62cf35abd2ba6fab4")},
      {"gcm128 tc4", NewAesGcm, gcm_key, gcm_iv, gcm_ad, gcm60,
       Hex("42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a"
           "5aac84aa051ba30b396a0aac973d58e0915bc94fbc3221a5db94fae95ae7121a47")},
      {"gcm192 tc10", NewAesGcm, key192, gcm_iv, gcm_ad, gcm60,
       Hex("3980ca0b3c00e841eb06fac4872a2757859e1ceaa6efd984628593b40ca1e19c7d773d00c144c525ac619d"
           "18c84a3f4718e2448b2fe324d9ccda27102519498e80f1478f37ba55bd6d27618c")},
      {"gcm256 tc16", NewAesGcm, key256, gcm_iv, gcm_ad, gcm60,
       Hex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b"
           "1056828838c5f61e6393ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b")},
      // CCM with a 12-byte nonce and a 16-byte tag, cross-checked against another implementation.
      {"ccm128",
       NewAesCcm,
       Range(0, 16),
       Range(0, 12),
       {},
       Bytes("shadowsocks ccm vector"),
       Hex("407d9203b3f7b7de1278bac06189e8a01a337a46a47603163f4b3fd8e754254f0c451e263556")},
      {"ccm256", NewAesCcm, Range(0, 32), Range(0, 12), Bytes("ad"),
       Bytes("shadowsocks ccm vector"),
       Hex("f9bdd9725158baf8cfa2c2036e5331644b117501560740198ff7923869eec8a0e39806ebd844")},
  };
}

// Seals and opens in a single buffer, so it also shows that output may overwrite input in both
// directions.
TEST(Aead, KnownAnswersSealAndOpenInPlace) {
  for (auto& v : Vectors()) {
    SCOPED_TRACE(v.name);
    auto a = v.make(v.key);
    ASSERT_TRUE(a) << a.error().Text();
    ASSERT_EQ((*a)->NonceSize(), v.nonce.size());
    // Twice on the same object: the context is re-armed per message.
    for (int round = 0; round < 2; ++round) {
      std::vector<uint8_t> buf = v.plain;
      // The buffer starts as the plaintext and grows by 16 bytes for the tag. The span given to
      // Seal stops before that tail, so the spare bytes are not encrypted.
      buf.resize(v.plain.size() + 16);
      auto n = (*a)->Seal(v.nonce.data(), {buf.data(), v.plain.size()}, buf.data(), v.ad);
      ASSERT_TRUE(n) << n.error().Text();
      ASSERT_EQ(*n, v.sealed.size());
      EXPECT_EQ(buf, v.sealed);
      // Opens what Seal has just written, so the second round starts with both directions already
      // used once.
      auto m = (*a)->Open(v.nonce.data(), buf, buf.data(), v.ad);
      ASSERT_TRUE(m);
      EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + *m), v.plain);
    }
  }
}

// Each rejection is followed at the end by a valid message on the same object, which proves that
// failures leave no state behind.
TEST(Aead, OpenRejectsTamperingAndWrongAd) {
  for (auto& v : Vectors()) {
    SCOPED_TRACE(v.name);
    auto a = v.make(v.key);
    ASSERT_TRUE(a);
    // Position 0 damages the ciphertext and the last position damages the tag; either one must be
    // noticed.
    for (size_t pos : {size_t{0}, v.sealed.size() - 1}) {
      // Takes a new copy for each try, since a failed open in place may overwrite the buffer.
      auto bad = v.sealed;
      bad[pos] ^= 1;
      auto r = (*a)->Open(v.nonce.data(), bad, bad.data(), v.ad);
      ASSERT_FALSE(r);
      EXPECT_TRUE(Is(r.error(), ErrOpen()));
    }
    auto good = v.sealed;
    // No vector uses this value as its additional data, so the ciphertext and tag are intact and
    // only the additional data is wrong.
    auto wrong_ad = Bytes("x");
    EXPECT_FALSE((*a)->Open(v.nonce.data(), good, good.data(), wrong_ad));
    // A message shorter than a tag never opens, and the object still works after failures.
    uint8_t tiny[15] = {};
    EXPECT_FALSE((*a)->Open(v.nonce.data(), tiny, tiny, {}));
    // Reloaded because the rejected open above ran in place and may have zeroed the ciphertext.
    good = v.sealed;
    EXPECT_TRUE((*a)->Open(v.nonce.data(), good, good.data(), v.ad));
  }
}

// Covers the buffer layouts that the in-place test does not: no input at all, no output memory
// when opening, and an output separate from the input.
TEST(Aead, EmptyPlaintextAndSeparateBuffers) {
  for (auto& v : Vectors()) {
    SCOPED_TRACE(v.name);
    auto a = v.make(v.key);
    ASSERT_TRUE(a);
    uint8_t tag[16];
    EXPECT_EQ((*a)->Seal(v.nonce.data(), {}, tag), 16u);
    // With only a tag to open there is no plaintext to write, so a null output must be accepted.
    auto m = (*a)->Open(v.nonce.data(), tag, nullptr);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, 0u);
    std::vector<uint8_t> out(v.plain.size() + 16);
    (*a)->Seal(v.nonce.data(), v.plain, out.data(), v.ad);
    EXPECT_EQ(out, v.sealed);
  }
}

// An empty message is the tag alone; the span's data() is null, and the output may be null when
// opening. Every algorithm and key size: sealing works, opening checks the tag (a forged tag on an
// empty message must not pass), and the additional data is still bound.
TEST(Aead, EmptyMessageEveryAlgorithm) {
  // The key field is a length in bytes; the AES makers appear three times because that length
  // picks the cipher.
  struct Algorithm {
    const char* name;
    Maker make;
    size_t key;
  } algorithms[] = {
      {"aes-128-gcm", NewAesGcm, 16},
      {"aes-192-gcm", NewAesGcm, 24},
      {"aes-256-gcm", NewAesGcm, 32},
      {"aes-128-ccm", NewAesCcm, 16},
      {"aes-192-ccm", NewAesCcm, 24},
      {"aes-256-ccm", NewAesCcm, 32},
      {"chacha20-poly1305", NewChaCha20Poly1305, 32},
      {"xchacha20-poly1305", NewXChaCha20Poly1305, 32},
      {"chacha8-poly1305", NewChaCha8Poly1305, 32},
  };
  const auto ad = Bytes("header");
  for (const auto& alg : algorithms) {
    for (bool with_ad : {false, true}) {
      SCOPED_TRACE(std::string(alg.name) + (with_ad ? " with ad" : ""));
      // Range excludes its upper end, so a length of 16 gives the bytes 1 to 16.
      auto a = alg.make(Range(1, 1 + static_cast<int>(alg.key)));
      ASSERT_TRUE(a) << a.error().Text();
      // Sized from the object, as the list mixes 12-byte and 24-byte nonces.
      std::vector<uint8_t> nonce((*a)->NonceSize(), 7);
      std::span<const uint8_t> use_ad =
          with_ad ? std::span<const uint8_t>(ad) : std::span<const uint8_t>();
      for (int round = 0; round < 2; ++round) {  // the contexts are reused per message
        uint8_t tag[16] = {};
        auto n = (*a)->Seal(nonce.data(), std::span<const uint8_t>(), tag, use_ad);
        ASSERT_TRUE(n) << n.error().Text();
        ASSERT_EQ(*n, 16u);
        // The same message sealed through a non-null pointer gives the same tag.
        uint8_t again[17] = {};
        // Here the span has length zero but a real address. A cipher that treated a null input as
        // a special request would give a different tag from the call above.
        auto m = (*a)->Seal(nonce.data(), {again, 0}, again, use_ad);
        ASSERT_TRUE(m);
        EXPECT_EQ(std::vector<uint8_t>(tag, tag + 16), std::vector<uint8_t>(again, again + 16));
        // The output address must not affect the verdict, so every check runs once with null and
        // once with real memory.
        for (uint8_t* out : {static_cast<uint8_t*>(nullptr), again}) {
          auto o = (*a)->Open(nonce.data(), tag, out, use_ad);
          ASSERT_TRUE(o) << o.error().Text();
          EXPECT_EQ(*o, 0u);
          uint8_t forged[16];
          std::memcpy(forged, tag, 16);
          // Round 0 flips a bit in byte 0 of the tag and round 1 in byte 15, so both ends of the
          // comparison are tested.
          forged[round * 15] ^= 0x80;
          auto f = (*a)->Open(nonce.data(), forged, out, use_ad);
          ASSERT_FALSE(f);
          EXPECT_TRUE(Is(f.error(), ErrOpen()));
          // The tag is the right one, and it must fail both where it was made with other
          // additional data and where it was made with none.
          auto wrong_ad = Bytes("other");
          EXPECT_FALSE((*a)->Open(nonce.data(), tag, out, wrong_ad));
        }
      }
    }
  }
}

// Ties the 8-round ciphers to the standard in two steps: the round count must change the output,
// and the same code at 20 rounds must match the OpenSSL-backed result.
TEST(Aead, ChaCha8Poly1305IsTheRfcConstructionWithEightRounds) {
  auto key = Range(0x80, 0xa0);
  auto nonce = Hex("070000004041424344454647");
  auto c8 = NewChaCha8Poly1305(key);
  auto c20 = NewChaCha20Poly1305(key);
  ASSERT_TRUE(c8 && c20);
  auto plain = Bytes(kSunscreen);
  std::vector<uint8_t> a(plain.size() + 16), b(plain.size() + 16);
  (*c8)->Seal(nonce.data(), plain, a.data());
  (*c20)->Seal(nonce.data(), plain, b.data());
  // Key, nonce and plaintext are the same, so only the round count can make the outputs differ.
  EXPECT_NE(a, b);
  // The same written-out construction with 20 rounds gives the RFC 8439 result.
  std::vector<uint8_t> c(plain.size() + 16);
  auto ad = Hex("50515253c0c1c2c3c4c5c6c7");
  detail::NewChaChaRoundsPoly1305(key, 20)->Seal(nonce.data(), plain, c.data(), ad);
  // Valid because the first vector uses the same key, nonce, additional data and plaintext as this
  // call.
  EXPECT_EQ(c, Vectors()[0].sealed);
  auto m = (*c8)->Open(nonce.data(), a, a.data());
  ASSERT_TRUE(m);
  EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.begin() + *m), plain);
  // The extended-nonce form with 20 rounds is XChaCha20-Poly1305; with 8 it is another cipher.
  auto xnonce = Range(0x40, 0x58);
  auto x20 = NewXChaCha20Poly1305(key);
  auto x8 = NewXChaCha8Poly1305(key);
  ASSERT_TRUE(x20);
  ASSERT_TRUE(x8);
  std::vector<uint8_t> want(plain.size() + 16), got(plain.size() + 16), got8(plain.size() + 16);
  (*x20)->Seal(xnonce.data(), plain, want.data(), ad);
  detail::NewXChaChaRoundsPoly1305(key, 20)->Seal(xnonce.data(), plain, got.data(), ad);
  // Compares two separate code paths: want comes from OpenSSL with a derived key, got from the
  // hand-assembled construction.
  EXPECT_EQ(got, want);
  (*x8)->Seal(xnonce.data(), plain, got8.data(), ad);
  EXPECT_NE(got8, want);
}

// 31 and 33 lie just either side of the one valid ChaCha length, and 16 is a valid AES key length
// that the ChaCha constructors must still refuse.
TEST(Aead, KeyLengthErrors) {
  auto k20 = Range(0, 20);
  auto e = NewAesGcm(k20);
  ASSERT_FALSE(e);
  // Pins the exact message text, so rewording that error breaks this test.
  EXPECT_EQ(e.error().Text(), "crypto/aes: invalid key size 20");
  EXPECT_FALSE(NewAesCcm(k20));
  EXPECT_FALSE(NewChaCha20Poly1305(Range(0, 16)));
  EXPECT_FALSE(NewXChaCha20Poly1305(Range(0, 31)));
  EXPECT_FALSE(NewChaCha8Poly1305(Range(0, 33)));
  EXPECT_FALSE(NewXChaCha8Poly1305(Range(0, 16)));
}

}  // namespace
}  // namespace orvane::crypto::aead
