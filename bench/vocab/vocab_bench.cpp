// Engine vocabulary: Metadata's JSON form (sent with every request event and connection list) and
// the string hash that picks UDP queues and load-balance members. References: Boost.JSON
// serialising the same record built as a DOM, and std::hash over the same texts.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <functional>
#include <string>

#include "common/netip/netip.h"
#include "common/utils/hash.h"
#include "constant/inbound_type.h"
#include "constant/metadata.h"

namespace {

using orvane::constant::Metadata;

Metadata Filled() {
  Metadata m;
  m.net_work = orvane::constant::NetWork::kTCP;
  m.type = orvane::constant::Type::kSocks5;
  m.src_ip = orvane::netip::MustParseAddr("192.168.1.20");
  m.dst_ip = orvane::netip::MustParseAddr("2001:db8::1");
  m.dst_geo_ip = std::vector<std::string>{"CN", "US"};
  m.dst_ip_asn = "AS13335 Cloudflare, Inc.";
  m.src_port = 51234;
  m.dst_port = 443;
  m.in_ip = orvane::netip::MustParseAddr("127.0.0.1");
  m.in_port = 7890;
  m.in_name = "DEFAULT-MIXED";
  m.host = "www.example.com";
  m.dns_mode = orvane::constant::DNSMode::kFakeIP;
  m.uid = 1000;
  m.process = "firefox";
  m.process_path = "/usr/lib/firefox/firefox";
  m.remote_dst = "93.184.216.34";
  m.sniff_host = "www.example.com";
  return m;
}

void BM_MetadataJSON_Fresh(benchmark::State& state) {
  Metadata m;
  for (auto _ : state) benchmark::DoNotOptimize(m.MarshalJSON());
}
BENCHMARK(BM_MetadataJSON_Fresh);

void BM_MetadataJSON_Filled(benchmark::State& state) {
  Metadata m = Filled();
  size_t bytes = 0;
  for (auto _ : state) {
    auto s = m.MarshalJSON();
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_MetadataJSON_Filled);

// Reference: the same members built as a Boost.JSON object and serialised.
void BM_BoostJsonReference_Filled(benchmark::State& state) {
  Metadata m = Filled();
  size_t bytes = 0;
  for (auto _ : state) {
    boost::json::object o;
    o["network"] = "tcp";
    o["type"] = "Socks5";
    o["sourceIP"] = m.src_ip.String();
    o["destinationIP"] = m.dst_ip.String();
    o["sourceGeoIP"] = nullptr;
    o["destinationGeoIP"] = boost::json::array{"CN", "US"};
    o["sourceIPASN"] = m.src_ip_asn;
    o["destinationIPASN"] = m.dst_ip_asn;
    o["sourcePort"] = std::to_string(m.src_port);
    o["destinationPort"] = std::to_string(m.dst_port);
    o["inboundIP"] = m.in_ip.String();
    o["inboundPort"] = std::to_string(m.in_port);
    o["inboundName"] = m.in_name;
    o["inboundUser"] = m.in_user;
    o["rematchName"] = m.rematch_name;
    o["host"] = m.host;
    o["dnsMode"] = "fake-ip";
    o["uid"] = m.uid;
    o["process"] = m.process;
    o["processPath"] = m.process_path;
    o["specialProxy"] = m.special_proxy;
    o["specialRules"] = m.special_rules;
    o["remoteDestination"] = m.remote_dst;
    o["dscp"] = m.dscp;
    o["sniffHost"] = m.sniff_host;
    auto s = boost::json::serialize(o);
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_BoostJsonReference_Filled);

std::string Key(size_t len) {
  std::string s = "192.168.100.200:51234";
  while (s.size() < len) s += s;
  s.resize(len);
  return s;
}

void BM_MapHash(benchmark::State& state) {
  std::string s = Key(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(orvane::utils::MapHash(s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MapHash)->Arg(8)->Arg(21)->Arg(64)->Arg(1024);

void BM_StdHashReference(benchmark::State& state) {
  std::string s = Key(static_cast<size_t>(state.range(0)));
  std::hash<std::string_view> h;
  for (auto _ : state) benchmark::DoNotOptimize(h(s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_StdHashReference)->Arg(8)->Arg(21)->Arg(64)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
