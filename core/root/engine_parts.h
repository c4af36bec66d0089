// The engine's parts, wired in one place: the root hands over what it owns, BuildEngineParts makes
// everything the engine adds on top (the outbound environment, the configuration parser's
// environment and its live general settings, the applier, the geo updater, the controller) and
// the engine receives them finished. The program and the tests build them through EngineRoot.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "adapter/inbound/inbound.h"
#include "adapter/proxy.h"
#include "common/clock/clock.h"
#include "common/convert/convert.h"
#include "common/runtime/runtime.h"
#include "component/ca/ca.h"
#include "component/dialer/dialer.h"
#include "component/dialer/resolver.h"
#include "component/dialer/settings.h"
#include "component/geodata/geodata.h"
#include "component/http/http.h"
#include "component/iface/iface.h"
#include "component/profile/cachefile/cachefile.h"
#include "component/updater/geo_updater.h"
#include "config/config.h"
#include "constant/path/path.h"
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

// What startListener and stopListener do to the engine's listeners (run on the blocking pool:
// opening and closing sockets waits for the workers).
struct ListenerControl {
  // Fails when a port the configuration names could not be opened.
  std::function<orvane::Status()> start;
  std::function<void()> stop;
};

// The configuration last applied and the default URL of delay tests: written by the engine's
// applies, read by the engine, the controller and the live general settings.
class AppliedConfig {
 public:
  // Null before the first apply and after shutdown.
  std::shared_ptr<const orvane::config::Config> Current() const;
  void Set(std::shared_ptr<orvane::config::Config> cfg);
  std::string TestURL() const;
  void SetTestURL(std::string url);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<orvane::config::Config> current_;
  std::string test_url_;
};

// The engine's cache file in the home directory, made on first use (the home directory is known
// by then: providers, geo files and fake-IP stores ask for it during an apply) and kept.
class EngineCache {
 public:
  EngineCache(orvane::constant::path::RecordPtr paths, orvane::clock::ClockPtr clock);
  orvane::component::profile::cachefile::CacheFilePtr Get();

 private:
  orvane::constant::path::RecordPtr paths_;
  orvane::clock::ClockPtr clock_;
  std::once_flag once_;
  orvane::component::profile::cachefile::CacheFilePtr file_;
};

struct EngineParts {
  // What the root builds and hands over. Every part is required: BuildEngineParts refuses a
  // missing one (std::invalid_argument naming it).
  struct FromRoot {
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
    std::function<orvane::Status(InboundConfig)> apply_inbound;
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
  FromRoot root;
  // The Shadowsocks cipher registry the subscription converter asks about share links.
  std::shared_ptr<const orvane::common::convert::ShadowsocksMethodChecker> ciphers;
  // The engine-wide etag-support switch of downloads (providers; the geo updater keeps its own
  // copy of the applied value) and the delay tests' settings.
  std::shared_ptr<std::atomic<bool>> etag_support;
  orvane::adapter::DelaySettingsPtr delay_settings;
  // What a configuration is parsed with: the outbound environment, the group, provider, rule and
  // listener builders, the live general settings.
  std::shared_ptr<const orvane::config::ParseEnv> env;
  std::unique_ptr<orvane::hub::executor::Executor> executor;
  // Its callbacks reach the applier, the geo updater and the applied configuration.
  std::unique_ptr<orvane::hub::route::Controller> controller;
  std::shared_ptr<EngineCache> cache;
  // Shared with the controller's callbacks, which hold it weakly: the engine's Close ends it.
  std::shared_ptr<orvane::component::updater::GeoUpdater> geo_updater;
  std::shared_ptr<AppliedConfig> applied;
};

// Builds the engine's parts over the root's.
EngineParts BuildEngineParts(EngineParts::FromRoot root);
// Refuses parts with a missing one (std::invalid_argument "engine: no <part> given"); the engine
// takes only finished parts.
const EngineParts& Checked(const EngineParts& parts);

// Hands the inbound part of the applied configuration to the root's listeners (nothing before
// the first apply); fails when one of them could not open.
orvane::Status UpdateListeners(const AppliedConfig& applied,
                               const std::function<orvane::Status(InboundConfig)>& apply_inbound);
// Starts or stops the periodic geo-data update as the configuration says (nothing once the
// updater is gone).
void ReconcileGeoUpdater(orvane::component::updater::GeoUpdater* updater,
                         const orvane::config::General& g);

}  // namespace velora::core
