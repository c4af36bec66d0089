// The engine, put together in one place.
//
// VeloraCore builds one EngineRoot. It owns the runtime (worker loops, the control loop, the
// blocking pool), the clock, the settings objects that the configuration changes, the resolver,
// the dialer, the HTTP client and the engine the core host talks to; every part receives what it
// uses through its constructor. Tests build the same root with a manual clock.
//
// The parts that later subsystems add (DNS, providers, listeners) become members here, in
// dependency order, and a configuration is applied on the control loop by building their new
// objects and swapping them in.
#pragma once

#include <boost/json/value.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "adapter/inbound/inbound.h"
#include "common/clock/clock.h"
#include "common/runtime/runtime.h"
#include "component/ca/ca.h"
#include "component/dialer/dialer.h"
#include "component/dialer/resolver.h"
#include "component/dialer/settings.h"
#include "component/geodata/geodata.h"
#include "component/http/http.h"
#include "core/root/inbound_config.h"
#include "constant/path/path.h"
#include "core/root/orvane_engine.h"
#include "dns/client.h"
#include "dns/front.h"
#include "dns/server/apply.h"
#include "dns/resolver.h"
#include "listener/auth/auth.h"
#include "hub/executor/executor.h"
#include "listener/listener.h"
#include "ntp/ntp.h"
#include "ntp/service/service.h"
#include "tunnel/statistic/statistic.h"
#include "tunnel/tunnel.h"

namespace velora::core {

class EngineRoot {
 public:
  struct Options {
    size_t workers = 0;   // 0: one per hardware thread
    size_t blocking = 4;  // threads of the blocking pool
    orvane::clock::ClockPtr clock;  // required: the program passes the system clock
    // Where the system client reads the operating system's DNS servers; null: resolv.conf.
    std::shared_ptr<orvane::dns::SystemServers> system_dns;
    // Servers the system resolver asks only when the system lists no usable one.
    std::vector<std::string> system_dns_fallback = {"114.114.114.114:53", "8.8.8.8:53"};
    // The system hosts file the front reads when use-system-hosts is on.
    std::string hosts_path = orvane::component::hosts::DefaultPath();
    // Starts TUN adapters; null: the engine's own (orvane::listener::tun::MakeFactory).
    orvane::listener::tun::Factory tun_factory;
    // The inbound types the listeners and the configuration know; null: the built-in ones.
    orvane::listener::inbound::InboundTypesPtr inbound_types;
    // The engine's home directory and safe paths; null: read from the process environment
    // (SAFE_PATHS, SKIP_SAFE_PATH_CHECK, the user's home) once, when the root is built.
    orvane::constant::path::RecordPtr paths;
  };
  explicit EngineRoot(Options options);
  // Stops the runtime's threads before the parts they use go away.
  ~EngineRoot();
  EngineRoot(const EngineRoot&) = delete;
  EngineRoot& operator=(const EngineRoot&) = delete;

  orvane::runtime::Runtime& Runtime() { return runtime_; }
  // The engine clock: the given clock, its wall time corrected by the NTP offset.
  const orvane::clock::ClockPtr& Clock() const { return clock_; }
  // What an apply changes for the whole engine, one of each per root: the path record (home
  // directory, safe paths, geo file names), the trust pool, the NTP offset and time service,
  // and the experimental QUIC switches.
  const orvane::constant::path::RecordPtr& Paths() const { return paths_; }
  const orvane::component::ca::TrustStorePtr& Trust() const { return trust_; }
  const orvane::ntp::OffsetPtr& TimeOffset() const { return time_offset_; }
  // The proxy names of the last applied document, in document order.
  const orvane::config::ProxyNameListPtr& ProxyNames() const { return proxy_names_; }
  // The cached list of the machine's network interfaces (interface binds, loopback checks).
  const orvane::component::iface::CachePtr& Interfaces() const { return interfaces_; }
  orvane::component::dialer::Settings& DialSettings() { return *dial_settings_; }
  // The DNS front with the default resolver (rule matching, the outbounds' destinations), with
  // the proxy-server resolver (proxy servers' names, the engine's own dials) and with the direct
  // resolver (DIRECT's destinations); each picks its resolver at the time of the lookup.
  const orvane::component::dialer::ResolverPtr& Resolver() const { return resolver_; }
  const orvane::component::dialer::ResolverPtr& ProxyServerResolver() const {
    return proxy_server_resolver_;
  }
  const orvane::component::dialer::ResolverPtr& DirectResolver() const { return direct_resolver_; }
  // The DNS front: the installed configuration's resolvers, else the system resolver.
  const std::shared_ptr<orvane::dns::ResolverFront>& Dns() const { return dns_front_; }
  // The DNS apply step, the enhancer and the DNS server (serving on the root's workers).
  orvane::dns::server::Subsystem& DnsSubsystem() { return *dns_; }
  // What DNS upstream clients are built with (dialers, counters, the tailscale registry).
  const orvane::dns::ClientEnvPtr& DnsClientEnv() const { return dns_env_; }
  const std::shared_ptr<orvane::component::dialer::Dialer>& Dialer() const { return dialer_; }
  // What the rule parser hands to the geo rules.
  const orvane::component::geodata::GeoDataPtr& GeoData() const { return geo_; }
  // The traffic counters and live connections; the tunnel every inbound hands traffic to.
  orvane::tunnel::statistic::Manager& Stats() { return *stats_; }
  const orvane::tunnel::TunnelPtr& Tunnel() const { return tunnel_; }
  OrvaneEngine& GetEngine() { return engine_; }
  // The inbound settings (LAN and skip-auth lists, inbound fast open) the listeners read.
  orvane::adapter::inbound::Settings& InboundSettings() { return *inbound_settings_; }
  // The store of the `authentication` users that the fixed local ports check.
  const orvane::listener::auth::AuthStorePtr& DefaultAuthStore() const {
    return default_auth_store_;
  }
  // The registry of running listeners.
  orvane::listener::Registry& Listeners() { return *listeners_; }

