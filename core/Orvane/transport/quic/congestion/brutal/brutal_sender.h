// Brutal: a controller that sends at a configured rate and does not back off on loss. It raises
// its rate in proportion to the loss of the last five seconds (delivered share, at least 0.8), so
// that what arrives stays at the configured rate; the window covers two round trips of it.
#pragma once

#include <array>
#include <cstdint>

#include "transport/quic/congestion/bbr/pacer.h"
#include "transport/quic/congestion/controller.h"

namespace orvane::transport::quic::congestion::brutal {

inline constexpr ByteCount kInitialMaxDatagramSize = 1280;
inline constexpr ByteCount kWindowWithoutRtt = 10240;
inline constexpr int kSlots = 5;
inline constexpr uint64_t kMinSamples = 50;
inline constexpr double kMinAckRate = 0.8;

class BrutalSender final : public CongestionControlEx {
 public:
  // bps: the target rate in bytes per second.
  explicit BrutalSender(uint64_t bps);
  BrutalSender(const BrutalSender&) = delete;
  BrutalSender& operator=(const BrutalSender&) = delete;

  bool CanSend(ByteCount bytes_in_flight) override;
  ByteCount GetCongestionWindow() override;
  bool HasPacingBudget(Time now) override;
  bool InRecovery() override { return false; }
  bool InSlowStart() override { return false; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, Time) override {}
  void OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber pn, ByteCount bytes,
                    bool is_retransmittable) override;
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(ByteCount size) override;
  void SetRTTStatsProvider(const RttStats* stats) override { rtt_ = stats; }
  Time TimeUntilSend(ByteCount bytes_in_flight) override;
  void OnCongestionEventEx(ByteCount prior_in_flight, Time event_time,
                           std::span<const AckedPacketInfo> acked,
                           std::span<const LostPacketInfo> lost) override;

  uint64_t Bps() const { return bps_; }
  double AckRate() const { return ack_rate_; }
  // The pacing rate in bytes per second.
  uint64_t PacingRate() const;

 private:
  struct Slot {
    int64_t timestamp = 0;
    uint64_t acks = 0, losses = 0;
  };
  const RttStats* rtt_ = nullptr;
  uint64_t bps_;
  ByteCount max_datagram_size_ = kInitialMaxDatagramSize;
  bbr::Pacer pacer_;
  std::array<Slot, kSlots> slots_{};
  double ack_rate_ = 1.0;
};

}  // namespace orvane::transport::quic::congestion::brutal
