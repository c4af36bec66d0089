/*
 * Looks up the public address and publishes it as state. startCheck debounces into checkIp, which
 * cancels the older check, shows loading and starts the lookup; its completion publishes an
 * address at once or leaves a failure to a timer. Completions and timers compare their check
 * number with checkNum_, so a late answer from an older check is dropped.
 */
#include "app/actions/network_detection.h"

#include "app/common/common.h"

namespace velora::actions {

std::string NetworkDetectionState::toString() const {
  std::string info =
      ipInfo ? "IpInfo(ip: " + ipInfo->ip + ", countryCode: " + ipInfo->countryCode + ")" : "null";
  return std::string("NetworkDetectionState(isLoading: ") + (isLoading ? "true" : "false") +
         ", ipInfo: " + info + ")";
}

NetworkDetection::NetworkDetection(Options options) : options_(std::move(options)) {}

// alive_ goes false first, so a completion set off by the cancel below returns early. The
// callbacks hold their own copy of the flag and can test it after this object is gone.
NetworkDetection::~NetworkDetection() {
  *alive_ = false;
  resetCheckSession(std::nullopt);
}

void NetworkDetection::startCheck() {
  auto alive = alive_;
  options_.debouncer->call(
      "checkIp",
      [this, alive] {
        if (*alive) checkIp();
      },
      kMerge);
}

// The new token and number are in place before the old token is cancelled, so a callback run by
// that cancel already sees itself as outdated.
void NetworkDetection::resetCheckSession(std::optional<app::CancelToken> next) {
  if (timeout_) options_.clock->cancel(timeout_);
  timeout_ = 0;
  auto previous = std::move(token_);
  token_ = std::move(next);
  if (token_) ++checkNum_;
  if (previous) previous->cancel();
}

void NetworkDetection::checkIp() {
  if (!options_.isInit()) return;
  const bool running = options_.isStart();
  // Skips only when stopped now, stopped at the last check and an address is known. Before the
  // first check lastStartedRunning_ is empty, which does not equal false, so that check runs.
  if (!running && lastStartedRunning_ == false && state_.get().ipInfo) return;

  app::CancelToken token;
  resetCheckSession(token);
  const int64_t mine = checkNum_;
  common::log("checkIp start");
  state_.set(NetworkDetectionState{true, std::nullopt});
  lastStartedRunning_ = running;

  auto result = options_.lookup(token);
  auto alive = alive_;
  result.onComplete([this, alive, result, mine]() mutable {
    app::IpCheckResult r;
    // A failed lookup leaves r without an address and takes the same path as an empty answer.
    if (!result.hasError()) r = result.get();
    common::log(
        "checkIp res: " +
        std::string(r.cancelled ? "cancelled"
                    : r.ip ? "IpInfo(ip: " + r.ip->ip + ", countryCode: " + r.ip->countryCode + ")"
                           : "null"));
    // The check number alone tells the newest check: the lookup cancels its own token once it
    // has an answer, to stop the requests that lost the race.
    if (!*alive || checkNum_ != mine) return;
    if (r.ip) {
      state_.set(NetworkDetectionState{false, r.ip});
      return;
    }
    delayTimeoutDisplay(mine);
  });
}

void NetworkDetection::delayTimeoutDisplay(int64_t checkNum) {
  if (timeout_) options_.clock->cancel(timeout_);
  auto alive = alive_;
  timeout_ = options_.clock->schedule(kFailureDisplay, [this, alive, checkNum] {
    if (!*alive) return;
    timeout_ = 0;
    if (checkNum_ == checkNum && !state_.get().ipInfo) {
      state_.set(NetworkDetectionState{false, std::nullopt});
    }
  });
}

}  // namespace velora::actions