  // Reports each connection the statistics start tracking (the host's "request" event). report
  // receives a function that writes the connection's record; it is called when the event goes
  // out, so the record shows the traffic of that moment.
  using ConnectionReport = std::function<void(std::function<boost::json::value()>)>;
  void ReportConnections(ConnectionReport report);

  // Installs the inbound part of an applied configuration: the port forwards follow at once; the
  // other listeners follow while listeners are started (the host's startListener). Fails with
  // "listeners not started: " and every listener that could not open ("<key or name> <address>:
  // <error>", joined by "; "); the others run as applied.
  orvane::Status ApplyInbound(InboundConfig config);
  // startListener and stopListener: the fixed and named listeners follow the applied
  // configuration from now on, or the fixed ones close (named listeners and forwards stay).
  orvane::Status StartListeners();
  void StopListeners();

 private:
  // The clock given (or the system's); clock_ is it with the NTP offset.
  orvane::clock::ClockPtr base_clock_;
  orvane::ntp::OffsetPtr time_offset_;
  orvane::clock::ClockPtr clock_;
  orvane::runtime::Runtime runtime_;
  orvane::constant::path::RecordPtr paths_;
  orvane::component::ca::TrustStorePtr trust_;
  orvane::ntp::TimeServicePtr time_service_;
  std::shared_ptr<orvane::hub::executor::QuicSwitches> quic_switches_;
  orvane::config::ProxyNameListPtr proxy_names_;
  uint64_t load_balance_seed_;
  orvane::component::iface::CachePtr interfaces_;
  // Settings objects: what the configuration sets for the whole engine.
  orvane::component::dialer::SettingsPtr dial_settings_;
  orvane::component::http::SettingsPtr http_settings_;
  orvane::component::geodata::SettingsPtr geo_settings_;
  // Parts, each built from those above it.
  std::shared_ptr<std::weak_ptr<orvane::dns::ResolverFront>> dns_front_slot_;
  std::shared_ptr<std::weak_ptr<orvane::tunnel::Tunnel>> tunnel_slot_;
  orvane::dns::ClientEnvPtr dns_env_;
  std::shared_ptr<orvane::dns::ResolverFront> dns_front_;
  orvane::component::dialer::ResolverPtr resolver_;
  orvane::component::dialer::ResolverPtr proxy_server_resolver_;
  orvane::component::dialer::ResolverPtr direct_resolver_;
  std::unique_ptr<orvane::dns::server::Subsystem> dns_;
  std::shared_ptr<orvane::component::dialer::Dialer> dialer_;
  std::shared_ptr<const orvane::component::http::Client> http_;
  orvane::component::geodata::GeoDataPtr geo_;
  std::unique_ptr<orvane::tunnel::statistic::Manager> stats_;
  orvane::tunnel::TunnelPtr tunnel_;
  // Ends the statistics ticker.
  orvane::context::CancelFunc stop_ticker_;
  orvane::adapter::inbound::SettingsPtr inbound_settings_;
  orvane::listener::auth::AuthStorePtr default_auth_store_;
  std::unique_ptr<orvane::listener::Registry> listeners_;
  // The applied inbound configuration and whether listeners are started; one update at a time.
  std::mutex inbound_mu_;
  std::optional<InboundConfig> inbound_;
  bool listeners_started_ = false;
  // Last: it is given the parts above, and goes before them.
  OrvaneEngine engine_;
  void UpdateListenersLocked();
  // The registry's start errors as one failure (none: success).
  orvane::Status StartErrorsLocked();
};

}  // namespace velora::core
