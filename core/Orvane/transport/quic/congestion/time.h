// Time as plain values for code that must run the same under a real and a simulated clock:
// callers pass the current monotonic time in, so congestion controllers and the link simulator
// own no clock.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>

namespace orvane::transport::quic::congestion {

using Duration = std::chrono::nanoseconds;

// A monotonic time point in nanoseconds. The zero value means "never" or, as the answer of
// TimeUntilSend, "now".
class Time {
 public:
  constexpr Time() = default;
  static constexpr Time FromNanos(int64_t ns) { return Time(ns); }
  static constexpr Time Zero() { return Time(); }

  constexpr int64_t Nanos() const { return ns_; }
  constexpr bool IsZero() const { return ns_ == 0; }

  constexpr Time operator+(Duration d) const { return Time(ns_ + d.count()); }
  constexpr Time operator-(Duration d) const { return Time(ns_ - d.count()); }
  constexpr Duration operator-(Time o) const { return Duration(ns_ - o.ns_); }
  constexpr Time& operator+=(Duration d) {
    ns_ += d.count();
    return *this;
  }
  constexpr auto operator<=>(const Time&) const = default;

 private:
  constexpr explicit Time(int64_t ns) : ns_(ns) {}
  int64_t ns_ = 0;
};

}  // namespace orvane::transport::quic::congestion
