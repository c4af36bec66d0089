/*
 * Keeps sent packets on record per packet-number space until an ACK, a loss verdict or the
 * discarding of the space removes them, and turns those events into controller calls and timer
 * deadlines. Sends fill the record; an ACK takes out what it covers, updates the round-trip
 * estimate and then runs loss detection, which may leave a loss time behind. The caller arms its
 * timer from LossDetectionTimer and, when it fires, calls OnLossDetectionTimeout, which either
 * declares losses or names a space to probe. Bytes in flight, the backoff count and the round-trip
 * estimate are shared by the three spaces.
 */
#include "transport/quic/recovery/sent_packet_handler.h"

#include <algorithm>

namespace orvane::transport::quic::recovery {

const Error& ErrAckOfUnsentPacket() {
  static const Error e = Error::New("quic: ACK of a packet never sent");
  return e;
}

// A server starts with the peer validated, so with nothing in flight it arms no timer; a client
// starts without that.
SentPacketHandler::SentPacketHandler(bool is_client, congestion::CongestionControlPtr cc,
                                     Duration max_ack_delay)
    : max_ack_delay_(max_ack_delay), peer_validated_(!is_client) {
  SetCongestionController(std::move(cc));
}

void SentPacketHandler::SetCongestionController(congestion::CongestionControlPtr cc) {
  // The controller receives a pointer to the member rtt_, so one that keeps it sees later samples
  // without another call, and the handler must then stay at the same address.
  cc->SetRTTStatsProvider(&rtt_);
  cc_ = std::move(cc);
}

void SentPacketHandler::OnPacketSent(Space space, const SentPacket& p) {
  SpaceState& st = S(space);
  if (st.discarded) return;
  st.largest_sent = std::max(st.largest_sent, p.pn);
  st.sent[p.pn] = p;
  ++tracked_;
  if (p.in_flight) bytes_in_flight_ += p.size;
  if (p.ack_eliciting && p.in_flight) {
    ++st.ack_eliciting_in_flight;
    st.last_ack_eliciting = p.sent_time;
    last_timer_event_ = p.sent_time;
  }
  // The controller is told after the packet has been added: the sixth 1000-byte packet is reported
  // with 6000 bytes in flight.
  cc_->OnPacketSent(p.sent_time, bytes_in_flight_, p.pn, p.size, p.in_flight);
}

// Callers pass a copy, not the map's own element, because the entry is erased here. The counters
// must undo exactly what OnPacketSent added.
void SentPacketHandler::Forget(SpaceState& st, const SentPacket& p) {
  if (p.in_flight) {
    bytes_in_flight_ -= p.size;
    if (p.ack_eliciting) --st.ack_eliciting_in_flight;
  }
  --tracked_;
  st.sent.erase(p.pn);
}

Duration SentPacketHandler::LossDelay() const {
  Duration base = std::max(rtt_.LatestRTT(), rtt_.SmoothedRTT());
  // Before the first sample this gives 333 ms * 9/8, about 375 ms; with a round trip of 40 ms it
  // gives 45 ms.
  if (base == Duration::zero()) base = kInitialRtt;
  return std::max(base * 9 / 8, kGranularity);
}

Duration DecodeAckDelay(uint64_t field, uint64_t exponent) {
  const uint64_t shift = std::min<uint64_t>(exponent, 20);
  constexpr auto kCapMicros = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(kMaxPeerAckDelay).count());
  // Comparing before shifting keeps a huge field from overflowing. The cap is 16384000 us, so at
  // exponent 20 the limit is 15: a field of 15 is scaled, 16 saturates.
  if (field > (kCapMicros >> shift)) return kMaxPeerAckDelay;
  return std::chrono::microseconds(field << shift);
}

Duration SentPacketHandler::ProbeTimeout(Space space) const {
  Duration srtt = rtt_.SmoothedRTT(), var = rtt_.MeanDeviation();
  if (srtt == Duration::zero()) {
    srtt = kInitialRtt;
    var = kInitialRtt / 2;
  }
  // Without a sample this is 333 + 4 * 166.5 = 999 ms, and 1024 ms in the application space with a
  // 25 ms peer delay.
  Duration pto = srtt + std::max(4 * var, kGranularity);
  if (space == Space::kApplication) pto += max_ack_delay_;
  return pto;
}

