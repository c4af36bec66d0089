/*
 * Turns each acknowledgement event into per-second counts of acknowledged and lost packets, and
 * derives from them the delivered share that divides both the pacing rate and the window. The
 * pacer asks for the rate through a callback, so a new share needs no call to pass it on.
 */
#include "transport/quic/congestion/brutal/brutal_sender.h"

#include <algorithm>

namespace orvane::transport::quic::congestion::brutal {

BrutalSender::BrutalSender(uint64_t bps)
    : bps_(bps),
      pacer_([this] { return PacingRate(); }, 10 * kInitialMaxDatagramSize,
             kInitialMaxDatagramSize) {}

uint64_t BrutalSender::PacingRate() const {
  return static_cast<uint64_t>(static_cast<double>(bps_) / ack_rate_);
}

ByteCount BrutalSender::GetCongestionWindow() {
  if (!rtt_ || rtt_->SmoothedRTT().count() <= 0) return kWindowWithoutRtt;
  const double rtt = static_cast<double>(rtt_->SmoothedRTT().count()) / 1e9;
  // Bytes per second times seconds, doubled: 1,250,000 at 100 ms gives 250,000, and a share of 0.8
  // raises that to 312,500.
  const auto w = static_cast<ByteCount>(static_cast<double>(bps_) * rtt * 2 / ack_rate_);
  return std::max(w, max_datagram_size_);
}

bool BrutalSender::CanSend(ByteCount bytes_in_flight) {
  return bytes_in_flight <= GetCongestionWindow();
}

bool BrutalSender::HasPacingBudget(Time now) { return pacer_.Budget(now) >= max_datagram_size_; }

Time BrutalSender::TimeUntilSend(ByteCount) { return pacer_.TimeUntilSend(); }

void BrutalSender::OnPacketSent(Time sent_time, ByteCount, PacketNumber, ByteCount bytes, bool) {
  pacer_.SentPacket(sent_time, bytes);
}

void BrutalSender::SetMaxDatagramSize(ByteCount size) {
  max_datagram_size_ = size;
  pacer_.SetMaxDatagramSize(size);
}

void BrutalSender::OnCongestionEventEx(ByteCount, Time event_time,
                                       std::span<const AckedPacketInfo> acked,
                                       std::span<const LostPacketInfo> lost) {
  const int64_t s = event_time.Nanos() / 1'000'000'000;
  // Seconds five apart share a slot: second 16 lands on index 1 and replaces what second 11 left
  // there.
  auto& slot = slots_[static_cast<size_t>(s % kSlots)];
  if (slot.timestamp == s) {
    slot.acks += acked.size();
    slot.losses += lost.size();
  } else {
    slot = {s, acked.size(), lost.size()};
  }
  uint64_t acks = 0, losses = 0;
  for (const auto& sl : slots_) {
    // A second without events leaves its slot stale, so age is tested here: at second 16 a slot
    // from second 10 is skipped.
    if (sl.timestamp >= s - kSlots) {
      acks += sl.acks;
      losses += sl.losses;
    }
  }
  // Also catches a total of zero, which would make the division below 0 / 0.
  if (acks + losses < kMinSamples) {
    ack_rate_ = 1.0;
  } else {
    ack_rate_ = std::max(static_cast<double>(acks) / static_cast<double>(acks + losses), kMinAckRate);
  }
}

}  // namespace orvane::transport::quic::congestion::brutal
