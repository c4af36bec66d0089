// TrustTunnel as a data path: our trusttunnel outbound to our trusttunnel server over loopback
// TCP, 8 MiB per iteration uploaded on one CONNECT stream of a pooled HTTP/2 connection, against
// plain TLS (the same TLS client and server code, no HTTP/2) and plain TCP over the same loopback
// path in the same run; and over HTTP/3 (`quic`) on loopback UDP, against one plain HTTP/3
// request stream between our HTTP/3 client and server on the same QUIC endpoint code with the
// same transport parameters. The server side runs on a worker thread and consumes the bytes; CPU
// is the whole process's (both ends).
#include <boost/json.hpp>

#include "adapter/outbound/outbound_testing.h"
#include "adapter/outbound/trusttunnel/trusttunnel.h"
#include "bench/common/upload_bench.h"
#include "common/net/udp.h"
#include "component/tls/client/quic_server_handshake.h"
#include "listener/trusttunnel/server.h"
#include "transport/http3/conn.h"
#include "transport/quic/endpoint/connection.h"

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

void BM_TrustTunnelH3(benchmark::State& state) {
  runtime::WorkerPool workers{1};
  auto tunnel = std::make_shared<SinkTunnel>();
  listener::Env env{.workers = &workers, .clock = clock::System()};
  adapter::inbound::ListenConfig lc(nullptr, clock::System());
  auto srv = listener::trusttunnel::Listener::New(env, lc,
                                                  {.listen = "127.0.0.1:0",
                                                   .users = {{"bench", "s3cret"}},
                                                   .certificate = Pair().cert_pem,
                                                   .private_key = Pair().key_pem,
                                                   .network = {"udp"}},
                                                  tunnel, {});
  if (!srv) return state.SkipWithError(srv.error().Text().c_str());
  const auto port = (*srv)->AddrList()[0]->GetAddrPort()->port();
  auto o = adapter::outbound::DecodeOption<adapter::outbound::TrustTunnelOption>(
      boost::json::parse(R"({"name":"b","server":"127.0.0.1","username":"bench","password":"s3cret",)"
                         R"("skip-cert-verify":true,"quic":true,"port":)" + std::to_string(port) + "}")
          .as_object(),
      {});
  auto out = adapter::outbound::NewTrustTunnel(std::move(*o), adapter::outbound::testing::TestEnvironment());
  if (!out) return state.SkipWithError(out.error().Text().c_str());
  OutboundUploads(state, *out);
  (void)(*srv)->Close();
}
BENCHMARK(BM_TrustTunnelH3)->UseRealTime()->Unit(benchmark::kMillisecond);

namespace qe = transport::quic::endpoint;

// The transport parameters of the trusttunnel listener and outbound.
transport::quic::wire::TransportParameters ServerParams() {
  transport::quic::wire::TransportParameters tp;
  tp.max_idle_timeout_ms = 74'000;
  tp.initial_max_streams_bidi = uint64_t{1} << 60;
  tp.initial_max_streams_uni = 16;
  tp.initial_max_stream_data_bidi_local = 8 << 20;
  tp.initial_max_stream_data_bidi_remote = 8 << 20;
  tp.initial_max_stream_data_uni = 1 << 20;
  tp.initial_max_data = 32 << 20;
  return tp;
}
transport::quic::wire::TransportParameters ClientParams() {
  transport::quic::wire::TransportParameters tp;
  tp.max_idle_timeout_ms = 74'000;
  tp.initial_max_streams_uni = 16;
  tp.initial_max_stream_data_bidi_local = 128 << 10;
  tp.initial_max_stream_data_bidi_remote = 128 << 10;
  tp.initial_max_stream_data_uni = 1 << 20;
  tp.initial_max_data = 16 << 20;
  return tp;
}

