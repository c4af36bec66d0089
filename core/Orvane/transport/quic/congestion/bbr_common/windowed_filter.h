// A windowed best-of filter that keeps the best, second-best and third-best samples of a
// sliding window in constant space, so the best of the window survives as long as it is in the
// window and a newer, lesser sample takes over when it expires. Both BBR senders run on it; they
// differ only in how an empty filter is recognised and in how the window is split into its
// quarter and half, which the Rules parameter states.
#pragma once

#include <array>
#include <cstdint>

namespace orvane::transport::quic::congestion::bbr_common {

// compare(a, b) is positive, 0 or negative as a is better than, as good as or worse than b.
// Rules supplies Empty(best, compare), true while the filter holds no sample, and Quarter(w) and
// Half(w), the parts of the window after which later samples become second and third choices.
template <typename Sample, typename TimeT, typename Compare, typename Rules>
class WindowedFilter {
 public:
  struct Estimate {
    Sample sample{};
    TimeT time{};
  };

  WindowedFilter(TimeT window_length, Compare compare = Compare())
      : window_length_(window_length), compare_(compare) {}

  void Update(Sample sample, TimeT time) {
    if (Empty() || compare_(sample, estimates_[0].sample) >= 0 ||
        time - estimates_[2].time > window_length_) {
      Reset(sample, time);
      return;
    }
    if (compare_(sample, estimates_[1].sample) >= 0) {
      estimates_[1] = estimates_[2] = Estimate{sample, time};
    } else if (compare_(sample, estimates_[2].sample) >= 0) {
      estimates_[2] = Estimate{sample, time};
    }
    // The best has left the window: the others move up, twice if the second left too.
    if (time - estimates_[0].time > window_length_) {
      estimates_[0] = estimates_[1];
      estimates_[1] = estimates_[2];
      estimates_[2] = Estimate{sample, time};
      if (time - estimates_[0].time > window_length_) {
        estimates_[0] = estimates_[1];
        estimates_[1] = estimates_[2];
      }
      return;
    }
    // Keep later samples as second and third choices once a quarter and a half of the window
    // have passed, so that one old best does not leave nothing behind when it expires.
    if (compare_(estimates_[1].sample, estimates_[0].sample) == 0 &&
        time - estimates_[1].time > Rules::Quarter(window_length_)) {
      estimates_[1] = estimates_[2] = Estimate{sample, time};
      return;
    }
    if (compare_(estimates_[2].sample, estimates_[1].sample) == 0 &&
        time - estimates_[2].time > Rules::Half(window_length_)) {
      estimates_[2] = Estimate{sample, time};
    }
  }

  void Reset(Sample sample, TimeT time) {
    estimates_[0] = estimates_[1] = estimates_[2] = Estimate{sample, time};
  }
  void Clear() { estimates_ = {}; }

  bool Empty() const { return Rules::Empty(estimates_[0], compare_); }
  Sample GetBest() const { return estimates_[0].sample; }
  Sample GetSecondBest() const { return estimates_[1].sample; }
  Sample GetThirdBest() const { return estimates_[2].sample; }
  const std::array<Estimate, 3>& Estimates() const { return estimates_; }

 private:
  TimeT window_length_;
  Compare compare_;
  std::array<Estimate, 3> estimates_{};
};

// Compares plain numbers: the larger is better.
struct MaxCompare {
  template <typename T>
  int operator()(const T& a, const T& b) const {
    return a > b ? 1 : a < b ? -1 : 0;
  }
};

// Empty while the best was taken at time 0 (a sender whose time starts at 1); the window split
// by division.
struct ZeroTimeIsEmpty {
  template <typename Estimate, typename Compare>
  static bool Empty(const Estimate& best, const Compare&) {
    return best.time == decltype(best.time){};
  }
  template <typename TimeT>
  static TimeT Quarter(TimeT window) {
    return window / 4;
  }
  template <typename TimeT>
  static TimeT Half(TimeT window) {
    return window / 2;
  }
};

// Empty while the best compares equal to a default sample; the window split by shifts.
struct DefaultSampleIsEmpty {
  template <typename Estimate, typename Compare>
  static bool Empty(const Estimate& best, const Compare& compare) {
    return compare(best.sample, decltype(best.sample){}) == 0;
  }
  template <typename TimeT>
  static TimeT Quarter(TimeT window) {
    return window >> 2;
  }
  template <typename TimeT>
  static TimeT Half(TimeT window) {
    return window >> 1;
  }
};

}  // namespace orvane::transport::quic::congestion::bbr_common
