#include "app/config/desktop/startup.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "app/config/http_policy.h"
#include "app/corelink/desktop/native_bridge.h"

namespace velora::app {

namespace {
models::LogLevel modelLevel(common::LogLevel level) {
  switch (level) {
    case common::LogLevel::debug:
      return models::LogLevel::debug;
    case common::LogLevel::info:
      return models::LogLevel::info;
    case common::LogLevel::warning:
      return models::LogLevel::warning;
    case common::LogLevel::error:
      return models::LogLevel::error;
    case common::LogLevel::silent:
      break;
  }
  return models::LogLevel::silent;
}
}  // namespace

std::string PackageInfo::ua() const { return manager::packageUserAgent(version); }

Bootstrap::Bootstrap(Options options, StartHooks hooks)
    : options_(std::move(options)),
      hooks_(std::move(hooks)),
      clock_(common::requireClock(options_.clock, "Bootstrap")) {
  if (!options_.ids) throw std::invalid_argument("Bootstrap was built without an id generator");
}

Bootstrap::~Bootstrap() {
  *alive_ = false;
  if (sinkInstalled_) common::setLogSink(std::move(previousSink_));
  if (proxyFactoryInstalled_) QNetworkProxyFactory::setApplicationProxyFactory(nullptr);
}

QCoro::Task<void> Bootstrap::init(int windowsVersion) {
  // Stored data: the data directory, the preferences with their migration, the database and the
  // profiles in their order. Any failure here is the start-up failure.
  auto start = manager::initStart(options_.paths, *options_.ids);
  if (!start) throw std::runtime_error(start.error().Text());
  start_ = std::move(*start);

  appState_ = std::make_unique<StartAppState>();
  appState_->version = windowsVersion;

  manager::Preferences* prefs = start_.preferences.get();
  settings_ = std::make_unique<providers::SettingsContainers>(
      start_.config, [prefs](const models::Config& c) { prefs->saveConfig(c); });

  locale_ = common::getLocaleForString(settings_->appSetting.get().locale);
  if (!locale_) locale_ = common::getLocaleForString(options_.platformLocale);

  // Every HTTP client follows the proxy policy from here on, reading the settings per request.
  Request::Options http = Request::fromSettings(*settings_, options_.isStart, options_.suspended,
                                                options_.package.ua());
  http.clock = &clock_;
  // The process-wide override: every other client of the application (the account service's)
  // follows the same decision; the helper's client sets no proxy of its own.
  QNetworkProxyFactory::setApplicationProxyFactory(new PolicyProxyFactory(http.policy));
  proxyFactoryInstalled_ = true;
  request_ = std::make_unique<Request>(std::move(http));

  // The core link exists from the start; the core itself starts when the account allows it.
  CoreService::Options core = options_.core;
  if (!core.bridge) {
    ownBridge_ = std::make_unique<LinuxNativeBridge>();
    core.bridge = ownBridge_.get();
  }
  if (!core.clock) core.clock = &clock_;
  core_ = std::make_unique<CoreService>(std::move(core));
  controller_ = std::make_unique<CoreController>(*core_);
  co_return;
}

Future<AttachOutcome> Bootstrap::attach() {
  if (attached_) return Future<AttachOutcome>::value(AttachOutcome::attached);
  if (attaching_ && !attaching_->isCompleted()) return *attaching_;
  attaching_ = spawn(runAttach());
  return *attaching_;
}

QCoro::Task<AttachOutcome> Bootstrap::runAttach() {
  if (!settings_) throw StateError("attach before init");
  // Each hook's task is a named local: g++ 12 mishandles temporaries inside co_await.
  if (hooks_.updateTray) {
    auto tray = hooks_.updateTray();
    co_await std::move(tray);
  }
  if (hooks_.updateAutoLaunch) {
    auto autoLaunch = hooks_.updateAutoLaunch(settings_->appSetting.get().autoLaunch);
    co_await std::move(autoLaunch);
  }
  if (hooks_.setWindowVisible) hooks_.setWindowVisible(!settings_->appSetting.get().silentLaunch);

  // A store that failed to open cannot keep anything: offer to clear it, then end either way,
  // without saving into it.
  if (!start_.preferences->isInit()) {
    bool clear = false;
    if (hooks_.confirmClearPreferences) {
      auto dialog = hooks_.confirmClearPreferences();
      clear = co_await std::move(dialog);
    }
    if (clear) {
      std::error_code ec;
      std::filesystem::remove(options_.paths.sharedPreferencesPath(), ec);
    }
    if (hooks_.exit) hooks_.exit(false);
    co_return AttachOutcome::exiting;
  }

  if (!settings_->appSetting.get().disclaimerAccepted) {
    bool agreed = false;
    if (hooks_.showDisclaimer) {
      auto dialog = hooks_.showDisclaimer();
      agreed = co_await std::move(dialog);
    }
    if (!agreed) {
      if (hooks_.exit) hooks_.exit(true);
      co_return AttachOutcome::exiting;
    }
    settings_->appSetting.update([](models::AppSettingProps p) {
      p.disclaimerAccepted = true;
      return p;
    });
  }

  appState_->init.set(true);
  if (hooks_.checkPermissions) hooks_.checkPermissions();
  attached_ = true;
  installLogSink();
  co_return AttachOutcome::attached;
}

void Bootstrap::installLogSink() {
  if (sinkInstalled_) return;
  sinkInstalled_ = true;
  // From now on the application's own lines also reach the in-app log list. A line may come from
  // any thread: it is stamped there and appended on the event loop.
  auto previous = std::make_shared<common::LogSink>();
  StartAppState* state = appState_.get();
  std::weak_ptr<bool> alive = alive_;
  *previous =
      common::setLogSink([previous, state, alive](std::string_view line, common::LogLevel level) {
        if (*previous) (*previous)(line, level);
        models::Log entry = models::Log::app(line);
        entry.logLevel = modelLevel(level);
        post([state, alive, entry = std::move(entry)]() mutable {
          auto live = alive.lock();
          if (!live || !*live) return;
          state->logs.set(state->logs.get().append(std::move(entry)));
        });
      });
  previousSink_ = *previous;
}

Future<void> Bootstrap::close() {
  if (!core_) return Future<void>::value();
  return core_->close();
}

std::string connectivityText(const std::vector<ConnectivityResult>& results) {
  static constexpr const char* kNames[] = {"bluetooth", "wifi", "ethernet", "mobile",
                                           "none",      "vpn",  "other"};
  std::string out = "[";
  for (size_t i = 0; i < results.size(); ++i) {
    if (i != 0) out += ", ";
    out += "ConnectivityResult.";
    out += kNames[static_cast<int>(results[i])];
  }
  return out + "]";
}

void ConnectivityReaction::changed(const std::vector<ConnectivityResult>& results) {
  common::log("connectivityChanged " + connectivityText(results));
  if (updateLocalIp_) updateLocalIp_();
  const bool vpn =
      std::find(results.begin(), results.end(), ConnectivityResult::vpn) != results.end();
  if (vpn == vpn_ && requestIpCheck_) requestIpCheck_();
  vpn_ = vpn;
}

}  // namespace velora::app
