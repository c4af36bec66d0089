// What the QUIC fuzz targets share: one generated certificate, the client's TLS settings, the
// transport parameters both sides offer, and a client and a server (our own endpoint cores, in
// memory) with the datagrams on their way between them and the time the input moves.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "component/ca/ca.h"
#include "transport/quic/endpoint/core.h"

namespace orvane::transport::quic::fuzz {

namespace tc = orvane::component::tls::client;

inline const component::ca::KeyPair& Certificate() {
  static const component::ca::KeyPair kp = [] {
    auto gen = component::ca::NewRandomTLSKeyPair("p256");
    if (!gen) std::abort();
    auto parsed = component::ca::ParseKeyPair(gen->cert_pem, gen->key_pem);
    if (!parsed) std::abort();
    return *parsed;
  }();
  return kp;
}

// The client's TLS: any certificate, the name and protocol the server answers to.
inline std::shared_ptr<component::ca::ClientConfig> ClientTls() {
  auto tls = std::make_shared<component::ca::ClientConfig>();
  tls->clock = clock::System();
  tls->server_name = "quic.test";
  tls->insecure_skip_verify = true;  // the generated certificate names no host
  tls->next_protos = {"fuzz"};
  return tls;
}

// The server's TLS: the certificate and the protocol.
inline std::shared_ptr<tc::QuicServerConfig> ServerTls() {
  auto server = std::make_shared<tc::QuicServerConfig>();
  server->certificate = Certificate();
  server->alpn = {"fuzz"};
  return server;
}

struct Tls {
  std::shared_ptr<const tc::Config> client;
  std::shared_ptr<const tc::QuicServerConfig> server;
};

// Both sides' TLS without tickets, the same for every run.
inline const Tls& TheTls() {
  static const Tls t = [] {
    Tls out;
    out.server = ServerTls();
    auto cfg = std::make_shared<tc::Config>();
    cfg->tls = ClientTls();
    out.client = cfg;
    return out;
  }();
  return t;
}

// Small windows, so that flow control and stream limits are soon reached.
inline wire::TransportParameters Params() {
  wire::TransportParameters tp;
  tp.initial_max_data = 64 << 10;
  tp.initial_max_stream_data_bidi_local = 16 << 10;
  tp.initial_max_stream_data_bidi_remote = 16 << 10;
  tp.initial_max_stream_data_uni = 16 << 10;
  tp.initial_max_streams_bidi = 4;
  tp.initial_max_streams_uni = 4;
  tp.max_datagram_frame_size = 1200;
  tp.max_idle_timeout_ms = 30000;
  return tp;
}

// A client, a server once the client's first Initial has started one, and the datagrams each has
// sent that the other has not yet been given.
struct Pair {
  congestion::Time now_ = congestion::Time{} + std::chrono::hours(1);
  std::optional<endpoint::Core> client_, server_;
  std::deque<endpoint::Bytes> to_server_, to_client_;

  // The client, with the shared TLS and `params`, started (its first Initial queued to send).
  void StartClient(wire::TransportParameters params) {
    endpoint::ClientOptions o;
    o.tls = TheTls().client;
    o.params = std::move(params);
    o.clock = clock::System();
    client_.emplace(std::move(o));
    if (!client_->Start(now_)) std::abort();
  }

  // What both sides have to send, queued (at most 256 datagrams each way).
  void Collect() {
    for (int i = 0; i < 64; ++i) {
      auto d = client_->NextDatagram(now_);
      if (!d) break;
      if (to_server_.size() < 256) to_server_.push_back(std::move(*d));
    }
    if (!server_) return;
    for (int i = 0; i < 64; ++i) {
      auto d = server_->NextDatagram(now_);
      if (!d) break;
      if (to_client_.size() < 256) to_client_.push_back(std::move(*d));
    }
  }

  // The timers that are due, fired.
  void Timers() {
    for (endpoint::Core* c : {&*client_, server_ ? &*server_ : nullptr}) {
      if (c && c->NextTimeout() != congestion::Time{} && c->NextTimeout() <= now_)
        c->OnTimeout(now_);
    }
  }

  void Advance(congestion::Duration d) {
    now_ += d;
    Timers();
  }

  // Time passes, as an operation byte says: 1 to 32 ms, or (bit 7) up to a few seconds.
  void PassTime(uint8_t op) {
    Advance((op & 128) ? std::chrono::milliseconds(100 * ((op >> 3) & 15) + 100)
                       : std::chrono::milliseconds(((op >> 3) & 31) + 1));
  }

  // The ordinary exchange: up to 16 datagrams each way (bits 3 to 6), in order, through
  // `deliver` (true: towards the server).
  template <class Deliver>
  static void Exchange(uint8_t op, Deliver deliver) {
    for (int i = 0; i <= ((op >> 3) & 15); ++i) {
      deliver(true);
      deliver(false);
    }
  }

