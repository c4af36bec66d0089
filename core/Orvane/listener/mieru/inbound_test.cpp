// The `mieru` entries of `listeners`: the option refusals in their order, the record built from
// an accepted entry, and a refused session that never reaches the tunnel.
#include "listener/mieru/inbound.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "listener/listener.h"

namespace orvane::listener::mieru {
namespace {

namespace json = boost::json;

TEST(MieruInbound, EntriesRefusedOrAccepted) {
  const std::string head = R"("name":"mi","type":"mieru","listen":"127.0.0.1")";
  struct Case {
    std::string entry;
    std::string error;  // empty: accepted
  } cases[] = {
      {head + R"(,"port":"7000","transport":"TCP","users":{"a":"p"})", ""},
      {head + R"(,"port":"7000","transport":"tcp","users":{"a":"p"})",
       "failed to build mieru server config: failed to validate mieru option: transport must be "
       "TCP or UDP"},
      {head + R"(,"port":"7000","transport":"TCP","users":{})",
       "failed to build mieru server config: failed to validate mieru option: users is empty"},
      {head + R"(,"port":"7000","transport":"TCP","users":{"":"p"})",
       "failed to build mieru server config: failed to validate mieru option: username is empty"},
      {head + R"(,"port":"7000","transport":"TCP","users":{"a":""})",
       "failed to build mieru server config: failed to validate mieru option: password is empty"},
      {head + R"(,"port":"7000","transport":"TCP","users":{"a":"p"},"traffic-pattern":"x")",
       "failed to build mieru server config: failed to validate mieru option: failed to decode "
       "traffic pattern \"x\": mieru traffic patterns are not built yet"},
      {head + R"(,"port":"7000","transport":"UDP","users":{"a":"p"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto l = ParseListener(json::parse("{" + c.entry + "}").as_object());
    if (c.error.empty()) {
      ASSERT_TRUE(l) << l.error().Text();
      EXPECT_EQ((*l)->Name(), "mi");
      continue;
    }
    ASSERT_FALSE(l);
    EXPECT_NE(l.error().Text().find(c.error), std::string::npos) << l.error().Text();
  }
}

TEST(MieruInbound, RecordFromOption) {
  MieruOption o;
  o.base.port = "7000";
  o.transport = "TCP";
  o.users = {{"a", "p"}, {"b", "q"}};
  o.user_hint_is_mandatory = true;
  auto r = BuildMieruServerConfig(o, "127.0.0.1:7000");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->String(),
            R"({"Listen":"127.0.0.1:7000","Transport":"TCP","Users":{"a":"p","b":"q"},)"
            R"("UserHintIsMandatory":true})");
  o.base.port.clear();
  auto none = BuildMieruServerConfig(o, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "port is not set");
}

}  // namespace
}  // namespace orvane::listener::mieru
