#include "listener/tuic/server.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "listener/tuic/inbound.h"
#include "transport/tuic/v5/protocol.h"

namespace orvane::listener::tuic {
namespace {

namespace tt = transport::tuic;

// The defaults and the relay size clamp: the frame (size plus one packet command's overhead) is
// at most 1400 bytes, the overhead being version 4's when tokens are set.
TEST(TuicServer, DefaultsAndTheRelaySizeClamp) {
  const int64_t v4 = static_cast<int64_t>(tt::v4::kPacketOverhead);
  const int64_t v5 = static_cast<int64_t>(tt::v5::kPacketOverhead);
  struct Case {
    const char* name;
    bool tokens;
    int64_t size, want;
  } cases[] = {
      {"tokens, default size", true, 0, 1400 - v4},
      {"users only, default size", false, 0, 1400 - v5},
      {"a small size stays", true, 500, 500},
      {"a large size is cut", false, 5000, 1400 - v5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::TuicServer r;
    if (c.tokens) r.token = {"t"};
    r.users["00000000-0000-0000-0000-000000000001"] = "pw";
    r.max_udp_relay_packet_size = c.size;
    r.max_datagram_frame_size = 9999;  // carried, changes nothing
    auto o = BuildServerOption(&r);
    ASSERT_TRUE(o) << o.error().Text();
    EXPECT_EQ(r.max_udp_relay_packet_size, c.want);
    EXPECT_EQ(o->max_udp_relay_packet_size, static_cast<size_t>(c.want));
    EXPECT_EQ(r.max_idle_time, 15000);
    EXPECT_EQ(o->authentication_timeout, std::chrono::milliseconds(1000));
    EXPECT_EQ(o->cwnd, 32);
    EXPECT_EQ(o->tokens.size(), c.tokens ? 1u : 0u);
    ASSERT_EQ(o->users.size(), 1u);
    EXPECT_EQ(o->users.begin()->first[15], 1);
    EXPECT_EQ(o->users.begin()->second, "pw");
  }
}

// A user key must be a UUID: anything else is refused by name instead of standing in for the
// all-zero UUID (where several such keys would replace one another).
TEST(TuicServer, UserKeysThatAreNotUuidsAreRefused) {
  for (const char* key : {"alice", "", "00000000-0000-0000-0000-00000000000g"}) {
    config::TuicServer r;
    r.users[key] = "pw";
    auto o = BuildServerOption(&r);
    ASSERT_FALSE(o) << key;
    EXPECT_EQ(o.error().Text(), std::string("tuic: user \"") + key + "\" is not a UUID");
  }
  config::TuicServer neg;
  neg.cwnd = -1;
  EXPECT_FALSE(BuildServerOption(&neg));
}

// The record's text leaves out empty optional members but always writes certificate, key, ECH
// key and the multiplexer record; the fixed section's value becomes the same record.
TEST(TuicServer, RecordTextAndTheFixedSection) {
  config::TuicServer r;
  r.enable = true;
  r.listen = "127.0.0.1:1";
  EXPECT_EQ(r.String(),
            R"({"enable":true,"listen":"127.0.0.1:1","certificate":"","private-key":"",)"
            R"("ech-key":"","mux-option":{"brutal":{"enabled":false}}})");
  auto v = boost::json::parse(
      R"({"enable":true,"listen":"127.0.0.1:1","token":["a","b"],"users":{"u":"p"},)"
      R"("certificate":"c","private-key":"k","congestion-controller":"cubic",)"
      R"("max-idle-time":15000,"authentication-timeout":1000,"alpn":["h3"],)"
      R"("max-udp-relay-packet-size":1500,"cwnd":0})");
  auto s = FromSetting(v);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(s->enable);
  EXPECT_EQ(s->token, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s->users.at("u"), "p");
  EXPECT_EQ(s->congestion_controller, "cubic");
  EXPECT_EQ(s->max_udp_relay_packet_size, 1500);
  EXPECT_EQ(s->alpn, std::vector<std::string>{"h3"});
  EXPECT_FALSE(FromSetting(boost::json::parse(R"({"enable":"yes"})")));
  auto off = FromSetting(boost::json::value());
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enable);
}

}  // namespace
}  // namespace orvane::listener::tuic
