// TrustTunnel as a data path: our trusttunnel outbound to our trusttunnel server over loopback
// TCP, 8 MiB per iteration uploaded on one CONNECT stream of a pooled HTTP/2 connection, against
// plain TLS (the same TLS client and server code, no HTTP/2) and plain TCP over the same loopback
// path in the same run. The server side runs on a worker thread and consumes the bytes; CPU is the whole
// process's (both ends).
#include <boost/json.hpp>

#include "adapter/outbound/outbound_testing.h"
#include "adapter/outbound/trusttunnel/trusttunnel.h"
#include "bench/common/upload_bench.h"
#include "listener/trusttunnel/server.h"

namespace {

using namespace velora::bench::upload;

void BM_TrustTunnelH2(benchmark::State& state) {
  runtime::WorkerPool workers{1};
  auto tunnel = std::make_shared<SinkTunnel>();
  listener::Env env{.workers = &workers, .clock = clock::System()};
  adapter::inbound::ListenConfig lc(nullptr, clock::System());
  auto srv = listener::trusttunnel::Listener::New(env, lc,
                                                  {.listen = "127.0.0.1:0",
                                                   .users = {{"bench", "s3cret"}},
                                                   .certificate = Pair().cert_pem,
                                                   .private_key = Pair().key_pem},
                                                  tunnel, {});
  if (!srv) return state.SkipWithError(srv.error().Text().c_str());
  const auto port = (*srv)->AddrList()[0]->GetAddrPort()->port();
  auto o = adapter::outbound::DecodeOption<adapter::outbound::TrustTunnelOption>(
      boost::json::parse(R"({"name":"b","server":"127.0.0.1","username":"bench","password":"s3cret",)"
                         R"("skip-cert-verify":true,"port":)" + std::to_string(port) + "}")
          .as_object(),
      {});
  auto out = adapter::outbound::NewTrustTunnel(std::move(*o), adapter::outbound::testing::TestEnvironment());
  if (!out) return state.SkipWithError(out.error().Text().c_str());
  OutboundUploads(state, *out);
  (void)(*srv)->Close();
}
BENCHMARK(BM_TrustTunnelH2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PlainTLS(benchmark::State& state) { PlainUploads(state, true); }
BENCHMARK(BM_PlainTLS)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PlainTCP(benchmark::State& state) { PlainUploads(state, false); }
BENCHMARK(BM_PlainTCP)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
