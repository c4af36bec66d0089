// Concurrent map Load/Store against a shared_mutex-guarded unordered_map, and LRU contention.
#include <benchmark/benchmark.h>

#include <random>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/lru/lru.h"
#include "common/rcumap/map.h"

namespace {

// Times random loads and stores on the concurrent map and on a locked unordered_map, and a get/set
// mix on the LRU cache, with 1, 8 and 32 threads. Each container is filled on first use, before
// the timed loop, and then shared by all threads and later benchmarks. Stores hit only keys
// already present, so neither map grows.
constexpr int kKeys = 100000;

const std::vector<std::string>& Keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    // The largest product, 99,999 * 7919 = 791,892,081, still fits an int, and distinct i give
    // distinct keys.
    for (int i = 0; i < kKeys; ++i) k.push_back("conn-" + std::to_string(i * 7919));
    return k;
  }();
  return keys;
}

orvane::rcumap::Map<std::string, int64_t>& XMap() {
  // Initialisation of a local static runs once while other threads wait, so the fill needs no
  // further locking. The map is never deleted, so no destructor runs at exit.
  static auto* m = [] {
    auto* m = new orvane::rcumap::Map<std::string, int64_t>();
    for (int i = 0; i < kKeys; ++i) m->Store(Keys()[i], i);
    return m;
  }();
  return *m;
}

// Once filled, m is touched only under mu: shared for lookups, exclusive for stores.
struct LockedMap {
  std::shared_mutex mu;
  std::unordered_map<std::string, int64_t> m;
};
LockedMap& RefMap() {
  static auto* m = [] {
    auto* m = new LockedMap();
    for (int i = 0; i < kKeys; ++i) m->m[Keys()[i]] = i;
    return m;
  }();
  return *m;
}

void BM_MapLoad(benchmark::State& st) {
  auto& m = XMap();
  const auto& keys = Keys();
  // Seeded by thread index as in BM_RefLoad, so both maps see the same key sequence per thread.
  std::mt19937 rng(st.thread_index());
  int64_t sum = 0;
  for (auto _ : st) {
    sum += m.Load(keys[rng() % kKeys]).first;
  }
  // Using the sum keeps the compiler from dropping the loads.
  benchmark::DoNotOptimize(sum);
}

void BM_RefLoad(benchmark::State& st) {
  auto& m = RefMap();
  const auto& keys = Keys();
  std::mt19937 rng(st.thread_index());
  int64_t sum = 0;
  for (auto _ : st) {
    // Held to the end of the iteration, so it also covers reading it->second.
    std::shared_lock lk(m.mu);
    auto it = m.m.find(keys[rng() % kKeys]);
    if (it != m.m.end()) sum += it->second;
  }
  benchmark::DoNotOptimize(sum);
}

void BM_MapStore(benchmark::State& st) {
  auto& m = XMap();
  const auto& keys = Keys();
  std::mt19937 rng(st.thread_index() + 100);
  int64_t i = 0;
  for (auto _ : st) m.Store(keys[rng() % kKeys], ++i);
}

void BM_RefStore(benchmark::State& st) {
  auto& m = RefMap();
  const auto& keys = Keys();
  std::mt19937 rng(st.thread_index() + 100);
  int64_t i = 0;
  for (auto _ : st) {
    std::unique_lock lk(m.mu);
    m.m[keys[rng() % kKeys]] = ++i;
  }
}

using Lru = orvane::lru::LruCache<std::string, int64_t>;
Lru& Cache() {
  static auto* c = [] {
    auto* c = new Lru({Lru::WithSize(4096), Lru::WithAge(600)});
    for (int i = 0; i < 4096; ++i) c->Set(Keys()[i], i);
    return c;
  }();
  return *c;
}

// 90% Get, 10% Set over 8,192 keys on a 4,096-entry cache (so about half the reads miss).
void BM_LruGetSet(benchmark::State& st) {
  auto& c = Cache();
  const auto& keys = Keys();
  std::mt19937 rng(st.thread_index() + 7);
  int64_t sum = 0;
  for (auto _ : st) {
    uint32_t r = rng();
    const auto& k = keys[r % 8192];
    if (r % 10 == 0) {
      c.Set(k, r);
    } else {
      sum += c.Get(k).first;
    }
  }
  benchmark::DoNotOptimize(sum);
}

// Real time, because a thread blocked on a lock uses little CPU and its wait would otherwise
// hardly show.
BENCHMARK(BM_MapLoad)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();
BENCHMARK(BM_RefLoad)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();
BENCHMARK(BM_MapStore)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();
BENCHMARK(BM_RefStore)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();
BENCHMARK(BM_LruGetSet)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
