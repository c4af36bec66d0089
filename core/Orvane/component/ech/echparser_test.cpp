#include "component/ech/echparser.h"

#include <gtest/gtest.h>

namespace orvane::component::ech {
namespace {

using Bytes = std::vector<uint8_t>;

void Put16(Bytes& b, size_t v) {
  b.push_back(v >> 8);
  b.push_back(v & 0xff);
}

Bytes Config(uint16_t version = kECHVersion) {
  Bytes c;
  c.push_back(7);  // config id
  Put16(c, 0x0020);
  Put16(c, 32);
  c.insert(c.end(), 32, 0xaa);
  Put16(c, 8);
  for (uint16_t v : {1, 1, 1, 3}) Put16(c, v);
  c.push_back(64);
  std::string name = "public.example";
  c.push_back(name.size());
  c.insert(c.end(), name.begin(), name.end());
  Put16(c, 6);
  Put16(c, 0xfafa);
  Put16(c, 2);
  c.push_back(1);
  c.push_back(2);
  Bytes out;
  Put16(out, version);
  Put16(out, c.size());
  out.insert(out.end(), c.begin(), c.end());
  return out;
}

Bytes List(std::vector<Bytes> configs) {
  Bytes body;
  for (auto& c : configs) body.insert(body.end(), c.begin(), c.end());
  Bytes out;
  Put16(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(ECHConfigList, ReadsEveryField) {
  Bytes other = Config(0xfe0c);
  auto got = ParseECHConfigList(List({other, Config()}));
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  const ECHConfig& c = (*got)[0];
  EXPECT_EQ(c.raw, Config());
  EXPECT_EQ(c.ConfigID, 7);
  EXPECT_EQ(c.KemID, 0x0020);
  EXPECT_EQ(c.PublicKey, Bytes(32, 0xaa));
  EXPECT_EQ(c.SymmetricCipherSuite, (std::vector<ECHCipher>{{1, 1}, {1, 3}}));
  EXPECT_EQ(c.MaxNameLength, 64);
  EXPECT_EQ(std::string(c.PublicName.begin(), c.PublicName.end()), "public.example");
  EXPECT_EQ(c.Extensions, (std::vector<ECHExtension>{{0xfafa, {1, 2}}}));
  // Only other versions: an empty list, no error.
  auto none = ParseECHConfigList(List({other}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(ECHConfigList, MalformedInputNamesTheField) {
  Bytes good = Config();
  auto cut = [&](size_t n) {
    // A configuration cut after n content bytes, its length field telling the truth.
    Bytes c(good.begin(), good.begin() + 4 + n);
    c[2] = n >> 8;
    c[3] = n & 0xff;
    return List({c});
  };
  Bytes short_list = List({good});
  short_list[1] -= 1;
  Bytes odd_suites = good;
  struct Case {
    std::string name;
    Bytes input;
    std::string want;
  } cases[] = {
      {"list length one too small", short_list, "tls: malformed ECHConfigList"},
      {"empty input", {}, "tls: malformed ECHConfigList"},
      {"fewer than 4 bytes left", List({Bytes{0xfe, 0x0d, 0}}), "tls: malformed ECHConfig"},
      {"declared length beyond the input", List({Bytes{0xfe, 0x0d, 0, 9, 1}}), "tls: malformed ECHConfig, invalid length field"},
      {"no config id", cut(0), "tls: malformed ECHConfig, invalid config_id field"},
      {"cut in the kem id", cut(2), "tls: malformed ECHConfig, invalid kem_id field"},
      {"cut inside the public key", cut(10), "tls: malformed ECHConfig, invalid public_key field"},
      {"cut inside the suites", cut(3 + 34 + 5), "tls: malformed ECHConfig, invalid cipher_suites field"},
      {"no maximum name length", cut(3 + 34 + 10), "tls: malformed ECHConfig, invalid maximum_name_length field"},
      {"cut inside the public name", cut(3 + 34 + 10 + 1 + 5), "tls: malformed ECHConfig, invalid public_name field"},
      {"no extensions block", cut(3 + 34 + 10 + 1 + 15), "tls: malformed ECHConfig, invalid extensions field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseECHConfigList(c.input);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
  // Suites block of an odd length: the AEAD id of its last pair is missing.
  Bytes c = {0xfe, 0x0d, 0, 0, 7, 0, 0x20, 0, 0, 0, 6, 0, 1, 0, 1, 0, 1, 64, 0, 0, 0};
  c[3] = c.size() - 4;
  auto got = ParseECHConfigList(List({c}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "tls: malformed ECHConfig, invalid cipher_suites aead_id field");
  EXPECT_EQ(EchConfigErr("").Text(), "tls: malformed ECHConfig");
}

}  // namespace
}  // namespace orvane::component::ech
