// Brutal for Hysteria (version 1): sends at the rate agreed in the hello exchange and does not
// back off on loss; it raises its rate by the loss of the last five seconds (delivered share, at
// least 0.8). The window covers 1.5 round trips (the larger of the latest and smoothed RTT) at
// that rate. The pacer lets 2 ms of data (at least ten datagrams) go in one burst and never
// waits less than 1 ms.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "transport/quic/congestion/controller.h"

namespace orvane::transport::hysteria::congestion {

using quic::congestion::AckedPacketInfo;
using quic::congestion::ByteCount;
using quic::congestion::CongestionControlEx;
using quic::congestion::Duration;
using quic::congestion::LostPacketInfo;
using quic::congestion::PacketNumber;
using quic::congestion::RttStats;
using quic::congestion::Time;

inline constexpr ByteCount kInitialMaxDatagramSize = 1252;
inline constexpr ByteCount kInitialBudget = 10 * kInitialMaxDatagramSize;
inline constexpr ByteCount kWindowWithoutRtt = 10240;
inline constexpr double kWindowFactor = 1.5;
inline constexpr int kSlots = 5;
inline constexpr uint64_t kMinSamples = 50;
inline constexpr double kMinAckRate = 0.8;

class Pacer {
 public:
  // rate: the pacing rate in bytes per second, read at every use.
  Pacer(std::function<uint64_t()> rate, ByteCount budget, ByteCount max_datagram_size)
      : rate_(std::move(rate)), budget_at_last_sent_(budget), max_datagram_size_(max_datagram_size) {}
  ByteCount Budget(Time now) const;
  void SentPacket(Time sent_time, ByteCount bytes);
  Time TimeUntilSend() const;
  void SetMaxDatagramSize(ByteCount size) { max_datagram_size_ = size; }
  ByteCount MaxBurstSize() const;

 private:
  std::function<uint64_t()> rate_;
  ByteCount budget_at_last_sent_;
  ByteCount max_datagram_size_;
  Time last_sent_time_;
};

class BrutalSender final : public CongestionControlEx {
 public:
  // bps: bytes per second.
  explicit BrutalSender(uint64_t bps);
  BrutalSender(const BrutalSender&) = delete;
  BrutalSender& operator=(const BrutalSender&) = delete;

  bool CanSend(ByteCount bytes_in_flight) override { return bytes_in_flight < GetCongestionWindow(); }
  ByteCount GetCongestionWindow() override;
  bool HasPacingBudget(Time now) override { return pacer_.Budget(now) >= max_datagram_size_; }
  bool InRecovery() override { return false; }
  bool InSlowStart() override { return false; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, Time) override {}
  void OnPacketSent(Time sent_time, ByteCount, PacketNumber, ByteCount bytes, bool) override {
    pacer_.SentPacket(sent_time, bytes);
  }
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(ByteCount size) override {
    max_datagram_size_ = size;
    pacer_.SetMaxDatagramSize(size);
  }
  void SetRTTStatsProvider(const RttStats* stats) override { rtt_ = stats; }
  Time TimeUntilSend(ByteCount) override { return pacer_.TimeUntilSend(); }
  void OnCongestionEventEx(ByteCount prior_in_flight, Time event_time,
                           std::span<const AckedPacketInfo> acked,
                           std::span<const LostPacketInfo> lost) override;

  uint64_t Bps() const { return bps_; }
  double AckRate() const { return ack_rate_; }
  uint64_t PacingRate() const {
    return static_cast<uint64_t>(static_cast<double>(bps_) / ack_rate_);
  }
  const Pacer& GetPacer() const { return pacer_; }

 private:
  struct Slot {
    int64_t timestamp = 0;
    uint64_t acks = 0, losses = 0;
  };
  const RttStats* rtt_ = nullptr;
  uint64_t bps_;
  ByteCount max_datagram_size_ = kInitialMaxDatagramSize;
  Pacer pacer_;
  std::array<Slot, kSlots> slots_{};
  double ack_rate_ = 1.0;
};

}  // namespace orvane::transport::hysteria::congestion
