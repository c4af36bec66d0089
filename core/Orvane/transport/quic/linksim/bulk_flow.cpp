#include "transport/quic/linksim/bulk_flow.h"

#include <algorithm>

namespace orvane::transport::quic::linksim {

namespace {
using namespace std::chrono_literals;
constexpr PacketNumber kPacketThreshold = 3;
constexpr Duration kInitialRtt = 333ms;
constexpr Duration kGranularity = 1ms;
// When the pacer's answer is "now" but its budget is still short of a packet, look again after
// this long rather than spin.
constexpr Duration kPacingRetry = 100us;

void PutPn(std::vector<uint8_t>& out, PacketNumber pn) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(pn >> (8 * i)));
}

PacketNumber GetPn(const std::vector<uint8_t>& in) {
  PacketNumber pn = 0;
  for (int i = 0; i < 8 && i < static_cast<int>(in.size()); ++i) pn = (pn << 8) | in[i];
  return pn;
}
}  // namespace

BulkFlow::BulkFlow(Simulator& sim, const Impairment& forward, const Impairment& reverse,
                   congestion::CongestionControlPtr cc, ByteCount packet_size, ByteCount ack_size)
    : sim_(sim),
      cc_(std::move(cc)),
      packet_size_(packet_size),
      ack_size_(ack_size),
      forward_(sim, forward, [this](Packet p) { OnReceive(p); }),
      reverse_(sim, reverse, [this](Packet p) { OnAck(GetPn(p.payload)); }) {
  cc_->SetRTTStatsProvider(&rtt_);
}

void BulkFlow::Start() { TrySend(); }

void BulkFlow::ScheduleSend(Time at) {
  if (!send_scheduled_for_.IsZero() && send_scheduled_for_ <= at) return;
  send_scheduled_for_ = at;
  sim_.At(at, [this, at] {
    if (send_scheduled_for_ != at) return;  // superseded by an earlier wake-up
    send_scheduled_for_ = Time::Zero();
    TrySend();
  });
}

void BulkFlow::TrySend() {
  while (cc_->CanSend(in_flight_)) {
    const Time now = sim_.Now();
    if (!cc_->HasPacingBudget(now)) {
      Time at = cc_->TimeUntilSend(in_flight_);
      ScheduleSend(at > now ? at : now + kPacingRetry);
      return;
    }
    SendOne();
  }
}

void BulkFlow::SendOne() {
  const PacketNumber pn = next_pn_++;
  in_flight_ += packet_size_;
  outstanding_[pn] = Sent{sim_.Now(), packet_size_};
  cc_->OnPacketSent(sim_.Now(), in_flight_, pn, packet_size_, true);
  ++stats_.packets_sent;
  stats_.max_window = std::max(stats_.max_window, cc_->GetCongestionWindow());
  Packet p{static_cast<size_t>(packet_size_), {}};
  PutPn(p.payload, pn);
  forward_.Send(std::move(p));
  ArmProbeTimer();
}

void BulkFlow::OnReceive(const Packet& p) {
  // Every packet is acknowledged at once, by its own number.
  Packet ack{static_cast<size_t>(ack_size_), {}};
  PutPn(ack.payload, GetPn(p.payload));
  reverse_.Send(std::move(ack));
}

void BulkFlow::DetectLosses(std::vector<congestion::LostPacketInfo>& lost) {
  const Duration rtt = std::max(rtt_.SmoothedRTT(), rtt_.LatestRTT());
  const Duration loss_delay = std::max(rtt * 9 / 8, kGranularity);
  const Time now = sim_.Now();
  for (auto it = outstanding_.begin(); it != outstanding_.end() && it->first < largest_acked_;) {
    const bool by_count = it->first <= largest_acked_ - kPacketThreshold;
    const bool by_time = now - it->second.sent_time >= loss_delay;
    if (!by_count && !by_time) {
      ++it;
      continue;
    }
    lost.push_back({it->first, it->second.size});
    in_flight_ -= it->second.size;
    ++stats_.packets_declared_lost;
    it = outstanding_.erase(it);
  }
}

void BulkFlow::OnAck(PacketNumber pn) {
  auto it = outstanding_.find(pn);
  if (it == outstanding_.end()) return;  // already declared lost
  congestion::AckEvent event;
  event.event_time = sim_.Now();
  event.prior_in_flight = in_flight_;
  if (pn > largest_acked_) {
    largest_acked_ = pn;
    rtt_.UpdateRtt(sim_.Now() - it->second.sent_time, Duration::zero());
    event.rtt_updated = true;
  }
  event.acked.push_back({pn, it->second.size, Time::Zero()});
  in_flight_ -= it->second.size;
  outstanding_.erase(it);
  ++stats_.packets_acked;
  DetectLosses(event.lost);
  congestion::DeliverAckEvent(*cc_, event);
  probe_backoff_ = 0;
  ArmProbeTimer();
  TrySend();
}

Duration BulkFlow::ProbeTimeout() const {
  if (rtt_.SmoothedRTT() == Duration::zero()) return kInitialRtt * 3;
  return rtt_.SmoothedRTT() + std::max(rtt_.MeanDeviation() * 4, kGranularity);
}

void BulkFlow::ArmProbeTimer() {
  const uint64_t generation = ++probe_generation_;
  sim_.After(ProbeTimeout() * (1 << std::min(probe_backoff_, 10)), [this, generation] {
    if (generation != probe_generation_ || outstanding_.empty()) return;
    // Acknowledgements stopped: losses older than the threshold are declared, and one packet
    // goes out whatever the window, so that its acknowledgement restarts the flow.
    std::vector<congestion::LostPacketInfo> lost;
    const ByteCount prior = in_flight_;
    DetectLosses(lost);
    if (!lost.empty()) {
      congestion::DeliverAckEvent(
          *cc_, congestion::AckEvent{sim_.Now(), prior, false, std::nullopt, lost, {}});
    }
    ++probe_backoff_;
    ++stats_.probes;
    SendOne();
  });
}

}  // namespace orvane::transport::quic::linksim
