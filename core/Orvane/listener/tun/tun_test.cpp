// The TUN listener's start steps (DNS-hijack list, ranges, hijack matching) and a listener over a
// fake adapter: its address text and reported settings, the failure of an adapter that does not
// open, and a ping into the adapter's own prefix answered by the stack.
#include <gtest/gtest.h>

#include <future>

#include "component/ipstack/packet.h"
#include "listener/tun/tun.h"
#include "log/log.h"

namespace orvane::listener::tun {
namespace {

namespace tundev = velora::platform::tundev;
using netip::MustParseAddrPort;
using netip::MustParsePrefix;

TEST(TunSetup, DnsHijackListAndServers) {
  config::Tun t;
  t.dns_hijack = {"any:53", "tcp://any:53", "udp://198.18.0.2:5353"};
  // The last address of each family has no successor: skipped, not blacklisted as an empty text.
  t.inet4_address = {MustParsePrefix("198.18.0.1/30"), MustParsePrefix("255.255.255.255/32")};
  t.inet6_address = {MustParsePrefix("fdfe:dcba:9876::1/126"),
                     MustParsePrefix("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128")};
  std::vector<std::string> servers;
  auto l = DnsHijackList(t, &servers);
  ASSERT_TRUE(l) << l.error().Text();
  std::vector<netip::AddrPort> want = {
      MustParseAddrPort("0.0.0.0:53"), MustParseAddrPort("0.0.0.0:53"),
      MustParseAddrPort("198.18.0.2:5353"), MustParseAddrPort("198.18.0.2:53"),
      MustParseAddrPort("[fdfe:dcba:9876::2]:53")};
  EXPECT_EQ(*l, want);
  EXPECT_EQ(servers, (std::vector<std::string>{"198.18.0.2", "fdfe:dcba:9876::2"}));

  // An entry without a port is refused. The null server list shows that a caller who doesn't need
  // those texts may leave it out.
  t.dns_hijack = {"1.1.1.1"};
  auto bad = DnsHijackList(t, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("parse dns-hijack url error: ", 0), 0u) << bad.error().Text();
}

TEST(TunSetup, ShouldHijackDns) {
  struct Case {
    std::vector<std::string> list;
    const char* dst;
    bool want;
  } cases[] = {
      {{"0.0.0.0:53"}, "8.8.8.8:53", true},
      {{"0.0.0.0:53"}, "[2001:db8::1]:53", true},
      {{"0.0.0.0:53"}, "8.8.8.8:5353", false},
      {{"0.0.0.0:5353"}, "9.9.9.9:53", true},
      {{"0.0.0.0:5353"}, "1.1.1.1:5353", false},
      {{"198.18.0.2:53"}, "198.18.0.2:53", true},
      {{"198.18.0.2:53"}, "198.18.0.2:80", false},
      {{"[::]:53"}, "1.2.3.4:53", true},
  };
  for (const auto& c : cases) {
    std::vector<netip::AddrPort> l;
    for (const auto& e : c.list) l.push_back(MustParseAddrPort(e));
    // The failure message reads c.list[0], so a case added here needs at least one list entry.
    EXPECT_EQ(ShouldHijackDns(l, MustParseAddrPort(c.dst)), c.want) << c.list[0] << " " << c.dst;
  }
}

// A single value n becomes the range n to n, and singles come before the texts. The base follows
// the prefix of each bound on its own: "0b11:0o17" is 3 to 15, and "010:20" is 8 to 20 because the
// leading 0 means octal. A reversed range such as "5:3" is passed on as it stands, neither swapped
// nor refused.
TEST(TunSetup, Ranges) {
  struct Case {
    std::vector<uint32_t> singles;
    std::vector<std::string> texts;
    std::string err;
    std::vector<Range<uint32_t>> want;
  } cases[] = {
      {{5}, {"1:3"}, "", {{5, 5}, {1, 3}}},
      {{}, {"0x10:0x20", "0b11:0o17", "010:20"}, "", {{16, 32}, {3, 15}, {8, 20}}},
      {{}, {"1000"}, "missing ':' in range: 1000", {}},
      {{}, {":2000"}, "missing range start: :2000", {}},
      {{}, {"1000:"}, "missing range end: 1000:", {}},
      {{}, {"x:2"}, "parse range start", {}},
      {{}, {"1:99999999999"}, "parse range end", {}},
      {{}, {"5:3"}, "", {{5, 3}}},
  };
  for (const auto& c : cases) {
    auto r = ParseRanges32(c.singles, c.texts);
    // An empty err marks a case that must parse; the want of a failing case is not looked at.
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      // rfind(text, 0) == 0 is a starts-with test, so the table can leave out the detail that
      // follows "parse range start" or "parse range end".
      EXPECT_EQ(r.error().Text().rfind(c.err, 0), 0u) << r.error().Text();
    }
  }
}

// Fixture that replaces the adapter, the routing table and the network monitor with fakes. The
// factory shares routes_ and net_ with the test, which can therefore change the network under a
// running listener and read back what was written.
class FakeTun : public ::testing::Test {
 protected:
  // The environment has no DNS front and no dial settings; tests that look at dial settings call
  // MakeFactory themselves. The monitor function hands out the same net_ at each call, so
  // net_->Change() reaches whichever listener registered with it.
  Factory Make(std::function<Result<tundev::DevicePtr>(const tundev::Options&)> open) {
    return MakeFactory({.workers = &workers_,
                        .clock = clock::System(),
                        .open_device = open,
                        .routes = routes_,
                        .network_monitor = [net = net_] { return net; }});
  }
  // The environment holds a plain pointer to this pool, so the fixture has to outlive the
  // listeners, which are locals of the test bodies.
  runtime::WorkerPool workers_{1};
  std::shared_ptr<velora::platform::route::FakeSystem> routes_ = velora::platform::route::NewFake();
  std::shared_ptr<velora::platform::route::FakeNetworkMonitor> net_ =
      velora::platform::route::NewFakeNetworkMonitor();
};

TEST_F(FakeTun, StartsAnswersLocalPingsAndCloses) {
  // The test keeps its own reference to the device it hands to the listener, to inject packets and
  // watch the ones that come out.
  auto dev = tundev::NewFake("fake", 9000);
  tundev::Options seen;
  auto make = Make([&](const tundev::Options& o) -> Result<tundev::DevicePtr> {
    seen = o;
    return tundev::DevicePtr(dev);
  });
  // No device name, MTU or GSO size is set here, so the values checked below are the ones filled
  // in at start.
  config::Tun t;
  t.enable = true;
  t.auto_redirect = true;
  t.inet4_address = {MustParsePrefix("198.18.0.1/30")};
  auto l = make(t, nullptr, {});
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(seen.name, "Orvane");
  EXPECT_EQ(seen.mtu, 9000u);
  EXPECT_TRUE(seen.offload) << "the stack takes offloaded segments";
  EXPECT_EQ((*l)->Config().device, "Orvane");
  // The option was switched on above; the reported settings and the address text must show it as
  // off.
  EXPECT_FALSE((*l)->Config().auto_redirect);
  EXPECT_EQ((*l)->Config().gso_max_size, 65536u);
  EXPECT_EQ((*l)->Address(),
            "Orvane([198.18.0.1/30],[]), mtu: 9000, auto route: false, auto redir: false, ip stack: "
            "gVisor");

  // An echo request to the adapter's own prefix comes back as a reply.
  std::promise<std::vector<uint8_t>> reply;
  // A promise accepts one value and throws on a second, so packets after the first are dropped.
  // The bytes are copied out because the span does not own them.
  bool got = false;
  dev->SetSink([&](std::span<const uint8_t> p) {
    if (!got) {
      got = true;
      reply.set_value({p.begin(), p.end()});
    }
  });
  std::vector<uint8_t> req;
  const uint8_t data[] = {1, 2, 3, 4};
  component::ipstack::BuildICMPEcho(req, netip::MustParseAddr("198.18.0.1"),
                                    netip::MustParseAddr("198.18.0.2"),
                                    component::ipstack::kEchoRequest4, 7, 1, data);
  dev->Inject(req);
  // Taking the future after the injection loses nothing: the promise's shared state keeps a value
  // that was set earlier.
  auto f = reply.get_future();
  // The bounded wait turns a missing reply into a test failure instead of a hang.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto p = f.get();
  auto ip = component::ipstack::ParseIP(p);
  ASSERT_TRUE(ip);
  // The reply must carry the pinged address as its source, and below the identifier 7 of the
  // request, or a pinging program could not match it.
  EXPECT_EQ(ip->src.String(), "198.18.0.2");
  auto m = component::ipstack::ParseICMP(ip->payload, 4, ip->src, ip->dst);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, component::ipstack::kEchoReply4);
  EXPECT_EQ(m->id, 7);
  EXPECT_TRUE((*l)->Close());
}

