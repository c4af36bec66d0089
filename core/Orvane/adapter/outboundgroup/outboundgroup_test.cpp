#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cstdio>
#include <random>

#include "adapter/outboundgroup/parser.h"
#include "adapter/provider/provider_testing.h"
#include "adapter/proxy.h"
#include "common/net/net_testing.h"
#include "adapter/adapter_testing.h"
#include "constant/adapter_type.h"

namespace orvane::adapter::outboundgroup {
namespace {

namespace asio = boost::asio;
using constant::AdapterType;
using net::nettest::RunCo;
using net::nettest::Settle;
using provider::testing::FakeProxy;
using provider::testing::FakeProxyPtr;

// A provider of a kind other than compatible whose list the test replaces.
class FakeProvider final : public constant::provider::ProxyProvider {
 public:
  FakeProvider(std::string name, std::vector<ProxyPtr> list,
               constant::provider::VehicleType vt = constant::provider::VehicleType::kHTTP)
      : name_(std::move(name)), list_(std::move(list)), vt_(vt) {}
  void Replace(std::vector<ProxyPtr> list) {
    std::lock_guard lk(mu_);
    list_ = std::move(list);
    ++version_;
  }
  std::atomic<int> checks{0};
  std::atomic<int> touches{0};
  std::vector<std::string> registered;

  Task<Status> Initial() override { co_return Ok(); }
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override {
    return constant::provider::ProviderType::kProxy;
  }
  Task<Status> Update() override { co_return Ok(); }
  constant::provider::VehicleType VehicleType() const override { return vt_; }
  int64_t Count() const override { return int64_t(Proxies().size()); }
  Task<void> HealthCheck() override {
    ++checks;
    co_return;
  }
  std::string HealthCheckURL() const override { return url; }
  std::vector<ProxyPtr> Proxies() const override {
    std::lock_guard lk(mu_);
    return list_;
  }
  void RegisterHealthCheckTask(std::string u, utils::IntRanges<uint16_t>, std::string filter,
                               uint64_t interval) override {
    registered.push_back(u + "|" + filter + "|" + std::to_string(interval));
  }
  void Touch() override { ++touches; }
  uint32_t Version() const override {
    std::lock_guard lk(mu_);
    return version_;
  }
  std::string url;

