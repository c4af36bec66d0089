#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "transport/vless/encryption/client.h"
#include "transport/vless/encryption/encryption_testing.h"
#include "transport/vless/encryption/server.h"

namespace orvane::transport::vless::encryption {
namespace {

using testing::B64;

const testing::KeyPair& X() {
  static const auto k = testing::X25519Pair();
  return k;
}
const testing::KeyPair& M() {
  static const auto k = testing::MlkemPair();
  return k;
}

TEST(ClientSetting, ParserTable) {
  const std::string x = X().client, m = M().client;
  const std::string key33 = B64(std::vector<uint8_t>(33, 7));
  const std::string bad_ek = B64(std::vector<uint8_t>(1184, 0xFF));  // coefficients above q
  struct Case {
    std::string text;
    std::string err;  // empty: accepted
    uint32_t mode = 0, seconds = 0;
    size_t keys = 0;
    int relays = 0;
    size_t lens = 0, gaps = 0;
  };
  const std::string p = "mlkem768x25519plus.";
  const Case cases[] = {
      {p + "native.1rtt." + x, "", 0, 0, 1, 32},
      {p + "xorpub.0rtt." + m + "." + x, "", 1, 1, 2, 1152},
      {p + "random.0rtt.100-35-35.75-0-10." + x + ".50-0-20", "", 2, 1, 1, 32, 2, 1},
      {p + "xorpub.0rtt." + key33, "invaild vless encryption value: " + p + "xorpub.0rtt." + key33},
      {p + "native.1rtt", "invaild vless encryption value: " + p + "native.1rtt"},
      {"mlkem768.native.1rtt." + x, "invaild vless encryption value: mlkem768.native.1rtt." + x},
      {p + "plain.1rtt." + x, "invaild vless encryption value: " + p + "plain.1rtt." + x},
      {p + "native.2rtt." + x, "invaild vless encryption value: " + p + "native.2rtt." + x},
      {p + "native.1rtt." + x + "!", "invaild vless encryption value: " + p + "native.1rtt." + x + "!"},
      {p + "native.1rtt.100-35-35", "failed to use encryption: empty nfsPKeysBytes"},
      {p + "native.1rtt.90-100-200." + x,
       "failed to use encryption: first padding length must not be smaller than 35"},
      {p + "native.1rtt." + bad_ek, "failed to use encryption: mlkem: invalid encapsulation key"},
  };
  auto clock = clock::System();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    auto r = NewClient(c.text, clock);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->XorMode(), c.mode);
    EXPECT_EQ((*r)->Seconds(), c.seconds);
    EXPECT_EQ((*r)->KeyCount(), c.keys);
    EXPECT_EQ((*r)->RelaysLength(), c.relays);
    EXPECT_EQ((*r)->PaddingLens().size(), c.lens);
    EXPECT_EQ((*r)->PaddingGaps().size(), c.gaps);
  }
  for (const char* none : {"", "none"}) {
    auto r = NewClient(none, clock);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r) << "no encryption for " << none;
  }
}

