// The YAML bridge on a large profile shaped like the ones providers serve: a general block,
// DNS policies, 2,000 proxies of several kinds, 120 groups, rule providers and 10,000 rules.
// References in the same run: Boost.JSON reading the same document written as JSON (what the
// bridge produces, so a bound for any reader of this data), and the YAML reader's events alone.
#include <benchmark/benchmark.h>
#include <libfyaml.h>

#include <boost/json.hpp>
#include <string>

#include "common/yamljson/yamljson.h"

namespace {

using namespace orvane;

std::string Profile(int proxies, int groups, int rules) {
  std::string y;
  y.reserve(static_cast<size_t>(proxies) * 400 + static_cast<size_t>(rules) * 50);
  y += R"(# generated for the benchmark
mixed-port: 7890
allow-lan: false
mode: rule
log-level: info
ipv6: true
external-controller: 127.0.0.1:9090
unified-delay: true
tcp-concurrent: true
profile: {store-selected: true, store-fake-ip: true}
sniffer:
  enable: true
  sniff:
    HTTP: {ports: [80, 8080-8880], override-destination: true}
    TLS: {ports: [443, 8443]}
tun:
  enable: false
  stack: mixed
  dns-hijack: ['any:53']
  auto-route: true
dns:
  enable: true
  listen: 0.0.0.0:1053
  enhanced-mode: fake-ip
  fake-ip-range: 198.18.0.1/16
  default-nameserver: [192.0.2.1, 192.0.2.2]
  nameserver:
    - https://dns.example.net/dns-query
    - tls://dot.example.net:853
  fallback: ["https://resolver.example.org/dns-query#PROXY", tls://198.51.100.53:853]
  nameserver-policy:
)";
  for (int i = 0; i < 50; ++i)
    y += "    \"+.site" + std::to_string(i) + ".example\": [https://ns" + std::to_string(i) +
         ".example.net/dns-query, 192.0.2." + std::to_string(i + 1) + "]\n";
  y += "base-ws: &ws\n  network: ws\n  tls: true\n  udp: true\n  skip-cert-verify: false\n";
  y += "proxies:\n";
  for (int i = 0; i < proxies; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 4) {
      case 0:
        y += "  - name: \"HK " + n + " | ss\"\n    type: ss\n    server: hk" + n +
             ".nodes.example\n    port: " + std::to_string(20000 + i) +
             "\n    cipher: chacha20-ietf-poly1305\n    password: 'p@ss-" + n +
             "'\n    udp: true\n    plugin: obfs\n    plugin-opts: {mode: tls, host: "
             "cdn.example.org}\n";
        break;
      case 1:
        y += "  - {name: \"JP " + n + " | vmess\", type: vmess, server: jp" + n +
             ".nodes.example, port: 443, uuid: 2b3c5e0a-5f5e-4b1a-9d7e-6c0f3c1e8a" +
             std::to_string(10 + i % 90) +
             ", alterId: 0, cipher: auto, tls: true, "
             "servername: cdn.example.org, network: ws, ws-opts: {path: /v" +
             n + ", headers: {Host: cdn.example.org}}}\n";
        break;
      case 2:
        y += "  - name: US " + n + " trojan\n    <<: *ws\n    type: trojan\n    server: us" + n +
             ".nodes.example\n    port: 443\n    password: \"tr-" + n +
             "\\u00e9\"\n    sni: us.example.org\n    alpn:\n      - h2\n      - http/1.1\n"
             "    ws-opts:\n      path: \"/ws?ed=2048\"\n";
        break;
      default:
        y += "  - name: SG " + n + " hy2\n    type: hysteria2\n    server: sg" + n +
             ".nodes.example\n    ports: 20000-30000\n    password: hy-" + n +
             "\n    up: \"30 Mbps\"\n    down: \"200 Mbps\"\n    obfs: salamander\n"
             "    obfs-password: >-\n      folded text\n      over two lines\n";
        break;
    }
  }
  y += "proxy-groups:\n";
  for (int g = 0; g < groups; ++g) {
    const std::string n = std::to_string(g);
    y += "  - name: Group " + n + "\n    type: " +
         (g % 3 == 0   ? "select"
          : g % 3 == 1 ? "url-test"
                       : "fallback") +
         "\n    url: http://probe.example.org/generate_204\n    interval: 300\n    proxies:\n";
    for (int k = 0; k < 25; ++k) {
      int p = (g * 37 + k * 11) % proxies;
      y += "      - \"proxy " + std::to_string(p) + "\"\n";
    }
  }
  y += "rule-providers:\n";
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    y += "  set" + n + ":\n    type: http\n    behavior: " + (i % 2 ? "domain" : "ipcidr") +
         "\n    url: https://rules.example.org/set" + n + ".yaml\n    path: ./ruleset/set" + n +
         ".yaml\n    interval: 86400\n";
  }
  y += "rules:\n";
  for (int i = 0; i < rules; ++i) {
    const std::string n = std::to_string(i);
    const std::string target = "Group " + std::to_string(i % groups);
    switch (i % 5) {
      case 0:
        y += "  - DOMAIN-SUFFIX,site" + n + ".example," + target + "\n";
        break;
      case 1:
        y += "  - DOMAIN-KEYWORD,kw" + n + "," + target + "\n";
        break;
      case 2:
        y += "  - IP-CIDR,10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) +
             ".0/24," + target + ",no-resolve\n";
        break;
      case 3:
        y += "  - RULE-SET,set" + std::to_string(i % 40) + "," + target + "\n";
        break;
      default:
        y += "  - 'DST-PORT," + std::to_string(1000 + i % 60000) + "," + target + "'\n";
        break;
    }
  }
  y += "  - MATCH,Group 0\n";
  return y;
}