 private:
  std::string name_;
  mutable std::mutex mu_;
  std::vector<ProxyPtr> list_;
  uint32_t version_ = 0;
  constant::provider::VehicleType vt_;
};

std::vector<FakeProxyPtr> Fakes(std::initializer_list<const char*> names) {
  std::vector<FakeProxyPtr> out;
  for (auto n : names) out.push_back(std::make_shared<FakeProxy>(n));
  return out;
}

std::vector<std::string> Names(const std::vector<ProxyPtr>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p->Name());
  return out;
}

ProxyProviderPtr Compatible(const std::string& name, const std::vector<FakeProxyPtr>& ps) {
  auto list = provider::testing::AsProxies(ps);
  auto hc = provider::HealthCheck::New(list, "", 0, 0, true, {}, clock::System());
  return *provider::NewCompatibleProvider(name, list, hc, {.clock = clock::System()});
}

// The parts a group is built with, on the given clock; groups whose timing the case does not
// look at run on the system clock.
GroupEnv SystemEnv(clock::ClockPtr clock = clock::System()) {
  GroupEnv env;
  env.clock = clock;
  env.outbound = outbound::testing::TestEnvironment(clock);
  return env;
}

GroupCommonOption Opt(std::string name = "g") {
  GroupCommonOption o;
  o.name = std::move(name);
  o.url = "http://test.invalid/";
  return o;
}

ProxyPtr EmptyFb() { return std::make_shared<FakeProxy>("COMPATIBLE", AdapterType::kCompatible); }

TEST(GroupBaseTest, MemberListFiltersAndOrder) {
  struct Case {
    const char* what;
    std::string filter, exclude_filter, exclude_type;
    bool own;  // the group's own proxies in front (compatible, unfiltered)
    std::vector<std::string> want;
  };
  // The use provider lists b1, a1, a2, b2, ab, x; own proxies are o1 and a9.
  const std::vector<Case> cases = {
      {"no filter", "", "", "", false, {"b1", "a1", "a2", "b2", "ab", "x"}},
      {"two patterns, one provider", "a`b", "", "", false, {"a1", "a2", "ab", "b1", "b2"}},
      {"own proxies unfiltered, then reordered",
       "a`b",
       "",
       "",
       true,
       {"a9", "a1", "a2", "ab", "b1", "b2", "o1"}},
      {"empty piece matches all", "``", "", "", false, {"b1", "a1", "a2", "b2", "ab", "x"}},
      {"exclude filter", "", "^b|x", "", false, {"a1", "a2", "ab"}},
      {"exclude type ignores case", "", "", "shadowsocks|vmess", false, {"x"}},
  };
  for (const auto& c : cases) {
    auto use = Fakes({"b1", "a1", "a2", "b2", "ab"});
    use.push_back(std::make_shared<FakeProxy>("x", AdapterType::kTrojan));
    std::vector<ProxyProviderPtr> providers;
    if (c.own) providers.push_back(Compatible("g", Fakes({"o1", "a9"})));
    providers.push_back(std::make_shared<FakeProvider>("sub", provider::testing::AsProxies(use)));
    auto o = Opt();
    o.filter = c.filter;
    o.exclude_filter = c.exclude_filter;
    o.exclude_type = c.exclude_type;
    auto g = NewSelector(o, "", EmptyFb(), providers, SystemEnv());
    ASSERT_TRUE(g) << c.what;
    EXPECT_EQ(Names((*g)->Proxies()), c.want) << c.what;
  }
}

TEST(GroupBaseTest, EmptyListGivesFallbackAndIsNotCached) {
  auto sub = std::make_shared<FakeProvider>("sub", std::vector<ProxyPtr>{});
  auto o = Opt();
  o.filter = "^hk";
  auto g = *NewSelector(o, "", EmptyFb(), {sub}, SystemEnv());
  EXPECT_EQ(Names(g->Proxies()), std::vector<std::string>{"COMPATIBLE"});
  // Same version, new content: an empty result was not cached, so the list is computed again.
  auto ps = Fakes({"hk1", "us1"});
  auto* raw = sub.get();
  {
    // Replace without bumping the version would hide a cached result; bump as providers do.
    raw->Replace(provider::testing::AsProxies(ps));
  }
  EXPECT_EQ(Names(g->Proxies()), std::vector<std::string>{"hk1"});
  // Cached until the version moves.
  EXPECT_EQ(g->Now(), "hk1");
  raw->Replace(provider::testing::AsProxies(Fakes({"hk2"})));
  EXPECT_EQ(Names(g->Proxies()), std::vector<std::string>{"hk2"});
}

TEST(GroupBaseTest, BadPatternFailsConstruction) {
  auto o = Opt();
  o.filter = "(";
  EXPECT_FALSE(NewSelector(o, "", EmptyFb(), {Compatible("g", Fakes({"a"}))}, SystemEnv()));
  o.filter = "";
  o.exclude_filter = "a`[";
  EXPECT_FALSE(NewFallback(o, EmptyFb(), {Compatible("g", Fakes({"a"}))}, SystemEnv()));
  o.exclude_filter = "(?<=x)a";  // look-behind compiles
  EXPECT_TRUE(NewFallback(o, EmptyFb(), {Compatible("g", Fakes({"a"}))}, SystemEnv()));
}

// Dials one failure through a fallback group whose only member fails with err.
struct FailureRig {
  std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>();
  std::shared_ptr<FakeProvider> sub;
  FakeProxyPtr member;
  std::shared_ptr<Fallback> group;
  explicit FailureRig(AdapterType type = AdapterType::kShadowsocks) {
    member = std::make_shared<FakeProxy>("m", type);
    sub = std::make_shared<FakeProvider>("sub", std::vector<ProxyPtr>{member});
    GroupEnv env = SystemEnv(clock);
    group = *NewFallback(Opt(), EmptyFb(), {sub}, env);
  }
  Task<void> Fail(std::string text) {
    member->SetDialError(Error::New(text));
    auto bg = context::Background();
    constant::Metadata md;
    auto r = co_await group->DialContext(bg, md);
    EXPECT_FALSE(r);
    co_await Settle();
  }
};

TEST(GroupBaseTest, FailureWindow) {
  RunCo([]() -> Task<void> {
    FailureRig rig;
    // Five failures within 5000 ms of the first start the providers' check.
    for (int i = 0; i < 4; ++i) {
      {
        std::string t = "i/o timeout";
        co_await rig.Fail(t);
      }
      rig.clock->Advance(std::chrono::milliseconds(1000));
    }
    EXPECT_EQ(rig.sub->checks.load(), 0);
    EXPECT_EQ(rig.group->FailedTimes(), 4);
    {
      std::string t = "i/o timeout";
      co_await rig.Fail(t);
    }
    EXPECT_EQ(rig.sub->checks.load(), 1);
    EXPECT_EQ(rig.group->FailedTimes(), 0);  // the check's end returns to idle
  });
  RunCo([]() -> Task<void> {
    FailureRig rig;
    {
      std::string t = "i/o timeout";
      co_await rig.Fail(t);
    }
    rig.clock->Advance(std::chrono::milliseconds(6000));
    {
      std::string t = "i/o timeout";
      co_await rig.Fail(t);
    }  // the window lapsed: count reset, not carried
    EXPECT_EQ(rig.group->FailedTimes(), 0);
    for (int i = 0; i < 4; ++i) {
      std::string t = "i/o timeout";
      co_await rig.Fail(t);
    }
    EXPECT_EQ(rig.sub->checks.load(), 0);
    {
      std::string t = "i/o timeout";
      co_await rig.Fail(t);
    }
    EXPECT_EQ(rig.sub->checks.load(), 1);
  });
  RunCo([]() -> Task<void> {
    FailureRig rig;
    std::string t = "dial tcp 127.0.0.1:1: connect: connection refused";
    co_await rig.Fail(t);
    EXPECT_EQ(rig.sub->checks.load(), 1);
    EXPECT_EQ(rig.group->FailedTimes(), 0);  // not counted
  });
  RunCo([]() -> Task<void> {
    for (auto type : {AdapterType::kDirect, AdapterType::kReject, AdapterType::kPass}) {
      FailureRig rig(type);
      for (int i = 0; i < 6; ++i) {
        std::string t = "connection refused";
        co_await rig.Fail(t);
      }
      EXPECT_EQ(rig.sub->checks.load(), 0);
      EXPECT_EQ(rig.group->FailedTimes(), 0);
    }
    FailureRig rig;
    rig.member->SetDialError(outbound::ErrNotSupport());
    for (int i = 0; i < 6; ++i) {
      auto bg = context::Background();
      constant::Metadata md;
      auto r = co_await rig.group->DialContext(bg, md);
      EXPECT_FALSE(r);
    }
    co_await Settle();
    EXPECT_EQ(rig.group->FailedTimes(), 0);
  });
}

TEST(GroupBaseTest, DelayTestOfAllMembers) {
  RunCo([]() -> Task<void> {
    auto ps = Fakes({"a", "b", "c"});
    ps[1]->SetTestDelay(0);
    auto g = *NewLoadBalance(Opt(), "", EmptyFb(), {Compatible("g", ps)}, SystemEnv());
    auto bg = context::Background();
    std::string other = "http://other.invalid/";
    constant::StatusRanges none;
    auto r = co_await g->URLTest(bg, other, none);
    EXPECT_TRUE(r);
    if (r) {
      EXPECT_EQ(*r, (DelayMap{{"a", 10}, {"c", 10}}));
    }
    for (auto& p : ps) p->SetTestDelay(0);
    auto r2 = co_await g->URLTest(bg, other, none);
    EXPECT_FALSE(r2);
    if (!r2) {
      EXPECT_EQ(r2.error().Text(), "get delay: all proxies timeout");
    }
  });
}

TEST(SelectorTest, Choice) {
  RunCo([]() -> Task<void> {
    auto ps = Fakes({"a", "b", "c"});
    auto sub = std::make_shared<FakeProvider>("sub", provider::testing::AsProxies(ps));
    auto o = Opt();
    o.url = "http://default.invalid/";
    GroupEnv env = SystemEnv();
    env.default_test_url = [] { return std::string("http://default.invalid/"); };
    auto g = *NewSelector(o, "nope", EmptyFb(), {sub}, env);
    EXPECT_EQ(g->Now(), "a");  // a default naming no member
    std::string b = "b", upper_b = "B";
    auto set1 = co_await g->Set(b);
    EXPECT_TRUE(set1);
    EXPECT_EQ(g->Now(), "b");
    auto set2 = co_await g->Set(b);  // the current member again: nothing changes
    EXPECT_TRUE(set2);
    EXPECT_EQ(g->Now(), "b");
    auto bad = co_await g->Set(upper_b);
    EXPECT_FALSE(bad);
    if (!bad) {
      EXPECT_EQ(bad.error().Text(), "proxy not exist");
    }
    EXPECT_EQ(g->Now(), "b");
    g->ForceSet("later");
    EXPECT_EQ(g->Now(), "a");
    auto bg = context::Background();
    constant::Metadata md;
    auto r = co_await g->DialContext(bg, md);
    EXPECT_TRUE(r);
    if (r) {
      EXPECT_EQ((*r)->Chains().String(), "g[a]");
    }
    EXPECT_EQ(ps[0]->dials.load(), 1);
    sub->Replace(provider::testing::AsProxies(Fakes({"a", "later"})));
    EXPECT_EQ(g->Now(), "later");
    g->ForceSet("");
    EXPECT_EQ(g->Now(), "a");
    auto j = g->MarshalJSON();
    EXPECT_TRUE(j);
    if (j) {
      auto v = boost::json::parse(*j).as_object();
      EXPECT_EQ(v["testUrl"].as_string(), "");  // equal to the default in force
      EXPECT_EQ(v["type"].as_string(), "Selector");
      EXPECT_FALSE(v.contains("fixed"));
    }
    o.disable_udp = true;
    auto g2 = *NewSelector(o, "", EmptyFb(), {sub}, env);
    EXPECT_FALSE(g2->SupportUDP());
  });
}

TEST(FallbackTest, Table) {
  struct Case {
    const char* what;
    std::vector<bool> alive;  // a, b, c
    std::string fixed;
    std::string want;
    std::string fixed_after;
  };
  const std::vector<Case> cases = {
      {"first alive", {false, true, true}, "", "b", ""},
      {"fixed and alive", {false, true, true}, "c", "c", "c"},
      {"fixed and dead is released", {false, true, false}, "c", "b", ""},
      {"fixed name no member bears stays", {false, true, true}, "z", "b", "z"},
      {"all dead: first", {false, false, false}, "", "a", ""},
  };
  for (const auto& c : cases) {
    auto ps = Fakes({"a", "b", "c"});
    for (size_t i = 0; i < 3; ++i) ps[i]->SetAlive(c.alive[i]);
    auto g = *NewFallback(Opt(), EmptyFb(), {Compatible("g", ps)}, SystemEnv());
    g->ForceSet(c.fixed);
    EXPECT_EQ(g->Now(), c.want) << c.what;
    EXPECT_EQ(g->Fixed(), c.fixed_after) << c.what;
  }
  RunCo([]() -> Task<void> {
    auto ps = Fakes({"a", "b"});
    ps[1]->SetAlive(false);
    auto g = *NewFallback(Opt(), EmptyFb(), {Compatible("g", ps)}, SystemEnv());
    std::string b = "b", zz = "zz";
    auto st = co_await g->Set(b);  // dead: tested before returning
    EXPECT_TRUE(st);
    EXPECT_EQ(ps[1]->tests.load(), 1);
    EXPECT_EQ(g->Fixed(), "b");
    auto st2 = co_await g->Set(zz);
    EXPECT_FALSE(st2);
    auto o = Opt();
    o.disable_udp = true;
    EXPECT_FALSE((*NewFallback(o, EmptyFb(), {Compatible("g", ps)}, SystemEnv()))->SupportUDP());
  });
}

TEST(URLTestGroupTest, ToleranceAndWindow) {
  struct Case {
    const char* what;
    uint16_t tolerance;
    std::string want;
  };
  // Members A (120 ms), B (100 ms), C dead; A is the current member.
  for (const auto& c : std::vector<Case>{{"within tolerance", 50, "A"}, {"beyond", 10, "B"}}) {
    auto clock = std::make_shared<clock::ManualClock>();
    GroupEnv env = SystemEnv(clock);
    auto ps = Fakes({"A", "B", "C"});
    ps[0]->SetAlive(true, 90);
    ps[1]->SetAlive(true, 100);
    ps[2]->SetAlive(false);
    auto g = *NewURLTest(Opt(), c.tolerance, EmptyFb(), {Compatible("g", ps)}, env);
    EXPECT_EQ(g->Now(), "A");
    ps[0]->SetAlive(true, 120);
    clock->Advance(std::chrono::seconds(5));
    EXPECT_EQ(g->Now(), "A") << c.what << ": within the 10 s window the choice is reused";
    clock->Advance(std::chrono::seconds(6));
    EXPECT_EQ(g->Now(), c.want) << c.what;
  }
  auto clock = std::make_shared<clock::ManualClock>();
  GroupEnv env = SystemEnv(clock);
  auto ps = Fakes({"A", "B", "C"});
  ps[0]->SetAlive(true, 50);
  ps[1]->SetAlive(true, 50);
  ps[2]->SetAlive(true, 300);
  auto g = *NewURLTest(Opt(), 0, EmptyFb(), {Compatible("g", ps)}, env);
  EXPECT_EQ(g->Now(), "A");  // equal delays: the earlier member
  RunCo([&]() -> Task<void> {
    std::string c = "C";
    auto st = co_await g->Set(c);  // a live fixed member wins even when slow; Set recomputes
    EXPECT_TRUE(st);
  });
  EXPECT_EQ(g->Now(), "C");
  ps[2]->SetAlive(false);
  g->ForceSet("C");
  EXPECT_EQ(g->Now(), "A");  // dead fixed: skipped, but kept
  EXPECT_EQ(g->Fixed(), "C");
  RunCo([&]() -> Task<void> {
    std::string zz = "zz";
    auto st = co_await g->Set(zz);
    EXPECT_FALSE(st);
  });
  for (auto& p : ps) p->SetAlive(false);
  g->ForceSet("");
  EXPECT_EQ(g->Now(), "A");  // all dead: the first
  EXPECT_FALSE(NewURLTest(Opt(), 0, nullptr, {Compatible("g", ps)}, env));
  RunCo([&]() -> Task<void> {
    auto bg = context::Background();
    std::string other = "http://other.invalid/";
    constant::StatusRanges none;
    auto r = co_await g->URLTest(bg, other, none);
    EXPECT_TRUE(r);
    for (const auto& u : ps[0]->TestedUrls()) EXPECT_EQ(u, "http://test.invalid/");
  });
}

// A manual clock whose wall time also steps by a microsecond at every reading, so that the
// retries of the sticky strategy (which mix the wall time into the hash) see different times.
class TickingClock final : public clock::Clock {
 public:
  clock::TimePoint Now() const override { return manual_.Now(); }
  clock::WallTime WallNow() const override {
    return manual_.WallNow() + std::chrono::microseconds(++ticks_);
  }
  clock::TimerPtr NewTimer(const asio::any_io_executor& ex) override {
    return manual_.NewTimer(ex);
  }
  void Advance(clock::Duration d) { manual_.Advance(d); }

