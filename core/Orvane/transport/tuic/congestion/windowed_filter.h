// A windowed maximum over round trips that keeps the best, second-best and third-best samples of
// the window in constant space, so that the best survives as long as it is in the window and a
// newer, lesser sample takes over when it expires. An entry at time 0 means "no sample yet":
// the first BBR sender's round counter starts at 1 for its first sample.
#pragma once

#include <array>
#include <cstdint>

namespace orvane::transport::tuic::congestion {

template <typename Sample>
class WindowedFilter {
 public:
  struct Estimate {
    Sample sample{};
    int64_t time = 0;
  };

  explicit WindowedFilter(int64_t window_length) : window_length_(window_length) {}

  void Update(Sample sample, int64_t time) {
    if (estimates_[0].time == 0 || sample >= estimates_[0].sample ||
        time - estimates_[2].time > window_length_) {
      Reset(sample, time);
      return;
    }
    if (sample >= estimates_[1].sample) {
      estimates_[1] = estimates_[2] = Estimate{sample, time};
    } else if (sample >= estimates_[2].sample) {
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
    if (estimates_[1].sample == estimates_[0].sample &&
        time - estimates_[1].time > window_length_ / 4) {
      estimates_[1] = estimates_[2] = Estimate{sample, time};
      return;
    }
    if (estimates_[2].sample == estimates_[1].sample &&
        time - estimates_[2].time > window_length_ / 2) {
      estimates_[2] = Estimate{sample, time};
    }
  }

  void Reset(Sample sample, int64_t time) {
    estimates_[0] = estimates_[1] = estimates_[2] = Estimate{sample, time};
  }

  Sample GetBest() const { return estimates_[0].sample; }
  Sample GetSecondBest() const { return estimates_[1].sample; }
  Sample GetThirdBest() const { return estimates_[2].sample; }
  bool Empty() const { return estimates_[0].time == 0; }

 private:
  int64_t window_length_;
  std::array<Estimate, 3> estimates_{};
};

}  // namespace orvane::transport::tuic::congestion
