// A scripted core for the action tests: every call is recorded, and the calls a test wants to
// order can be held until released.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "app/actions/actions.h"
#include "app/config/desktop/request.h"
#include "app/corelink/testing/app_testing.h"

namespace velora::actions::testing {

// Stands in for the core behind the actions under test, with public fields as its script. Most
// methods push their name onto calls before they consult a flag, so a call that is held or fails
// is still recorded. A hold flag parks a call on a completer that the test must complete, and
// clearing the flag later doesn't release calls already parked. Failure fields are not reset after
// use, so they apply to further calls until the test clears them.
class FakeCore final : public CoreApi {
 public:
  std::vector<std::string> calls;  // method names in call order
  bool holdListeners = false;
  std::deque<app::Completer<void>> heldListeners;
  bool holdRestart = false;
  std::optional<app::Completer<CoreLifecycleResult>> heldRestart;
  bool holdDelays = false;
  // Each held delay is paired with its proxy name, so a test can answer them in any order. Nothing
  // here removes an entry once it is completed.
  std::deque<std::pair<std::string, app::Completer<std::optional<app::Delay>>>> heldDelays;
  size_t delaysInFlight = 0;
  // High-water mark that never goes down: with three delays held it reads 3, and still 3 after one
  // is released and delaysInFlight drops to 2. It shows whether a caller kept to its concurrency
  // limit.
  size_t maxDelaysInFlight = 0;
  std::string setupAnswer;
  bool holdSetup = false;
  bool failGetConfig = false;
  std::deque<app::Completer<void>> heldSetups;
  std::optional<std::string> failChangeProxy;  // a core failure code
  bool hangClose = false;
  app::Completer<void> hungClose;  // a test may let the hung core go at its end
  bool initialized = false;
  std::vector<models::Group> groups;
  // Matches whole entries. changeProxy records its arguments too, so after a switch of group G to
  // proxy P, count("changeProxy") is 0 and count("changeProxy G P") is 1.
  int count(const std::string& name) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), name));
  }

  std::exception_ptr failStart;  // the failure of the next starts
  Future<CoreLifecycleResult> start() override {
    calls.push_back("start");
    if (failStart) return Future<CoreLifecycleResult>::failure(failStart);
    return Future<CoreLifecycleResult>::value({});
  }
  Future<CoreLifecycleResult> stop() override {
    calls.push_back("stop");
    return Future<CoreLifecycleResult>::value({});
  }
  Future<CoreLifecycleResult> restart() override {
    calls.push_back("restart");
    if (holdRestart) {
      // There is one slot, so a second held restart destroys the completer of the first; release
      // one before causing the next.
      heldRestart.emplace();
      return heldRestart->future();
    }
    return Future<CoreLifecycleResult>::value({});
  }
  Future<void> close() override {
    calls.push_back("close");
    if (hangClose) return hungClose.future();
    return Future<void>::value();
  }
  QCoro::Task<bool> init(int) override {
    calls.push_back("init");
    // isInit reports this from now on; neither stop nor close sets it back.
    initialized = true;
    co_return true;
  }
  QCoro::Task<bool> isInit() override {
    calls.push_back("isInit");
    co_return initialized;
  }
  QCoro::Task<std::string> validateConfig(std::string) override {
    calls.push_back("validateConfig");
    co_return std::string();
  }
  QCoro::Task<json::object> getConfig(std::string) override {
    calls.push_back("getConfig");
    if (failGetConfig) throw app::CoreMethodException("empty_result", "no config");
    co_return json::object{{"proxies", json::array{}}};
  }
  QCoro::Task<std::string> setupConfig(app::SetupParams,
                                       std::function<Future<void>()> preload) override {
    calls.push_back("setupConfig");
    if (holdSetup) {
      heldSetups.emplace_back();
      // The future is taken before suspending, so this call keeps waiting on its own completer
      // even if later setups append to the queue.
      auto held = heldSetups.back().future();
      co_await held;
    }
    // Preload runs only after a held setup is released, and its completion comes before the
    // answer. An exception from it leaves this call without an answer.
    if (preload) {
      auto p = preload();
      co_await p;
    }
    co_return setupAnswer;
  }
  std::string updateAnswer;  // the core's answer to updateConfig
  QCoro::Task<std::string> updateConfig(json::object) override {
    calls.push_back("updateConfig");
    co_return updateAnswer;
  }
  // Shared by startListener and stopListener, so both park in the same queue in call order. The
  // name is kept as a bare pointer, which must outlive the call; the literals passed here do.
  QCoro::Task<bool> listener(const char* name) {
    calls.push_back(name);
    if (holdListeners) {
      heldListeners.emplace_back();
      auto f = heldListeners.back().future();
      co_await f;
    }
    co_return true;
  }
  std::optional<std::string> failStartListener;  // the core's message of a failed start
  bool startListenerUnanswered = false;  // the call runs out of time: the link answers false
  QCoro::Task<bool> startListener() override {
    auto r = co_await listener("startListener");
    // Checked after the hold, so a held start fails only on release, and the field may be set
    // while it waits. The exception takes precedence over the unanswered case.
    if (failStartListener) throw app::CoreMethodException("core_error", *failStartListener);
    if (startListenerUnanswered) co_return false;
    co_return r;
  }
  QCoro::Task<bool> stopListener() override {
    auto r = co_await listener("stopListener");
    co_return r;
  }
  void resetTraffic() override { calls.push_back("resetTraffic"); }
  QCoro::Task<models::Traffic> getTraffic(bool) override { co_return models::Traffic{1, 2}; }
  QCoro::Task<models::Traffic> getTotalTraffic(bool) override { co_return models::Traffic{10, 20}; }
  QCoro::Task<std::string> changeProxy(std::string group, std::string proxy) override {
    calls.push_back("changeProxy " + group + " " + proxy);
    if (failChangeProxy) throw app::CoreMethodException(*failChangeProxy, "refused");
    co_return std::string();
  }
  QCoro::Task<void> closeConnections() override {
    calls.push_back("closeConnections");
    co_return;
  }
  QCoro::Task<void> resetConnections() override {
    calls.push_back("resetConnections");
    co_return;
  }
  // Leaves no entry in calls; the in-flight counters are its trace. Unheld, it answers 100 without
  // suspending. Held, the result is whatever the test completes with, including an empty optional.
  QCoro::Task<std::optional<app::Delay>> getDelay(std::string url, std::string proxy) override {
    ++delaysInFlight;
    maxDelaysInFlight = std::max(maxDelaysInFlight, delaysInFlight);
    std::optional<app::Delay> d = app::Delay{proxy, url, 100};
    if (holdDelays) {
      heldDelays.emplace_back(proxy, app::Completer<std::optional<app::Delay>>());
      auto f = heldDelays.back().second.future();
      // The failure is stored so that the count drops on both outcomes before it is rethrown;
      // otherwise a failed delay would stay in flight for good.
      std::exception_ptr failure;
      try {
        d = co_await f;
      } catch (...) {
        failure = std::current_exception();
      }
      --delaysInFlight;
      if (failure) std::rethrow_exception(failure);
      co_return d;
    }
    --delaysInFlight;
    co_return d;
  }
  QCoro::Task<std::vector<models::Group>> getProxiesGroups(std::string, state::DelayMap,
                                                           state::SelectedMap,
                                                           models::ProxiesSortType) override {
    calls.push_back("getProxies");
    auto copy = groups;  // co_return of a member would move it away
    co_return copy;
  }
  QCoro::Task<std::vector<providers::ExternalProvider>> getExternalProviders() override {
    co_return std::vector<providers::ExternalProvider>{};
  }
  // Finds a provider for whatever name is asked, with a count of 7 that tests can recognise as
  // coming from the core.
  QCoro::Task<std::optional<providers::ExternalProvider>> getExternalProvider(
      std::string name) override {
    providers::ExternalProvider p;
    p.name = name;
    p.count = 7;
    co_return p;
  }
  std::exception_ptr failProviderUpdate;  // the failure of a provider update
  std::string providerUpdateAnswer;       // the core's answer to one (empty: updated)
  QCoro::Task<std::string> updateExternalProvider(std::string) override {
    // A set exception wins over providerUpdateAnswer.
    if (failProviderUpdate) std::rethrow_exception(failProviderUpdate);
    auto answer = providerUpdateAnswer;
    co_return answer;
  }
  // Always answers with a non-empty message, such as "refused p1" for the name p1.
  QCoro::Task<std::string> sideLoadExternalProvider(std::string, std::string name) override {
    co_return "refused " + name;
  }
};

