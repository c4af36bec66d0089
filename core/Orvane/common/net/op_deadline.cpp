/*
 * Bounds one pending operation by a deadline: timer expiry and the caller's own cancellation both
 * feed one signal, and a generation number makes a timer completion from an earlier arming do
 * nothing.
 */
#include "common/net/op_deadline.h"

namespace orvane::net {

void OpDeadline::Arm() {
  uint64_t g = ++gen_;
  if (!timer_) {
    timer_ = clock_->NewTimer(ex_);
    alive_ = std::make_shared<OpDeadline*>(this);
  }
  std::weak_ptr<OpDeadline*> weak = alive_;
  timer_->AsyncWait(at_, [weak, g](boost::system::error_code ec) {
    auto alive = weak.lock();
    if (ec || !alive || !*alive) return;
    OpDeadline* self = *alive;
    if (g != self->gen_ || !self->active_) return;
    self->reason_ = Reason::kDeadline;
    self->signal_.emit(asio::cancellation_type::terminal);
  });
}

void OpDeadline::Set(TimePoint t) {
  at_ = t;
  if (!active_) return;
  if (t == TimePoint{}) {
    ++gen_;
    CancelTimer();
    return;
  }
  // A deadline already passed cancels right here; gen_ moves on first, so a queued completion of
  // the old wait finds a mismatch.
  if (clock_->Now() >= t) {
    ++gen_;
    CancelTimer();
    reason_ = Reason::kDeadline;
    signal_.emit(asio::cancellation_type::terminal);
    return;
  }
  Arm();  // re-arming cancels the earlier wait
}

asio::cancellation_slot OpDeadline::Begin(asio::cancellation_slot outer) {
  active_ = true;
  reason_ = Reason::kNone;
  if (at_ != TimePoint{}) Arm();
  outer_ = outer;
  if (outer_.is_connected()) {
    outer_.assign([this](asio::cancellation_type t) {
      // A cancellation that arrives after the deadline fired leaves kDeadline as the reason.
      if (reason_ == Reason::kNone) reason_ = Reason::kCanceled;
      signal_.emit(t);
    });
  }
  return signal_.slot();
}

OpDeadline::Reason OpDeadline::End() {
  active_ = false;
  if (outer_.is_connected()) outer_.clear();
  outer_ = {};
  if (at_ != TimePoint{}) {
    ++gen_;
    CancelTimer();
  }
  return reason_;
}

}  // namespace orvane::net
