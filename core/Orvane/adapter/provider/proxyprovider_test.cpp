/*
 * Tests the way from provider configuration and content to a running provider: the content parser,
 * subscription counters, health checks, configuration parsing and the file-backed provider. Proxy
 * kinds are replaced by direct outbounds through TestParser, and TestEnv feeds that parser to both
 * the content tests and the Parse helper. Timing tests use a manual clock next to a real event
 * loop, so a test advances time itself and then waits for the loop to catch up. Expected texts are
 * compared with the messages the code returns, so rewording a message breaks tests here.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>

#include "adapter/outbound/builtin.h"
#include "adapter/provider/provider_testing.h"
#include "adapter/provider/proxyset.h"
#include "common/convert/shadowsocks_methods_fake.h"
#include "common/net/net_testing.h"
#include "log/log_testing.h"
#include "adapter/adapter_testing.h"

namespace orvane::adapter::provider {
namespace {

namespace json = boost::json;
using net::nettest::RunCo;
using net::nettest::Settle;
using testing::FakeProxy;

// The last map the test kinds were given.
json::object& LastMap() {
  // One map for the whole process, overwritten by every proxy built; a test must read it right
  // after its own parse.
  static json::object m;
  return m;
}

// The proxy kinds of these tests: the built-ins plus "ss" and "trojan", made as direct outbounds
// under their names (their protocols are not what is tested here).
std::shared_ptr<const adapter::ProxyParser> TestParser() {
  // Built once, on first use, and then shared by all tests as const.
  static const auto parser = [] {
    auto p = std::make_shared<adapter::ProxyParser>();
    auto as_direct = [](const json::object& m, const adapter::ProxySetting& s,
                        const adapter::ParseEnv& env) -> Result<outbound::ProxyAdapterPtr> {
      // Recorded before decoding, so the map is kept even when the options are refused, and it
      // shows the fields as they arrive after overrides.
      LastMap() = m;
      auto o = adapter::DecodeOption<outbound::DirectOption>(m, s);
      if (!o) return Fail(o.error());
      if (o->name.empty()) return Fail("missing name");
      return outbound::ProxyAdapterPtr(outbound::NewDirectWithOption(*o, env.outbound));
    };
    p->Register("ss", as_direct);
    p->Register("trojan", as_direct);
    return p;
  }();
  return parser;
}

ContentEnv TestEnv() {
  // Static because env keeps only a pointer to it, which must stay valid for as long as any parser
  // built from the env.
  static const common::convert::FakeShadowsocksMethods methods;
  ContentEnv env;
  env.parse = adapter::testing::TestParseEnv();
  env.shadowsocks = &methods;
  env.parser = TestParser();
  // Low enough that the deep nesting in BadInput is refused early, yet far above what the ordinary
  // cases need.
  env.yaml_limits.max_depth = 64;
  return env;
}

// Builds a parser, runs it once and keeps the proxy names in order. Errors from construction and
// from parsing come back the same way, so a caller that must tell them apart calls
// NewProxiesParser itself.
Result<std::vector<std::string>> ParseNames(const std::string& content, const std::string& filter,
                                            const std::string& exclude_filter,
                                            ProxiesParserOptions opts = {}) {
  auto parser = NewProxiesParser("prov", filter, exclude_filter, std::move(opts), TestEnv());
  if (!parser) return Fail(parser.error());
  auto list = (*parser)(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
  if (!list) return Fail(list.error());
  std::vector<std::string> names;
  for (const auto& p : *list) names.push_back(p->Name());
  return names;
}

OverrideSchema DecodeOverride(std::string_view j) {
  OverrideSchema o;
  auto st = structure::NewTagDecoder("provider").Decode(json::parse(j).as_object(), &o);
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning a
  // schema does not allow.
  EXPECT_TRUE(st) << (st ? "" : st.error().Text());
  return o;
}

TEST(ContentParserTest, Selection) {
  // A null error means the parse must succeed and give exactly the names in want, in that order;
  // otherwise the full error text must match.
  struct Case {
    const char* what;
    std::string content, filter, exclude_filter, exclude_type;
    std::vector<std::string> want;
    const char* error;
  };
  // The names are deliberately out of order, so a case can tell the order of the content from the
  // order of the filter pieces.
  const std::string four =
      "proxies:\n"
      "  - {name: b1, type: ss}\n  - {name: a1, type: ss}\n"
      "  - {name: a2, type: trojan}\n  - {name: b2, type: ss}\n";
  // Filters are split at backquotes. "a`b" takes all matches of a first, then those of b, so b1,
  // a1, a2, b2 becomes a1, a2, b1, b2. In "zz``" the pieces after zz are empty, and an empty
  // pattern matches every name. The second x has an unusable type but is dropped as a duplicate
  // before it is built. Skipped entries still count in the index: the third entry is reported as
  // proxy 2.
  const std::vector<Case> cases = {
      {"plain list", four, "", "", "", {"b1", "a1", "a2", "b2"}, nullptr},
      {"filter order first", four, "a`b", "", "", {"a1", "a2", "b1", "b2"}, nullptr},
      {"exclude type ignores case", four, "", "", "TROJAN", {"b1", "a1", "b2"}, nullptr},
      {"duplicate name dropped",
       "proxies:\n  - {name: x, type: ss}\n  - {name: x, type: bad}\n",
       "",
       "",
       "",
       {"x"},
       nullptr},
      {"no type with exclude-type dropped",
       "proxies:\n  - {name: x}\n  - {name: y, type: ss}\n",
       "",
       "",
       "vmess",
       {"y"},
       nullptr},
      {"no type without exclude-type is built",
       "proxies:\n  - {name: x}\n",
       "",
       "",
       "",
       {},
       "proxy 0 error: missing type"},
      {"name not text skipped, index kept",
       "proxies:\n  - {name: 5, type: ss}\n  - {type: ss}\n  - {name: z, type: nope}\n",
       "",
       "",
       "",
       {},
       "proxy 2 error: unsupport proxy type: nope"},
      {"empty exclude piece drops all", four, "", "zz``", "", {}, "file doesn't have any proxy"},
      {"filter matches nothing",
       four,
       "^q",
       "",
       "",
       {},
       "doesn't match any proxy, please check your filter"},
      {"empty list", "proxies: []\n", "", "", "", {}, "file doesn't have any proxy"},
      {"mapping without proxies", "other: 1\n", "", "", "", {}, "file must have a `proxies` field"},
      {"share links",
       "ss://YWVzLTI1Ni1nY206cGFzcw@192.0.2.1:8388#HK%20node\n",
       "",
       "",
       "",
       {"HK node"},
       nullptr},
      {"share links, Base64 body",
       "c3M6Ly9ZV1Z6TFRJMU5pMW5ZMjA2Y0dGemN3QDE5Mi4wLjIuMTo4Mzg4I29uZQo=",
       "",
       "",
       "",
       {"one"},
       nullptr},
  };
  for (const auto& c : cases) {
    ProxiesParserOptions o;
    o.exclude_type = c.exclude_type;
    auto r = ParseNames(c.content, c.filter, c.exclude_filter, o);
    // The failing branch must not read the list, nor the other branch the error; the ASSERT lines
    // end the test before either could happen.
    if (c.error) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().Text(), c.error) << c.what;
    } else {
      ASSERT_TRUE(r) << c.what << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.what;
    }
  }
}

TEST(ContentParserTest, BadInput) {
  // Neither YAML nor share links: both causes, the YAML one first.
  auto r = ParseNames("proxies: [\n", "", "");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("yaml: line"), std::string::npos) << r.error().Text();
  EXPECT_NE(r.error().Text().find(", convert v2ray subscribe error: format invalid"),
            std::string::npos)
      << r.error().Text();
  // Nested far too deep: refused by the YAML reader's bound, not by the stack.
  std::string deep = "proxies:\n  - " + std::string(200000, '[') + std::string(200000, ']');
  // 200000 levels against a limit of 64.
  r = ParseNames(deep, "", "");
  ASSERT_FALSE(r);
  // rfind with position 0 looks only at the start, so this is a prefix test. The printed text is
  // cut to 200 bytes to keep a failure readable.
  EXPECT_EQ(r.error().Text().rfind("yaml: line", 0), 0u) << r.error().Text().substr(0, 200);
  EXPECT_NE(r.error().Text().find("nest"), std::string::npos) << r.error().Text().substr(0, 200);
  // Hugely expanding aliases: refused by the alias bound.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // prev stays one letter behind c, so each list refers ten times to the one before it.
  char prev = 'a';
  for (char c = 'b'; c <= 'j'; ++c, ++prev) {
    bomb += std::string(1, c) + ": &" + c + " [";
    // The first alias has no comma before it, which gives "[*a, *a, ...]". List a holds 10 items,
    // b stands for 100, and j, the tenth list, for 10^10, from a text of well under a thousand
    // bytes.
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + prev;
    bomb += "]\n";
  }
  bomb += "proxies: *j\n";
  r = ParseNames(bomb, "", "");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("aliases expand to more than"), std::string::npos)
      << r.error().Text().substr(0, 200);
  // Construction errors.
  struct Bad {
    std::string filter, exclude, age;
    const char* prefix;
  };
  // Each entry breaks one setting, and the parser must be refused when it is made, before it sees
  // any content. In "a`[" the first piece is valid and the second is not, so later pieces have to
  // be checked as well.
  for (const auto& b :
       std::vector<Bad>{{"(", "", "", "invalid filter regex: "},
                        {"", "a`[", "", "invalid excludeFilter regex: "},
                        {"", "", "AGE-SECRET-KEY-1NOPE", "invalid age-secret-key: "}}) {
    ProxiesParserOptions o;
    o.age_secret_key = b.age;
    auto p = NewProxiesParser("p", b.filter, b.exclude, o, TestEnv());
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Text().rfind(b.prefix, 0), 0u) << p.error().Text();
  }
}

TEST(ContentParserTest, Overrides) {
  ProxiesParserOptions o;
  o.dialer_proxy = "top";
  // The raw string needs the J delimiter because the pattern contains )" and would end a plain
  // one. The doubled backslash is JSON escaping, so the pattern is x(\d). The name x1 becomes y1
  // by the replacement, then gets prefix and suffix: A-y1-Z.
  o.override_schema = DecodeOverride(
      R"J({"additional-prefix":"A-","additional-suffix":"-Z","udp":true,"dialer-proxy":"ovr",
          "proxy-name":[{"pattern":"x(\\d)","target":"y$1"}]})J");
  // The filter ^x matches the written name x1 though the final name starts with A-, so filtering
  // has to come before renaming.
  auto parser = NewProxiesParser("prov", "^x", "", o, TestEnv());
  ASSERT_TRUE(parser);
  std::string content = "proxies:\n  - {name: x1, type: ss}\n  - {name: x1, type: ss}\n";
  auto list = (*parser)(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);  // the duplicate test uses the name as written
  EXPECT_EQ((*list)[0]->Name(), "A-y1-Z");
  // The provider name given to NewProxiesParser has to reach the proxy that was built.
  EXPECT_EQ((*list)[0]->ProxyInfo().provider_name, "prov");
  // The override wins over the provider's dialer-proxy; other overrides are written too.
  EXPECT_EQ(LastMap()["dialer-proxy"], "ovr");
  EXPECT_EQ(LastMap()["udp"], true);

  ProxiesParserOptions bad;
  // The expression assigns a text to the root, so the result is no longer a mapping that could
  // describe a proxy.
  bad.override_schema = DecodeOverride(R"({"override-expr":[". = \"x\""]})");
  auto p2 = NewProxiesParser("prov", "", "", bad, TestEnv());
  // The parser itself can be made; the error appears only when the expression meets an entry, and
  // it names both the proxy index and the expression index.
  ASSERT_TRUE(p2);
  auto r = (*p2)(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("proxy 0 override error: override-expr[0] ", 0), 0u)
      << r.error().Text();
}

TEST(ContentParserTest, AgeEncryptedByTheAgeProgram) {
  // Exit status 0 means the shell found both programs; without them the test is skipped, not
  // failed.
  if (std::system("command -v age >/dev/null && command -v age-keygen >/dev/null") != 0) {
    GTEST_SKIP() << "age is not installed (scripts/deps.txt)";
  }
  auto dir = std::filesystem::path(::testing::TempDir()) / "age-provider";
  std::filesystem::create_directories(dir);
  const std::string d = dir.string();
  ASSERT_EQ(std::system(("age-keygen -o " + d + "/key.txt 2>/dev/null").c_str()), 0);
  std::ofstream(d + "/plain.yaml") << "proxies:\n  - {name: secret-node, type: ss}\n";
  // First tries to encrypt with the key file itself; if that command fails, it derives the public
  // key and encrypts to that. Both ways write the same armored output file, so the rest of the
  // test does not depend on which one worked.
  ASSERT_EQ(std::system(("age -a -i " + d + "/key.txt -e -o " + d + "/enc.age " + d +
                         "/plain.yaml 2>/dev/null || (age-keygen -y " + d + "/key.txt > " + d +
                         "/pub.txt && age -a -R " + d + "/pub.txt -o " + d + "/enc.age " + d +
                         "/plain.yaml)")
                            .c_str()),
            0);
  std::string key, line;
  for (std::ifstream in(d + "/key.txt"); std::getline(in, line);) {
    // The key file also holds comment lines; only the line with the secret key prefix is kept.
    if (line.rfind("AGE-SECRET-KEY-", 0) == 0) key = line;
  }
  std::ifstream in(d + "/enc.age");
  std::string enc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Key and encrypted text are already in memory, so the files go before the first check that
  // could end the test early.
  std::filesystem::remove_all(dir);
  ProxiesParserOptions o;
  o.age_secret_key = key;
  auto r = ParseNames(enc, "", "", o);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, std::vector<std::string>{"secret-node"});
  // Plain content passes unchanged with a key set; armored content without the key fails.
  EXPECT_TRUE(ParseNames("proxies:\n  - {name: p, type: ss}\n", "", "", o));
  // Without a key the armored text must be reported as a decryption failure, not as bad YAML.
  auto nokey = ParseNames(enc, "", "");
  ASSERT_FALSE(nokey);
  EXPECT_EQ(nokey.error().Text().rfind("decrypt config error: ", 0), 0u);
}

TEST(SubscriptionInfoTest, Parse) {
  log::testing::LogRecorder rec;
  // Covers a fraction cut to 2, a key in mixed case, an exponent form giving 3000, a value that is
  // no number and leaves Expire at 0, and an unknown key that changes nothing.
  auto info = NewSubscriptionInfo("upload=1; download=2.9;Total=3e3; expire=abc; other=7");
  EXPECT_EQ(info, (SubscriptionInfo{1, 2, 3000, 0}));
  EXPECT_EQ(rec.With("[Provider] get subscription-userinfo: failed to parse value 'abc'").size(),
            1u);
  // A piece without '=' is skipped silently, and of two uploads the last one counts.
  EXPECT_EQ(NewSubscriptionInfo("no-equals;upload=5;upload=6"), (SubscriptionInfo{6, 0, 0, 0}));
}

// Health checks of fake proxies on a manual clock.
struct HcRig {
  std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>();
  std::vector<std::shared_ptr<FakeProxy>> ps;
  explicit HcRig(int n) {
    for (int i = 0; i < n; ++i) ps.push_back(std::make_shared<FakeProxy>("p" + std::to_string(i)));
  }
  // The health check shares the rig's proxies and clock, so the test can count the runs and decide
  // when time passes.
  HealthCheckPtr Make(std::string url, uint64_t interval, bool lazy) {
    return HealthCheck::New(testing::AsProxies(ps), std::move(url), 0, interval, lazy, {}, clock);
  }
  // Sums over all proxies and URLs: one run over three proxies with a single URL adds 3.
  int Tests() const {
    int n = 0;
    for (const auto& p : ps) n += p->tests.load();
    return n;
  }
};

TEST(HealthCheckTest, CoalescingUrlsAndFilters) {
  RunCo([]() -> Task<void> {
    HcRig rig(3);
    auto hc = rig.Make("http://own.invalid/", 0, true);
    co_await hc->Check();
    EXPECT_EQ(rig.Tests(), 3);
    co_await hc->Check();  // less than a second after the last run: nothing
    EXPECT_EQ(rig.Tests(), 3);
    // Just past the one-second window, so the next Check really runs.
    rig.clock->Advance(std::chrono::milliseconds(1001));
    hc->RegisterHealthCheckTask("http://own.invalid/", {}, "", 60);  // its own URL: ignored
    hc->RegisterHealthCheckTask("  ", {}, "", 60);                   // blank: ignored
    EXPECT_EQ(hc->IntervalSeconds(), 0u);
    hc->RegisterHealthCheckTask("http://extra.invalid/", {}, "p1", 60);
    hc->RegisterHealthCheckTask("http://extra.invalid/", {}, "", 30);  // joins, keeps first
    EXPECT_EQ(hc->IntervalSeconds(), 60u);
    co_await hc->Check();
    // The first run gave 3, the own URL adds 3 more, and the extra URL adds 1. With the second
    // registration's empty filter it would have been tested on all three proxies.
    EXPECT_EQ(rig.Tests(), 3 + 3 + 1);  // the extra URL only on p1
    // The extra URL is the last one p1 saw, so it is tested after the health check's own URL.
    EXPECT_EQ(rig.ps[1]->TestedUrls().back(), "http://extra.invalid/");

    HcRig bare(2);
    auto none = bare.Make("", 300, true);  // no URL: no interval, own URL skipped
    EXPECT_EQ(none->IntervalSeconds(), 0u);
    // A registration with interval 0 still adds its URL to a manual check: two proxies, two tests.
    none->RegisterHealthCheckTask("http://g.invalid/", {}, "", 0);
    co_await none->Check();
    EXPECT_EQ(bare.Tests(), 2);
    HcRig empty(0);
    auto e = empty.Make("http://own.invalid/", 0, true);
    // There is nothing to compare; the test passes when the call returns without hanging.
    co_await e->Check();  // no proxies: returns at once
  });
}

TEST(HealthCheckTest, LazyLoop) {
  runtime::EventLoop loop;
  HcRig rig(2);
  auto hc = rig.Make("http://own.invalid/", 300, true);
  // Posts to the loop and waits until the post has run, three times over, so work queued by
  // earlier steps and its short follow-ups get their turn. It blocks the calling thread and
  // therefore must not be used on the loop itself.
  auto settle = [&] {
    for (int i = 0; i < 3; ++i) {
      auto l = std::make_shared<async::Latch>(1);
      boost::asio::post(loop.GetExecutor(), [l] { l->CountDown(); });
      l->BlockingWait();
    }
  };
  runtime::Spawn(loop.GetExecutor(), [hc]() -> Task<void> { co_await hc->Process(); });
  settle();
  while (rig.Tests() < 2) settle();  // the first check is not lazy
  EXPECT_EQ(rig.Tests(), 2);
  // Exactly one interval, which wakes the loop for its second round.
  rig.clock->Advance(std::chrono::seconds(300));
  settle();
  EXPECT_EQ(rig.Tests(), 2);  // never touched: skipped
  // The clock now stands at 590 s and the next tick is due at 600 s, so the touch falls inside the
  // interval before it.
  rig.clock->Advance(std::chrono::seconds(290));
  hc->Touch();
  rig.clock->Advance(std::chrono::seconds(10));  // touched 10 s before the tick: runs
  while (rig.Tests() < 4) settle();
  EXPECT_EQ(rig.Tests(), 4);
  // The clock reaches 900 s. The touch at 590 s is now older than the 300 s interval, so the count
  // has to stay at 4.
  rig.clock->Advance(std::chrono::seconds(300));  // touched 310 s ago: skipped
  settle();
  EXPECT_EQ(rig.Tests(), 4);
  hc->Close();
  rig.clock->Advance(std::chrono::seconds(1));
  settle();
  // No sleeper on the clock means no coroutine is still waiting for a later tick.
  EXPECT_EQ(rig.clock->Sleepers(), 0u);  // the loop has ended
  loop.Stop();
}

// A home directory for one test, removed with the object. Declare it before anything that uses
// files in it, so that it is destroyed last.
struct Home {
  std::filesystem::path dir;
  constant::path::Record paths;
  // Process id and object address keep test processes and homes that exist at the same time apart.
  // The path rules are built from dir, so dir has to be declared first.
  Home()
      : dir(std::filesystem::path(::testing::TempDir()) /
            ("prov-home-" + std::to_string(::getpid()) + "-" +
             std::to_string(reinterpret_cast<uintptr_t>(this)))),
        paths(constant::path::PosixRules(), dir.string(), false, {}) {
    std::filesystem::create_directories(dir);
  }
  ~Home() {
    // The overload with an error code does not throw on a failed removal; an exception leaving a
    // destructor would end the process.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Takes deps by value, so what is filled in here does not reach the caller. The content
// environment is always replaced, while a clock is filled in only where the test gave none; a test
// may thus put the fetcher on a manual clock and leave the provider on the system clock.
Result<std::shared_ptr<BaseProvider>> Parse(const Home& home, std::string_view j,
                                            ProxyProviderDeps deps = {}) {
  deps.content = TestEnv();
  if (!deps.provider.clock) deps.provider.clock = clock::System();
  if (!deps.fetcher.clock) deps.fetcher.clock = clock::System();
  return ParseProxyProvider("prov", json::parse(j).as_object(), home.paths, std::move(deps));
}

TEST(ParseProxyProviderTest, Kinds) {
  Home home;
  struct Case {
    const char* json;
    const char* error;
  };
  // A null error means only that parsing must fail, with the text left open. The first case shows
  // that type names are matched with their case: "http" is known, "HTTP" is not.
  const std::vector<Case> errors = {
      {R"({"type":"HTTP","url":"http://x.invalid/"})", "unsupport vehicle type: HTTP"},
      {R"({"type":"inline"})", "file doesn't have any proxy"},
      {R"({"type":"inline","filter":"("})", nullptr},
      {R"({"type":"file","path":"/etc/passwd"})", nullptr},
      {R"({"type":"http","url":"http://x.invalid/","health-check":{"expected-status":"x"}})",
       nullptr},
  };
  for (const auto& c : errors) {
    auto r = Parse(home, c.json);
    ASSERT_FALSE(r) << c.json;
    if (c.error) {
      EXPECT_EQ(r.error().Text(), c.error) << c.json;
    }
  }
  auto http = Parse(home, R"({"type":"http","url":"http://sub.invalid/list",
      "health-check":{"enable":true,"url":"http://t.invalid/"}})");
  ASSERT_TRUE(http) << http.error().Text();
  auto set = std::dynamic_pointer_cast<ProxySetProvider>(*http);
  ASSERT_TRUE(set);
  // No path was given, so the file's place is derived from the URL.
  EXPECT_EQ(set->Vehicle()->Path(), home.paths.GetPathByHash("proxies", "http://sub.invalid/list"));
  // The configuration names no interval, so this is the default for an enabled health check.
  EXPECT_EQ(set->GetHealthCheck()->IntervalSeconds(), 300u);
  auto off = Parse(home, R"({"type":"http","url":"http://sub.invalid/b",
      "health-check":{"enable":false,"url":"http://t.invalid/"}})");
  ASSERT_TRUE(off);
  // Disabling sets the interval to 0, which means no periodic loop, but the URL is kept and still
  // reported.
  EXPECT_EQ((*off)->GetHealthCheck()->IntervalSeconds(), 0u);
  EXPECT_EQ((*off)->HealthCheckURL(), "http://t.invalid/");
  auto inl = Parse(home, R"({"type":"inline","payload":[{"name":"i1","type":"ss"}]})");
  ASSERT_TRUE(inl) << inl.error().Text();
  EXPECT_EQ((*inl)->Count(), 1);
  EXPECT_EQ((*inl)->VehicleType(), constant::provider::VehicleType::kInline);
  auto j = json::parse(*(*inl)->MarshalJSON()).as_object();
  EXPECT_EQ(j["vehicleType"].as_string(), "Inline");
  EXPECT_EQ(j["expectedStatus"].as_string(), "*");
  // An inline provider has no subscription, so the member is left out and not written as empty.
  EXPECT_FALSE(j.contains("subscriptionInfo"));
  EXPECT_NE(j["updatedAt"].as_string(), "0001-01-01T00:00:00Z");  // inline: its creation time
  // Reuses a proxy of the inline provider. The health check gets an empty list, which is enough
  // since no check runs here.
  auto compat =
      *NewCompatibleProvider("c", {(*inl)->Proxies()[0]},
                             HealthCheck::New({}, "", 0, 0, true, {}, clock::System()),
                             {.clock = clock::System()});
  auto cj = json::parse(*compat->MarshalJSON()).as_object();
  // A compatible provider tracks no update time, so the zero time is reported.
  EXPECT_EQ(cj["updatedAt"].as_string(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(cj["vehicleType"].as_string(), "Compatible");
  EXPECT_EQ(cj["type"].as_string(), "Proxy");
  EXPECT_EQ(cj["proxies"].as_array().size(), 1u);
  // An empty list has to be refused when the provider is made.
  EXPECT_FALSE(NewCompatibleProvider("c", {}, HealthCheck::New({}, "", 0, 0, true, {}, clock::System()),
                                    {.clock = clock::System()}));
}

// A file provider: the payload stands until the first load, a replaced file is reloaded through
// the watch, a side update writes the file owner-only, broken content keeps the old list.
TEST(ProxySetProviderTest, FileWatchAndSideUpdate) {
  Home home;
  const std::string file = (home.dir / "sub.yaml").string();
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // anything reads it.
  std::ofstream(file) << "proxies:\n  - {name: f1, type: ss}\n";
  runtime::EventLoop loop;
  auto clock = std::make_shared<clock::ManualClock>();
  ProxyProviderDeps deps;
  deps.fetcher.clock = clock;
  deps.fetcher.executor = loop.GetExecutor();
  std::vector<std::string> closed;
  // The callback refers to a local list, which is declared before the provider and therefore
  // outlives it.
  deps.close_connections = [&](const std::string& name) { closed.push_back(name); };
  auto p = Parse(
      home, R"({"type":"file","path":"sub.yaml","payload":[{"name":"pay","type":"ss"}]})", deps);
  ASSERT_TRUE(p) << p.error().Text();
  auto set = std::dynamic_pointer_cast<ProxySetProvider>(*p);
  EXPECT_EQ(set->Proxies()[0]->Name(), "pay");
  // The payload is the starting list, not a replacement, so it does not count as a version.
  EXPECT_EQ(set->Version(), 0u);
  // Runs a coroutine on the loop and blocks until it has finished; this makes captures by
  // reference valid inside it. The callable is copied into the outer lambda because a lambda
  // coroutine reads its captures from the closure, which must outlive every suspension.
  auto run = [&](auto make) {
    auto done = std::make_shared<async::Latch>(1);
    runtime::Spawn(loop.GetExecutor(), [&, make, done]() -> Task<void> {
      auto t = make();
      co_await std::move(t);
      done->CountDown();
    });
    done->BlockingWait();
  };
  run([&]() -> Task<void> {
    auto st = co_await set->Initial();
    // Only EXPECT works inside these coroutines: a failing ASSERT uses a plain return, which a
    // coroutine does not allow.
    EXPECT_TRUE(st) << (st ? "" : st.error().Text());
  });
  EXPECT_EQ(set->Proxies()[0]->Name(), "f1");
  EXPECT_EQ(set->Version(), 1u);
  EXPECT_EQ(closed, std::vector<std::string>{"prov"});  // connections through it closed once
  // Replace the file by a new one (a rename, as editors do).
  std::ofstream(file + ".new") << "proxies:\n  - {name: f2, type: ss}\n  - {name: f3, type: ss}\n";
  // Both names are in the same directory, so the rename replaces the file in one step and no
  // reader meets a half-written one.
  std::filesystem::rename(file + ".new", file);
  // How many steps the watch needs is not fixed, so the test moves the clock a second at a time
  // until version 2 appears. The cap of 50 rounds turns a missed change into a failed check below
  // and not an endless loop.
  for (int i = 0; i < 50 && set->Version() < 2; ++i) {
    clock->Advance(std::chrono::seconds(1));
    run([&]() -> Task<void> { co_await Settle(); });
  }
  EXPECT_EQ(set->Count(), 2);
  EXPECT_EQ(set->Version(), 2u);
  run([&]() -> Task<void> {
    std::string body = "proxies:\n  - {name: s1, type: ss}\n";
    // The body is valid, so it becomes the provider's list and is also written to the file that is
    // examined below.
    auto r = co_await set->SideUpdate(std::vector<uint8_t>(body.begin(), body.end()));
    EXPECT_TRUE(r);
    // Well-formed YAML with an empty list: the refusal comes from the content parser, and s1 must
    // survive it.
    std::string broken = "proxies: []\n";
    auto bad = co_await set->SideUpdate(std::vector<uint8_t>(broken.begin(), broken.end()));
    EXPECT_FALSE(bad);
  });
  EXPECT_EQ(set->Proxies()[0]->Name(), "s1");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask keeps only the permission bits, since st_mode also carries the file type. The file
  // was first created by the test with default permissions, so 0600 must come from the side
  // update.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The directory is listed after one accepted and one refused update, so neither may leave a
  // temporary file behind.
  for (const auto& e : std::filesystem::directory_iterator(home.dir)) {
    EXPECT_EQ(e.path().string().find(".tmp-"), std::string::npos) << "temporary file left";
  }
  set->Close();
  // Gives a watch that still sleeps on the clock the chance to wake, see the close and end.
  clock->Advance(std::chrono::seconds(2));
  run([&]() -> Task<void> { co_await Settle(); });
  EXPECT_EQ(clock->Sleepers(), 0u);  // the watch has ended
  loop.Stop();
}

}  // namespace
}  // namespace orvane::adapter::provider
