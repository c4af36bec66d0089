#include "common/base64/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::base64 {
namespace {

// Decoding with Go's rules: what decodes, the partial bytes kept on failure, and the offset the
// error names.
TEST(Base64, DecodeTable) {
  const Encoding strict_raw = kRawStdEncoding.Strict();
  const Encoding strict_std = kStdEncoding.Strict();
  struct Case {
    std::string in;
    Encoding enc;
    std::string data;  // the value, or the partial bytes on failure
    std::string err;   // "" for success
  } cases[] = {
      {"YWJjZGVm", kStdEncoding, "abcdef", ""},
      {"YWJj!ZGVm", kStdEncoding, "abc", "illegal base64 data at input byte 4"},
      {"YWJjZA", kStdEncoding, "abc", "illegal base64 data at input byte 4"},
      {"YWJjZA", kRawStdEncoding, "abcd", ""},
      {"YWJjZA==", kRawStdEncoding, "abc", "illegal base64 data at input byte 6"},
      {"YWJjZA==x", kStdEncoding, "abcd", "illegal base64 data at input byte 8"},
      {"YWJjZA==\r\n", kStdEncoding, "abcd", ""},
      {"Y", kRawStdEncoding, "", "illegal base64 data at input byte 0"},
      {"YW+v", kRawURLEncoding, "", "illegal base64 data at input byte 2"},
      {"YW-v", kRawURLEncoding, "a\x6f\xaf", ""},
      {"dmVs\r\nb3Jh", kStdEncoding, "velora", ""},
      {"dm$s", kStdEncoding, "", "illegal base64 data at input byte 2"},
      {"dmVsb", kStdEncoding, "vel", "illegal base64 data at input byte 4"},
      {"dmVsb3", kStdEncoding, "vel", "illegal base64 data at input byte 4"},
      {"dm=s", kStdEncoding, "", "illegal base64 data at input byte 2"},
      {"dmVs=b3Jh", kStdEncoding, "vel", "illegal base64 data at input byte 4"},
      {"dmV===", kStdEncoding, "ve", "illegal base64 data at input byte 4"},
      {"dmU=", kStdEncoding, "ve", ""},
      // Strict: only the canonical text of the bytes.
      {"dmU=", strict_std, "ve", ""},
      {"dmV=", strict_std, "", "illegal base64 data at input byte 3"},
      {"dmU", strict_raw, "ve", ""},
      {"dmV", strict_raw, "", "illegal base64 data at input byte 2"},
      {"dh", strict_raw, "", "illegal base64 data at input byte 0"},
      {"dg", strict_raw, "v", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string partial = "untouched";
    auto r = Decode(c.enc, c.in, &partial);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.data);
      EXPECT_EQ(partial, "untouched");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
      EXPECT_EQ(partial, c.data);
    }
  }
  EXPECT_EQ(*DecodeStdEither("YWI"), "ab");
  EXPECT_EQ(*DecodeStdEither("YWI="), "ab");
  EXPECT_FALSE(DecodeStdEither("YW=j"));
}

// Every length of tail, both alphabets, padded and raw: encoding round-trips and matches the
// known texts.
TEST(Base64, EncodeTable) {
  struct Case {
    std::string in;
    Encoding enc;
    std::string out;
  } cases[] = {
      {"", kStdEncoding, ""},
      {"f", kStdEncoding, "Zg=="},
      {"fo", kStdEncoding, "Zm8="},
      {"foo", kStdEncoding, "Zm9v"},
      {"foob", kRawStdEncoding, "Zm9vYg"},
      {"\xfb\xff", kStdEncoding, "+/8="},
      {"\xfb\xff", kRawURLEncoding, "-_8"},
      {"\xfb\xff\xbf", kURLEncoding, "-_-_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Encode(c.enc, c.in), c.out);
    auto back = Decode(c.enc.Strict(), c.out);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, c.in);
  }
}

}  // namespace
}  // namespace orvane::base64
