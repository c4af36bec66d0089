/*
 * Compares each watched value with the one before it and calls the matching hook when it changed;
 * lifecycle, brightness and hover events go to their hooks without a comparison. Hooks that are
 * not set are skipped. Work put off to the debouncer or the next frame holds a weak pointer to
 * alive_, since the manager may be gone when it runs.
 */
#include "app/managers/app_state_manager.h"

#include "app/common/common.h"

namespace velora::shell {

const char* lifecycleName(Lifecycle s) {
  switch (s) {
    case Lifecycle::resumed: return "resumed";
    case Lifecycle::inactive: return "inactive";
    case Lifecycle::hidden: return "hidden";
    case Lifecycle::paused: return "paused";
    case Lifecycle::detached: return "detached";
  }
  return "unknown";
}

namespace {
// Remembers v and answers whether it differs from a value seen before (the first is not a change).
template <class T>
bool changed(std::optional<T>& last, const T& v) {
  // The comparison has to come before the assignment, which overwrites the old value.
  bool c = last.has_value() && !(*last == v);
  last = v;
  return c;
}
}  // namespace

void AppStateManager::onCheckIp(const CheckIp& v) {
  // changed stands first so that the value is remembered even when the other conditions stop the
  // check.
  if (changed(checkIp_, v) && v.isInit && v.containsDetection && h_.startCheck) h_.startCheck();
}

void AppStateManager::onConfig(const models::Config& config) {
  if (changed(config_, config) && h_.savePreferencesDebounce) h_.savePreferencesDebounce();
}

void AppStateManager::onNeedUpdateGroups(const NeedUpdateGroups& v) {
  if (changed(groups_, v) && h_.updateGroupsDebounce) h_.updateGroupsDebounce();
}

void AppStateManager::onSuspend(bool suspended) {
  // The change is recorded before isStart is asked, so one that arrives while the proxy is off is
  // used up and not replayed later.
  if (!changed(suspend_, suspended)) return;
  if (!h_.isStart || !h_.isStart()) return;
  debouncer_.call("suspend", [this, suspended, alive = std::weak_ptr<bool>(alive_)] {
    auto a = alive.lock();
    if (!a || !*a) return;
    if (suspended) {
      if (h_.stopListener) h_.stopListener();
    } else if (h_.startListener) {
      h_.startListener();
    }
    if (h_.addCheckIpNum) h_.addCheckIpNum();
  });
}

void AppStateManager::onLifecycle(Lifecycle s) {
  common::log(std::string("lifecycle: ") + lifecycleName(s));
  if (s != Lifecycle::resumed) return;
  if (h_.permissionsCheck) h_.permissionsCheck();
  if (h_.renderResume) h_.renderResume();
  std::weak_ptr<bool> alive = alive_;
  if (h_.nextFrame) {
    // The first two hooks run at once; the IP check waits for a frame, by which time the manager
    // may have been destroyed.
    h_.nextFrame([this, alive] {
      auto a = alive.lock();
      if (a && *a && h_.tryCheckIp) h_.tryCheckIp();
    });
  }
}

void AppStateManager::onBrightness() {
  if (h_.updateBrightness) h_.updateBrightness();
}

void AppStateManager::onPointerHover() {
  if (h_.renderResume) h_.renderResume();
}

}  // namespace velora::shell
