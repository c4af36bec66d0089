/*
 * Translates a TCP sender's sequence ranges into the numbered packets the BBR controllers count
 * in. OnSend appends a record to sent_; OnAck and OnTimeout walk those records, mark them done and
 * gather the outcome in acked_ and lost_, which Deliver hands to the controller as one event.
 * in_flight_ is the sum of the records not yet done, so a record must be marked done and
 * subtracted together, once.
 */
#include "component/ipstack/model_cc.h"

#include <algorithm>
#include <limits>

#include "component/ipstack/bbr3.h"
#include "component/ipstack/stack.h"
#include "transport/quic/congestion/bbr/bbr_sender.h"

namespace orvane::component::ipstack {

namespace {

// The signed difference keeps the order right across sequence wraparound: Le(0xfffffff0, 0x10)
// sees -32 and is true. It holds while the two numbers are less than 2^31 apart.
bool Le(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }
bool Ge(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) >= 0; }

constexpr uint32_t kInitialWindowSegments = 10;
constexpr cc::ByteCount kMaxWindow = cc::ByteCount{64} << 20;
// A segment is lost once the peer holds this many segments' worth of what was sent after it.
constexpr uint32_t kReorderSegments = 3;

}  // namespace

ModelCongestion::ModelCongestion(Congestion kind, uint32_t mss)
    : mss_(mss), kind_name_(kind == Congestion::kBbr3 ? "bbr3" : "bbr") {
  const cc::ByteCount initial = cc::ByteCount{kInitialWindowSegments} * mss;
  if (kind == Congestion::kBbr3) {
    cc_ = std::make_unique<Bbr3Sender>(mss, initial, kMaxWindow);
  } else {
    cc_ = cc::bbr::NewBbrSender(mss, initial, kMaxWindow, "");
  }
  // The controller is given the address of a member, so this object must stay where it was built.
  cc_->SetRTTStatsProvider(&rtt_);
}

ModelCongestion::~ModelCongestion() = default;

cc::Time ModelCongestion::At(clock::TimePoint t) {
  // The zero time means "never" to the controllers: a clock that starts at its epoch is moved
  // off it.
  return cc::Time::FromNanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() + 1);
}

void ModelCongestion::OnRtt(clock::Duration rtt) {
  rtt_.UpdateRtt(std::chrono::duration_cast<cc::Duration>(rtt), cc::Duration::zero());
}

void ModelCongestion::Acked(Sent& s) {
  s.done = true;
  in_flight_ -= s.len;
  acked_.push_back({s.pn, s.len, cc::Time::Zero()});
}

void ModelCongestion::Lost(Sent& s) {
  s.done = true;
  in_flight_ -= s.len;
  lost_.push_back({s.pn, s.len});
}

// Done records are dropped only here, after the callers' loops over sent_ have ended, and only
// from the front; one behind an outstanding packet waits its turn.
void ModelCongestion::Deliver(clock::TimePoint now, size_t prior_in_flight) {
  while (!sent_.empty() && sent_.front().done) sent_.pop_front();
  if (acked_.empty() && lost_.empty()) return;
  cc_->OnCongestionEventEx(static_cast<cc::ByteCount>(prior_in_flight), At(now), acked_, lost_);
  acked_.clear();
  lost_.clear();
}

void ModelCongestion::OnSend(clock::TimePoint now, uint32_t seq, uint32_t len, bool retransmit) {
  if (len == 0) return;
  if (retransmit) {
    // Taken before Lost subtracts anything, because the controller is told the flight as it stood
    // before the event.
    const size_t prior = in_flight_;
    const uint32_t end = seq + len;
    for (auto& s : sent_) {
      // Any overlap counts, not just an exact match: resending [1000, 1500) also declares a packet
      // holding [1400, 1900) lost.
      if (!s.done && Le(seq, s.seq + s.len - 1) && Le(s.seq, end - 1)) Lost(s);
    }
    Deliver(now, prior);
  }
  in_flight_ += len;
  const cc::PacketNumber pn = next_pn_++;
  sent_.push_back({pn, seq, len, now, retransmit, false});
  cc_->OnPacketSent(At(now), static_cast<cc::ByteCount>(in_flight_), pn, len, true);
}

void ModelCongestion::OnAck(clock::TimePoint now, uint32_t una, std::span<const SackBlock> held) {
  const bool any_held = !held.empty();
  // Reads the last block as the highest, so held must be in ascending order.
  const uint32_t high = any_held ? held.back().right : una;
  const auto min_rtt = std::chrono::duration_cast<clock::Duration>(rtt_.MinRTT());
  size_t forgotten = 0;
  const size_t prior = in_flight_;
  for (auto& s : sent_) {
    if (s.done) continue;
    const uint32_t end = s.seq + s.len;
    bool covered = Le(end, una);
    for (size_t i = 0; !covered && i < held.size(); ++i)
      covered = Le(held[i].left, s.seq) && Ge(held[i].right, end);
    if (covered && s.resent && min_rtt > clock::Duration::zero() && now - s.sent_at < min_rtt) {
      s.done = true;
      in_flight_ -= s.len;
      // Left out of the flight reported below, since these bytes appear in neither list: 3000
      // before and 1000 forgotten is reported as 2000.
      forgotten += s.len;
    } else if (covered) {
      Acked(s);
    } else if (any_held && Ge(high, end) && high - end >= kReorderSegments * mss_) {
      // With an mss of 1000 and high at 5000, a packet ending at 2000 is lost and one ending at
      // 2001 is not yet.
      Lost(s);
    }
  }
  Deliver(now, prior - forgotten);
}

void ModelCongestion::OnTimeout(clock::TimePoint now) {
  const size_t prior = in_flight_;
  for (auto& s : sent_)
    if (!s.done) Lost(s);
  Deliver(now, prior);
  // Comes after the losses, so the controller has already emptied its flight when it hears of the
  // timeout.
  cc_->OnRetransmissionTimeout(true);
}

uint64_t ModelCongestion::PacingRate() const {
  if (const auto* b = dynamic_cast<const Bbr3Sender*>(cc_.get())) return b->PacingRate();
  if (const auto* b = dynamic_cast<const cc::bbr::BbrSender*>(cc_.get())) return b->PacingRate();
  return 0;
}

uint32_t ModelCongestion::Window() const {
  const cc::ByteCount w = cc_->GetCongestionWindow();
  // At least one segment, so that sending can go on, and at most what a signed 32-bit difference
  // can express.
  return static_cast<uint32_t>(std::clamp<cc::ByteCount>(w, mss_, std::numeric_limits<int32_t>::max()));
}

clock::TimePoint ModelCongestion::NextSend(clock::TimePoint now) const {
  const cc::Time t = At(now);
  if (cc_->HasPacingBudget(t)) return now;
  const cc::Time at = cc_->TimeUntilSend(static_cast<cc::ByteCount>(in_flight_));
  // A zero time or one already reached means there is nothing to wait for.
  if (at.IsZero() || at <= t) return now;
  return now + std::chrono::duration_cast<clock::Duration>(at - t);
}

}  // namespace orvane::component::ipstack
