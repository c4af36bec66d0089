#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "constant/adapters.h"
#include "constant/rule.h"
#include "constant/rule_type.h"
#include "constant/tunnel.h"

namespace orvane::constant {
namespace {

TEST(Chain, StringAndLast) {
  struct Case {
    Chain chain;
    std::string text, last;
  };
  for (const Case& tc : {Case{{}, "", ""}, Case{{"DIRECT"}, "DIRECT", "DIRECT"},
                         Case{{"HK-01", "Proxy"}, "Proxy[HK-01]", "HK-01"},
                         Case{{"HK-01", "Auto", "Proxy"}, "Proxy[HK-01]", "HK-01"}}) {
    EXPECT_EQ(tc.chain.String(), tc.text);
    EXPECT_EQ(tc.chain.Last(), tc.last);
  }
}

TEST(DelayHistory, JSONKeepsFieldOrderAndTrimsTheFraction) {
  using namespace std::chrono;
  struct Case {
    WallTime time;
    uint16_t delay;
    std::string want;
  };
  WallTime t = sys_days{year{2024} / 3 / 5} + hours(7) + minutes(8) + seconds(9);
  for (const Case& tc : {
           Case{t, 0, R"({"time":"2024-03-05T07:08:09Z","delay":0})"},
           Case{t + milliseconds(500), 123, R"({"time":"2024-03-05T07:08:09.5Z","delay":123})"},
           Case{t + nanoseconds(1), 65535, R"({"time":"2024-03-05T07:08:09.000000001Z","delay":65535})"},
       }) {
    EXPECT_EQ((DelayHistory{tc.time, tc.delay}).MarshalJSON(), tc.want);
  }
}

class FakePacket final : public UDPPacket {
 public:
  std::span<const uint8_t> Data() const override { return data; }
  void Drop() override { drops++; }
  net::NetAddrPtr LocalAddr() const override { return from; }
  Task<Result<size_t>> WriteBack(std::span<const uint8_t> b, const net::NetAddrPtr&) override {
    co_return b.size();
  }
  std::vector<uint8_t> data{1, 2, 3};
  net::NetAddrPtr from = netip::UDPAddrFrom(netip::MustParseAddrPort("127.0.0.1:5353"));
  int drops = 0;
};

TEST(PacketAdapter, KeyIsTakenOnceAndCallsAreForwarded) {
  auto p = std::make_shared<FakePacket>();
  auto m = std::make_shared<Metadata>();
  auto pa = NewPacketAdapter(p, m);
  EXPECT_EQ(pa->Key(), "127.0.0.1:5353");
  p->from = netip::UDPAddrFrom(netip::MustParseAddrPort("127.0.0.1:9"));
  EXPECT_EQ(pa->Key(), "127.0.0.1:5353") << "the key does not follow later addresses";
  EXPECT_EQ(pa->LocalAddr()->String(), "127.0.0.1:9");
  EXPECT_EQ(pa->Metadata(), m);
  EXPECT_EQ(pa->Data().size(), 3u);
  pa->Drop();
  EXPECT_EQ(p->drops, 1);
}

// A rule on the destination IP: without an address it asks for resolution first.
class IPRule final : public Rule {
 public:
  std::string Adapter() const override { return "Proxy"; }
  RuleMatch Match(const Metadata& m, const RuleMatchHelper& h) const override {
    if (!m.dst_ip.IsValid()) {
      return h.ip_resolved ? RuleMatch::No() : RuleMatch::Needs(RuleMatch::Need::kResolveIP);
    }
    return m.dst_ip == netip::MustParseAddr("127.0.0.2") ? RuleMatch::Yes("Proxy") : RuleMatch::No();
  }
  std::string Payload() const override { return "127.0.0.2/32"; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return RuleType::kIPCIDR; }
};

TEST(Rule, MatchRuleRunsEachLookupOnceAndAsksAgain) {
  struct Case {
    const char* name;
    std::string resolves_to;  // "" : resolution finds nothing
    bool want;
  };
  for (const Case& tc : {Case{"resolved into the range", "127.0.0.2", true},
                         Case{"resolved elsewhere", "127.0.0.3", false},
                         Case{"resolution fails", "", false}}) {
    SCOPED_TRACE(tc.name);
    boost::asio::io_context io;
    Metadata m;
    m.host = "example.test";
    RuleMatchHelper h;
    int resolves = 0, lookups = 0;
    RuleMatch got;
    IPRule rule;
    boost::asio::co_spawn(io, [&]() -> Task<void> {
      got = co_await MatchRule(
          rule, m, h,
          [&](Metadata& md) -> Task<void> {
            resolves++;
            if (!tc.resolves_to.empty()) md.dst_ip = netip::MustParseAddr(tc.resolves_to);
            co_return;
          },
          [&](Metadata&) -> Task<void> {
            lookups++;
            co_return;
          });
    }, boost::asio::detached);
    io.run();
    EXPECT_EQ(got.matched, tc.want);
    if (tc.want) { EXPECT_EQ(got.adapter, "Proxy"); }
    EXPECT_EQ(resolves, 1);
    EXPECT_EQ(lookups, 0);
    EXPECT_TRUE(h.ip_resolved);
  }
}

}  // namespace
}  // namespace orvane::constant
