// QUIC data-path costs: sealing a 1-RTT packet (AEAD plus header protection) and opening it, per
// cipher suite, next to the bare AEAD over the same bytes; the per-packet cost of the Cubic
// sender's OnPacketSent and acknowledgement handling, next to the per-packet record keeping of
// the packet-number-indexed queue; and the per-packet cost of the BBR senders in a steady flow,
// next to Cubic's in the same flow. run.sh runs this with `openssl speed` as the outside
// reference in the same session.
#include <benchmark/benchmark.h>

#include <vector>

#include "common/crypto/aead/aead.h"
#include "transport/quic/congestion/bbr/bbr_sender.h"
#include "transport/quic/congestion/bbr/packet_number_indexed_queue.h"
#include "transport/quic/congestion/bbr1/bbr_sender.h"
#include "transport/quic/congestion/controller.h"
#include "transport/quic/congestion/cubic/cubic_sender.h"
#include "transport/quic/protect/keys.h"
#include "transport/quic/protect/protection.h"
#include "transport/quic/wire/packet.h"

namespace {

using namespace orvane::transport::quic;
using protect::CipherSuite;

constexpr size_t kPayload = 1200;  // frames per packet, a full-size datagram less headers

std::unique_ptr<protect::Protector> MakeProtector(CipherSuite suite) {
  std::vector<uint8_t> secret(protect::SecretLength(suite), 0x42);
  auto keys = *protect::DeriveKeys(wire::kVersion1, suite, secret);
  return std::move(*protect::Protector::New(suite, keys));
}

void BM_Seal(benchmark::State& state, CipherSuite suite) {
  auto p = MakeProtector(suite);
  const std::vector<uint8_t> dcid(8, 0xab);
  std::vector<uint8_t> pkt;
  uint64_t pn = 0;
  for (auto _ : state) {
    pkt.clear();
    size_t pn_offset = wire::AppendShortHeader(pkt, dcid, pn, 2, false, false);
    size_t header_len = pkt.size();
    pkt.resize(header_len + kPayload + protect::kTagLength, 0x17);
    if (!p->Seal(pkt, pn_offset, header_len, kPayload, pn++)) state.SkipWithError("seal failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kPayload);
}

void BM_Open(benchmark::State& state, CipherSuite suite) {
  auto p = MakeProtector(suite);
  const std::vector<uint8_t> dcid(8, 0xab);
  std::vector<uint8_t> sealed;
  size_t pn_offset = wire::AppendShortHeader(sealed, dcid, 7, 2, false, false);
  size_t header_len = sealed.size();
  sealed.resize(header_len + kPayload + protect::kTagLength, 0x17);
  if (!p->Seal(sealed, pn_offset, header_len, kPayload, 7)) state.SkipWithError("seal failed");
  std::vector<uint8_t> buf(sealed.size());
  for (auto _ : state) {
    std::copy(sealed.begin(), sealed.end(), buf.begin());
    auto o = p->Open(buf, pn_offset, 6);
    if (!o) state.SkipWithError("open failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kPayload);
}

// Reference: the bare AEAD over the same payload, without header or header protection.
void BM_AeadOnly(benchmark::State& state, CipherSuite suite) {
  std::vector<uint8_t> key(protect::KeyLength(suite), 7), buf(kPayload + 16), ad(11, 1);
  auto a = suite == CipherSuite::kChaCha20Poly1305 ? orvane::crypto::aead::NewChaCha20Poly1305(key)
                                                   : orvane::crypto::aead::NewAesGcm(key);
  uint8_t nonce[12] = {};
  for (auto _ : state) {
    benchmark::DoNotOptimize((*a)->Seal(nonce, {buf.data(), kPayload}, buf.data(), ad));
    nonce[11]++;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kPayload);
}

BENCHMARK_CAPTURE(BM_Seal, aes_128_gcm, CipherSuite::kAes128Gcm);
BENCHMARK_CAPTURE(BM_Open, aes_128_gcm, CipherSuite::kAes128Gcm);
BENCHMARK_CAPTURE(BM_AeadOnly, aes_128_gcm, CipherSuite::kAes128Gcm);
BENCHMARK_CAPTURE(BM_Seal, aes_256_gcm, CipherSuite::kAes256Gcm);
BENCHMARK_CAPTURE(BM_Open, aes_256_gcm, CipherSuite::kAes256Gcm);
BENCHMARK_CAPTURE(BM_AeadOnly, aes_256_gcm, CipherSuite::kAes256Gcm);
BENCHMARK_CAPTURE(BM_Seal, chacha20_poly1305, CipherSuite::kChaCha20Poly1305);
BENCHMARK_CAPTURE(BM_Open, chacha20_poly1305, CipherSuite::kChaCha20Poly1305);
BENCHMARK_CAPTURE(BM_AeadOnly, chacha20_poly1305, CipherSuite::kChaCha20Poly1305);

struct FixedRtt : congestion::RttStats {
  congestion::Duration MinRTT() const override { return std::chrono::milliseconds(50); }
  congestion::Duration SmoothedRTT() const override { return std::chrono::milliseconds(52); }
  congestion::Duration LatestRTT() const override { return std::chrono::milliseconds(53); }
};

// One packet's life in the controller: sent, then acknowledged in its own event, in congestion
// avoidance with the window full, as in a long transfer.
void BM_CubicPerPacket(benchmark::State& state) {
  bool reno = state.range(0) != 0;
  auto s =
      orvane::transport::quic::congestion::cubic::NewCubicSender(reno, 1280, 100000, 20000 * 1280);
  FixedRtt rtt;
  s->SetRTTStatsProvider(&rtt);
  auto now = congestion::Time::FromNanos(1'000'000'000);
  s->OnPacketSent(now, 1280, 0, 1280, true);
  s->OnCongestionEvent(0, 1280, 1280);  // leave slow start
  congestion::PacketNumber pn = 1;
  congestion::AckEvent e;
  e.rtt_updated = true;
  e.acked.resize(1);
  for (auto _ : state) {
    now += std::chrono::microseconds(500);
    const auto window = s->GetCongestionWindow();
    s->OnPacketSent(now, window, pn, 1280, true);
    benchmark::DoNotOptimize(s->HasPacingBudget(now));
    e.event_time = now;
    e.prior_in_flight = window;
    e.acked[0] = {pn, 1280, {}};
    congestion::DeliverAckEvent(*s, e);
    ++pn;
    // Keep the window in range: a loss every 2^16 packets, as a long transfer sees.
    if ((pn & 0xffff) == 0) s->OnCongestionEvent(pn - 1, 1280, window);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CubicPerPacket)->Arg(0)->Arg(1)->ArgName("reno");

enum class Controller { kCubic, kBbr, kBbrConservative, kBbrV1 };

congestion::CongestionControlPtr MakeController(Controller c) {
  namespace cc = orvane::transport::quic::congestion;
  switch (c) {
    case Controller::kCubic:
      return cc::cubic::NewCubicSender(false, 1280, 32 * 1280, 20000 * 1280);
    case Controller::kBbr:
      return cc::bbr::NewBbrSender(1280, 32 * 1280, 20000 * 1280, "standard");
    case Controller::kBbrConservative:
      return cc::bbr::NewBbrSender(1280, 32 * 1280, 20000 * 1280, "conservative");
    case Controller::kBbrV1:
      return cc::bbr1::NewBBRSender(1280, 32 * 1280, 12800000);
  }
  return nullptr;
}

// One packet's life in a steady flow, the same for every controller: a packet leaves every
// 500 us and is acknowledged 100 packets (50 ms) later in its own event, after which the sender
// asks whether it may send and whether the pacer allows it.
void BM_SteadyFlowPerPacket(benchmark::State& state, Controller kind) {
  auto cc = MakeController(kind);
  FixedRtt rtt;
  cc->SetRTTStatsProvider(&rtt);
  constexpr congestion::PacketNumber kInFlight = 100;
  constexpr congestion::ByteCount kSize = 1280;
  auto now = congestion::Time::FromNanos(1'000'000'000);
  congestion::PacketNumber pn = 0;
  for (; pn < kInFlight; ++pn) {
    now += std::chrono::microseconds(500);
    cc->OnPacketSent(now, (pn + 1) * kSize, pn, kSize, true);
  }
  congestion::AckEvent e;
  e.rtt_updated = true;
  e.acked.resize(1);
  for (auto _ : state) {
    now += std::chrono::microseconds(500);
    e.event_time = now;
    e.prior_in_flight = kInFlight * kSize;
    e.acked[0] = {pn - kInFlight, kSize, {}};
    congestion::DeliverAckEvent(*cc, e);
    benchmark::DoNotOptimize(cc->CanSend((kInFlight - 1) * kSize));
    benchmark::DoNotOptimize(cc->HasPacingBudget(now));
    cc->OnPacketSent(now, kInFlight * kSize, pn, kSize, true);
    ++pn;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_SteadyFlowPerPacket, cubic, Controller::kCubic);
BENCHMARK_CAPTURE(BM_SteadyFlowPerPacket, bbr_standard, Controller::kBbr);
BENCHMARK_CAPTURE(BM_SteadyFlowPerPacket, bbr_conservative, Controller::kBbrConservative);
BENCHMARK_CAPTURE(BM_SteadyFlowPerPacket, bbr_orvane_v1, Controller::kBbrV1);

// Reference: the sent-packet record a handler keeps anyway, added and removed per packet.
void BM_PacketRecord(benchmark::State& state) {
  struct Sent {
    int64_t time = 0, size = 0;
  };
  orvane::transport::quic::congestion::bbr::PacketNumberIndexedQueue<Sent> q(256);
  int64_t pn = 0;
  for (auto _ : state) {
    q.Emplace(pn, Sent{pn, 1280});
    if (pn >= 64) q.Remove(pn - 64);
    ++pn;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketRecord);

}  // namespace

BENCHMARK_MAIN();
