#include "transport/quic/linksim/simulator.h"

namespace orvane::transport::quic::linksim {

void Simulator::At(Time at, std::function<void()> fn) {
  queue_.push(Event{at < now_ ? now_ : at, seq_++, std::move(fn)});
}

void Simulator::RunUntil(Time end) {
  while (!queue_.empty() && queue_.top().at <= end) {
    // Move the callback out before running it: it may schedule more events.
    Event e = std::move(const_cast<Event&>(queue_.top()));
    queue_.pop();
    now_ = e.at;
    e.fn();
  }
  if (now_ < end) now_ = end;
}

}  // namespace orvane::transport::quic::linksim