std::vector<SentPacket> SentPacketHandler::DetectLost(Space space, Time now) {
  SpaceState& st = S(space);
  // Recomputed from scratch on each run, so no deadline outlives the packet it was set for.
  st.loss_time = Time::Zero();
  std::vector<SentPacket> lost;
  const Duration delay = LossDelay();
  for (auto it = st.sent.begin(); it != st.sent.end() && it->first <= st.largest_acked; ++it) {
    const SentPacket& p = it->second;
    // Either threshold suffices. With 5 as the largest acknowledged, packet 2 is lost at once (5
    // >= 2 + 3), while 3 stays until its delay has passed.
    if (p.sent_time <= now - delay || st.largest_acked >= p.pn + kPacketThreshold) {
      lost.push_back(p);
    } else {
      Time when = p.sent_time + delay;
      if (st.loss_time.IsZero() || when < st.loss_time) st.loss_time = when;
    }
  }
  // Erasing waits until the walk is over, since it would invalidate the iterator.
  for (const auto& p : lost) Forget(st, p);
  return lost;
}

Result<AckOutcome> SentPacketHandler::OnAckReceived(Space space, const wire::Ack& ack,
                                                    Duration ack_delay, Time now) {
  SpaceState& st = S(space);
  AckOutcome out;
  if (ack.ranges.empty() || st.discarded) return out;
  // Checked before any state changes. An ACK for a discarded space has already returned as an
  // empty success.
  if (static_cast<PacketNumber>(ack.Largest()) > st.largest_sent) {
    return Fail(ErrAckOfUnsentPacket());
  }
  // Taken before anything is removed, because the controller is given the bytes in flight from
  // before this ACK.
  const ByteCount prior_in_flight = bytes_in_flight_;
  const auto largest = static_cast<PacketNumber>(ack.Largest());
  st.largest_acked = std::max(st.largest_acked, largest);

  for (const auto& r : ack.ranges) {
    auto it = st.sent.lower_bound(static_cast<PacketNumber>(r.smallest));
    auto end = st.sent.upper_bound(static_cast<PacketNumber>(r.largest));
    for (; it != end; ++it) out.acked.push_back(it->second);
  }
  if (out.acked.empty()) return out;  // nothing new: a duplicate or reordered ACK
  std::sort(out.acked.begin(), out.acked.end(),
            [](const SentPacket& a, const SentPacket& b) { return a.pn < b.pn; });

  congestion::AckEvent event;
  event.event_time = now;
  event.prior_in_flight = prior_in_flight;
  const SentPacket& newest = out.acked.back();
  const bool any_eliciting = std::any_of(out.acked.begin(), out.acked.end(),
                                         [](const SentPacket& p) { return p.ack_eliciting; });
  // A sample needs the frame's largest packet to be newly acknowledged. If 1 was acknowledged
  // earlier, a frame covering 0 to 1 adds only 0 and gives none.
  if (newest.pn == largest && any_eliciting) {
    // The peer's delay does not apply to the handshake spaces, and is bounded by what it
    // announced once the handshake is confirmed.
    Duration delay = Duration::zero();
    if (space == Space::kApplication && ack_delay > Duration::zero()) {
      delay = handshake_confirmed_ ? std::min(ack_delay, max_ack_delay_) : ack_delay;
    }
    // Must precede DetectLost, whose time threshold uses this sample.
    rtt_.UpdateRtt(now - newest.sent_time, delay);
    event.rtt_updated = true;
  }
  if (ack.ecn) {
    // The count is cumulative, so only a rise signals congestion: 1 followed by 1 reports nothing
    // the second time.
    if (ack.ecn->ce > st.ecn_ce) event.ecn_congestion = largest;
    st.ecn_ce = std::max(st.ecn_ce, ack.ecn->ce);
  }

  // Acknowledged packets leave the record first, or loss detection could declare them lost.
  for (const auto& p : out.acked) Forget(st, p);
  out.lost = DetectLost(space, now);
  for (const auto& p : out.lost) {
    if (!p.mtu_probe) event.lost.push_back({p.pn, p.size});
  }
  for (const auto& p : out.acked) {
    if (p.in_flight) event.acked.push_back({p.pn, p.size, Time::Zero()});
  }
  if (space == Space::kHandshake) peer_validated_ = true;
  // A client not yet validated keeps its backoff even though Initial packets are being
  // acknowledged.
  if (peer_validated_) pto_count_ = 0;
  last_timer_event_ = now;
  congestion::DeliverAckEvent(*cc_, event);
  return out;
}

bool SentPacketHandler::AnyAckElicitingInFlight() const {
  return std::any_of(spaces_.begin(), spaces_.end(),
                     [](const SpaceState& s) { return s.ack_eliciting_in_flight > 0; });
}

