// One bulk download on loopback through our Hysteria (version 1) client and the test server (the
// hello on the control stream, then one proxied stream whose server end writes the bytes), against
// one plain QUIC stream of the same endpoint and the same download through our Hysteria 2 client
// and server, over the same path in the same run. Each side runs on its own event-loop thread; CPU
// per byte is that thread's time. The plain stream and Hysteria 2 keep the endpoint's default
// controller (Cubic); Hysteria sends with its Brutal controller at the rate the hello agreed (set
// far above what loopback carries), as the protocol always does. The Hysteria 2 download runs
// once more with Salamander on both ends, and the Hysteria download once more with XPlus
// obfuscation on both ends, and the Salamander download once more with the client on port
// hopping (a fresh local socket every 100-200 ms). Salamander's own cost per datagram is measured
// beside
// the AES-128-GCM seal and open that QUIC's packet protection spends on the same datagram.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>


#include "bench/common/cpu.h"
#include "bench/common/quic_pair.h"
#include "common/clock/clock.h"
#include "common/net/udp.h"
#include "common/runtime/runtime.h"
#include "component/ca/ca.h"
#include "transport/hysteria/congestion/brutal.h"
#include "transport/hysteria/core/client.h"
#include "transport/hysteria/core/obfs.h"
#include "transport/hysteria/testserver/server.h"
#include "transport/hysteria2/client.h"
#include "transport/hysteria2/hop.h"
#include "transport/hysteria2/salamander.h"
#include "transport/hysteria2/server.h"
#include "transport/quic/endpoint/connection.h"

