/*
 * Checks the MD5 digest type against an outside reference and the process-wide string hash against
 * itself. Digests are compared with what the md5sum command prints for the same bytes, so these
 * tests need a writable /tmp and that command on the path. The string hash has a random seed, so
 * its tests compare results only within one run and hold no fixed values.
 */
#include "common/utils/hash.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

namespace orvane::utils {
namespace {

// The digest md5sum prints for the bytes.
std::string Md5sum(const std::string& data) {
  // The array must be writable, because mkstemp replaces the six X characters in place; the
  // command and the final removal then use that changed name.
  char path[] = "/tmp/hashtype-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
  std::string cmd = std::string("md5sum ") + path;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[128] = {};
  size_t n = p ? fread(buf, 1, sizeof buf - 1, p) : 0;
  if (p) pclose(p);
  std::remove(path);
  // md5sum prints the digest first and the file name after it, so the first 32 characters are the
  // digest. If the command could not start, n is 0 and the result is empty.
  return std::string(buf, std::min<size_t>(n, 32));
}

TEST(HashType, MakeHashMatchesMd5sum) {
  std::string binary;
  // 7 shares no factor with 256, so the low byte takes every value, zero included, within the
  // first 256 steps.
  for (int i = 0; i < 1000; ++i) binary.push_back(static_cast<char>(i * 7));
  for (const std::string& data :
       {std::string(), std::string("hello\n"), binary, std::string(70000, 'x')}) {
    HashType h = MakeHash(data);
    EXPECT_EQ(h.String(), Md5sum(data)) << data.size();
    EXPECT_TRUE(h.IsValid());
  }
  EXPECT_EQ(MakeHash("").String(), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(HashType, TextAndBinaryForms) {
  HashType zero;
  EXPECT_FALSE(zero.IsValid());
  EXPECT_EQ(HashType::Len(), 16u);

  HashType h;
  ASSERT_TRUE(h.UnmarshalText("D41D8CD98F00B204E9800998ECF8427E"));
  EXPECT_EQ(h.String(), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(h.MarshalText(), h.String());
  EXPECT_TRUE(h.Equal(MakeHash("")));

  HashType back;
  ASSERT_TRUE(back.UnmarshalBinary(h.MarshalBinary()));
  EXPECT_TRUE(back.Equal(h));
  auto bytes = h.Bytes();
  bytes[0] ^= 1;
  EXPECT_EQ(h.String(), "d41d8cd98f00b204e9800998ecf8427e") << "Bytes() is a copy";

  // The length test halves with rounding down: 31 gives 15 and 34 gives 17, both refused, while 33
  // gives 16 and passes on to the hex reader, which names the extra character.
  const std::pair<std::string, const char*> bad_text[] = {
      {std::string(31, 'a'), "invalid hash length"},
      {std::string(34, 'a'), "invalid hash length"},
      {"", "invalid hash length"},
      {"g41d8cd98f00b204e9800998ecf8427e", "encoding/hex: invalid byte: U+0067 'g'"},
      {"d41d8cd98f00b204e9800998ecf8427\n", "encoding/hex: invalid byte: U+000A"},
      {"d41d8cd98f00b204e9800998ecf8427e0", "encoding/hex: odd length hex string"},
      {"d41d8cd98f00b204e9800998ecf8427ez", "encoding/hex: invalid byte: U+007A 'z'"},
  };
  for (const auto& [text, want] : bad_text) {
    HashType t = h;
    auto st = t.UnmarshalText(text);
    ASSERT_FALSE(st) << text;
    EXPECT_EQ(st.error().Text(), want) << text;
    EXPECT_TRUE(t.Equal(h)) << "a failed read leaves the value alone";
  }
  std::vector<uint8_t> fifteen(15, 1);
  auto st = h.UnmarshalBinary(fifteen);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "invalid hash length");
}

TEST(MapHash, StableWithinTheProcess) {
  // The second text is joined at run time in its own buffer, so equality has to come from the
  // characters.
  EXPECT_EQ(MapHash("1.2.3.4:5000"), MapHash(std::string("1.2.3.4:") + "5000"));
  std::set<uint64_t> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(MapHash("key-" + std::to_string(i)));
  EXPECT_EQ(seen.size(), 1000u);
  uint64_t h = MapHash("10.0.0.1:1234");
  auto id = GlobalID("10.0.0.1:1234");
  for (int i = 0; i < 8; ++i) EXPECT_EQ(id[i], static_cast<uint8_t>(h >> (8 * i))) << i;
}

}  // namespace
}  // namespace orvane::utils
