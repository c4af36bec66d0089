/*
 * Connects the core link's listener calls to a core manager and gives that manager its way into
 * the runtime containers. Listener calls are forwarded with log levels and missing delays
 * converted, while the hooks built in the constructor carry the manager's results back into the
 * containers or out to the caller's hooks. An external provider takes two hook calls: one reads
 * the record and keeps it by name, a later one stores it. Geo updates do not pass through the
 * manager but go to their own hook.
 */
#include "app/shell/core_events.h"

#include <QCoreApplication>

#include "app/corelink/desktop/async.h"

namespace velora::ui {

namespace {

// The silent case leaves the switch and shares the final return with a value outside the
// enumerators. With no default label, a compiler can warn when a level is added and not handled
// here.
shell::CoreLogLevel levelOf(models::LogLevel l) {
  switch (l) {
    case models::LogLevel::debug:
      return shell::CoreLogLevel::debug;
    case models::LogLevel::info:
      return shell::CoreLogLevel::info;
    case models::LogLevel::warning:
      return shell::CoreLogLevel::warning;
    case models::LogLevel::error:
      return shell::CoreLogLevel::error;
    case models::LogLevel::silent:
      break;
  }
  return shell::CoreLogLevel::silent;
}

models::LogLevel levelOf(shell::CoreLogLevel l) {
  switch (l) {
    case shell::CoreLogLevel::debug:
      return models::LogLevel::debug;
    case shell::CoreLogLevel::info:
      return models::LogLevel::info;
    case shell::CoreLogLevel::warning:
      return models::LogLevel::warning;
    case shell::CoreLogLevel::error:
      return models::LogLevel::error;
    case shell::CoreLogLevel::silent:
      break;
  }
  return models::LogLevel::silent;
}

shell::CoreStatus statusOf(providers::CoreStatus s) {
  switch (s) {
    case providers::CoreStatus::connecting:
      return shell::CoreStatus::connecting;
    case providers::CoreStatus::connected:
      return shell::CoreStatus::connected;
    case providers::CoreStatus::disconnected:
      break;
  }
  return shell::CoreStatus::disconnected;
}

// The overload is picked by argument type, so statusOf converts in both directions. Anything that
// is neither connecting nor connected is stored as disconnected.
providers::CoreStatus statusOf(shell::CoreStatus s) {
  switch (s) {
    case shell::CoreStatus::connecting:
      return providers::CoreStatus::connecting;
    case shell::CoreStatus::connected:
      return providers::CoreStatus::connected;
    case shell::CoreStatus::disconnected:
      break;
  }
  return providers::CoreStatus::disconnected;
}

}  // namespace

CoreEvents::CoreEvents(common::Debouncer& debouncer, common::Throttler& throttler,
                       providers::RuntimeContainers& runtime, actions::CoreApi& core, Hooks hooks)
    : runtime_(runtime), core_(core), geoUpdate_(hooks.geoUpdate) {
  shell::CoreManager::Hooks h;
  h.addLog = [this](shell::CoreLogLevel level, const std::string& payload) {
    // The shown time is the time of arrival, which is now.
    models::Log log = models::Log::app(payload);
    log.logLevel = levelOf(level);
    runtime_.logs.set(runtime_.logs.get().append(std::move(log)));
  };
  h.addRequest = [this](const models::TrackerInfo& info) {
    runtime_.requests.set(runtime_.requests.get().append(info));
  };
  h.setDelay = [this](const std::string& proxy, const std::string& url, int64_t delay) {
    // The manager passes the proxy first and the container takes the URL first. Both are strings,
    // so swapping them would still compile and file the delay under the wrong key.
    runtime_.setDelay(url, proxy, delay);
  };
  h.updateGroupsDebounce = std::move(hooks.updateGroupsDebounce);
  h.getExternalProvider = [this](const std::string& name,
                                 std::function<void(std::optional<std::string>)> answer) {
    // The read can finish after this object is gone. The callback then finds either a flag that
    // can no longer be locked or one set to false, and returns before it touches a member.
    std::weak_ptr<bool> alive = alive_;
    auto read = app::spawn(core_.getExternalProvider(name));
    read.onComplete([this, alive, read, answer = std::move(answer)] {
      auto a = alive.lock();
      if (!a || !*a) return;
      std::optional<providers::ExternalProvider> provider;
      // A failed read leaves the provider empty, so it is answered with nullopt just as a provider
      // that was not found.
      if (!read.hasError()) provider = read.get();
      if (!provider) {
        answer(std::nullopt);
        return;
      }
      // The name is copied before the record is moved away. The answer is this same key, which is
      // what setProvider must be given to find the record again.
      const std::string key = provider->name;
      fetched_[key] = std::move(*provider);
      answer(key);
    });
  };
  h.setProvider = [this](const std::string& name) {
    auto it = fetched_.find(name);
    // A name that was not read, or was already handed on, is ignored. The erase below makes each
    // read good for one setProvider call.
    if (it == fetched_.end()) return;
    runtime_.setProvider(it->second);
    fetched_.erase(it);
  };
  h.coreStatus = [this] { return statusOf(runtime_.coreStatus.get()); };
  h.setCoreStatus = [this](shell::CoreStatus s) { runtime_.coreStatus.set(statusOf(s)); };
  h.resumed = std::move(hooks.resumed);
  h.errorNotice = std::move(hooks.errorNotice);
  h.coreLost = std::move(hooks.coreLost);
  h.backgroundNotice = std::move(hooks.backgroundNotice);
  h.nextFrame = std::move(hooks.nextFrame);
  h.fullSetup = std::move(hooks.fullSetup);
  h.updateConfigDebounce = std::move(hooks.updateConfigDebounce);
  h.startLog = std::move(hooks.startLog);
  h.stopLog = std::move(hooks.stopLog);
  manager_ = std::make_unique<shell::CoreManager>(debouncer, throttler, std::move(h));
}

// Tells a provider read that is still pending to drop its result.
CoreEvents::~CoreEvents() { *alive_ = false; }

void CoreEvents::onLog(const models::Log& log) {
  manager_->onLog(levelOf(log.logLevel), log.payload);
}

void CoreEvents::onDelay(const app::Delay& delay) {
  // No value: the core could not reach the proxy, stored as the failed delay.
  manager_->onDelay(delay.name, delay.url, delay.value.value_or(-1));
}

void CoreEvents::onRequest(const models::TrackerInfo& info) { manager_->onRequest(info); }

void CoreEvents::onLoaded(const std::string& providerName) { manager_->onLoaded(providerName); }

void CoreEvents::onCrash(const std::string& message) {
  // The notice is a sentence; what ended the core follows it when something said ("core done"
  // only tells that its link ended).
  std::string text = qtTrId("coreLost").toStdString();
  if (!message.empty() && message != "core done") text += " " + message;
  common::log("core lost: " + message, common::LogLevel::warning);
  manager_->onCrash(text);
}

void CoreEvents::onGeoUpdate(const app::GeoUpdate& update) {
  // Without a hook the event is dropped. A standard exception from the hook ends here as a warning
  // and does not reach the code that delivers the event.
  if (!geoUpdate_) return;
  try {
    geoUpdate_(update);
  } catch (const std::exception& e) {
    common::log("geoUpdate event: " + std::string(e.what()), common::LogLevel::warning);
  }
}

}  // namespace velora::ui