// The error of the open function reaches the caller behind the prefix "configure tun interface: ".
TEST_F(FakeTun, AdapterThatDoesNotOpen) {
  auto make = Make([](const tundev::Options&) -> Result<tundev::DevicePtr> {
    return Fail("no such device");
  });
  config::Tun t;
  t.enable = true;
  auto l = make(t, nullptr, {});
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "configure tun interface: no such device");

  // The open function would still fail, yet the range error is the one reported: ranges are parsed
  // before the adapter is opened.
  t.include_uid_range = {"1000"};
  l = make(t, nullptr, {});
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "parse include_uid_range: missing ':' in range: 1000");
}

// Port bounds are 16 bits: a bigger one is refused rather than cut to another port.
TEST(TunSetup, PortRangesRefuseBoundsAbove65535) {
  struct Case {
    std::vector<std::string> texts;
    std::string err;
    // Holds what the texts alone yield; the loop adds the range for the single port 443 in front.
    std::vector<Range<uint16_t>> want;
  } cases[] = {
      {{"1:65535", "0x50:0x51"}, "", {{1, 65535}, {80, 81}}},
      {{"70000:70010"}, R"(parse range start: strconv.ParseUint: parsing "70000": value out of range)", {}},
      {{"80:65536"}, R"(parse range end: strconv.ParseUint: parsing "65536": value out of range)", {}},
  };
  for (const auto& c : cases) {
    // The bounds 70000 and 65536 need more than 16 bits. Cut down they would be 4464 and 0, which
    // are valid-looking ports, hence the error.
    auto r = ParseRanges16({443}, c.texts);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      // The case is const, so the expected list is copied before {443, 443} goes in at the front,
      // where singles belong.
      auto want = c.want;
      want.insert(want.begin(), {443, 443});
      EXPECT_EQ(*r, want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

// Follows each filter option into its field of the route settings, with singles and range texts
// merged into one list: user id 5 and "1:3" give {5, 5} and {1, 3}.
TEST(TunSetup, RouteSettingsCarryTheFilters) {
  config::Tun t;
  t.inet4_address = {MustParsePrefix("198.18.0.1/30")};
  t.include_uid = {5};
  t.include_uid_range = {"1:3"};
  // Hexadecimal bounds: 0x3e8 is 1000 and 0x7cf is 1999.
  t.exclude_uid_range = {"0x3e8:0x7cf"};
  t.exclude_src_port = {40000};
  t.exclude_dst_port_range = {"53:53"};
  t.include_interface = {"br0"};
  t.exclude_interface = {"eth1"};
  auto s = RouteSettings(t, "tun7");
  ASSERT_TRUE(s) << s.error().Text();
  namespace route = velora::platform::route;
  EXPECT_EQ(s->include_uid, (std::vector<route::UidRange>{{5, 5}, {1, 3}}));
  EXPECT_EQ(s->exclude_uid, (std::vector<route::UidRange>{{1000, 1999}}));
  EXPECT_EQ(s->exclude_sport, (std::vector<route::PortRange>{{40000, 40000}}));
  EXPECT_EQ(s->exclude_dport, (std::vector<route::PortRange>{{53, 53}}));
  EXPECT_EQ(s->include_interface, std::vector<std::string>{"br0"});
  EXPECT_EQ(s->exclude_interface, std::vector<std::string>{"eth1"});
  EXPECT_FALSE(s->strict);
  // The same configuration is converted again with one flag changed, so the difference in strict
  // comes from that flag.
  t.strict_route = true;
  s = RouteSettings(t, "tun7");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->strict);

  // Each case spoils one option of a fresh configuration. The lambdas capture nothing, which lets
  // them convert to the plain function pointer.
  struct Bad {
    void (*set)(config::Tun&);
    const char* err;
  } bad[] = {
      {[](config::Tun& c) { c.include_uid_range = {"7"}; }, "parse include_uid_range: missing ':' in range: 7"},
      {[](config::Tun& c) { c.exclude_uid_range = {":7"}; }, "parse exclude_uid_range: missing range start: :7"},
      {[](config::Tun& c) { c.exclude_src_port_range = {"7:"}; },
       "parse exclude_src_port_range: missing range end: 7:"},
      {[](config::Tun& c) { c.exclude_dst_port_range = {"1:70000"}; },
       R"(parse exclude_dst_port_range: parse range end: strconv.ParseUint: parsing "70000": value out of range)"},
  };
  for (const auto& b : bad) {
    config::Tun c;
    b.set(c);
    auto r = RouteSettings(c, "tun7");
    ASSERT_FALSE(r) << b.err;
    // The whole text is compared because its prefix tells the user which of the similar options is
    // wrong.
    EXPECT_EQ(r.error().Text(), b.err);
  }
}

TEST(TunSetup, RouteSettingsSplitTheListsByFamily) {
  config::Tun t;
  t.inet4_address = {MustParsePrefix("198.18.0.1/30")};
  t.route_address = {MustParsePrefix("10.0.0.0/8"), MustParsePrefix("fd00::/8")};
  t.inet4_route_address = {MustParsePrefix("172.16.0.0/12")};
  t.inet6_route_address = {MustParsePrefix("fc00::/8")};
  t.route_exclude_address = {MustParsePrefix("fd00:1::/64")};
  t.inet4_route_exclude_address = {MustParsePrefix("10.1.0.0/16")};
  // A rule index other than 0 is kept, while the table index is left unset to get its default of
  // 2022.
  t.iproute2_rule_index = 100;
  auto rs = RouteSettings(t, "tun7");
  ASSERT_TRUE(rs) << rs.error().Text();
  const auto& s = *rs;
  EXPECT_EQ(s.device, "tun7");
  EXPECT_EQ(s.table, 2022);
  EXPECT_EQ(s.rule_priority, 100);
  // These flags follow the adapter's own addresses, not the route lists: inet6 stays false
  // although route6 has two entries.
  EXPECT_TRUE(s.inet4);
  EXPECT_FALSE(s.inet6);
  auto texts = [](const std::vector<netip::Prefix>& l) {
    std::string out;
    for (const auto& p : l) out += p.String() + " ";
    return out;
  };
  EXPECT_EQ(texts(s.route4), "10.0.0.0/8 172.16.0.0/12 ");
  EXPECT_EQ(texts(s.route6), "fd00::/8 fc00::/8 ");
  EXPECT_EQ(texts(s.exclude4), "10.1.0.0/16 ");
  EXPECT_EQ(texts(s.exclude6), "fd00:1::/64 ");
}

TEST_F(FakeTun, AutoRouteInstallsRoutesAndCloseRemovesOnlyItsOwn) {
  namespace route = velora::platform::route;
  // Makes a new fake for each open, under the requested name, because this test starts the
  // listener several times.
  auto make = Make([](const tundev::Options& o) -> Result<tundev::DevicePtr> {
    return tundev::DevicePtr(tundev::NewFake(o.name, o.mtu));
  });
  config::Tun t;
  t.enable = true;
  t.device = "tunr";
  t.auto_route = true;
  t.inet4_address = {MustParsePrefix("198.18.0.1/30")};
  t.inet6_address = {MustParsePrefix("fdfe:dcba:9876::1/126")};
  t.route_exclude_address = {MustParsePrefix("192.168.0.0/16")};
  // Another program's route to everything in another table was there first (what stands in the
  // adapter's own table and at its rule priorities is a stopped core's, and goes at the start).
  route::Entry theirs{.kind = route::Entry::Kind::kRoute,
                      .route = {MustParsePrefix("0.0.0.0/0"), "tunr", 2023}};
  std::string why;
  // The foreign route uses the same device name as the listener, so a cleanup that went by device
  // instead of by table would remove it.
  ASSERT_EQ(routes_->Add(theirs, &why), route::System::Outcome::kDone);
  auto l = make(t, nullptr, {});
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_NE((*l)->Address().find("auto route: true"), std::string::npos);
  std::vector<std::string> now;
  for (const auto& e : routes_->Entries()) now.push_back(e.String());
  EXPECT_EQ(now, (std::vector<std::string>{
                     "route 0.0.0.0/0 dev tunr table 2023", "route 0.0.0.0/0 dev tunr table 2022", "route ::/0 dev tunr table 2022",
                     "rule 9000: to 192.168.0.0/16 lookup 254", "rule 9001: ipv4 lookup 2022",
                     "rule 9001: ipv6 lookup 2022"}));
  EXPECT_TRUE((*l)->Close());
  EXPECT_EQ(routes_->Entries(), std::vector<route::Entry>{theirs});

  // A route the system refuses fails the start, and nothing of it stays.
  routes_->FailOn(route::Plan(*RouteSettings(t, "tunr"))[1]);
  // The refused entry is the second of the plan, the IPv6 default route. The IPv4 one has been
  // added by then, so this start has something to roll back.
  l = make(t, nullptr, {});
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(),
            "configure tun interface: add route ::/0 dev tunr table 2022: operation not permitted");
  EXPECT_EQ(routes_->Entries(), std::vector<route::Entry>{theirs});

  // Without auto-route nothing is written.
  t.auto_route = false;
  l = make(t, nullptr, {});
  ASSERT_TRUE(l) << l.error().Text();
  // The one remaining entry is the foreign route.
  EXPECT_EQ(routes_->Entries().size(), 1u);
  EXPECT_TRUE((*l)->Close());
}

TEST_F(FakeTun, AutoDetectInterfaceBindsDialsToTheDefaultInterface) {
  auto settings = std::make_shared<component::dialer::Settings>();
  auto open = [](const tundev::Options& o) -> Result<tundev::DevicePtr> {
    return tundev::DevicePtr(tundev::NewFake(o.name, o.mtu));
  };
  // Built without the fixture's Make because the listener and the test must share one settings
  // object, through which the finder becomes visible.
  auto make = MakeFactory({.workers = &workers_,
                           .clock = clock::System(),
                           .dial_settings = settings,
                           .open_device = open,
                           .routes = routes_,
                           .network_monitor = [net = net_] { return net; }});
  config::Tun t;
  t.enable = true;
  t.device = "tund";
  t.auto_detect_interface = true;
  t.inet4_address = {MustParsePrefix("198.18.0.1/30")};
  routes_->SetDefaultInterface(4, "eth9");
  auto first = make(t, nullptr, {});
  ASSERT_TRUE(first) << first.error().Text();
  // The finder is fetched once and asked again after the table changes below, so its answers must
  // follow the current default interface, not the one found at start.
  auto finder = settings->DefaultInterfaceFinder();
  ASSERT_NE(finder, nullptr);
  EXPECT_EQ(finder->FindInterfaceName(netip::MustParseAddr("203.0.113.5")), "eth9");
  // The adapter itself is never the answer; with nothing else the dial is made to fail.
  routes_->SetDefaultInterface(4, "tund");
  // The adapter was opened as "tund". Returning that name would send the program's own connections
  // back into the tunnel.
  EXPECT_EQ(finder->FindInterfaceName(netip::MustParseAddr("203.0.113.5")), "<invalid>");
  routes_->SetDefaultInterface(6, "eth6");
  EXPECT_EQ(finder->FindInterfaceName(netip::MustParseAddr("203.0.113.5")), "eth6")
      << "the IPv6 default is tried last";

  // A different device name does not help: the settings have room for one finder, so a second
  // listener with this option is refused while the first one runs.
  t.device = "tune";
  auto second = make(t, nullptr, {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "not allowed two tun listener using auto-detect-interface");
  EXPECT_EQ(settings->DefaultInterfaceFinder(), finder) << "the first one's finder stays";
  EXPECT_TRUE((*first)->Close());
  // Close must give the finder's place back, otherwise the next start would be refused like the
  // one above.
  EXPECT_EQ(settings->DefaultInterfaceFinder(), nullptr);
  second = make(t, nullptr, {});
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_NE(settings->DefaultInterfaceFinder(), nullptr);
  EXPECT_TRUE((*second)->Close());
}

// The log lines published while fn runs, up to a marker logged after it.
std::vector<std::string> LogOf(const std::function<void()>& fn) {
  // The counter makes each marker unique, so a marker from an earlier call cannot end this one too
  // soon.
  static int n = 0;
  const std::string marker = "tun-test-marker-" + std::to_string(++n);
  // The subscription has to exist before fn runs, or the lines it logs could be missed.
  auto sub = log::Subscribe();
  fn();
  log::Infoln("%s", marker);
  std::vector<std::string> out;
  for (;;) {
    // The wait ends at the marker or, if nothing arrives for 20 seconds, with the lines collected
    // so far.
    auto e = sub->ReceiveFor(std::chrono::seconds(20));
    if (!e || e->payload == marker) break;
    out.push_back(e->payload);
  }
  log::UnSubscribe(sub);
  return out;
}

// auto-route and auto-detect-interface follow the default interface: a move is logged, the
// interface cache is read again; the monitors stop with the listener. A monitor that does not
// start fails the start before the adapter opens, and leaves nothing behind.
TEST_F(FakeTun, MonitorsFollowTheDefaultInterface) {
  // Counts how often the cache really asks for the interface list, which is how the test sees that
  // the cache was dropped.
  int listings = 0;
  auto cache = std::make_shared<component::iface::Cache>(
      clock::System(), [&]() -> Result<std::vector<component::iface::RawInterface>> {
        ++listings;
        return std::vector<component::iface::RawInterface>{};
      });
  auto settings = std::make_shared<component::dialer::Settings>();
  settings->Update([&](component::dialer::DialSettings& d) { d.interfaces = cache; });
  int opened = 0;
  auto make = MakeFactory({.workers = &workers_,
                           .clock = clock::System(),
                           .dial_settings = settings,
                           .open_device = [&](const tundev::Options& o) -> Result<tundev::DevicePtr> {
                             ++opened;
                             return tundev::DevicePtr(tundev::NewFake(o.name, o.mtu));
                           },
                           .routes = routes_,
                           .network_monitor = [net = net_] { return net; }});
  config::Tun t;
  t.enable = true;
  t.device = "tunm";
  t.auto_detect_interface = true;
  routes_->SetDefaultInterface(4, "eth0");
  auto l = make(t, nullptr, {});
  ASSERT_TRUE(l) << l.error().Text();
  // Two reads and one listing: the second is served from the cache. This is the baseline for the
  // counts in the steps below.
  ASSERT_TRUE(cache->Get());
  ASSERT_TRUE(cache->Get());
  EXPECT_EQ(listings, 1);

  // Steps build on each other. Staying on eth0 logs nothing and keeps the count at 1; wlan0 is a
  // change, so the next read lists again, giving 2; tunm counts as no default at all, giving 3; an
  // empty name is still no default, so nothing happens.
  struct Step {
    const char* v4;
    std::vector<std::string> lines;  // the monitor's lines among what the change logs
    int listings;
  } steps[] = {
      {"eth0", {}, 1},
      {"wlan0", {"[TUN] default interface changed by monitor, => wlan0"}, 2},
      {"tunm", {"[TUN] default interface lost by monitor"}, 3},  // the adapter is no answer
      {"", {}, 3},
  };
  for (const auto& st : steps) {
    routes_->SetDefaultInterface(4, st.v4);
    auto lines = LogOf([&] { net_->Change(); });
    std::vector<std::string> monitor_lines;
    // A change may log other lines as well, so just the monitor's own are compared.
    for (const auto& line : lines)
      if (line.find("by monitor") != std::string::npos) monitor_lines.push_back(line);
    EXPECT_EQ(monitor_lines, st.lines) << st.v4;
    // Dropping the cache lists nothing by itself; it takes this read to make a drop show up in the
    // count.
    ASSERT_TRUE(cache->Get());
    EXPECT_EQ(listings, st.listings) << st.v4 << ": the cache is dropped on a change only";
  }
  EXPECT_TRUE((*l)->Close());
  // eth5 differs from the last state, so a callback still registered would log a change here.
  routes_->SetDefaultInterface(4, "eth5");
  EXPECT_TRUE(LogOf([&] { net_->Change(); }).empty()) << "the callback went with the listener";

  // Neither option: no monitor is started at all, so its failure does not matter.
  net_->FailStart("netlink refused");
  t.auto_detect_interface = false;
  l = make(t, nullptr, {});
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_TRUE((*l)->Close());
  // Tries each option alone, since either one needs the monitor.
  for (bool route : {true, false}) {
    t.auto_route = route;
    t.auto_detect_interface = !route;
    // Earlier starts in this test have already raised the counter.
    opened = 0;
    l = make(t, nullptr, {});
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Text(), "start NetworkUpdateMonitor: netlink refused");
    EXPECT_EQ(opened, 0) << "the adapter is not opened";
    // The monitor is started first, so its failure must leave no routes and no finder in the dial
    // settings.
    EXPECT_TRUE(routes_->Entries().empty());
    EXPECT_EQ(settings->DefaultInterfaceFinder(), nullptr);
  }
}

// strict-route: the refusals, and first the rules that spare sockets bound to each interface of
// the system, refreshed when the network changes; Close takes every one of them away.
TEST_F(FakeTun, StrictRouteSparesBoundSocketsAsInterfacesComeAndGo) {
  auto make = Make([](const tundev::Options& o) -> Result<tundev::DevicePtr> {
    return tundev::DevicePtr(tundev::NewFake(o.name, o.mtu));
  });
  config::Tun t;
  t.enable = true;
  t.device = "tuns";
  t.auto_route = true;
  t.strict_route = true;
  t.inet4_address = {MustParsePrefix("198.18.0.1/30")};
  t.exclude_src_port = {40000};
  auto texts = [&] {
    std::vector<std::string> out;
    for (const auto& e : routes_->Entries()) out.push_back(e.String());
    return out;
  };
  // Of these three, eth0 alone gets bound rules; the loopback and the adapter itself are left out.
  routes_->SetInterfaces({"lo", "eth0", "tuns"});
  auto l = make(t, nullptr, {});
  ASSERT_TRUE(l) << l.error().Text();
  // The unreachable route has the highest 32-bit metric, 4294967295, so it applies when the
  // adapter's route is not there to win. The adapter has no IPv6 address, so that family gets an
  // unreachable rule at 9001 instead of a lookup in table 2022. The excluded port needs one rule
  // per protocol and family.
  const std::vector<std::string> plan = {
      "route 0.0.0.0/0 dev tuns table 2022",
      "route unreachable 0.0.0.0/0 table 2022 metric 4294967295",
      "rule 9000: ipv4 ipproto tcp sport 40000-40000 lookup 254",
      "rule 9000: ipv4 ipproto udp sport 40000-40000 lookup 254",
      "rule 9001: ipv4 lookup 2022",
      "rule 9000: ipv6 ipproto tcp sport 40000-40000 lookup 254",
      "rule 9000: ipv6 ipproto udp sport 40000-40000 lookup 254",
      "rule 9001: ipv6 unreachable"};
  auto want = std::vector<std::string>{"rule 9000: ipv4 oif eth0 lookup 254",
                                       "rule 9000: ipv6 oif eth0 lookup 254"};
  want.insert(want.end(), plan.begin(), plan.end());
  EXPECT_EQ(texts(), want) << "the bound rules come first";

  routes_->SetInterfaces({"lo", "eth0", "tuns", "wlan0"});
  net_->Change();
  // The new rules are expected at the end, which shows that the refresh adds what is missing
  // instead of writing the whole set again.
  want.push_back("rule 9000: ipv4 oif wlan0 lookup 254");
  want.push_back("rule 9000: ipv6 oif wlan0 lookup 254");
  EXPECT_EQ(texts(), want) << "a new interface is spared too; the others' rules stay in place";
  routes_->SetInterfaces({"lo", "tuns", "wlan0"});
  net_->Change();
  // The first two entries are the eth0 rules, one per family.
  want.erase(want.begin(), want.begin() + 2);
  EXPECT_EQ(texts(), want) << "a gone interface's rules go";
  EXPECT_TRUE((*l)->Close());
  EXPECT_TRUE(routes_->Entries().empty());

  // Without strict-route no bound rules and no refusals.
  t.strict_route = false;
  l = make(t, nullptr, {});
  ASSERT_TRUE(l) << l.error().Text();
  // The start still writes its ordinary routes and rules; just the two kinds that strict routing
  // adds must be absent.
  for (const auto& e : texts()) {
    EXPECT_EQ(e.find("oif"), std::string::npos) << e;
    EXPECT_EQ(e.find("unreachable"), std::string::npos) << e;
  }
  EXPECT_TRUE((*l)->Close());

  // A bad range fails the start before anything is written.
  t.exclude_dst_port_range = {"1:70000"};
  l = make(t, nullptr, {});
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text().rfind("parse exclude_dst_port_range: ", 0), 0u) << l.error().Text();
  // The table was emptied by the last Close, so an entry here could only come from the failed
  // start.
  EXPECT_TRUE(routes_->Entries().empty());
}

}  // namespace
}  // namespace orvane::listener::tun
