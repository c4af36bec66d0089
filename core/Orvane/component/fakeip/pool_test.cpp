#include "component/fakeip/pool.h"

#include <gtest/gtest.h>

#include <map>

namespace orvane::component::fakeip {
namespace {

using netip::MustParseAddr;
using netip::MustParsePrefix;

PoolPtr MustNew(std::string_view prefix, size_t size = 1000, PersistentStoreFactory p = nullptr) {
  auto r = Pool::New({MustParsePrefix(prefix), size, std::move(p)});
  EXPECT_TRUE(r) << prefix;
  return r ? *r : nullptr;
}

TEST(FakeIPPool, RangesAndFirstAddress) {
  struct Case {
    std::string prefix;
    bool ok;
    std::string gateway, first, broadcast;
  } cases[] = {
      {"198.18.0.0/16", true, "198.18.0.1", "198.18.0.4", "198.18.255.255"},
      {"198.18.7.9/16", true, "198.18.0.1", "198.18.0.4", "198.18.255.255"},
      {"10.0.0.0/29", true, "10.0.0.1", "10.0.0.4", "10.0.0.7"},
      {"fdfe:dcba:9876::/64", true, "fdfe:dcba:9876::1", "fdfe:dcba:9876::4",
       "fdfe:dcba:9876:0:ffff:ffff:ffff:ffff"},
      {"10.0.0.0/30", false, "", "", ""},
      {"10.0.0.0/32", false, "", "", ""},
      {"fd00::/126", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto r = Pool::New({MustParsePrefix(c.prefix), 1000, nullptr});
    ASSERT_EQ(bool(r), c.ok) << c.prefix;
    if (!c.ok) {
      EXPECT_EQ(r.error().Text(), "ipnet don't have valid ip");
      continue;
    }
    auto& p = **r;
    EXPECT_EQ(p.Gateway().String(), c.gateway) << c.prefix;
    EXPECT_EQ(p.Broadcast().String(), c.broadcast) << c.prefix;
    EXPECT_EQ(p.Lookup("one.example").String(), c.first) << c.prefix;
    EXPECT_EQ(p.Lookup("ONE.Example").String(), c.first) << "case is ignored";
    EXPECT_EQ(p.LookBack(MustParseAddr(c.first)), std::optional<std::string>("one.example"));
    EXPECT_TRUE(p.Exist(MustParseAddr(c.first)));
    EXPECT_FALSE(p.Exist(p.Gateway()));
  }
}

TEST(FakeIPPool, WrapAroundTakesAddressesFromTheirOldOwners) {
  auto p = MustNew("10.0.0.0/29");
  // Three addresses to hand out (.4 .5 .6); .7 is the broadcast address and never handed out.
  struct Step {
    std::string host, ip;
  } steps[] = {{"a.example", "10.0.0.4"}, {"b.example", "10.0.0.5"}, {"c.example", "10.0.0.6"},
               {"d.example", "10.0.0.4"}, {"a.example", "10.0.0.5"}, {"b.example", "10.0.0.6"}};
  for (const auto& s : steps) EXPECT_EQ(p->Lookup(s.host).String(), s.ip) << s.host;
  EXPECT_EQ(p->LookBack(MustParseAddr("10.0.0.4")), std::optional<std::string>("d.example"));
  EXPECT_EQ(p->LookBack(MustParseAddr("10.0.0.5")), std::optional<std::string>("a.example"));
  // c.example lost .6 to b.example, so it gets a fresh address: .4, taken from d.example.
  EXPECT_EQ(p->Lookup("c.example").String(), "10.0.0.4");
  EXPECT_EQ(p->LookBack(MustParseAddr("10.0.0.4")), std::optional<std::string>("c.example"));
  EXPECT_EQ(p->LookBack(MustParseAddr("10.0.0.6")), std::optional<std::string>("b.example"));
  EXPECT_FALSE(p->Exist(MustParseAddr("10.0.0.7")));
}

TEST(FakeIPPool, FlushRestartsAndCloneKeepsMappings) {
  auto p = MustNew("198.18.0.0/16");
  p->Lookup("a.example");
  p->Lookup("b.example");
  ASSERT_TRUE(p->FlushFakeIP());
  EXPECT_FALSE(p->LookBack(MustParseAddr("198.18.0.4")));
  EXPECT_EQ(p->Lookup("c.example").String(), "198.18.0.4");

  auto next = MustNew("198.18.0.0/16");
  next->CloneFrom(*p);
  EXPECT_EQ(next->Lookup("c.example").String(), "198.18.0.4");
  EXPECT_EQ(next->LookBack(MustParseAddr("198.18.0.4")), std::optional<std::string>("c.example"));
  // The cursor starts anew and takes .4 from c when a new name comes.
  EXPECT_EQ(next->Lookup("d.example").String(), "198.18.0.4");
  EXPECT_EQ(next->LookBack(MustParseAddr("198.18.0.4")), std::optional<std::string>("d.example"));
}

TEST(FakeIPPool, MemoryStoreIsBoundedBySize) {
  auto p = MustNew("198.18.0.0/16", 2);
  auto a = p->Lookup("a.example");
  p->Lookup("b.example");
  p->Lookup("c.example");
  EXPECT_FALSE(p->LookBack(a)) << "the least recently used pair falls out";
}

// The cache file's bucket as the pool sees it: one map per direction, deleting an address also
// deletes its host.
class BucketStore final : public PersistentStore {
 public:
  std::optional<netip::Addr> GetByHost(std::string_view host) override {
    auto it = by_host.find(std::string(host));
    if (it == by_host.end()) return std::nullopt;
    return it->second;
  }
  void PutByHost(std::string_view host, const netip::Addr& ip) override {
    by_host[std::string(host)] = ip;
  }
  std::optional<std::string> GetByIP(const netip::Addr& ip) override {
    auto it = by_ip.find(ip);
    if (it == by_ip.end()) return std::nullopt;
    return it->second;
  }
  void PutByIP(const netip::Addr& ip, std::string_view host) override {
    by_ip[ip] = std::string(host);
  }
  void DelByIP(const netip::Addr& ip) override {
    auto it = by_ip.find(ip);
    if (it == by_ip.end()) return;
    by_host.erase(it->second);
    by_ip.erase(it);
  }
  Status FlushFakeIP() override {
    if (fail_flush) return Fail("bucket is read-only");
    by_host.clear();
    by_ip.clear();
    return Ok();
  }
  std::map<std::string, netip::Addr> by_host;
  std::map<netip::Addr, std::string> by_ip;
  bool fail_flush = false;
};

TEST(FakeIPPool, PersistentPoolRestoresItsCursor) {
  std::map<std::string, std::shared_ptr<BucketStore>> file;
  PersistentStoreFactory open = [&file](std::string_view bucket) {
    auto& s = file[std::string(bucket)];
    if (!s) s = std::make_shared<BucketStore>();
    return s;
  };
  {
    auto p = MustNew("198.18.0.0/16", 1000, open);
    EXPECT_EQ(p->Lookup("a.example").String(), "198.18.0.4");
    EXPECT_EQ(p->Lookup("b.example").String(), "198.18.0.5");
    p->StoreState();
  }
  ASSERT_TRUE(file.count("fakeip"));
  {
    auto p = MustNew("198.18.0.0/16", 1000, open);
    EXPECT_EQ(p->Lookup("a.example").String(), "198.18.0.4") << "mapping kept";
    EXPECT_EQ(p->Lookup("c.example").String(), "198.18.0.6") << "cursor kept";
  }
  {
    // Another range: the stored cursor is outside it, so everything is forgotten.
    auto p = MustNew("198.19.0.0/16", 1000, open);
    EXPECT_EQ(p->Lookup("a.example").String(), "198.19.0.4");
  }
  {
    // Mappings without a cursor entry: flushed at creation.
    auto& s = file["fakeip"];
    s->by_host.clear();
    s->by_ip.clear();
    s->PutByIP(MustParseAddr("198.19.0.4"), "stale.example");
    s->PutByHost("stale.example", MustParseAddr("198.19.0.4"));
    auto p = MustNew("198.19.0.0/16", 1000, open);
    EXPECT_FALSE(p->LookBack(MustParseAddr("198.19.0.4")));
    EXPECT_EQ(p->Lookup("b.example").String(), "198.19.0.4");
  }
  {
    auto p6 = MustNew("fd00:1::/64", 1000, open);
    p6->Lookup("a.example");
    EXPECT_TRUE(file.count("fakeip6"));
  }
  {
    auto p = MustNew("198.19.0.0/16", 1000, open);
    p->Lookup("x.example");
    file["fakeip"]->fail_flush = true;
    auto s = p->FlushFakeIP();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "bucket is read-only");
    EXPECT_EQ(p->Lookup("y.example").String(), "198.19.0.5") << "cursor unchanged after a failed flush";
  }
}

class NameIs final : public constant::DomainMatcher {
 public:
  explicit NameIs(std::string n) : n_(std::move(n)) {}
  bool MatchDomain(std::string_view d) const override { return d == n_; }

