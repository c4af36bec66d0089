// The model-based congestion controllers of the stack's TCP ("bbr" and "bbr3"), driven from the
// TCP sender's own events. The controllers count in packets, as the QUIC senders they share
// their machinery with do: every data segment the connection sends, the first time or again, is
// one packet with the next number; an acknowledgement, cumulative or selective, that covers a
// whole segment acknowledges that packet; a segment is lost once the peer holds three segments'
// worth beyond it, when its bytes are sent again, or when the retransmission timer expires with
// it outstanding. A resend that is acknowledged sooner than the path's minimum RTT after it left
// is not what the peer acknowledged (the first send arrived after all): its bytes leave the
// flight without a sample, which would read as a tiny RTT and a huge rate.
#pragma once

#include <deque>
#include <memory>
#include <span>

#include "common/clock/clock.h"
#include "component/ipstack/packet.h"
#include "transport/quic/congestion/controller.h"

namespace orvane::component::ipstack {

namespace cc = transport::quic::congestion;

enum class Congestion;

class ModelCongestion {
 public:
  // kind: Congestion::kBbr or kBbr3; mss: the connection's segment size.
  ModelCongestion(Congestion kind, uint32_t mss);
  ~ModelCongestion();

  // A data segment [seq, seq+len) left now; a resend declares what is outstanding of those bytes
  // lost first.
  void OnSend(clock::TimePoint now, uint32_t seq, uint32_t len, bool retransmit);
  // An acknowledgement: everything below una, and the blocks the peer holds above it.
  void OnAck(clock::TimePoint now, uint32_t una, std::span<const SackBlock> held);
  // The retransmission timer expired: all that is outstanding is lost.
  void OnTimeout(clock::TimePoint now);
  // One RTT sample of the connection.
  void OnRtt(clock::Duration rtt);

  // The congestion window in bytes.
  uint32_t Window() const;
  // When the next segment may leave by the pacing rate: a time not after now when it may now.
  clock::TimePoint NextSend(clock::TimePoint now) const;
  // Bytes of the controller's packets neither acknowledged nor lost.
  size_t InFlight() const { return in_flight_; }
  cc::CongestionControlEx& Controller() { return *cc_; }
  // "bbr" or "bbr3".
  const char* Name() const { return kind_name_; }
  // Bits per second.
  uint64_t PacingRate() const;

 private:
  struct Sent {
    cc::PacketNumber pn;
    uint32_t seq, len;
    clock::TimePoint sent_at;
    bool resent;
    bool done;  // acknowledged, lost or forgotten
  };
  static cc::Time At(clock::TimePoint t);
  void Deliver(clock::TimePoint now, size_t prior_in_flight);
  void Acked(Sent& s);
  void Lost(Sent& s);

  std::unique_ptr<cc::CongestionControlEx> cc_;
  cc::RttEstimator rtt_;
  uint32_t mss_;
  const char* kind_name_;
  // The packets from the oldest outstanding one on, in the order they were sent.
  std::deque<Sent> sent_;
  cc::PacketNumber next_pn_ = 1;
  size_t in_flight_ = 0;
  std::vector<cc::AckedPacketInfo> acked_;
  std::vector<cc::LostPacketInfo> lost_;
};

}  // namespace orvane::component::ipstack
