/*
 * Checks the settings, core and profile records mostly through their JSON: text goes in through
 * fromJsonText or a record's own parser, and toJson must give back the expected form. Default
 * records are compared with a golden fixture, random ones go through a write and read cycle, and
 * tables of damaged input fix which errors are tolerated and which fail the reading. LogCapture
 * stands beside many of these readings, because the number and wording of warnings belong to the
 * expected behaviour. The WebDAV password key is state shared between tests, so the tests that set
 * it also clear it.
 */
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "app/models/config.h"
#include "app/models/core_records.h"
#include "app/models/profile.h"
#include "app/models/rule.h"
#include "app/models/test_util.h"
#include "app/models/tolerant.h"

namespace velora::models {
namespace {

using testing::LogCapture;

// Turns fixture lines of the form "Name body" into a map from name to fully expanded body.
// References are looked up among the lines read so far, so a record has to stand below the ones it
// refers to. With "A {}" followed by "B [@A]", the entry for B becomes "[{}]".
std::map<std::string, std::string> loadGolden() {
  std::map<std::string, std::string> out;
  std::istringstream in(testing::readFixture("defaults.golden"));
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines and lines starting with '#' are dropped before the split at the first space.
    if (line.empty() || line[0] == '#') continue;
    size_t sp = line.find(' ');
    std::string name = line.substr(0, sp);
    std::string body = line.substr(sp + 1);
    // Expand "@Name" references, longest names first so that one name never eats another.
    for (bool changed = true; changed;) {
      // A replacement can bring in text that matches another name, so passes repeat until one
      // changes nothing.
      changed = false;
      // Reverse key order is alphabetical, not by length, but it puts a name ahead of its own
      // prefixes: ProxyGroup is tried before Proxy.
      for (auto it = out.rbegin(); it != out.rend(); ++it) {
        std::string ref = "@" + it->first;
        for (size_t p; (p = body.find(ref)) != std::string::npos;) {
          size_t end = p + ref.size();
          // A letter or digit after the match means the reference is to a longer name. In
          // "@ProxyGroup" the match for "@Proxy" is followed by 'G', so it must not be replaced by
          // the body of Proxy.
          if (end < body.size() && std::isalnum(static_cast<unsigned char>(body[end]))) break;
          body.replace(p, ref.size(), it->second);
          changed = true;
        }
      }
    }
    out[name] = body;
  }
  return out;
}

// Compares the exact bytes of default records, so a renamed key, a changed default or a different
// member order shows up here. A new record needs an entry both in this map and in the fixture.
TEST(DefaultsTest, GoldenByteForm) {
  auto golden = loadGolden();
  ASSERT_FALSE(golden.empty());
  ProxyGroup g;
  common::Snowflake ids;
  Profile normal = *Profile::normal(ids);
  // The generated id would differ from run to run; a fixed one keeps the bytes comparable.
  normal.id = 42;
  std::map<std::string, std::string> actual{
      {"TextScale", toJson(TextScale{})},
      {"AuthenticationProps", toJson(AuthenticationProps{})},
      {"AccessControlProps", toJson(AccessControlProps{})},
      {"VpnProps", toJson(VpnProps{})},
      {"NetworkProps", toJson(NetworkProps{})},
      {"AppSettingProps", toJson(AppSettingProps{})},
      {"ThemeProps", toJson(ThemeProps{})},
      {"ProxiesStyleProps", toJson(ProxiesStyleProps{})},
      {"WindowProps", toJson(WindowProps{})},
      {"Tun", toJson(Tun{})},
      {"FallbackFilter", toJson(FallbackFilter{})},
      {"Dns", toJson(Dns{})},
      {"PatchBrannocConfig", toJson(PatchBrannocConfig{})},
      {"Config", toJson(Config{})},
      {"HotKeyAction", toJson(HotKeyAction{})},
      {"DAVProps", toJson(DAVProps{})},
      {"SubscriptionInfo", toJson(SubscriptionInfo{})},
      {"Metadata", toJson(Metadata{})},
      {"Traffic", toJson(Traffic{})},
      {"Proxy", toJson(Proxy{})},
      {"Group", toJson(Group{})},
      {"Rule", toJson(Rule{})},
      {"ProxyGroup", toJson(g)},
      {"ProfileRuleLink", toJson(ProfileRuleLink{})},
      {"ProfileNormal", toJson(normal)},
  };
  for (const auto& [name, json] : actual) {
    // The check must come before golden[name], since operator[] would insert an empty entry for a
    // missing name and upset the size comparison below.
    ASSERT_TRUE(golden.count(name)) << name;
    EXPECT_EQ(json, golden[name]) << name;
  }
  // The loop finds records missing from the fixture; equal sizes also rule out fixture entries
  // that no record here produces.
  EXPECT_EQ(golden.size(), actual.size());
}

// A missing key is not damage: it gives the built-in value and logs nothing.
TEST(DefaultsTest, EmptyObjectReadsAsBuiltIn) {
  LogCapture logs;
  auto c = fromJsonText<Config>("{}");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(*c, Config{});
  auto p = fromJsonText<PatchBrannocConfig>("{}");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, PatchBrannocConfig{});
  EXPECT_TRUE(logs.lines().empty());
  // The one member whose missing-key value differs from its built-in default.
  auto t = fromJsonText<Config>(R"({"themeProps":{}})");
  ASSERT_TRUE(t);
  // Without the themeProps key the whole built-in record is used, colour included. With an empty
  // object the record is read member by member, and the missing colour then means no colour.
  EXPECT_EQ(t->themeProps.primaryColor, std::nullopt);
  EXPECT_EQ(Config{}.themeProps.primaryColor, std::optional<int64_t>(4292395203));
}

