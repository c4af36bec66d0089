// TrustTunnel as a data path: our trusttunnel outbound to our trusttunnel server over loopback
// TCP, 8 MiB per iteration uploaded on one CONNECT stream of a pooled HTTP/2 connection, against
// plain TLS (the same TLS client and server code, no HTTP/2) and plain TCP over the same loopback
// path in the same run; and over HTTP/3 (`quic`) on loopback UDP, against one plain HTTP/3
// request stream between our HTTP/3 client and server on the same QUIC endpoint code with the
// same transport parameters. The server side runs on a worker thread and consumes the bytes; CPU
// is the whole process's (both ends). The echo channel: round trips of echo records against
// round trips of the same size on a stream channel.
#include <boost/json.hpp>

#include "adapter/outbound/outbound_testing.h"
#include "adapter/outbound/trusttunnel/trusttunnel.h"
#include "bench/common/upload_bench.h"
#include "common/net/udp.h"
#include "component/tls/client/quic_server_handshake.h"
#include "listener/trusttunnel/server.h"
#include "transport/http3/conn.h"
#include "transport/quic/endpoint/connection.h"
#include "transport/trusttunnel/icmp_testing.h"
#include "transport/trusttunnel/server.h"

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

// Echo round trips on one channel of our TrustTunnel client to our service over HTTP/2 on loopback
// TCP (no TLS, so the records themselves are what differs): with icmp, an echo channel ("_icmp",
// 23-byte request, 22-byte reply from the test echo handler); the reference, a stream channel on
// the same connection code whose handler echoes each 23-byte write. 1000 round trips an
// iteration, one at a time; the service runs on a worker thread.
void EchoRounds(benchmark::State& state, bool icmp) {
  namespace tt = transport::trusttunnel;
  constexpr int kRounds = 1000;
  runtime::WorkerPool workers{1};
  auto sex = workers.Next();
  auto l = net::TCPListener::Listen(sex, netip::MustParseAddrPort("127.0.0.1:0"), clock::System());
  if (!l) return state.SkipWithError("listen failed");
  std::shared_ptr<net::TCPListener> lis(std::move(*l));
  auto echo = std::make_shared<tt::testing::IcmpEcho>();
  tt::ServerHandler h;
  h.new_icmp_connection = echo->Handler();
  h.new_connection = [](std::string, net::ConnPtr c, net::NetAddrPtr,
                        netip::SocksAddr) -> net::Task<void> {
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n) break;
      if (!co_await c->Write(std::span(buf).first(*n))) break;
    }
  };
  auto svc = std::make_shared<tt::Service>(context::Background(), clock::System(),
                                           std::map<std::string, std::string>{{"bench", "s3cret"}}, std::move(h));
  runtime::Spawn(sex, [lis, svc, sex]() -> net::Task<void> {
    for (;;) {
      auto c = co_await lis->Accept();
      if (!c) co_return;
      runtime::Spawn(sex, svc->ServeConn(*c), "bench trusttunnel serve");
    }
  }, "bench trusttunnel accept");
  auto client = std::make_shared<tt::Client>(tt::ClientOptions{
      .dial = [lis]() -> net::Task<Result<net::ConnPtr>> {
        co_return co_await net::DialTCP(context::Background(), lis->AddrPort());
      },
      .server = lis->AddrPort().String(),
      .username = "bench",
      .password = "s3cret",
      .clock = clock::System()});
  asio::io_context io;
  tt::IcmpConnPtr ic;
  std::shared_ptr<tt::StreamConn> sc;
  bool opened = false;
  asio::co_spawn(io, [&]() -> net::Task<void> {
    if (icmp) {
      auto r = co_await client->ListenICMP();
      if (r) ic = *r;
    } else {
      auto r = co_await client->Dial("127.0.0.1:7");
      if (r) sc = *r;
    }
  }, [&](std::exception_ptr) { opened = true; });
  RunUntil(io, opened);
  if (!ic && !sc) return state.SkipWithError("open failed");
  const netip::Addr dst = netip::MustParseAddr("127.0.0.1");
  auto rounds = [&](int n) {
    bool ok = false, done = false;
    asio::co_spawn(io, [&]() -> net::Task<void> {
      std::array<uint8_t, tt::kPingRequestSize> req{};
      std::vector<uint8_t> back(tt::kPingRequestSize);
      for (int i = 0; i < n; ++i) {
        const uint16_t seq = uint16_t(i);
        if (icmp) {
          auto w = co_await ic->WritePing(1, dst, seq, 64, 56);
          if (!w) co_return;
          auto r = co_await ic->ReadPing();
          if (!r || r->seq != seq) co_return;
        } else {
          req[18] = uint8_t(seq >> 8);
          req[19] = uint8_t(seq);
          if (!co_await sc->Write(req)) co_return;
          size_t got = 0;
          while (got < back.size()) {
            auto r = co_await sc->Read(std::span(back).subspan(got));
            if (!r) co_return;
            got += *r;
          }
          if (back[19] != req[19]) co_return;
        }
      }
      ok = true;
    }, [&](std::exception_ptr) { done = true; });
    RunUntil(io, done);
    return ok;
  };
  if (!rounds(100)) return state.SkipWithError("warm-up failed");
  const double cpu0 = CpuSeconds();
  for (auto _ : state) {
    if (!rounds(kRounds)) return state.SkipWithError("round trip failed");
  }
  const double n = double(state.iterations()) * kRounds;
  state.SetItemsProcessed(int64_t(n));
  state.counters["cpu_us_per_round_trip"] = (CpuSeconds() - cpu0) * 1e6 / n;
  if (ic) (void)ic->Close();
  if (sc) (void)sc->Close();
  client->Close();
  (void)listener::stream::CloseOn(sex, [&] { return lis->Close(); });
  io.run_for(std::chrono::milliseconds(20));
}

void BM_TrustTunnelIcmpEcho(benchmark::State& state) { EchoRounds(state, true); }
BENCHMARK(BM_TrustTunnelIcmpEcho)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TrustTunnelStreamEcho23(benchmark::State& state) { EchoRounds(state, false); }
BENCHMARK(BM_TrustTunnelStreamEcho23)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
