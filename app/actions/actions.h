// The actions that carry the user's and the shell's requests to the core and back into the state:
// turning the proxy on and off and applying the profile (setup), starting and restarting the core,
// the on/off switch, mode and traffic poll (common), proxy changes and delay tests (proxies), the
// stored profiles and the service profile (profiles), and the application's exit.
#pragma once

#include <QCoroTask>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/actions/core_api.h"
#include "app/actions/framework.h"
#include "app/common/scheduling.h"
#include "app/config/desktop/profile_files.h"
#include "app/config/desktop/script_evaluator.h"
#include "app/config/paths.h"
#include "app/database/database.h"
#include "app/providers/containers.h"
#include "app/providers/settings.h"
#include "app/state/derived.h"

namespace velora::actions {

using app::Duration;
using app::TimePoint;

// The inputs of one profile application, read from the database for a profile.
struct SetupState {
  std::optional<int64_t> profileId;
  std::optional<int64_t> profileLastUpdateDate;
  models::OverwriteType overwriteType = models::OverwriteType::standard;
  std::vector<models::Rule> rules;
  std::vector<models::ProxyGroup> proxyGroups;
  std::vector<models::Rule> addedRules;
  std::optional<std::string> script;  // the script's content
  bool overrideDns = false;
  std::optional<std::string> matchTarget;
  bool operator==(const SetupState&) const = default;
};

// The geographic database a core answer says could not be had ("GeoSite.dat", "GeoIP.dat",
// "Country.mmdb" or "ASN.mmdb"), or none when the answer is about something else.
std::optional<std::string> missingGeoDataFile(std::string_view coreAnswer);

// The port of a core answer saying that a listener's port is held by another program, or none.
std::optional<int> portInUse(std::string_view coreAnswer);

// The entries of a core answer "listeners not started: <entry>; <entry>..." when every one is a
// listener of the profile's own (a named listener, a tunnel, a server key such as "tuic-server"),
// none the TUN adapter or one of the ports the application writes into the profile ("port",
// "socks-port", "mixed-port", "redir-port", "tproxy-port"); otherwise none.
std::optional<std::string> profileListenersNotStarted(std::string_view coreAnswer);

enum class SetupTaskResult { completed, handoffToCoreRestart, failed };

// The stored profiles in memory, kept equal to the database: a change shows at once, the write
// follows, and a failed write is undone unless something newer was set meanwhile. The list is fed
// by the database's watched profile query, so a write from anywhere shows; while a change of our
// own is still being written, the lists the database gives are held back and the last one is
// taken once every write has ended, so a half-written change never flickers back.
class Profiles {
 public:
  explicit Profiles(database::Database* db, std::vector<models::Profile> start = {});
  ~Profiles();
  Profiles(const Profiles&) = delete;
  Profiles& operator=(const Profiles&) = delete;
  providers::State<std::vector<models::Profile>>& state() { return state_; }
  const std::vector<models::Profile>& list() const { return state_.get(); }
  void put(models::Profile profile);
  void setAndReorder(std::vector<models::Profile> profiles);

 private:
  void optimistic(std::vector<models::Profile> next, std::function<orvane::Status()> write);
  database::Database* db_;
  providers::State<std::vector<models::Profile>> state_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  uint64_t generation_ = 0;
  int watchId_ = -1;
  int writing_ = 0;  // optimistic writes not yet ended
  std::optional<std::vector<models::Profile>> stored_;  // the database's last list, held back
};

struct ActionContext {
  common::Clock* clock = nullptr;    // the one clock of the run: debouncers and containers too
  common::Snowflake* ids = nullptr;  // the run's id generator
  common::Debouncer* debouncer = nullptr;  // the application's shared debouncer
  GlobalState* global = nullptr;
  providers::SettingsContainers* settings = nullptr;
  providers::RuntimeContainers* runtime = nullptr;
  Profiles* profiles = nullptr;
  CoreApi* core = nullptr;
  manager::AppPath paths;
  app::ProfileFiles* files = nullptr;
  database::Database* database = nullptr;     // none: empty setup inputs
  app::ScriptEvaluator* evaluator = nullptr;  // none: scripts are not applied
  std::function<bool()> authorized;           // the account phase is authorized
  std::function<Future<bool>()> ensureAuthorized;
  // Makes the helper service ready for TUN (none: it was ready, success: installed now).
  std::function<Future<providers::AuthorizeCode>()> authorizeCore;
};

class Actions;

class SetupAction {
 public:
  explicit SetupAction(Actions& a);
  ~SetupAction();
  Future<bool> setRunning(bool running, bool initialize = false);
  Future<bool> applyProfile(std::function<Future<void>()> preloadInvoke = {}, bool silence = false);
  void applyProfileDebounce();
  void updateConfigDebounce();
  Future<void> updateConfig();
  Future<bool> requestAdmin(bool tunWanted);
  Future<void> initStatus();
  Future<bool> fullSetup();
  void tryCheckIp(bool hasIpInfo, bool loading);
  void changeMode(models::Mode mode);
  // The local running state: the run start, the run time and the one-second timer.
  void setLocalRunning(bool running);
  // The core that served the listeners is gone: the proxy is stopped here without asking it, so
  // that no system proxy points at a port where nothing listens, and any start under way is
  // dropped.
  void coreLost();
  Future<void> updateTraffic();
  std::optional<models::Profile> recoverMissingProfile();
  QCoro::Task<std::string> getProfile(models::PatchBrannocConfig effective, SetupState state);
  SetupState loadSetupState(std::optional<int64_t> profileId);

