// A discrete-event simulator on simulated time: callbacks run in time order (ties in the order
// they were scheduled), and the clock jumps from one event to the next. Nothing sleeps, so a
// minute of link time costs only the work of its events, and every run is reproducible.
#pragma once

#include <cstdint>
#include <functional>
#include <queue>
#include <vector>

#include "transport/quic/congestion/time.h"

namespace orvane::transport::quic::linksim {

using congestion::Duration;
using congestion::Time;

class Simulator {
 public:
  // Simulated time starts at start (not the zero time, which the controllers read as "never").
  explicit Simulator(Time start = Time::FromNanos(1'000'000'000)) : now_(start) {}

  Time Now() const { return now_; }
  // Runs fn at time at (at once-past times run at the current time, after what is due).
  void At(Time at, std::function<void()> fn);
  void After(Duration d, std::function<void()> fn) { At(now_ + d, std::move(fn)); }
  // Runs every event due up to and including end, then sets the clock to end.
  void RunUntil(Time end);
  size_t Pending() const { return queue_.size(); }
  // When the next event is due (the zero time when none is pending); lets a driver on real time
  // know how long it may wait.
  Time NextEvent() const { return queue_.empty() ? Time::Zero() : queue_.top().at; }

 private:
  struct Event {
    Time at;
    uint64_t seq;
    std::function<void()> fn;
  };
  struct Later {
    bool operator()(const Event& a, const Event& b) const {
      return a.at != b.at ? a.at > b.at : a.seq > b.seq;
    }
  };
  Time now_;
  uint64_t seq_ = 0;
  std::priority_queue<Event, std::vector<Event>, Later> queue_;
};

}  // namespace orvane::transport::quic::linksim