Time SentPacketHandler::LossDetectionTimer() const {
  Time earliest;
  for (const auto& st : spaces_) {
    if (!st.loss_time.IsZero() && (earliest.IsZero() || st.loss_time < earliest)) {
      earliest = st.loss_time;
    }
  }
  // A pending loss time takes precedence over probe timeouts, even one that would come earlier.
  if (!earliest.IsZero()) return earliest;

  // Doubles per unanswered probe timeout, so a count of 3 waits 8 times as long; the cap bounds
  // the shift.
  const int64_t backoff = int64_t{1} << std::min(pto_count_, 30);
  if (!AnyAckElicitingInFlight()) {
    if (peer_validated_) return Time::Zero();
    // A client whose every packet may have been dropped by an amplification-limited server.
    Space probe = S(Space::kInitial).discarded ? Space::kHandshake : Space::kInitial;
    return last_timer_event_ + ProbeTimeout(probe) * backoff;
  }
  for (Space sp : {Space::kInitial, Space::kHandshake, Space::kApplication}) {
    const SpaceState& st = S(sp);
    if (st.ack_eliciting_in_flight == 0) continue;
    if (sp == Space::kApplication && !handshake_confirmed_) continue;
    Time t = st.last_ack_eliciting + ProbeTimeout(sp) * backoff;
    if (earliest.IsZero() || t < earliest) earliest = t;
  }
  return earliest;
}

TimeoutOutcome SentPacketHandler::OnLossDetectionTimeout(Time now) {
  TimeoutOutcome out;
  std::optional<Space> loss_space;
  for (Space sp : {Space::kInitial, Space::kHandshake, Space::kApplication}) {
    const Time t = S(sp).loss_time;
    if (!t.IsZero() && (!loss_space || t < S(*loss_space).loss_time)) loss_space = sp;
  }
  last_timer_event_ = now;
  if (loss_space) {
    const ByteCount prior_in_flight = bytes_in_flight_;
    // Loss detection also sets the space's next loss time. This path returns without raising the
    // probe backoff.
    out.lost = DetectLost(*loss_space, now);
    out.loss_space = loss_space;
    congestion::AckEvent event;
    event.event_time = now;
    event.prior_in_flight = prior_in_flight;
    for (const auto& p : out.lost) {
      if (!p.mtu_probe) event.lost.push_back({p.pn, p.size});
    }
    congestion::DeliverAckEvent(*cc_, event);
    return out;
  }
  if (!AnyAckElicitingInFlight()) {
    if (peer_validated_) return out;  // nothing armed
    out.probe = S(Space::kInitial).discarded ? Space::kHandshake : Space::kInitial;
  } else {
    Time earliest;
    for (Space sp : {Space::kInitial, Space::kHandshake, Space::kApplication}) {
      const SpaceState& st = S(sp);
      if (st.ack_eliciting_in_flight == 0) continue;
      if (sp == Space::kApplication && !handshake_confirmed_) continue;
      Time t = st.last_ack_eliciting + ProbeTimeout(sp);
      if (!out.probe || t < earliest) {
        earliest = t;
        out.probe = sp;
      }
    }
    if (!out.probe) return out;  // only application data in flight before confirmation
  }
  // Reached only when a probe space was chosen, so a timeout with nothing to probe leaves the
  // backoff alone.
  ++pto_count_;
  return out;
}

void SentPacketHandler::DiscardSpace(Space space) {
  SpaceState& st = S(space);
  for (const auto& [pn, p] : st.sent) {
    if (p.in_flight) bytes_in_flight_ -= p.size;
    --tracked_;
  }
  // Wiping the state also clears the loss time and the in-flight count, so the space arms no
  // timer. The flag is set afterwards because the wipe clears it too; from then on sends and ACKs
  // here are ignored.
  st = SpaceState{};
  st.discarded = true;
  pto_count_ = 0;
}

void SentPacketHandler::ResetSpace(Space space) {
  DiscardSpace(space);
  SpaceState& st = S(space);
  const PacketNumber largest_sent = st.largest_sent;
  st = SpaceState{};
  st.largest_sent = largest_sent;
}

void SentPacketHandler::SetHandshakeConfirmed() {
  handshake_confirmed_ = true;
  peer_validated_ = true;
}

std::optional<Time> SentPacketHandler::NextSendTime(Time now) {
  if (!cc_->CanSend(bytes_in_flight_)) return std::nullopt;
  // The window check above still applies with a full record; only pacing is skipped. The count
  // includes packets outside bytes in flight.
  if (tracked_ >= kMaxTrackedForPacing || cc_->HasPacingBudget(now)) return now;
  Time at = cc_->TimeUntilSend(bytes_in_flight_);
  // A zero or past time from the pacer means now, so the result is never earlier than the caller's
  // time.
  return at.IsZero() || at < now ? now : at;
}

}  // namespace orvane::transport::quic::recovery
