#include "config/live_general.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "log/log_testing.h"

namespace orvane::config {
namespace {

struct Owners {
  runtime::WorkerPool workers{1};
  tunnel::statistic::Manager stats;
  std::shared_ptr<tunnel::Tunnel> tunnel =
      tunnel::NewTunnel({.workers = &workers, .clock = clock::System(), .stats = &stats});
  component::dialer::Settings dial;
  component::geodata::Settings geo;
  component::http::Settings http;
  adapter::DelaySettings delay;
  adapter::inbound::Settings inbound;
  bool ipv6 = false, etag = false;
  int flushes = 0;
  ~Owners() {
    tunnel->Close();
    workers.Stop();
  }
  GeneralOwners Get() {
    GeneralOwners o;
    o.tunnel = tunnel.get();
    o.dial = &dial;
    o.geo = &geo;
    o.http = &http;
    o.delay = &delay;
    o.inbound = &inbound;
    o.set_ipv6 = [this](bool v) { ipv6 = v; };
    o.ipv6 = [this] { return ipv6; };
    o.set_etag = [this](bool v) { etag = v; };
    o.etag = [this] { return etag; };
    o.flush_interfaces = [this] { flushes++; };
    o.read_inbound = [](Inbound&) {};
    o.read_geo_update = [](General&) {};
    return o;
  }
};

// An owner left out is a construction error naming it, not a value that reads as zero.
TEST(LiveGeneral, AMissingOwnerIsAConstructionError) {
  Owners owners;
  struct Case {
    std::function<void(GeneralOwners&)> drop;
    const char* error;
  } cases[] = {
      {[](GeneralOwners& o) { o.tunnel = nullptr; }, "live general settings: no tunnel given"},
      {[](GeneralOwners& o) { o.http = nullptr; }, "live general settings: no http settings given"},
      {[](GeneralOwners& o) { o.ipv6 = nullptr; }, "live general settings: no ipv6 switch given"},
      {[](GeneralOwners& o) { o.read_inbound = nullptr; },
       "live general settings: no inbound reader given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    GeneralOwners o = owners.Get();
    c.drop(o);
    try {
      EngineGeneral live(std::move(o));
      ADD_FAILURE() << "built without it";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(LiveGeneral, UpdateWritesTheOwnersAndGetReadsThemBack) {
  Owners owners;
  EngineGeneral live(owners.Get());
  General before = live.Get();
  EXPECT_EQ(before.keep_alive_idle, 0);
  EXPECT_EQ(before.geodata_loader, "memconservative");
  EXPECT_EQ(before.geosite_matcher, "succinct");

  General g;
  g.ipv6 = true;
  g.tcp_concurrent = true;
  g.inbound.inbound_tfo = true;
  g.keep_alive_idle = 15;
  g.keep_alive_interval = 30;
  g.disable_keep_alive = true;
  g.unified_delay = true;
  g.interface_name = "eth9";
  g.routing_mark = 255;
  g.geodata_mode = true;
  g.geodata_loader = "memc";
  g.geosite_matcher = "hybrid";
  g.geox_url = {"http://a/ip", "http://a/mmdb", "http://a/asn", "http://a/site"};
  g.global_ua = "ua/1";
  g.etag_support = true;
  {
    log::testing::LogRecorder rec;
    live.Update(g, false);
    EXPECT_TRUE(rec.Sync().empty());  // quiet without logging
  }
  General got = live.Get();
  EXPECT_TRUE(got.ipv6);
  EXPECT_TRUE(got.tcp_concurrent);
  EXPECT_TRUE(got.inbound.inbound_tfo);
  EXPECT_FALSE(got.inbound.inbound_mptcp);
  EXPECT_EQ(got.keep_alive_idle, 15);
  EXPECT_EQ(got.keep_alive_interval, 30);
  EXPECT_TRUE(got.disable_keep_alive);
  EXPECT_TRUE(got.unified_delay);
  EXPECT_EQ(got.interface_name, "eth9");
  EXPECT_EQ(got.routing_mark, 255);
  EXPECT_TRUE(got.geodata_mode);
  EXPECT_EQ(got.geodata_loader, "memconservative");
  EXPECT_EQ(got.geosite_matcher, "mph");
  EXPECT_TRUE(got.geox_url == g.geox_url);
  EXPECT_EQ(got.global_ua, "ua/1");
  EXPECT_TRUE(got.etag_support);
  EXPECT_EQ(owners.flushes, 1);

  // What Get gave, handed back, changes nothing it writes (the interface cache is still dropped).
  live.Update(got, false);
  General again = live.Get();
  EXPECT_TRUE(again == got);
  EXPECT_EQ(owners.flushes, 2);

  g.geosite_matcher = "anything";
  {
    log::testing::LogRecorder rec;
    live.Update(g, true);
    auto lines = rec.Sync();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Use routing mark: 0xff"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Use tcp concurrent"), lines.end());
  }
  EXPECT_EQ(live.Get().geosite_matcher, "succinct");
  live.Update(before, false);
}

// A parse over the real owners: the document's settings are in force while it runs and the
// previous ones are back afterwards, also when the parse fails.
TEST(LiveGeneral, ParseRestoresTheOwners) {
  Owners owners;
  auto live = std::make_shared<EngineGeneral>(owners.Get());
  owners.geo.SetLoader("standard");
  owners.dial.SetDefaultInterface("eth0");
  ParseEnv env;
  env.clock = clock::System();
  env.live = live;
  std::string during;
  env.rule_provider =
      [&](const std::string&,
          const boost::json::value&) -> Result<constant::provider::RuleProviderPtr> {
    during = owners.geo.LoaderName() + "/" + owners.dial.DefaultInterface();
    return Fail(Error::New("no providers here"));
  };
  auto cfg = Parse(
      "geodata-loader: memc\ninterface-name: wlan0\n"
      "rule-providers: {p: {type: inline, behavior: domain}}\n",
      env);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Text(), "no providers here");
  EXPECT_EQ(during, "memconservative/wlan0");
  EXPECT_EQ(owners.geo.LoaderName(), "standard");
  EXPECT_EQ(owners.dial.DefaultInterface(), "eth0");
}

}  // namespace
}  // namespace orvane::config
