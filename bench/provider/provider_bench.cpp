// A provider load of 10,000 proxies (a YAML body and a share-link body) through the content
// parser, with the YAML reading and the share-link conversion alone as references; the peak
// memory of one load, measured in a child process against a child that only holds the body; and
// the member choice of each group kind per dial over 1,000 members, against a bare scan of the
// same list.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include "adapter/outbound/builtin.h"
#include "adapter/outboundgroup/kinds.h"
#include "adapter/provider/content.h"
#include "common/convert/convert.h"
#include "common/convert/shadowsocks_methods_fake.h"
#include "common/yamljson/yamljson.h"
#include "adapter/adapter_testing.h"

namespace {

using namespace orvane;
namespace json = boost::json;
using adapter::provider::ContentEnv;
using adapter::provider::ProxiesParser;

// Shadowsocks is not what is measured: its maps are made into direct outbounds under their
// names, so the cost is the parser's plus the decode of the map.
std::shared_ptr<const adapter::ProxyParser> Parser() {
  // The function-local static builds the parser on the first call and shares it afterwards. It can
  // still be changed inside the lambda, so Register must happen here: callers only receive a
  // pointer to const.
  static const auto parser = [] {
    auto p = std::make_shared<adapter::ProxyParser>();
    p->Register("ss",
                [](const json::object& m, const adapter::ProxySetting& s,
                   const adapter::ParseEnv& env) -> Result<adapter::outbound::ProxyAdapterPtr> {
                  // The ss map is decoded as a DirectOption, and a decode error is returned as the
                  // parse result of that map.
                  auto o = adapter::DecodeOption<adapter::outbound::DirectOption>(m, s);
                  if (!o) return Fail(o.error());
                  return adapter::outbound::ProxyAdapterPtr(
                      adapter::outbound::NewDirectWithOption(*o, env.outbound));
                });
    return p;
  }();
  return parser;
}

// Built once and returned by reference, so byte views of it stay valid for the whole run. Names
// are distinct while server addresses repeat every 250 entries: i = 251 gives name "HK 251" at
// 10.0.1.1. The modulo keeps the octet within 0 to 249.
const std::string& YamlBody() {
  static const std::string body = [] {
    std::string s = "proxies:\n";
    for (int i = 0; i < 10000; ++i) {
      s += "  - name: \"HK " + std::to_string(i) + "\"\n    type: ss\n    server: 10.0." +
           std::to_string(i % 250) +
           ".1\n    port: 8388\n    cipher: aes-256-gcm\n"
           "    password: pass\n    udp: true\n";
    }
    return s;
  }();
  return body;
}

const std::string& LinkBody() {
  static const std::string body = [] {
    std::string s;
    for (int i = 0; i < 10000; ++i) {
      s += "ss://YWVzLTI1Ni1nY206cGFzcw@10.0." + std::to_string(i % 250) + ".1:8388#HK%20" +
           std::to_string(i) + "\n";
    }
    return s;
  }();
  return body;
}

ProxiesParser MakeParser() {
  // The environment takes only the address of this object, so it is static to outlive each parser
  // returned from here.
  static common::convert::FakeShadowsocksMethods methods;
  ContentEnv env;
  env.parse = adapter::testing::TestParseEnv();
  env.parser = Parser();
  env.shadowsocks = &methods;
  return *adapter::provider::NewProxiesParser("bench", "", "", {}, env);
}

// A view without a copy: the string must outlive the span, so pass one of the static bodies and
// not a temporary.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void BM_ProviderYaml10k(benchmark::State& state) {
  auto parser = MakeParser();
  for (auto _ : state) {
    auto r = parser(Bytes(YamlBody()));
    // The count is checked as well as the error, because a load that dropped entries would do less
    // work and report a time that looks too good.
    if (!r || r->size() != 10000) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(r);
  }
  // Counts proxies, not loads, so the reported rate is proxies per second: 10 iterations make
  // 100,000 items.
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ProviderYaml10k)->Unit(benchmark::kMillisecond);

