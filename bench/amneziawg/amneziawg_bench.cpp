// One 64 MiB download through our wireguard outbound from a peer made of our own device on the
// loopback (tests/e2e/wireguard/awg_peer.h), in one run: plain WireGuard as the reference, and
// the same path with the AmneziaWG shapes of the first generation (padding, type-word ranges,
// junk before handshakes) and of the current one (header protection on every datagram, content
// padding, trailers). Client, peer and source share this process; CPU per byte is the whole
// process's.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include "adapter/outbound/outbound_testing.h"
#include "adapter/outbound/wireguard/wireguard.h"
#include "bench/common/blob_source.h"
#include "bench/common/cpu.h"
#include "common/clock/clock.h"
#include "common/net/tcp.h"
#include "tests/e2e/wireguard/awg_peer.h"

namespace {

using namespace velora::e2e;
namespace ob = orvane::adapter::outbound;
namespace wg = orvane::transport::wireguard;
using orvane::net::Task;

constexpr size_t kBody = 64 << 20;

struct Variant {
  wg::Engine engine;
  std::string lines, json;  // the peer's device keys, the outbound's amnezia-wg-option ("" none)
};

void Download(benchmark::State& state, const Variant& v) {
  const wg::Key priv = wg::NewPrivateKey();
  AwgPeer peer(v.engine, v.lines, wg::PublicKey(priv), "10.77.0.2/32");
  if (!peer.ok()) {
    state.SkipWithError(peer.error().c_str());
    return;
  }
  benchsource::BlobSource source(kBody);
  std::string text = R"({"name":"w","server":"127.0.0.1","port":)" + std::to_string(peer.port()) +
                     R"(,"private-key":")" + awg::Base64(priv) + R"(","public-key":")" + peer.PublicKeyBase64() +
                     R"(","ip":"10.77.0.2","mtu":1420)" + (v.json.empty() ? "" : R"(,"amnezia-wg-option":)" + v.json) + "}";
  auto o = ob::DecodeOption<ob::WireGuardOption>(boost::json::parse(text).as_object(), {});
  if (!o) {
    state.SkipWithError(o.error().Text().c_str());
    return;
  }
  auto out = ob::NewWireGuard(std::move(*o), ob::testing::TestEnvironment());
  if (!out) {
    state.SkipWithError(out.error().Text().c_str());
    return;
  }
  double cpu = 0;
  size_t total = 0;
  boost::asio::io_context io;
  auto run = [&]() -> Task<void> {
    for (auto _ : state) {
      const double c0 = benchcpu::Self();
      const auto t0 = orvane::clock::System()->Now();
      orvane::constant::Metadata m;
      m.dst_ip = orvane::netip::MustParseAddr("127.0.0.1");
      m.dst_port = static_cast<uint16_t>(source.port());
      auto c = co_await (*out)->DialContext(orvane::context::Background(), m);
      if (!c) {
        state.SkipWithError(c.error().Text().c_str());
        break;
      }
      std::vector<uint8_t> b(256 * 1024);
      size_t got = 0;
      while (got < kBody) {
        auto n = co_await (*c)->Read(b);
        if (!n) break;
        got += *n;
      }
      (void)(*c)->Close();
      state.SetIterationTime(std::chrono::duration<double>(orvane::clock::System()->Now() - t0).count());
      cpu += benchcpu::Self() - c0;
      total += got;
      if (got < kBody) {
        state.SkipWithError("short download");
        break;
      }
    }
    (void)(*out)->Close();
  };
  orvane::runtime::Spawn(io.get_executor(), run(), "bench");
  io.run();
  state.SetBytesProcessed(static_cast<int64_t>(total));
  if (total) state.counters["process_ns_per_byte"] = cpu * 1e9 / static_cast<double>(total);
}

void BM_WireGuard(benchmark::State& s) { Download(s, {wg::Engine::kWireGuard, "", ""}); }
void BM_AmneziaFirst(benchmark::State& s) {
  Download(s, {wg::Engine::kAmneziaFirst,
               "jc=4\njmin=40\njmax=90\ns1=21\ns2=33\ns3=9\ns4=11\nh1=1000000-1000999\nh2=2000000\nh3=3000000\n"
               "h4=4000000-4009999\n",
               R"({"jc":4,"jmin":40,"jmax":90,"s1":21,"s2":33,"s3":9,"s4":11,"h1":"1000000-1000999","h2":"2000000",)"
               R"("h3":"3000000","h4":"4000000-4009999"})"});
}
void BM_AmneziaCurrent(benchmark::State& s) {
  const std::string hp(64, 'c');
  Download(s, {wg::Engine::kAmneziaCurrent,
               "jc=2\njmin=64\njmax=64\ns1=16\ns2=17\ns3=18\ns4=19\nh1=500-599\nh2=600\nh3=700\nh4=800-899\n"
               "header_protection_key=" + hp + "\nrandom_trailers=1\ncontent_padding_addition=8-24\n",
               R"({"version":3,"jc":2,"jmin":64,"jmax":64,"s1":16,"s2":17,"s3":18,"s4":19,"h1":"500-599","h2":"600",)"
               R"("h3":"700","h4":"800-899","header-protection-key":"zMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMw=",)"
               R"("random-trailers":true,"content-padding-addition":"8-24"})"});
}

BENCHMARK(BM_WireGuard)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AmneziaFirst)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AmneziaCurrent)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
