// One 64 MiB download through our masque outbound from our CONNECT-IP test server on loopback,
// in each mode, in one run: CONNECT-IP over HTTP/3 (IP packets in QUIC datagrams through our IP
// stack on both ends), CONNECT-IP over HTTP/2 (DATAGRAM capsules over TLS and TCP), and, as the
// reference, the layer-4 mode: a plain HTTP/3 CONNECT stream of our QUIC stack to the same
// source. Client, server and source share this process; CPU per byte is the whole process's.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include "adapter/outbound/masque/masque.h"
#include "adapter/outbound/outbound_testing.h"
#include "bench/common/blob_source.h"
#include "bench/common/cpu.h"
#include "common/clock/clock.h"
#include "tests/e2e/masque/masque_server.h"

namespace {

using namespace velora::e2e;
namespace ob = orvane::adapter::outbound;
using orvane::net::Task;

constexpr size_t kBody = 64 << 20;

void Download(benchmark::State& state, const char* network, bool h2) {
  MasqueServer server;
  benchsource::BlobSource source(kBody);
  auto client = mq::NewEcKey();
  std::string text = R"({"name":"m","server":"127.0.0.1","port":)" + std::to_string(h2 ? server.h2_port() : server.h3_port()) +
                     R"(,"private-key":")" + mq::PrivateKeyText(client.get()) + R"(","public-key":")" +
                     server.PublicKeyText() +
                     R"(","ip":"172.16.0.2","uri":"https://tunnel.masque.test/","sni":"masque.test","network":")" +
                     network + R"("})";
  auto o = ob::DecodeOption<ob::MasqueOption>(boost::json::parse(text).as_object(), {});
  auto out = ob::NewMasque(std::move(*o), ob::testing::TestEnvironment());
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

void BM_ConnectIpH3(benchmark::State& s) { Download(s, "", false); }
void BM_ConnectIpH2(benchmark::State& s) { Download(s, "h2", true); }
void BM_PlainH3Stream(benchmark::State& s) { Download(s, "h3-l4proxy", false); }

BENCHMARK(BM_ConnectIpH3)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectIpH2)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainH3Stream)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
