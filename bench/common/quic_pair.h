// The pieces of the benchmarks that run one bulk transfer over our own QUIC endpoint on loopback:
// transport parameters sized for a bulk stream, a generated server certificate, the client's TLS
// settings for it, writing or draining a stream, and the figures of one transfer per iteration.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "common/net/conn.h"
#include "component/ca/ca.h"
#include "component/tls/client/client.h"
#include "component/tls/client/quic_server_handshake.h"
#include "common/runtime/runtime.h"
#include "transport/quic/endpoint/core.h"
#include "transport/quic/wire/transport_params.h"

namespace benchquic {

namespace tq = orvane::transport::quic;
namespace tc = orvane::component::tls::client;

// Flow-control windows that one loopback stream does not fill: 64 MiB per connection, 16 MiB per
// stream. max_datagram 0 leaves datagrams off.
inline tq::wire::TransportParameters BulkParams(uint64_t max_datagram = 0) {
  tq::wire::TransportParameters tp;
  tp.initial_max_data = 64 << 20;
  tp.initial_max_stream_data_bidi_local = 16 << 20;
  tp.initial_max_stream_data_bidi_remote = 16 << 20;
  tp.initial_max_stream_data_uni = 1 << 20;
  tp.initial_max_streams_bidi = 16;
  tp.initial_max_streams_uni = 16;
  tp.max_idle_timeout_ms = 30000;
  tp.max_datagram_frame_size = max_datagram;
  return tp;
}

// A server TLS identity with a fresh P-256 certificate; nullptr when none could be made.
inline std::shared_ptr<tc::QuicServerConfig> ServerTls(std::string alpn) {
  auto gen = orvane::component::ca::NewRandomTLSKeyPair("p256");
  if (!gen) return nullptr;
  auto kp = orvane::component::ca::ParseKeyPair(gen->cert_pem, gen->key_pem);
  if (!kp) return nullptr;
  auto tls = std::make_shared<tc::QuicServerConfig>();
  tls->certificate = *kp;
  tls->alpn = {std::move(alpn)};
  return tls;
}

// The client side for ServerTls: the generated certificate names no host, so it is not checked.
inline std::shared_ptr<tc::Config> ClientTls(std::string alpn, std::string server_name = "bench.test") {
  auto tls = std::make_shared<orvane::component::ca::ClientConfig>();
  tls->clock = orvane::clock::System();
  tls->server_name = std::move(server_name);
  tls->insecure_skip_verify = true;
  tls->next_protos = {std::move(alpn)};
  auto cfg = std::make_shared<tc::Config>();
  cfg->tls = tls;
  return cfg;
}

// A bulk transfer's endpoint options on the engine's clock: BulkParams with datagrams of up to
// 1,400 bytes, path MTU discovery on.
inline tq::endpoint::ServerOptions BulkServerOptions(std::shared_ptr<tc::QuicServerConfig> tls) {
  tq::endpoint::ServerOptions o;
  o.clock = orvane::clock::System();
  o.tls = std::move(tls);
  o.params = BulkParams(1400);
  o.pmtu_discovery = true;
  return o;
}
inline tq::endpoint::ClientOptions BulkClientOptions(std::string alpn) {
  tq::endpoint::ClientOptions o;
  o.clock = orvane::clock::System();
  o.tls = ClientTls(std::move(alpn));
  o.params = BulkParams(1400);
  o.pmtu_discovery = true;
  return o;
}

// Writes bytes bytes on c in 256 KiB writes; false when a write fails.
inline orvane::net::Task<bool> WriteBytes(orvane::net::Conn& c, size_t bytes) {
  std::vector<uint8_t> chunk(256 << 10, 0x5a);
  for (size_t sent = 0; sent < bytes;) {
    const size_t n = std::min(chunk.size(), bytes - sent);
    size_t done = 0;
    while (done < n) {
      auto w = co_await c.Write(std::span(chunk).first(n).subspan(done));
      if (!w) co_return false;
      done += *w;
    }
    sent += n;
  }
  co_return true;
}

// Reads c until it ends; the number of bytes read.
inline orvane::net::Task<size_t> DrainAll(orvane::net::Conn& c) {
  std::vector<uint8_t> buf(256 << 10);
  size_t got = 0;
  for (;;) {
    auto n = co_await c.Read(buf);
    if (!n) break;
    got += *n;
  }
  co_return got;
}

// Writes bytes bytes on c and closes it, as a task of its own.
inline void SendAndClose(orvane::net::ConnPtr c, size_t bytes) {
  auto ex = c->GetExecutor();
  orvane::runtime::Spawn(ex, [c, bytes]() -> orvane::net::Task<void> {
    (void)co_await WriteBytes(*c, bytes);
    (void)c->Close();
  }, "bench send");
}

// One measured transfer: wall time and the CPU time of each side's loop.
struct Transfer {
  bool ok = false;
  double seconds = 0, client_cpu = 0, server_cpu = 0;
};

// Sets throughput and the CPU per byte of each side from the totals of a run.
inline void Report(benchmark::State& state, double bytes, double seconds, double client_cpu,
                   double server_cpu) {
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["MB_per_s"] = bytes / seconds / 1e6;
  state.counters["client_ns_per_byte"] = client_cpu * 1e9 / bytes;
  state.counters["server_ns_per_byte"] = server_cpu * 1e9 / bytes;
}

// Runs one transfer of bytes bytes per iteration (manual time) and reports their totals.
inline void MeasureTransfers(benchmark::State& state, size_t bytes,
                             const std::function<Transfer()>& transfer) {
  double seconds = 0, client = 0, server = 0, total = 0;
  for (auto _ : state) {
    const Transfer r = transfer();
    if (!r.ok) {
      state.SkipWithError("transfer failed");
      return;
    }
    state.SetIterationTime(r.seconds);
    seconds += r.seconds;
    client += r.client_cpu;
    server += r.server_cpu;
    total += static_cast<double>(bytes);
  }
  Report(state, total, seconds, client, server);
}

}  // namespace benchquic
