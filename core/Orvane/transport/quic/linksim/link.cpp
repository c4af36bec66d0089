#include "transport/quic/linksim/link.h"

namespace orvane::transport::quic::linksim {

Link::Link(Simulator& sim, Impairment impairment, Receiver receiver)
    : sim_(sim), imp_(impairment), receiver_(std::move(receiver)), rng_(impairment.seed) {}

void Link::Send(Packet p) {
  ++stats_.sent;
  if (imp_.mtu > 0 && p.size > imp_.mtu) {
    ++stats_.too_big;
    return;
  }
  if (imp_.loss > 0 && Draw() < imp_.loss) {
    ++stats_.lost;
    return;
  }
  Time depart = sim_.Now();
  if (imp_.rate_bps > 0) {
    if (imp_.queue_bytes > 0 && queued_bytes_ + p.size > imp_.queue_bytes) {
      ++stats_.queue_drops;
      return;
    }
    // Serialisation at the bottleneck: the packet leaves when those ahead of it have left and
    // its own bits are out.
    Time start = busy_until_ > sim_.Now() ? busy_until_ : sim_.Now();
    const int64_t tx_ns = static_cast<int64_t>(
        (static_cast<unsigned __int128>(p.size) * 8 * 1'000'000'000u + imp_.rate_bps - 1) /
        imp_.rate_bps);
    depart = start + Duration(tx_ns);
    busy_until_ = depart;
    queued_bytes_ += p.size;
    const size_t size = p.size;
    sim_.At(depart, [this, size] { queued_bytes_ -= size; });
  }
  Time arrive = depart + imp_.delay;
  if (imp_.reorder > 0 && Draw() < imp_.reorder) {
    ++stats_.reordered;
    arrive += imp_.reorder_delay;
  }
  sim_.At(arrive, [this, p = std::move(p)]() mutable {
    ++stats_.delivered;
    stats_.delivered_bytes += p.size;
    receiver_(std::move(p));
  });
}

}  // namespace orvane::transport::quic::linksim
