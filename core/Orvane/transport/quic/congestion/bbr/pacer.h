// The token-bucket pacer of the BBR and Brutal senders: bursts of up to 4 ms of the owner's rate
// (at least ten datagrams), then packets spaced by that rate, never closer than 1 ms once the
// budget is spent.
#pragma once

#include <cstdint>
#include <functional>

#include "transport/quic/congestion/controller.h"

namespace orvane::transport::quic::congestion::bbr {

using quic::congestion::ByteCount;
using quic::congestion::Duration;
using quic::congestion::Time;

class Pacer {
 public:
  // bandwidth: the owner's pacing rate in bytes per second.
  Pacer(std::function<uint64_t()> bandwidth, ByteCount initial_budget, ByteCount max_datagram_size);

  ByteCount Budget(Time now) const;
  void SentPacket(Time sent_time, ByteCount size);
  // The zero time when a datagram may leave now.
  Time TimeUntilSend() const;
  void SetMaxDatagramSize(ByteCount size) { max_datagram_size_ = size; }

  ByteCount MaxBurstSize() const;
  ByteCount MaxDatagramSize() const { return max_datagram_size_; }

 private:
  std::function<uint64_t()> bandwidth_;
  ByteCount budget_at_last_sent_;
  ByteCount max_datagram_size_;
  Time last_sent_time_;
};

}  // namespace orvane::transport::quic::congestion::bbr