namespace {

using namespace orvane;
namespace qe = transport::quic::endpoint;
namespace hy2 = transport::hysteria2;
namespace hy = transport::hysteria;
namespace asio = boost::asio;

constexpr size_t kBlob = 128 << 20;

enum class Kind { kPlain, kHysteria, kHysteriaXPlus, kHysteria2, kHysteria2Salamander, kHysteria2SalamanderHop };

constexpr const char* kObfsPassword = "bench-obfs-password";

// The socket beneath an end: Salamander or XPlus over it for those rows.
net::PacketConnPtr Wire(Kind kind, net::PacketConnPtr pc) {
  if (kind == Kind::kHysteriaXPlus) {
    return hy::NewObfsUDPConn(std::move(pc), std::make_shared<hy::XPlusObfuscator>(kObfsPassword));
  }
  if (kind != Kind::kHysteria2Salamander && kind != Kind::kHysteria2SalamanderHop) return pc;
  return hy2::NewSalamanderConn(std::move(pc), *hy2::Salamander::New(kObfsPassword));
}

// The client's packet connection for that row: port hopping over Salamander sockets, to the one
// server port.
Result<net::PacketConnPtr> HoppingWire(const net::Executor& ex, netip::AddrPort server) {
  auto open = [ex]() -> net::Task<Result<net::PacketConnPtr>> {
    auto pc = net::UDPConn::Listen(ex, netip::AddrPort(netip::MustParseAddr("127.0.0.1"), 0),
                                   orvane::clock::System());
    if (!pc) co_return Fail(pc.error());
    co_return Wire(Kind::kHysteria2SalamanderHop, *pc);
  };
  auto first = net::UDPConn::Listen(ex, netip::AddrPort(netip::MustParseAddr("127.0.0.1"), 0),
                                    orvane::clock::System());
  if (!first) return Fail(first.error());
  hy2::HopConfig h;
  h.server = server.addr();
  h.ports = {server.port()};
  h.peer = server;
  h.min_interval = std::chrono::milliseconds(100);
  h.max_interval = std::chrono::milliseconds(200);
  h.clock = clock::System();
  h.open = open;
  return hy2::NewHopPacketConn(std::move(h), Wire(Kind::kHysteria2SalamanderHop, *first));
}

// The rate both ends of Hysteria announce: far above loopback, so that Brutal paces nothing away.
constexpr uint64_t kAnnounced = 10'000'000'000;

benchquic::Transfer Transfer(Kind kind) {
  benchquic::Transfer run;
  runtime::EventLoop server_loop("bench server"), client_loop("bench client");
  const auto lo = netip::AddrPort(netip::MustParseAddr("127.0.0.1"), 0);
  auto spc = net::UDPConn::Listen(server_loop.GetExecutor(), lo, orvane::clock::System());
  if (!spc) return run;
  auto server_addr = netip::UDPAddrFrom((*spc)->LocalAddrPort());
  const bool v1 = kind == Kind::kHysteria || kind == Kind::kHysteriaXPlus;
  const std::string alpn = v1 ? "hysteria" : "h3";
  auto tls = benchquic::ServerTls(alpn);
  auto server_options = [tls] { return benchquic::BulkServerOptions(tls); };
  auto send_blob = [](net::ConnPtr c) { benchquic::SendAndClose(std::move(c), kBlob); };

  std::shared_ptr<hy::testserver::Server> hy_server;
  std::shared_ptr<hy2::Server> hy2_server;
  std::shared_ptr<qe::Listener> listener;
  net::PacketConnPtr server_pc = Wire(kind, *spc);
  asio::post(server_loop.GetExecutor(), [&] {
    if (v1) {
      auto cfg = std::make_shared<hy::testserver::Config>();
      cfg->quic_options = server_options;
      cfg->auth = "bench-password";
      cfg->clock = clock::System();
      cfg->handle_tcp = [send_blob](net::ConnPtr c, std::string, uint16_t) { send_blob(c); };
      hy_server = std::make_shared<hy::testserver::Server>(cfg, server_pc);
      runtime::Spawn(server_loop.GetExecutor(),
                     [s = hy_server]() -> net::Task<void> { (void)co_await s->Serve(); }, "serve");
    } else if (kind == Kind::kHysteria2 || kind == Kind::kHysteria2Salamander ||
               kind == Kind::kHysteria2SalamanderHop) {
      auto cfg = std::make_shared<hy2::ServerConfig>();
      cfg->clock = clock::System();
      cfg->quic_options = server_options;
      cfg->users = {{"bench-password", "bench"}};
      cfg->handle_tcp = [send_blob](net::ConnPtr c, std::string, std::string) { send_blob(c); };
      hy2_server = std::make_shared<hy2::Server>(cfg, server_pc);
      runtime::Spawn(server_loop.GetExecutor(),
                     [s = hy2_server]() -> net::Task<void> { (void)co_await s->Serve(); }, "serve");
    } else {
      listener = qe::Listen(server_pc, server_options);
      runtime::Spawn(server_loop.GetExecutor(), [listener]() -> net::Task<void> {
        auto c = co_await listener->Accept();
        if (!c) co_return;
        auto s = co_await (*c)->AcceptStream();
        if (!s) co_return;
        std::vector<uint8_t> req(16);
        (void)co_await (*s)->Read(req);
        (void)co_await benchquic::WriteBytes(**s, kBlob);
        (void)co_await (*s)->CloseWrite();
        (void)co_await (*c)->AcceptStream();
      }, "bench serve");
    }
  });

  std::promise<size_t> received;
  clock::TimePoint t0, t1;
  const double s0 = benchcpu::Loop(server_loop);
  runtime::Spawn(client_loop.GetExecutor(), [&]() -> net::Task<void> {
    const double c0 = benchcpu::Thread();
    t0 = clock::System()->Now();
    size_t got = 0;
    const uint8_t get[] = {'g', 'e', 't'};
    auto addr = server_addr;
    if (v1) {
      hy::ClientConfig cc;
      cc.auth = "bench-password";
      cc.send_bps = cc.recv_bps = kAnnounced;
      cc.clock = clock::System();
      cc.congestion = [](uint64_t bps) -> transport::quic::congestion::CongestionControlPtr {
        return std::make_unique<hy::congestion::BrutalSender>(bps);
      };
      cc.dial = [addr, kind](const context::Context&) -> net::Task<Result<hy::Dialed>> {
        auto ex = co_await asio::this_coro::executor;
        auto pc = net::UDPConn::Listen(ex, netip::AddrPort(netip::MustParseAddr("127.0.0.1"), 0), orvane::clock::System());
        if (!pc) co_return Fail(pc.error());
        auto wire = Wire(kind, *pc);
        auto conn = co_await qe::Dial(wire, addr, benchquic::BulkClientOptions("hysteria"));
        if (!conn) co_return Fail(conn.error());
        co_return hy::Dialed{*conn, wire};
      };
      auto client = std::make_shared<hy::Client>(std::move(cc));
      auto c = co_await client->DialTCP(context::Background(), "bench.target", 9);
      if (c) {
        (void)co_await (*c)->Write(get);
        got = co_await benchquic::DrainAll(**c);
        (void)(*c)->Close();
      }
      t1 = clock::System()->Now();
      (void)client->Close();
    } else if (kind == Kind::kHysteria2 || kind == Kind::kHysteria2Salamander ||
               kind == Kind::kHysteria2SalamanderHop) {
      hy2::ClientConfig cc;
      cc.auth = "bench-password";
      cc.dial = [addr, kind](const context::Context&) -> net::Task<Result<hy2::Dialed>> {
        auto ex = co_await asio::this_coro::executor;
        net::PacketConnPtr wire;
        if (kind == Kind::kHysteria2SalamanderHop) {
          auto hop = HoppingWire(ex, *addr->GetAddrPort());
          if (!hop) co_return Fail(hop.error());
          wire = *hop;
        } else {
          auto pc = net::UDPConn::Listen(ex, netip::AddrPort(netip::MustParseAddr("127.0.0.1"), 0), orvane::clock::System());
          if (!pc) co_return Fail(pc.error());
          wire = Wire(kind, *pc);
        }
        auto conn = co_await qe::Dial(wire, addr, benchquic::BulkClientOptions("h3"));
        if (!conn) co_return Fail(conn.error());
        co_return hy2::Dialed{*conn, wire};
      };
      auto client = std::make_shared<hy2::Client>(std::move(cc));
      auto c = co_await client->DialTCP(context::Background(), "bench.target:9");
      if (c) {
        (void)co_await (*c)->Write(get);
        got = co_await benchquic::DrainAll(**c);
        (void)(*c)->Close();
      }
      t1 = clock::System()->Now();
      client->Close("done");
    } else {
      auto pc = net::UDPConn::Listen(client_loop.GetExecutor(), lo, orvane::clock::System());
      auto conn = co_await qe::Dial(*pc, server_addr, benchquic::BulkClientOptions("h3"));
      if (conn) {
        auto s = co_await (*conn)->OpenStream();
        if (s) {
          (void)co_await (*s)->Write(get);
          got = co_await benchquic::DrainAll(**s);
        }
        t1 = clock::System()->Now();
        (void)(*conn)->CloseWithError(0, "done");
      }
      (void)(*pc)->Close();
    }
    run.client_cpu = benchcpu::Thread() - c0;
    received.set_value(got);
  }, "bench fetch");
  const size_t got = received.get_future().get();
  run.server_cpu = benchcpu::Loop(server_loop) - s0;
  run.seconds = std::chrono::duration<double>(t1 - t0).count();
  run.ok = got == kBlob;
  std::promise<void> closed;
  asio::post(server_loop.GetExecutor(), [&] {
    if (hy_server) hy_server->Close();
    if (hy2_server) hy2_server->Close();
    if (listener) (void)listener->Close();
    (void)server_pc->Close();
    closed.set_value();
  });
  closed.get_future().wait();
  server_loop.Stop();
  client_loop.Stop();
  return run;
}

void BM_ReferencePlainQuicStream(benchmark::State& state) {
  benchquic::MeasureTransfers(state, kBlob, [] { return Transfer(Kind::kPlain); });
}
void BM_HysteriaStream(benchmark::State& state) {
  benchquic::MeasureTransfers(state, kBlob, [] { return Transfer(Kind::kHysteria); });
}
void BM_HysteriaXPlusStream(benchmark::State& state) {
  benchquic::MeasureTransfers(state, kBlob, [] { return Transfer(Kind::kHysteriaXPlus); });
}
void BM_Hysteria2Stream(benchmark::State& state) {
  benchquic::MeasureTransfers(state, kBlob, [] { return Transfer(Kind::kHysteria2); });
}

void BM_Hysteria2SalamanderStream(benchmark::State& state) {
  benchquic::MeasureTransfers(state, kBlob, [] { return Transfer(Kind::kHysteria2Salamander); });
}

void BM_Hysteria2SalamanderHopStream(benchmark::State& state) {
  benchquic::MeasureTransfers(state, kBlob, [] { return Transfer(Kind::kHysteria2SalamanderHop); });
}

// One datagram of QUIC's usual size through Salamander, each way.
constexpr size_t kDatagram = 1252;

void BM_SalamanderObfuscate(benchmark::State& state) {
  auto s = *hy2::Salamander::New(kObfsPassword);
  std::vector<uint8_t> in(kDatagram, 0x5a), out(kDatagram + hy2::kSalamanderSaltLen);
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.Obfuscate(in, out));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDatagram));
}

