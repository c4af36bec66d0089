/*
 * Passes the core's events on to hooks: records go through at once, while group refreshes are
 * debounced and error notices throttled. The settings methods keep the last value and act on a
 * change. Callbacks that use the manager later check alive_ first, which the destructor sets to
 * false.
 */
#include "app/managers/core_manager.h"

namespace velora::shell {

using namespace std::chrono_literals;

CoreManager::CoreManager(common::Debouncer& d, common::Throttler& t, Hooks h)
    : debouncer_(d), throttler_(t), h_(std::move(h)) {}

CoreManager::~CoreManager() { *alive_ = false; }

void CoreManager::onLog(CoreLogLevel level, const std::string& payload) {
  if (h_.addLog) h_.addLog(level, payload);
  if (level != CoreLogLevel::error) return;
  // The first error line of a 3 s window shows at once; the rest of the window shows nothing.
  throttler_.call(
      "coreErrorNotifier",
      [notice = h_.errorNotice, payload] {
        if (notice) notice(payload);
      },
      3s, true);
}

void CoreManager::onDelay(const std::string& proxy, const std::string& url, int64_t delay) {
  if (h_.setDelay) h_.setDelay(proxy, url, delay);
  // One key serves all proxies, so a burst of results ends in a single refresh 5 s after the last.
  debouncer_.call(
      "updateDelay",
      [f = h_.updateGroupsDebounce] {
        if (f) f();
      },
      5s);
}

void CoreManager::onRequest(const models::TrackerInfo& tracker) {
  if (h_.addRequest) h_.addRequest(tracker);
}

void CoreManager::onLoaded(const std::string& name) {
  if (!h_.getExternalProvider) return;
  std::weak_ptr<bool> alive = alive_;
  h_.getExternalProvider(name, [this, alive](std::optional<std::string> provider) {
    auto a = alive.lock();
    if (!a || !*a) return;  // left the shell meanwhile: nothing else happens
    if (provider && h_.setProvider) h_.setProvider(*provider);
    // Reached without a provider too: the groups are refreshed even when there was no record to
    // store.
    debouncer_.call(
        "loadedProvider",
        [this, alive] {
          // Checked again because another 5 s have passed since the answer.
          auto still = alive.lock();
          if (still && *still && h_.updateGroupsDebounce) h_.updateGroupsDebounce();
        },
        5s);
  });
}

void CoreManager::onCrash(const std::string& text) {
  if (!h_.coreStatus || h_.coreStatus() != CoreStatus::connected) return;
  // The status changes before the hooks below run, so a second report of the same loss stops at
  // the check above.
  if (h_.setCoreStatus) h_.setCoreStatus(CoreStatus::disconnected);
  if (h_.coreLost) h_.coreLost();
  // The window keeps the notice; a window that is hidden or behind others is not looked at, so
  // the tray says it as well.
  if (h_.errorNotice) h_.errorNotice(text);
  if (h_.resumed && !h_.resumed() && h_.backgroundNotice) h_.backgroundNotice(text);
}

void CoreManager::onCurrentProfileId(std::optional<int64_t> id) {
  // The outer optional tells whether a value was seen, the inner one whether there is a profile. A
  // first call with 1 is no change, but none followed by 1 is.
  const bool first = !profileId_.has_value();
  const bool changed = !first && *profileId_ != id;
  profileId_ = id;
  if (!changed) return;
  std::weak_ptr<bool> alive = alive_;
  h_.nextFrame([this, alive] {
    auto a = alive.lock();
    if (a && *a && h_.fullSetup) h_.fullSetup();
  });
}

void CoreManager::onUpdateParams(const std::string& params) {
  const bool changed = params_.has_value() && *params_ != params;
  params_ = params;
  if (changed && h_.updateConfigDebounce) h_.updateConfigDebounce();
}

void CoreManager::onOpenLogs(bool open) {
  // Before the first call openLogs_ is empty and equals neither value, so a first false already
  // calls stopLog, unlike the two reactions above.
  if (openLogs_ == open) return;
  openLogs_ = open;
  if (open) {
    if (h_.startLog) h_.startLog();
  } else if (h_.stopLog) {
    h_.stopLog();
  }
}

}  // namespace velora::shell