// Writes and rereads 200 random records of one type. The generator is passed by reference, so
// successive calls continue one sequence instead of repeating it. A failed ASSERT leaves only this
// helper, and the caller goes on with the next type.
template <class R>
void roundTrip(std::mt19937_64& g, bool stableBytes) {
  for (int i = 0; i < 200; ++i) {
    R r = Arbitrary<R>::make(g);
    std::string text = toJson(r);
    auto back = fromJsonText<R>(text);
    ASSERT_TRUE(back) << back.error().Text() << "\n" << text;
    ASSERT_EQ(*back, r) << toText(r) << "\n" << toText(*back) << "\n" << text;
    if (stableBytes) {
      // Equality can be looser than the bytes: two patch configs with their hosts in another order
      // are equal. Comparing the text again catches a reading that reorders them. It works only
      // for types whose writing is deterministic.
      ASSERT_EQ(toJson(*back), text);
    }
  }
}

TEST(RoundTripTest, RandomRecords) {
  // The fixed seed makes a failure repeatable. Adding, removing or moving a call below changes the
  // records that the later types receive.
  std::mt19937_64 g(20240101);
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  // Config may carry a WebDAV password, and writing a non-empty one without a key throws, so the
  // key has to be set before the first round trip.
  setDavPasswordKey(key);
  LogCapture logs;
  roundTrip<Config>(g, false);  // the sealed WebDAV password differs on every write
  roundTrip<PatchBrannocConfig>(g, true);
  roundTrip<Tun>(g, true);
  roundTrip<Dns>(g, true);
  roundTrip<AppSettingProps>(g, true);
  roundTrip<ThemeProps>(g, true);
  roundTrip<HotKeyAction>(g, true);
  roundTrip<Profile>(g, true);
  roundTrip<SubscriptionInfo>(g, true);
  roundTrip<Group>(g, true);
  roundTrip<TrackerInfo>(g, true);
  roundTrip<Traffic>(g, true);
  // The key outlives this test unless it is cleared.
  setDavPasswordKey(std::nullopt);
  // Random records are well-formed: no tolerated damage.
  EXPECT_TRUE(logs.lines().empty()) << logs.lines().front();
}

