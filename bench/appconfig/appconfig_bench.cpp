// The final engine configuration of a 2,000-proxy profile: the build (every step), its YAML
// writing alone, and the whole build; references in the same run are the engine's own YAML
// writer and Boost.JSON serialising the same map, and the engine reading the text back.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include "app/config/builder.h"
#include "app/config/yaml.h"
#include "common/yamljson/yamljson.h"

namespace {

namespace json = boost::json;
using velora::manager::MakeRealProfileState;

MakeRealProfileState profile(int proxies) {
  MakeRealProfileState s;
  s.profilesPath = "/nonexistent/profiles";
  s.profileId = 1;
  s.defaultUA = "Pondel/v1 bench";
  json::array list;
  json::array names;
  for (int i = 0; i < proxies; ++i) {
    std::string name = "node-" + std::to_string(i) + " \xF0\x9F\x87\xB3\xF0\x9F\x87\xB1";
    list.push_back(json::object{
        {"name", name},
        {"type", "ss"},
        {"server", "198.51.100." + std::to_string(i % 250)},
        {"port", 10000 + i},
        {"cipher", "aes-128-gcm"},
        {"password", "secret-" + std::to_string(i)},
        {"udp", true},
        {"plugin-opts", json::object{{"mode", "websocket"},
                                     {"path", "/ws"},
                                     {"headers", json::object{{"Host", "cdn.invalid"}}}}}});
    names.push_back(json::value(name));
  }
  json::array groups;
  groups.push_back(json::object{{"name", "Proxy"}, {"type", "select"}, {"proxies", names}});
  groups.push_back(json::object{{"name", "Auto"},
                                {"type", "url-test"},
                                {"proxies", names},
                                {"url", "http://test.invalid/204"},
                                {"interval", 300}});
  json::array rules;
  for (int i = 0; i < proxies; ++i) {
    rules.push_back(json::value("DOMAIN-SUFFIX,site" + std::to_string(i) + ".invalid,Proxy"));
  }
  rules.push_back(json::value("MATCH,Proxy"));
  s.rawConfig = json::object{
      {"proxies", std::move(list)},
      {"proxy-groups", std::move(groups)},
      {"rules", std::move(rules)},
      {"dns", json::object{{"enable", false}}},
      {"proxy-providers",
       json::object{{"sub", json::object{{"type", "http"}, {"url", "https://sub.invalid/s"}}}}}};
  s.addedRules = {*velora::models::Rule::parse("DOMAIN,added.invalid,MATCH", 1)};
  return s;
}

const MakeRealProfileState& input() {
  static const MakeRealProfileState s = profile(2000);
  return s;
}

void BM_BuildMap(benchmark::State& state) {
  for (auto _ : state) {
    auto m = velora::manager::makeRealProfileMap(input());
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_BuildMap)->Unit(benchmark::kMillisecond);

void BM_WriteYaml(benchmark::State& state) {
  const json::value m(*velora::manager::makeRealProfileMap(input()));
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = velora::manager::Yaml::encode(m);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteYaml)->Unit(benchmark::kMillisecond);

void BM_WholeBuild(benchmark::State& state) {
  for (auto _ : state) {
    auto yaml = velora::manager::makeRealProfile(input());
    benchmark::DoNotOptimize(yaml);
  }
}
BENCHMARK(BM_WholeBuild)->Unit(benchmark::kMillisecond);

void BM_Reference_EngineToYaml(benchmark::State& state) {
  const json::value m(*velora::manager::makeRealProfileMap(input()));
  for (auto _ : state) {
    auto text = orvane::yamljson::ToYaml(m);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Reference_EngineToYaml)->Unit(benchmark::kMillisecond);

void BM_Reference_JsonSerialize(benchmark::State& state) {
  const json::value m(*velora::manager::makeRealProfileMap(input()));
  for (auto _ : state) {
    auto text = json::serialize(m);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Reference_JsonSerialize)->Unit(benchmark::kMillisecond);

void BM_Reference_EngineReadsItBack(benchmark::State& state) {
  const std::string text = *velora::manager::makeRealProfile(input());
  for (auto _ : state) {
    auto v = orvane::yamljson::Parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_Reference_EngineReadsItBack)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