 private:
  mutable clock::ManualClock manual_;
  mutable std::atomic<int64_t> ticks_{0};
};

// The consistent-hashing pick of `keys` over members with the given liveness, by the group.
// The seed the oracle comparison's group hashes with.
constexpr uint64_t kOracleSeed = 0x5eed5eed5eed5eedULL;

std::vector<int> GroupPicks(const std::vector<std::string>& keys, const std::vector<bool>& alive) {
  std::vector<FakeProxyPtr> ps;
  for (size_t i = 0; i < alive.size(); ++i) {
    ps.push_back(std::make_shared<FakeProxy>("p" + std::to_string(i)));
    ps.back()->SetAlive(alive[i]);
  }
  GroupEnv env = SystemEnv();
  env.load_balance_seed = kOracleSeed;
  auto g = *NewLoadBalance(Opt(), "consistent-hashing", EmptyFb(), {Compatible("g", ps)}, env);
  std::vector<int> out;
  for (const auto& k : keys) {
    constant::Metadata m;
    m.dst_ip = *netip::ParseAddr(k);
    auto p = g->Unwrap(m, true);
    out.push_back(std::stoi(p->Name().substr(1)));
  }
  return out;
}

TEST(LoadBalanceTest, ConsistentHashingMatchesIndependentModel) {
  const char* src = std::getenv("VELORA_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  std::string script =
      std::string(src) + "/core/Orvane/adapter/outboundgroup/testdata/lb_oracle.py";
  std::mt19937 rng(7);
  std::vector<std::string> keys;
  for (int i = 0; i < 200; ++i) {
    keys.push_back("10." + std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) + "." +
                   std::to_string(rng() % 256));
  }
  struct Shape {
    std::vector<bool> alive;
  };
  std::vector<Shape> shapes = {
      {{true}},
      {{true, true, true, true, true, true, true}},
      {{false, true, false, true, false, false, true, true}},
      {{false, false, false, false, false, false, false, false, false, false, false, true}},
      {{false, false, false}}};
  std::vector<bool> many(1000, true);
  for (size_t i = 0; i < many.size(); i += 3) many[i] = false;
  shapes.push_back({many});
  std::string input;
  std::vector<int> want_lines;
  std::vector<int> got;
  for (const auto& s : shapes) {
    auto picks = GroupPicks(keys, s.alive);
    got.insert(got.end(), picks.begin(), picks.end());
    std::string flags;
    for (bool a : s.alive) flags += a ? '1' : '0';
    for (const auto& k : keys) {
      input += std::to_string(LoadBalanceHash(kOracleSeed, k)) + " " + flags + "\n";
    }
  }
  // Per process: the suite also runs from another folder at the same time.
  std::string in_path =
      ::testing::TempDir() + "/lb_oracle_in_" + std::to_string(::getpid()) + ".txt";
  {
    FILE* f = std::fopen(in_path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(input.data(), 1, input.size(), f);
    std::fclose(f);
  }
  std::string cmd = "python3 " + script + " < " + in_path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::vector<int> want;
  char line[64];
  while (std::fgets(line, sizeof line, p)) want.push_back(std::atoi(line));
  ASSERT_EQ(pclose(p), 0);
  std::remove(in_path.c_str());
  EXPECT_EQ(got, want);
  // Jump hash known answers: every key lands in bucket 0 of 1, and the spread over 10 is wide.
  std::set<int32_t> seen;
  for (uint64_t k = 0; k < 1000; ++k) {
    EXPECT_EQ(JumpHash(k, 1), 0);
    seen.insert(JumpHash(k, 10));
  }
  EXPECT_EQ(seen.size(), 10u);
}

TEST(LoadBalanceTest, Keys) {
  constant::Metadata m;
  EXPECT_EQ(GetKey(nullptr), "");
  EXPECT_EQ(GetKey(&m), "");
  m.host = "a.example.co.uk";
  EXPECT_EQ(GetKey(&m), "example.co.uk");
  m.host = "www.b.example.com";
  EXPECT_EQ(GetKey(&m), "example.com");
  m.host = "192.0.2.7";
  EXPECT_EQ(GetKey(&m), "192.0.2.7");
  m.host = "";
  m.dst_ip = *netip::ParseAddr("198.51.100.1");
  EXPECT_EQ(GetKey(&m), "198.51.100.1");
  m.src_ip = *netip::ParseAddr("10.0.0.1");
  EXPECT_EQ(GetKeyWithSrcAndDst(&m), "10.0.0.1198.51.100.1");
  constant::Metadata none;
  EXPECT_EQ(GetKeyWithSrcAndDst(&none), GetKeyWithSrcAndDst(&none));
}

TEST(LoadBalanceTest, Strategies) {
  auto ps = Fakes({"A", "B", "C"});
  auto provider = Compatible("g", ps);
  // Same registrable domain, same member.
  auto ch = *NewLoadBalance(Opt(), "", EmptyFb(), {provider}, SystemEnv());
  constant::Metadata m1, m2;
  m1.host = "a.example.com";
  m2.host = "b.example.com";
  EXPECT_EQ(ch->Unwrap(m1, true)->Name(), ch->Unwrap(m2, true)->Name());

  auto rr = *NewLoadBalance(Opt(), "round-robin", EmptyFb(), {provider}, SystemEnv());
  std::vector<std::string> seq;
  for (int i = 0; i < 4; ++i) seq.push_back(rr->Unwrap(m1, true)->Name());
  EXPECT_EQ(seq, (std::vector<std::string>{"A", "B", "C", "A"}));
  EXPECT_EQ(rr->Unwrap(m1, false)->Name(), "B");  // untouched questions do not rotate
  EXPECT_EQ(rr->Unwrap(m1, false)->Name(), "B");
  auto rr2 = *NewLoadBalance(Opt(), "round-robin", EmptyFb(), {provider}, SystemEnv());
  ps[1]->SetAlive(false);
  seq.clear();
  for (int i = 0; i < 4; ++i) seq.push_back(rr2->Unwrap(m1, true)->Name());
  EXPECT_EQ(seq, (std::vector<std::string>{"A", "C", "A", "C"}));
  ps[1]->SetAlive(true);

  auto clock = std::make_shared<TickingClock>();
  GroupEnv env = SystemEnv(clock);
  auto ss = *NewLoadBalance(Opt(), "sticky-sessions", EmptyFb(), {provider}, env);
  constant::Metadata s;
  s.src_ip = *netip::ParseAddr("10.0.0.2");
  s.host = "x.example.org";
  std::string first = ss->Unwrap(s, true)->Name();
  for (int i = 0; i < 20; ++i) {
    clock->Advance(std::chrono::seconds(1));
    EXPECT_EQ(ss->Unwrap(s, true)->Name(), first);
  }
  // The member dies: a live one is picked and kept.
  for (auto& p : ps) {
    if (p->Name() == first) p->SetAlive(false);
  }
  std::string second = ss->Unwrap(s, true)->Name();
  EXPECT_NE(second, first);
  EXPECT_EQ(ss->Unwrap(s, true)->Name(), second);
  for (auto& p : ps) p->SetAlive(false);
  EXPECT_EQ(ss->Unwrap(s, true)->Name(), "A");  // none usable: the first, index 0 stored
  for (auto& p : ps) p->SetAlive(true);
  EXPECT_EQ(ss->Unwrap(s, true)->Name(), "A");
  // 600 s later the entry is gone and the pick starts afresh (time mixed in): over a few keys
  // at least one lands elsewhere than index 0.
  clock->Advance(std::chrono::seconds(601));
  bool moved = false;
  for (int i = 0; i < 16 && !moved; ++i) {
    clock->Advance(std::chrono::seconds(601));
    moved = ss->Unwrap(s, true)->Name() != "A";
  }
  EXPECT_TRUE(moved);

  auto bad = NewLoadBalance(Opt(), "Round-Robin", EmptyFb(), {provider}, SystemEnv());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unsupported strategy: Round-Robin");
  auto o = Opt();
  o.disable_udp = true;
  EXPECT_FALSE((*NewLoadBalance(o, "", EmptyFb(), {provider}, SystemEnv()))->SupportUDP());
  for (auto& p : ps) p->SetUDP(false);
  EXPECT_TRUE(ch->SupportUDP());
  EXPECT_EQ(ch->Now(), "");
  auto j = boost::json::parse(*ch->MarshalJSON()).as_object();
  EXPECT_FALSE(j.contains("now"));
}

// A proxy table with the built-ins, proxies p1..p3, an earlier group and a provider "sub".
struct ParserRig {
  ProxyTable proxies;
  ProviderTable providers;
  std::shared_ptr<FakeProvider> sub;
  std::vector<std::string> proxy_names = {"hk1", "hk2", "us1"};
  std::vector<std::string> provider_names = {"sub"};
  GroupParseEnv env;
  ParserRig() {
    proxies["COMPATIBLE"] = EmptyFb();
    proxies["DIRECT"] = std::make_shared<FakeProxy>("DIRECT", AdapterType::kDirect);
    for (const auto& n : proxy_names) proxies[n] = std::make_shared<FakeProxy>(n);
    auto earlier =
        *NewSelector(Opt("earlier"), "", EmptyFb(), {Compatible("earlier", Fakes({"hk1"}))}, SystemEnv());
    proxies["earlier"] = adapter::NewProxy(earlier, adapter::testing::TestProxyDeps());
    providers["earlier"] = earlier->Providers()[0];
    sub = std::make_shared<FakeProvider>("sub", provider::testing::AsProxies(Fakes({"s1"})));
    sub->url = "http://sub.invalid/";
    providers["sub"] = sub;
    env.group.default_test_url = [] { return std::string("http://default.invalid/"); };
    env.group.clock = clock::System();
    env.group.outbound = outbound::testing::TestEnvironment();
    env.provider.clock = clock::System();
  }
  Result<ProxyGroupPtr> Parse(std::string_view json) {
    auto v = boost::json::parse(json).as_object();
    return ParseProxyGroup(v, proxies, providers, proxy_names, provider_names, env);
  }
};

TEST(GroupParserTest, Errors) {
  struct Case {
    const char* json;
    const char* want;
  };
  const std::vector<Case> cases = {
      {R"({"name":"g"})", "format error"},
      {R"({"name":"","type":"select","proxies":["hk1"]})", "format error"},
      {R"({"name":"g","type":"select","proxies":["hk1"],"empty-fallback":"earlier"})",
       "g: empty fallback proxy 'earlier' not found"},
      {R"({"name":"g","type":"select","empty-fallback":"nope","proxies":["hk1"]})",
       "g: empty fallback proxy 'nope' not found"},
      {R"({"name":"g","type":"select"})", "g: `use` or `proxies` missing"},
      {R"({"name":"g","type":"select","use":["earlier"]})",
       "g: proxy group earlier can't contains in `use`"},
      {R"({"name":"g","type":"select","use":["none"]})", "g: 'none' not found"},
      {R"({"name":"g","type":"select","proxies":["none"]})", "g: 'none' not found"},
      {R"({"name":"sub","type":"select","proxies":["hk1"]})", "sub: duplicate provider name"},
      {R"({"name":"g","type":"relay","proxies":["hk1"]})",
       "unsupported type: The group [g] with relay type was removed, please using dialer-proxy "
       "instead"},
      {R"({"name":"g2","type":"Select","proxies":["hk1"]})", "unsupported type: Select"},
      // The base's compile error comes back unchanged; the parser's own is behind the name.
      {R"({"name":"g","type":"select","proxies":["hk1"],"filter":"("})", "^error parsing regexp"},
      {R"({"name":"g","type":"select","include-all-proxies":true,"filter":"("})",
       "^g: error parsing regexp"},
      {R"({"name":"g","type":"load-balance","proxies":["hk1"],"strategy":"x"})",
       "unsupported strategy: x"},
      {R"({"name":"g","type":"fallback","proxies":["hk1"],"expected-status":"200-x"})", "^g: "},
  };
  for (const auto& c : cases) {
    ParserRig rig;
    auto r = rig.Parse(c.json);
    ASSERT_FALSE(r) << c.json;
    // "^" marks a prefix: the rest is the pattern or range reader's own text.
    if (c.want[0] == '^') {
      EXPECT_EQ(r.error().Text().rfind(c.want + 1, 0), 0u) << r.error().Text();
    } else {
      EXPECT_EQ(r.error().Text(), c.want) << c.json;
    }
  }
}

TEST(GroupParserTest, Assembly) {
  {
    ParserRig rig;
    auto g = rig.Parse(
        R"({"name":"g","type":"fallback","proxies":["us1"],"include-all-proxies":true,
            "filter":"hk`1"})");
    ASSERT_TRUE(g) << g.error().Text();
    // Listed proxies first, then the configured ones in name order (a name two pieces match
    // once; one already listed is added again).
    EXPECT_EQ(Names((*g)->Proxies()), (std::vector<std::string>{"us1", "hk1", "hk2", "us1"}));
    auto own = std::dynamic_pointer_cast<provider::BaseProvider>(rig.providers.at("g"));
    ASSERT_TRUE(own);
    EXPECT_EQ(own->GetHealthCheck()->IntervalSeconds(), 300u);  // fallback: 0 becomes 300
    EXPECT_EQ(own->HealthCheckURL(), "http://default.invalid/");
  }
  {
    ParserRig rig;
    auto g = rig.Parse(R"({"name":"g","type":"select","proxies":["hk1"],"expected-status":"  "})");
    ASSERT_TRUE(g);
    auto own = std::dynamic_pointer_cast<provider::BaseProvider>(rig.providers.at("g"));
    EXPECT_EQ(own->GetHealthCheck()->IntervalSeconds(), 0u);  // select keeps 0
  }
  {
    ParserRig rig;
    auto g =
        rig.Parse(R"({"name":"g","type":"url-test","include-all-proxies":true,"filter":"^zz"})");
    ASSERT_TRUE(g) << g.error().Text();
    EXPECT_EQ(Names((*g)->Proxies()), std::vector<std::string>{"COMPATIBLE"});
  }
  {
    ParserRig rig;
    auto g = rig.Parse(R"({"name":"g","type":"url-test","use":["sub"]})");
    ASSERT_TRUE(g);
    auto j = boost::json::parse(*(*g)->MarshalJSON()).as_object();
    EXPECT_EQ(j["testUrl"].as_string(), "http://sub.invalid/");  // the provider's URL
    EXPECT_EQ(j["expectedStatus"].as_string(), "*");
    EXPECT_TRUE(rig.sub->registered.empty());
  }
  {
    ParserRig rig;
    auto g = rig.Parse(
        R"({"name":"g","type":"load-balance","include-all":true,"url":"http://g.invalid/",
            "interval":60,"filter":"s","routing-mark":3})");
    ASSERT_TRUE(g);
    EXPECT_EQ(rig.sub->registered, std::vector<std::string>{"http://g.invalid/|s|60"});
    EXPECT_EQ(Names((*g)->Proxies()), (std::vector<std::string>{"us1", "s1"}));
  }
}

}  // namespace
}  // namespace orvane::adapter::outboundgroup
