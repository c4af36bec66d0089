// The configuration parser on a large profile: 2,000 proxies, 60 groups, 4 rule providers,
// 40 DNS policies and 10,000 rules. Measured: the raw record alone (YAML read and decoded over the
// defaults) and the whole pipeline (proxies built, groups ordered, every rule parsed). Reference in
// the same run: the YAML bridge alone on the same text, the floor of any reader of it. Peak memory
// is the growth of the resident high-water mark of a child process that parses once.
//
// Protocol outbounds are not part of this measurement: the proxy kinds are made as direct
// outbounds from their entries. Groups, the provider "default" and GLOBAL are the real ones.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "common/convert/shadowsocks_methods_fake.h"
#include "adapter/outbound/builtin.h"
#include "adapter/proxy.h"
#include "config/config.h"
#include "config/groups.h"
#include "log/log.h"
#include "rules/provider/provider.h"
#include "adapter/outbound/outbound_testing.h"

namespace {

using namespace orvane;
namespace json = boost::json;
namespace ob = adapter::outbound;

// Builds the profile as YAML text from counters alone, so equal arguments give equal text and runs
// can be compared. Names must agree across sections: rules and groups refer to the node-N, G-N and
// provider names written here.
std::string Profile(int proxies, int rules) {
  std::string y;
  // A rough size to avoid regrowth: 2,000 proxies and 10,000 rules reserve 400,000 + 450,000 =
  // 850,000 bytes.
  y.reserve(static_cast<size_t>(proxies) * 200 + static_cast<size_t>(rules) * 45);
  y += "mixed-port: 7890\nmode: rule\nlog-level: silent\nipv6: false\n"
       "sniffer: {enable: true, sniff: {TLS: {ports: [443]}, HTTP: {ports: [80]}}}\n"
       "dns:\n  enable: true\n  enhanced-mode: redir-host\n"
       "  default-nameserver: [192.0.2.1]\n  nameserver: [tls://192.0.2.2]\n"
       "  nameserver-policy:\n";
  for (int i = 0; i < 40; ++i) {
    y += "    '+.corp" + std::to_string(i) + ".test': [192.0.2." + std::to_string(i + 1) + "]\n";
  }
  y += "proxies:\n";
  const char* kinds[] = {"ss", "vmess", "trojan", "socks5"};
  // Kinds alternate, so 2,000 proxies give 500 of each. The ports end at 11999 here; more than
  // 55,536 proxies would pass 65535.
  for (int i = 0; i < proxies; ++i) {
    std::string n = std::to_string(i);
    y += "  - {name: node-" + n + ", type: " + kinds[i % 4] + ", server: s" + n +
         ".nodes.test, port: " + std::to_string(10000 + i) + ", udp: true, password: pw" + n +
         "}\n";
  }
  y += "rule-providers:\n";
  for (const char* rp : {"ads", "trackers", "cn"}) {
    y += "  " + std::string(rp) + ": {type: inline, behavior: domain, payload: ['+." + rp +
         ".test']}\n";
  }
  y += "  nets: {type: inline, behavior: ipcidr, payload: [10.0.0.0/8]}\n";
  y += "proxy-groups:\n";
  // Every group but the last lists its successor, which is defined further down. This makes one
  // chain from G0 to G59, so the group ordering has to resolve G59 first and G0 last.
  for (int g = 0; g < 60; ++g) {
    y += "  - {name: G" + std::to_string(g) + ", type: select, proxies: [";
    if (g + 1 < 60) y += "G" + std::to_string(g + 1) + ", ";
    // Each group takes the next 30 nodes: G1 gets node-30 to node-59, and G59 ends at node-1799.
    // The modulo wraps the index when there are fewer proxies than that, so no missing node is
    // named.
    for (int k = 0; k < 30; ++k)
      y += (k ? ", node-" : "node-") + std::to_string((g * 30 + k) % proxies);
    y += "]}\n";
  }
  y += "rules:\n  - RULE-SET,ads,REJECT\n  - RULE-SET,nets,DIRECT,no-resolve\n";
  for (int i = 0; i < rules; ++i) {
    std::string n = std::to_string(i);
    // Five rule kinds in equal shares, 2,000 of each for 10,000 rules. With the two RULE-SET lines
    // above and the final MATCH the list holds 10,003.
    switch (i % 5) {
      case 0:
        y += "  - DOMAIN-SUFFIX,site" + n + ".test,G" + std::to_string(i % 60) + "\n";
        break;
      case 1:
        y += "  - DOMAIN,www.site" + n + ".test,node-" + std::to_string(i % proxies) + "\n";
        break;
      case 2:
        y += "  - DOMAIN-KEYWORD,kw" + n + ",DIRECT\n";
        break;
      case 3:
        // The modulo keeps the second octet below 250. As i is 3, 8, 13 and so on, 50 different
        // networks come out, and they repeat through the list.
        y += "  - IP-CIDR,10." + std::to_string(i % 250) + ".0.0/16,DIRECT,no-resolve\n";
        break;
      case 4:
        // The port stays within 1000 to 60999, whatever the number of rules.
        y += "  - DST-PORT," + std::to_string(1000 + i % 60000) + ",G0\n";
        break;
    }
  }
  y += "  - MATCH,G0\n";
  return y;
}

// Built on the first call and then shared, so the measurements all parse the same bytes.
const std::string& Text() {
  static const std::string t = Profile(2000, 10000);
  return t;
}

// What config::Parse needs around the text: paths, a proxy parser, and the group and provider
// hooks. The hooks stored in env capture this, so an Env must stay at its address and outlive the
// parses that use it.
struct Env {
  Env() {
    // The process id keeps directories of parallel runs apart; a forked child that builds its own
    // Env gets its own directory as well.
    auto dir =
        std::filesystem::temp_directory_path() / ("bench-config-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    paths = std::make_shared<constant::path::Record>(constant::path::PosixRules(), dir.string(),
                                                     false, std::vector<std::string>{});
    env.proxy_env.outbound = ob::testing::TestEnvironment();
    env.proxy_env.proxy.clock = env.proxy_env.outbound->clock;
    parser = std::make_shared<adapter::ProxyParser>();
    // The same four kinds that Profile writes; a kind added there needs an entry here too.
    for (const char* kind : {"ss", "vmess", "trojan", "socks5"}) {
      parser->Register(kind,
                       [](const json::object& m, const adapter::ProxySetting& s,
                          const adapter::ParseEnv& e) -> Result<ob::ProxyAdapterPtr> {
                         auto o = adapter::DecodeOption<ob::DirectOption>(m, s);
                         if (!o) return Fail(o.error());
                         return ob::ProxyAdapterPtr(ob::NewDirectWithOption(*o, e.outbound));
                       });
    }
    env.proxy = [this](const json::object& m) { return parser->Parse(m, env.proxy_env); };
    config::GroupDeps deps;
    deps.paths = paths;
    deps.groups.group.clock = deps.groups.provider.clock = clock::System();
    deps.groups.group.outbound = env.proxy_env.outbound;
    // deps keeps only a pointer to this object, so it is static to outlive the constructor.
    static const common::convert::FakeShadowsocksMethods methods;
    deps.providers.content.shadowsocks = &methods;
    deps.providers.provider.clock = clock::System();
    deps.providers.fetcher.clock = clock::System();
    config::UseGroupsAndProviders(env, std::move(deps));
    env.rule_provider = [this](const std::string& name, const json::value& o) {
      // The lambda is called on the spot, which gives each provider freshly made deps.
      return rules::provider::ParseRuleProvider(name, o, rules::ParseRuleFunction(), *paths,
                                                [] {
                                                  rules::provider::ProviderDeps d;
                                                  d.fetcher.clock = orvane::clock::System();
                                                  return d;
                                                }());
    };
    env.paths = paths;
  }
  constant::path::RecordPtr paths;
  std::shared_ptr<adapter::ProxyParser> parser;
  config::ParseEnv env{.clock = orvane::clock::System()};
};

long HighWaterKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // For a line such as "VmHWM:   51200 kB", substr(6) drops the label, and stol skips the blanks
    // and stops before the unit: 51200. Without such a line the result is 0.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Peak resident growth of one run of fn, in a child process so that earlier runs do not count.
double PeakMiB(const std::function<void()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Taken inside the child, so memory already resident at the fork, such as the profile text, is
    // subtracted.
    long before = HighWaterKiB();
    fn();
    // The mark does not fall when fn frees its result, so the peak is still readable here.
    long grow = HighWaterKiB() - before;
    (void)!::write(fds[1], &grow, sizeof grow);
    ::_exit(0);
  }
  ::close(fds[1]);
  // Stays -1 if the child ends before it writes: the read then meets the end of the pipe.
  long grow = -1;
  (void)!::read(fds[0], &grow, sizeof grow);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return static_cast<double>(grow) / 1024.0;
}