 private:
  struct RunRequest {
    bool running;
    bool initialize;
    std::optional<TimePoint> previousStart;
  };
  using Request = std::shared_ptr<RunRequest>;
  QCoro::Task<bool> doSetRunning(bool running, bool initialize);
  QCoro::Task<bool> startRequest(Request r);
  QCoro::Task<bool> stopRequest(Request r);
  // Starts or stops the listeners for r; a failure rolls r back and is passed on. False when the
  // action went away meanwhile.
  QCoro::Task<bool> switchListeners(Request r);
  void rollback(const Request& r);
  Future<void> setCoreRunning(Request r);
  QCoro::Task<bool> doApplyProfile(std::function<Future<void>()> preload, bool silence);
  QCoro::Task<SetupTaskResult> applyProper(std::function<Future<void>()> preload, bool silence);
  QCoro::Task<void> doUpdateConfig();
  // The core opened everything but listeners of the profile's own (entries, the core's text): the
  // answer is logged and a warning names them, once for the same entries until the listeners are
  // switched again or an update opens them all.
  void tellNotStarted(const std::string& what, const std::string& answer,
                      const std::string& entries);
  QCoro::Task<bool> doRequestAdmin(bool tunWanted);
  QCoro::Task<void> doInitStatus();
  QCoro::Task<bool> doFullSetup();
  QCoro::Task<void> doUpdateTraffic();
  void refreshRunning();
  void scheduleTick();

  Actions& a_;
  ActionContext& c_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  SerialTaskScheduler setupScheduler_;
  SerialTaskScheduler coreRunningScheduler_;
  Request latest_;
  std::optional<TimePoint> runStart_;
  // An update moved a listener onto a port in use and took the listening state down.
  bool portLost_ = false;
  // The entries the last "not started" warning named; empty when none is shown for this run.
  std::string notStartedShown_;
  app::TimerHandle runningTimer_;
  bool pollBusy_ = false;
};

class CoreAction {
 public:
  explicit CoreAction(Actions& a) : a_(a) {}
  Future<void> startCore();
  Future<bool> restartCore();
  Future<void> initCore();
  Future<void> stopForAuthorization();
  int64_t restartRequests() const { return requests_; }

 private:
  QCoro::Task<void> doStartCore();
  QCoro::Task<bool> applyLifecycle(CoreLifecycleResult result, bool statusFirst);
  QCoro::Task<void> doInitCore();
  QCoro::Task<void> restartWorker(app::Completer<bool> done);
  QCoro::Task<void> doStopForAuthorization();
  Actions& a_;
  int64_t requests_ = 0;
  std::optional<Future<bool>> worker_;
};

class CommonAction {
 public:
  explicit CommonAction(Actions& a) : a_(a) {}
  // On without a core (it ended, or never started) starts a new core first and applies the
  // profile to it; a core that cannot start says why and the proxy stays off.
  void toggleRunning();
  void updateMode();

