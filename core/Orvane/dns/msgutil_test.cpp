/*
 * Checks the TTL arithmetic and the answer helpers on messages built in memory, so no resolver or
 * network takes part. WithTtls and Https build records, Ttls reads lifetimes back for comparison,
 * and EchList assembles the binary ECH value that some HTTPS cases carry. Tests with many inputs
 * keep them in a table with the expected result beside each input.
 */
#include "dns/msgutil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::dns {
namespace {

using netip::MustParseAddr;

std::vector<RR> WithTtls(std::vector<uint32_t> ttls) {
  std::vector<RR> out;
  for (uint32_t t : ttls)
    out.push_back({"a.", kTypeA, kClassINET, t, A{MustParseAddr("192.0.2.1")}});
  return out;
}

std::vector<uint32_t> Ttls(const std::vector<RR>& rrs) {
  std::vector<uint32_t> out;
  for (const auto& rr : rrs) out.push_back(rr.ttl);
  return out;
}

// The expected values follow ttl - smallest + remaining, raised to 1 and then held at the old TTL.
// With {300, 60} and 0 left, 300 gives 240, while 60 gives 0 and is raised to 1. With {0, 10} and
// 3 left, both would grow, so both stay, the 0 included.
TEST(DnsTtl, UpdateKeepsDistancesAndNeverGrowsOrReachesZero) {
  struct Case {
    std::vector<uint32_t> ttls;
    uint32_t remaining;
    std::vector<uint32_t> want;
  } cases[] = {
      {{60, 300}, 40, {40, 280}},
      {{300, 60}, 0, {240, 1}},  // the smallest becomes 1, not 0
      {{5, 5}, 0, {1, 1}},
      {{60, 300}, 100, {60, 300}},  // more time left than the smallest TTL: nothing grows
      {{0, 10}, 3, {0, 10}},
      {{4294967295u, 7}, 2, {4294967290u, 2}},
      {{}, 9, {}},
  };
  for (const auto& c : cases) {
    auto rrs = WithTtls(c.ttls);
    // The minimum is read before UpdateTTL rewrites the records in place. An empty list has no
    // element to dereference, so it is compared with 0.
    EXPECT_EQ(MinimalTTL(rrs),
              c.ttls.empty() ? 0 : *std::min_element(c.ttls.begin(), c.ttls.end()));
    UpdateTTL(rrs, c.remaining);
    EXPECT_EQ(Ttls(rrs), c.want) << "remaining " << c.remaining;
  }
}

TEST(DnsTtl, SetMsgTtlSkipsOpt) {
  Msg m;
  m.answers = WithTtls({300});
  m.authority = WithTtls({600});
  m.additional = WithTtls({120});
  // In an OPT record the TTL field holds an extended code and flags instead of a lifetime, so
  // overwriting it would change the meaning of the message. The ordinary additional record beside
  // it must still be set.
  m.additional.push_back({".", kTypeOPT, 1232, 0x8000, OPT{}});
  SetMsgTTL(m, 1);
  EXPECT_EQ(Ttls(m.answers), std::vector<uint32_t>{1});
  EXPECT_EQ(Ttls(m.authority), std::vector<uint32_t>{1});
  EXPECT_EQ(Ttls(m.additional), (std::vector<uint32_t>{1, 0x8000}));
}

// Type and class must both fit: an A question of class CHAOS is refused, and so is ANY although
// its answer could hold addresses.
TEST(DnsMsgUtil, IsIPRequest) {
  struct Case {
    uint16_t type, cls;
    bool want;
  } cases[] = {{kTypeA, kClassINET, true},     {kTypeAAAA, kClassINET, true},
               {kTypeCNAME, kClassINET, true}, {kTypeHTTPS, kClassINET, false},
               {kTypeTXT, kClassINET, false},  {kTypeA, kClassCHAOS, false},
               {kTypeANY, kClassINET, false}};
  for (const auto& c : cases)
    EXPECT_EQ(IsIPRequest({"a.", c.type, c.cls}), c.want) << c.type << "/" << c.cls;
}

TEST(DnsMsgUtil, EmptyAnswer) {
  Msg req;
  req.header = {.id = 9, .recursion_desired = true, .checking_disabled = true};
  // Of two questions only the first may come back, and the OPT record of the request must not be
  // copied into the reply.
  req.questions = {{"a.", kTypeA, kClassINET}, {"b.", kTypeA, kClassINET}};
  req.additional = {{".", kTypeOPT, 1232, 0, OPT{}}};
  Msg r = HandleMsgWithEmptyAnswer(req);
  EXPECT_EQ(r.header.id, 9);
  EXPECT_TRUE(r.header.response);
  EXPECT_TRUE(r.header.authoritative);
  EXPECT_TRUE(r.header.recursion_available);
  EXPECT_TRUE(r.header.recursion_desired);
  EXPECT_TRUE(r.header.checking_disabled);
  EXPECT_EQ(r.header.rcode, kRcodeSuccess);
  EXPECT_EQ(r.questions, std::vector<Question>{req.questions[0]});
  EXPECT_TRUE(r.answers.empty() && r.authority.empty() && r.additional.empty());
  // A request without questions must not make the helper read a first question that does not
  // exist.
  EXPECT_TRUE(HandleMsgWithEmptyAnswer(Msg{}).questions.empty());
}

// Seven answer records give four addresses. The CNAME, the TXT and the A record whose data is raw
// bytes are passed over, the mapped address comes out as IPv4, the repeated address stays twice,
// and the additional section is not read.
TEST(DnsMsgUtil, AddressesOfAnAnswer) {
  Msg m;
  m.questions = {{"a.", kTypeA, kClassINET}};
  m.answers = {{"a.", kTypeCNAME, kClassINET, 60, CNAME{"b."}},
               {"b.", kTypeA, kClassINET, 60, A{MustParseAddr("192.0.2.1")}},
               {"b.", kTypeTXT, kClassINET, 60, TXT{{"x"}}},
               {"b.", kTypeAAAA, kClassINET, 60, AAAA{MustParseAddr("::ffff:192.0.2.9")}},
               {"b.", kTypeAAAA, kClassINET, 60, AAAA{MustParseAddr("2001:db8::1")}},
               {"b.", kTypeA, kClassINET, 60, A{MustParseAddr("192.0.2.1")}},
               {"b.", kTypeA, kClassINET, 60, RawRdata{{1, 2, 3, 4, 5}}}};
  m.additional = {{"c.", kTypeA, kClassINET, 60, A{MustParseAddr("192.0.2.7")}}};
  std::vector<std::string> got;
  for (const auto& ip : MsgToIP(m)) got.push_back(ip.String());
  EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.1", "192.0.2.9", "2001:db8::1", "192.0.2.1"}));
  EXPECT_EQ(MsgToLogString(m), "[192.0.2.1 192.0.2.9 2001:db8::1 192.0.2.1] A");
  // Without a question there is no type to print, so the text ends after the space.
  EXPECT_EQ(MsgToLogString(Msg{}), "[] ");
}

// An ECH configuration list of the given configurations, each (version, public name).
Bytes EchList(std::vector<std::pair<uint16_t, std::string>> configs) {
  Bytes body;
  for (const auto& [version, name] : configs) {
    Bytes c = {1, 0x00, 0x20, 0, 32};  // config id, KEM X25519, 32-byte key
    c.insert(c.end(), 32, 0x42);
    // The name length is written as a single byte, so a name here may have at most 255 characters.
    c.insert(c.end(), {0, 4, 0, 1, 0, 1, 0, uint8_t(name.size())});
    c.insert(c.end(), name.begin(), name.end());
    c.insert(c.end(), {0, 0});
    // The length is known only once the contents are complete. For "public.example" (14
    // characters) they are 5 + 32 + 8 + 14 + 2 = 61 bytes, and version and length make the entry
    // 65.
    body.insert(body.end(), {uint8_t(version >> 8), uint8_t(version), uint8_t(c.size() >> 8),
                             uint8_t(c.size())});
    body.insert(body.end(), c.begin(), c.end());
  }
  Bytes list = {uint8_t(body.size() >> 8), uint8_t(body.size())};
  list.insert(list.end(), body.begin(), body.end());
  return list;
}

RR Https(std::vector<SvcParam> params) {
  return {"a.", kTypeHTTPS, kClassINET, 60, SVCB{1, ".", std::move(params)}};
}

TEST(DnsMsgUtil, HttpsInfo) {
  SvcParam hint4{kSvcIpv4Hint, {192, 0, 2, 1}};
  SvcParam hint6{kSvcIpv6Hint, Bytes(16, 1)};
  SvcParam ech{kSvcEch, EchList({{0xfe0d, "public.example"}})};
  Bytes broken_list = EchList({{0xfe0d, "broken.example"}});
  // The list still announces 65 bytes in its first two but now carries 64, so it is cut short.
  broken_list.pop_back();
  struct Case {
    const char* what;
    std::vector<RR> answers;
    std::string want;
  } cases[] = {
      {"alpn, ECH and an IPv4 hint",
       {Https({SvcAlpnParam({"h2", "h3"}), hint4, ech})},
       "alpn:h2,h3;pn:public.example;ipv4hint"},
      {"nothing to show", {Https({{kSvcPort, {1, 187}}})}, ""},
      {"first alpn wins, hints of any record",
       {Https({SvcAlpnParam({"h3"})}), Https({SvcAlpnParam({"h2"}), hint6})},
       "alpn:h3;ipv6hint"},
      {"a broken ECH list leaves room for a later one",
       {Https({{kSvcEch, broken_list}}), Https({ech})},
       "pn:public.example"},
      {"configurations of other versions are skipped",
       {Https({{kSvcEch, EchList({{0xfe0a, "old.example"}, {0xfe0d, "new.example"}})}})},
       "pn:new.example"},
      {"only other versions: no public name",
       {Https({{kSvcEch, EchList({{0xfe0a, "old.example"}})}})},
       ""},
      {"SVCB records are not HTTPS records",
       {{"a.", kTypeSVCB, kClassINET, 60, SVCB{1, ".", {SvcAlpnParam({"h2"})}}}},
       ""},
  };
  for (auto& c : cases) {
    Msg m;
    m.questions = {{"a.", kTypeHTTPS, kClassINET}};
    m.answers = c.answers;
    EXPECT_EQ(MsgToHTTPSRRInfo(m), c.want) << c.what;
    // The log text must wrap exactly the same information, also when it is empty: "[] HTTPS".
    EXPECT_EQ(MsgToLogString(m), "[" + c.want + "] HTTPS") << c.what;
  }
}

}  // namespace
}  // namespace orvane::dns