void BM_UnmarshalRawConfig(benchmark::State& state) {
  const std::string& text = Text();
  for (auto _ : state) {
    auto raw = config::UnmarshalRawConfig(text);
    if (!raw) state.SkipWithError(raw.error().Text().c_str());
    benchmark::DoNotOptimize(raw);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ParseWholePipeline(benchmark::State& state) {
  const std::string& text = Text();
  // Built outside the loop, so its set-up is not timed and the iterations share one environment.
  Env e;
  log::SetLevel(log::LogLevel::kSilent);
  for (auto _ : state) {
    auto cfg = config::Parse(text, e.env);
    if (!cfg) state.SkipWithError(cfg.error().Text().c_str());
    benchmark::DoNotOptimize(cfg);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ReferenceYamlBridgeOnly(benchmark::State& state) {
  const std::string& text = Text();
  for (auto _ : state) {
    auto v = yamljson::Parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_UnmarshalRawConfig)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseWholePipeline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceYamlBridgeOnly)->Unit(benchmark::kMillisecond);

}  // namespace

// Peaks first, each in a child forked before any benchmark has grown this process's heap.
int main(int argc, char** argv) {
  // Built before the first fork, so that the children inherit the text and do not count it as
  // growth.
  const std::string& text = Text();
  log::SetLevel(log::LogLevel::kSilent);
  double raw = PeakMiB([&] { benchmark::DoNotOptimize(config::UnmarshalRawConfig(text)); });
  double whole = PeakMiB([&] {
    // Env is made within the measured function, so the whole-pipeline peak includes it.
    Env e;
    benchmark::DoNotOptimize(config::Parse(text, e.env));
  });
  double yaml = PeakMiB([&] { benchmark::DoNotOptimize(yamljson::Parse(text)); });
  std::printf(
      "peak resident growth of one parse: raw record %.1f MiB, whole pipeline %.1f MiB, "
      "reference YAML bridge %.1f MiB (text %.0f kB)\n",
      raw, whole, yaml, static_cast<double>(text.size()) / 1000.0);
  // Flags are read only now, so the peaks are measured and printed whichever benchmarks a filter
  // selects.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
