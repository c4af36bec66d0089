#include "component/dhcp/dhcp.h"

#include <gtest/gtest.h>

namespace orvane::component::dhcp {
namespace {

// A reply built from the DISCOVER the client sends, as a server would answer it.
std::vector<uint8_t> Reply(uint32_t xid, std::vector<uint8_t> options) {
  const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
  auto m = BuildDiscover(std::span<const uint8_t, 6>(mac), xid);
  m.resize(240);
  m[0] = 2;
  m.insert(m.end(), options.begin(), options.end());
  return m;
}

TEST(DhcpTest, Discover) {
  const uint8_t mac[6] = {2, 0x11, 0x22, 0x33, 0x44, 0x55};
  auto m = BuildDiscover(std::span<const uint8_t, 6>(mac), 0x01020304);
  ASSERT_EQ(m.size(), 247u);
  EXPECT_EQ(m[0], 1);
  EXPECT_EQ((std::vector<uint8_t>(m.begin() + 4, m.begin() + 8)), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(m[10], 0x80);  // broadcast flag
  EXPECT_EQ((std::vector<uint8_t>(m.begin() + 28, m.begin() + 34)),
            (std::vector<uint8_t>(mac, mac + 6)));
  EXPECT_EQ((std::vector<uint8_t>(m.begin() + 236, m.end())),
            (std::vector<uint8_t>{99, 130, 83, 99, 53, 1, 1, 55, 1, 6, 255}));
}

TEST(DhcpTest, Offers) {
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    std::optional<std::vector<std::string>> want;
  };
  const uint32_t xid = 77;
  std::vector<Case> cases = {
      {"offer with two servers", Reply(xid, {53, 1, 2, 6, 8, 10, 0, 0, 53, 10, 0, 0, 54, 255}),
       std::vector<std::string>{"10.0.0.53", "10.0.0.54"}},
      {"foreign transaction id", Reply(xid + 1, {53, 1, 2, 6, 4, 10, 0, 0, 53, 255}),
       std::nullopt},
      {"an ACK is not an offer", Reply(xid, {53, 1, 5, 6, 4, 10, 0, 0, 53, 255}), std::nullopt},
      {"offer without option 6", Reply(xid, {53, 1, 2, 255}), std::vector<std::string>{}},
      {"option running past the end", Reply(xid, {53, 1, 2, 6, 40, 10, 0}), std::nullopt},
      {"too short", std::vector<uint8_t>(100, 2), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseOffer(c.datagram, xid);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    std::vector<std::string> texts;
    for (auto& a : *got) texts.push_back(a.String());
    EXPECT_EQ(texts, *c.want);
  }
}

}  // namespace
}  // namespace orvane::component::dhcp