// Reading of stored settings whose members are damaged: a tolerant member falls back alone with
// exactly one warning; any other damage fails the whole reading.
TEST(TolerantReadingTest, Table) {
  struct Case {
    const char* name;
    const char* json;
    const char* warning;  // display name in the one expected warning, nullptr for none
    // When true, the reading must fail and log nothing; warning and check are then not used.
    bool fails;
    // Called only after a successful reading, which is why failing rows can hold nullptr here.
    std::function<void(const Config&)> check;
  };
  // The rows show how far damage spreads. An unknown widget name costs the widget list, a widget
  // list of the wrong type costs all app settings, and app settings that are not an object cost
  // the whole config. An empty list is valid input and stays empty instead of turning into the
  // default.
  const Case cases[] = {
      {"autoRun text", R"({"appSettingProps":{"autoRun":"yes","hidden":true}})", "app settings",
       false, [](const Config& c) { EXPECT_EQ(c.appSettingProps, AppSettingProps{}); }},
      {"unknown widget", R"({"appSettingProps":{"autoRun":true,"dashboardWidgets":["networkSpeed","radar"]}})",
       "dashboard widgets", false,
       [](const Config& c) {
         // The neighbouring member survives, which shows that only the list was replaced.
         EXPECT_TRUE(c.appSettingProps.autoRun);
         EXPECT_EQ(c.appSettingProps.dashboardWidgets, defaultDashboardWidgets());
       }},
      {"empty widgets", R"({"appSettingProps":{"dashboardWidgets":[]}})", nullptr, false,
       [](const Config& c) { EXPECT_TRUE(c.appSettingProps.dashboardWidgets.empty()); }},
      {"widgets object", R"({"appSettingProps":{"autoRun":true,"dashboardWidgets":{}}})",
       "app settings", false,
       [](const Config& c) { EXPECT_EQ(c.appSettingProps, AppSettingProps{}); }},
      {"theme mode", R"({"themeProps":{"themeMode":"neon","pureBlack":true}})", "theme settings",
       false, [](const Config& c) { EXPECT_EQ(c.themeProps, ThemeProps{}); }},
      {"tun stack", R"({"patchBrannocConfig":{"mixed-port":1,"tun":{"enable":true,"stack":"lwip"}}})",
       "tun config", false,
       [](const Config& c) {
         // The whole tun record goes back to its defaults, even the valid "enable":true, while
         // mixed-port beside it keeps the value 1.
         EXPECT_EQ(c.patchBrannocConfig.tun, Tun{});
         EXPECT_EQ(c.patchBrannocConfig.mixedPort, 1);
       }},
      {"empty hijack", R"({"patchBrannocConfig":{"tun":{"dns-hijack":[]}}})", nullptr, false,
       [](const Config& c) { EXPECT_TRUE(c.patchBrannocConfig.tun.dnsHijack.empty()); }},
      {"dns nameserver text", R"({"patchBrannocConfig":{"dns":{"ipv6":true,"nameserver":"1.1.1.1"}}})",
       "dns config", false,
       [](const Config& c) { EXPECT_EQ(c.patchBrannocConfig.dns, Dns{}); }},
      {"dns filter damaged", R"({"patchBrannocConfig":{"dns":{"ipv6":true,"fallback-filter":{"geoip":1}}}})",
       "dns config", false,
       [](const Config& c) { EXPECT_EQ(c.patchBrannocConfig.dns, Dns{}); }},
      {"dns partial", R"({"patchBrannocConfig":{"dns":{"nameserver-policy":{},"fallback-filter":{},"enhanced-mode":"redir-host"}}})",
       nullptr, false,
       [](const Config& c) {
         // An explicitly empty policy map stays empty, whereas an empty filter object takes the
         // default of each missing member.
         EXPECT_TRUE(c.patchBrannocConfig.dns.nameserverPolicy.empty());
         EXPECT_EQ(c.patchBrannocConfig.dns.fallbackFilter, FallbackFilter{});
         EXPECT_EQ(c.patchBrannocConfig.dns.enhancedMode, DnsMode::redirHost);
       }},
      {"app settings not an object", R"({"appSettingProps":5})", nullptr, true, nullptr},
      {"theme not an object", R"({"themeProps":[]})", nullptr, true, nullptr},
      {"tun not an object", R"({"patchBrannocConfig":{"tun":true}})", nullptr, true, nullptr},
      {"mode unknown", R"({"patchBrannocConfig":{"mode":"auto"}})", nullptr, true, nullptr},
      {"mixed-port text", R"({"patchBrannocConfig":{"mixed-port":"7890"}})", nullptr, true, nullptr},
      {"controller address", R"({"patchBrannocConfig":{"external-controller":"0.0.0.0:9090"}})",
       nullptr, true, nullptr},
      {"geox capitals", R"({"patchBrannocConfig":{"geox-url":{"GEOIP":"x"}}})", nullptr, true,
       nullptr},
      {"hosts number", R"({"patchBrannocConfig":{"hosts":{"a":1}}})", nullptr, true, nullptr},
      {"route mode", R"({"networkProps":{"routeMode":"all"}})", nullptr, true, nullptr},
      {"dav without uri", R"({"davProps":{"user":"u"}})", nullptr, true, nullptr},
      {"ssid number", R"({"excludeSSIDs":["a",1]})", nullptr, true, nullptr},
      {"hotkey without action", R"({"hotKeyActions":[{"key":1}]})", nullptr, true, nullptr},
      {"window text", R"({"windowProps":{"width":"1"}})", nullptr, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each row keeps one row's warning out of the next row's count.
    LogCapture logs;
    auto r = fromJsonText<Config>(c.json);
    if (c.fails) {
      EXPECT_FALSE(r);
      EXPECT_TRUE(logs.lines().empty());
      // A failed result holds no Config, so the steps below must not run for it.
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    c.check(*r);
    if (c.warning == nullptr) {
      EXPECT_TRUE(logs.lines().empty());
    } else {
      // ASSERT, not EXPECT, because the next checks index the first entry.
      ASSERT_EQ(logs.lines().size(), 1u);
      EXPECT_EQ(logs.levels()[0], common::LogLevel::warning);
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // The reason after the colon is left open, as it varies with the damage.
      EXPECT_EQ(logs.lines()[0].rfind(std::string("[APP] Discarded damaged ") + c.warning +
                                          " and restored defaults: ",
                                      0),
                0u)
          << logs.lines()[0];
    }
  }
}

// Covers the three outcomes of a decoder: a value, a failed Result and an exception. The last two
// must act alike, with one fallback call and one warning each.
TEST(TolerantReadingTest, DecodeOrRestoreDefault) {
  LogCapture logs;
  int fallbacks = 0;
  // The fallback returns the same 1 as the successful decoder, so only this counter and the log
  // tell a restored value from a decoded one.
  auto fallback = [&] {
    ++fallbacks;
    return 1;
  };
  EXPECT_EQ(decodeOrRestoreDefault<int>("x", [] { return Result<int>(1); }, fallback), 1);
  EXPECT_EQ(fallbacks, 0);
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(decodeOrRestoreDefault<int>(
                "tun config", [] { return Result<int>(Fail("type error")); }, fallback),
            1);
  // An exception does not escape to the caller; its what() text becomes the reason in the warning.
  EXPECT_EQ(decodeOrRestoreDefault<int>(
                "x", []() -> Result<int> { throw std::runtime_error("boom"); }, fallback),
            1);
  EXPECT_EQ(fallbacks, 2);
  ASSERT_EQ(logs.lines().size(), 2u);
  EXPECT_EQ(logs.lines()[0], "[APP] Discarded damaged tun config and restored defaults: type error");
  EXPECT_EQ(logs.lines()[1], "[APP] Discarded damaged x and restored defaults: boom");
}

// Pins error texts word for word, then the accepted alternative spellings, and last the small
// helpers around the settings records.
TEST(SettingsTest, EnumErrorsAndEdgeCases) {
  auto bad = fromJsonText<Config>(R"({"networkProps":{"routeMode":"all"}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "`all` is not one of the supported values: bypassPrivate, config");
  auto missing = fromJsonText<Config>(R"({"hotKeyActions":[{"key":1}]})");
  ASSERT_FALSE(missing);
  // A missing required enumeration value has its own message, different from the one for an
  // unknown text.
  EXPECT_EQ(missing.error().Text(),
            "A value must be provided. Supported values: start, view, mode, proxy, tun");

  auto c = fromJsonText<Config>(R"({
    "networkProps":{"routeMode":"bypassPrivate"},
    "hotKeyActions":[{"action":"tun","key":84,"modifiers":["shift","alt","shift"]}],
    "davProps":{"uri":"https://dav","user":"u"},
    "patchBrannocConfig":{"mixed-port":7891.0,"find-process-mode":"strict","interface-name-mode":"x",
      "external-controller":"127.0.0.1:9090","geox-url":{"geo-site":"g"},"hosts":{"a":"1","b":"2"}}
  })");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->networkProps.routeMode, RouteMode::bypassPrivate);
  // The repeated "shift" is dropped and the order of first appearance is kept.
  EXPECT_EQ(toJson(c->hotKeyActions[0]), R"({"action":"tun","key":84,"modifiers":["shift","alt"]})");
  // The file name is absent from the input and takes its default, while a missing uri fails the
  // reading, as the table of damaged settings shows.
  EXPECT_EQ(c->davProps->fileName, "backup.zip");
  const auto& p = c->patchBrannocConfig;
  // A whole number written as 7891.0 is accepted for an integer member.
  EXPECT_EQ(p.mixedPort, 7891);
  // Neither "strict" nor "x" names a member of its enumeration. These two settings read unknown
  // text as a fixed member, unlike mode or routeMode, which fail.
  EXPECT_EQ(p.findProcessMode, FindProcessMode::always);
  EXPECT_EQ(p.interfaceNameMode, InterfaceNameMode::clear);
  EXPECT_EQ(p.externalController, ExternalControllerStatus::open);
  // The alias "geo-site" is understood on reading but written back as "geosite". The other
  // resources are not filled in when the object is present.
  EXPECT_EQ(toJson(p).find(R"("geox-url":{"geosite":"g"})") != std::string::npos, true);
  PatchBrannocConfig swapped = p;
  // Hosts compare by content: another order is still equal, another value is not.
  swapped.hosts = {{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(swapped, p);
  swapped.hosts = {{"b", "2"}, {"a", "3"}};
  EXPECT_NE(swapped, p);
  EXPECT_EQ(updatingKey(GeoResource::ASN), "geo_resource_ASN");
  // The lookup is case-sensitive, so upper case is refused although "geoip" is accepted.
  auto geo = geoResourceFromJson("GEOIP");
  ASSERT_FALSE(geo);
  EXPECT_NE(geo.error().Text().find("Invalid geo resource"), std::string::npos);

  WindowProps w;
  EXPECT_EQ(size(w), std::make_pair(680.0, 580.0));
  w.width = 800;
  w.height = 600;
  EXPECT_EQ(size(w), std::make_pair(800.0, 600.0));
  // One unusable side discards both: 800 by -1 gives 680 by 580, not 800 by 580.
  w.height = -1;
  EXPECT_EQ(size(w), std::make_pair(680.0, 580.0));

  // An empty password still yields an entry, with the colon kept: "u:". Switching authentication
  // off yields an empty list even though the user name is set.
  AuthenticationProps a{true, "u", ""};
  EXPECT_EQ(credentials(a), std::vector<std::string>{"u:"});
  a.enable = false;
  EXPECT_TRUE(credentials(a).empty());
  // The readable text form masks the password, so "secret" must not appear in it.
  EXPECT_EQ(toText(AuthenticationProps{true, "u", "secret"}),
            "AuthenticationProps(enable: true, username: u, password: ***)");
  EXPECT_EQ(enumString(DashboardWidget::networkSpeed), "DashboardWidget.networkSpeed");

  // Starts from values that getRealTun has to override, a false autoRoute and a non-empty route
  // list, next to values it has to carry over. Both route modes must give the same outcome.
  Tun t;
  t.autoRoute = false;
  t.routeAddress = {"10.0.0.0/8"};
  t.enable = true;
  for (auto mode : {RouteMode::bypassPrivate, RouteMode::config}) {
    Tun real = getRealTun(t, mode);
    EXPECT_TRUE(real.autoRoute);
    EXPECT_TRUE(real.routeAddress.empty());
    EXPECT_TRUE(real.enable);
    EXPECT_EQ(real.dnsHijack, t.dnsHijack);
  }
}

TEST(DavPasswordTest, SealedForm) {
  LogCapture logs;
  std::array<uint8_t, 32> key{};
  key[0] = 1;
  setDavPasswordKey(key);
  // An empty password has no sealed form; it is written and read as empty text, and so is an
  // absent one.
  EXPECT_EQ(encodeDavPassword(""), "");
  EXPECT_EQ(decodeDavPassword(std::string("")), "");
  EXPECT_EQ(decodeDavPassword(std::nullopt), "");
  for (std::string pw : {std::string("p"), std::string(100, 'x'), std::string("pässwörd 密码")}) {
    std::string a = encodeDavPassword(pw);
    std::string b = encodeDavPassword(pw);
    // Sealing the same password twice gives different texts, so stored forms cannot be compared to
    // find out whether a password changed.
    EXPECT_NE(a, b);
    EXPECT_EQ(a.rfind("v2.", 0), 0u);
    // A very short password such as "p" can turn up in the encoded text by chance, so the search
    // is limited to longer ones.
    if (pw.size() > 3) {
      EXPECT_EQ(a.find(pw), std::string::npos);
    }
    EXPECT_EQ(decodeDavPassword(a), pw);
  }
  // Older plain texts come back unchanged.
  for (const char* plain : {"a.b", "v1.AAAA.AAAA", "hunter2", "x.y.z.w"}) {
    EXPECT_EQ(decodeDavPassword(std::string(plain)), plain);
  }
  std::string sealed = encodeDavPassword("secret");
  std::string tampered = sealed;
  // Flip a character inside the sealed part (not one whose low bits are only padding).
  size_t pos = tampered.rfind('.') + 2;
  // Writing 'A' over an 'A' would change nothing, so that case takes 'B'.
  tampered[pos] = tampered[pos] == 'A' ? 'B' : 'A';
  EXPECT_EQ(decodeDavPassword(tampered), "");
  // Text with the right prefix and three parts that cannot be opened gives an empty password, not
  // the raw text.
  EXPECT_EQ(decodeDavPassword(std::string("v2.AAAA.AAAAAAAAAAAAAAAAAAAAAAAA")), "");
  // A password sealed under another key reads as empty, the same result as with no key at all.
  key[0] = 2;
  setDavPasswordKey(key);
  EXPECT_EQ(decodeDavPassword(sealed), "");
  setDavPasswordKey(std::nullopt);
  EXPECT_EQ(decodeDavPassword(sealed), "");
  // Failed openings stay silent, so a caller sees only an empty password.
  EXPECT_TRUE(logs.lines().empty());
  // Without a key a password is neither written readable nor dropped: the save fails.
  EXPECT_THROW(encodeDavPassword("secret"), DavPasswordNotProtected);
  // There is nothing to protect in an empty password, so this works without a key.
  EXPECT_EQ(encodeDavPassword(""), "");
  Config withPassword;
  withPassword.davProps = DAVProps{};
  withPassword.davProps->password = "secret";
  // The exception passes through toJson, so a caller that saves settings has to expect it from the
  // write of the whole Config.
  EXPECT_THROW(toJson(withPassword), DavPasswordNotProtected);
}

TEST(CoreRecordsTest, DelayOrderSelectionAndTypes) {
  std::vector<int64_t> delays{120, 0, -1, 35, 0};
  std::vector<DelayState> states;
  for (auto d : delays) states.push_back({d, false});
  // Positive delays come first in ascending order, then zeros, then negative values. The stable
  // sort keeps equal entries in their original order.
  std::stable_sort(states.begin(), states.end(),
                   [](const auto& a, const auto& b) { return compareTo(a, b) < 0; });
  std::vector<int64_t> sorted;
  for (const auto& s : states) sorted.push_back(s.delay);
  EXPECT_EQ(sorted, (std::vector<int64_t>{35, 120, 0, 0, -1}));
  // With equal delays, the state whose second member is true goes first.
  EXPECT_LT(compareTo({80, true}, {80, false}), 0);
  // Equal states must compare as 0; a negative result in both directions would break the strict
  // ordering that the sort requires.
  EXPECT_EQ(compareTo({-5, false}, {-5, false}), 0);
  EXPECT_LT(compareTo({-5, false}, {-1, false}), 0);

  Group fb;
  fb.type = GroupType::Fallback;
  fb.now = "B";
  // A Fallback group reports its own current choice over the passed name, and uses the passed name
  // only when that choice is empty.
  EXPECT_EQ(getCurrentSelectedName(fb, "A"), "B");
  fb.now = "";
  EXPECT_EQ(getCurrentSelectedName(fb, "A"), "A");
  // The type is left at its default here, and for such a group the passed name wins over now.
  Group sel;
  sel.now = "B";
  EXPECT_EQ(getCurrentSelectedName(sel, "A"), "A");
  sel.now.reset();
  EXPECT_EQ(getCurrentSelectedName(sel, ""), "");

  // Case and the hyphen do not matter for group types.
  for (const char* t : {"URLTest", "urltest", "url-test"}) {
    EXPECT_EQ(parseGroupType(t), Result<GroupType>(GroupType::URLTest)) << t;
  }
  EXPECT_EQ(*parseGroupType("LoadBalance"), GroupType::LoadBalance);
  // A proxy protocol is not a group type. In the same way a group of type "Direct" fails below,
  // while an entry of "all" may have a type such as "ss" but must not lack one.
  EXPECT_FALSE(parseGroupType("Shadowsocks"));
  auto g = fromJsonText<Group>(R"({"type":"Selector","name":"G","all":[{"name":"a","type":"ss"}]})");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->all[0].now, std::nullopt);
  EXPECT_FALSE(fromJsonText<Group>(R"({"type":"Direct","name":"G"})"));
  EXPECT_FALSE(fromJsonText<Group>(R"({"type":"Selector","name":"G","all":[{"name":"a"}]})"));
}

TEST(CoreRecordsTest, PayloadReading) {
  auto log = Log::fromJson(json::parse(R"({"Payload":"x","dateTime":"1999-01-01 00:00:00"})"));
  ASSERT_TRUE(log);
  EXPECT_EQ(log->logLevel, LogLevel::info);
  // 19 characters is the length of "1999-01-01 00:00:00". The next check shows that the dateTime
  // in the payload is not taken over.
  EXPECT_EQ(log->dateTime.size(), 19u);
  EXPECT_NE(log->dateTime, "1999-01-01 00:00:00");
  auto warn = Log::fromJson(json::parse(R"({"LogLevel":"warning"})"));
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->logLevel, LogLevel::warning);
  // A missing level reads as info, but an unknown one fails.
  EXPECT_FALSE(Log::fromJson(json::parse(R"({"LogLevel":"trace"})")));

  auto tr = fromJsonText<Traffic>(R"({"up":5})");
  ASSERT_TRUE(tr);
  EXPECT_EQ(tr->down, 0);
  // The escapes are the UTF-8 bytes of the up and down arrows. 1536 / 1024 = 1.5, hence "1.5KB/s",
  // while zero is shown in plain bytes.
  EXPECT_EQ(speedText({0, 1536}), "\xE2\x86\x91 0B/s   \xE2\x86\x93 1.5KB/s");

  auto md = fromJsonText<Metadata>(R"({"host":"h","dnsMode":"fake-ip"})");
  ASSERT_TRUE(md);
  EXPECT_EQ(md->uid, 0);
  EXPECT_TRUE(md->sourceGeoIP.empty());
  EXPECT_EQ(md->dnsMode, DnsMode::fakeIp);
  EXPECT_FALSE(fromJsonText<Metadata>(R"({"dnsMode":"fakeip"})"));

  const char* tracker =
      R"({"id":"c1","upload":1.9,"start":"2024-05-01T10:00:00.123456789+08:00","metadata":{},)"
      R"("chains":["DIRECT"],"rule":"MATCH","rulePayload":"","providerChains":[]})";
  auto ti = fromJsonText<TrackerInfo>(tracker);
  ASSERT_TRUE(ti) << ti.error().Text();
  // Fractions are cut off, not rounded: 1.9 becomes 1.
  EXPECT_EQ(ti->upload, 1);
  // 10:00 at +08:00 is 02:00 UTC, and the nine fraction digits are cut to microseconds.
  EXPECT_EQ(formatIso8601(ti->start), "2024-05-01T02:00:00.123456Z");
  std::string noRule = tracker;
  // 15 is the length of the removed text including its trailing comma, so the remaining JSON is
  // still valid and the reading fails only for the missing rule.
  noRule.replace(noRule.find(R"("rule":"MATCH",)"), 15, "");
  EXPECT_FALSE(fromJsonText<TrackerInfo>(noRule));
  std::string badStart = tracker;
  // Both texts are 11 characters long; the JSON stays well-formed and only the date is unreadable.
  badStart.replace(badStart.find("2024-05-01T"), 11, "yesterday  ");
  EXPECT_FALSE(fromJsonText<TrackerInfo>(badStart));

  // Extra members such as "x" are ignored. The address and the country are both required, and null
  // counts as missing.
  EXPECT_EQ(ipInfoFromIpCcJson(json::parse(R"({"ip":"1.2.3.4","cc":"DE","x":1})")),
            Result<IpInfo>(IpInfo{"1.2.3.4", "DE"}));
  auto ipErr = ipInfoFromIpCountryJson(json::parse(R"({"ip":"1.2.3.4","country":null})"));
  ASSERT_FALSE(ipErr);
  EXPECT_EQ(ipErr.error().Text(), "invalid json");
  EXPECT_FALSE(ipInfoFromQueryJson(json::parse(R"({"query":"1.2.3.4"})")));
  EXPECT_TRUE(ipInfoFromIpCountryCodeJson(json::parse(R"({"ip":"a","country_code":"b"})")));
}

// Parses rule lines and writes them back. The written form is normalised, so it can differ from
// the input line.
TEST(RuleTest, ParseAndRawValue) {
  struct Case {
    const char* line;
    RuleAction kind;
    std::optional<std::string> content, target, provider, subRule;
    bool src, noResolve;
    const char* raw;  // nullptr: the line itself
  };
  using R = RuleAction;
  const auto none = std::nullopt;
  // Commas inside brackets or braces do not split a field, as AND and DOMAIN-REGEX show. An
  // unknown action reads as DOMAIN and an empty line gets the target DIRECT. Flags are recognised
  // only in lower case; src is written before no-resolve, and DOMAIN-KEYWORD drops no-resolve from
  // the written form although it was parsed. RULE-SET puts its second field in the provider, and
  // SUB-RULE its last one in subRule instead of the target.
  const Case cases[] = {
      {"domain-keyword, ads , PROXY,no-resolve", R::DOMAIN_KEYWORD, "ads", "PROXY", none, none,
       false, true, "DOMAIN-KEYWORD,ads,PROXY"},
      {"RULE-SET,ads,REJECT,src", R::RULE_SET, none, "REJECT", "ads", none, true, false, nullptr},
      {"GEOIP,CN,DIRECT,no-resolve,src", R::GEOIP, "CN", "DIRECT", none, none, true, true,
       "GEOIP,CN,DIRECT,src,no-resolve"},
      {"AND,((NETWORK,UDP),(DST-PORT,443)),REJECT", R::AND, "((NETWORK,UDP),(DST-PORT,443))",
       "REJECT", none, none, false, false, nullptr},
      {"SUB-RULE,(NETWORK,TCP),inner", R::SUB_RULE, "(NETWORK,TCP)", none, none, "inner", false,
       false, nullptr},
      {"AND,DIRECT", R::AND, none, "DIRECT", none, none, false, false, nullptr},
      {"MATCH,PROXY", R::MATCH, none, "PROXY", none, none, false, false, nullptr},
      {"MATCH", R::MATCH, none, none, none, none, false, false, nullptr},
      {"FOO,bar,PROXY", R::DOMAIN, "bar", "PROXY", none, none, false, false, "DOMAIN,bar,PROXY"},
      {"", R::DOMAIN, none, "DIRECT", none, none, false, false, "DOMAIN,DIRECT"},
      {"DOMAIN-REGEX,^a{1,3}\\.com$,PROXY", R::DOMAIN_REGEX, "^a{1,3}\\.com$", "PROXY", none,
       none, false, false, nullptr},
      {"ip-cidr,10.0.0.0/8,Direct,SRC,No-Resolve", R::IP_CIDR, "10.0.0.0/8", "Direct", none, none,
       false, false, "IP-CIDR,10.0.0.0/8,Direct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = Rule::parse(c.line, 7);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, 7);
    EXPECT_EQ(r->ruleAction, c.kind);
    EXPECT_EQ(r->content, c.content);
    EXPECT_EQ(r->ruleTarget, c.target);
    EXPECT_EQ(r->ruleProvider, c.provider);
    EXPECT_EQ(r->subRule, c.subRule);
    EXPECT_EQ(r->src, c.src);
    EXPECT_EQ(r->noResolve, c.noResolve);
    EXPECT_EQ(rawValue(*r), c.raw ? c.raw : c.line);
  }
  common::Snowflake ids;
  // This overload draws the id from the generator, so equal lines still become distinct rules.
  auto a = Rule::parse("MATCH,X", ids);
  auto b = Rule::parse("MATCH,X", ids);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->id, b->id);
  EXPECT_EQ(ruleActionText(RuleAction::DOMAIN_SUFFIX), "DOMAIN-SUFFIX");
  EXPECT_EQ(enumString(RuleAction::DOMAIN_SUFFIX), "RuleAction.DOMAIN_SUFFIX");

  ProxyGroup g;
  g.id = 3;
  g.name = "G";
  g.type = GroupType::URLTest;
  auto v = json::parse(toJson(g)).as_object();
  // Unset members are written as null instead of being left out: 22 keys with 19 nulls leave three
  // that hold values.
  EXPECT_EQ(v.size(), 22u);
  size_t nulls = 0;
  for (const auto& kv : v) nulls += kv.value().is_null();
  EXPECT_EQ(nulls, 19u);
  EXPECT_EQ(v["type"], "url-test");
}

TEST(ProfileTest, SubscriptionHeader) {
  // The numbers in want stand for upload, download, total and expire, in that order.
  struct Case {
    std::optional<std::string> header;
    SubscriptionInfo want;
  } cases[] = {
      {"upload=1;download=2", {1, 2, 0, 0}},
      {"upload=abc; download=5; total=; expire=900", {0, 5, 0, 900}},
      {"Upload=10", {0, 0, 0, 0}},
      {"upload=1; download=2;", {1, 2, 0, 0}},
      {"upload =3; total=4=5; total=6", {0, 0, 6, 0}},
      {std::nullopt, {0, 0, 0, 0}},
  };
  // Bad parts are skipped one by one. "upload =3" fails on the space in its name, "total=4=5" on
  // its second equals sign, and the later "total=6" still counts. Names are case-sensitive, so
  // "Upload=10" has no effect.
  for (const auto& c : cases) {
    EXPECT_EQ(SubscriptionInfo::formHString(c.header), c.want) << c.header.value_or("<none>");
  }
  auto s = fromJsonText<SubscriptionInfo>(R"({"upload":1.7,"total":null})");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (SubscriptionInfo{1, 0, 0, 0}));
}

TEST(ProfileTest, LabelsKeysAndJson) {
  auto mk = [](int64_t id, std::string label) {
    Profile p;
    p.id = id;
    p.label = std::move(label);
    return p;
  };
  std::vector<Profile> list{mk(1, "Home"), mk(2, "Home(1)"), mk(3, "Work")};
  // The label is trimmed to "Home"; "Home" and "Home(1)" are taken, so the next free number is 2.
  EXPECT_EQ(optimizeLabel(list, mk(9, "  Home ")).label, "Home(2)");
  // An empty label is replaced by the id.
  EXPECT_EQ(optimizeLabel({}, mk(5, "")).label, "5");
  // A profile does not collide with its own entry in the list, so saving it again keeps the label.
  EXPECT_EQ(optimizeLabel(list, mk(3, "Work")).label, "Work");
  EXPECT_EQ(getProfile(list, 2)->label, "Home(1)");
  EXPECT_EQ(getProfile(list, 7), nullptr);
  EXPECT_EQ(getProfile(list, std::nullopt), nullptr);

  // The key joins the parts that are present with underscores and leaves absent ones out.
  EXPECT_EQ(key({std::nullopt, 42, RuleScene::added, {}}), "42_added");
  EXPECT_EQ(key({7, 42, RuleScene::custom, {}}), "7_42_custom");
  EXPECT_EQ(key({std::nullopt, 42, std::nullopt, {}}), "42");

  auto p = fromJsonText<Profile>(
      R"({"id":5.9,"autoUpdateDuration":1000,"unfoldSet":["b","a","b"],"lastUpdateDate":"2024-01-02T03:04:05.678Z"})");
  ASSERT_TRUE(p) << p.error().Text();
  // The id 5.9 is cut to 5. The missing autoUpdate reads as true, and the set keeps the first "b"
  // and its position.
  EXPECT_EQ(p->id, 5);
  EXPECT_TRUE(p->autoUpdate);
  EXPECT_EQ(p->unfoldSet.items(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(formatIso8601(*p->lastUpdateDate), "2024-01-02T03:04:05.678Z");
  // Both id and autoUpdateDuration are required. The other members may be absent, but fail the
  // reading when present with a bad value.
  EXPECT_FALSE(fromJsonText<Profile>(R"({"id":1})"));
  EXPECT_FALSE(fromJsonText<Profile>(R"({"autoUpdateDuration":1})"));
  EXPECT_FALSE(fromJsonText<Profile>(R"({"id":1,"autoUpdateDuration":1,"overwriteType":"x"})"));
  EXPECT_FALSE(fromJsonText<Profile>(R"({"id":1,"autoUpdateDuration":1,"lastUpdateDate":"x"})"));
  EXPECT_FALSE(fromJsonText<Profile>(R"({"id":1,"autoUpdateDuration":1,"label":3})"));

  Script s{12, "s", DateTime(std::chrono::seconds(1700000000))};
  EXPECT_EQ(toJson(s), R"({"id":12,"label":"s","lastUpdateTime":"2023-11-14T22:13:20.000Z"})");
  EXPECT_EQ(path(s, "/home/u"), "/home/u/scripts/12.js");
  auto missingFile = content(s, "/nonexistent-dir-for-test");
  // A script file that does not exist is a success without content, not an error.
  ASSERT_TRUE(missingFile);
  EXPECT_EQ(*missingFile, std::nullopt);
}

}  // namespace
}  // namespace velora::models
