// Sharing of HTTP transports between XHTTP proxy connections: a pool that hands out transports
// within limits on sharing, on the number of hand-outs and on age, so that several proxy
// connections ride one HTTP/2 connection.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/clock/clock.h"
#include "common/httputils/httputils.h"
#include "transport/xhttp/config.h"
#include "transport/xhttp/message.h"

namespace orvane::transport::xhttp {

using TransportMaker = std::function<RoundTripperPtr()>;

struct reuseEntry {
  RoundTripperPtr transport;
  std::atomic<int32_t> openUsage{0};
  std::atomic<int32_t> leftRequests{0};
  std::atomic<int32_t> reuseCount{0};
  int32_t maxReuseTimes = 0;
  std::optional<clock::TimePoint> unreusableAt;
  std::atomic<bool> closed{false};
  void CloseOnce();
};

inline constexpr int32_t kUnlimitedRequests = (1 << 30) - 1;

class ReuseManager;

// What a caller receives: a transport whose Close gives the entry back (once).
class ReuseTransport final : public RoundTripper, public httputils::Closer {
 public:
  ReuseTransport(std::shared_ptr<reuseEntry> e, clock::ClockPtr clock)
      : entry_(std::move(e)), clock_(std::move(clock)) {}
  ~ReuseTransport() override { (void)Close(); }
  Task<Result<Response>> RoundTrip(Request req) override {
    return entry_->transport->RoundTrip(std::move(req));
  }
  Status Close() override;
  const std::shared_ptr<reuseEntry>& Entry() const { return entry_; }

 private:
  std::shared_ptr<reuseEntry> entry_;
  clock::ClockPtr clock_;
  std::atomic<bool> removed_{false};
};

class ReuseManager {
 public:
  // Null (and no error) when r is null.
  static Result<std::shared_ptr<ReuseManager>> New(const ReuseConfig* r, TransportMaker maker,
                                                   clock::ClockPtr clock);
  std::shared_ptr<ReuseTransport> GetTransport();
  void Close();

 private:
  ReuseManager() = default;
  int64_t maxConcurrency_ = 0;
  int64_t maxConnections_ = 0;
  Range cMaxReuseTimes_, hMaxRequestTimes_, hMaxReusableSecs_;
  TransportMaker maker_;
  clock::ClockPtr clock_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<reuseEntry>> entries_;
};
using ReuseManagerPtr = std::shared_ptr<ReuseManager>;

}  // namespace orvane::transport::xhttp