  // The next datagram dropped (bit 3: the one towards the client).
  void DropNext(uint8_t op) {
    auto& q = (op & 8) ? to_client_ : to_server_;
    if (!q.empty()) q.pop_front();
  }

  // The streams the peer opened, added to `streams`.
  static void AcceptAll(endpoint::Core& c, std::vector<endpoint::StreamId>& streams) {
    while (auto id = c.AcceptStream(true)) streams.push_back(*id);
    while (auto id = c.AcceptStream(false)) streams.push_back(*id);
  }

  // The application steps both sides' fuzzers share, chosen by bits 5 to 7 of `op` (1 or 2:
  // write to a stream, ending it with bit 4; 3: reset one; 4: stop sending on one; 5: send a
  // datagram; 7 with bits 3 and 4: close), their arguments taken from `next`; the bytes written.
  // (0 and 6 are each fuzzer's own.)
  template <class Next>
  static uint64_t StreamStep(endpoint::Core& c, const std::vector<endpoint::StreamId>& streams,
                             uint8_t op, Next next) {
    switch ((op >> 5) & 7) {
      case 1:
      case 2: {
        if (streams.empty()) break;
        const endpoint::StreamId id = streams[next() % streams.size()];
        const size_t n = std::min<size_t>(c.Sendable(id), size_t{next()} * 16);
        std::vector<uint8_t> b(n, 'q');
        if (c.Write(id, b, (op & 16) != 0)) return n;
        break;
      }
      case 3:
        if (!streams.empty()) c.ResetStream(streams[next() % streams.size()], next());
        break;
      case 4:
        if (!streams.empty()) c.StopSending(streams[next() % streams.size()], next());
        break;
      case 5: {
        std::vector<uint8_t> b(std::min<size_t>(next(), c.DatagramRoom()), 'd');
        (void)c.SendDatagram(b);
        break;
      }
      case 7:
        if ((op & 16) && (op & 8)) c.Close((op & 1) != 0, next(), "fuzz");
        break;
    }
    return 0;
  }

  // What arrived on each of `streams`, read (at most 64 reads each); the number of bytes read.
  static uint64_t ReadAll(endpoint::Core& c, const std::vector<endpoint::StreamId>& streams) {
    uint64_t total = 0;
    uint8_t buf[2048];
    for (endpoint::StreamId id : streams) {
      bool fin = false;
      for (int i = 0; i < 64; ++i) {
        const size_t n = c.Read(id, buf, &fin);
        if (n == 0) break;
        if (n > sizeof buf) std::abort();
        total += n;
      }
    }
    return total;
  }

  // Everything both sides have to send, delivered through `deliver` (true: towards the server),
  // until they are quiet.
  template <class Deliver>
  void FlushThrough(Deliver deliver) {
    for (int round = 0; round < 32; ++round) {
      Collect();
      if (to_server_.empty() && to_client_.empty()) return;
      while (!to_server_.empty()) deliver(true);
      while (!to_client_.empty()) deliver(false);
    }
  }

  // Both ends left alone for 100 rounds of 20 ms, everything they send delivered through
  // `deliver`, checked after each: what was broken must end or heal.
  template <class Deliver>
  void Settle(Deliver deliver, congestion::Time start) {
    for (int i = 0; i < 100; ++i) {
      FlushThrough(deliver);
      Advance(std::chrono::milliseconds(20));
      Check(start);
    }
  }

  // No sample can be longer than the time that passed since `start`, so neither can the smoothed
  // RTT; the probe timeout is always ahead.
  void Check(congestion::Time start) const {
    const auto passed = std::max<congestion::Duration>(now_ - start, std::chrono::seconds(1));
    for (const endpoint::Core* c : {&*client_, server_ ? &*server_ : nullptr}) {
      if (!c) continue;
      const auto& rtt = c->Recovery().Rtt();
      if (rtt.SmoothedRTT() < congestion::Duration::zero() || rtt.SmoothedRTT() > passed ||
          rtt.LatestRTT() < congestion::Duration::zero() || rtt.LatestRTT() > passed) {
        std::fprintf(stderr, "%s RTT out of bounds: smoothed %lld ns, latest %lld ns\n",
                     c->IsClient() ? "client" : "server",
                     static_cast<long long>(rtt.SmoothedRTT().count()),
                     static_cast<long long>(rtt.LatestRTT().count()));
        std::abort();
      }
      if (c->Recovery().ProbeTimeout(recovery::Space::kApplication) <=
          congestion::Duration::zero()) {
        std::fprintf(stderr, "%s probe timeout not positive\n",
                     c->IsClient() ? "client" : "server");
        std::abort();
      }
    }
  }
};

}  // namespace orvane::transport::quic::fuzz
