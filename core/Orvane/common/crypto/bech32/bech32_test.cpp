/*
 * Checks Encode and Decode with fixed valid texts, round trips and malformed texts, comparing the
 * exact error wording too, so rewording a message breaks the last test.
 */
#include "common/crypto/bech32/bech32.h"

#include <gtest/gtest.h>

namespace orvane::crypto::bech32 {
namespace {

TEST(Bech32Test, KnownVectors) {
  // Valid BIP 173 checksums with an empty data part.
  for (const char* s : {"A12UEL5L", "a12uel5l", "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw"}) {
    auto d = Decode(s);
    ASSERT_TRUE(d) << s << ": " << d.error().Text();
  }
  auto d = Decode("abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw");
  EXPECT_EQ(d->hrp, "abcdef");
  // The 32 data characters of that vector are the alphabet in order: 0..31 as 5-bit groups.
  std::vector<uint8_t> want = {0x00, 0x44, 0x32, 0x14, 0xc7, 0x42, 0x54, 0xb6, 0x35, 0xcf,
                               0x84, 0x65, 0x3a, 0x56, 0xd7, 0xc6, 0x75, 0xbe, 0x77, 0xdf};
  // 32 characters of 5 bits give 160 bits, so 20 bytes with no padding: 00000 00001 00010 00011
  // 00100 regroups to 0x00, 0x44, 0x32.
  EXPECT_EQ(d->data, want);
}

TEST(Bech32Test, RoundTripAndCase) {
  std::vector<uint8_t> data;
  // The cast wraps, so i = 37 gives 259 - 256 = 3.
  for (int i = 0; i < 200; ++i) data.push_back(static_cast<uint8_t>(i * 7));
  for (const char* hrp : {"age", "AGE-SECRET-KEY-"}) {
    auto s = Encode(hrp, data);
    ASSERT_TRUE(s);
    auto d = Decode(*s);
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(d->hrp, hrp);
    EXPECT_EQ(d->data, data);
  }
}

TEST(Bech32Test, Rejects) {
  auto good = *Encode("age", std::vector<uint8_t>{1, 2, 3, 4});
  std::string flipped = good;
  // "age1" fills indexes 0 to 3, so index 5 is a data character; p and q both belong to the
  // alphabet, which leaves the checksum to catch the change.
  flipped[5] = flipped[5] == 'q' ? 'p' : 'q';
  std::string mixed = good;
  mixed[0] = 'A';
  struct Case {
    std::string text, err;
  };
  for (const auto& c : {Case{flipped, "invalid checksum"}, Case{mixed, "mixed case"},
                        Case{"age1", "invalid separator index"},
                        Case{"age1qqqqqqb", "invalid character in data part"},
                        Case{"a b1qqqqqq", "invalid character"}}) {
    auto d = Decode(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().Text(), c.err) << c.text;
  }
}

}  // namespace
}  // namespace orvane::crypto::bech32
