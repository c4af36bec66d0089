// What the actions ask of the core, as one interface: the real one goes through the core link's
// service and controller; tests of ordering and failure rules use a scripted one.
#pragma once

#include <QCoroTask>
#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/corelink/core_service.h"
#include "app/corelink/desktop/lifecycle.h"
#include "app/models/core_records.h"
#include "app/providers/containers.h"
#include "app/state/computations.h"

namespace velora::actions {

namespace json = boost::json;
using app::CoreLifecycleResult;
using app::Future;

// Lifecycle steps return a Future and core calls a QCoro task, so callers await both. Strings,
// maps and parameter records are passed by value, since a coroutine can still need them after the
// caller's statement has ended. An implementation used for tests has to keep the awaiting rules
// stated here, as callers rely on them for ordering.
class CoreApi {
 public:
  // Lets an implementation be destroyed through a CoreApi pointer.
  virtual ~CoreApi() = default;
  // The lifecycle.
  virtual Future<CoreLifecycleResult> start() = 0;
  virtual Future<CoreLifecycleResult> stop() = 0;
  virtual Future<CoreLifecycleResult> restart() = 0;
  virtual Future<void> close() = 0;
  // Calls.
  virtual QCoro::Task<bool> init(int version) = 0;
  virtual QCoro::Task<bool> isInit() = 0;
  virtual QCoro::Task<std::string> validateConfig(std::string path) = 0;
  virtual QCoro::Task<json::object> getConfig(std::string profilePath) = 0;
  // setupConfig, with preload run alongside the call; both are awaited.
  virtual QCoro::Task<std::string> setupConfig(app::SetupParams params,
                                               std::function<Future<void>()> preload) = 0;
  virtual QCoro::Task<std::string> updateConfig(json::object params) = 0;
  virtual QCoro::Task<bool> startListener() = 0;
  virtual QCoro::Task<bool> stopListener() = 0;
  // Returns nothing to await, so a caller learns neither when the reset took effect nor whether it
  // did.
  virtual void resetTraffic() = 0;
  virtual QCoro::Task<models::Traffic> getTraffic(bool onlyProxy) = 0;
  virtual QCoro::Task<models::Traffic> getTotalTraffic(bool onlyProxy) = 0;
  virtual QCoro::Task<std::string> changeProxy(std::string group, std::string proxy) = 0;
  virtual QCoro::Task<void> closeConnections() = 0;
  virtual QCoro::Task<void> resetConnections() = 0;
  // The result is optional, so a caller must handle none separately from a delay value.
  virtual QCoro::Task<std::optional<app::Delay>> getDelay(std::string url, std::string proxy) = 0;
  // The delays and selections are snapshots used for sorting. Changes made to the containers while
  // the call is under way do not affect the order of the returned groups.
  virtual QCoro::Task<std::vector<models::Group>> getProxiesGroups(
      std::string defaultTestUrl, state::DelayMap delays, state::SelectedMap selected,
      models::ProxiesSortType sortType) = 0;
  // RealCoreApi returns an empty list both when there are no providers and when the call gave no
  // result.
  virtual QCoro::Task<std::vector<providers::ExternalProvider>> getExternalProviders() = 0;
  virtual QCoro::Task<std::optional<providers::ExternalProvider>> getExternalProvider(
      std::string name) = 0;
  virtual QCoro::Task<std::string> updateExternalProvider(std::string name) = 0;
  virtual QCoro::Task<std::string> sideLoadExternalProvider(std::string data, std::string name) = 0;
};

// The groups of the core's proxy table, in its order, members as objects, sorted.
std::vector<models::Group> toGroups(const json::value& proxiesData,
                                    const std::string& defaultTestUrl,
                                    const state::DelayMap& delays,
                                    const state::SelectedMap& selected,
                                    models::ProxiesSortType sortType);
// None only for a value that is not an object. Absent text and numbers get defaults, so a caller
// that needs a name must check for an empty one.
std::optional<providers::ExternalProvider> readExternalProvider(const json::value& v);

// Lifecycle steps and the group and provider reads go to the service, the other calls to the
// controller. The object adds no locking, caching or retries of its own.
class RealCoreApi final : public CoreApi {
 public:
  // Keeps references to the service and the controller, so both must outlive this object. The home
  // directory is taken by value and moved in, leaving no tie to the caller's string.
  RealCoreApi(app::CoreService& service, app::CoreController& controller, std::string homeDir)
      : service_(service), controller_(controller), homeDir_(std::move(homeDir)) {}

  // The four lifecycle methods hand back the service's own Future without a coroutine around it,
  // so results and failures reach the caller unchanged.
  Future<CoreLifecycleResult> start() override { return service_.start(); }
  Future<CoreLifecycleResult> stop() override { return service_.stop(); }
  Future<CoreLifecycleResult> restart() override { return service_.restart(); }
  Future<void> close() override { return service_.close(); }
  QCoro::Task<bool> init(int version) override;
  QCoro::Task<bool> isInit() override;
  QCoro::Task<std::string> validateConfig(std::string path) override;
  QCoro::Task<json::object> getConfig(std::string profilePath) override;
  QCoro::Task<std::string> setupConfig(app::SetupParams params,
                                       std::function<Future<void>()> preload) override;
  QCoro::Task<std::string> updateConfig(json::object params) override;
  QCoro::Task<bool> startListener() override;
  QCoro::Task<bool> stopListener() override;
  // Passed straight on within the call, with no task to await.
  void resetTraffic() override { controller_.resetTraffic(); }
  QCoro::Task<models::Traffic> getTraffic(bool onlyProxy) override;
  QCoro::Task<models::Traffic> getTotalTraffic(bool onlyProxy) override;
  QCoro::Task<std::string> changeProxy(std::string group, std::string proxy) override;
  QCoro::Task<void> closeConnections() override;
  QCoro::Task<void> resetConnections() override;
  QCoro::Task<std::optional<app::Delay>> getDelay(std::string url, std::string proxy) override;
  QCoro::Task<std::vector<models::Group>> getProxiesGroups(
      std::string defaultTestUrl, state::DelayMap delays, state::SelectedMap selected,
      models::ProxiesSortType sortType) override;
  QCoro::Task<std::vector<providers::ExternalProvider>> getExternalProviders() override;
  QCoro::Task<std::optional<providers::ExternalProvider>> getExternalProvider(
      std::string name) override;
  QCoro::Task<std::string> updateExternalProvider(std::string name) override;
  QCoro::Task<std::string> sideLoadExternalProvider(std::string data, std::string name) override;

 private:
  // Not owned. Coroutines reach both references through this object, so it must stay alive until
  // the tasks it started have finished.
  app::CoreService& service_;
  app::CoreController& controller_;
  // Used only by init, which converts it to a QString for the controller.
  std::string homeDir_;
};

}  // namespace velora::actions
