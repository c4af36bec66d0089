// A windowed best-of filter that keeps the best, second-best and third-best samples of a
// sliding window in constant space, so the best of the window survives as long as it is in the
// window and a newer, lesser sample takes over when it expires.
#pragma once

#include <array>
#include <cstdint>

namespace orvane::transport::tuic::congestion_v2 {

// compare(a, b) is positive, 0 or negative as a is better than, as good as or worse than b.
template <typename Sample, typename TimeT, typename Compare>
class WindowedFilter {
 public:
  struct Estimate {
    Sample sample{};
    TimeT time{};
  };

  WindowedFilter(TimeT window_length, Compare compare = Compare())
      : window_length_(window_length), compare_(compare) {}

  void SetWindowLength(TimeT window_length) { window_length_ = window_length; }

  void Update(Sample sample, TimeT time) {
    if (compare_(estimates_[0].sample, Sample{}) == 0 ||
        compare_(sample, estimates_[0].sample) >= 0 || time - estimates_[2].time > window_length_) {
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
        time - estimates_[1].time > (window_length_ >> 2)) {
      estimates_[1] = estimates_[2] = Estimate{sample, time};
      return;
    }
    if (compare_(estimates_[2].sample, estimates_[1].sample) == 0 &&
        time - estimates_[2].time > (window_length_ >> 1)) {
      estimates_[2] = Estimate{sample, time};
    }
  }

  void Reset(Sample sample, TimeT time) {
    estimates_[0] = estimates_[1] = estimates_[2] = Estimate{sample, time};
  }
  void Clear() { estimates_ = {}; }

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

template <typename Sample, typename TimeT>
using MaxFilter = WindowedFilter<Sample, TimeT, MaxCompare>;

}  // namespace orvane::transport::tuic::congestion_v2
