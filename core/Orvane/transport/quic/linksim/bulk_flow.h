// A bulk sender and its receiver over two simulated links, driven by a congestion controller
// through the controller contract: the sender fills the window (paced), the receiver answers each
// packet with an acknowledgement, and the sender measures RTT, declares losses by packet and time
// thresholds and probes when acknowledgements stop. Enough of a transport to watch a controller
// on a link; not QUIC's wire format.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "transport/quic/congestion/controller.h"
#include "transport/quic/linksim/link.h"
#include "transport/quic/linksim/simulator.h"

namespace orvane::transport::quic::linksim {

using congestion::ByteCount;
using congestion::PacketNumber;

struct FlowStats {
  uint64_t packets_sent = 0;
  uint64_t packets_acked = 0;
  uint64_t packets_declared_lost = 0;
  uint64_t probes = 0;
  ByteCount max_window = 0;
};

class BulkFlow {
 public:
  BulkFlow(Simulator& sim, const Impairment& forward, const Impairment& reverse,
           congestion::CongestionControlPtr cc, ByteCount packet_size = 1280,
           ByteCount ack_size = 50);

  void Start();

  const Link& Forward() const { return forward_; }
  const Link& Reverse() const { return reverse_; }
  const FlowStats& Stats() const { return stats_; }
  const congestion::RttEstimator& Rtt() const { return rtt_; }
  congestion::CongestionControl& Controller() { return *cc_; }
  ByteCount BytesInFlight() const { return in_flight_; }

 private:
  struct Sent {
    Time sent_time;
    ByteCount size = 0;
  };

  void TrySend();
  void SendOne();
  void OnAck(PacketNumber pn);
  void OnReceive(const Packet& p);
  void DetectLosses(std::vector<congestion::LostPacketInfo>& lost);
  void ArmProbeTimer();
  void ScheduleSend(Time at);
  Duration ProbeTimeout() const;

  Simulator& sim_;
  congestion::CongestionControlPtr cc_;
  congestion::RttEstimator rtt_;
  ByteCount packet_size_;
  ByteCount ack_size_;
  Link forward_;
  Link reverse_;

  PacketNumber next_pn_ = 0;
  PacketNumber largest_acked_ = congestion::kInvalidPacketNumber;
  std::map<PacketNumber, Sent> outstanding_;
  ByteCount in_flight_ = 0;
  Time send_scheduled_for_;  // zero: no send wake-up pending
  uint64_t probe_generation_ = 0;
  int probe_backoff_ = 0;
  FlowStats stats_;
};

}  // namespace orvane::transport::quic::linksim
