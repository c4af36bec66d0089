#include "common/crypto/kdf/kdf.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/crypto/crypto_testing.h"

namespace orvane::crypto::kdf {
namespace {

using testutil::Hex;
using testutil::Range;

std::string ToHex(std::span<const uint8_t> b) {
  std::string s;
  char tmp[3];
  for (uint8_t c : b) {
    std::snprintf(tmp, sizeof tmp, "%02X", c);
    s += tmp;
  }
  return s;
}

TEST(Hkdf, Rfc5869Sha1Cases) {
  struct Case {
    const char* name;
    std::vector<uint8_t> ikm, salt, info;
    const char* okm;
  };
  const Case cases[] = {
      {"A.4", Hex("0b0b0b0b0b0b0b0b0b0b0b"), Hex("000102030405060708090a0b0c"),
       Hex("f0f1f2f3f4f5f6f7f8f9"),
       "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896"},
      {"A.5", Range(0, 0x50), Range(0x60, 0xb0), Range(0xb0, 0x100),
       "0bd770a74d1160f7c9f12cd5912a06ebff6adcae899d92191fe4305673ba2ffe8fa3f1a4e5ad79f3f334b3b2"
       "02b2173c486ea37ce3d397ed034c7f9dfeb15c5e927336d0441f4c4300e2cff0d0900b52d3b4"},
      {"A.6",
       std::vector<uint8_t>(22, 0x0b),
       {},
       {},
       "0ac1af7002b3d761d1e55298da9d0506b9ae52057220a306e07b6b87e8df21d0ea00033de03984d34918"},
      {"A.7",
       std::vector<uint8_t>(22, 0x0c),
       {},
       {},
       "2c91117204d745f3500d636a62f64f0ab3bae548aa53d423b0d1f27ebba6f5e5673a081d70cce7acfc48"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto want = Hex(c.okm);
    std::vector<uint8_t> out(want.size());
    HkdfSha1(out, c.ikm, c.salt, c.info);
    EXPECT_EQ(out, want);
  }
}

// Runs `openssl enc -P -md md5 -nosalt`, which prints the EVP_BytesToKey key and IV.
std::string OpensslBytesToKey(const std::string& cipher, const std::string& password) {
  std::string cmd =
      "openssl enc -" + cipher + " -P -md md5 -nosalt -pass 'pass:" + password + "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return {};
  std::string out;
  std::array<char, 256> buf;
  while (fgets(buf.data(), buf.size(), p.get()) != nullptr) out += buf.data();
  std::string joined;
  for (const char* field : {"key=", "iv ="}) {
    auto pos = out.find(field);
    if (pos == std::string::npos) return {};
    auto end = out.find('\n', pos);
    joined += out.substr(pos + 4, end - pos - 4);
  }
  return joined;
}

TEST(BytesToKey, EqualsOpensslEnc) {
  struct Case {
    const char* cipher;
    size_t len;  // key + IV bytes the command prints
  };
  for (const char* pw : {"barfoo!", "p", "a longer password with spaces 0123456789"}) {
    for (const Case& c :
         {Case{"aes-128-cbc", 32}, Case{"aes-192-cbc", 40}, Case{"aes-256-cbc", 48}}) {
      SCOPED_TRACE(std::string(c.cipher) + " " + pw);
      std::string want = OpensslBytesToKey(c.cipher, pw);
      ASSERT_EQ(want.size(), c.len * 2) << "openssl enc output not understood";
      EXPECT_EQ(ToHex(BytesToKeyMd5(pw, c.len)), want);
    }
  }
}

TEST(BytesToKey, PrefixesAndEmpty) {
  uint8_t md5[16];
  Md5(md5, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("barfoo!"), 7));
  auto k16 = BytesToKeyMd5("barfoo!", 16);
  EXPECT_EQ(k16, std::vector<uint8_t>(md5, md5 + 16));
  auto k32 = BytesToKeyMd5("barfoo!", 32);
  auto k24 = BytesToKeyMd5("barfoo!", 24);
  EXPECT_EQ(std::vector<uint8_t>(k32.begin(), k32.begin() + 16), k16);
  EXPECT_EQ(std::vector<uint8_t>(k32.begin(), k32.begin() + 24), k24);
  EXPECT_TRUE(BytesToKeyMd5("barfoo!", 0).empty());
}

}  // namespace
}  // namespace orvane::crypto::kdf
