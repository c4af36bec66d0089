#include "common/net/event.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvane::net {

Task<OpDeadline::Reason> Event::Wait(OpDeadline* d) {
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  auto outer = (co_await asio::this_coro::cancellation_state).slot();
  if (d) {
    co_await timer_.async_wait(asio::bind_cancellation_slot(d->Begin(outer), kTuple));
    co_return d->End();
  }
  auto [ec] = co_await timer_.async_wait(asio::bind_cancellation_slot(outer, kTuple));
  (void)ec;
  // A plain wait ends by Notify or by the caller's cancellation; the caller's state says which.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return OpDeadline::Reason::kCanceled;
  co_return OpDeadline::Reason::kNone;
}

}  // namespace orvane::net
