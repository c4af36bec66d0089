// Which public address and country the application's traffic leaves from. A check is asked for
// through a counter; calls within 300 ms are merged, only the newest check may change the state,
// and a failure shows two seconds late so that a newer check can still win.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/common/scheduling.h"
#include "app/config/desktop/request.h"
#include "app/models/core_records.h"
#include "app/providers/state.h"

namespace velora::actions {

struct NetworkDetectionState {
  bool isLoading = true;
  std::optional<models::IpInfo> ipInfo;
  bool operator==(const NetworkDetectionState&) const = default;
  std::string toString() const;
};

class NetworkDetection {
 public:
  static constexpr common::Clock::Duration kMerge = std::chrono::milliseconds(300);
  static constexpr common::Clock::Duration kFailureDisplay = std::chrono::seconds(2);
  using Lookup = std::function<app::Future<app::IpCheckResult>(app::CancelToken)>;

  struct Options {
    common::Clock* clock = nullptr;
    common::Debouncer* debouncer = nullptr;  // the application's shared debouncer
    Lookup lookup;                           // the IP check of the HTTP policy
    std::function<bool()> isInit;            // the start-up has finished
    std::function<bool()> isStart;           // the proxy runs
  };
  explicit NetworkDetection(Options options);
  ~NetworkDetection();

  providers::State<NetworkDetectionState>& state() { return state_; }
  void startCheck();

 private:
  void checkIp();
  void resetCheckSession(std::optional<app::CancelToken> next);
  void delayTimeoutDisplay(int64_t checkNum);

  Options options_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  providers::State<NetworkDetectionState> state_;
  int64_t checkNum_ = 0;
  std::optional<app::CancelToken> token_;
  common::Clock::TimerId timeout_ = 0;
  std::optional<bool> lastStartedRunning_;
};

}  // namespace velora::actions
