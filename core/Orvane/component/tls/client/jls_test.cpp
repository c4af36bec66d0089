// The JLS random: sealed for a user over the rest of a hello, opened only by the same user over
// the same hello; malformed hellos and seeds refused.
#include <gtest/gtest.h>

#include "component/tls/client/jls.h"

namespace orvane::component::tls::client {
namespace {

Bytes Hello(uint8_t type, uint8_t filler) {
  Bytes m = {type, 0, 0, 60};
  m.resize(64, filler);
  return m;
}

TEST(Jls, FakeRandomOpensOnlyForTheSameUserAndHello) {
  auto auth = JlsHelloAuthData(Hello(1, 0x11), 1);
  ASSERT_TRUE(auth);
  const Bytes seed(16, 0x42);
  auto never = [](std::span<uint8_t>) -> Status { return Fail("no more seeds"); };
  auto r = JlsBuildFakeRandom("alice", "secret", seed, never, *auth);
  ASSERT_TRUE(r);
  EXPECT_TRUE(JlsCheckFakeRandom("alice", "secret", *r, *auth));
  EXPECT_FALSE(JlsCheckFakeRandom("alice", "secreT", *r, *auth));
  EXPECT_FALSE(JlsCheckFakeRandom("bob", "secret", *r, *auth));
  auto other = JlsHelloAuthData(Hello(1, 0x12), 1);
  ASSERT_TRUE(other);
  EXPECT_FALSE(JlsCheckFakeRandom("alice", "secret", *r, *other));
  auto again = JlsBuildFakeRandom("alice", "secret", seed, never, *other);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *r);

  // The random's own bytes do not count: a hello that differs only there has the same data.
  Bytes m = Hello(1, 0x11);
  std::fill(m.begin() + 6, m.begin() + 38, 0xEE);
  auto same = JlsHelloAuthData(m, 1);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *auth);
}

TEST(Jls, InvalidInputs) {
  EXPECT_FALSE(JlsHelloAuthData(Hello(2, 0), 1));                  // a ServerHello where a ClientHello goes
  EXPECT_FALSE(JlsHelloAuthData(Bytes{1, 0, 0, 30, 0, 0, 0}, 1));  // too short
  Bytes wrong_len = Hello(1, 0);
  wrong_len[3] = 61;
  EXPECT_FALSE(JlsHelloAuthData(wrong_len, 1));
  auto r = JlsBuildFakeRandom("a", "b", Bytes(15), nullptr, Bytes(40));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "jls: random seed must be 16 bytes");
  EXPECT_FALSE(JlsCheckFakeRandom("a", "b", Bytes(31), Bytes(40)));
}

}  // namespace
}  // namespace orvane::component::tls::client
