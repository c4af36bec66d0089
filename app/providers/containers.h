// The in-memory state of the application beside its stored settings: what the core reports
// (logs, connections, traffic, groups, providers, delays), the running time and the core's
// status, flags of the start-up and of running work, and the small view state. One object owns
// every container for the whole run; its start values come from AppState.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/common/clock.h"
#include "app/models/core_records.h"
#include "app/providers/runtime.h"
#include "app/providers/state.h"

namespace velora::providers {

enum class CoreStatus { connecting, connected, disconnected };
enum class TunAuthorizationState { none, unauthorized, authorized };
enum class AuthorizeCode { none, success, error };
enum class PageLabel { dashboard, proxies, account };
enum class Brightness { light, dark };
enum class LoadingTag { proxies, batteryOptimization };
enum class QueryTag { proxies };

struct ViewSize {
  double width = 0;
  double height = 0;
  bool operator==(const ViewSize&) const = default;
};

struct SubscriptionInfo {
  int64_t upload = 0, download = 0, total = 0, expire = 0;
  bool operator==(const SubscriptionInfo&) const = default;
};

// A proxy or rule provider as the core reports it.
struct ExternalProvider {
  std::string name;
  std::string type;
  std::string vehicleType;
  std::optional<std::string> path;
  int64_t count = 0;
  std::optional<std::string> updateAt;
  std::optional<SubscriptionInfo> subscriptionInfo;
  std::string updatingKey() const { return "provider_" + name; }
  bool operator==(const ExternalProvider&) const = default;
};

// The system overlay style a toolkit draws over the window (status and navigation bars). A
// desktop window has neither bar, so nothing here changes the default; screens read it as is.
struct SystemUiOverlayStyle {
  std::optional<uint32_t> statusBarColor;  // ARGB; none: the toolkit's own
  std::optional<Brightness> statusBarIconBrightness;
  std::optional<uint32_t> systemNavigationBarColor;
  std::optional<Brightness> systemNavigationBarIconBrightness;
  bool operator==(const SystemUiOverlayStyle&) const = default;
};

// Test URL -> proxy name -> delay in milliseconds (none: no result).
using DelayMap = std::map<std::string, std::map<std::string, std::optional<int64_t>>>;

// The start values of the runtime containers, made once at start.
struct AppState {
  std::vector<std::string> packages;
  DelayMap delays;
  std::vector<models::Group> groups;
  Brightness brightness = Brightness::dark;
  std::vector<ExternalProvider> providers;
  int64_t version = 0;
  size_t requestsLimit = 2000;
  size_t logsLimit = 5000;
  size_t trafficsLimit = 30;
};

// The set of delay tests in flight, counted per batch that holds each key.
class PendingDelayTests {
 public:
  State<std::set<std::string>>& state() { return state_; }
  void acquire(const std::vector<std::string>& keys);
  void release(const std::vector<std::string>& keys);
  void clear();

 private:
  void publish();
  std::map<std::string, int> counts_;
  State<std::set<std::string>> state_;
};

// The keys of updates in progress ("provider_<name>", "geo_resource_<name>"), each held by the
// tokens of its runs; keys of the core's updates go when the core is no longer connected.
class UpdatingKeys {
 public:
  State<std::set<std::string>>& state() { return state_; }
  int64_t start(const std::string& key);
  void stop(const std::string& key, int64_t token);
  void stopKeys(const std::vector<std::string>& keys);
  void onCoreStatus(CoreStatus status);

 private:
  std::map<std::string, std::set<int64_t>> tokens_;
  std::set<std::string> coreScoped_;
  int64_t counter_ = 0;
  State<std::set<std::string>> state_;
};

struct RuntimeContainers {
  // buildAppStateOverrides: the containers seeded from the start values.
  RuntimeContainers(const AppState& start, common::Clock& clock);

  State<bool> init{false};
  State<PageLabel> currentPageLabel{PageLabel::dashboard};
  State<std::vector<std::string>> packages;
  State<int64_t> sortNum{0};
  State<ViewSize> viewSize;
  State<double> sideWidth{0};
  State<DelayMap> delayDataSource;
  State<std::vector<models::Group>> groups;
  State<int64_t> checkIpNum{0};
  State<Brightness> systemBrightness;
  State<std::optional<int64_t>> runTime;
  // Whether the core said its listeners are open: the system proxy points at the mixed port only
  // then, never at a port that another program holds.
  State<bool> listening{false};
  State<std::vector<ExternalProvider>> providers;
  State<std::optional<std::string>> localIp;
  State<FixedList<models::TrackerInfo>> requests;
  State<int64_t> version;
  State<FixedList<models::Log>> logs;
  State<FixedList<models::Traffic>> traffics;
  State<models::Traffic> totalTraffic;
  State<TunAuthorizationState> authorizedTunEnable{TunAuthorizationState::none};
  State<CoreStatus> coreStatus{CoreStatus::connecting};
  State<SystemUiOverlayStyle> systemUiOverlayStyleState;
  State<std::optional<std::string>> currentSSID;
  // Whether the system exempts the application from battery optimisation: the platform's answer
  // at the last permission check.
  State<bool> batteryOptimizationDisable{false};
  // The language in effect once the view tree has drawn with it (none before the first frame).
  State<std::optional<std::string>> loadedLocale;
  PendingDelayTests pendingDelayTests;
  UpdatingKeys updatingKeys;
  Loading& loading(LoadingTag tag);

  // Providers: replace the entry of the same name; none or an unknown name changes nothing.
  void setProvider(const std::optional<ExternalProvider>& provider);
  // DelayDataSource: store one result unless it equals the stored one.
  void setDelay(const std::string& url, const std::string& name, std::optional<int64_t> value);
  // Traffics: an empty ring with the same limit.
  void clearTraffics();

 private:
  common::Clock& clock_;
  std::map<LoadingTag, std::unique_ptr<Loading>> loading_;
  int coreWatch_ = 0;
};

}  // namespace velora::providers