 private:
  QCoro::Task<void> startOnNewCore();
  Actions& a_;
  bool startingCore_ = false;
};

class ProxiesAction {
 public:
  static constexpr size_t kMaxDelayTests = 16;
  explicit ProxiesAction(Actions& a);
  ~ProxiesAction();
  void changeProxyDebounce(const std::string& group, const std::string& proxy);
  Future<void> changeProxy(std::string group, std::string proxy);
  void updateGroupsDebounce();
  Future<void> updateGroups();
  void updateCurrentGroupName(const std::string& name);
  void updateCurrentUnfoldSet(models::OrderedSet<std::string> set);
  Future<void> delayTest(std::vector<models::Proxy> proxies, std::optional<std::string> testUrl);
  Future<void> proxyDelayTest(models::Proxy proxy, std::optional<std::string> testUrl);
  void cancelDelayTests();
  void setDelay(const app::Delay& delay);
  Future<std::string> updateProvider(providers::ExternalProvider provider);
  Future<std::string> sideLoadExternalProvider(providers::ExternalProvider provider,
                                               std::string content);

 private:
  struct Job {
    std::set<std::string> keys;
    bool cancelled = false;
  };
  struct Target {
    std::string name;
    std::string url;
    std::string key;
  };
  std::string presentSelection(const std::string& group) const;
  QCoro::Task<void> doChangeProxy(std::string group, std::string proxy);
  QCoro::Task<void> doUpdateGroups();
  QCoro::Task<std::vector<models::Group>> readGroups();
  QCoro::Task<void> batch(std::vector<models::Proxy> proxies, std::optional<std::string> testUrl);
  QCoro::Task<void> oneTest(std::shared_ptr<Job> job, Target target);
  QCoro::Task<std::string> doUpdateProvider(providers::ExternalProvider provider,
                                            std::optional<std::string> content);

  Actions& a_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  common::TaskPool pool_{kMaxDelayTests};
  std::vector<std::shared_ptr<Job>> jobs_;
  std::map<std::string, std::string> rollback_;
  int statusWatch_ = 0;
};

class ProfilesAction {
 public:
  explicit ProfilesAction(Actions& a) : a_(a) {}
  Future<void> installAuthorizedProfile(std::string text);
  void updateCurrentSelectedMap(const std::string& group, const std::string& proxy);

 private:
  QCoro::Task<void> doInstall(std::string text);
  Actions& a_;
};

// The application's exit: clean-up, window, core, then the process ends; whatever hangs, the
// process ends at the limit after the request. Further requests join the first.
class SystemExitCoordinator {
 public:
  static constexpr Duration kLimit = std::chrono::seconds(3);
  struct Steps {
    std::function<Future<void>()> closeWindow;
    std::function<Future<void>()> closeCore;
    std::function<Future<void>()> exitApplication;
  };
  SystemExitCoordinator(app::Clock& clock, Steps steps) : clock_(clock), steps_(std::move(steps)) {}
  Future<void> exit(std::function<Future<void>()> cleanup);

 private:
  QCoro::Task<void> run(std::function<Future<void>()> cleanup);
  Future<void> exitOnce();
  app::Clock& clock_;
  Steps steps_;
  std::optional<Future<void>> exit_;
  std::optional<Future<void>> exitOnce_;
};

// Every action of the application, made together and living for the whole run.
class UpdatingAction;
class GeoResourceAction;
class StoreAction;

class Actions {
 public:
  explicit Actions(ActionContext context);
  ~Actions();
  ActionContext& context() { return context_; }
  SetupAction& setup() { return *setup_; }
  CoreAction& core() { return *core_; }
  CommonAction& common() { return *common_; }
  ProxiesAction& proxies() { return *proxies_; }
  ProfilesAction& profiles() { return *profilesAction_; }
  // The core's geo-data update events mark their updates in progress.
  GeoResourceAction& geoResource() { return *geoResource_; }
  // The debounced save of the stored settings.
  StoreAction& store() { return *store_; }

  // Shared readers of the state.
  const models::Profile* currentProfile() const;
  state::SelectedMap selectedMap() const;
  bool isStart() const;

 private:
  ActionContext context_;
  std::unique_ptr<SetupAction> setup_;
  std::unique_ptr<CoreAction> core_;
  std::unique_ptr<CommonAction> common_;
  std::unique_ptr<ProxiesAction> proxies_;
  std::unique_ptr<ProfilesAction> profilesAction_;
  // Made last, gone first: they follow the runtime containers while the actions live.
  std::unique_ptr<UpdatingAction> updating_;  // drops update markers that went stale
  std::unique_ptr<GeoResourceAction> geoResource_;
  std::unique_ptr<StoreAction> store_;
};

}  // namespace velora::actions
