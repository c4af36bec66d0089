/*
 * Tests planning, installing and the kernel's own view, in that order. The RoutePlan tests compare
 * Plan and PlanBound with entry lists spelled out through small helpers, the RouteInstall tests
 * run Install on the system from NewFake, and the NetlinkRoutes tests run it on NewSystem inside a
 * network namespace and ask the ip tool what came of it. That last group needs root and skips
 * itself otherwise. Where a case sets no table or priority, table 2022 and priorities 9000 and
 * 9001 are expected.
 */
#include "platform/route/route.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace velora::platform::route {
namespace {

using orvane::netip::MustParsePrefix;

// Type and metric keep their defaults, which makes this the plain route into the adapter.
Entry R(const char* p, const char* dev = "tun9", int table = 2022) {
  return {.kind = Entry::Kind::kRoute, .route = {MustParsePrefix(p), dev, table}};
}
// An empty `to`, written {} in the cases, gives a rule for every destination.
Entry U(int family, int prio, std::optional<const char*> to, int table) {
  Rule r{family, prio, std::nullopt, table};
  if (to) r.to = MustParsePrefix(*to);
  return {.kind = Entry::Kind::kRule, .rule = r};
}

// The order of the entries is part of what is checked: routes first, then the rules family by
// family, with exclusions one priority ahead of the adapter's lookup.
TEST(RoutePlan, EntriesForTheSettings) {
  struct Case {
    const char* name;
    Settings s;
    std::vector<Entry> want;
  };
  const Case cases[] = {
      {"both families, no lists: everything of each",
       {.device = "tun9", .inet4 = true, .inet6 = true},
       {R("0.0.0.0/0"), R("::/0"), U(4, 9001, {}, 2022), U(6, 9001, {}, 2022)}},
      {"one family only",
       {.device = "tun9", .inet4 = true},
       {R("0.0.0.0/0"), U(4, 9001, {}, 2022)}},
      {"given destinations are masked, repeats and the other family's entries dropped",
       {.device = "tun9",
        .table = 7,
        .rule_priority = 100,
        .inet4 = true,
        .route4 = {MustParsePrefix("10.1.2.3/8"), MustParsePrefix("10.0.0.0/8"),
                   MustParsePrefix("fd00::/8")}},
       {R("10.0.0.0/8", "tun9", 7), U(4, 101, {}, 7)}},
      {"excluded prefixes go to the main table before the adapter's",
       {.device = "tun9",
        .inet4 = true,
        .inet6 = true,
        .exclude4 = {MustParsePrefix("192.168.1.7/24")},
        .exclude6 = {MustParsePrefix("fd00:1::/64")}},
       {R("0.0.0.0/0"), R("::/0"), U(4, 9000, "192.168.1.0/24", kMainTable),
        U(4, 9001, {}, 2022), U(6, 9000, "fd00:1::/64", kMainTable), U(6, 9001, {}, 2022)}},
      {"no address: nothing", {.device = "tun9", .route4 = {MustParsePrefix("10.0.0.0/8")}}, {}},
  };
  for (const auto& c : cases) {
    auto got = Plan(c.s);
    // Has to stop the test on a mismatch, since the loop below indexes want by the size of got.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(got[i], c.want[i]) << c.name << ": " << got[i].String() << " vs " << c.want[i].String();
  }
}

// The refusing twin of a route: it names no device and has the largest metric, so it decides only
// once the real route is gone.
Entry Unreach(const char* p, int table = 2022) {
  return {.kind = Entry::Kind::kRoute,
          .route = {MustParsePrefix(p), "", table, Route::Type::kUnreachable, kFallbackMetric}};
}
// Family, priority and table are overwritten here, so the cases spell out only the selectors. With
// the default table the rule is an exclusion; passing 2022 makes it a lookup in the adapter's
// table.
Entry Sel(int family, int prio, Rule r, int table = kMainTable) {
  r.family = family;
  r.priority = prio;
  r.table = table;
  return {.kind = Entry::Kind::kRule, .rule = r};
}
// The table stays at its default, because a refusing rule looks nothing up. An empty `r` refuses
// the whole family.
Entry Refuse(int family, int prio, Rule r = {}) {
  r.family = family;
  r.priority = prio;
  r.action = Rule::Action::kUnreachable;
  return {.kind = Entry::Kind::kRule, .rule = r};
}

TEST(RoutePlan, FiltersAndStrictRouting) {
  struct Case {
    const char* name;
    Settings s;
    std::vector<Entry> want;
  };
  // Ports multiply by protocol: one source and one destination range, each for TCP (6) and UDP
  // (17), make four rules, and the user id rule before them a fifth. Included filters multiply
  // with each other: two user ids and two interfaces give four lookups at 9001, with the interface
  // as the outer loop. No general lookup follows them, or it would let everything else in. In the
  // strict cases IPv6 has no address, yet it gets its own exclusions at 9000 ahead of the refusal
  // at 9001.
  const Case cases[] = {
      {"excluded user ids and ports keep the main table; ports once for TCP and once for UDP",
       {.device = "tun9",
        .inet4 = true,
        .exclude_uid = {{1000, 1999}},
        .exclude_sport = {{40000, 40010}},
        .exclude_dport = {{53, 53}}},
       {R("0.0.0.0/0"), Sel(4, 9000, {.uid = UidRange{1000, 1999}}),
        Sel(4, 9000, {.ipproto = 6, .sport = PortRange{40000, 40010}}),
        Sel(4, 9000, {.ipproto = 6, .dport = PortRange{53, 53}}),
        Sel(4, 9000, {.ipproto = 17, .sport = PortRange{40000, 40010}}),
        Sel(4, 9000, {.ipproto = 17, .dport = PortRange{53, 53}}), U(4, 9001, {}, 2022)}},
      {"an excluded interface, coming in and going out",
       {.device = "tun9", .inet6 = true, .exclude_interface = {"eth1"}},
       {R("::/0"), Sel(6, 9000, {.iif = "eth1"}), Sel(6, 9000, {.oif = "eth1"}),
        U(6, 9001, {}, 2022)}},
      {"included interfaces and user ids: one lookup per pair, none for everything",
       {.device = "tun9",
        .inet4 = true,
        .include_uid = {{0, 0}, {1000, 1000}},
        .include_interface = {"lo", "br0"}},
       {R("0.0.0.0/0"), Sel(4, 9001, {.uid = UidRange{0, 0}, .iif = "lo"}, 2022),
        Sel(4, 9001, {.uid = UidRange{1000, 1000}, .iif = "lo"}, 2022),
        Sel(4, 9001, {.uid = UidRange{0, 0}, .iif = "br0"}, 2022),
        Sel(4, 9001, {.uid = UidRange{1000, 1000}, .iif = "br0"}, 2022)}},
      {"strict: a fallback refusal per routed destination, and the family without an address "
       "refused beside its exclusions",
       {.device = "tun9",
        .inet4 = true,
        .route4 = {MustParsePrefix("10.0.0.0/8")},
        .exclude_uid = {{7, 7}},
        .strict = true},
       {R("10.0.0.0/8"), Unreach("10.0.0.0/8"), Sel(4, 9000, {.uid = UidRange{7, 7}}),
        U(4, 9001, {}, 2022), Sel(6, 9000, {.uid = UidRange{7, 7}}), Refuse(6, 9001)}},
      {"strict with included user ids refuses only their traffic of the family without address",
       {.device = "tun9", .inet4 = true, .include_uid = {{1000, 1000}}, .strict = true},
       {R("0.0.0.0/0"), Unreach("0.0.0.0/0"),
        Sel(4, 9001, {.uid = UidRange{1000, 1000}}, 2022),
        Refuse(6, 9001, {.uid = UidRange{1000, 1000}})}},
  };
  for (const auto& c : cases) {
    auto got = Plan(c.s);
    // The joined texts make a mismatch readable as whole lists; the entries are then compared
    // themselves, so that a difference the text does not show still fails.
    std::string got_text, want_text;
    for (const auto& e : got) got_text += e.String() + "\n";
    for (const auto& e : c.want) want_text += e.String() + "\n";
    EXPECT_EQ(got_text, want_text) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(RoutePlan, BoundSocketsKeepTheMainTableUnderStrictRouting) {
  // Of the five names eth0 and wlan0 remain, and two families make four rules. IPv6 is included
  // although inet6 is unset, since strict routing refuses that family as well.
  Settings s{.device = "tun9", .inet4 = true, .strict = true};
  EXPECT_EQ(PlanBound(s, {"lo", "eth0", "tun9", "wlan0", "eth0"}),
            (std::vector<Entry>{Sel(4, 9000, {.oif = "eth0"}), Sel(4, 9000, {.oif = "wlan0"}),
                                Sel(6, 9000, {.oif = "eth0"}), Sel(6, 9000, {.oif = "wlan0"})}))
      << "the adapter and lo are left out, repeats dropped, both families";
  s.strict = false;
  EXPECT_TRUE(PlanBound(s, {"eth0"}).empty()) << "without strict routing nothing refuses them";
}

// These texts end up in Install's error messages. The main table appears by its number, 254, and
// protocol 17 by its name.
TEST(RoutePlan, EntryTexts) {
  struct Case {
    Entry e;
    const char* want;
  } cases[] = {
      {Unreach("0.0.0.0/0"), "route unreachable 0.0.0.0/0 table 2022 metric 4294967295"},
      {Sel(4, 9000, {.ipproto = 17, .dport = PortRange{53, 60}}),
       "rule 9000: ipv4 ipproto udp dport 53-60 lookup 254"},
      {Sel(6, 9000, {.uid = UidRange{1, 2}, .oif = "eth0"}),
       "rule 9000: ipv6 uidrange 1-2 oif eth0 lookup 254"},
      {Refuse(6, 9001, {.iif = "lo"}), "rule 9001: ipv6 iif lo unreachable"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.String(), c.want);
}

TEST(RouteInstall, RemovesOnlyWhatItAdded) {
  auto sys = NewFake();
  std::string why;
  // Someone else's route to the same place, and an unrelated rule.
  ASSERT_EQ(sys->Add(R("0.0.0.0/0"), &why), System::Outcome::kDone);
  // Priority and table differ from everything in the plan, so this rule must come through
  // untouched.
  ASSERT_EQ(sys->Add(U(4, 50, "10.0.0.0/8", 100), &why), System::Outcome::kDone);
  // The plan has three entries: the default route, the exclusion at 9000 and the lookup at 9001.
  auto plan = Plan({.device = "tun9", .inet4 = true, .exclude4 = {MustParsePrefix("10.9.0.0/16")}});
  auto inst = Install(sys, plan);
  ASSERT_TRUE(inst) << inst.error().Text();
  // The default route was there before, so Added holds two entries of the three.
  EXPECT_EQ((*inst)->Added().size(), plan.size() - 1) << "the route that was there is not ours";
  // Two foreign entries and two of ours make four; the route both wanted is there once.
  EXPECT_EQ(sys->Entries().size(), 2 + plan.size() - 1);
  // One of ours vanished meanwhile (its device went): removal goes on without an error.
  ASSERT_EQ(sys->Delete(U(4, 9001, {}, 2022), &why), System::Outcome::kDone);
  // The lookup rule deleted just above is missing by now, and a missing entry must not turn
  // removal into a failure.
  EXPECT_TRUE((*inst)->Remove());
  EXPECT_EQ(sys->Entries(), (std::vector<Entry>{R("0.0.0.0/0"), U(4, 50, "10.0.0.0/8", 100)}));
  EXPECT_TRUE((*inst)->Remove()) << "a second removal is a no-op";
}

TEST(RouteInstall, AFailureTakesBackWhatWasAdded) {
  auto sys = NewFake();
  auto plan = Plan({.device = "tun9", .inet4 = true, .inet6 = true});
  // With both families on, two routes come first, so plan[2] is the IPv4 rule. Both routes are in
  // place when the failure strikes and have to be taken back.
  sys->FailOn(plan[2]);
  auto inst = Install(sys, plan);
  ASSERT_FALSE(inst);
  // The error names the step and the entry before the system's reason, so a user can tell which
  // one failed.
  EXPECT_EQ(inst.error().Text(), "add " + plan[2].String() + ": operation not permitted");
  EXPECT_TRUE(sys->Entries().empty());
}

// ---- the system's table, in a network namespace of the test's own ----

std::string Out(const std::string& cmd) {
  // Standard error is merged into the result, because Refused looks for texts that ip prints as
  // errors.
  std::string out;
  if (FILE* f = popen((cmd + " 2>&1").c_str(), "r")) {
    char b[4096];
    while (size_t n = fread(b, 1, sizeof b, f)) out.append(b, n);
    pclose(f);
  }
  return out;
}

// Gives each test a fresh namespace with a veth pair: vr0 plays the adapter, and vr1 the physical
// interface that holds the main table's IPv4 default route.
class NetlinkRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here also skips the test body, but TearDown still runs and must cope with members
    // that were never set.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    // The process id keeps simultaneous runs apart. Tests of one process can share the name
    // because TearDown deletes the namespace after each.
    ns_ = "vr-route-" + std::to_string(getpid());
    if (system(("ip netns add " + ns_ + " 2>/dev/null").c_str()) != 0)
      GTEST_SKIP() << "cannot create network namespaces";
    // Opened before the switch, as this descriptor is the way back to the original namespace.
    home_ = open("/proc/self/ns/net", O_RDONLY);
    int fd = open(("/run/netns/" + ns_).c_str(), O_RDONLY);
    // Moves only the calling thread. Sockets it opens and commands it starts from here on belong
    // to the new namespace, which is how NewSystem and ip come to see the same tables.
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    // With nodad the IPv6 addresses are usable at once, without waiting for duplicate address
    // detection.
    ASSERT_EQ(system("ip link add vr0 type veth peer name vr1 && ip link set vr1 up && ip link set vr0 up && "
                     "ip addr add 198.18.5.1/30 dev vr0 && ip -6 addr add fd00:5::1/126 dev vr0 nodad && "
                     "ip route add default dev vr1"),
              0);
  }
  void TearDown() override {
    // Still -1 if SetUp skipped before entering the namespace, and then there is nothing to return
    // from.
    if (home_ >= 0) {
      setns(home_, CLONE_NEWNET);
      close(home_);
    }
    // The thread has left the namespace by now, so deleting the name lets the kernel dispose of it
    // along with its devices, routes and rules.
    if (!ns_.empty()) (void)system(("ip netns del " + ns_ + " 2>/dev/null").c_str());
  }
  std::string ns_;
  int home_ = -1;
};

TEST_F(NetlinkRoutes, InstallsIntoTheKernelAndRemovesOnlyItsOwn) {
  // Someone else's entries: one equal to ours, one of its own.
  ASSERT_EQ(system("ip route add 10.50.0.0/16 dev vr0 table 2022 && "
                   "ip rule add pref 9001 to 172.31.0.0/16 lookup main"), 0);
  auto sys = NewSystem();
  Settings s{.device = "vr0",
             .inet4 = true,
             .inet6 = true,
             .route4 = {MustParsePrefix("10.50.0.0/16"), MustParsePrefix("192.0.2.0/24")},
             .exclude4 = {MustParsePrefix("192.0.2.128/25")},
             .exclude6 = {MustParsePrefix("fd00:77::/64")}};
  auto inst = Install(sys, Plan(s));
  ASSERT_TRUE(inst) << inst.error().Text();
  auto routes4 = Out("ip route show table 2022");
  EXPECT_NE(routes4.find("10.50.0.0/16 dev vr0"), std::string::npos) << routes4;
  EXPECT_NE(routes4.find("192.0.2.0/24 dev vr0"), std::string::npos) << routes4;
  EXPECT_NE(Out("ip -6 route show table 2022").find("default dev vr0"), std::string::npos);
  auto rules = Out("ip rule show");
  // The tab after the priority is how ip prints a rule; the searches rely on that exact form.
  EXPECT_NE(rules.find("9000:\tfrom all to 192.0.2.128/25 lookup main"), std::string::npos) << rules;
  EXPECT_NE(rules.find("9001:\tfrom all lookup 2022"), std::string::npos) << rules;
  EXPECT_NE(Out("ip -6 rule show").find("9000:\tfrom all to fd00:77::/64 lookup main"),
            std::string::npos);
  // The kernel now sends 192.0.2.9 into the adapter, and the excluded 192.0.2.200 and anything
  // not routed by the main table's default route.
  EXPECT_NE(Out("ip route get 192.0.2.9").find("dev vr0"), std::string::npos);
  EXPECT_NE(Out("ip route get 192.0.2.200").find("dev vr1"), std::string::npos);
  // Table 2022 has no route for this address. A lookup that finds nothing does not end the search,
  // so the kernel goes on to the main table's rule.
  EXPECT_NE(Out("ip route get 203.0.113.1").find("dev vr1"), std::string::npos);

  ASSERT_TRUE((*inst)->Remove());
  // An exact comparison, including the blank ip leaves at the end of the line.
  EXPECT_EQ(Out("ip route show table 2022"), "10.50.0.0/16 dev vr0 scope link \n")
      << "only the route that was there before is left";
  EXPECT_EQ(Out("ip -6 route show table 2022"), "");
  rules = Out("ip rule show");
  // This rule shares priority 9001 with ours and differs in destination and table. It survives
  // because a deletion names the whole rule and not just its priority.
  EXPECT_NE(rules.find("9001:\tfrom all to 172.31.0.0/16 lookup main"), std::string::npos) << rules;
  EXPECT_EQ(rules.find("lookup 2022"), std::string::npos) << rules;
  EXPECT_EQ(rules.find("9000:"), std::string::npos) << rules;
}

TEST_F(NetlinkRoutes, DefaultInterfaceIsTheMainTablesDefaultRoute) {
  auto sys = NewSystem();
  auto names = sys->Interfaces();
  // Sorted because the order in which the system lists interfaces is not what is tested.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"lo", "vr0", "vr1"}));
  EXPECT_EQ(sys->DefaultInterface(4, ""), "vr1");
  EXPECT_EQ(sys->DefaultInterface(4, "vr1"), "") << "the skipped device is not an answer";
  // SetUp adds a default route for IPv4 only.
  EXPECT_EQ(sys->DefaultInterface(6, ""), "") << "no IPv6 default route";
  // The lowest metric wins (vr1's route has 0); a default route in another table does not count.
  ASSERT_EQ(system("ip route add default dev vr0 metric 5 && ip route add default dev vr0 table 77"), 0);
  EXPECT_EQ(sys->DefaultInterface(4, ""), "vr1");
  // With vr1 skipped the answer passes to the next best metric, 5, and is not given up.
  EXPECT_EQ(sys->DefaultInterface(4, "vr1"), "vr0");
  ASSERT_EQ(system("ip route del default dev vr0 metric 5"), 0);
  EXPECT_EQ(sys->DefaultInterface(4, "vr1"), "") << "table 77's route is not the main table's";
}

// The filters as the kernel applies them: `ip route get` with a user id, a mark or ports is the
// kernel's own routing decision for such a socket.
TEST_F(NetlinkRoutes, FiltersSteerTrafficAndRemovalRestoresTheRules) {
  // The complete listings are kept, so the comparison at the end would show a leftover rule as
  // well as a lost one.
  const std::string before4 = Out("ip rule show"), before6 = Out("ip -6 rule show");
  auto sys = NewSystem();
  // The excluded port range 8081 to 8081 holds a single port, and vr1 is excluded both as incoming
  // and as outgoing interface.
  Settings s{.device = "vr0",
             .inet4 = true,
             .inet6 = true,
             .exclude_uid = {{1000, 1999}},
             .exclude_sport = {{40000, 40010}},
             .exclude_dport = {{8081, 8081}},
             .exclude_interface = {"vr1"}};
  auto inst = Install(sys, Plan(s));
  ASSERT_TRUE(inst) << inst.error().Text();
  const auto rules = Out("ip rule show");
  for (const char* want :
       {"9000:\tfrom all uidrange 1000-1999 lookup main", "9000:\tfrom all ipproto tcp sport 40000-40010 lookup main",
        "9000:\tfrom all ipproto udp dport 8081 lookup main", "9000:\tfrom all iif vr1 lookup main",
        "9000:\tfrom all oif vr1 lookup main", "9001:\tfrom all lookup 2022"})
    EXPECT_NE(rules.find(want), std::string::npos) << want << " in\n" << rules;
  // Addresses go to vr0 unless a filter spares them. User id 1500 lies inside 1000-1999 and leaves
  // by vr1, while 2000 is one past the end and enters the adapter; source ports 40005 and 40011
  // test the port range in the same way. Port 8081 is asked for with both protocols, since each
  // has a rule of its own.
  struct Case {
    const char* get;
    const char* dev;
  } cases[] = {
      {"203.0.113.1", "dev vr0"},
      {"203.0.113.1 uid 1500", "dev vr1"},
      {"203.0.113.1 uid 2000", "dev vr0"},
      {"203.0.113.1 ipproto tcp sport 40005", "dev vr1"},
      {"203.0.113.1 ipproto tcp sport 40011", "dev vr0"},
      {"203.0.113.1 ipproto tcp dport 8081", "dev vr1"},
      {"203.0.113.1 ipproto udp dport 8081", "dev vr1"},
      {"203.0.113.1 ipproto tcp dport 8080", "dev vr0"},
      {"203.0.113.1 oif vr1", "dev vr1"},
  };
  for (const auto& c : cases) {
    auto got = Out(std::string("ip route get ") + c.get);
    EXPECT_NE(got.find(c.dev), std::string::npos) << c.get << ": " << got;
  }
  ASSERT_TRUE((*inst)->Remove());
  EXPECT_EQ(Out("ip rule show"), before4);
  EXPECT_EQ(Out("ip -6 rule show"), before6);
  EXPECT_EQ(Out("ip route show table 2022"), "");
}

// An unreachable route and an unreachable rule fail with different errors, EHOSTUNREACH and
// ENETUNREACH, so either text counts as a refusal.
bool Refused(const std::string& route_get) {
  return route_get.find("No route to host") != std::string::npos ||
         route_get.find("Network is unreachable") != std::string::npos;
}

// Included user ids and interfaces narrow what enters the adapter; "lo" stands for this
// machine's own sockets.
TEST_F(NetlinkRoutes, IncludedUidsAndInterfacesNarrowTheAdapter) {
  auto sys = NewSystem();
  // A query without uid runs as the test's own user, root, and so falls outside the included id
  // 1000. In the last case only traffic arriving on vr1 is included, and the machine's own lookups
  // stay with the main table.
  struct Case {
    Settings s;
    std::vector<std::pair<const char*, const char*>> gets;  // `ip route get` arguments, device
  } cases[] = {
      {{.device = "vr0", .inet4 = true, .include_uid = {{1000, 1000}}},
       {{"203.0.113.1 uid 1000", "dev vr0"}, {"203.0.113.1 uid 1001", "dev vr1"},
        {"203.0.113.1", "dev vr1"}}},
      {{.device = "vr0", .inet4 = true, .include_interface = {"lo"}},
       {{"203.0.113.1", "dev vr0"}, {"203.0.113.1 uid 1000", "dev vr0"}}},
      {{.device = "vr0", .inet4 = true, .include_interface = {"vr1"}},
       {{"203.0.113.1", "dev vr1"}}},
  };
  for (const auto& c : cases) {
    auto inst = Install(sys, Plan(c.s));
    ASSERT_TRUE(inst) << inst.error().Text();
    for (const auto& [args, dev] : c.gets) {
      auto got = Out(std::string("ip route get ") + args);
      EXPECT_NE(got.find(dev), std::string::npos) << args << ": " << got;
    }
    // Each case has to clean up before the next, or its rules would go on steering the following
    // queries.
    ASSERT_TRUE((*inst)->Remove());
    EXPECT_EQ(Out("ip route show table 2022"), "");
  }
}

// Strict routing: with the adapter's routes gone its traffic is refused, not sent by the main
// table; IPv6 beside an IPv4-only adapter is refused; a socket bound to the physical interface
// is spared only by its rule (without it the refused lookup leaves no gateway), and removal gives
// the namespace its old roads back.
TEST_F(NetlinkRoutes, StrictRoutingRefusesWhatWouldLeak) {
  // The default routes get gateways here so the checks can look for "via". The device name alone
  // proves nothing for a bound socket: the kernel can answer with that device even when the lookup
  // was refused.
  ASSERT_EQ(system("ip addr add 10.77.0.1/24 dev vr1 && ip route replace default via 10.77.0.2 dev vr1 && "
                   "ip -6 addr add fd00:6::1/64 dev vr1 nodad && ip -6 route add default via fd00:6::2 dev vr1"),
            0);
  const std::string before4 = Out("ip rule show"), before6 = Out("ip -6 rule show");
  auto sys = NewSystem();
  Settings s{.device = "vr0", .inet4 = true, .strict = true};
  auto inst = Install(sys, Plan(s));
  ASSERT_TRUE(inst) << inst.error().Text();
  EXPECT_NE(Out("ip route get 203.0.113.1").find("dev vr0"), std::string::npos);
  EXPECT_TRUE(Refused(Out("ip -6 route get 2001:db8::1"))) << Out("ip -6 route get 2001:db8::1");
  EXPECT_EQ(Out("ip route get 203.0.113.1 oif vr1").find("via 10.77.0.2"), std::string::npos)
      << "bound, but not spared yet: " << Out("ip route get 203.0.113.1 oif vr1");
  // Interfaces reports lo, vr0 and vr1. PlanBound drops the first two, which leaves one rule per
  // family for vr1 at 9000, ahead of the lookup and the refusal at 9001.
  auto bound = Install(sys, PlanBound(s, sys->Interfaces()));
  ASSERT_TRUE(bound) << bound.error().Text();
  EXPECT_NE(Out("ip route get 203.0.113.1 oif vr1").find("via 10.77.0.2 dev vr1"), std::string::npos)
      << Out("ip route get 203.0.113.1 oif vr1");
  EXPECT_NE(Out("ip -6 route get 2001:db8::1 oif vr1").find("via fd00:6::2 dev vr1"), std::string::npos)
      << Out("ip -6 route get 2001:db8::1 oif vr1");
  EXPECT_NE(Out("ip route get 203.0.113.1").find("dev vr0"), std::string::npos) << "unbound: the adapter";
  // The adapter goes down and takes its routes along: the fallback refuses.
  ASSERT_EQ(system("ip link set vr0 down"), 0);
  // Taking vr0 down removes its default route from table 2022. The unreachable route names no
  // device and stays, so the search ends there and does not go on to the main table.
  EXPECT_TRUE(Refused(Out("ip route get 203.0.113.1"))) << Out("ip route get 203.0.113.1");
  EXPECT_NE(Out("ip route get 203.0.113.1 oif vr1").find("via 10.77.0.2 dev vr1"), std::string::npos);
  // The adapter's route is already gone, so this also checks that Remove accepts an entry the
  // kernel dropped by itself.
  ASSERT_TRUE((*inst)->Remove());
  ASSERT_TRUE((*bound)->Remove());
  EXPECT_EQ(Out("ip rule show"), before4);
  EXPECT_EQ(Out("ip -6 rule show"), before6);
  EXPECT_EQ(Out("ip route show table 2022"), "") << "the fallback routes are ours and go";
  EXPECT_NE(Out("ip route get 203.0.113.1").find("via 10.77.0.2 dev vr1"), std::string::npos);
  EXPECT_NE(Out("ip -6 route get 2001:db8::1").find("via fd00:6::2 dev vr1"), std::string::npos);
}

// A rule the kernel refuses part-way (a user id range whose start is above its end) takes back
// the routes and rules added before it.
TEST_F(NetlinkRoutes, ARefusedRuleTakesBackWhatWasAdded) {
  const std::string before4 = Out("ip rule show");
  auto sys = NewSystem();
  // User ids are planned before ports, so the default route and the rule for 5-6 are in place when
  // 9-2 is refused, and the port rules are not reached. Those first two must disappear again.
  Settings s{.device = "vr0",
             .inet4 = true,
             .exclude_uid = {{5, 6}, {9, 2}},
             .exclude_sport = {{100, 200}}};
  auto inst = Install(sys, Plan(s));
  ASSERT_FALSE(inst);
  EXPECT_NE(inst.error().Text().find("uidrange 9-2"), std::string::npos) << inst.error().Text();
  EXPECT_EQ(Out("ip rule show"), before4);
  EXPECT_EQ(Out("ip route show table 2022"), "");
}

TEST_F(NetlinkRoutes, AMissingDeviceFailsAndLeavesNothing) {
  auto sys = NewSystem();
  auto plan = Plan({.device = "vr0", .inet4 = true, .inet6 = true});
  // Placed second, so the IPv4 default route through vr0 is already installed when the lookup of
  // the missing device fails. The rules come after all routes and are not reached, which is why
  // only the table is checked.
  plan.insert(plan.begin() + 1, R("10.60.0.0/16", "nosuchdev"));
  auto inst = Install(sys, plan);
  ASSERT_FALSE(inst);
  EXPECT_NE(inst.error().Text().find("no device nosuchdev"), std::string::npos) << inst.error().Text();
  EXPECT_EQ(Out("ip route show table 2022"), "");
}

}  // namespace
}  // namespace velora::platform::route