// The reference: one CONNECT request stream of our HTTP/3 client to our HTTP/3 server, whose
// answer body is the sink's acknowledgement.
void BM_PlainHTTP3(benchmark::State& state) {
  runtime::WorkerPool workers{1};
  auto kp = component::ca::ParseKeyPair(Pair().cert_pem, Pair().key_pem);
  if (!kp) return state.SkipWithError("key pair");
  auto stls = std::make_shared<component::tls::client::QuicServerConfig>();
  stls->certificate = *kp;
  stls->alpn = {"h3"};
  auto sex = workers.Next();
  auto spc = net::UDPConn::Listen(sex, netip::MustParseAddrPort("127.0.0.1:0"), clock::System());
  if (!spc) return state.SkipWithError("listen failed");
  net::PacketConnPtr server_pc = *spc;
  const auto addr = (*spc)->LocalAddrPort();
  std::shared_ptr<qe::Listener> ql;
  (void)listener::stream::CloseOn(sex, [&] {
    ql = qe::Listen(server_pc, [stls] {
      qe::ServerOptions q;
      q.tls = stls;
      q.params = ServerParams();
      q.clock = clock::System();
      q.pmtu_discovery = true;
      return q;
    });
    return Ok();
  });
  runtime::Spawn(sex, [ql]() -> net::Task<void> {
    for (;;) {
      auto c = co_await ql->Accept();
      if (!c) co_return;
      auto h3 = transport::http3::Connection::Server(*c);
      runtime::Spawn((*c)->GetExecutor(), [h3]() -> net::Task<void> {
        for (;;) {
          auto in = co_await h3->AcceptRequest();
          if (!in) co_return;
          auto st = in->stream;
          transport::http3::Response r{.status = 200};
          if (!co_await st->WriteHeaders(transport::http3::ResponseFields(r))) continue;
          runtime::Spawn(st->GetExecutor(), Sink(st), "sink");
        }
      }, "h3 requests");
    }
  }, "accept");
  asio::io_context io;
  net::PacketConnPtr client_pc;
  transport::http3::ConnectionPtr client_h3;
  net::ConnPtr c;
  MeasureUploads(
      state, io,
      [&]() -> net::Task<Result<net::ConnPtr>> {
        auto pc = net::UDPConn::Listen(io.get_executor(), netip::MustParseAddrPort("127.0.0.1:0"),
                                       clock::System());
        if (!pc) co_return Fail(pc.error());
        client_pc = *pc;
        auto ccfg = std::make_shared<component::ca::ClientConfig>();
        ccfg->server_name = "bench.test";
        ccfg->insecure_skip_verify = true;
        ccfg->clock = clock::System();
        ccfg->next_protos = {"h3"};
        auto tls = std::make_shared<component::tls::client::Config>();
        tls->tls = ccfg;
        qe::ClientOptions q;
        q.tls = tls;
        q.params = ClientParams();
        q.clock = clock::System();
        q.pmtu_discovery = true;
        auto qc = co_await qe::Dial(client_pc, netip::UDPAddrFrom(addr), std::move(q));
        if (!qc) co_return Fail(qc.error());
        client_h3 = transport::http3::Connection::Client(*qc);
        transport::http3::Request req{.method = "CONNECT", .authority = "sink.test:9"};
        auto st = co_await client_h3->OpenRequest(req);
        if (!st) co_return Fail(st.error());
        auto head = co_await (*st)->ReadHeaders();
        if (!head) co_return Fail(head.error());
        co_return net::ConnPtr(*st);
      },
      &c);
  if (c) (void)c->Close();
  if (client_h3) (void)client_h3->Close();
  for (int i = 0; i < 1000 && io.poll_one(); ++i) {
  }
  if (client_pc) (void)client_pc->Close();
  (void)listener::stream::CloseOn(sex, [&] { return ql->Close(); });
  (void)listener::stream::CloseOn(sex, [&] { return server_pc->Close(); });
}
BENCHMARK(BM_PlainHTTP3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PlainTLS(benchmark::State& state) { PlainUploads(state, true); }
BENCHMARK(BM_PlainTLS)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PlainTCP(benchmark::State& state) { PlainUploads(state, false); }
BENCHMARK(BM_PlainTCP)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
