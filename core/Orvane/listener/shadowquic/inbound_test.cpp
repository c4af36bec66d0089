// The shadowquic entry of `listeners`: presets of keys left out, the required keys, the JLS
// server name derived from the upstream, and the record's users in order.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "listener/listener.h"
#include "listener/shadowquic/inbound.h"

namespace orvane::listener::shadowquic {
namespace {

Result<constant::InboundListenerPtr> Parse(std::string_view json) {
  return BuiltinTypes()->Parse(boost::json::parse(json).as_object());
}

const ShadowQuicOption& OptionOf(const constant::InboundListenerPtr& l) {
  return std::dynamic_pointer_cast<inbound::Config<ShadowQuicOption>>(l->Config())->Get();
}

TEST(ShadowQuicInbound, PresetsAndRequiredKeys) {
  auto r = Parse(R"({"type":"shadowquic","name":"s","port":"443","jls-upstream":{"addr":"www.example.org:443"}})");
  ASSERT_TRUE(r) << r.error().Text();
  const auto& o = OptionOf(*r);
  EXPECT_EQ(o.alpn, (std::vector<std::string>{"h3"}));
  EXPECT_TRUE(o.zero_rtt);
  EXPECT_EQ(o.congestion_controller, "bbr");
  EXPECT_EQ(o.max_idle_time, 30000);
  EXPECT_EQ(o.max_datagram_frame_size, 1400);
  EXPECT_EQ((*r)->Address(), "");

  auto off = Parse(R"({"type":"shadowquic","name":"s","port":"443","zero-rtt":false,
                       "users":[{"username":"b","password":"2"},{"username":"a","password":"1"}],
                       "jls-upstream":{"addr":"x:1"}})");
  ASSERT_TRUE(off) << off.error().Text();
  EXPECT_FALSE(OptionOf(*off).zero_rtt);
  auto record = BuildServer(OptionOf(*off), "127.0.0.1:443");
  ASSERT_EQ(record.users.size(), 2u);
  EXPECT_EQ(record.users[0].username, "b");
  EXPECT_EQ(record.users[1].username, "a");

  struct Bad {
    const char* entry;
    const char* part;
  } bad[] = {
      {R"({"type":"shadowquic","name":"s","port":"443"})", "jls-upstream"},
      {R"({"type":"shadowquic","name":"s","port":"443","jls-upstream":{"sni":"x"}})", "addr"},
      {R"({"type":"shadowquic","name":"s","port":"443","jls-upstream":{"addr":"x:1"},"users":[{"username":"a"}]})",
       "password"},
  };
  for (const auto& b : bad) {
    auto e = Parse(b.entry);
    ASSERT_FALSE(e) << b.entry;
    EXPECT_NE(e.error().Text().find(b.part), std::string::npos) << e.error().Text();
  }
}

TEST(ShadowQuicInbound, JlsServerNameFromTheUpstream) {
  struct Case {
    std::string addr, want;
  } cases[] = {{"www.example.org:443", "www.example.org"},
               {"192.0.2.1:443", ""},
               {"[2001:db8::1]:443", ""},
               {"plain-name", "plain-name"}};
  for (const auto& c : cases) EXPECT_EQ(JLSServerName(c.addr), c.want) << c.addr;
}

}  // namespace
}  // namespace orvane::listener::shadowquic
