// AnyTLS as a data path: our anytls outbound to our anytls server over loopback TCP, 8 MiB per
// iteration uploaded on one stream of a pooled session, against plain TLS (the same TLS client and
// server code, no session layer) over the same loopback path in the same run. The server side
// runs on a worker thread and consumes the bytes; CPU is the whole process's (both ends).
#include <boost/json.hpp>

#include "adapter/outbound/anytls/anytls.h"
#include "adapter/outbound/outbound_testing.h"
#include "bench/common/upload_bench.h"
#include "listener/anytls/server.h"

namespace {

using namespace velora::bench::upload;

void BM_AnyTLS(benchmark::State& state) {
  runtime::WorkerPool workers{1};
  auto tunnel = std::make_shared<SinkTunnel>();
  listener::Env env{.workers = &workers, .clock = clock::System()};
  adapter::inbound::ListenConfig lc(nullptr, clock::System());
  auto srv = listener::anytls::Listener::New(env, lc,
                                             {.listen = "127.0.0.1:0",
                                              .users = {{"bench", "s3cret"}},
                                              .certificate = Pair().cert_pem,
                                              .private_key = Pair().key_pem},
                                             tunnel, {});
  if (!srv) return state.SkipWithError(srv.error().Text().c_str());
  const auto port = (*srv)->AddrList()[0]->GetAddrPort()->port();
  auto o = adapter::outbound::DecodeOption<adapter::outbound::AnyTLSOption>(
      boost::json::parse(R"({"name":"b","server":"127.0.0.1","password":"s3cret",)"
                         R"("skip-cert-verify":true,"port":)" + std::to_string(port) + "}")
          .as_object(),
      {});
  auto out = adapter::outbound::NewAnyTLS(std::move(*o), adapter::outbound::testing::TestEnvironment());
  if (!out) return state.SkipWithError(out.error().Text().c_str());
  OutboundUploads(state, *out);
  (void)(*srv)->Close();
}
BENCHMARK(BM_AnyTLS)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PlainTLS(benchmark::State& state) { PlainUploads(state, true); }
BENCHMARK(BM_PlainTLS)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
