/*
 * Latch and Mutex change their state and detach waiters under mu_, then complete those waiters
 * after releasing it. AsyncWait tests its predicate under the same mutex, so a wait either sees
 * the new state or is already queued when the waiters are taken.
 */
#include "common/async/async.h"

namespace orvane::async {

const Error& ErrChannelClosed() {
  static const Error e = Error::New("channel closed");
  return e;
}

void Latch::CountDown(size_t n) {
  std::list<detail::WaiterPtr> ws;
  {
    std::lock_guard lk(mu_);
    if (count_ == 0) return;
    count_ = n >= count_ ? 0 : count_ - n;
    if (count_ != 0) return;
    ws = waiters_.TakeAll();
  }
  cv_.notify_all();
  for (auto& w : ws) w->Complete({});
}

void Latch::BlockingWait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return count_ == 0; });
}

size_t Latch::Count() const {
  std::lock_guard lk(mu_);
  return count_;
}

Task<Status> Latch::Wait() {
  auto [ec] = co_await detail::AsyncWait(
      mu_, waiters_, [this] { return count_ == 0; }, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Fail(detail::WaitError(ec));
  co_return Ok();
}

Task<Result<Mutex::Guard>> Mutex::Lock() {
  auto [ec] = co_await detail::AsyncWait(
      mu_, waiters_,
      [this] {
        // The predicate also acquires: on a free mutex it sets locked_ in the same critical
        // section as the test. A queued waiter does not run it again, since Unlock leaves locked_
        // true for it.
        if (locked_) return false;
        locked_ = true;
        return true;
      },
      asio::as_tuple(asio::use_awaitable));
  // A cancelled wait was removed from the queue before it could be handed the lock.
  if (ec) co_return Fail(detail::WaitError(ec));
  co_return Guard(this);
}

bool Mutex::TryLock() {
  std::lock_guard lk(mu_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void Mutex::Unlock() {
  detail::WaiterPtr next;
  {
    std::lock_guard lk(mu_);
    next = waiters_.PopFront();
    // With a waiter the lock passes to it and stays held.
    if (!next) locked_ = false;
  }
  if (next) next->Complete({});
}

}  // namespace orvane::async
