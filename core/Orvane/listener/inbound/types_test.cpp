// The table of inbound types: registrations from the folders win over the refusals of words and
// keys not built yet, whatever the order, and a key registered again keeps its reconcile place.
#include "listener/inbound/types.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace orvane::listener::inbound {
namespace {

class NoSlot final : public ServerSlot {
 public:
  void ReCreate(const boost::json::value&, const SlotContext&, const constant::TunnelPtr&) override {}
  void Close() override {}
};

SlotFactory Make() {
  return [] { return std::make_unique<NoSlot>(); };
}

std::vector<std::string> Keys(const InboundTypes& t) {
  std::vector<std::string> out;
  for (const auto& s : t.Servers()) out.push_back(s.key + "=" + s.slot_name);
  return out;
}

TEST(InboundTypes, RegistrationsWinOverRefusalsAndKeepTheirPlace) {
  InboundTypes t;
  t.AddListener("vless", [](const boost::json::object&) -> Result<constant::InboundListenerPtr> {
    return Fail("built");
  });
  t.AddUnavailable("vless");
  t.AddUnavailable("trojan");
  t.AddServer("port", "http", Make());
  t.AddServer("ss-config", "ss", Make());
  t.AddUnbuiltServer("ss-config", "Start ShadowSocks server error: %s", "not built");
  t.AddUnbuiltServer("vmess-config", "Start Vmess server error: %s", "not built");
  t.AddServer("port", "http2", Make());

  auto parse = [&](const char* json) {
    auto r = t.Parse(boost::json::parse(json).as_object());
    return r ? std::string("ok") : r.error().Text();
  };
  EXPECT_EQ(parse(R"({"type":"vless"})"), "built");
  EXPECT_EQ(parse(R"({"type":"trojan"})"), "inbound type trojan is not available in this build");
  EXPECT_EQ(parse(R"({"type":"nope"})"), "unsupport proxy type: nope");
  EXPECT_EQ(parse(R"({"type":7})"), "missing type");
  EXPECT_EQ(parse(R"({})"), "missing type");
  EXPECT_EQ(Keys(t), (std::vector<std::string>{"port=http2", "ss-config=ss",
                                               "vmess-config=vmess-config"}));
}

}  // namespace
}  // namespace orvane::listener::inbound
