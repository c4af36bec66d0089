/*
 * Checks the stream ciphers against fixed known answers and the written-out ChaCha core against
 * the OpenSSL-backed stream. A stream keeps its key-stream position between calls, so several
 * tests feed one message in uneven pieces and expect the same bytes as a single call would give.
 * That position is also why a test builds a new object whenever it needs the key stream from its
 * start again, for instance to decrypt what it has just encrypted. Where the input is all zeros,
 * the output is the bare key stream.
 */
#include "common/crypto/cipher/stream.h"

#include <gtest/gtest.h>
#include <sodium/crypto_core_hchacha20.h>

#include <string>
#include <vector>

#include "common/crypto/crypto_testing.h"

namespace orvane::crypto::cipher {
namespace {

using testutil::Hex;
using testutil::Range;

// The message of the RFC 8439 encryption example. Its 114 bytes fill one 64-byte block and 50
// bytes of the next, so a partial last block is covered too.
const std::string kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";

// Works on its own copy of data, in place, so the caller's vector stays usable as the expected
// value. The stream itself is taken by reference and moves forward by data.size() bytes, so a
// second call on it continues the key stream instead of repeating it.
std::vector<uint8_t> Xor(Stream& s, std::vector<uint8_t> data) {
  s.XorKeyStream(data.data(), data.data(), data.size());
  return data;
}

TEST(ChaCha, Rfc8439BlockAndEncryption) {
  auto key = Range(0, 32);
  // Block function test: counter 1, nonce 000000090000004a00000000.
  ChaCha core(key.data(), Hex("000000090000004a00000000"), 20, 1);
  uint8_t block[64];
  // Block writes the raw key stream with no data XORed in, which is the form the RFC gives for its
  // block function.
  core.Block(block);
  EXPECT_EQ(std::vector<uint8_t>(block, block + 64),
            Hex("10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
                "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"));

  std::vector<uint8_t> plain(kSunscreen.begin(), kSunscreen.end());
  auto want =
      Hex("6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dab"
          "cd62b3571639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806"
          "818ce91ab77937365af90bbf74a35be6b40b8eedf2785e42874d");
  auto nonce = Hex("000000000000004a00000000");
  // Both the written-out core and the OpenSSL-backed stream, the latter fed in odd pieces.
  ChaCha ours(key.data(), nonce, 20, 1);
  // The example numbers its first block 1, so both implementations start at counter 1 and not at
  // the default 0.
  EXPECT_EQ(Xor(ours, plain), want);
  auto evp = NewChaCha20(key, nonce, 1);
  ASSERT_TRUE(evp);
  std::vector<uint8_t> got = plain;
  size_t off = 0;
  // 1 and 63 end exactly on the first block boundary. 2 and 30 then stop at offset 96, inside the
  // second block, and the call after the loop takes the remaining 18 of the 114 bytes from the
  // middle of that block.
  for (size_t piece : {1, 63, 2, 30}) {
    (*evp)->XorKeyStream(got.data() + off, got.data() + off, piece);
    off += piece;
  }
  (*evp)->XorKeyStream(got.data() + off, got.data() + off, got.size() - off);
  EXPECT_EQ(got, want);
}

TEST(ChaCha, EightRoundsKnownAnswer) {
  // ChaCha8, 256-bit zero key, zero 8-byte IV: first key-stream block.
  uint8_t key[32] = {};
  uint8_t iv[8] = {};
  // The counter is left at its default 0. The 8-byte IV selects the layout with the 64-bit
  // counter.
  ChaCha c(key, iv, 8);
  uint8_t block[64];
  c.Block(block);
  EXPECT_EQ(std::vector<uint8_t>(block, block + 64),
            Hex("3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e"
                "984ce172b9216f419f445367456d5619314a42a3da86b001387bfdb80e0cfe42"));
}

TEST(ChaCha, WideCounterCarriesIntoNextWordOnBothImplementations) {
  auto key = Range(0, 32);
  auto nonce = Hex("0102030405060708");
  ChaCha ours(key.data(), nonce, 20, 0xffffffffull);
  auto evp = NewChaCha20(key, nonce, 0xffffffffu);
  ASSERT_TRUE(evp);
  // 200 bytes are three whole blocks and 8 bytes more. The first block uses counter 0xffffffff and
  // the second 2^32, where word 12 falls back to 0 and word 13 becomes 1.
  std::vector<uint8_t> zeros(200);
  auto a = Xor(ours, zeros);
  EXPECT_EQ(a, Xor(**evp, zeros));
  // The block after 0xffffffff is counter 2^32, not a repeat of block 0.
  ChaCha wide(key.data(), nonce, 20, 0x100000000ull);
  ChaCha zero(key.data(), nonce, 20, 0);
  auto b = Xor(wide, std::vector<uint8_t>(64));
  // Bytes 64 to 127 of the long run are its second block, which has to equal the first block of a
  // core started directly at 2^32.
  EXPECT_EQ(std::vector<uint8_t>(a.begin() + 64, a.begin() + 128), b);
  // If the carry into word 13 were lost, counter 2^32 would look like counter 0 and these two
  // blocks would be equal.
  EXPECT_NE(b, Xor(zero, std::vector<uint8_t>(64)));
}

TEST(ChaCha, FourBlockPathEqualsOpensslAcrossCounterWrap) {
  // Long inputs take the four-blocks-at-once path; 20 rounds must match OpenSSL for both nonce
  // layouts, also where the 32-bit counter word wraps.
  auto key = Range(0, 32);
  for (auto nonce : {Hex("0102030405060708"), Hex("0102030405060708090a0b0c")}) {
    // 2000 bytes need 32 blocks, so a start at 0 never reaches the wrap. A start at 0xfffffffd has
    // exactly three blocks, ending with counter 0xffffffff, before the 32-bit word returns to 0.
    for (uint32_t start : {0u, 0xfffffffdu}) {
      SCOPED_TRACE(nonce.size());
      ChaCha ours(key.data(), nonce, 20, start);
      auto evp = NewChaCha20(key, nonce, start);
      ASSERT_TRUE(evp);
      std::vector<uint8_t> a(2000, 0), b(2000, 0);
      // Odd first piece so later pieces start mid-block, then a long run.
      ours.XorKeyStream(a.data(), a.data(), 5);
      // 5 + 59 completes the first block, so the long call that follows begins on a block boundary
      // with 1936 bytes left, and the wrap falls early in that run.
      ours.XorKeyStream(a.data() + 5, a.data() + 5, 59);
      ours.XorKeyStream(a.data() + 64, a.data() + 64, a.size() - 64);
      (*evp)->XorKeyStream(b.data(), b.data(), b.size());
      // With the 8-byte nonce the carry goes into the upper counter word in both implementations,
      // so the whole output can be compared.
      if (nonce.size() == 8) {
        EXPECT_EQ(a, b);
      } else {
        // With a 12-byte nonce OpenSSL carries a wrapped counter into the nonce word; only the
        // blocks before the wrap are defined to agree.
        size_t defined = start == 0 ? a.size() : 3 * 64;
        EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.begin() + defined),
                  std::vector<uint8_t>(b.begin(), b.begin() + defined));
      }
    }
  }
  // Eight rounds: the multi-block path equals block-by-block output.
  ChaCha fast(key.data(), Hex("0102030405060708"), 8);
  // Each core advances its own counter, so the two paths need separate objects with the same key
  // and nonce.
  ChaCha slow(key.data(), Hex("0102030405060708"), 8);
  std::vector<uint8_t> a(1024, 0), b(1024);
  fast.XorKeyStream(a.data(), a.data(), a.size());
  // Block always writes 64 bytes. The size of b must therefore stay a multiple of 64; 1024 gives
  // 16 calls.
  for (size_t off = 0; off < b.size(); off += 64) slow.Block(b.data() + off);
  EXPECT_EQ(a, b);
}

