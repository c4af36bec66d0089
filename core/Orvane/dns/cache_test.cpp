#include "dns/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"

namespace orvane::dns {
namespace {

using std::chrono::seconds;

// Manual time for the cache: moves only when a test says so.
struct ManualNow {
  WallTime now = WallTime(seconds(1'800'000'000));
  NowFunc Func() {
    return [this] { return now; };
  }
};

RR Rec(uint16_t type, uint32_t ttl, std::string name = "a.example.") {
  switch (type) {
    case kTypeA:
      return {name, type, kClassINET, ttl, A{netip::MustParseAddr("192.0.2.1")}};
    case kTypeTXT:
      return {name, type, kClassINET, ttl, TXT{{"t"}}};
    case kTypeOPT:
      return {".", type, 1232, ttl, OPT{}};
    default:
      return {name, type, kClassINET, ttl, RawRdata{{1, 2}}};
  }
}

Msg Answer(std::vector<RR> an, std::vector<RR> ns = {}, std::vector<RR> ar = {},
           uint8_t rcode = kRcodeSuccess) {
  Msg m;
  m.header.response = true;
  m.header.rcode = rcode;
  m.questions = {{"a.example.", kTypeA, kClassINET}};
  m.answers = std::move(an);
  m.authority = std::move(ns);
  m.additional = std::move(ar);
  return m;
}

std::vector<uint32_t> Ttls(const std::vector<RR>& rrs) {
  std::vector<uint32_t> out;
  for (const auto& rr : rrs) out.push_back(rr.ttl);
  return out;
}

const Question kQ{"a.example.", kTypeA, kClassINET};

// Storing and reading back on manual time: how long an answer lives and the TTLs it is served
// with at each age.
TEST(DnsCache, TtlRules) {
  struct Read {
    int at;  // seconds after storing
    bool stale;
    std::vector<uint32_t> an, ns, ar;
  };
  struct Case {
    const char* what;
    Msg answer;
    std::vector<Read> reads;  // empty: nothing is stored
  } cases[] = {
      {"smallest TTL is the lifetime; every section counts down on its own",
       Answer({Rec(kTypeA, 300), Rec(kTypeA, 60)}, {Rec(kTypeSOA, 600)},
              {Rec(kTypeA, 120), Rec(kTypeOPT, 0)}),
       {{0, false, {300, 60}, {60}, {60}},
        {20, false, {280, 40}, {40}, {40}},
        {59, false, {241, 1}, {1}, {1}},
        {60, false, {240, 1}, {1}, {1}},
        {61, true, {1, 1}, {1}, {1}}}},
      {"the OPT record's TTL does not count and the OPT record is not served",
       Answer({Rec(kTypeA, 30)}, {}, {Rec(kTypeOPT, 0)}),
       {{10, false, {20}, {}, {}}}},
      {"SERVFAIL lives 5 s whatever its records say",
       Answer({Rec(kTypeA, 300)}, {}, {}, kRcodeServerFailure),
       {{5, false, {1}, {}, {}}, {6, true, {1}, {}, {}}}},
      {"SERVFAIL without records",
       Answer({}, {}, {}, kRcodeServerFailure),
       {{0, false, {}, {}, {}}, {6, true, {}, {}, {}}}},
      {"smallest TTL 0 is not stored", Answer({Rec(kTypeA, 300), Rec(kTypeA, 0)}), {}},
      {"NOERROR without records is not stored", Answer({}), {}},
      {"NXDOMAIN with a SOA lives by the SOA's TTL",
       Answer({}, {Rec(kTypeSOA, 15)}, {}, 3),
       {{14, false, {}, {1}, {}}, {16, true, {}, {1}, {}}}},
  };
  for (auto& c : cases) {
    ManualNow clock;
    auto cache = NewCache("", 0, clock.Func());
    WallTime stored_at = clock.now;
    PutMsgToCache(*cache, kQ, c.answer);
    if (c.reads.empty()) {
      EXPECT_FALSE(GetMsgFromCache(*cache, kQ)) << c.what;
      continue;
    }
    for (const auto& r : c.reads) {
      clock.now = stored_at + seconds(r.at);
      auto hit = ServeFromCache(*cache, kQ);
      ASSERT_TRUE(hit) << c.what << " at " << r.at;
      EXPECT_EQ(hit->stale, r.stale) << c.what << " at " << r.at;
      EXPECT_EQ(Ttls(hit->msg.answers), r.an) << c.what << " at " << r.at;
      EXPECT_EQ(Ttls(hit->msg.authority), r.ns) << c.what << " at " << r.at;
      EXPECT_EQ(Ttls(hit->msg.additional), r.ar) << c.what << " at " << r.at;
      EXPECT_EQ(hit->msg.Opt(), nullptr) << c.what;
      EXPECT_EQ(hit->msg.header.rcode, c.answer.header.rcode) << c.what;
    }
  }
}

TEST(DnsCache, ExpiryIsWholeSecondsAndStaleTtlIsOne) {
  ManualNow clock;
  clock.now += std::chrono::milliseconds(700);
  auto cache = NewCache("lru", 16, clock.Func());
  PutMsgToCache(*cache, kQ, Answer({Rec(kTypeA, 10), Rec(kTypeA, 50)}));
  auto hit = GetMsgFromCache(*cache, kQ);
  ASSERT_TRUE(hit);
  // 1'800'000'000.7 + 10 s, kept in whole seconds.
  EXPECT_EQ(hit->expires, WallTime(seconds(1'800'000'010)));
  clock.now = WallTime(seconds(1'800'000'003)) + std::chrono::milliseconds(400);
  auto served = ServeFromCache(*cache, kQ);
  ASSERT_TRUE(served);
  EXPECT_EQ(Ttls(served->msg.answers), (std::vector<uint32_t>{6, 46}));  // 6.6 s left: 6
  clock.now = WallTime(seconds(1'800'000'011));
  served = ServeFromCache(*cache, kQ);
  ASSERT_TRUE(served);
  EXPECT_TRUE(served->stale);
  EXPECT_EQ(Ttls(served->msg.answers), (std::vector<uint32_t>{1, 1}));
}

TEST(DnsCache, WhatIsNeverStoredAndWhatIsKeptApart) {
  ManualNow clock;
  auto cache = NewCache("", 0, clock.Func());
  Question acme{"_acme-challenge.a.example.", kTypeTXT, kClassINET};
  auto sub = log::Subscribe();
  PutMsgToCache(*cache, acme, Answer({Rec(kTypeTXT, 300, acme.name)}));
  auto event = sub->ReceiveFor(std::chrono::seconds(5));
  log::UnSubscribe(sub);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->level, log::LogLevel::kDebug);
  EXPECT_EQ(event->payload,
            "[DNS] dns cache ignored because of acme challenge for: _acme-challenge.a.example.");
  EXPECT_FALSE(GetMsgFromCache(*cache, acme));
  Question acme_a{"_acme-challenge.a.example.", kTypeA, kClassINET};
  PutMsgToCache(*cache, acme_a, Answer({Rec(kTypeA, 300, acme.name)}));
  EXPECT_TRUE(GetMsgFromCache(*cache, acme_a));
  Question other_txt{"x._acme-challenge.a.example.", kTypeTXT, kClassINET};
  PutMsgToCache(*cache, other_txt, Answer({Rec(kTypeTXT, 300)}));
  EXPECT_TRUE(GetMsgFromCache(*cache, other_txt));

  // Letter case, a missing trailing dot, the class and the type each make another entry.
  PutMsgToCache(*cache, kQ, Answer({Rec(kTypeA, 300)}));
  for (Question q :
       {Question{"A.example.", kTypeA, kClassINET}, Question{"a.example", kTypeA, kClassINET},
        Question{"a.example.", kTypeAAAA, kClassINET},
        Question{"a.example.", kTypeA, kClassCHAOS}}) {
    EXPECT_FALSE(GetMsgFromCache(*cache, q)) << q.String();
  }
  EXPECT_TRUE(GetMsgFromCache(*cache, kQ));
  cache->Clear();
  EXPECT_FALSE(GetMsgFromCache(*cache, kQ));
}

TEST(DnsCache, HoldersNeverShareAMessageWithTheCache) {
  ManualNow clock;
  auto cache = NewCache("", 0, clock.Func());
  Msg answer = Answer({Rec(kTypeA, 300)}, {}, {Rec(kTypeOPT, 0)});
  PutMsgToCache(*cache, kQ, answer);
  answer.answers[0].ttl = 7;
  ASSERT_NE(answer.Opt(), nullptr);  // the caller's answer keeps its OPT record
  auto first = ServeFromCache(*cache, kQ);
  ASSERT_TRUE(first);
  first->msg.answers[0].ttl = 9;
  first->msg.answers.clear();
  auto second = ServeFromCache(*cache, kQ);
  ASSERT_TRUE(second);
  EXPECT_EQ(Ttls(second->msg.answers), std::vector<uint32_t>{300});
}

// Which kind each algorithm text gives, told apart by a scan: a read, then two new keys. LRU
// drops the entry read longest ago; ARC keeps an entry read twice and drops the newer one-timer.
TEST(DnsCache, KindsAndSizes) {
  struct Case {
    std::string algorithm;
    bool arc;
  } cases[] = {{"", false}, {"lru", false}, {"ARC", false}, {"other", false}, {"arc", true}};
  for (const auto& c : cases) {
    ManualNow clock;
    auto cache = NewCache(c.algorithm, 2, clock.Func());
    Question a{"a.", kTypeA, kClassINET}, b{"b.", kTypeA, kClassINET}, d{"d.", kTypeA, kClassINET};
    PutMsgToCache(*cache, a, Answer({Rec(kTypeA, 60)}));
    EXPECT_TRUE(GetMsgFromCache(*cache, a));
    PutMsgToCache(*cache, b, Answer({Rec(kTypeA, 60)}));
    PutMsgToCache(*cache, d, Answer({Rec(kTypeA, 60)}));
    EXPECT_EQ(GetMsgFromCache(*cache, a).has_value(), c.arc) << c.algorithm;
    EXPECT_EQ(GetMsgFromCache(*cache, b).has_value(), !c.arc) << c.algorithm;
    EXPECT_TRUE(GetMsgFromCache(*cache, d)) << c.algorithm;
  }

  // LRU with room for two: a write or a read makes an entry the most recent.
  ManualNow clock;
  auto lru = NewCache("lru", 2, clock.Func());
  Question a{"a.", kTypeA, kClassINET}, b{"b.", kTypeA, kClassINET}, d{"d.", kTypeA, kClassINET};
  PutMsgToCache(*lru, a, Answer({Rec(kTypeA, 60)}));
  PutMsgToCache(*lru, b, Answer({Rec(kTypeA, 60)}));
  PutMsgToCache(*lru, a, Answer({Rec(kTypeA, 90)}));
  PutMsgToCache(*lru, d, Answer({Rec(kTypeA, 60)}));
  EXPECT_FALSE(GetMsgFromCache(*lru, b));
  EXPECT_TRUE(GetMsgFromCache(*lru, a));
  EXPECT_TRUE(GetMsgFromCache(*lru, d));

  // Repeated reads count as reads of the order too, however they are served: after a, b, a the
  // entry to drop is b.
  auto again = NewCache("lru", 2, clock.Func());
  PutMsgToCache(*again, a, Answer({Rec(kTypeA, 60)}));
  PutMsgToCache(*again, b, Answer({Rec(kTypeA, 60)}));
  for (const Question* q : {&a, &b, &a, &b, &a}) EXPECT_TRUE(GetMsgFromCache(*again, *q));
  PutMsgToCache(*again, d, Answer({Rec(kTypeA, 60)}));
  EXPECT_FALSE(GetMsgFromCache(*again, b));
  EXPECT_TRUE(GetMsgFromCache(*again, a));
  EXPECT_TRUE(GetMsgFromCache(*again, d));
  // A stored answer replaces the one read before.
  PutMsgToCache(*again, a, Answer({Rec(kTypeA, 60), Rec(kTypeA, 61)}));
  EXPECT_EQ(GetMsgFromCache(*again, a)->msg.answers.size(), 2u);
  again->Clear();
  EXPECT_FALSE(GetMsgFromCache(*again, a));

  // Size 0 means 4096 entries; a negative size leaves the LRU kind unbounded.
  for (int64_t size : {int64_t{0}, int64_t{-1}}) {
    auto cache = NewCache("", size, clock.Func());
    for (int i = 0; i <= 4096; ++i)
      PutMsgToCache(*cache, {"n" + std::to_string(i) + ".", kTypeA, kClassINET},
                    Answer({Rec(kTypeA, 60)}));
    EXPECT_EQ(GetMsgFromCache(*cache, {"n0.", kTypeA, kClassINET}).has_value(), size < 0);
    EXPECT_TRUE(GetMsgFromCache(*cache, {"n1.", kTypeA, kClassINET}));
  }
}

// Resolver tasks store and read one cache at once: every reader gets a whole private message
// whose TTLs never exceed what was stored, with both kinds.
// A read without a copy gives what a copying read gives, through stores, replacements and
// clears, and counts as a read of the LRU order.
TEST(DnsCache, ReadsWithoutACopyMatchCopyingReads) {
  for (const std::string algorithm : {"lru", "arc"}) {
    ManualNow clock;
    auto cache = NewCache(algorithm, 8, clock.Func());
    Question a{"a.", kTypeA, kClassINET}, b{"b.", kTypeA, kClassINET};
    const std::string ka = CacheKey(a), kb = CacheKey(b);
    auto same = [&](const std::string& key, bool want, const std::string& step) {
      const CachedMsg* ref = cache->GetWithExpireRef(key);
      const bool found = ref != nullptr;
      const auto msg = found ? ref->msg : nullptr;
      const auto expires = found ? ref->expires : WallTime{};
      const CachedMsg copy = cache->GetWithExpire(key);
      EXPECT_EQ(found, want) << algorithm << ": " << step;
      EXPECT_EQ(found, copy.found) << algorithm << ": " << step;
      if (found && copy.found) {
        EXPECT_EQ(msg, copy.msg) << algorithm << ": " << step;
        EXPECT_EQ(expires, copy.expires) << algorithm << ": " << step;
      }
    };
    same(ka, false, "empty");
    PutMsgToCache(*cache, a, Answer({Rec(kTypeA, 60)}));
    same(ka, true, "stored");
    same(ka, true, "read again");
    ASSERT_TRUE(cache->GetWithExpireRef(ka)) << algorithm;
    const auto first = cache->GetWithExpireRef(ka)->msg;
    clock.now += seconds(5);
    PutMsgToCache(*cache, a, Answer({Rec(kTypeA, 90)}));
    ASSERT_TRUE(cache->GetWithExpireRef(ka)) << algorithm;
    EXPECT_NE(cache->GetWithExpireRef(ka)->msg, first) << algorithm << ": replaced";
    same(ka, true, "replaced");
    same(kb, false, "other name");
    cache->Clear();
    same(ka, false, "cleared");
  }

  // LRU with room for two: a, b, then reads a, b, a without a copy; the next store drops b.
  ManualNow clock;
  auto lru = NewCache("lru", 2, clock.Func());
  Question a{"a.", kTypeA, kClassINET}, b{"b.", kTypeA, kClassINET}, d{"d.", kTypeA, kClassINET};
  PutMsgToCache(*lru, a, Answer({Rec(kTypeA, 60)}));
  PutMsgToCache(*lru, b, Answer({Rec(kTypeA, 60)}));
  for (const Question* q : {&a, &b, &a}) EXPECT_TRUE(lru->GetWithExpireRef(CacheKey(*q)));
  PutMsgToCache(*lru, d, Answer({Rec(kTypeA, 60)}));
  EXPECT_FALSE(lru->GetWithExpireRef(CacheKey(b)));
  EXPECT_TRUE(lru->GetWithExpireRef(CacheKey(a)));
  EXPECT_TRUE(lru->GetWithExpireRef(CacheKey(d)));
}

TEST(DnsCache, ConcurrentStoresAndReads) {
  for (std::string algorithm : {"lru", "arc"}) {
    std::atomic<int64_t> now_s{1'800'000'000};
    auto cache = NewCache(algorithm, 8, [&] { return WallTime(seconds(now_s.load())); });
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 2000; ++i) {
          Question q{"h" + std::to_string(i % 12) + ".", kTypeA, kClassINET};
          if ((i + t) % 3 == 0) {
            PutMsgToCache(*cache, q, Answer({Rec(kTypeA, 300), Rec(kTypeA, 60)}));
            if (t == 0) now_s.fetch_add(1);
          } else if (auto hit = ServeFromCache(*cache, q)) {
            hit->msg.answers.clear();  // a reader's own copy
            if (hit->msg.questions.size() != 1) bad.fetch_add(1);
          }
          if (auto hit = GetMsgFromCache(*cache, q)) {
            if (hit->msg.answers.size() != 2 || hit->msg.answers[0].ttl != 300 ||
                hit->msg.answers[1].ttl != 60)
              bad.fetch_add(1);
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0) << algorithm;
  }
}

}  // namespace
}  // namespace orvane::dns