// The state and actions of one application run on a manual clock.
struct ActionsWorld {
  // The core is borrowed and must outlive this object. The context and callbacks hold addresses of
  // members and this, so the world must stay where it was built.
  explicit ActionsWorld(CoreApi& core, const std::string& home)
      : debouncer(clock),
        settings(models::Config{},
                 [this](const models::Config& c) {
                   ++saves;
                   lastSaved = c;
                 }),
        runtime(providers::AppState{}, clock),
        profiles(nullptr),
        request(requestOptions(clock)),
        files(manager::AppPath{home, home, "", ""}, request) {
    global.packageUa = "Velora/0";
    global.notify = [this](const std::string& text, models::MessageLevel level) {
      notices.push_back(text);
      noticeLevels.push_back(level);
    };
    ActionContext c;
    c.clock = &clock;
    c.ids = &ids;
    c.debouncer = &debouncer;
    c.global = &global;
    c.settings = &settings;
    c.runtime = &runtime;
    c.profiles = &profiles;
    c.core = &core;
    c.paths = manager::AppPath{home, home, "", ""};
    c.files = &files;
    // These callbacks read the fields when called, so a test can change authorizeCode or
    // authorized after construction. The two are independent: setting one doesn't alter the other.
    c.authorizeCore = [this] { return Future<providers::AuthorizeCode>::value(authorizeCode); };
    c.authorized = [this] { return authorized; };
    c.ensureAuthorized = [this] { return Future<bool>::value(authorized); };
    actions = std::make_unique<Actions>(c);
  }
  // Static because it runs in the initializer list, before the object is complete.
  static app::Request::Options requestOptions(common::Clock& clock) {
    app::Request::Options o;
    o.clock = &clock;
    return o;
  }
  // Members are initialized in declaration order: the clock must precede the debouncer, runtime
  // and request that use it, and request must precede files.
  common::ManualClock clock;
  common::Snowflake ids;
  common::Debouncer debouncer;
  GlobalState global;
  providers::SettingsContainers settings;
  providers::RuntimeContainers runtime;
  Profiles profiles;
  app::Request request;
  app::ProfileFiles files;
  // Declared after the objects its context points to, so it is destroyed before them.
  std::unique_ptr<Actions> actions;
  providers::AuthorizeCode authorizeCode = providers::AuthorizeCode::none;
  bool authorized = true;
  int saves = 0;
  std::optional<models::Config> lastSaved;  // what the last save wrote
  // Grows in step with noticeLevels: entry i of one belongs to entry i of the other.
  std::vector<std::string> notices;
  std::vector<models::MessageLevel> noticeLevels;  // the level of each notice, in order
};

}  // namespace velora::actions::testing
