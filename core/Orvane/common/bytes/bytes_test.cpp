#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/bytes/endian.h"
#include "common/bytes/hex.h"

namespace orvane::bytes {
namespace {

TEST(Hex, EncodesBothCases) {
  const std::string in("\x00\x01\x7f\x80\xab\xff", 6);
  EXPECT_EQ(HexEncode(in), "00017f80abff");
  EXPECT_EQ(HexEncode(in, true), "00017F80ABFF");
  std::string out = "x=";
  AppendHexByte(out, 0x0c);
  EXPECT_EQ(out, "x=0c");
}

// Go's decoding rules: either case, the first bad byte checked pair by pair, an odd length only
// when every digit is good.
TEST(Hex, DecodesWithGoErrors) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
    std::string err;
    size_t at = 0;
  } cases[] = {
      {"", std::string(), ""},
      {"00ff7F", std::string("\x00\xff\x7f", 3), ""},
      {"0g", std::nullopt, "encoding/hex: invalid byte: U+0067 'g'", 1},
      {"g0", std::nullopt, "encoding/hex: invalid byte: U+0067 'g'", 0},
      {"abc", std::nullopt, "encoding/hex: odd length hex string"},
      {"abz", std::nullopt, "encoding/hex: invalid byte: U+007A 'z'", 2},
      {"zzz", std::nullopt, "encoding/hex: invalid byte: U+007A 'z'", 0},
      {"0\n", std::nullopt, "encoding/hex: invalid byte: U+000A", 1},
      {"\xc3\xa9", std::nullopt, "encoding/hex: invalid byte: U+00C3 '\xc3\x83'", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    HexError err;
    auto got = HexDecodeString(tc.in, &err);
    EXPECT_EQ(got, tc.out);
    if (!tc.out) {
      EXPECT_EQ(err.Text(), tc.err);
      if (err.kind == HexError::Kind::kInvalidByte) {
        EXPECT_EQ(err.at, tc.at);
      }
    }
    auto bytes = HexDecode(tc.in);
    EXPECT_EQ(bytes.has_value(), tc.out.has_value());
    if (bytes && tc.out) {
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), *tc.out);
    }
  }
}

TEST(Hex, DecodeIntoWantsTheExactLength) {
  uint8_t out[2] = {};
  EXPECT_TRUE(HexDecodeInto("BEef", out));
  EXPECT_EQ(out[0], 0xbe);
  EXPECT_EQ(out[1], 0xef);
  EXPECT_FALSE(HexDecodeInto("beefaa", out));
  EXPECT_FALSE(HexDecodeInto("bee", out));
  EXPECT_FALSE(HexDecodeInto("beeg", out));
}

TEST(Endian, LoadsStoresAndAppendsInBothOrders) {
  const uint8_t b[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(LoadBE16(b), 0x0102);
  EXPECT_EQ(LoadBE24(b), 0x010203u);
  EXPECT_EQ(LoadBE32(b), 0x01020304u);
  EXPECT_EQ(LoadBE64(b), 0x0102030405060708u);
  EXPECT_EQ(LoadLE16(b), 0x0201);
  EXPECT_EQ(LoadLE32(b), 0x04030201u);
  EXPECT_EQ(LoadLE64(b), 0x0807060504030201u);

  uint8_t s[8] = {};
  StoreBE64(s, 0x0102030405060708u);
  EXPECT_EQ(std::vector<uint8_t>(s, s + 8), std::vector<uint8_t>(b, b + 8));
  StoreLE64(s, 0x0807060504030201u);
  EXPECT_EQ(std::vector<uint8_t>(s, s + 8), std::vector<uint8_t>(b, b + 8));
  StoreBE32(s, 0xa1b2c3d4u);
  StoreLE32(s + 4, 0xa1b2c3d4u);
  EXPECT_EQ(std::vector<uint8_t>(s, s + 8),
            (std::vector<uint8_t>{0xa1, 0xb2, 0xc3, 0xd4, 0xd4, 0xc3, 0xb2, 0xa1}));
  StoreBE16(s, 0xfffe);
  StoreLE16(s + 2, 0xfffe);
  StoreBE24(s + 4, 0x123456);
  EXPECT_EQ(std::vector<uint8_t>(s, s + 7),
            (std::vector<uint8_t>{0xff, 0xfe, 0xfe, 0xff, 0x12, 0x34, 0x56}));

  std::vector<uint8_t> v;
  AppendBE16(v, 0x0102);
  AppendBE24(v, 0x030405);
  AppendBE32(v, 0x06070809);
  AppendLE16(v, 0x0102);
  AppendLE32(v, 0x03040506);
  EXPECT_EQ(v, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 2, 1, 6, 5, 4, 3}));
  std::string t;
  AppendBE64(t, 0x4142434445464748u);
  AppendLE64(t, 0x4142434445464748u);
  EXPECT_EQ(t, "ABCDEFGHHGFEDCBA");
}

}  // namespace
}  // namespace orvane::bytes
