// The health check of one proxy provider: tests its proxies against the provider's own test
// address and against the addresses groups register, periodically and on demand, at most ten
// tests at a time, runs closer than one second apart coalesced into one.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/singledo/singledo.h"
#include "common/utils/ranges.h"
#include "constant/adapters.h"

namespace orvane::adapter::provider {

template <class T>
using Task = boost::asio::awaitable<T>;
using StatusRanges16 = utils::IntRanges<uint16_t>;

// Tests in flight per run.
inline constexpr size_t kHealthCheckConcurrency = 10;

constant::StatusRanges ToStatusRanges(const StatusRanges16& r);

class HealthCheck : public std::enable_shared_from_this<HealthCheck> {
 public:
  // timeout_ms 0 means 5000; without url there is no periodic check and no status restriction.
  static std::shared_ptr<HealthCheck> New(std::vector<constant::ProxyPtr> proxies, std::string url,
                                          uint32_t timeout_ms, uint64_t interval_s, bool lazy,
                                          StatusRanges16 expected, clock::ClockPtr clock);
  ~HealthCheck();

  // The periodic loop; runs until Close. The caller spawns it (interval not 0).
  Task<void> Process();
  // One coalesced run over every test address; returns when the run it joined is over.
  Task<void> Check();
  void Touch();
  void RegisterHealthCheckTask(std::string url, StatusRanges16 expected, std::string filter,
                               uint64_t interval_s);
  // Ends the loop and cancels running tests.
  void Close();

  void SetProxies(std::vector<constant::ProxyPtr> proxies);
  const std::string& Url() const { return url_; }
  const StatusRanges16& ExpectedStatus() const { return expected_; }
  uint64_t IntervalSeconds() const;
  // The most tests that were ever in flight at once (for tests of the bound).
  size_t PeakInFlight() const { return peak_.load(); }
  // Tests currently in flight.
  size_t InFlight() const { return in_flight_.load(); }

 private:
  struct Extra {
    StatusRanges16 expected;
    std::set<std::string> filters;
  };
  HealthCheck(std::string url, uint32_t timeout_ms, uint64_t interval_s, bool lazy,
              StatusRanges16 expected, clock::ClockPtr clock);
  Task<Result<bool>> Run();

  const std::string url_;
  const uint32_t timeout_ms_;
  const bool lazy_;
  const StatusRanges16 expected_;
  clock::ClockPtr clock_;
  context::Context ctx_;
  context::CancelFunc cancel_;

  mutable std::mutex mu_;  // extra_, interval_, proxies_
  std::map<std::string, Extra> extra_;
  uint64_t interval_s_;
  std::shared_ptr<const std::vector<constant::ProxyPtr>> proxies_;

  std::atomic<int64_t> last_touch_ns_{INT64_MIN};
  singledo::Single<bool> single_;
  std::atomic<size_t> in_flight_{0};
  std::atomic<size_t> peak_{0};
};
using HealthCheckPtr = std::shared_ptr<HealthCheck>;

}  // namespace orvane::adapter::provider