TEST(ServerSetting, ParserTable) {
  boost::asio::io_context io;
  const std::string x = X().server, m = M().server;
  const std::string p = "mlkem768x25519plus.";
  struct Case {
    std::string text;
    std::string err;
    int64_t from = 0, to = 0;
    bool cleaner = false;
    int relays = 0;
  };
  const Case cases[] = {
      {p + "random.600s." + m, "", 600, 0, true, 1088},
      {p + "native.300-600s." + x, "", 300, 600, true, 32},
      {p + "xorpub.600." + m + "." + x, "", 600, 0, true, 1152},
      {p + "native.0s." + x, "", 0, 0, false, 32},
      {p + "native.abc." + x, "invaild vless decryption value: " + p + "native.abc." + x},
      {p + "native.300-x." + x, "invaild vless decryption value: " + p + "native.300-x." + x},
      {p + "plain.0s." + x, "invaild vless decryption value: " + p + "plain.0s." + x},
      {p + "native.0s." + B64(std::vector<uint8_t>(33, 1)),
       "invaild vless decryption value: " + p + "native.0s." + B64(std::vector<uint8_t>(33, 1))},
      {p + "native.0s", "invaild vless decryption value: " + p + "native.0s"},
      {p + "native.0s.100-35-35", "failed to use decryption: empty nfsSKeysBytes"},
      {p + "native.0s.100-10-10." + x,
       "failed to use decryption: first padding length must not be smaller than 35"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    auto r = NewServer(c.text, clock::System(), io.get_executor());
    if (!c.err.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ((*r)->SecondsFrom(), c.from);
    EXPECT_EQ((*r)->SecondsTo(), c.to);
    EXPECT_EQ((*r)->CleanerStarted(), c.cleaner);
    EXPECT_EQ((*r)->RelaysLength(), c.relays);
    (*r)->Close();
  }
}

TEST(Setting, InitOnce) {
  auto c = *NewClient("mlkem768x25519plus.native.1rtt." + X().client, clock::System());
  auto st = c->Init({std::vector<uint8_t>(32, 9)}, 0, 0, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "already initialized");
  boost::asio::io_context io;
  auto s = *NewServer("mlkem768x25519plus.native.0s." + X().server, clock::System(), io.get_executor());
  st = s->Init({std::vector<uint8_t>(32, 9)}, 0, 0, 0, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "already initialized");
}

TEST(Padding, ParserTable) {
  struct Case {
    std::string text;
    std::string err;
    std::vector<PaddingItem> lens, gaps;
  };
  const Case cases[] = {
      {"", "", {}, {}},
      {"100-35-35", "", {{100, 35, 35}}, {}},
      {"100-111-1111.75-0-111.50-0-3333", "", {{100, 111, 1111}, {50, 0, 3333}}, {{75, 0, 111}}},
      {"100-35-35-7-7", "", {{100, 35, 35}}, {}},
      {"90-100-200", "first padding length must not be smaller than 35"},
      {"100-34-200", "first padding length must not be smaller than 35"},
      {"100-100-200.50-10-20.0-0-70000", "total padding length must not be larger than 65553"},
      {"100-35-65553.0-0-9.0-0-0", "", {{100, 35, 65553}, {0, 0, 0}}, {{0, 0, 9}}},
      {"100-35", "invalid padding lenth/gap parameter: 100-35"},
      {"100-35-35.5--9", "invalid padding lenth/gap parameter: 5--9"},
      {"100-35-35..", "invalid padding lenth/gap parameter: "},
      {"100-35-x", "strconv.Atoi: parsing \"x\": invalid syntax"},
      {"100-35-99999999999999999999", "strconv.Atoi: parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<PaddingItem> lens, gaps;
    auto st = ParsePadding(c.text, lens, gaps);
    if (!c.err.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(lens, c.lens);
    EXPECT_EQ(gaps, c.gaps);
  }
}

TEST(Padding, DrawsStayInTheirBounds) {
  // The default plan: 111..1110 always, plus 0..3332 in about half of the draws.
  int with_second = 0;
  for (int i = 0; i < 2000; ++i) {
    const auto plan = CreatPadding({}, {});
    ASSERT_EQ(plan.lens.size(), 2u);
    ASSERT_EQ(plan.gaps.size(), 1u);
    EXPECT_GE(plan.lens[0], 111);
    EXPECT_LE(plan.lens[0], 1110);
    EXPECT_GE(plan.lens[1], 0);
    EXPECT_LE(plan.lens[1], 3332);
    EXPECT_LE(plan.gaps[0].count(), 110);
    EXPECT_EQ(plan.total, plan.lens[0] + plan.lens[1]);
    with_second += plan.lens[1] > 0;
  }
  EXPECT_GT(with_second, 800);
  EXPECT_LT(with_second, 1200);
  // P 0: a draw of 0 is not above it, so about one draw in a hundred still counts.
  const auto fixed = CreatPadding({{100, 35, 35}, {0, 5, 5}}, {{100, 7, 7}});
  EXPECT_EQ(fixed.lens[0], 35);
  EXPECT_EQ(fixed.gaps[0].count(), 7);
}

TEST(Padding, RandBetweenNeverReachesTheLargerBound) {
  EXPECT_EQ(RandBetween(5, 5), 5);
  bool saw_low = false;
  for (int i = 0; i < 500; ++i) {
    const int64_t a = RandBetween(3, 6), b = RandBetween(6, 3);
    EXPECT_GE(a, 3);
    EXPECT_LT(a, 6);
    EXPECT_GE(b, 3);
    EXPECT_LT(b, 6);
    saw_low |= a == 3;
  }
  EXPECT_TRUE(saw_low);
}

}  // namespace
}  // namespace orvane::transport::vless::encryption