void BM_SalamanderDeobfuscate(benchmark::State& state) {
  auto s = *hy2::Salamander::New(kObfsPassword);
  std::vector<uint8_t> plain(kDatagram, 0x5a), wire(kDatagram + hy2::kSalamanderSaltLen),
      out(kDatagram);
  s.Obfuscate(plain, wire);
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.Deobfuscate(wire, out));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDatagram));
}

// The reference: AES-128-GCM over the same datagram with a 16-byte tag, the key set once and the
// nonce per datagram, as QUIC's packet protection does.
void BM_ReferenceAes128GcmSeal(benchmark::State& state) {
  const uint8_t key[16] = {1, 2, 3}, nonce[12] = {4, 5, 6};
  std::vector<uint8_t> in(kDatagram, 0x5a), out(kDatagram + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, nullptr);
  for (auto _ : state) {
    int n = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + kDatagram);
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDatagram));
}

BENCHMARK(BM_ReferencePlainQuicStream)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HysteriaStream)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HysteriaXPlusStream)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hysteria2Stream)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hysteria2SalamanderStream)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hysteria2SalamanderHopStream)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SalamanderObfuscate);
BENCHMARK(BM_SalamanderDeobfuscate);
BENCHMARK(BM_ReferenceAes128GcmSeal);

}  // namespace

BENCHMARK_MAIN();