TEST(XChaCha20, HChaChaVectorAndStreamLayout) {
  auto key = Range(0, 32);
  uint8_t sub[32];
  HChaCha20(sub, key.data(), Hex("000000090000004a0000000031415927").data());
  EXPECT_EQ(std::vector<uint8_t>(sub, sub + 32),
            Hex("82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc"));
  // XChaCha20 is ChaCha20 under the HChaCha20 subkey with the last 8 nonce bytes.
  auto nonce = Range(0x40, 0x58);
  auto x = NewXChaCha20(key, nonce);
  ASSERT_TRUE(x);
  // The nonce has 24 bytes, of which HChaCha20 reads the first 16.
  HChaCha20(sub, key.data(), nonce.data());
  // The remaining bytes 0x50 to 0x57 form an 8-byte nonce, so the inner core counts in 64 bits
  // from 0.
  ChaCha inner(sub, std::span<const uint8_t>(nonce).subspan(16), 20);
  std::vector<uint8_t> data(300, 0x5a);
  EXPECT_EQ(Xor(**x, data), Xor(inner, data));
}

// One known answer, with key, IV and ciphertext as hex text; name only labels a failure.
struct AesCase {
  const char* name;
  const char* key;
  const char* iv;
  const char* cipher;
};

// Four AES blocks (64 bytes) shared by the CTR and CFB cases, long enough for the counter or the
// feedback register to move three times.
const char* kSp800Plain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