const std::string& BigProfile() {
  static const std::string text = Profile(2000, 120, 10000);
  return text;
}

void BM_ParseProfile(benchmark::State& state) {
  const std::string& yaml = BigProfile();
  for (auto _ : state) {
    auto doc = yamljson::Parse(yaml);
    if (!doc || doc->at("rules").as_array().size() != 10001) {
      state.SkipWithError(doc ? "wrong rule count" : doc.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(yaml.size()));
  state.counters["bytes"] = static_cast<double>(yaml.size());
}
BENCHMARK(BM_ParseProfile)->Unit(benchmark::kMillisecond);

// Reference: the same document as JSON text through Boost.JSON's parser.
void BM_ReferenceJsonSameDocument(benchmark::State& state) {
  auto doc = yamljson::Parse(BigProfile());
  if (!doc) {
    state.SkipWithError(doc.error().Text().c_str());
    return;
  }
  const std::string json = boost::json::serialize(*doc);
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(json));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(json.size()));
  state.counters["bytes"] = static_cast<double>(json.size());
}
BENCHMARK(BM_ReferenceJsonSameDocument)->Unit(benchmark::kMillisecond);

// Reference: the YAML reader alone (libfyaml's event parser), every event pulled and every
// scalar's text read, nothing built.
void BM_ReferenceReaderEventsOnly(benchmark::State& state) {
  const std::string& yaml = BigProfile();
  for (auto _ : state) {
    fy_parse_cfg cfg{};
    cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 |
                                                FYPCF_JSON_NONE | FYPCF_DISABLE_DEPTH_LIMIT);
    fy_parser* parser = fy_parser_create(&cfg);
    fy_parser_set_string(parser, yaml.data(), yaml.size());
    size_t bytes = 0;
    while (fy_event* e = fy_parser_parse(parser)) {
      if (e->type == FYET_SCALAR) {
        size_t len = 0;
        fy_token_get_text(e->scalar.value, &len);
        bytes += len;
      }
      fy_parser_event_free(parser, e);
    }
    if (fy_parser_get_stream_error(parser)) state.SkipWithError("reader error");
    fy_parser_destroy(parser);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(yaml.size()));
}
BENCHMARK(BM_ReferenceReaderEventsOnly)->Unit(benchmark::kMillisecond);

// Writing the parsed profile back as YAML.
void BM_WriteProfile(benchmark::State& state) {
  auto doc = yamljson::Parse(BigProfile());
  if (!doc) {
    state.SkipWithError(doc.error().Text().c_str());
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = yamljson::ToYaml(*doc);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_WriteProfile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
