// Matching behaviour of the rule kinds, built through the parser as configurations build them.
#include <gtest/gtest.h>

#include <functional>

#include "rules/common/regex.h"
#include "constant/inbound_type.h"
#include "rules/logic/logic.h"
#include "rules/parser.h"

namespace orvane::rules {
namespace {

using constant::Metadata;
using constant::RuleMatch;
using constant::RuleMatchHelper;

// Returns null after a recorded failure, since ASSERT cannot be used in a function with a return
// value. Tests that dereference the result directly rely on the line being valid.
constant::RulePtr MustLine(std::string_view line, common::SubRuleMapPtr subs = nullptr) {
  auto p = common::ParseRulePayload(line, true);
  auto r = ParseRule(p.type, p.payload, p.target, p.params, subs);
  EXPECT_TRUE(r) << line << ": " << (r ? "" : r.error().Text());
  return r ? *r : nullptr;
}

struct Case {
  const char* line;
  std::function<void(Metadata&)> fill;
  bool want;
};

// The default helper reports both lookups as done, so no rule in a table may answer with a request
// for one. A failed ASSERT_NE leaves only this function and skips the cases that follow.
void RunCases(const std::vector<Case>& cases, RuleMatchHelper h = {true, true, nullptr}) {
  for (const auto& c : cases) {
    auto r = MustLine(c.line);
    ASSERT_NE(r, nullptr);
    Metadata m;
    c.fill(m);
    auto res = r->Match(m, h);
    EXPECT_EQ(res.need, RuleMatch::Need::kNone) << c.line;
    EXPECT_EQ(res.matched, c.want) << c.line;
    // The winning adapter is compared with the rule's own one, so a matching SUB-RULE line does
    // not fit in these tables: it answers with the target from its set.
    if (res.matched) {
      EXPECT_EQ(res.adapter, r->Adapter()) << c.line;
    }
  }
}

auto Host(std::string h) {
  return [h](Metadata& m) { m.host = h; };
}
auto Dst(const char* ip) {
  // Keeps just the pointer, so ip has to outlive the lambda; the string literals in the tables do.
  return [ip](Metadata& m) { m.dst_ip = netip::MustParseAddr(ip); };
}

TEST(DomainRules, Match) {
  // The suffix abc covers abc itself and names ending in .abc, so xabc fails. In a wildcard * may
  // stand for nothing and may cross dots, while ? takes exactly one character.
  RunCases({
      {"DOMAIN-SUFFIX,abc,p", Host("abc"), true},
      {"DOMAIN-SUFFIX,abc,p", Host("x.abc"), true},
      {"DOMAIN-SUFFIX,abc,p", Host("xabc"), false},
      {"DOMAIN,a.com,p", Host("A.com"), false},  // the host is not lower-cased
      {"DOMAIN-SUFFIX,a.com,p", Host("x.A.COM"), false},
      {"DOMAIN-KEYWORD,goo,p", Host("www.google.com"), true},
      {"DOMAIN-KEYWORD,goo,p", Host("GOOGLE.com"), false},
      {"DOMAIN-WILDCARD,*.abc,p", Host("x.abc"), true},
      {"DOMAIN-WILDCARD,*.abc,p", Host("x.y.abc"), true},
      {"DOMAIN-WILDCARD,*.abc,p", Host(".abc"), true},
      {"DOMAIN-WILDCARD,*.abc,p", Host("abc"), false},
      {"DOMAIN-WILDCARD,a?c,p", Host("abc"), true},
      {"DOMAIN-WILDCARD,a?c,p", Host("ac"), false},
      {"DOMAIN-WILDCARD,*,p", Host(""), true},
      {"DOMAIN-WILDCARD,ABC,p", Host("ABC"), false},
      {"DOMAIN-REGEX,^a\\.com$,p", Host("A.COM"), true},
      {"DOMAIN-REGEX,b,p", Host("abc"), true},  // unanchored
      {"DOMAIN-REGEX,^$,p", Host(""), true},
      {"DOMAIN,a.com,p",
       [](Metadata& m) {
         // The sniffed name takes the place of host when both are set, so a.com is not tested.
         m.host = "a.com";
         m.sniff_host = "b.com";
       },
       false},
      {"DOMAIN,b.com,p",
       [](Metadata& m) {
         m.host = "a.com";
         m.sniff_host = "b.com";
       },
       true},
      {"DOMAIN,a.com,p", Host(""), false},
  });
}

TEST(AddressRules, Match) {
  RunCases({
      {"IP-CIDR,10.1.2.3/8,p", Dst("10.200.0.1"), true},
      {"IP-CIDR,10.0.0.0/8,p", Dst("::ffff:10.0.0.1"), false},
      {"IP-CIDR6,10.0.0.0/8,p", Dst("10.0.0.1"), true},
      {"IP-CIDR,2001:db8::/32,p", Dst("2001:db8::1"), true},
      {"IP-CIDR,2001:db8::/32,p", Dst("10.0.0.1"), false},
      {"IP-CIDR,10.0.0.0/8,p,no-resolve", Host("example.com"), false},
      {"SRC-IP-CIDR,192.168.0.0/16,p",
       [](Metadata& m) { m.src_ip = netip::MustParseAddr("192.168.3.4"); }, true},
      {"SRC-IP-CIDR,192.168.0.0/16,p", Dst("192.168.3.4"), false},
      {"IP-SUFFIX,0.0.0.1/8,p", Dst("192.168.7.1"), true},
      {"IP-SUFFIX,0.0.0.1/8,p", Dst("192.168.7.2"), false},
      {"IP-SUFFIX,0.0.0.0/0,p", Dst("1.2.3.4"), true},
      {"IP-SUFFIX,0.0.0.0/0,p", Dst("::1"), false},
      {"IP-SUFFIX,0.0.1.0/12,p", Dst("9.9.17.0"), true},  // low 4 bits of the third byte: 1
      {"IP-SUFFIX,0.0.1.0/12,p", Dst("9.9.2.0"), false},
      {"IP-SUFFIX,::1/16,p", Dst("2001::1"), true},
      {"DST-PORT,443/8000-8100,p", [](Metadata& m) { m.dst_port = 443; }, true},
      {"DST-PORT,443/8000-8100,p", [](Metadata& m) { m.dst_port = 8050; }, true},
      {"DST-PORT,443/8000-8100,p", [](Metadata& m) { m.dst_port = 444; }, false},
      {"DST-PORT,9000-8000,p", [](Metadata& m) { m.dst_port = 8500; }, true},
      {"SRC-PORT,1000,p",
       [](Metadata& m) {
         // dst_port holds a different value, so the rule can only pass by reading src_port.
         m.src_port = 1000;
         m.dst_port = 1;
       },
       true},
      {"IN-PORT,7890,p", [](Metadata& m) { m.in_port = 7890; }, true},
      {"IN-PORT,7890,p", [](Metadata& m) { m.dst_port = 7890; }, false},
      {"NETWORK,udp,p", [](Metadata& m) { m.net_work = constant::NetWork::kUDP; }, true},
      {"NETWORK,udp,p", [](Metadata& m) { m.net_work = constant::NetWork::kTCP; }, false},
      {"IN-TYPE,socks/tun,p", [](Metadata& m) { m.type = constant::Type::kSocks4; }, true},
      {"IN-TYPE,socks/tun,p", [](Metadata& m) { m.type = constant::Type::kSocks5; }, true},
      {"IN-TYPE,socks/tun,p", [](Metadata& m) { m.type = constant::Type::kTun; }, true},
      {"IN-TYPE,socks/tun,p", [](Metadata& m) { m.type = constant::Type::kHTTP; }, false},
      {"IN-USER,alice/bob,p", [](Metadata& m) { m.in_user = "Alice"; }, false},
      {"IN-USER,alice/bob,p", [](Metadata& m) { m.in_user = "bob"; }, true},
      {"IN-NAME,a/ b ,p", [](Metadata& m) { m.in_name = "b"; }, true},
      {"REMATCH-NAME,r1,p", [](Metadata& m) { m.rematch_name = "r1"; }, true},
      {"MATCH,p", [](Metadata&) {}, true},
      {"GEOIP,lan,p", Dst("192.168.1.5"), true},
      {"GEOIP,lan,p", Dst("127.0.0.1"), true},
      {"GEOIP,lan,p", Dst("::1"), true},
      {"GEOIP,lan,p", Dst("0.0.0.0"), true},
      {"GEOIP,lan,p", Dst("::ffff:10.1.1.1"), true},
      {"GEOIP,lan,p", Dst("8.8.8.8"), false},
      {"GEOIP,LAN,p,src", [](Metadata& m) { m.src_ip = netip::MustParseAddr("fe80::1"); }, true},
  });
}

TEST(ProcessRules, Match) {
  auto proc = [](std::string name, std::string path) {
    return [name, path](Metadata& m) {
      m.process = name;
      m.process_path = path;
    };
  };
  // Case is folded beyond ASCII, so ÄPFEL matches äpfel. An empty name still satisfies the
  // wildcard * but not a plain pattern.
  RunCases({
      {"PROCESS-NAME,Chrome.EXE,p", proc("chrome.exe", ""), true},
      {"PROCESS-NAME,chrome.exe,p", proc("chrome", ""), false},
      {"PROCESS-NAME,ÄPFEL,p", proc("äpfel", ""), true},
      {"PROCESS-PATH-WILDCARD,C:\\Program Files\\*,p", proc("x", "c:\\program files\\App\\a.exe"),
       true},
      {"PROCESS-PATH-WILDCARD,C:\\Program Files\\*,p", proc("x", "D:\\a.exe"), false},
      {"PROCESS-NAME-REGEX,^code,p", proc("Code.exe", ""), true},
      {"PROCESS-PATH-REGEX,^/usr/,p", proc("", "/usr/bin/curl"), true},
      {"PROCESS-NAME-WILDCARD,*,p", proc("", ""), true},
      {"PROCESS-NAME,x,p", proc("", ""), false},
      {"DSCP,46,p", [](Metadata& m) { m.dscp = 46; }, true},
      {"DSCP,46,p", [](Metadata& m) { m.dscp = 45; }, false},
      {"DSCP,0-7/46,p", [](Metadata& m) { m.dscp = 7; }, true},
      {"DSCP,*,p", [](Metadata& m) { m.dscp = 63; }, true},
  });
  // Without the process lookup, process rules ask for it; DSCP never does.
  RuleMatchHelper fresh;
  Metadata m;
  EXPECT_EQ(MustLine("PROCESS-NAME,x,p")->Match(m, fresh).need, RuleMatch::Need::kFindProcess);
  EXPECT_EQ(MustLine("DSCP,1,p")->Match(m, fresh).need, RuleMatch::Need::kNone);
}

// The 40 letters can be split among the nested groups in 2^39 ways, far beyond kMatchLimit of
// 1,000,000, and the ! rules out each of them. The short text stays under the limit and shows that
// the same expression still works afterwards.
TEST(Regexp, MatchLimitCountsAsNoMatch) {
  // Catastrophic backtracking on a subject without a match.
  auto re = common::Regexp::CompileIgnoreCase("^(a+)+$");
  ASSERT_TRUE(re);
  std::string subject(40, 'a');
  subject += "!";
  EXPECT_FALSE((*re)->Match(subject));
  EXPECT_TRUE((*re)->Match("AAAA"));
}

TEST(LogicRules, Match) {
  RunCases({
      {"AND,((DOMAIN,abc),(NETWORK,UDP)),p",
       [](Metadata& m) {
         m.host = "abc";
         m.net_work = constant::NetWork::kUDP;
       },
       true},
      {"AND,((DOMAIN,abc),(NETWORK,UDP)),p", Host("abc"), false},
      {"AND,(DOMAIN,abc),p", Host("zzz"), true},  // the only pair spans the payload: no rules
      {"OR,(DOMAIN,abc),p", Host("abc"), false},
      {"OR,((DOMAIN,a),(DOMAIN,b)),p", Host("b"), true},
      {"NOT,((DOMAIN,abc)),p", Host("abd"), true},
      {"NOT,((DOMAIN,abc)),p", Host("abc"), false},
      {"AND,((DOMAIN,a)x(DOMAIN-KEYWORD,a)),p", Host("a"), true},
  });
  // Text between top-level pairs serves as a separator, here x, and both rules are still found.
  auto two = MustLine("AND,((DOMAIN,a)x(DOMAIN,b)),p");
  EXPECT_EQ(std::dynamic_pointer_cast<logic::Logic>(two)->Rules().size(), 2u);
  // An inner rule that needs a lookup makes the logic rule ask for it.
  Metadata m;
  m.host = "x";
  EXPECT_EQ(MustLine("OR,((DOMAIN,y),(PROCESS-NAME,a)),p")->Match(m, {}).need,
            RuleMatch::Need::kFindProcess);
  // Here the first rule matches and OR stops, so the process rule is not asked and no lookup is
  // requested.
  EXPECT_EQ(MustLine("OR,((DOMAIN,x),(PROCESS-NAME,a)),p")->Match(m, {}).matched, true);
}

TEST(SubRules, WalkAndPass) {
  auto subs = std::make_shared<common::SubRuleMap>();
  // Built before s1 exists: the set is looked up by name in the map at match time, so it may be
  // filled later.
  auto sub = MustLine("SUB-RULE,(NETWORK,tcp),s1", subs);
  (*subs)["s1"] = {MustLine("DOMAIN,a.com,PASS-RULE"), MustLine("DOMAIN,a.com,skipped"),
                   MustLine("DOMAIN-SUFFIX,com,chosen"), MustLine("MATCH,last")};
  (*subs)["s2"] = {MustLine("MATCH,PASS-RULE")};
  // The callback names skipped as a target to pass over, on top of the built-in PASS-RULE.
  RuleMatchHelper h{true, true, [](std::string_view p) { return p == "skipped"; }};
  Metadata m;
  m.host = "a.com";
  m.net_work = constant::NetWork::kUDP;
  // The condition asks for tcp, so on UDP the set is not walked at all.
  EXPECT_FALSE(sub->Match(m, h).matched);
  m.net_work = constant::NetWork::kTCP;
  // The first two rules match but are passed over, one by name and one by the callback.
  // DOMAIN-SUFFIX,com is the first left, so MATCH,last is not reached.
  auto res = sub->Match(m, h);
  EXPECT_TRUE(res.matched);
  EXPECT_EQ(res.adapter, "chosen");
  EXPECT_EQ(sub->Adapter(), "s1");
  EXPECT_EQ(sub->Payload(), "(NETWORK,tcp)");

  auto all_pass = MustLine("SUB-RULE,(NETWORK,tcp),s2", subs);
  // s2 holds just a passed rule, so the walk ends without an answer, as it does for the unknown
  // set name below.
  EXPECT_FALSE(all_pass->Match(m, h).matched);
  auto missing = MustLine("SUB-RULE,(NETWORK,tcp),nope", subs);
  EXPECT_FALSE(missing->Match(m, h).matched);

  // A nested SUB-RULE answers with its own set's choice.
  (*subs)["outer"] = {MustLine("SUB-RULE,(DOMAIN,a.com),s1", subs), MustLine("MATCH,fallback")};
  // The first rule of outer leads to s1; with host a.com that walk yields chosen, which the outer
  // walk returns unchanged.
  auto outer = MustLine("SUB-RULE,(NETWORK,tcp),outer", subs);
  EXPECT_EQ(outer->Match(m, h).adapter, "chosen");
  // b.org fails the condition of the nested rule, so the outer walk goes on to its MATCH.
  m.host = "b.org";
  EXPECT_EQ(outer->Match(m, h).adapter, "fallback");
}

TEST(LogicRules, PayloadComputedOnceUnderConcurrency) {
  auto r = MustLine("AND,((DOMAIN,abc),(NETWORK,UDP)),p");
  std::vector<std::thread> ts;
  // Sized before the threads start, so that each writes its own element and none of them moves.
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { got[i] = r->Payload(); });
  for (auto& t : ts) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "((Domain,abc) && (Network,udp))");
}

}  // namespace
}  // namespace orvane::rules
