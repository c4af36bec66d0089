/*
 * Feeds hand-built groups, stored selections and delay maps to the functions that resolve, sort
 * and filter proxies, then compares the results with literals. Shell state such as the tray, the
 * pushed engine settings and the navigation items is checked the same way from default-built
 * settings. Inputs come from two small builders, and most tests run a table of cases that pairs an
 * input with its wanted result. Each test builds its own data, so none depends on the order in
 * which they run.
 */
#include <gtest/gtest.h>

#include "app/state/computations.h"
#include "app/state/derived.h"

namespace velora::state {
namespace {

using models::Group;
using models::GroupType;
using models::Mode;
using models::Proxy;

// Members built by group() keep the default type even when their name is that of another group:
// nesting is found by name, so the type matters only where a description is checked.
Proxy member(std::string name, std::string type = "Shadowsocks") {
  return Proxy{std::move(name), std::move(type), std::nullopt};
}

// hidden defaults to an explicit false because an empty flag is not the same: rule mode lists a
// group only when the flag is false. Tests that need the difference pass std::nullopt themselves.
Group group(std::string name, GroupType type, std::vector<std::string> members,
            std::optional<std::string> now = std::nullopt,
            std::optional<std::string> testUrl = std::nullopt, std::optional<bool> hidden = false) {
  Group g;
  g.name = std::move(name);
  g.type = type;
  for (auto& m : members) g.all.push_back(member(m));
  g.now = std::move(now);
  g.testUrl = std::move(testUrl);
  g.hidden = hidden;
  return g;
}

TEST(ProxyComputationsTest, ResolutionThroughNestedGroupsEndsAtLoops) {
  const std::vector<Group> groups = {
      group("A", GroupType::Selector, {"B", "p0"}, "p0"),
      group("B", GroupType::URLTest, {"p1", "p2"}, "p1", "http://b.test/"),
      group("S", GroupType::Selector, {"x", "y"}, "x"),
      group("E", GroupType::Selector, {"z"}),
      group("F", GroupType::Fallback, {"x", "y"}, "x"),
      group("N", GroupType::Selector, {"E"}, "E", std::nullopt),
      // Stored selections that point back: L1 -> L2 -> L1, and a group choosing itself.
      group("L1", GroupType::Selector, {"L2"}, "", "http://l1.test/"),
      group("L2", GroupType::Selector, {"L1"}, "", "http://l2.test/"),
      group("Self", GroupType::Selector, {"Self"}),
  };
  // B and F store picks (p2 and y) that contradict the core's p1 and x, and must lose because
  // neither is a Selector. S stores y against the core's x and must win. L1 goes to L2 and back to
  // L1, which was already visited, so the walk ends with the name L1 and the test URL of L2, the
  // last group passed.
  const SelectedMap selected = {{"A", "B"},   {"B", "p2"},  {"S", "y"},      {"F", "y"},
                                {"L1", "L2"}, {"L2", "L1"}, {"Self", "Self"}};
  struct Case {
    std::string name;
    SelectedProxyState want;
  };
  // The flag in the wanted state is false for the empty name alone; a name that matches no group,
  // such as "plain", resolves to itself with the flag set.
  const std::vector<Case> cases = {
      {"", {"", false, std::nullopt}},
      {"plain", {"plain", true, std::nullopt}},
      {"A", {"p1", true, "http://b.test/"}},  // URLTest: the core's now wins over "p2"
      {"S", {"y", true, std::nullopt}},       // Selector: the stored selection wins
      {"F", {"x", true, std::nullopt}},
      {"E", {"E", true, std::nullopt}},  // nothing selected: the group names itself
      {"N", {"E", true, std::nullopt}},  // the last group passed has no test URL
      {"L1", {"L1", true, "http://l2.test/"}},
      {"L2", {"L2", true, "http://l1.test/"}},
      {"Self", {"Self", true, std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(computeRealSelectedProxyState(c.name, groups, selected), c.want)
        << c.name << " gave " << computeRealSelectedProxyState(c.name, groups, selected).toString();
  }
  // Without a stored selection a Selector falls back to the core's member.
  EXPECT_EQ(computeRealSelectedProxyState("S", groups, {}).proxyName, "x");
}

TEST(ProxyComputationsTest, SortsByDelayNameOrNotAtAll) {
  const std::string url = "http://t.test/";
  Group g = group("G", GroupType::Selector, {"a", "b", "c", "d"}, "a");
  Group named = group("N", GroupType::Selector, {"b1", "a1", "B1", "_x", "Ä"});
  // c has a negative delay and b an entry without a value. Measured delays come first in ascending
  // order (d 80, a 120), then the missing value, then the negative one, so -1 must not be compared
  // as a plain number.
  const DelayMap delays = {{url, {{"a", 120}, {"c", -1}, {"d", 80}, {"b", std::nullopt}}}};
  auto names = [](const Group& g) {
    std::vector<std::string> out;
    for (const auto& p : g.all) out.push_back(p.name);
    return out;
  };
  const std::vector<Group> groups = {g, named};
  auto byDelay = computeSort(url, delays, groups, {}, models::ProxiesSortType::delay);
  EXPECT_EQ(names(byDelay[0]), (std::vector<std::string>{"d", "a", "b", "c"}));
  auto byName = computeSort(url, delays, groups, {}, models::ProxiesSortType::name);
  // Names compare by code unit, not by locale or without case: "B" is 0x42, "_" 0x5F, "a" 0x61,
  // and "Ä" lies beyond ASCII. A case-blind sort would put a1 before B1.
  EXPECT_EQ(names(byName[1]), (std::vector<std::string>{"B1", "_x", "a1", "b1", "Ä"}));
  auto none = computeSort(url, delays, groups, {}, models::ProxiesSortType::none);
  EXPECT_EQ(none, groups);
  // The group's own test URL decides where delays are read.
  Group own = g;
  own.testUrl = "http://own.test/";
  // The two URLs disagree on purpose: the group's own knows only b, the passed one only a. Reading
  // the passed URL would put a first.
  const DelayMap ownDelays = {{"http://own.test/", {{"b", 5}}}, {url, {{"a", 1}}}};
  auto ownSorted = computeSort(url, ownDelays, {own}, {}, models::ProxiesSortType::delay);
  EXPECT_EQ(names(ownSorted[0]).front(), "b");
  // A delay sort over groups whose stored selections loop still ends.
  std::vector<Group> loop = {group("L1", GroupType::Selector, {"L2", "p"}),
                             group("L2", GroupType::Selector, {"L1", "p"})};
  auto sorted =
      computeSort(url, delays, loop, {{"L1", "L2"}, {"L2", "L1"}}, models::ProxiesSortType::delay);
  // Reaching this line is the point, since endless resolution would hang above it; the order
  // within the groups is left unchecked.
  EXPECT_EQ(sorted.size(), 2u);
}

TEST(ProxyComputationsTest, CountriesFromNames) {
  struct Case {
    const char* name;
    int entry;  // 1-based table entry, 0 for none
  };
  // Short codes count only when no letter touches them: "HK01" matches but "HKG 01" does not, and
  // "AUSTRALIA" is not taken for US despite the letters inside it. When several codes fit, the
  // earlier entry wins: "US-IN" gives 6, not 11.
  const std::vector<Case> cases = {
      {"HK-01", 1},        {"hk 01", 1},      {"HK01", 1},       {"香港 01", 1},
      {"HKG 01", 0},       {"Hong Kong", 1},  {"DEMO 01", 0},    {"DE-01", 9},
      {"AUSTRALIA", 12},   {"US-IN", 6},      {"🇯🇵Tokyo", 3},    {"日本 大阪", 3},
      {"Unknown node", 0}, {"台灣 Hinet", 2}, {"sg_premium", 4}, {"UKRAINE", 0},
      {"strasse-de", 9},   {"", 0},
  };
  const char* labels[] = {"香港",   "台湾", "日本", "新加坡", "韩国", "美国",
                          "加拿大", "英国", "德国", "法国",   "印度", "澳大利亚"};
  for (const auto& c : cases) {
    auto country = inferProxyCountry(c.name);
    if (c.entry == 0) {
      // The streamed message is evaluated only on failure, that is when country holds a value, so
      // the dereference never meets an empty optional.
      EXPECT_FALSE(country) << c.name << " gave " << country->label;
    } else {
      // ASSERT rather than EXPECT: it leaves the test before the next line would dereference an
      // empty optional.
      ASSERT_TRUE(country) << c.name;
      EXPECT_EQ(country->label, labels[c.entry - 1]) << c.name;
    }
  }
  EXPECT_EQ(inferProxyCountry("hk")->flag, "🇭🇰");
  EXPECT_TRUE(inferProxyCountry("straße de"));  // upper-cased in full, DE at its own word
  EXPECT_TRUE(matchesCountryToken("STRASSE DE", "DE"));
  EXPECT_FALSE(matchesCountryToken("STRASSEDE", "DE"));
  // An empty token matches nothing, although a plain substring search would find it anywhere.
  EXPECT_FALSE(matchesCountryToken("DE", ""));
}

TEST(ProxyComputationsTest, TheActiveProxyAndTheDelayTestKey) {
  // GLOBAL and a hidden group stand first so that simply taking the first group would fail in rule
  // mode.
  const std::vector<Group> groups = {
      group("GLOBAL", GroupType::Selector, {"Auto", "p9"}, "p9", std::nullopt, std::nullopt),
      group("Hidden", GroupType::Selector, {"p0"}, "p0", std::nullopt, true),
      group("Proxy", GroupType::Selector, {"Auto", "p1"}, "Auto", std::nullopt, std::nullopt),
      group("Auto", GroupType::URLTest, {"p2", "p3"}, "p3"),
  };
  struct Case {
    std::vector<Group> groups;
    Mode mode;
    std::string want;
  };
  // The last two cases lack the group their mode needs: global mode without GLOBAL gives an empty
  // name instead of falling back to Proxy, and rule mode does not fall back to GLOBAL or a hidden
  // group.
  const std::vector<Case> cases = {
      {groups, Mode::direct, ""},
      {{}, Mode::rule, ""},
      {groups, Mode::rule, "p3"},  // first visible group that is not GLOBAL: Proxy -> Auto -> p3
      {groups, Mode::global, "p9"},
      {{groups[1], groups[2]}, Mode::global, ""},
      {{groups[0], groups[1]}, Mode::rule, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(computeActiveProxyName(c.groups, c.mode, {}), c.want);
  // Shows that Proxy itself is chosen: its empty hidden flag counts as visible here, unlike in
  // currentGroupsState. The stored p1 also beats the core's Auto.
  EXPECT_EQ(computeActiveProxyName(groups, Mode::rule, {{"Proxy", "p1"}}), "p1");
  // The key joins URL and name with a NUL character. The explicit length 3 is needed because a
  // string built from the literal alone would end at the NUL and hold just "u".
  EXPECT_EQ(delayTestKey("u", "p"), std::string("u\0p", 3));
}

TEST(DerivedProxiesStateTest, ShownAndFilteredGroupsByModeAndSearch) {
  const std::vector<Group> core = {
      group("GLOBAL", GroupType::Selector, {"a"}, "a", std::nullopt, false),
      group("Visible", GroupType::URLTest, {"Alpha", "beta", "x y"}, "Alpha"),
      group("NoFlag", GroupType::Selector, {"a"}, "a", std::nullopt, std::nullopt),
      group("Hidden", GroupType::Selector, {"a"}, "a", std::nullopt, true),
  };
  auto names = [](const GroupsState& s) {
    std::vector<std::string> out;
    for (const auto& g : s.value) out.push_back(g.name);
    return out;
  };
  EXPECT_TRUE(currentGroupsState(core, Mode::direct).value.empty());
  // GLOBAL is left out although its flag is false, and NoFlag because an empty flag is not false.
  EXPECT_EQ(names(currentGroupsState(core, Mode::rule)), (std::vector<std::string>{"Visible"}));
  EXPECT_EQ(names(currentGroupsState(core, Mode::global)),
            (std::vector<std::string>{"GLOBAL", "Visible", "NoFlag", "Hidden"}));
  // A group switching its current member alone gives an equal value.
  auto switched = core;
  switched[1].now = "beta";
  EXPECT_EQ(currentGroupsState(core, Mode::rule), currentGroupsState(switched, Mode::rule));
  // The blanked member is an empty string, not an empty optional.
  EXPECT_EQ(currentGroupsState(core, Mode::rule).value[0].now, std::optional<std::string>(""));

  const auto shown = currentGroupsState(core, Mode::global);
  EXPECT_EQ(filterGroupsState(shown, ""), shown);
  EXPECT_EQ(names(filterGroupsState(shown, "ALP")), (std::vector<std::string>{"Visible"}));
  EXPECT_EQ(filterGroupsState(shown, "ALP").value[0].all.size(), 1u);
  // The query is not trimmed: a single space is searched for and finds "x y".
  EXPECT_EQ(names(filterGroupsState(shown, " ")), (std::vector<std::string>{"Visible"}));
  EXPECT_TRUE(filterGroupsState(shown, "visible").value.empty());  // group names are not searched
  // Selections follow the core's member where the shown groups do not.
  EXPECT_EQ(selectedProxyName(switched, {}, "Visible"), std::optional<std::string>("beta"));
  // The stored name is returned as it is, without checking membership: NoFlag has only the member
  // a.
  EXPECT_EQ(selectedProxyName(core, {{"NoFlag", "b"}}, "NoFlag"), std::optional<std::string>("b"));
  EXPECT_EQ(selectedProxyName(core, {}, "Missing"), std::nullopt);
}

TEST(DerivedProxiesStateTest, DescriptionsAndGroupOffsets) {
  const std::vector<Group> core = {
      group("Sel", GroupType::Selector, {"Auto", "Empty", "p1"}, "Auto"),
      group("Auto", GroupType::URLTest, {"p2"}, "p2", "http://auto.test/"),
      group("Empty", GroupType::Selector, {}),
  };
  EXPECT_EQ(proxyDesc(member("Auto", "URLTest"), core, {}), "URLTest(p2)");
  EXPECT_EQ(proxyDesc(member("Empty", "Selector"), core, {}), "Selector(Empty)");
  // The type names a group kind, but no group called Gone exists, so nothing is added in brackets.
  EXPECT_EQ(proxyDesc(member("Gone", "Selector"), core, {}), "Selector");
  EXPECT_EQ(proxyDesc(member("p1", "Trojan"), core, {}), "Trojan");

  // Three groups but two offsets: Empty has index 2, past the end of the offsets, and must give 0
  // rather than read out of range.
  GroupOffsets offsets{core, {0, 120}};
  EXPECT_EQ(offsets.offsetOf("Auto"), 120);
  EXPECT_EQ(offsets.offsetOf("Empty"), 0);  // the offset list is shorter
  EXPECT_EQ(offsets.offsetOf("Nobody"), 0);
  // The pointer leads into the groups held by offsets, not into core, so it lasts only as long as
  // that vector is left unchanged.
  EXPECT_EQ(offsets.groupOf("Auto"), &offsets.groups[1]);
}

TEST(DerivedShellStateTest, RunningPausedTrayAndSettingsPushedToTheCore) {
  EXPECT_TRUE(suspended({"Cafe"}, std::string("Cafe")));
  EXPECT_FALSE(suspended({"Cafe"}, std::nullopt));
  models::NetworkProps network;
  models::PatchBrannocConfig patch;
  const auto ps = proxyState(isStart(int64_t{5}), true, network, patch);
  EXPECT_FALSE(ps.isStart);  // running but paused
  // The tray takes no paused flag, so it still reports started where the proxy state above does
  // not.
  const auto tray = trayState(isStart(int64_t{5}), {}, network, patch, {}, {});
  EXPECT_TRUE(tray.isStart);
  EXPECT_EQ(tray.port, patch.mixedPort);

  struct Case {
    bool enable;
    std::string user;
    std::vector<std::string> want;
  };
  // Credentials are sent as "user:password" only when enabled and the user is not empty; otherwise
  // the array is present but empty.
  for (const auto& c : std::vector<Case>{{true, "", {}}, {false, "u", {}}, {true, "u", {"u:p"}}}) {
    network.authentication = {c.enable, c.user, "p"};
    const auto params = updateParams(patch, network);
    boost::json::array want;
    for (const auto& w : c.want) want.push_back(boost::json::value(w));
    EXPECT_EQ(params.at("authentication").as_array(), want);
  }
  // The route mode alone changes nothing that is sent.
  models::NetworkProps other = network;
  other.routeMode = models::RouteMode::bypassPrivate;
  EXPECT_EQ(updateParams(patch, network), updateParams(patch, other));
  EXPECT_TRUE(updateParams(patch, network).at("tun").as_object().at("auto-route").as_bool());

  models::AppSettingProps app;
  EXPECT_TRUE(checkIpKey(3, app, true).containsDetection);
  app.dashboardWidgets = {};
  EXPECT_FALSE(checkIpKey(3, app, true).containsDetection);

  // Widths on both sides of 600 give the same number of items.
  EXPECT_EQ(currentNavigationItems(600).size(), 3u);
  EXPECT_EQ(currentNavigationItems(601).size(), 3u);
  EXPECT_EQ(currentIndex(navigationItems(), PageLabel::account), 2);
}

}  // namespace
}  // namespace velora::state
