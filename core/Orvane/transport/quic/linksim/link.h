// One direction of a simulated network path with the impairments a real one shows: a bottleneck
// rate with a drop-tail queue, propagation delay, random loss and reordering (a packet held back
// by an extra delay, so that later packets overtake it).
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "transport/quic/linksim/simulator.h"

namespace orvane::transport::quic::linksim {

struct Packet {
  size_t size = 0;               // bytes on the wire: what the rate and the queue count
  std::vector<uint8_t> payload;  // what the receiver gets
};

struct Impairment {
  uint64_t rate_bps = 0;      // 0: no rate limit (and no queue)
  Duration delay{0};          // one-way propagation delay
  size_t queue_bytes = 0;     // drop-tail limit of the bottleneck queue; 0: unlimited
  double loss = 0;            // probability that a packet is dropped on entry
  double reorder = 0;         // probability that a packet is held back
  Duration reorder_delay{0};  // extra delay of a held-back packet
  uint64_t seed = 1;
  size_t mtu = 0;             // packets larger than this are dropped; 0: no limit
};

struct LinkStats {
  uint64_t sent = 0, delivered = 0, lost = 0, queue_drops = 0, reordered = 0, too_big = 0;
  uint64_t delivered_bytes = 0;
};

class Link {
 public:
  using Receiver = std::function<void(Packet)>;
  Link(Simulator& sim, Impairment impairment, Receiver receiver);

  void Send(Packet p);
  const LinkStats& Stats() const { return stats_; }
  size_t QueuedBytes() const { return queued_bytes_; }

 private:
  // A uniform draw in [0, 1) that does not depend on the standard library's distributions,
  // which differ between library versions.
  double Draw() { return static_cast<double>(rng_() >> 11) * 0x1.0p-53; }

  Simulator& sim_;
  Impairment imp_;
  Receiver receiver_;
  std::mt19937_64 rng_;
  Time busy_until_;
  size_t queued_bytes_ = 0;
  LinkStats stats_;
};

}  // namespace orvane::transport::quic::linksim
