/*
 * Checks rule-line parsing from the text of a line to the behaviour of the built rule. Most tests
 * are tables run through Line or MustLine, which split the line with common::ParseRulePayload and
 * pass the parts to ParseRule with an empty context. The tables cover the splitting, the exact
 * error texts, the kind, payload and target of good lines, and the effect of the options on
 * address lookups. Two further tests cover the limits on list length and nesting depth.
 */
#include "rules/parser.h"

#include <gtest/gtest.h>

#include "constant/rule_type.h"
#include "rules/common/address.h"
#include "rules/logic/logic.h"
#include "rules/provider/rule_set.h"

namespace orvane::rules {
namespace {

using constant::Metadata;
using constant::RuleMatch;
using constant::RuleMatchHelper;
using constant::RuleType;

// Splits with a target expected, as for a full rule line, and leaves ctx at its default, so rules
// built here have neither geo data nor rule-set providers. Rows that need a real geo database
// cannot go through this helper.
Result<constant::RulePtr> Line(std::string_view line, common::SubRuleMapPtr subs = nullptr) {
  auto p = common::ParseRulePayload(line, true);
  return ParseRule(p.type, p.payload, p.target, p.params, subs);
}

// EXPECT_TRUE records a failure but does not stop the test, so a line that fails to parse comes
// back as nullptr. Callers that go on to use the rule in a loop check for that first.
constant::RulePtr MustLine(std::string_view line, common::SubRuleMapPtr subs = nullptr) {
  auto r = Line(line, std::move(subs));
  EXPECT_TRUE(r) << line << ": " << (r ? "" : r.error().Text());
  return r ? *r : nullptr;
}

// need_target decides what the third field means: with true, "DST-PORT,80,443,proxy-a" gives
// target "443" and params {"proxy-a"}; with false, the "no-resolve" of an IP-CIDR line goes to
// params and the target stays empty. Regex kinds keep their commas by taking the last field as
// target, and since fields are trimmed one by one, "{1, 3}" comes back as "{1,3}".
TEST(ParseRulePayload, Splits) {
  struct Case {
    const char* line;
    bool need_target;
    const char* type;
    const char* payload;
    const char* target;
    std::vector<std::string> params;
  } cases[] = {
      {"domain-suffix, Abc ,proxy-a", true, "DOMAIN-SUFFIX", "Abc", "proxy-a", {}},
      {"DOMAIN-REGEX,^(a|b)\\.abc$,proxy-a", true, "DOMAIN-REGEX", "^(a|b)\\.abc$", "proxy-a", {}},
      {"DOMAIN-REGEX,^a{1, 3}$,proxy-a", true, "DOMAIN-REGEX", "^a{1,3}$", "proxy-a", {}},
      {"MATCH,proxy-a", true, "MATCH", "", "proxy-a", {}},
      {"MATCH", true, "MATCH", "", "", {}},
      {"MATCH,proxy-a,extra", false, "MATCH", "", "proxy-a", {}},
      {"DST-PORT,80,443,proxy-a", true, "DST-PORT", "80", "443", {"proxy-a"}},
      {"GEOIP,CN,proxy-a,no-resolve,src", true, "GEOIP", "CN", "proxy-a", {"no-resolve", "src"}},
      {"IP-CIDR,10.0.0.0/8,no-resolve", false, "IP-CIDR", "10.0.0.0/8", "", {"no-resolve"}},
      {"DOMAIN,a.com", true, "DOMAIN", "a.com", "", {}},
      {"AND,((DOMAIN,a),(NETWORK,UDP)),proxy-a",
       true,
       "AND",
       "((DOMAIN,a),(NETWORK,UDP))",
       "proxy-a",
       {}},
      {"AND,((DOMAIN,a),(NETWORK,UDP))", false, "AND", "((DOMAIN,a),(NETWORK,UDP))", "", {}},
      {"DOMAIN,\ta.com\t,p", true, "DOMAIN", "\ta.com\t", "p", {}},  // only blanks are trimmed
  };
  for (const auto& c : cases) {
    auto p = common::ParseRulePayload(c.line, c.need_target);
    EXPECT_EQ(p.type, c.type) << c.line;
    EXPECT_EQ(p.payload, c.payload) << c.line;
    EXPECT_EQ(p.target, c.target) << c.line;
    EXPECT_EQ(p.params, c.params) << c.line;
  }
}

// Pins the error texts, so rewording a message in a rule class breaks this table. Some rows guard
// a boundary: the DST-PORT list has 29 entries, one above the limit of 28, and DSCP 300 would
// become 44, a legal value, if it were cut to eight bits. In the nested rows the inner rule's
// error comes out as the error of the whole line.
TEST(ParseRule, Errors) {
  struct Case {
    const char* line;
    const char* err;  // exact text, or prefix when it ends with '*'
  } cases[] = {
      {"FOO,abc,proxy-a", "unsupported rule type: FOO"},
      {"DOMAIN,,proxy-a", "missing subsequent parameters: DOMAIN"},
      {"DOMAIN", "missing subsequent parameters: DOMAIN"},
      {"DOMAIN-REGEX,(,p", "missing closing parenthesis*"},
      {"IP-CIDR,10.0.0.1,p", "payloadRule error"},
      {"IP-CIDR,fe80::1%eth0/64,p", "payloadRule error"},
      {"IP-SUFFIX,10.0.0.1,p", "payloadRule error"},
      {"DST-PORT,*,p", "payloadRule error"},
      {"DST-PORT,abc,p", "payloadRule error, invalid range: abc"},
      {"DST-PORT,1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17/18/19/20/21/22/23/24/25/26/27/28/29,p",
       "payloadRule error, intRanges error, too many ranges to use, maximum support 28 ranges"},
      {"NETWORK,all,p", "unsupported network type, only TCP/UDP"},
      {"IN-TYPE,tun//socks,p", "in type couldn't be empty"},
      {"IN-TYPE,bogus,p", "unknown type: BOGUS"},
      {"IN-USER,a//b,p", "in user couldn't be empty"},
      {"IN-NAME,/,p", "in name couldn't be empty"},
      {"REMATCH-NAME,x/ ,p", "rematch name couldn't be empty"},
      {"DSCP,64,p", "DSCP couldn't be negative or exceed 63"},
      {"DSCP,300,p", "DSCP couldn't be negative or exceed 63"},
      {"DSCP,x,p", "parse DSCP rule fail: invalid range: x"},
      {"UID,1000,p", "uid rule not support this platform"},
      {"PROCESS-NAME-REGEX,[,p", "missing terminating ] for character class*"},
      {"NOT,((DOMAIN,a),(DOMAIN,b)),p", "not rule must contain one rule"},
      {"AND,DOMAIN,a,p", "payload format error"},
      {"AND,((DOMAIN,a),p", "format error is missing )"},
      {"AND,(DOMAIN,a)),p", "missing '('"},
      {"AND,(()),p", "[] format is error"},
      {"AND,((MATCH)),p", "unsupported rule type [MATCH] on logic rule"},
      {"AND,((SUB-RULE,(DOMAIN,a))),p", "unsupported rule type [SUB-RULE] on logic rule"},
      {"AND,((FOO,a)),p", "unsupported rule type: FOO"},
      {"SUB-RULE,(DOMAIN,a),(DOMAIN,b),s1", "Sub-Rule rule must contain one rule"},
  };
  for (const auto& c : cases) {
    auto r = Line(c.line);
    // Stops the test at the first line that parses, since there is no error to read from a good
    // result.
    ASSERT_FALSE(r) << c.line;
    std::string want = c.err;
    // A trailing '*' is a marker in the table and not part of the message. It is removed, and
    // rfind from position 0 then tests for a prefix. The regex rows use it, so the rest of a
    // pattern error's text is left open.
    if (want.back() == '*') {
      want.pop_back();
      EXPECT_EQ(r.error().Text().rfind(want, 0), 0u) << c.line << " -> " << r.error().Text();
    } else {
      EXPECT_EQ(r.error().Text(), want) << c.line;
    }
  }
}

// Payload() is compared in the form the rule reports, which differs by kind: plain domain kinds
// are lower-cased, a regex keeps its case, IN-TYPE is upper-cased, an address range keeps its host
// bits, and AND, OR and NOT print their parsed children, while SUB-RULE keeps its raw text. The
// SUB-RULE row also parses with no sub-rule map, so a name such as s1 is not looked up at this
// stage.
TEST(ParseRule, KindsAndOptions) {
  struct Case {
    const char* line;
    RuleType type;
    const char* payload;
    const char* target;
  } cases[] = {
      {"domain-suffix, Abc ,proxy-a", RuleType::kDomainSuffix, "abc", "proxy-a"},
      {"DOMAIN,A.COM,p", RuleType::kDomain, "a.com", "p"},
      {"DOMAIN-KEYWORD,GooG,p", RuleType::kDomainKeyword, "goog", "p"},
      {"DOMAIN-WILDCARD,*.A?c,p", RuleType::kDomainWildcard, "*.a?c", "p"},
      {"DOMAIN-REGEX,^A$,p", RuleType::kDomainRegex, "^A$", "p"},
      {"MATCH,proxy-a", RuleType::kMatch, "", "proxy-a"},
      {"MATCH", RuleType::kMatch, "", ""},
      {"IP-CIDR,10.1.2.3/8,p", RuleType::kIPCIDR, "10.1.2.3/8", "p"},
      {"IP-CIDR6,10.0.0.0/8,p", RuleType::kIPCIDR, "10.0.0.0/8", "p"},
      {"IP-CIDR,10.0.0.0/8,p,src", RuleType::kSrcIPCIDR, "10.0.0.0/8", "p"},
      {"SRC-IP-CIDR,10.0.0.0/8,p", RuleType::kSrcIPCIDR, "10.0.0.0/8", "p"},
      {"IP-SUFFIX,0.0.0.1/8,p", RuleType::kIPSuffix, "0.0.0.1/8", "p"},
      {"SRC-IP-SUFFIX,0.0.0.1/8,p", RuleType::kSrcIPSuffix, "0.0.0.1/8", "p"},
      {"DST-PORT,80,443,p", RuleType::kDstPort, "80", "443"},
      {"SRC-PORT,1-2,p", RuleType::kSrcPort, "1-2", "p"},
      {"IN-PORT,7890,p", RuleType::kInPort, "7890", "p"},
      {"NETWORK,Udp,p", RuleType::kNetwork, "udp", "p"},
      {"IN-TYPE,socks/tun,p", RuleType::kInType, "SOCKS/TUN", "p"},
      {"IN-USER,alice/bob,p", RuleType::kInUser, "alice/bob", "p"},
      {"IN-NAME,in-a,p", RuleType::kInName, "in-a", "p"},
      {"REMATCH-NAME,r1,p", RuleType::kRematchName, "r1", "p"},
      {"PROCESS-NAME,Chrome.EXE,p", RuleType::kProcessName, "Chrome.EXE", "p"},
      {"PROCESS-PATH,/usr/bin/x,p", RuleType::kProcessPath, "/usr/bin/x", "p"},
      {"PROCESS-NAME-REGEX,^code,p", RuleType::kProcessNameRegex, "^code", "p"},
      {"PROCESS-PATH-REGEX,a,b,p", RuleType::kProcessPathRegex, "a,b", "p"},
      {"PROCESS-NAME-WILDCARD,c*,p", RuleType::kProcessNameWildcard, "c*", "p"},
      {"PROCESS-PATH-WILDCARD,C:\\x\\*,p", RuleType::kProcessPathWildcard, "C:\\x\\*", "p"},
      {"DSCP,0-7/46,p", RuleType::kDSCP, "0-7/46", "p"},
      {"RULE-SET,my-set,p", RuleType::kRuleSet, "my-set", "p"},
      {"NOT,((DOMAIN,abc)),p", RuleType::kNOT, "(!(Domain,abc))", "p"},
      {"AND,((DOMAIN,abc),(NETWORK,UDP)),p", RuleType::kAND, "((Domain,abc) && (Network,udp))",
       "p"},
      {"OR,((DOMAIN,abc),(NETWORK,UDP)),p", RuleType::kOR, "((Domain,abc) || (Network,udp))", "p"},
      {"SUB-RULE,(NETWORK,tcp),s1", RuleType::kSubRules, "(NETWORK,tcp)", "s1"},
  };
  for (const auto& c : cases) {
    auto r = MustLine(c.line);
    ASSERT_NE(r, nullptr) << c.line;
    EXPECT_EQ(r->RuleType(), c.type) << c.line;
    EXPECT_EQ(r->Payload(), c.payload) << c.line;
    EXPECT_EQ(r->Adapter(), c.target) << c.line;
  }
  // Only "src" is given, yet NoResolveIP must hold too, because ParseRule derives the second flag
  // from the first.
  auto rs = std::dynamic_pointer_cast<provider::RuleSet>(MustLine("RULE-SET,s,p,src"));
  ASSERT_NE(rs, nullptr);
  EXPECT_TRUE(rs->IsSrc());
  EXPECT_TRUE(rs->NoResolveIP());
  EXPECT_EQ(rs->ProviderNames(), std::vector<std::string>{"s"});
  // Names must be gathered through nested logic rules: "b" sits inside a NOT within the AND and
  // still follows "a" in the result.
  auto logic = MustLine("AND,((RULE-SET,a),(NOT,((RULE-SET,b)))),p");
  EXPECT_EQ(logic->ProviderNames(), (std::vector<std::string>{"a", "b"}));
}

TEST(ParseRule, ResolveOptions) {
  // A destination known only by name: rules that may resolve ask for the lookup first.
  Metadata m;
  m.host = "example.com";
  // Starts with ip_resolved unset, so a rule lacking an address can still ask for one. The GEOIP
  // rows use "lan", which parses here although Line supplies no geo data.
  RuleMatchHelper h;
  struct Case {
    const char* line;
    bool asks;
  } cases[] = {
      {"IP-CIDR,10.0.0.0/8,p", true},
      {"IP-CIDR,10.0.0.0/8,p,no-resolve", false},
      {"IP-CIDR,10.0.0.0/8,p,src", false},
      {"IP-CIDR,10.0.0.0/8,p,SRC", true},  // options are case-sensitive
      {"IP-SUFFIX,0.0.0.1/8,p", true},
      {"AND,((IP-CIDR,10.0.0.0/8,no-resolve)),p", false},
      {"AND,((IP-CIDR,10.0.0.0/8)),p", true},
      {"GEOIP,lan,p", true},
      {"GEOIP,lan,p,no-resolve", false},
  };
  for (const auto& c : cases) {
    auto r = MustLine(c.line);
    ASSERT_NE(r, nullptr);
    // Match may answer with a need in place of a verdict. In this table there is never an address
    // to compare, so matched must stay false whether or not the rule asks for a lookup.
    auto res = r->Match(m, h);
    EXPECT_EQ(res.need == RuleMatch::Need::kResolveIP, c.asks) << c.line;
    EXPECT_FALSE(res.matched) << c.line;
  }
  // Once the lookup ran (and found nothing) they answer no match.
  h.ip_resolved = true;
  // With the flag set and dst_ip still empty, the rule must not ask again; otherwise a caller that
  // repeats the match after each lookup would never finish.
  EXPECT_EQ(MustLine("IP-CIDR,10.0.0.0/8,p")->Match(m, h).need, RuleMatch::Need::kNone);
  // The same line after resolution succeeded.
  m.dst_ip = netip::MustParseAddr("10.9.8.7");
  EXPECT_TRUE(MustLine("IP-CIDR,10.0.0.0/8,p")->Match(m, h).matched);
}

// Tests both sides of the limit: 28 entries parse, and the same list with "/29" added is refused.
TEST(ParseRule, PortListLimit) {
  std::string list;
  // Builds "1/2/3" and so on up to 28, with no slash before the first number.
  for (int i = 1; i <= 28; ++i) list += (i > 1 ? "/" : "") + std::to_string(i);
  auto r = Line("DST-PORT," + list + ",p");
  ASSERT_TRUE(r);
  Metadata m;
  // Port 28 is the last entry, so a match shows that the list was kept to its end.
  m.dst_port = 28;
  EXPECT_TRUE((*r)->Match(m, {}).matched);
  EXPECT_FALSE(Line("DST-PORT," + list + "/29,p"));
  // Bounds beyond 16 bits are refused rather than cut to their low bits.
  EXPECT_FALSE(Line("DST-PORT,65536,p"));
}

// Guards the recursion from ParseRule into the logic rules and back: without a depth limit, a long
// enough line could exhaust the stack.
TEST(ParseRule, NestingIsBounded) {
  std::string payload;
  // Every round opens two parentheses and the loop below closes two, so the text is balanced and
  // the failure must come from depth, not from format. One round would give
  // "AND,((AND,((DOMAIN,a)))),p".
  for (int i = 0; i < 200; ++i) payload += "(AND,(";
  payload += "(DOMAIN,a)";
  for (int i = 0; i < 200; ++i) payload += "))";
  auto r = Line("AND,(" + payload + "),p");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "logic rule is nested too deeply");
  // Real nesting depths parse.
  EXPECT_TRUE(Line("AND,((OR,((DOMAIN,a),(NOT,((DOMAIN,b))))),(NETWORK,tcp)),p"));
}

}  // namespace
}  // namespace orvane::rules