TEST(Aes, Sp80038aCtrAndCfb128) {
  // The IV ends in ff, so the very first increment already carries: ...fdfeff is followed by
  // ...fdff00.
  const AesCase ctr[] = {
      {"CTR-AES128", "2b7e151628aed2a6abf7158809cf4f3c", "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
       "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
      {"CTR-AES192", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
       "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       "1abc932417521ca24f2b0459fe7e6e0b090339ec0aa6faefd5ccc2c6f4ce8e94"
       "1e36b26bd1ebc670d1bd1d665620abf74f78a7f6d29809585a97daec58c6b050"},
      {"CTR-AES256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
       "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
  };
  const AesCase cfb[] = {
      {"CFB128-AES128", "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
       "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
       "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6"},
      {"CFB128-AES192", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
       "000102030405060708090a0b0c0d0e0f",
       "cdc80d6fddf18cab34c25909c99a417467ce7f7f81173621961a2b70171d3d7a"
       "2e1e8a1dd59b88b1c8e60fed1efac4c9c05f9f9ca9834fa042ae8fba584b09ff"},
      {"CFB128-AES256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "000102030405060708090a0b0c0d0e0f",
       "dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407b"
       "df10132415e54b92a13ed0a8267ae2f975a385741ab9cef82031623d55b1e471"},
  };
  auto plain = Hex(kSp800Plain);
  for (const auto& c : ctr) {
    SCOPED_TRACE(c.name);
    auto enc = NewAesCtr(Hex(c.key), Hex(c.iv));
    ASSERT_TRUE(enc);
    EXPECT_EQ(Xor(**enc, plain), Hex(c.cipher));
    // CTR decrypts with the same operation, but enc now stands 64 bytes into its key stream, so a
    // new stream is needed.
    auto dec = NewAesCtr(Hex(c.key), Hex(c.iv));
    EXPECT_EQ(Xor(**dec, Hex(c.cipher)), plain);
  }
  for (const auto& c : cfb) {
    SCOPED_TRACE(c.name);
    // Fed in pieces that cut blocks (1, 15, rest) so the feedback register carries over.
    auto enc = NewAesCfb(Hex(c.key), Hex(c.iv), true);
    ASSERT_TRUE(enc);
    auto got = plain;
    (*enc)->XorKeyStream(got.data(), got.data(), 1);
    (*enc)->XorKeyStream(got.data() + 1, got.data() + 1, 15);
    (*enc)->XorKeyStream(got.data() + 16, got.data() + 16, got.size() - 16);
    EXPECT_EQ(got, Hex(c.cipher));
    // Unlike CTR, CFB needs to know the direction: the register is fed with ciphertext, which is
    // the output when encrypting and the input when decrypting.
    auto dec = NewAesCfb(Hex(c.key), Hex(c.iv), false);
    EXPECT_EQ(Xor(**dec, Hex(c.cipher)), plain);
  }
}

TEST(Aes, RejectsBadKeyLength) {
  // The IV has a valid length, so only the key can be the reason for the refusal. AES takes keys
  // of 16, 24 or 32 bytes.
  auto e = NewAesCtr(Range(0, 20), Range(0, 16));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "crypto/aes: invalid key size 20");
  EXPECT_FALSE(NewAesCfb(Range(0, 15), Range(0, 16), true));
}

TEST(Rc4, Rfc6229) {
  struct Case {
    // Each case lists offsets into the key stream and the 16 bytes expected there.
    std::vector<uint8_t> key;
    std::vector<std::pair<size_t, const char*>> at;
  };
  const Case cases[] = {
      {Hex("0102030405"),
       {{0, "b2396305f03dc027ccc3524a0a1118a8"},
        {16, "6982944f18fc82d589c403a47a0d0919"},
        {240, "28cb1132c96ce286421dcaadb8b69eae"},
        {4096, "ff25b58995996707e51fbdf08b34d875"}}},
      {Hex("0102030405060708"), {{0, "97ab8a1bf0afb96132f2f67258da15a8"}}},
      {Range(1, 17),
       {{0, "9ac7cc9a609d1ef7b2932899cde41b97"},
        {16, "5248c4959014126a6e8a84f11d1a9e1c"},
        {4096, "a36a4c301ae8ac13610ccbc12256cacc"}}},
  };
  for (const auto& c : cases) {
    Rc4 rc4(c.key);
    // The farthest window starts at 4096 and is 16 bytes long, hence 4112.
    std::vector<uint8_t> ks(4112);
    // Drawn in two uneven calls to check the state carries over.
    rc4.XorKeyStream(ks.data(), ks.data(), 7);
    rc4.XorKeyStream(ks.data() + 7, ks.data() + 7, ks.size() - 7);
    for (const auto& [off, want] : c.at) {
      EXPECT_EQ(std::vector<uint8_t>(ks.begin() + off, ks.begin() + off + 16), Hex(want))
          << "offset " << off;
    }
  }
}

}  // namespace
}  // namespace orvane::crypto::cipher
