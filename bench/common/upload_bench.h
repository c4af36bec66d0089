// One-stream upload benchmarks of a proxy data path: 8 MiB per iteration written in 16 KiB
// chunks, answered by one byte from a sink behind the server, with the whole process's CPU per
// byte. The path under test (an outbound to our own server) and the references on the same
// loopback path (plain TCP, plain TLS) share the pieces here.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/net/tcp.h"
#include "common/runtime/runtime.h"
#include "component/ca/ca.h"
#include "component/tls/tls.h"
#include "constant/adapters.h"
#include "listener/listener_testing.h"

namespace velora::bench::upload {

using namespace orvane;
namespace asio = boost::asio;

inline constexpr size_t kChunk = 16384, kPerIteration = 8u << 20;

inline double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Reads one upload of kPerIteration bytes, answers one byte, and repeats until the end.
inline net::Task<void> Sink(net::ConnPtr c) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    size_t got = 0;
    while (got < kPerIteration) {
      auto n = co_await c->Read(buf);
      if (!n) {
        (void)c->Close();
        co_return;
      }
      got += *n;
    }
    const uint8_t ack = 1;
    if (!co_await c->Write({&ack, 1})) break;
  }
  (void)c->Close();
}

// The tunnel behind a server under test: every connection goes to the sink.
class SinkTunnel final : public listener::testing::RecordingTunnel {
 protected:
  net::Task<void> Serve(net::ConnPtr conn, constant::MetadataPtr) override {
    co_await Sink(std::move(conn));
  }
};

inline const component::ca::GeneratedKeyPair& Pair() {
  static const auto g = component::ca::NewRandomTLSKeyPair("p256");
  return *g;
}

// Runs io until done is set (the client's session tasks stay on io between uploads).
inline void RunUntil(asio::io_context& io, const bool& done) {
  while (!done && io.run_one()) {
  }
  if (io.stopped()) io.restart();
}

// One upload on c and its acknowledgement.
inline bool Upload(asio::io_context& io, const net::ConnPtr& c) {
  bool ok = false, done = false;
  asio::co_spawn(io, [&]() -> net::Task<void> {
    std::vector<uint8_t> chunk(kChunk, 0x5a);
    for (size_t sent = 0; sent < kPerIteration; sent += kChunk) {
      if (!co_await c->Write(chunk)) co_return;
    }
    uint8_t ack = 0;
    auto n = co_await c->Read({&ack, 1});
    ok = n.has_value() && ack == 1;
  }, [&](std::exception_ptr) { done = true; });
  RunUntil(io, done);
  return ok;
}

// Opens c with open (a task run on io), then measures uploads on it: one warm-up, then one per
// iteration, with bytes and CPU per byte as the state's counters. False (the state skipped) when
// the connection or an upload failed.
inline bool MeasureUploads(benchmark::State& state, asio::io_context& io,
                           const std::function<net::Task<Result<net::ConnPtr>>()>& open,
                           net::ConnPtr* out = nullptr) {
  net::ConnPtr c;
  std::string why = "dial failed";
  bool dialed = false;
  asio::co_spawn(io, [&]() -> net::Task<void> {
    auto r = co_await open();
    if (r) {
      c = *r;
    } else {
      why = r.error().Text();
    }
  }, [&](std::exception_ptr) { dialed = true; });
  RunUntil(io, dialed);
  if (!c) {
    state.SkipWithError(why.c_str());
    return false;
  }
  if (out) *out = c;
  if (!Upload(io, c)) {
    state.SkipWithError("warm-up failed");
    return false;
  }
  const double cpu0 = CpuSeconds();
  for (auto _ : state) {
    if (!Upload(io, c)) {
      state.SkipWithError("upload failed");
      return false;
    }
  }
  const double bytes = double(state.iterations()) * double(kPerIteration);
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["cpu_ns_per_byte"] = (CpuSeconds() - cpu0) * 1e9 / bytes;
  return true;
}

// Uploads on one stream of outbound, dialled to a placeholder destination (the server hands it to
// the sink), while the server keeps running; the outbound is closed afterwards.
inline void OutboundUploads(benchmark::State& state, const constant::ProxyAdapterPtr& outbound) {
  asio::io_context io;
  net::ConnPtr c;
  MeasureUploads(
      state, io,
      [&]() -> net::Task<Result<net::ConnPtr>> {
        constant::Metadata m;
        m.host = "sink.test";
        m.dst_port = 9;
        auto r = co_await outbound->DialContext(context::Background(), m);
        if (!r) co_return Fail(r.error());
        co_return net::ConnPtr(*r);
      },
      &c);
  if (c) (void)c->Close();
  (void)outbound->Close();
  for (int i = 0; i < 1000 && io.poll_one(); ++i) {
  }
}

// The references on the same loopback path: plain TCP, or TLS 1.3 with the same key pair, to a
// sink on a worker thread.
inline void PlainUploads(benchmark::State& state, bool tls) {
  runtime::WorkerPool workers{1};
  auto kp = component::ca::ParseKeyPair(Pair().cert_pem, Pair().key_pem);
  auto scfg = std::make_shared<component::tls::ServerConfig>();
  scfg->certificate = [kp] { return Result<component::ca::KeyPair>(*kp); };
  scfg->clock = clock::System();
  auto sex = workers.Next();
  auto l = net::TCPListener::Listen(sex, netip::MustParseAddrPort("127.0.0.1:0"), clock::System());
  if (!l) return state.SkipWithError("listen failed");
  std::shared_ptr<net::TCPListener> listener = std::move(*l);
  runtime::Spawn(sex, [listener, scfg, tls]() -> net::Task<void> {
    for (;;) {
      auto c = co_await listener->Accept();
      if (!c) co_return;
      net::ConnPtr s = *c;
      if (tls) {
        auto t = component::tls::Conn::Server(*c, scfg);
        auto hs = co_await t->Handshake();
        if (!hs) {
          std::fprintf(stderr, "server handshake: %s\n", hs.error().Text().c_str());
          continue;
        }
        s = t;
      }
      runtime::Spawn(co_await asio::this_coro::executor, Sink(s), "sink");
    }
  }, "accept");
  asio::io_context io;
  net::ConnPtr c;
  MeasureUploads(
      state, io,
      [&]() -> net::Task<Result<net::ConnPtr>> {
        auto t = co_await net::DialTCP(context::Background(), listener->AddrPort());
        if (!t || !tls) co_return t;
        auto ccfg = std::make_shared<component::ca::ClientConfig>();
        ccfg->server_name = "bench.test";
        ccfg->insecure_skip_verify = true;
        ccfg->clock = clock::System();
        auto tc = component::tls::Conn::Client(*t, ccfg);
        auto hs = co_await tc->Handshake();
        if (!hs) co_return Fail(hs.error());
        co_return net::ConnPtr(tc);
      },
      &c);
  if (c) (void)c->Close();
  (void)listener->Close();
}

}  // namespace velora::bench::upload
