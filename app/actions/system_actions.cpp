/*
 * Changes stored settings and runtime state for the application-level actions, reaching both
 * through the shared actions context and calling a shell hook where the window, tray or platform
 * is involved. Closing either hides the window or joins the exit, which one coordinator, built on
 * first use, carries through. Its cleanup saves the preferences if asked, then shuts down the
 * tray, then stops the system proxy. Update markers age on a timer that is armed again after each
 * sweep while markers remain, and geo-data events start and stop markers in that same set.
 */
#include "app/actions/system_actions.h"

#include <QString>
#include <stdexcept>

namespace velora::actions {

using app::spawn;

// ---- System ----

void SystemAction::updateAutoLaunch() {
  a_.context().settings->appSetting.update([](const models::AppSettingProps& p) {
    auto next = p;
    next.autoLaunch = !p.autoLaunch;
    return next;
  });
}

void SystemAction::updateSystemProxy() {
  a_.context().settings->networkSetting.update([](const models::NetworkProps& p) {
    auto next = p;
    next.systemProxy = !p.systemProxy;
    return next;
  });
}

void SystemAction::updateTun() {
  // The whole config is copied and only the nested flag flipped, so the other TUN fields survive
  // and two calls in a row restore the starting value.
  a_.context().settings->patchBrannocConfig.update([](const models::PatchBrannocConfig& p) {
    auto next = p;
    next.tun.enable = !p.tun.enable;
    return next;
  });
}

Future<void> SystemAction::updateLocalIp() { return spawn(doUpdateLocalIp()); }

QCoro::Task<void> SystemAction::doUpdateLocalIp() {
  auto& c = a_.context();
  // Cleared before the wait, so the old address is not shown meanwhile; without a hook it stays
  // empty.
  c.runtime->localIp.set(std::nullopt);
  co_await app::sleepFor(*c.clock, kLocalIpDelay);
  if (!hooks_.localIpAddress) co_return;
  auto asked = hooks_.localIpAddress();
  auto ip = co_await asked;
  c.runtime->localIp.set(ip);
}

void SystemAction::savePreferences() {
  auto& settings = *a_.context().settings;
  if (hooks_.captureGeometry) {
    try {
      // An empty result keeps the stored geometry. A captured one must be set before saveNow
      // below, or that write would miss it.
      if (auto g = hooks_.captureGeometry(settings.windowSetting.get())) {
        settings.windowSetting.set(*g);
      }
    } catch (const std::exception& e) {
      common::log(std::string("Window geometry capture failed: ") + e.what(),
                  common::LogLevel::warning);
    }
  }
  settings.saveNow();
}

void SystemAction::savePreferencesSafely() {
  try {
    savePreferences();
  } catch (const std::exception& e) {
    common::log(std::string("Preferences save failed: ") + e.what(), common::LogLevel::error);
  }
}

Future<void> SystemAction::handleClose(bool exitWhenNotMinimising) {
  auto& settings = *a_.context().settings;
  // Exiting needs both minimizeOnExit off and the argument true; with minimizeOnExit off and false
  // passed, the window is still hidden.
  if (settings.appSetting.get().minimizeOnExit || !exitWhenNotMinimising) {
    savePreferencesSafely();
    if (hooks_.hideWindow) hooks_.hideWindow();
    return Future<void>::value();
  }
  return handleExit();
}

Future<void> SystemAction::handleExit(bool savePreferences) {
  if (!exit_) {
    auto& core = *a_.context().core;
    SystemExitCoordinator::Steps steps;
    steps.closeWindow = [this] {
      return hooks_.closeWindow ? hooks_.closeWindow() : Future<void>::value();
    };
    // The line follows the close itself: a close that completed at once must not leave it to a
    // later turn of the event loop, which the exit right after would never run.
    steps.closeCore = [&core] {
      // The core is a parameter, not a capture: the coroutine frame keeps its parameters, while
      // this temporary lambda is gone once the statement ends.
      return spawn([](CoreApi& core) -> QCoro::Task<void> {
        auto closed = core.close();
        co_await closed;
        common::log("exit");
      }(core));
    };
    steps.exitApplication = [this] {
      return hooks_.exitApplication ? hooks_.exitApplication() : Future<void>::value();
    };
    exit_ = std::make_unique<SystemExitCoordinator>(*a_.context().clock, std::move(steps));
  }
  return exit_->exit([this, savePreferences] { return spawn(cleanup(savePreferences)); });
}

QCoro::Task<void> SystemAction::cleanup(bool save) {
  if (save) savePreferencesSafely();
  if (hooks_.trayShutdown) {
    // Whatever the tray throws is logged and dropped here, so that the system proxy below is still
    // stopped.
    try {
      auto tray = hooks_.trayShutdown();
      co_await tray;
    } catch (...) {
      common::log("Tray shutdown failed: " + app::errorText(std::current_exception()),
                  common::LogLevel::error);
    }
  }
  if (hooks_.stopSystemProxy) {
    auto stop = hooks_.stopSystemProxy();
    co_await stop;
  }
}

// ---- Updating markers ----

UpdatingAction::UpdatingAction(Actions& a) : a_(a) {
  watch_ = a_.context().runtime->updatingKeys.state().watch(
      [this](const std::set<std::string>& keys) { onKeys(keys); });
}

UpdatingAction::~UpdatingAction() {
  *alive_ = false;
  timer_.cancel();
  a_.context().runtime->updatingKeys.state().unwatch(watch_);
}

void UpdatingAction::onKeys(const std::set<std::string>& keys) {
  std::erase_if(ages_, [&](const auto& e) { return !keys.count(e.first); });
  if (keys.empty()) {
    timer_.cancel();
    ticking_ = false;
    return;
  }
  // A running tick is not restarted, or frequent changes would keep putting the sweep off. A
  // marker can therefore go early: added 20 s into a tick, it ages to 30 s after 10 s and is
  // dropped 160 s after it started.
  if (ticking_) return;
  ticking_ = true;
  auto alive = alive_;
  timer_ = app::startTimer(*a_.context().clock, kTick, [this, alive] {
    if (!*alive) return;
    // Cleared before the sweep, since onKeys arms the next tick only while this is false.
    ticking_ = false;
    sweep();
  });
}

void UpdatingAction::sweep() {
  auto& keys = a_.context().runtime->updatingKeys;
  std::vector<std::string> stale;
  for (const auto& k : keys.state().get()) {
    auto& age = ages_[k];
    age += kTick;
    if (age >= kStale) stale.push_back(k);
  }
  if (!stale.empty()) {
    std::string names;
    for (const auto& k : stale) names += (names.empty() ? "" : ", ") + k;
    common::log("discard stale updating state: " + names, common::LogLevel::warning);
    keys.stopKeys(stale);
  }
  // The timer is periodic while markers remain.
  if (!keys.state().get().empty()) onKeys(keys.state().get());
}

// ---- Geo resources ----

GeoResourceAction::GeoResourceAction(Actions& a) : a_(a) {
  watch_ = a_.context().runtime->coreStatus.watch([this](providers::CoreStatus s) {
    // Only the tokens are forgotten here, so the next start event takes a new one instead of being
    // ignored as a repeat.
    if (s != providers::CoreStatus::connected) tokens_.clear();
  });
}

GeoResourceAction::~GeoResourceAction() { a_.context().runtime->coreStatus.unwatch(watch_); }

void GeoResourceAction::handleCoreUpdate(const std::string& type, bool updating, bool,
                                         const std::optional<std::string>&) {
  const std::string lower = QString::fromStdString(type).toLower().toStdString();
  static const std::map<std::string, std::string> kNames = {
      {"mmdb", "MMDB"}, {"asn", "ASN"}, {"geoip", "GEOIP"}, {"geosite", "GEOSITE"}};
  auto it = kNames.find(lower);
  if (it == kNames.end()) throw std::invalid_argument("Invalid geo resource");
  const std::string key = "geo_resource_" + it->second;
  auto& keys = a_.context().runtime->updatingKeys;
  if (updating) {
    // A repeated start keeps the first token, so a single end event is enough to clear the marker.
    if (!tokens_.count(it->second)) tokens_[it->second] = keys.start(key);
    return;
  }
  if (auto t = tokens_.find(it->second); t != tokens_.end()) {
    keys.stop(key, t->second);
    tokens_.erase(t);
  }
}

// ---- Theme and store ----

void ThemeAction::afterFrame(std::function<void()> fn) {
  // The flag is captured by value because fn uses the action itself, which may be destroyed before
  // the frame comes.
  auto guarded = [alive = alive_, fn = std::move(fn)] {
    if (*alive) fn();
  };
  if (hooks_.afterFrame) {
    hooks_.afterFrame(std::move(guarded));
  } else {
    app::post(std::move(guarded));
  }
}

void ThemeAction::updateBrightness(providers::Brightness platform) {
  afterFrame([this, platform] { a_.context().runtime->systemBrightness.set(platform); });
}

void ThemeAction::updateViewSize(providers::ViewSize size) {
  afterFrame([this, size] { a_.context().runtime->viewSize.set(size); });
}

void StoreAction::savePreferencesDebounce() {
  auto* settings = a_.context().settings;
  // The settings are read when the call fires, so the values saved are those of that moment.
  a_.context().debouncer->call("savePreferences", [settings] { settings->saveNow(); });
}

}  // namespace velora::actions
