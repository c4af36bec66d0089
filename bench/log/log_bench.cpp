// The engine log's cost on the paths that matter: a call that nobody sees (level filtered, no
// subscriber) against plain formatting, a call handed to one subscriber; and decoding 10,000
// proxy maps from YAML (bridge, then option decoder) against the YAML reader alone.
#include <benchmark/benchmark.h>
#include <libfyaml.h>

#include <boost/json.hpp>
#include <thread>

#include "common/structure/structure.h"
#include "common/yamljson/yamljson.h"
#include "log/log.h"

namespace {

using namespace orvane;

void BM_LogFilteredNoSubscriber(benchmark::State& state) {
  log::SetLevel(log::LogLevel::kError);
  std::string host = "example.org";
  for (auto _ : state) {
    log::Debugln("[DNS] resolve %s error: %s", host, "timeout");
    benchmark::ClobberMemory();
  }
  log::SetLevel(log::LogLevel::kInfo);
}
BENCHMARK(BM_LogFilteredNoSubscriber);

// Reference: what the same call would cost if it formatted its message.
void BM_FormatOnly(benchmark::State& state) {
  std::string host = "example.org";
  for (auto _ : state) {
    benchmark::DoNotOptimize(gofmt::Sprintf("[DNS] resolve %s error: %s", host, "timeout"));
  }
}
BENCHMARK(BM_FormatOnly);

// A published (not printed) call while one subscriber drains on its own thread.
void BM_LogToOneSubscriber(benchmark::State& state) {
  log::SetLevel(log::LogLevel::kSilent);
  auto sub = log::Subscribe();
  std::thread reader([sub] {
    while (sub->Receive()) {
    }
  });
  for (auto _ : state) log::Infoln("[TCP] dial %s error", "example.org");
  log::UnSubscribe(sub);
  reader.join();
  log::SetLevel(log::LogLevel::kInfo);
}
BENCHMARK(BM_LogToOneSubscriber)->UseRealTime();

struct VmessOption {
  std::string name;
  std::string server;
  int port = 0;
  std::string uuid;
  int alter_id = 0;
  std::string cipher;
  bool udp = false;
  bool tls = false;
  bool skip_cert_verify = false;
  std::string servername;
  std::string network;
  std::vector<std::string> alpn;
  std::map<std::string, std::string> headers;
  static const structure::Fields& StructureFields() {
    static const structure::Fields f = {
        structure::Field<&VmessOption::name>("Name", R"(proxy:"name")"),
        structure::Field<&VmessOption::server>("Server", R"(proxy:"server")"),
        structure::Field<&VmessOption::port>("Port", R"(proxy:"port")"),
        structure::Field<&VmessOption::uuid>("UUID", R"(proxy:"uuid")"),
        structure::Field<&VmessOption::alter_id>("AlterID", R"(proxy:"alterId")"),
        structure::Field<&VmessOption::cipher>("Cipher", R"(proxy:"cipher")"),
        structure::Field<&VmessOption::udp>("UDP", R"(proxy:"udp,omitempty")"),
        structure::Field<&VmessOption::tls>("TLS", R"(proxy:"tls,omitempty")"),
        structure::Field<&VmessOption::skip_cert_verify>("SkipCertVerify",
                                                         R"(proxy:"skip-cert-verify,omitempty")"),
        structure::Field<&VmessOption::servername>("ServerName", R"(proxy:"servername,omitempty")"),
        structure::Field<&VmessOption::network>("Network", R"(proxy:"network,omitempty")"),
        structure::Field<&VmessOption::alpn>("ALPN", R"(proxy:"alpn,omitempty")"),
        structure::Field<&VmessOption::headers>("Headers", R"(proxy:"headers,omitempty")"),
    };
    return f;
  }
};

std::string ProxiesYaml(int n) {
  std::string y = "proxies:\n";
  for (int i = 0; i < n; ++i) {
    y += "  - name: vmess-" + std::to_string(i) + "\n";
    y += "    type: vmess\n    server: node" + std::to_string(i) + ".example.org\n";
    y += "    port: " + std::to_string(10000 + i % 50000) + "\n";
    y += "    uuid: 2b3c5e0a-5f5e-4b1a-9d7e-6c0f3c1e8a" + std::to_string(10 + i % 90) + "\n";
    y += "    alterId: 0\n    cipher: auto\n    udp: true\n    tls: true\n";
    y += "    skip_cert_verify: false\n    servername: cdn.example.org\n    network: ws\n";
    y += "    alpn: [h2, http/1.1]\n    headers: {Host: cdn.example.org}\n";
  }
  return y;
}

void BM_Decode10kProxiesFromYaml(benchmark::State& state) {
  const std::string yaml = ProxiesYaml(10000);
  const auto decoder = structure::NewTagDecoder("proxy");
  for (auto _ : state) {
    auto doc = yamljson::Parse(yaml);
    if (!doc) state.SkipWithError("parse failed");
    size_t ok = 0;
    for (const auto& p : doc->at("proxies").as_array()) {
      VmessOption opt;
      if (decoder.Decode(p, &opt)) ++ok;
    }
    if (ok != 10000) state.SkipWithError("decode failed");
  }
  state.SetItemsProcessed(state.iterations() * 10000);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(yaml.size()));
}
BENCHMARK(BM_Decode10kProxiesFromYaml)->Unit(benchmark::kMillisecond);

// The option decoder alone on the already bridged document.
void BM_Decode10kProxiesDecoderOnly(benchmark::State& state) {
  auto doc = yamljson::Parse(ProxiesYaml(10000));
  const auto decoder = structure::NewTagDecoder("proxy");
  for (auto _ : state) {
    for (const auto& p : doc->at("proxies").as_array()) {
      VmessOption opt;
      benchmark::DoNotOptimize(decoder.Decode(p, &opt));
    }
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_Decode10kProxiesDecoderOnly)->Unit(benchmark::kMillisecond);

// Reference: the YAML reader alone on the same text (every event pulled, scalar texts read).
void BM_YamlReaderOnly(benchmark::State& state) {
  const std::string yaml = ProxiesYaml(10000);
  for (auto _ : state) {
    fy_parse_cfg cfg{};
    cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 |
                                                FYPCF_JSON_NONE | FYPCF_DISABLE_DEPTH_LIMIT);
    fy_parser* parser = fy_parser_create(&cfg);
    fy_parser_set_string(parser, yaml.data(), yaml.size());
    while (fy_event* e = fy_parser_parse(parser)) {
      if (e->type == FYET_SCALAR) {
        size_t len = 0;
        benchmark::DoNotOptimize(fy_token_get_text(e->scalar.value, &len));
      }
      fy_parser_event_free(parser, e);
    }
    fy_parser_destroy(parser);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(yaml.size()));
}
BENCHMARK(BM_YamlReaderOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
