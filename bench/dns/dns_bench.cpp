// DNS messages and the answer cache: decoding and encoding typical answers, and a cache hit as a
// resolver serves it (lookup, private copy, TTL count-down). References in the same run: copying
// the decoded message (the floor for building the same object graph) and a mutex-guarded hash map
// lookup that copies the message out.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "dns/cache.h"
#include "dns/msg/msg.h"
#include "dns/msgutil.h"

namespace {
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

using namespace orvane;
using namespace orvane::dns;

// www.example.com A: a CNAME, two A records and an OPT record with client subnet.
Msg TypicalAnswer() {
  Msg m;
  m.header = {
      .id = 0x4d2, .response = true, .recursion_desired = true, .recursion_available = true};
  m.questions = {{"www.example.com.", kTypeA, kClassINET}};
  m.answers = {
      {"www.example.com.", kTypeCNAME, kClassINET, 300, CNAME{"edge.example.net."}},
      {"edge.example.net.", kTypeA, kClassINET, 60, A{netip::MustParseAddr("192.0.2.10")}},
      {"edge.example.net.", kTypeA, kClassINET, 60, A{netip::MustParseAddr("192.0.2.11")}},
  };
  m.additional = {{".", kTypeOPT, 1232, 0,
                   OPT{{*ClientSubnetOption({1, 24, 0, netip::MustParseAddr("198.51.100.0")})}}}};
  return m;
}

// www.example.com HTTPS: alpn, hints and an ECH list of 70 bytes.
Msg HttpsAnswer() {
  Msg m;
  m.header = {
      .id = 0x4d3, .response = true, .recursion_desired = true, .recursion_available = true};
  m.questions = {{"www.example.com.", kTypeHTTPS, kClassINET}};
  SVCB s{1,
         ".",
         {SvcAlpnParam({"h2", "h3"}),
          {kSvcIpv4Hint, {192, 0, 2, 10, 192, 0, 2, 11}},
          {kSvcEch, Bytes(70, 0x5a)},
          {kSvcIpv6Hint, Bytes(16, 0x20)}}};
  m.answers = {{"www.example.com.", kTypeHTTPS, kClassINET, 300, s}};
  return m;
}

void Report(benchmark::State& state, uint64_t allocs_before, size_t bytes_per_iter) {
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - allocs_before) /
                         static_cast<double>(state.iterations()));
  if (bytes_per_iter)
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes_per_iter));
}

void BM_Decode(benchmark::State& state, Msg (*make)()) {
  Bytes wire = *Pack(make());
  uint64_t a0 = g_allocs.load();
  for (auto _ : state) {
    auto m = Unpack(wire);
    benchmark::DoNotOptimize(m);
  }
  Report(state, a0, wire.size());
}
BENCHMARK_CAPTURE(BM_Decode, typical_a, TypicalAnswer);
BENCHMARK_CAPTURE(BM_Decode, https, HttpsAnswer);

void BM_Encode(benchmark::State& state, Msg (*make)()) {
  Msg m = make();
  Bytes out;
  out.reserve(512);
  uint64_t a0 = g_allocs.load();
  for (auto _ : state) {
    out.clear();
    auto s = AppendPack(m, out);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(out.data());
  }
  Report(state, a0, out.size());
}
BENCHMARK_CAPTURE(BM_Encode, typical_a, TypicalAnswer);
BENCHMARK_CAPTURE(BM_Encode, https, HttpsAnswer);

// Reference: copying the decoded message, the cost of building its strings and vectors at all.
void BM_CopyMsgReference(benchmark::State& state, Msg (*make)()) {
  Msg m = make();
  uint64_t a0 = g_allocs.load();
  for (auto _ : state) {
    Msg copy = m;
    benchmark::DoNotOptimize(copy);
  }
  Report(state, a0, 0);
}
BENCHMARK_CAPTURE(BM_CopyMsgReference, typical_a, TypicalAnswer);

// A fresh hit among 4096 entries, served with counted-down TTLs.
void BM_CacheHit(benchmark::State& state) {
  WallTime now = SystemNow();
  auto cache = NewCache("", 0, [&now] { return now; });
  Msg answer = TypicalAnswer();
  for (int i = 0; i < 4095; ++i) {
    answer.questions[0].name = "host" + std::to_string(i) + ".example.com.";
    PutMsgToCache(*cache, answer.questions[0], answer);
  }
  Question q{"www.example.com.", kTypeA, kClassINET};
  PutMsgToCache(*cache, q, TypicalAnswer());
  now += std::chrono::seconds(20);
  uint64_t a0 = g_allocs.load();
  for (auto _ : state) {
    auto hit = ServeFromCache(*cache, q);
    benchmark::DoNotOptimize(hit);
  }
  Report(state, a0, 0);
}
BENCHMARK(BM_CacheHit);

// Reference: the same lookup in a mutex-guarded hash map that copies the message out.
void BM_MapCopyReference(benchmark::State& state) {
  std::mutex mu;
  std::unordered_map<std::string, Msg> map;
  Msg answer = TypicalAnswer();
  for (int i = 0; i < 4095; ++i) map["host" + std::to_string(i) + ". IN A"] = answer;
  map["www.example.com. IN A"] = answer;
  Question q{"www.example.com.", kTypeA, kClassINET};
  uint64_t a0 = g_allocs.load();
  for (auto _ : state) {
    std::string key = q.String();
    std::lock_guard lk(mu);
    Msg copy = map.at(key);
    benchmark::DoNotOptimize(copy);
  }
  Report(state, a0, 0);
}
BENCHMARK(BM_MapCopyReference);

}  // namespace

BENCHMARK_MAIN();
