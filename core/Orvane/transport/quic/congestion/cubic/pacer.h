// A token-bucket pacer at 125 % of its owner's bandwidth estimate: bursts of up to 2 ms of that
// rate (at least ten datagrams), then packets spaced by the rate, never closer than 1 ms once the
// budget is spent.
#pragma once

#include <functional>

#include "transport/quic/congestion/controller.h"

namespace orvane::transport::quic::congestion::cubic {

using quic::congestion::Bandwidth;
using quic::congestion::ByteCount;
using quic::congestion::Duration;
using quic::congestion::Time;

class Pacer {
 public:
  // bandwidth: the owner's estimate in bits per second (all ones: infinite).
  explicit Pacer(std::function<Bandwidth()> bandwidth);

  ByteCount Budget(Time now) const;
  void SentPacket(Time sent_time, ByteCount size);
  // The zero time when a datagram may leave now.
  Time TimeUntilSend() const;
  void SetMaxDatagramSize(ByteCount size) { max_datagram_size_ = size; }

  ByteCount MaxBurstSize() const;
  // Bytes per second: the estimate / 8 * 5 / 4, in that order of integer steps.
  uint64_t AdjustedBandwidth() const;

 private:
  // Bytes the adjusted rate delivers in span, saturated at the largest signed 64-bit value.
  ByteCount BytesIn(Duration span) const;

  std::function<Bandwidth()> bandwidth_;
  ByteCount budget_at_last_sent_ = 0;
  ByteCount max_datagram_size_ = 1252;
  Time last_sent_time_;
};

}  // namespace orvane::transport::quic::congestion::cubic
