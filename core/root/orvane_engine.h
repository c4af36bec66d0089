// The engine as the core host sees it: configurations parsed with the engine's own builders and
// installed by the applier, the proxy table and its groups, delay tests, traffic and connections
// from the statistics manager, the local listeners, the external providers and geo-data updates.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "component/updater/geo_updater.h"
#include "config/config.h"
#include "core/host/engine.h"
#include "core/root/engine_parts.h"

namespace velora::core {

// Where the engine's events go (the core host's hooks); each only queues an event. Connections
// reach the host through EngineRoot::ReportConnections.
struct EngineHooks {
  std::function<void(const std::string& url, const std::string& name, uint16_t delay)> delay;
  std::function<void(const std::string& name)> loaded;
  orvane::component::updater::GeoUpdateHook geo_update;
};

class OrvaneEngine : public EmptyEngine {
 public:
  // Takes parts that BuildEngineParts made; refuses a missing one (std::invalid_argument naming
  // it).
  explicit OrvaneEngine(EngineParts parts);
  void SetHooks(EngineHooks hooks);
  // Stops the periodic geo updater while the root's loops still run.
  void Close();

  // Engine
  Task<Status> SetHomeDir(std::string dir) override;
  // The parse an apply runs, without applying anything: the live settings and the published
  // proxy names stay as they are.
  Task<Status> ValidateConfig(std::string path) override;
  Task<Status> SetupConfig(SetupParams params) override;
  Task<Status> UpdateConfig(UpdateParams params) override;
  Task<Status> StartListeners() override;
  Task<Status> StopListeners() override;
  Task<Status> Shutdown() override;
  Task<Status> ForceGC() override;
  Task<Result<json::value>> Proxies() override;
  Task<Status> ChangeProxy(std::string group, std::string proxy) override;
  Task<Result<int64_t>> TestDelay(std::string proxy, std::string url,
                                  std::chrono::milliseconds timeout) override;
  Task<Result<json::value>> Traffic(bool proxied_only, bool total) override;
  Task<Status> ResetTraffic() override;
  Task<Result<json::value>> Connections() override;
  Task<Status> CloseConnections() override;
  Task<Status> ResetConnections() override;
  Task<Result<bool>> CloseConnection(std::string id) override;
  Task<Result<uint64_t>> Memory() override;
  Task<Result<json::value>> ExternalProviders() override;
  Task<Result<json::value>> ExternalProvider(std::string name) override;
  Task<bool> HasProxy(std::string name) override;
  Task<bool> HasExternalProvider(std::string name) override;
  Task<Status> UpdateProvider(std::string name) override;
  Task<Status> SideLoadProvider(std::string name, std::string data) override;
  Task<Status> UpdateGeoData(std::string kind) override;
  LogLevel CurrentLogLevel() override;
  std::unique_ptr<LogSubscription> SubscribeLog() override;

  // The configuration last applied (null before the first and after shutdown).
  std::shared_ptr<const orvane::config::Config> Current() const;
  const orvane::config::ParseEnv& ParseEnvironment() const { return *parts_.env; }

 private:
  // Runs with the host's configuration lock held.
  Status Apply(const SetupParams& params);
  // The controller step of an apply: the dashboard directory, then the controller's listeners.
  void ApplyRoute(const orvane::config::Config& cfg);
  void PatchSelectGroup(const std::vector<std::pair<std::string, std::string>>& selected);

  EngineParts parts_;
};

// Writes an error line to the engine log (the core host's own error reports).
void LogEngineError(std::string_view text);

}  // namespace velora::core
