// Rule-set strategies, the three content forms and the providers: what each entry means, the
// yaml reader's line-by-line rules, VBX headers and hostile lengths, file providers reloaded on
// manual time, the provider parser's errors, and matching through the RULE-SET rule.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/net/net_testing.h"
#include "log/log_testing.h"
#include "rules/parser.h"
#include "rules/provider/format.h"
#include "rules/provider/provider.h"
#include "rules/provider/rule_set.h"

namespace orvane::rules::provider {
namespace {

using constant::Metadata;
using constant::RuleMatch;
using constant::RuleMatchHelper;
using netip::MustParseAddr;

// The span borrows the characters, so the string behind s must outlive every use of the result. A
// temporary string is fine only inside the full expression that consumes the span.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Leaves both addresses unset, which is what makes address rules ask for a lookup in the cases
// below. A non-empty sniff name is the one matched, ahead of host.
Metadata Host(std::string host, std::string sniff = "") {
  Metadata m;
  m.host = std::move(host);
  m.sniff_host = std::move(sniff);
  return m;
}
// An empty string leaves that side's address unset instead of being parsed, so a case can describe
// a connection of which only one end is known.
Metadata Addrs(const char* src, const char* dst) {
  Metadata m;
  if (*src) m.src_ip = MustParseAddr(src);
  if (*dst) m.dst_ip = MustParseAddr(dst);
  m.src_port = 1000;
  m.dst_port = 443;
  return m;
}

// The needs are tested before matched, because a result that still asks for something is not a
// verdict yet and must not read as "no".
std::string Describe(const RuleMatch& r) {
  if (r.need == RuleMatch::Need::kResolveIP) return "need resolve";
  if (r.need == RuleMatch::Need::kFindProcess) return "need process";
  return r.matched ? "yes" : "no";
}

// Entries the strategy refuses raise no error here, so a test has to look at Count() to learn how
// many were taken. The rule parser is handed over for each behaviour, though NewStrategy passes it
// on only for the classical one.
RuleStrategyPtr Filled(RuleBehavior b, std::vector<std::string> entries) {
  auto s = NewStrategy(b, ParseRuleFunction());
  RulesParseInline(entries, *s);
  return s;
}

TEST(Strategies, EntriesAndMatches) {
  auto domain = Filled(RuleBehavior::kDomain,
                       {"+.example.test", "exact.test", "10.0.0.0/8", "bad.test.", "*.wild.test"});
  EXPECT_EQ(domain->Count(), 3);  // the CIDR and the name ending in a dot are refused
  auto ip = Filled(RuleBehavior::kIPCIDR, {"10.0.0.0/8", "2001:db8::/32", "192.0.2.1"});
  EXPECT_EQ(ip->Count(), 2);  // a bare address is refused
  auto classical = Filled(RuleBehavior::kClassical,
                          {"DOMAIN-SUFFIX,classic.test", "IP-CIDR,172.16.0.0/12", "MATCH",
                           "RULE-SET,other", "SUB-RULE,(NETWORK,tcp),x", "PROCESS-NAME,curl"});
  // Of six entries, MATCH, RULE-SET and SUB-RULE are refused by type. The suffix, address and
  // process rules stay, in that order, and the classical cases below depend on the order.
  EXPECT_EQ(classical->Count(), 3);

  // The resolved helper says that a lookup has already been done. With the address still unset,
  // the address set must then answer no, since asking again would lead nowhere.
  RuleMatchHelper fresh, resolved;
  resolved.ip_resolved = true;
  Metadata only_host = Host("host.test");
  struct Case {
    const char* name;
    RuleStrategyPtr s;
    Metadata m;
    RuleMatchHelper h;
    bool is_src, no_resolve;
    std::string want;
  };
  const Case cases[] = {
      {"suffix pattern, bare name", domain, Host("example.test"), fresh, false, false, "yes"},
      {"suffix pattern, sub name", domain, Host("a.b.example.test"), fresh, false, false, "yes"},
      {"one-label wildcard", domain, Host("x.wild.test"), fresh, false, false, "yes"},
      {"sniffed host wins", domain, Host("other.test", "exact.test"), fresh, false, false, "yes"},
      {"host not in set", domain, Host("exact.test.example"), fresh, false, false, "no"},
      {"destination address", ip, Addrs("", "10.1.2.3"), fresh, false, false, "yes"},
      {"IPv6 destination", ip, Addrs("", "2001:db8::5"), fresh, false, false, "yes"},
      {"host only: ask to resolve", ip, only_host, fresh, false, false, "need resolve"},
      {"host only, resolved without result", ip, only_host, resolved, false, false, "no"},
      {"host only, no-resolve", ip, only_host, fresh, false, true, "no"},
      {"source side", ip, Addrs("10.9.9.9", "192.0.2.50"), fresh, true, false, "yes"},
      {"source side never resolves", ip, Host("host.test"), fresh, true, false, "no"},
      {"classical domain rule", classical, Host("www.classic.test"), fresh, false, false, "yes"},
      {"classical address rule asks to resolve", classical, only_host, fresh, false, false,
       "need resolve"},
      {"classical with no-resolve", classical, Host("nothing.test"), fresh, false, true,
       "need process"},
      {"classical source side swaps", classical, Addrs("172.16.5.5", "203.0.113.1"), resolved, true,
       false, "yes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Describe(c.s->Match(c.m, c.h, c.is_src, c.no_resolve)), c.want) << c.name;
  }
}

// Covers what the strategies do when written out or listed: an empty domain set cannot be written,
// and the listing leaves out or joins entries that others already cover.
TEST(Strategies, BinaryFormsAndDumps) {
  auto empty = Filled(RuleBehavior::kDomain, {"a/b"});
  component::trie::StringWriter w;
  auto* vbx = dynamic_cast<VbxStrategy*>(empty.get());
  // The only entry holds a slash and is refused, so FinishInsert builds no set. Writing fails for
  // that reason, while matching below simply answers no.
  EXPECT_EQ(vbx->WriteVbx(w).error().Text(), "nil domainSet");
  EXPECT_FALSE(empty->Match(Host("a"), {}, false, false).matched);

  auto d = Filled(RuleBehavior::kDomain, {"+.both.test", "both.test", "only.test"});
  std::vector<std::string> dumped;
  dynamic_cast<VbxStrategy&>(*d).DumpVbx([&](const std::string& p) {
    dumped.push_back(p);
    return true;
  });
  // The bare both.test is left out of the listing, because "+.both.test" matches the bare name as
  // well as the names below it.
  EXPECT_EQ(dumped, (std::vector<std::string>{"+.both.test", "only.test"}));
  auto ip = Filled(RuleBehavior::kIPCIDR, {"10.0.0.0/9", "10.128.0.0/9", "192.0.2.0/25"});
  dumped.clear();
  dynamic_cast<VbxStrategy&>(*ip).DumpVbx([&](const std::string& p) {
    dumped.push_back(p);
    return true;
  });
  EXPECT_EQ(dumped, (std::vector<std::string>{"10.0.0.0/8", "192.0.2.0/25"}));
}

// Reads content into a fresh strategy: the entries a domain set then holds, or the error.
std::string Read(std::string_view content, RuleFormat format,
                 RuleBehavior b = RuleBehavior::kDomain) {
  auto s = NewStrategy(b, ParseRuleFunction());
  auto st = RulesParse(Bytes(content), *s, format);
  if (!st) return "error: " + st.error().Text();
  std::string out;
  // The pointer cast gives null for a strategy that cannot be listed. The result then shows only
  // the count.
  if (auto* v = dynamic_cast<VbxStrategy*>(s.get())) {
    v->DumpVbx([&](const std::string& p) {
      out += (out.empty() ? "" : " ") + p;
      return true;
    });
  }
  // The number comes from Count() and not from the names listed before it, so a case can show the
  // two differing. With no names the result is " (0)", leading space included.
  return out + " (" + std::to_string(s->Count()) + ")";
}

TEST(Formats, TextAndYaml) {
  struct Case {
    const char* name;
    std::string content;
    RuleFormat format;
    std::string want;
  };
  // Wanted names stand in byte order, not in file order, because the listing is sorted. '+' comes
  // before the letters, so the yaml payload case gives "+.b.test a.test" although a.test was
  // written first. An " (0)" means the content was accepted as an empty set, which differs from an
  // error.
  const Case cases[] = {
      {"text with comments and CRLF", "# head\r\n// note\r\n  a.test  \r\n\r\nb.test",
       RuleFormat::kTextRule, "a.test b.test (2)"},
      {"yaml payload", "payload:\n  - 'a.test'\n  # comment\n\n  - \"+.b.test\"\n",
       RuleFormat::kYamlRule, "+.b.test a.test (2)"},
      {"yaml header after other keys", "name: list\nversion: 2\npayload:\n  - a.test\n",
       RuleFormat::kYamlRule, "a.test (1)"},
      {"yaml under rules", "rules:\n  - a.test\n", RuleFormat::kYamlRule, "a.test (1)"},
      {"yaml items that do not decode alone are skipped",
       "payload:\n  - *.alias.test\n  - [nested]\n  - '*.ok.test'\n", RuleFormat::kYamlRule,
       "*.ok.test (1)"},
      {"yaml flow list is no header", "payload: ['a.test']\n", RuleFormat::kYamlRule, " (0)"},
      {"yaml one line without line feed", "payload: x", RuleFormat::kYamlRule,
       "error: file must have a `payload` field"},
      {"the same with a line feed", "payload: x\n", RuleFormat::kYamlRule, " (0)"},
      {"empty yaml", "", RuleFormat::kYamlRule, " (0)"},
      {"unknown format", "a.test\n", static_cast<RuleFormat>(9), "error: invalid format"},
  };
  for (const auto& c : cases) EXPECT_EQ(Read(c.content, c.format), c.want) << c.name;
}

// Takes the same path as a real file: encode the set with its header, then compress. The reference
// cast throws if the strategy has no binary form, so only domain and address sets may be passed.
std::string Vbx(const RuleStrategyPtr& s, std::span<const uint8_t> extra = {}) {
  auto plain = EncodeVbx(dynamic_cast<VbxStrategy&>(*s), extra);
  EXPECT_TRUE(plain.has_value());
  auto z = CompressVbx(*plain);
  return std::string(z->begin(), z->end());
}
// Compresses bytes just as they are given, so a case can carry a header or a body that EncodeVbx
// would not have produced.
std::string Zstd(std::string plain) {
  auto z = CompressVbx(Bytes(plain));
  return std::string(z->begin(), z->end());
}
// Builds the 21 bytes in front of a set: four of magic, one for the behaviour, then count and
// extra length as 64-bit integers.
std::string Header(uint8_t behavior, int64_t count, int64_t extra) {
  std::string h = "VBX\x01";
  h.push_back(static_cast<char>(behavior));
  for (int64_t v : {count, extra}) {
    // Most significant byte first: i = 7 shifts by 56 bits and i = 0 by none. A count of 1234 ends
    // in the bytes 04 d2, and a length of -1 becomes eight bytes of ff. The cast to unsigned makes
    // the shifted value of a negative number well defined.
    for (int i = 7; i >= 0; --i)
      h.push_back(static_cast<char>(static_cast<uint64_t>(v) >> (i * 8)));
  }
  return h;
}

TEST(Formats, VbxAndHostileInput) {
  auto d = Filled(RuleBehavior::kDomain, {"+.v.test", "w.test"});
  auto ip = Filled(RuleBehavior::kIPCIDR, {"10.0.0.0/8"});
  std::string set_bin;
  {
    // Writes the set alone, without header or compression, so that the cases can put it behind any
    // header they like.
    component::trie::StringWriter w;
    ASSERT_TRUE(dynamic_cast<VbxStrategy&>(*d).WriteVbx(w).has_value());
    set_bin = w.out;
  }
  // A body of extra bytes that the reader has to step over. If it did not skip exactly this many,
  // it would take the set from the wrong place.
  const std::string extra(300, 'x');
  struct Case {
    const char* name;
    std::string content;
    RuleBehavior b;
    std::string want;
  };
  // The hand-made cases each spoil one thing. The 1234 case keeps a good set of two names and
  // shows that the count is taken from the header without recounting. The wrong magic case cuts
  // the four magic bytes off a good header and puts others in front. The set count case keeps one
  // byte of the set and follows it with a huge length and no data.
  const Case cases[] = {
      {"domain set", Vbx(d), RuleBehavior::kDomain, "+.v.test w.test (2)"},
      {"extra data skipped", Vbx(d, Bytes(extra)), RuleBehavior::kDomain, "+.v.test w.test (2)"},
      {"count is the file's", Zstd(Header(0, 1234, 0) + set_bin), RuleBehavior::kDomain,
       "+.v.test w.test (1234)"},
      {"ip set read by a domain provider", Vbx(ip), RuleBehavior::kDomain,
       "error: invalid behavior"},
      {"classical", Vbx(d), RuleBehavior::kClassical, "error: invalid format"},
      {"wrong magic", Zstd("VBY\x01" + Header(0, 1, 0).substr(4) + set_bin), RuleBehavior::kDomain,
       "error: invalid VbxMagic bytes"},
      {"negative extra length", Zstd(Header(0, 1, -1) + set_bin), RuleBehavior::kDomain,
       "error: length is invalid"},
      {"extra length beyond the data", Zstd(Header(0, 1, int64_t{1} << 60) + set_bin),
       RuleBehavior::kDomain, "error: length is invalid"},
      {"set count beyond the data",
       Zstd(Header(0, 1, 0) + set_bin.substr(0, 1) +
            std::string("\x7f\xff\xff\xff\xff\xff\xff\xff", 8)),
       RuleBehavior::kDomain, "error: "},
      {"not compressed", Header(0, 1, 0) + set_bin, RuleBehavior::kDomain, "error: zstd: "},
      {"compressed stream cut short", Vbx(d).substr(0, Vbx(d).size() - 6), RuleBehavior::kDomain,
       "error: "},
      {"empty", "", RuleBehavior::kDomain, "error: unexpected EOF"},
  };
  for (const auto& c : cases) {
    std::string got = Read(c.content, RuleFormat::kVbxRule, c.b);
    // A wanted text ending in ": " is only a prefix, used where the test does not fix the rest of
    // the message. The other cases compare the whole result.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
  // A file that inflates beyond the decompression limit is refused before it is read.
  auto s = NewStrategy(RuleBehavior::kDomain, nullptr);
  // The plain content is 21 + 1,048,576 bytes, but a run of equal bytes compresses to very little.
  // The limit passed below is 64 << 10 = 65,536 bytes, so the refusal has to come from the
  // inflated size and not from the size of the input.
  auto bomb = Zstd(Header(0, 1, 0) + std::string(1 << 20, '\0'));
  auto st = RulesVbxParse(Bytes(bomb), *s, 64 << 10);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "zstd: decompressed size exceeds the limit");
}

// ---- providers -------------------------------------------------------------------------------

struct Home {
  // The process id keeps test processes that run at the same time apart. Tests within one process
  // share the directory, so only one Home may exist at a time.
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("velora-rules-" + std::to_string(::getpid()));
  // Must stay declared after dir: members are initialised in declaration order, and this one reads
  // dir.
  constant::path::Record paths{constant::path::PosixRules(), dir.string(), false, {}};
  Home() {
    // Removes what a run that ended early may have left under the same process id, since a
    // leftover file would be loaded as if the test had written it.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  ~Home() { std::filesystem::remove_all(dir); }
  void Write(const std::string& name, const std::string& content) {
    // The temporary stream is closed at the end of the statement, so the content has been written
    // out when Write returns. An existing file is truncated and rewritten in place, and binary
    // mode keeps line ends unchanged.
    std::ofstream(dir / name, std::ios::binary) << content;
  }
};

// Malformed JSON throws here, which keeps a typing error in a test apart from an error returned by
// the provider parser.
boost::json::value Options(std::string_view json) { return boost::json::parse(json); }

TEST(Providers, ParseErrorsAndPaths) {
  Home home;
  ProviderDeps deps;
  struct Case {
    const char* name;
    std::string options;
    std::string want;
  };
  // The order of the checks is part of what is tested: with both a bad type and a bad behaviour,
  // the behaviour is the one reported. A missing behaviour is reported like an unknown one, with
  // an empty name.
  const Case cases[] = {
      {"upper-case type", R"({"type":"HTTP","behavior":"domain","url":"http://127.0.0.1/x"})",
       "unsupported vehicle type: HTTP"},
      {"missing behaviour", R"({"type":"file","path":"a.txt"})", "unsupported behavior type: "},
      {"bad behaviour before bad type", R"({"type":"ftp","behavior":"dns"})",
       "unsupported behavior type: dns"},
      {"inline with a bad format", R"({"type":"inline","behavior":"domain","format":"json"})",
       "unsupported format type: json"},
      {"path outside the home", R"({"type":"file","behavior":"domain","path":"/etc/hosts"})",
       "path is not subpath of home directory or SAFE_PATHS: /etc/hosts \n allowed paths: [" +
           home.dir.string() + "]"},
  };
  for (const auto& c : cases) {
    auto p = ParseRuleProvider("p", Options(c.options), ParseRuleFunction(), home.paths, deps);
    ASSERT_FALSE(p) << c.name;
    // This message lists the allowed paths, so it is compared with the text that the path record
    // itself builds.
    if (std::string(c.name) == "path outside the home") {
      EXPECT_EQ(p.error().Text(), home.paths.ErrNotSafePath("/etc/hosts").Text()) << c.name;
    } else {
      EXPECT_EQ(p.error().Text(), c.want) << c.name;
    }
  }
  // An http provider without a path keeps its download under rules/<md5 of the URL>.
  const char* http = R"({"type":"http","behavior":"domain","url":"http://127.0.0.1:1/list.yaml"})";
  auto a = ParseRuleProvider("a", Options(http), ParseRuleFunction(), home.paths, deps);
  auto b = ParseRuleProvider("b", Options(http), ParseRuleFunction(), home.paths, deps);
  ASSERT_TRUE(a && b);
  auto pa = std::dynamic_pointer_cast<RuleSetProvider>(*a);
  auto pb = std::dynamic_pointer_cast<RuleSetProvider>(*b);
  EXPECT_EQ(pa->Vehicle()->Path(),
            home.paths.GetPathByHash("rules", "http://127.0.0.1:1/list.yaml"));
  // The providers have different names but one URL, and so one file: the path depends on the URL
  // alone.
  EXPECT_EQ(pa->Vehicle()->Path(), pb->Vehicle()->Path());
  // Nothing has been loaded yet, hence zero rules and the year 1 as update time. The options name
  // no format, so YamlRule is the default.
  EXPECT_EQ(pa->MarshalJSON(),
            R"({"behavior":"Domain","format":"YamlRule","name":"a","ruleCount":0,"type":"Rule",)"
            R"("vehicleType":"HTTP","updatedAt":"0001-01-01T00:00:00Z"})");
}

TEST(Providers, InlineAndPayloadBeforeTheFirstLoad) {
  Home home;
  ProviderDeps deps;
  // Fixes the update time: 1,700,000,000 seconds after the epoch is 2023-11-14T22:13:20Z, the
  // value expected in the JSON below.
  deps.fetcher.wall = [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  };
  auto in = ParseRuleProvider(
      "in", Options(R"({"type":"inline","behavior":"domain","payload":["a.test","","b.test"]})"),
      ParseRuleFunction(), home.paths, deps);
  ASSERT_TRUE(in);
  // The empty entry is not counted, yet the JSON below still lists it, because the payload is
  // reported as it was given.
  EXPECT_EQ((*in)->Count(), 2);
  EXPECT_TRUE((*in)->Match(Host("b.test"), {}).matched);
  EXPECT_EQ(
      std::dynamic_pointer_cast<InlineProvider>(*in)->MarshalJSON(),
      R"({"behavior":"Domain","format":"","name":"in","ruleCount":2,"type":"Rule",)"
      R"("vehicleType":"Inline","updatedAt":"2023-11-14T22:13:20Z","payload":["a.test","","b.test"]})");

  // A file provider matches its payload until a load replaces it.
  home.Write("list.txt", "file.test\n");
  auto f = ParseRuleProvider(
      "f",
      Options(
          R"({"type":"file","behavior":"domain","format":"text","path":"list.txt","payload":["p1.test","p2.test"]})"),
      ParseRuleFunction(), home.paths, deps);
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->Count(), 2);
  EXPECT_TRUE((*f)->Match(Host("p1.test"), {}).matched);
  net::nettest::RunCo([&]() -> net::Task<void> {
    auto st = co_await (*f)->Initial();
    EXPECT_TRUE(st.has_value());
  });
  // The load replaces the payload and does not add to it: one name from the file, not three in
  // all.
  EXPECT_EQ((*f)->Count(), 1);
  EXPECT_FALSE((*f)->Match(Host("p1.test"), {}).matched);
  EXPECT_TRUE((*f)->Match(Host("file.test"), {}).matched);
}

// A watched file: a replacement is loaded at the next check of the manual clock; a broken one
// keeps the rule set in force; unchanged content installs nothing new.
TEST(Providers, ReplacedFileIsReloaded) {
  Home home;
  boost::asio::io_context io;
  auto clock = std::make_shared<clock::ManualClock>();
  ProviderDeps deps;
  deps.fetcher.clock = clock;
  deps.fetcher.executor = io.get_executor();
  int updates = 0;
  // Counts installed rule sets. Checks that find nothing new and loads that fail must leave the
  // number alone, which is how the steps below tell them apart.
  deps.on_rule_update = [&](const RuleProviderPtr&) { ++updates; };
  home.Write("set.yaml", "payload:\n  - 'one.test'\n");
  auto p =
      ParseRuleProvider("set", Options(R"({"type":"file","behavior":"domain","path":"set.yaml"})"),
                        ParseRuleFunction(), home.paths, deps);
  ASSERT_TRUE(p);
  auto provider = std::dynamic_pointer_cast<RuleSetProvider>(*p);
  bool initial = false;
  // Started on the test's own io_context and not through RunCo, because the refresh work lives on
  // this context and must go on between the steps.
  boost::asio::co_spawn(
      io, [&]() -> net::Task<void> { initial = (co_await provider->Initial()).has_value(); },
      boost::asio::detached);
  // Runs what is ready and returns without waiting, so the watching task can stay suspended until
  // the manual clock moves.
  io.poll();
  ASSERT_TRUE(initial);
  EXPECT_EQ(updates, 1);
  // Moving the clock only makes waiting work due; the poll after it is what runs the check. One
  // second is enough to reach the next check of the file.
  auto tick = [&] {
    clock->Advance(std::chrono::seconds(1));
    io.poll();
  };
  // Replaced by a new file (another inode), written whole.
  home.Write("set.yaml.new", "payload:\n  - 'two.test'\n  - 'three.test'\n");
  // A rename within one directory swaps the file in one step, so a check sees either the old
  // content or the new, not a half-written file.
  std::filesystem::rename(home.dir / "set.yaml.new", home.dir / "set.yaml");
  tick();
  EXPECT_EQ(updates, 2);
  EXPECT_EQ(provider->Count(), 2);
  EXPECT_TRUE(provider->Match(Host("three.test"), {}).matched);
  EXPECT_FALSE(provider->Match(Host("one.test"), {}).matched);
  // A broken replacement is not installed.
  home.Write("set.yaml", "payload: x");
  tick();
  EXPECT_EQ(updates, 2);
  EXPECT_TRUE(provider->Match(Host("two.test"), {}).matched);
  // Nothing changed: no load.
  tick();
  EXPECT_EQ(updates, 2);
  // Same content rewritten: compared by hash, not installed again.
  home.Write("set.yaml", "payload:\n  - 'two.test'\n  - 'three.test'\n");
  // The broken content came in between, but it was not installed. The content in force is still
  // the one with two.test and three.test, so writing it again counts as no change.
  tick();
  EXPECT_EQ(updates, 2);
  // Close has to come before run, because run returns only when the context has no work left.
  provider->Close();
  io.run();  // the refresh task ends once closed
}

// An http provider with an interval downloads again once the interval has passed since its last
// update, on the manual clock; a failed download keeps the rule set and waits another interval.
TEST(Providers, HttpRefreshEveryInterval) {
  Home home;
  boost::asio::io_context io;
  auto clock = std::make_shared<clock::ManualClock>();
  // Two clocks are needed: the manual one drives the waiting, and this one gives the time of day.
  // The shared pointer lets the test move the time after the lambda has copied it.
  auto wall =
      std::make_shared<std::chrono::system_clock::time_point>(std::chrono::seconds(1'800'000'000));
  std::vector<std::string> bodies = {"one.test\n", "", "two.test\n"};  // "" answers 500
  size_t requests = 0;
  ProviderDeps deps;
  deps.fetcher.clock = clock;
  deps.fetcher.wall = [wall] { return *wall; };
  deps.fetcher.executor = io.get_executor();
  deps.http_get =
      [&](const context::Context&, const std::string&, const component::http::Header&, uint64_t,
          const std::string&) -> constant::provider::Task<Result<component::http::Response>> {
    component::http::Response r;
    // Requests past the end of the list get the last body again, so an extra request shows up as a
    // wrong count and not as a read out of range.
    const std::string& body = bodies[std::min(requests++, bodies.size() - 1)];
    r.status_code = body.empty() ? 500 : 200;
    r.body = body;
    co_return r;
  };
  auto p = std::dynamic_pointer_cast<RuleSetProvider>(*ParseRuleProvider(
      "h",
      Options(
          R"({"type":"http","behavior":"domain","format":"text","url":"http://127.0.0.1:1/l","interval":60})"),
      ParseRuleFunction(), home.paths, deps));
  boost::asio::co_spawn(
      io, [&]() -> net::Task<void> { (void)co_await p->Initial(); }, boost::asio::detached);
  io.poll();
  EXPECT_EQ(requests, 1u);
  EXPECT_TRUE(p->Match(Host("one.test"), {}).matched);
  // The time of day moves before the manual clock, so work that the clock wakes already reads the
  // new time. Moving only one of them would let the two disagree about how long ago the last
  // update was.
  auto advance = [&](int seconds) {
    *wall += std::chrono::seconds(seconds);
    clock->Advance(std::chrono::seconds(seconds));
    io.poll();
  };
  // One second short of the interval of 60, so no request may go out yet; the next second
  // completes it.
  advance(59);
  EXPECT_EQ(requests, 1u);
  advance(1);
  EXPECT_EQ(requests, 2u);  // answered 500
  // The 500 answer must not clear the rule set: one.test from the first download still matches.
  EXPECT_TRUE(p->Match(Host("one.test"), {}).matched);
  // One failure: the back-off (10 s doubled once) brings the next pull before the interval.
  advance(19);
  EXPECT_EQ(requests, 2u);
  // This is second 80 after the first load, 20 seconds after the failure at second 60. Waiting for
  // a full interval instead would have put the third request at second 120.
  advance(1);
  EXPECT_EQ(requests, 3u);
  EXPECT_TRUE(p->Match(Host("two.test"), {}).matched);
  EXPECT_FALSE(p->Match(Host("one.test"), {}).matched);
  p->Close();
  io.run();
}

// A file provider whose file is missing takes its rule set from the bundle archive once, and
// keeps it in its own file; without a usable bundle entry the file's error stands.
TEST(Providers, FirstLoadFromTheBundle) {
  Home home;
  // The source tree gets a directory of its own, so the providers' file kept.yaml is still missing
  // when they load.
  std::filesystem::create_directories(home.dir / "src" / "rules");
  home.Write("src/rules/set.yaml", "payload:\n  - '+.bundled.test'\n");
  // Needs bsdtar on the machine. The archive is made from inside src so that its entry is named
  // rules/set.yaml, the name that path-in-bundle has to give.
  ASSERT_EQ(std::system(("cd '" + (home.dir / "src").string() + "' && bsdtar --format 7zip -cf '" +
                         (home.dir / "BundleVBX.7z").string() + "' rules/set.yaml")
                            .c_str()),
            0);
  ProviderDeps deps;
  deps.make_bundle = BundleFileReader(
      std::make_shared<constant::path::Record>(home.paths));
  // Both providers use the same kept.yaml and differ only in the bundle entry they name.
  auto make = [&](const char* entry) {
    return ParseRuleProvider(
        "b",
        Options(std::string(
                    R"({"type":"file","behavior":"domain","path":"kept.yaml","path-in-bundle":")") +
                entry + R"("})"),
        ParseRuleFunction(), home.paths, deps);
  };
  auto missing = make("rules/none.yaml");
  auto p = make("rules/set.yaml");
  ASSERT_TRUE(p && missing);
  net::nettest::RunCo([&]() -> net::Task<void> {
    // The provider with the missing entry has to go first. Once the other one has loaded,
    // kept.yaml exists, and this load would find the file and succeed.
    EXPECT_FALSE((co_await (*missing)->Initial()).has_value());
    auto st = co_await (*p)->Initial();
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Text());
  });
  EXPECT_TRUE((*p)->Match(Host("x.bundled.test"), {}).matched);
  std::ifstream kept(home.dir / "kept.yaml");
  std::string content((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  // The file holds the bundle entry byte for byte, so a later start can load it without the
  // archive.
  EXPECT_EQ(content, "payload:\n  - '+.bundled.test'\n");
}

// Content of which no entry is usable (a binary body read as text) leaves the rule set in force
// and is one error with the count, logging nothing per line; content with some usable entries is
// installed and its refusals are logged, the first few one by one and the rest as one count.
TEST(Providers, ContentWithoutUsableEntriesKeepsTheRuleSet) {
  Home home;
  home.Write("set.txt", "good.test\n");
  ProviderDeps deps;
  auto p = std::dynamic_pointer_cast<RuleSetProvider>(*ParseRuleProvider(
      "set", Options(R"({"type":"file","behavior":"domain","format":"text","path":"set.txt"})"),
      ParseRuleFunction(), home.paths, deps));
  std::string garbage;
  // Each line contains a slash, which is enough for the domain strategy to refuse it. The number
  // makes the lines differ, and 300 is the count expected in the error.
  for (int i = 0; i < 300; ++i) {
    garbage += std::string("\x89PNG/\x01\x02\xff", 8) + std::to_string(i) + "\n";
  }
  std::string mixed = "one.test\n";
  // One usable name followed by 13 refused ones, more than the number of warnings that are kept,
  // so both kinds of log line appear.
  for (int i = 0; i < 13; ++i) mixed += "bad/" + std::to_string(i) + "\n";
  log::testing::LogRecorder rec;
  net::nettest::RunCo([&]() -> net::Task<void> {
    EXPECT_TRUE((co_await p->Initial()).has_value());
    // Hands the content over directly, without touching set.txt, so the refusal comes from the
    // content and not from reading a file.
    auto bad = co_await p->SideUpdate(std::vector<uint8_t>(garbage.begin(), garbage.end()));
    EXPECT_FALSE(bad.has_value());
    if (!bad) {
      EXPECT_EQ(bad.error().Text(), "no usable entry in the content, 300 entries refused");
    }
  });
  EXPECT_TRUE(p->Match(Host("good.test"), {}).matched) << "the rule set in force stays";
  EXPECT_EQ(p->Count(), 1);
  EXPECT_EQ(rec.With("invalid domain").size(), 0u);

  net::nettest::RunCo([&]() -> net::Task<void> {
    auto ok = co_await p->SideUpdate(std::vector<uint8_t>(mixed.begin(), mixed.end()));
    EXPECT_TRUE(ok.has_value());
  });
  EXPECT_TRUE(p->Match(Host("one.test"), {}).matched);
  EXPECT_FALSE(p->Match(Host("good.test"), {}).matched);
  auto lines = rec.Sync();
  size_t warnings = 0;
  // Counts the lines that begin with this text: rfind with position 0 can only find it at the
  // start. The comparison adds 1 or 0.
  for (const auto& l : lines) warnings += l.rfind("invalid domain:[bad/", 0) == 0;
  EXPECT_EQ(warnings, RuleStrategy::kKeptWarnings);
  // Ten of the 13 refusals are logged one by one, which leaves three for the summary line.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[Provider] set: 3 more entries refused"), 1);
}

// HTTP downloads keep their entity tag in the cache file the provider is given, so a provider
// built again over the same cache (the next apply) asks conditionally; with the etag-support
// switch off no tag is sent.
TEST(Providers, HttpEntityTagsLiveInTheGivenCache) {
  Home home;
  namespace cachefile = component::profile::cachefile;
  auto cache = std::make_shared<cachefile::CacheFile>(
      cachefile::CacheFile::Options{.path = (home.dir / "cache.db").string(), .clock = clock::System()});
  // Captured by reference below, so the switch can be turned between two requests of the same
  // provider.
  bool etag_on = true;
  std::vector<std::string> sent;  // If-None-Match of each request ("" without)
  ProviderDeps deps;
  deps.cache = [cache] { return cache; };
  deps.etag_support = [&] { return etag_on; };
  deps.http_get =
      [&](const context::Context&, const std::string&, const component::http::Header& h, uint64_t,
          const std::string&) -> constant::provider::Task<Result<component::http::Response>> {
    auto it = h.find("If-None-Match");
    // A missing header and a header without values are both recorded as "", so the list has one
    // item for each request.
    sent.push_back(it == h.end() || it->second.empty() ? "" : it->second[0]);
    component::http::Response r;
    // Acts like a server whose content never changes: a request with the tag it gave out gets 304
    // and no body, any other gets the full list. The update must therefore succeed on a 304 and
    // keep the rules it has.
    r.status_code = sent.back() == "\"v1\"" ? 304 : 200;
    if (r.status_code == 200) r.body = "one.test\n";
    r.header["Etag"] = {"\"v1\""};
    co_return r;
  };
  // No path is given, so both providers derive the same file from the URL. That file is what lets
  // the second one start without a request.
  auto make = [&] {
    return std::dynamic_pointer_cast<RuleSetProvider>(*ParseRuleProvider(
        "h",
        Options(R"({"type":"http","behavior":"domain","format":"text","url":"http://t.test/l"})"),
        ParseRuleFunction(), home.paths, deps));
  };
  auto first = make();
  net::nettest::RunCo([&]() -> net::Task<void> { EXPECT_TRUE((co_await first->Initial())); });
  first->Close();
  auto second = make();
  net::nettest::RunCo([&]() -> net::Task<void> {
    EXPECT_TRUE((co_await second->Initial()));  // from the file: no request
    EXPECT_TRUE((co_await second->Update()));
    etag_on = false;
    EXPECT_TRUE((co_await second->Update()));
  });
  // The first load had no tag to send. The first update sent the tag that the earlier provider had
  // stored, and the second update sent none because the switch was off by then.
  EXPECT_EQ(sent, (std::vector<std::string>{"", "\"v1\"", ""}));
  EXPECT_TRUE(second->Match(Host("one.test"), {}).matched);
  (void)cache->Close();
}

TEST(Providers, RuleSetRuleFindsProvidersThroughTheRegistry) {
  Home home;
  ProviderDeps deps;
  auto ads = ParseRuleProvider(
      "ads", Options(R"({"type":"inline","behavior":"domain","payload":["+.ads.test"]})"),
      ParseRuleFunction(), home.paths, deps);
  auto nets = ParseRuleProvider(
      "nets", Options(R"({"type":"inline","behavior":"ipcidr","payload":["10.0.0.0/8"]})"),
      ParseRuleFunction(), home.paths, deps);
  RuleProviderRegistry reg;
  reg.Replace({{"ads", *ads}, {"nets", *nets}});
  auto rule_sets = std::make_shared<RuleSetProviders>();
  // The lookup is taken once, yet it must follow later calls of Replace, as the last step of this
  // test shows.
  rule_sets->SetRuleSetLookup(reg.Lookup());
  ParseContext ctx;
  ctx.rule_sets = rule_sets;
  auto rule = ParseRule("RULE-SET", "ads", "REJECT", {}, nullptr, ctx);
  auto src = ParseRule("RULE-SET", "nets", "DIRECT", {"src"}, nullptr, ctx);
  auto dst = ParseRule("RULE-SET", "nets", "DIRECT", {}, nullptr, ctx);
  auto no_resolve = ParseRule("RULE-SET", "nets", "DIRECT", {"no-resolve"}, nullptr, ctx);
  ASSERT_TRUE(rule && src && dst && no_resolve);
  auto r = (*rule)->Match(Host("x.ads.test"), {});
  EXPECT_TRUE(r.matched);
  EXPECT_EQ(r.adapter, "REJECT");
  EXPECT_TRUE((*src)->Match(Addrs("10.2.3.4", "192.0.2.1"), {}).matched);
  EXPECT_FALSE((*dst)->Match(Addrs("10.2.3.4", "192.0.2.1"), {}).matched);
  EXPECT_EQ(Describe((*dst)->Match(Host("name.test"), {})), "need resolve");
  // The same connection as in the line before, but no-resolve turns the request for a lookup into
  // a plain no.
  EXPECT_EQ(Describe((*no_resolve)->Match(Host("name.test"), {})), "no");
  reg.Replace({});
  // The rule keeps only the provider's name, so emptying the registry takes effect at once. The
  // test still owns the provider through ads, which shows that the registry decides and not the
  // provider's lifetime.
  EXPECT_FALSE((*rule)->Match(Host("x.ads.test"), {}).matched);
}

// Matches run on many threads while the strategy and the provider map are replaced: every match
// sees one whole set (run under TSan too).
TEST(Providers, SwapsDuringMatching) {
  Home home;
  ProviderDeps deps;
  auto p = std::dynamic_pointer_cast<BaseProvider>(*ParseRuleProvider(
      "s", Options(R"({"type":"inline","behavior":"domain","payload":["a.test"]})"),
      ParseRuleFunction(), home.paths, deps));
  RuleProviderRegistry reg;
  reg.Replace({{"s", p}});
  auto lookup = reg.Lookup();
  // Generation g holds exactly gN.test and a.test: a match must never find a name of one
  // generation together with a count of another.
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, hits{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        auto m = lookup("s");
        if (!m) continue;
        // Takes the strategy once and matches on that one, so an Install in the meantime cannot
        // change the set halfway through the match.
        auto s = p->CurrentStrategy();
        // a.test is in the first payload and in each generation, so a miss could only come from a
        // set seen while incomplete.
        if (!s->Match(Host("a.test"), {}, false, false).matched) torn++;
        if (m->MatchSet(Host("a.test"), {}, false, false).matched) hits++;
      }
    });
  }
  // Swaps go on until the readers have matched many times meanwhile, however the threads are
  // scheduled.
  for (int g = 0; g < 300 || hits < 2000; ++g) {
    // Filled finishes the new strategy before Install publishes it. Refilling the strategy in use
    // would let readers see it while empty or half built.
    p->Install(Filled(RuleBehavior::kDomain, {"a.test", "g" + std::to_string(g) + ".test"}));
    // The map gets the same provider again, so a lookup keeps giving the same answer while the map
    // itself is being replaced.
    if (g % 10 == 0) reg.Replace({{"s", p}});
  }
  // Must be set before the joins, because the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn, 0);
  EXPECT_GT(hits, 0);
  // Whatever the last generation was, it holds two names: a.test and its own.
  EXPECT_EQ(p->Count(), 2);
}

}  // namespace
}  // namespace orvane::rules::provider
