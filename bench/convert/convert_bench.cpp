// Subscription work per provider load: converting a 10,000-line share-link body, and applying
// typical override expressions to 10,000 proxy maps. The references are the floors under each:
// decoding the same Base64 body, and copying the 10,000 maps.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>

#include "adapter/provider/override.h"
#include "common/base64/base64.h"
#include "common/convert/convert.h"
#include "common/convert/shadowsocks_methods_fake.h"

namespace {

using namespace orvane;

std::string Base64Std(const std::string& in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = uint32_t{static_cast<uint8_t>(in[i])} << 16 |
                 uint32_t{static_cast<uint8_t>(in[i + 1])} << 8 | static_cast<uint8_t>(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(kAlphabet[(v >> k) & 63]);
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint32_t{static_cast<uint8_t>(in[i])} << 16;
    if (rest == 2) v |= uint32_t{static_cast<uint8_t>(in[i + 1])} << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// 10,000 links of the common schemes, Base64-encoded as a whole like a provider serves them.
const std::string& Body() {
  static const std::string body = [] {
    std::string text;
    for (int i = 0; i < 10000; ++i) {
      std::string n = std::to_string(i);
      switch (i % 5) {
        case 0:
          text +=
              "ss://YWVzLTI1Ni1nY206cGFzcw@10.0." + std::to_string(i % 250) + ".1:8388#HK%20" + n;
          break;
        case 1:
          text += "trojan://pass@tr" + n + ".example:443?sni=s&type=ws&path=%2Fws#TR " + n;
          break;
        case 2:
          text += "vless://uuid-" + n +
                  "@vl.example:443?security=reality&sni=s&pbk=PK&sid=ab&"
                  "type=grpc&serviceName=gs&flow=xtls-rprx-vision#VL " +
                  n;
          break;
        case 3:
          text += "hysteria2://pw@h" + n + ".example:443,1000-2000/?sni=s&insecure=1#HY " + n;
          break;
        default:
          text += "vmess://uuid@vm" + n + ".example:443?type=ws&security=tls&path=%2Fws&host=h#VM";
          break;
      }
      text += '\n';
    }
    return Base64Std(text);
  }();
  return body;
}

void BM_ConvertBody10k(benchmark::State& state) {
  const std::string& body = Body();
  common::convert::FakeShadowsocksMethods methods;
  common::convert::ConvertOptions opts;
  opts.shadowsocks = &methods;
  for (auto _ : state) {
    auto r = common::convert::ConvertsV2Ray(body, opts);
    if (!r || r->size() != 10000) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ConvertBody10k)->Unit(benchmark::kMillisecond);

void BM_ReferenceDecodeBody10k(benchmark::State& state) {
  const std::string& body = Body();
  for (auto _ : state) {
    auto r = base64::DecodeStdEither(body);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ReferenceDecodeBody10k)->Unit(benchmark::kMillisecond);

std::vector<boost::json::object> Proxies() {
  common::convert::FakeShadowsocksMethods methods;
  common::convert::ConvertOptions opts;
  opts.shadowsocks = &methods;
  return *common::convert::ConvertsV2Ray(Body(), opts);
}

// Three expressions of the kind providers ship: flags and a renamed name, a conditional
// transport fix, and a filter that rebuilds the map.
const char* kExprs[] = {
    ".udp = true | .skip-cert-verify = false | .name |= \"[sub] \" + sub(\"\\\\s+(\\\\d+)$\"; "
    "\"-$1\")",
    "(.alpn[] | select(. == \"h2\")) = \"h3\" | (select(.network == \"ws\") | "
    ".ws-opts.headers.Host) "
    "= \"cdn.example\"",
    "with_entries(select(.key != \"fingerprint\")) | .tags = ([.type, .server] | join(\"@\"))",
};

void BM_ApplyOverrides10k(benchmark::State& state) {
  auto proxies = Proxies();
  std::vector<adapter::provider::OverrideExpr> exprs;
  for (const char* e : kExprs) exprs.push_back(*adapter::provider::OverrideExpr::New(e));
  for (auto _ : state) {
    for (const auto& p : proxies) {
      boost::json::object m = p;
      if (!adapter::provider::ApplyOverrideExprs(exprs, m)) state.SkipWithError("apply failed");
      benchmark::DoNotOptimize(m);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(proxies.size()));
}
BENCHMARK(BM_ApplyOverrides10k)->Unit(benchmark::kMillisecond);

void BM_ReferenceCopyMaps10k(benchmark::State& state) {
  auto proxies = Proxies();
  for (auto _ : state) {
    for (const auto& p : proxies) {
      boost::json::object m = p;
      benchmark::DoNotOptimize(m);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(proxies.size()));
}
BENCHMARK(BM_ReferenceCopyMaps10k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