 private:
  std::string n_;
};

class HostRule final : public constant::Rule {
 public:
  HostRule(std::string host, std::string target) : host_(std::move(host)), target_(std::move(target)) {}
  std::string Adapter() const override { return target_; }
  constant::RuleMatch Match(const constant::Metadata& m,
                            const constant::RuleMatchHelper&) const override {
    return m.host == host_ ? constant::RuleMatch::Yes(target_) : constant::RuleMatch::No();
  }
  std::string Payload() const override { return host_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return {}; }

 private:
  std::string host_, target_;
};

TEST(FakeIPSkipper, Modes) {
  Skipper black{{}, {std::make_shared<NameIs>("lan.example")}, Skipper::Mode::kBlacklist};
  Skipper white{{}, {std::make_shared<NameIs>("lan.example")}, Skipper::Mode::kWhitelist};
  Skipper rules{{std::make_shared<HostRule>("real.example", "real-ip"),
                 std::make_shared<HostRule>("fake.example", "fake-ip")},
                {},
                Skipper::Mode::kRule};
  struct Case {
    const Skipper* s;
    std::string domain;
    bool skipped;
  } cases[] = {
      {&black, "lan.example", true},   {&black, "other.example", false},
      {&white, "lan.example", false},  {&white, "other.example", true},
      {&rules, "real.example", true},  {&rules, "fake.example", false},
      {&rules, "other.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.s->ShouldSkipped(c.domain), c.skipped) << c.domain;
}

}  // namespace
}  // namespace orvane::component::fakeip
