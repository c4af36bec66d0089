// Routing data benchmarks: succinct domain set lookups over 500,000 patterns, IP range set lookups
// over 100,000 ranges, and a walk through 10,000 rules.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <new>
#include <random>

#include "component/cidr/ipcidr_set.h"
#include "component/trie/domain.h"
#include "rules/parser.h"

namespace {

using namespace orvane;

// Counts allocations so that a benchmark can report that its loop allocates nothing.
std::atomic<uint64_t> g_allocs{0};

}  // namespace

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

std::string Label(std::mt19937& rng, int min_len, int max_len) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789-";
  int n = min_len + static_cast<int>(rng() % static_cast<unsigned>(max_len - min_len + 1));
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(kChars[rng() % 36]);
  return s;
}

const std::vector<std::string>& Tlds() {
  static const std::vector<std::string> t = {"com", "net", "org", "cn", "io", "de", "jp", "info"};
  return t;
}

struct DomainFixture {
  std::shared_ptr<component::trie::DomainSet> set;
  std::vector<std::string> hits, misses;
  DomainFixture() {
    std::mt19937 rng(1);
    component::trie::DomainTrie<component::trie::Empty> trie;
    std::vector<std::string> names;
    for (int i = 0; i < 500000; ++i) {
      std::string name = Label(rng, 4, 12) + "." + Tlds()[rng() % Tlds().size()];
      if (rng() % 3 == 0) name = Label(rng, 2, 6) + "." + name;
      std::string pattern = name;
      switch (rng() % 10) {
        case 0:
          pattern = "+." + name;
          break;
        case 1:
          pattern = "*." + name;
          break;
        default:
          break;
      }
      (void)trie.Insert(pattern, {});
      names.push_back(name);
    }
    set = trie.NewDomainSet();
    for (int i = 0; i < 4096; ++i) {
      hits.push_back(names[rng() % names.size()]);
      misses.push_back("www." + Label(rng, 5, 12) + ".example." + Tlds()[rng() % Tlds().size()]);
    }
  }
};

const DomainFixture& Domains() {
  static DomainFixture f;
  return f;
}

// mask chooses how many distinct names are cycled: 4095 spreads lookups over the whole set (most
// of each walk misses the processor caches), 15 keeps the touched part of the set cached.
void BM_DomainSetHas(benchmark::State& state, bool hit, size_t mask) {
  const auto& f = Domains();
  const auto& names = hit ? f.hits : f.misses;
  size_t i = 0, found = 0;
  uint64_t allocs_before = g_allocs.load();
  for (auto _ : state) {
    found += f.set->Has(names[i++ & mask]);
  }
  state.counters["allocs_per_op"] = benchmark::Counter(
      static_cast<double>(g_allocs.load() - allocs_before), benchmark::Counter::kAvgIterations);
  state.counters["found"] = static_cast<double>(found);
}
BENCHMARK_CAPTURE(BM_DomainSetHas, hit_spread, true, 4095);
BENCHMARK_CAPTURE(BM_DomainSetHas, miss_spread, false, 4095);
BENCHMARK_CAPTURE(BM_DomainSetHas, hit_cached, true, 15);
BENCHMARK_CAPTURE(BM_DomainSetHas, miss_cached, false, 15);

struct CidrFixture {
  component::cidr::IpCidrSet set;
  std::vector<netip::Addr> queries;
  CidrFixture() {
    std::mt19937 rng(2);
    for (int i = 0; i < 100000; ++i) {
      if (i % 4 == 0) {
        std::array<uint8_t, 16> b{0x20, 0x01, static_cast<uint8_t>(rng()),
                                  static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())};
        (void)set.AddIpCidr(
            netip::PrefixFrom(netip::AddrFrom16(b), 40 + static_cast<int>(rng() % 24)));
      } else {
        uint32_t v = static_cast<uint32_t>(rng());
        std::array<uint8_t, 4> b{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                                 static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
        (void)set.AddIpCidr(
            netip::PrefixFrom(netip::AddrFrom4(b), 16 + static_cast<int>(rng() % 17)));
      }
    }
    (void)set.Merge();
    for (int i = 0; i < 4096; ++i) {
      uint32_t v = static_cast<uint32_t>(rng());
      queries.push_back(
          netip::AddrFrom4({static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}));
    }
  }
};

void BM_IpCidrSetContains(benchmark::State& state) {
  static CidrFixture f;
  size_t i = 0, found = 0;
  for (auto _ : state) found += f.set.IsContain(f.queries[i++ & 4095]);
  state.counters["ranges"] = static_cast<double>(f.set.Ranges().size());
  state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_IpCidrSetContains);

// 10,000 rules of mixed kinds, none of which matches the connection, then MATCH: the walk the
// tunnel makes for a connection that falls through to the final rule.
void BM_RuleWalk10000(benchmark::State& state) {
  static std::vector<constant::RulePtr> rules = [] {
    std::mt19937 rng(3);
    std::vector<constant::RulePtr> out;
    for (int i = 0; i < 9999; ++i) {
      std::string line;
      switch (i % 5) {
        case 0:
          line = "DOMAIN-SUFFIX," + Label(rng, 5, 10) + ".com,p";
          break;
        case 1:
          line = "DOMAIN," + Label(rng, 5, 10) + ".net,p";
          break;
        case 2:
          line = "DOMAIN-KEYWORD," + Label(rng, 6, 9) + ",p";
          break;
        case 3:
          line = "IP-CIDR,172." + std::to_string(16 + rng() % 16) + ".0.0/16,p,no-resolve";
          break;
        default:
          line = "DST-PORT," + std::to_string(1000 + rng() % 5000) + ",p";
          break;
      }
      auto p = rules::common::ParseRulePayload(line, true);
      out.push_back(*rules::ParseRule(p.type, p.payload, p.target, p.params, nullptr));
    }
    out.push_back(*rules::ParseRule("MATCH", "", "final", {}, nullptr));
    return out;
  }();
  constant::Metadata m;
  m.host = "www.velora-example.org";
  m.dst_ip = netip::MustParseAddr("203.0.113.9");
  m.dst_port = 443;
  constant::RuleMatchHelper h{true, true, nullptr};
  for (auto _ : state) {
    for (const auto& r : rules) {
      auto res = r->Match(m, h);
      if (res.matched) {
        benchmark::DoNotOptimize(res);
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rules.size()));
}
BENCHMARK(BM_RuleWalk10000);

}  // namespace

BENCHMARK_MAIN();
