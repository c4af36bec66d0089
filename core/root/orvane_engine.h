// The engine as the core host sees it: configurations parsed with the engine's own builders and
// installed by the applier, the proxy table and its groups, delay tests, traffic and connections
// from the statistics manager, the local listeners, the external providers and geo-data updates.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "adapter/inbound/inbound.h"
#include "adapter/proxy.h"
#include "common/clock/clock.h"
#include "common/runtime/runtime.h"
#include "component/dialer/dialer.h"
#include "component/dialer/resolver.h"
#include "component/dialer/settings.h"
#include "component/geodata/geodata.h"
#include "component/http/http.h"
#include "component/iface/iface.h"
#include "component/updater/geo_updater.h"
#include "config/config.h"
#include "constant/path/path.h"
#include "core/host/engine.h"
#include "core/root/inbound_config.h"
#include "dns/front.h"
#include "dns/server/apply.h"
#include "hub/executor/executor.h"
#include "hub/route/route.h"
#include "listener/auth/auth.h"
#include "listener/listener.h"
#include "ntp/service/service.h"
#include "tunnel/statistic/statistic.h"
#include "tunnel/tunnel.h"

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
  // What startListener and stopListener do to the engine's listeners (run on the blocking pool:
  // opening and closing sockets waits for the workers).
  struct ListenerControl {
    // Fails when a port the configuration names could not be opened.
    std::function<orvane::Status()> start;
    std::function<void()> stop;
  };
  // What the engine works with; the root builds each part and hands it over. Every part is
  // required: the constructor refuses a missing one (std::invalid_argument naming it).
  struct Parts {
    orvane::clock::ClockPtr clock;
    // The worker loops, the control loop and the blocking pool.
    orvane::runtime::Runtime* runtime = nullptr;
    orvane::component::dialer::SettingsPtr dial_settings;
    orvane::component::http::SettingsPtr http_settings;
    orvane::component::geodata::SettingsPtr geo_settings;
    orvane::component::geodata::GeoDataPtr geo;
    // The DNS front and its resolvers: default, proxy-server and direct.
    std::shared_ptr<orvane::dns::ResolverFront> dns;
    orvane::component::dialer::ResolverPtr resolver;
    orvane::component::dialer::ResolverPtr proxy_server_resolver;
    orvane::component::dialer::ResolverPtr direct_resolver;
    orvane::dns::server::Subsystem* dns_subsystem = nullptr;
    // The DNS clients' registry of tailscale transports ("tailscale://NAME" name servers), where
    // tailscale outbounds register theirs.
    std::shared_ptr<orvane::dns::TailscaleRegistry> tailscale_dns;
    // The engine's own dials (NTP) and downloads.
    std::shared_ptr<orvane::component::dialer::Dialer> dialer;
    std::shared_ptr<const orvane::component::http::Client> http;
    orvane::tunnel::statistic::Manager* stats = nullptr;
    orvane::tunnel::TunnelPtr tunnel;
    orvane::adapter::inbound::SettingsPtr inbound_settings;
    orvane::listener::auth::AuthStorePtr default_auth_store;
    // The running listeners, read back for the configuration's ports and LAN settings.
    orvane::listener::Registry* listeners = nullptr;
    // Installs the inbound part of an applied configuration; fails when a listener could not
    // open.
    std::function<Status(InboundConfig)> apply_inbound;
    ListenerControl listener_control;
    // What an apply changes that belongs to this engine alone: the home directory and safe paths,
    // the trust pool, the time service, the QUIC switches, the published proxy names, the network
    // interface cache and the load-balance hash seed.
    orvane::constant::path::RecordPtr paths;
    orvane::component::ca::TrustStorePtr trust;
    orvane::ntp::TimeServicePtr time;
    std::shared_ptr<orvane::hub::executor::QuicSwitches> quic;
    orvane::config::ProxyNameListPtr proxy_names;
    orvane::component::iface::CachePtr interfaces;
    uint64_t load_balance_seed = 0;
  };
  explicit OrvaneEngine(Parts parts);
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
  Task<bool> HasExternalProvider(std::string name) override;
  Task<Status> UpdateProvider(std::string name) override;
  Task<Status> SideLoadProvider(std::string name, std::string data) override;
  Task<Status> UpdateGeoData(std::string kind) override;
  LogLevel CurrentLogLevel() override;
  std::unique_ptr<LogSubscription> SubscribeLog() override;

  // The configuration last applied (null before the first and after shutdown).
  std::shared_ptr<const orvane::config::Config> Current() const;
  const orvane::config::ParseEnv& ParseEnvironment() const { return env_; }

 private:
  // Both run with the host's configuration lock held.
  Status Apply(const SetupParams& params);
  // Hands the inbound part of the current configuration to the root's listeners; fails when one
  // of them could not open.
  Status UpdateListeners();
  // Starts or stops the periodic geo-data update as the configuration says.
  void ReconcileGeoUpdater(const orvane::config::General& g);
  // The controller step of an apply: the dashboard directory, then the controller's listeners.
  void ApplyRoute(const orvane::config::Config& cfg);
  // A whole configuration from the controller (PUT /configs): the apply without the controller
  // step.
  void ApplyFromController(std::shared_ptr<orvane::config::Config> cfg);
  void PatchSelectGroup(const std::vector<std::pair<std::string, std::string>>& selected);
  std::string DefaultTestURL() const;
  // The engine's cache file in the home directory, made on first use.
  orvane::component::profile::cachefile::CacheFilePtr Cache();

  const Parts parts_;
  // The root's path record: the home directory the configuration and cache file are in.
  orvane::constant::path::RecordPtr paths_;
  // The proxy names of the last parsed document (the proxy listing's order).
  orvane::config::ProxyNameListPtr proxy_names_;
  // The engine-wide etag-support switch of downloads (providers; the geo updater keeps its own
  // copy of the applied value).
  std::shared_ptr<std::atomic<bool>> etag_support_ = std::make_shared<std::atomic<bool>>(true);
  orvane::adapter::DelaySettingsPtr delay_settings_ =
      std::make_shared<orvane::adapter::DelaySettings>();
  orvane::config::ParseEnv env_;
  std::unique_ptr<orvane::hub::executor::Executor> executor_;
  std::unique_ptr<orvane::hub::route::Controller> controller_;
  // The engine's cache file in the home directory, made on the first apply (the home directory
  // is known by then) and kept for the engine's life.
  std::once_flag cache_once_;
  orvane::component::profile::cachefile::CacheFilePtr cache_;
  std::unique_ptr<orvane::component::updater::GeoUpdater> geo_updater_;
  mutable std::mutex mu_;  // current_, test_url_
  std::shared_ptr<orvane::config::Config> current_;
  std::string test_url_;
};

// Writes an error line to the engine log (the core host's own error reports).
void LogEngineError(std::string_view text);

}  // namespace velora::core
