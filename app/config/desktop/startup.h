// The application's start in two phases. The first runs before anything is on screen: stored
// data (preferences with their migration, the database, the profiles), the settings containers,
// the seeded in-memory state, the locale, the HTTP clients under the proxy policy and the link to
// the core (created, not started: the core starts once the account allows it). The second runs
// once the first frame is shown: tray, launch at login, window visibility, a damaged preferences
// store, the disclaimer, then the init flag. Its steps never run twice at the same time.
//
// The window, tray and dialogs belong to the user interface; the start-up reaches them through
// StartHooks, where an empty hook is a service this build does not have.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/common/utils.h"
#include "app/config/bootstrap.h"
#include "app/config/desktop/request.h"
#include "app/config/paths.h"
#include "app/corelink/core_service.h"
#include "app/corelink/desktop/async.h"
#include "app/models/core_records.h"
#include "app/providers/settings.h"
#include "app/providers/state.h"

namespace velora::app {

struct PackageInfo {
  std::string version;
  // The agent text of profile downloads and the builder's default: "Pondel/v<version> …".
  std::string ua() const;
};

// The in-memory state that the start-up itself seeds and writes; the other runtime containers
// are seeded from the same numbers by their owners.
struct StartAppState {
  static constexpr size_t kRequestsLimit = 2000;
  static constexpr size_t kLogsLimit = 5000;
  static constexpr size_t kTrafficsLimit = 30;

  providers::State<bool> init{false};
  providers::State<providers::FixedList<models::TrackerInfo>> requests{
      providers::FixedList<models::TrackerInfo>(kRequestsLimit)};
  providers::State<providers::FixedList<models::Log>> logs{
      providers::FixedList<models::Log>(kLogsLimit)};
  providers::State<providers::FixedList<models::Traffic>> traffics{
      providers::FixedList<models::Traffic>(kTrafficsLimit)};
  int version = 0;  // the Windows major version the platform start call read
};

struct StartHooks {
  std::function<QCoro::Task<void>()> updateTray;
  // Present only where launch at login exists: brings its registration in line with the setting.
  std::function<QCoro::Task<void>(bool autoLaunch)> updateAutoLaunch;
  std::function<void(bool visible)> setWindowVisible;
  // The message dialog of a preferences store that failed to open (title key "tip", text key
  // "cacheCorrupt"); true when the user confirms clearing it. Without a dialog nothing is cleared.
  std::function<QCoro::Task<bool>()> confirmClearPreferences;
  // The disclaimer dialog; true when the user agrees. Without a dialog it is not accepted.
  std::function<QCoro::Task<bool>()> showDisclaimer;
  // handleExit of the system action: ends the application, saving the preferences or not.
  std::function<void(bool savePreferences)> exit;
  // The permission check, started and not awaited.
  std::function<void()> checkPermissions;
};

enum class AttachOutcome { attached, exiting };

// What the platform reports about the machine's connections.
enum class ConnectivityResult { bluetooth, wifi, ethernet, mobile, none, vpn, other };
// "[ConnectivityResult.wifi, ConnectivityResult.vpn]".
std::string connectivityText(const std::vector<ConnectivityResult>& results);

// The root view's reaction to a connectivity change: the local address is refreshed, and the IP
// is checked again unless only a VPN adapter came or went (such as our own TUN adapter, whose
// switching would otherwise check the IP through the proxy that is being set up).
class ConnectivityReaction {
 public:
  ConnectivityReaction(std::function<void()> updateLocalIp, std::function<void()> requestIpCheck)
      : updateLocalIp_(std::move(updateLocalIp)), requestIpCheck_(std::move(requestIpCheck)) {}
  void changed(const std::vector<ConnectivityResult>& results);

 private:
  std::function<void()> updateLocalIp_;
  std::function<void()> requestIpCheck_;
  bool vpn_ = false;
};

class Bootstrap {
 public:
  struct Options {
    manager::AppPath paths;
    PackageInfo package;
    std::string platformLocale;  // e.g. "en_US", used when no locale is set
    Clock* clock = nullptr;      // required
    common::Snowflake* ids = nullptr;  // required: the run's id generator (the migration's ids)
    // The core link (its helper client and event manager come from the program's root). Without
    // a bridge the start-up makes the platform's own native bridge.
    CoreService::Options core;
    // Whether the proxy runs and whether it is paused on this network, read by the HTTP policy at
    // each request; none: stopped.
    std::function<bool()> isStart;
    std::function<bool()> suspended;
  };

  Bootstrap(Options options, StartHooks hooks);
  ~Bootstrap();
  Bootstrap(const Bootstrap&) = delete;
  Bootstrap& operator=(const Bootstrap&) = delete;

  // The first phase. Fails with the start-up failure (its text is the migration's or the
  // store's); nothing of the application is usable then.
  QCoro::Task<void> init(int windowsVersion);
  // The second phase. A call while a run is in progress shares that run; once a run has attached,
  // later calls answer at once; after a failed run the next call runs the steps again.
  Future<AttachOutcome> attach();
  bool attached() const { return attached_; }
  // Stops the core link (once); the application's last step.
  Future<void> close();

  // Available after init.
  const models::Config& startConfig() const { return start_.config; }
  const std::vector<models::Profile>& profiles() const { return start_.profiles; }
  manager::Preferences& preferences() { return *start_.preferences; }
  database::Database& database() { return *start_.database; }
  providers::SettingsContainers& settings() { return *settings_; }
  StartAppState& appState() { return *appState_; }
  const std::optional<common::Locale>& locale() const { return locale_; }
  Request& request() { return *request_; }
  CoreService& coreService() { return *core_; }
  CoreController& coreController() { return *controller_; }
  const PackageInfo& package() const { return options_.package; }
  const manager::AppPath& paths() const { return options_.paths; }

 private:
  QCoro::Task<AttachOutcome> runAttach();
  void installLogSink();

  Options options_;
  StartHooks hooks_;
  Clock& clock_;
  manager::StartState start_;
  std::unique_ptr<providers::SettingsContainers> settings_;
  std::unique_ptr<StartAppState> appState_;
  std::optional<common::Locale> locale_;
  std::unique_ptr<Request> request_;
  std::unique_ptr<NativeBridge> ownBridge_;
  std::unique_ptr<CoreService> core_;
  std::unique_ptr<CoreController> controller_;
  std::optional<Future<AttachOutcome>> attaching_;
  bool attached_ = false;
  bool sinkInstalled_ = false;
  bool proxyFactoryInstalled_ = false;
  common::LogSink previousSink_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velora::app