void BM_ReferenceYamlRead10k(benchmark::State& state) {
  for (auto _ : state) {
    auto v = yamljson::Parse(YamlBody());
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ReferenceYamlRead10k)->Unit(benchmark::kMillisecond);

void BM_ProviderShareLinks10k(benchmark::State& state) {
  auto parser = MakeParser();
  for (auto _ : state) {
    auto r = parser(Bytes(LinkBody()));
    if (!r || r->size() != 10000) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ProviderShareLinks10k)->Unit(benchmark::kMillisecond);

void BM_ReferenceConvertLinks10k(benchmark::State& state) {
  common::convert::FakeShadowsocksMethods methods;
  common::convert::ConvertOptions o;
  o.shadowsocks = &methods;
  for (auto _ : state) {
    auto r = common::convert::ConvertsV2Ray(LinkBody(), o);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ReferenceConvertLinks10k)->Unit(benchmark::kMillisecond);

// The peak resident size, in KiB, of a fresh run of this program that loads one body ("none":
// only builds it). A fresh process, so that no memory freed by earlier benchmarks is reused.
long FreshPeakKiB(const std::string& what) {
  // The path uses this process's own pid because popen runs the command through a shell, where
  // /proc/self/exe would name the shell. The argument is pasted in unquoted, so it must stay a
  // plain word such as "none-yaml".
  std::string cmd = "/proc/" + std::to_string(::getpid()) + "/exe --peak=" + what;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return -1;
  long kib = -1;
  // A child whose load fails exits without printing, so the missing number is what signals
  // failure; it becomes -1.
  if (std::fscanf(f, "%ld", &kib) != 1) kib = -1;
  ::pclose(f);
  return kib;
}

// Runs a body-only child and a loading child, and reports the difference as the cost of the load.
// With peaks of 30720 and 92160 KiB, peak_over_body_MiB is 61440 / 1024 = 60. The body built in
// this process serves only for its size and does not affect the children.
void PeakMemory(benchmark::State& state, const std::string& what, const std::string& (*body)()) {
  long base = 0, load = 0;
  for (auto _ : state) {
    base = FreshPeakKiB("none-" + what);
    load = FreshPeakKiB(what);
  }
  if (base < 0 || load < 0) state.SkipWithError("child failed");
  state.counters["body_KiB"] = static_cast<double>(body().size() / 1024);
  state.counters["peak_MiB"] = static_cast<double>(load) / 1024.0;
  state.counters["peak_over_body_MiB"] = static_cast<double>(load - base) / 1024.0;
}
void BM_PeakMemoryYaml10k(benchmark::State& state) { PeakMemory(state, "yaml", &YamlBody); }
void BM_PeakMemoryShareLinks10k(benchmark::State& state) { PeakMemory(state, "links", &LinkBody); }
// Fixed at one iteration because each one starts two whole processes, and the result is in the
// counters, not in the time.
BENCHMARK(BM_PeakMemoryYaml10k)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeakMemoryShareLinks10k)->Iterations(1)->Unit(benchmark::kMillisecond);

// The child side of FreshPeakKiB.
int PeakChild(const std::string& what) {
  // Matches anywhere in the word, so "yaml" and "none-yaml" pick the same body; other words get
  // the links. Both kinds of child build the body, which lets its cost cancel out in the
  // subtraction.
  const std::string& body = what.find("yaml") != std::string::npos ? YamlBody() : LinkBody();
  if (what.rfind("none-", 0) != 0) {
    auto parser = MakeParser();
    auto r = parser(Bytes(body));
    if (!r || r->size() != 10000) return 1;
  }
  // ru_maxrss is a high-water mark, in KiB on Linux, so it still covers the parser and result
  // already released at the end of the block above.
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  // FreshPeakKiB reads the first thing on standard output as a number, so nothing may be printed
  // before this.
  std::printf("%ld\n", ru.ru_maxrss);
  return 0;
}

// ---- member choice per dial over 1,000 members ----

using namespace adapter::outboundgroup;

// The members m0 to m999 are parsed once; each call returns a new vector of pointers to those same
// proxies.
std::vector<constant::ProxyPtr> Members() {
  static const auto members = [] {
    std::vector<constant::ProxyPtr> out;
    for (int i = 0; i < 1000; ++i) {
      auto m = json::parse(R"({"type":"direct","name":"m)" + std::to_string(i) + R"("})");
      out.push_back(*adapter::ParseProxy(m.as_object(), adapter::testing::TestParseEnv()));
    }
    return out;
  }();
  return members;
}

// Each call makes a new provider and health check over the shared members, and both are given the
// same list.
constant::provider::ProxyProviderPtr Provider() {
  auto list = Members();
  auto hc = adapter::provider::HealthCheck::New(list, "", 0, 0, true, {}, clock::System());
  return *adapter::provider::NewCompatibleProvider("g", list, hc, {.clock = clock::System()});
}

GroupEnv SystemEnv() {
  GroupEnv env;
  env.clock = clock::System();
  env.outbound = adapter::outbound::testing::TestEnvironment();
  return env;
}

GroupCommonOption Opt() {
  GroupCommonOption o;
  o.name = "g";
  // The .invalid top-level domain is reserved and does not resolve, so this URL cannot lead to a
  // real host.
  o.url = "http://bench.invalid/";
  return o;
}

// The group is built by the caller before the loop, so only Unwrap is timed. The metadata stays
// the same throughout, so the figures describe repeated dials from one source to one host.
template <class G>
void Pick(benchmark::State& state, const std::shared_ptr<G>& g) {
  constant::Metadata m;
  m.host = "www.example.com";
  m.src_ip = *netip::ParseAddr("10.0.0.1");
  for (auto _ : state) {
    auto p = g->Unwrap(m, true);
    benchmark::DoNotOptimize(p);
  }
}

// This is m0, which is also the first member of the provider's list.
ProxyPtr Fallback() { return Members().front(); }

void BM_SelectPick1000(benchmark::State& state) {
  // Selects the last of the 1000 names, the same one BM_ReferenceNameScan1000 looks for, so the
  // two times can be compared.
  Pick(state, *NewSelector(Opt(), "m999", Fallback(), {Provider()}, SystemEnv()));
}
void BM_FallbackPick1000(benchmark::State& state) {
  Pick(state, *NewFallback(Opt(), Fallback(), {Provider()}, SystemEnv()));
}
void BM_URLTestPick1000(benchmark::State& state) {
  Pick(state, *NewURLTest(Opt(), 50, Fallback(), {Provider()}, SystemEnv()));
}
void BM_LoadBalanceHashPick1000(benchmark::State& state) {
  Pick(state, *NewLoadBalance(Opt(), "consistent-hashing", Fallback(), {Provider()}, SystemEnv()));
}
void BM_LoadBalanceRoundRobinPick1000(benchmark::State& state) {
  Pick(state, *NewLoadBalance(Opt(), "round-robin", Fallback(), {Provider()}, SystemEnv()));
}
void BM_LoadBalanceStickyPick1000(benchmark::State& state) {
  Pick(state, *NewLoadBalance(Opt(), "sticky-sessions", Fallback(), {Provider()}, SystemEnv()));
}
// Reference: finding the last member by name in a plain vector (what select does at worst,
// without the cache check and the touch).
void BM_ReferenceNameScan1000(benchmark::State& state) {
  // Copied before the loop to keep the vector copy out of the timing.
  auto list = Members();
  for (auto _ : state) {
    constant::ProxyPtr found;
    for (const auto& p : list) {
      // m999 is at index 999, so each iteration compares 1000 names before the break.
      if (p->Name() == "m999") {
        found = p;
        break;
      }
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_SelectPick1000);
BENCHMARK(BM_FallbackPick1000);
BENCHMARK(BM_URLTestPick1000);
BENCHMARK(BM_LoadBalanceHashPick1000);
BENCHMARK(BM_LoadBalanceRoundRobinPick1000);
BENCHMARK(BM_LoadBalanceStickyPick1000);
BENCHMARK(BM_ReferenceNameScan1000);

}  // namespace

int main(int argc, char** argv) {
  // Child mode is handled before the benchmark library starts, so that standard output carries
  // only the number. The prefix is 7 characters long: "--peak=none-yaml" passes "none-yaml" on.
  if (argc == 2 && std::string(argv[1]).rfind("--peak=", 0) == 0) {
    return PeakChild(std::string(argv[1]).substr(7));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
