// The records' byte forms: golden bytes for each timestamp width, and lenient reading.
#include "component/profile/cachefile/msgpack.h"

#include <gtest/gtest.h>

namespace orvane::component::profile::cachefile {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

utils::HashType Seq16() {
  std::array<uint8_t, 16> b;
  for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(i);
  return utils::HashType(b);
}

constexpr const char* kHashBin = "c410000102030405060708090a0b0c0d0e0f";

TEST(CacheRecordBytes, GoldenFormsForEveryTimestampWidth) {
  struct Case {
    const char* name;
    WallTime time;
    const char* time_hex;
  };
  const Case cases[] = {
      // Whole seconds that fit 32 bits: fixext4.
      {"ts32", WallTime(seconds(1700000000)), "d6ff6553f100"},
      // Nanoseconds, seconds below 2^34: fixext8 holding nsec << 34 | sec.
      {"ts64", WallTime(seconds(1700000000) + nanoseconds(5)), "d7ff000000146553f100"},
      // Seconds beyond 32 bits without nanoseconds still need the 8-byte form.
      {"ts64-wide", WallTime(seconds(int64_t{1} << 32)), "d7ff0000000100000000"},
      // Before 1970: ext8 of 12 bytes, nsec then signed seconds.
      {"ts96", WallTime(seconds(-1) + nanoseconds(999999999)), "c70cff3b9ac9ffffffffffffffffff"},
      {"zero", WallTime(), "d6ff00000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EtagWithHash rec{Seq16(), "W/\"v1\"", c.time};
    // g++ 12 checks the inlined std::string append against the short string's local buffer (a false
    // positive: the string has grown to hold what is appended)
#ifndef __clang__  // g++ only
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
    const std::string want = std::string("83") + "a448617368" + kHashBin + "a445546167" +
                             "a6572f22763122" + "a454696d65" + c.time_hex;
#ifndef __clang__
#pragma GCC diagnostic pop
#endif
    EXPECT_EQ(Hex(Encode(rec)), want);
    EtagWithHash back;
    ASSERT_TRUE(Decode(Encode(rec), &back));
    EXPECT_EQ(back, rec);
  }

  StorageData absent{std::nullopt, WallTime(seconds(1))};
  EXPECT_EQ(Hex(Encode(absent)), "82a444617461c0a454696d65d6ff00000001");
  StorageData bytes{std::string("\x00\x01", 2), WallTime(seconds(1))};
  EXPECT_EQ(Hex(Encode(bytes)), "82a444617461c4020001a454696d65d6ff00000001");
  // Longer texts and data take the wider length forms.
  StorageData big{std::string(300, 'x'), WallTime(seconds(1))};
  EXPECT_EQ(Hex(Encode(big)).substr(0, 18), "82a444617461c5012c");
  EtagWithHash long_tag{Seq16(), std::string(40, 'e'), WallTime()};
  EXPECT_NE(Hex(Encode(long_tag)).find("a445546167d928"), std::string::npos);
  for (const StorageData& r : {absent, bytes, big}) {
    StorageData back;
    ASSERT_TRUE(Decode(Encode(r), &back));
    EXPECT_EQ(back, r);
  }
}

TEST(CacheRecordBytes, ReadingSkipsUnknownKeysAndKeepsFieldsBeforeAnError) {
  // Keys in another order, with an unknown key holding a nested map and an array.
  // g++ 12 checks the inlined std::string append against the short string's local buffer (a false
  // positive: the string has grown to hold what is appended)
#ifndef __clang__  // g++ only
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
  std::string data = Unhex(std::string("83") + "a454696d65d6ff00000002" + "a178" +
                           "82a16193010203a162c3" + "a444617461a3616263");
#ifndef __clang__
#pragma GCC diagnostic pop
#endif
  StorageData s;
  ASSERT_TRUE(Decode(data, &s));
  EXPECT_EQ(s.Data, "abc");
  EXPECT_EQ(s.Time, WallTime(seconds(2)));

  struct Bad {
    const char* name;
    std::string hex;
    const char* error;
  };
  const Bad bad[] = {
      {"short hash", std::string("83a445546167a17aa448617368c403010203a454696d65d6ff00000001"),
       "invalid hash length"},
      {"truncated", std::string("83a445546167a17aa448617368c410000102"),
       "msgpack: unexpected end of data"},
      {"not a map", "c0", "msgpack: unexpected code=c0 decoding map length"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    EtagWithHash rec;
    auto st = Decode(Unhex(b.hex), &rec);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), b.error);
    if (std::string(b.name) != "not a map") {
      EXPECT_EQ(rec.ETag, "z") << "the field read before the damage is kept";
      EXPECT_FALSE(rec.Hash.IsValid());
      EXPECT_EQ(rec.Time, WallTime());
    }
  }
  // A nesting bomb in an unknown key is refused, not followed.
  std::string deep = "81a178";
  for (int i = 0; i < 100; ++i) deep += "91";
  deep += "c0";
  StorageData d;
  auto st = Decode(Unhex(deep), &d);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "msgpack: nesting too deep");
}

}  // namespace
}  // namespace orvane::component::profile::cachefile
