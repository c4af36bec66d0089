#include "core/root/engine_root.h"

#include "component/process/process.h"
#include "platform/process/process.h"

#include <boost/json/parse.hpp>

#include "component/geodata/geodata.h"
#include "common/maphash/maphash.h"
#include "common/runtime/socket_states.h"
#include "component/memory/release.h"
#include "log/log.h"
#include "transport/sudoku/handshake.h"
#include "tunnel/dns_dialer.h"

namespace velora::core {

namespace dialer = orvane::component::dialer;
namespace http = orvane::component::http;
namespace dns = orvane::dns;

namespace {

// Upstream DNS clients dial through a dialer of their own whose name lookups go to the resolver
// they were given (the default resolver of their set), with the engine's dial settings: directly,
// or, for a server written with a proxy name ("#proxy", "RULES", an interface, the interface of a
// server learned over DHCP), through the tunnel's DNS dialer. The front and the tunnel are made
// after the clients' environment (the system resolver needs it), so the dialers reach them
// through slots filled once they exist; the system resolver's own clients dial directly.
using FrontSlot = std::shared_ptr<std::weak_ptr<dns::ResolverFront>>;
using TunnelSlot = std::shared_ptr<std::weak_ptr<orvane::tunnel::Tunnel>>;

// The operating system's servers as the system clients see them: an address the resolver front
// blacklists (a running TUN adapter's own DNS address, whose queries the adapter hands back to the
// engine) is not taken up.
class FrontFilteredServers final : public dns::SystemServers {
 public:
  FrontFilteredServers(std::shared_ptr<dns::SystemServers> system, FrontSlot front)
      : system_(std::move(system)), front_(std::move(front)) {}
  orvane::Result<std::vector<std::string>> Read() override { return system_->Read(); }
  bool IsBlacklisted(const std::string& addr) const override {
    if (system_->IsBlacklisted(addr)) return true;
    auto f = front_->lock();
    return f && f->IsSystemDnsBlacklisted({addr});
  }

 private:
  std::shared_ptr<dns::SystemServers> system_;
  FrontSlot front_;
};

dns::ClientEnvPtr MakeDnsEnv(const EngineRoot::Options& o, const orvane::clock::ClockPtr& clock,
                             const dialer::SettingsPtr& settings, const FrontSlot& front,
                             const TunnelSlot& tunnel,
                             orvane::component::ca::TrustStorePtr trust) {
  auto env = std::make_shared<dns::ClientEnv>();
  env->clock = clock;
  env->trust = std::move(trust);
  env->tailscale = std::make_shared<dns::TailscaleRegistry>();
  env->system_servers = std::make_shared<FrontFilteredServers>(
      o.system_dns ? o.system_dns : dns::NewResolvConfServers(), front);
  env->dialer = [clock, settings, front, tunnel](
                    dns::ResolverPtr r, const dns::NameServer& ns) -> orvane::net::DialerPtr {
    std::vector<dialer::Option> opts = {dialer::WithClock(clock), dialer::WithSettings(settings)};
    dialer::ResolverPtr host_resolver;
    if (r) {
      // Upstream names go through the front too: the hosts table, then the given resolver.
      auto f = front->lock();
      host_resolver = f ? f->ForResolver(r) : dns::AsDialerResolver(r);
    }
    if (!ns.ProxyName.empty()) {
      if (auto t = tunnel->lock()) {
        return std::make_shared<orvane::tunnel::DNSDialer>(t, host_resolver, nullptr, ns.ProxyName,
                                                           std::move(opts));
      }
    }
    if (host_resolver) opts.push_back(dialer::WithResolver(host_resolver));
    return std::make_shared<dialer::Dialer>(dialer::NewDialer(std::move(opts)));
  };
  return env;
}

std::vector<boost::asio::any_io_executor> WorkerExecutors(orvane::runtime::WorkerPool& w) {
  std::vector<boost::asio::any_io_executor> out;
  for (size_t i = 0; i < w.Size(); ++i) out.push_back(w.At(i).GetExecutor());
  return out;
}

// The tunnel's view of the DNS side's fake IPs and mappings: whatever enhancer the front holds at
// the moment of the question (each DNS apply installs a new one, or none).
class FrontEnhancer final : public orvane::tunnel::Enhancer {
 public:
  explicit FrontEnhancer(const std::shared_ptr<dns::ResolverFront>& front) : front_(front) {}
  bool MappingEnabled() const override {
    auto e = Current();
    return e && e->MappingEnabled();
  }
  bool IsFakeIP(const orvane::netip::Addr& ip) const override {
    auto e = Current();
    return e && e->IsFakeIP(ip);
  }
  std::optional<std::string> FindHostByIP(const orvane::netip::Addr& ip) const override {
    auto e = Current();
    if (!e) return std::nullopt;
    return e->FindHostByIP(ip);
  }

 private:
  dns::EnhancerPtr Current() const {
    auto f = front_.lock();
    return f ? f->GetEnhancer() : nullptr;
  }
  std::weak_ptr<dns::ResolverFront> front_;
};

// The tunnel's hosts table is the DNS front's: the configuration's hosts with their alias walk,
// then the system hosts file.
class FrontHosts final : public orvane::tunnel::Hosts {
 public:
  explicit FrontHosts(const std::shared_ptr<dns::ResolverFront>& front) : front_(front) {}
  std::pair<std::optional<Entry>, bool> Search(const std::string& host,
                                               bool domain) const override {
    auto f = front_.lock();
    if (!f) return {std::nullopt, false};
    auto [v, found] = f->SearchHosts(host, domain);
    if (!v) return {std::nullopt, found};
    Entry e;
    e.ips = v->IPs;
    e.domain = v->Domain;
    e.is_domain = v->IsDomain;
    return {std::move(e), found};
  }

 private:
  std::weak_ptr<dns::ResolverFront> front_;
};

// Process lookups read the system's socket tables, which is file work: it runs on the blocking
// pool, never on a worker.
boost::asio::awaitable<orvane::Result<orvane::tunnel::ProcessInfo>> FindProcess(
    std::shared_ptr<const orvane::component::process::Finder> finder,
    orvane::runtime::BlockingPool* blocking, std::string network, orvane::netip::Addr src,
    uint16_t port, orvane::netip::AddrPort remote) {
  auto lookup = [finder, network, src, port, remote] {
    return finder->FindProcessName(network, src, port, remote);
  };
  auto owner = co_await blocking->Run(std::move(lookup));
  if (!owner) co_return orvane::Fail(owner.error());
  co_return orvane::tunnel::ProcessInfo{owner->path, owner->uid, {}};
}

orvane::tunnel::ProcessFinder MakeProcessFinder(orvane::runtime::BlockingPool& blocking) {
  auto finder = std::make_shared<const orvane::component::process::Finder>(
      velora::platform::NewLinuxProcessFinder());
  return [finder, pool = &blocking](orvane::constant::NetWork net, const orvane::netip::Addr& src,
                                    uint16_t port, const orvane::netip::AddrPort& remote) {
    return FindProcess(finder, pool, net == orvane::constant::NetWork::kUDP ? "udp" : "tcp", src,
                       port, remote);
  };
}

}  // namespace

EngineRoot::EngineRoot(Options options)
    : base_clock_(orvane::clock::Require(options.clock, "engine root")),
      time_offset_(std::make_shared<orvane::ntp::Offset>()),
      clock_(orvane::ntp::Corrected(base_clock_, time_offset_)),
      runtime_(orvane::runtime::Runtime::Options{options.workers, options.blocking}),
      paths_(options.paths ? options.paths
                           : std::make_shared<orvane::constant::path::Record>(
                                 orvane::constant::path::Record::Load(
                                     orvane::constant::path::HostRules(),
                                     orvane::constant::path::Environment::System()))),
      trust_(std::make_shared<orvane::component::ca::TrustStore>()),
      time_service_(std::make_shared<orvane::ntp::TimeService>(time_offset_, base_clock_)),
      quic_switches_(std::make_shared<orvane::hub::executor::QuicSwitches>()),
      proxy_names_(std::make_shared<orvane::config::ProxyNameList>()),
      load_balance_seed_(orvane::maphash::MakeSeed()),
      interfaces_(std::make_shared<orvane::component::iface::Cache>(
          base_clock_, orvane::component::iface::SystemInterfaces)),
      dial_settings_(std::make_shared<dialer::Settings>()),
      http_settings_(std::make_shared<http::Settings>()),
      geo_settings_(std::make_shared<orvane::component::geodata::Settings>()),
      dns_front_slot_(std::make_shared<std::weak_ptr<dns::ResolverFront>>()),
      tunnel_slot_(std::make_shared<std::weak_ptr<orvane::tunnel::Tunnel>>()),
      dns_env_(MakeDnsEnv(options, clock_, dial_settings_, dns_front_slot_, tunnel_slot_, trust_)),
      dns_front_(std::make_shared<orvane::dns::ResolverFront>(
          orvane::dns::NewSystemResolver(orvane::dns::ResolverEnv{dns_env_, clock_},
                                         options.system_dns_fallback),
          dns::ResolverFront::Options{
              .system_hosts = std::make_shared<orvane::component::hosts::SystemHosts>(
                  options.hosts_path, clock_)})),
      resolver_(dns_front_),
      proxy_server_resolver_(dns_front_->ProxyServerResolver()),
      direct_resolver_(dns_front_->DirectResolver()),
      dns_(std::make_unique<orvane::dns::server::Subsystem>(orvane::dns::server::Subsystem::Options{
          .front = dns_front_,
          .env = orvane::dns::ResolverEnv{dns_env_, clock_},
          .server = {.executors = WorkerExecutors(runtime_.Workers())}})),
      dialer_(std::make_shared<dialer::Dialer>(
          dialer::NewDialer({dialer::WithResolver(proxy_server_resolver_),
                             dialer::WithClock(clock_), dialer::WithSettings(dial_settings_)}))),
      http_(std::make_shared<const http::Client>(dialer_, http_settings_, trust_)),
      geo_(std::make_shared<orvane::component::geodata::GeoData>(geo_settings_, paths_)),
      stats_(std::make_unique<orvane::tunnel::statistic::Manager>()),
      tunnel_(orvane::tunnel::NewTunnel({.workers = &runtime_.Workers(),
                                         .clock = clock_,
                                         .stats = stats_.get(),
                                         .resolver = resolver_,
                                         .enhancer = std::make_shared<FrontEnhancer>(dns_front_),
                                         .hosts = std::make_shared<FrontHosts>(dns_front_),
                                         .find_process = MakeProcessFinder(runtime_.Blocking())})),
      inbound_settings_(std::make_shared<orvane::adapter::inbound::Settings>()),
      default_auth_store_(orvane::listener::auth::NewStore()),
      listeners_(std::make_unique<orvane::listener::Registry>(
          runtime_.Workers(), clock_, inbound_settings_, default_auth_store_,
          options.tun_factory ? std::move(options.tun_factory)
                              : orvane::listener::tun::MakeFactory(
                                    {.workers = &runtime_.Workers(),
                                     .dns = dns_front_,
                                     .clock = clock_,
                                     .dial_settings = dial_settings_}),
          std::move(options.inbound_types), paths_, trust_,
          std::make_shared<orvane::transport::sudoku::ReplayProtector>())),
      engine_(BuildEngineParts(EngineParts::FromRoot{
          .clock = clock_,
          .runtime = &runtime_,
          .dial_settings = dial_settings_,
          .http_settings = http_settings_,
          .geo_settings = geo_settings_,
          .geo = geo_,
          .dns = dns_front_,
          .resolver = resolver_,
          .proxy_server_resolver = proxy_server_resolver_,
          .direct_resolver = direct_resolver_,
          .dns_subsystem = dns_.get(),
          .tailscale_dns = dns_env_->tailscale,
          .dialer = dialer_,
          .http = http_,
          .stats = stats_.get(),
          .tunnel = tunnel_,
          .inbound_settings = inbound_settings_,
          .default_auth_store = default_auth_store_,
          .listeners = listeners_.get(),
          .apply_inbound = [this](InboundConfig c) { return ApplyInbound(std::move(c)); },
          .listener_control = {[this] { return StartListeners(); }, [this] { StopListeners(); }},
          .paths = paths_,
          .trust = trust_,
          .time = time_service_,
          .quic = quic_switches_,
          .proxy_names = proxy_names_,
          .interfaces = interfaces_,
          .load_balance_seed = load_balance_seed_,
      })) {
  // The socket states of a few thousand connections are made now, side by side, so that a burst
  // of connections does not leave its own scattered among its freed memory (which would keep
  // that memory resident after the burst; see ReserveSocketStates).
  orvane::runtime::ReserveSocketStates(
      runtime_.Workers(), orvane::runtime::kReservedSockets / runtime_.Workers().Size());
  // Interface binds look names up in the root's interface cache.
  dial_settings_->Update([this](dialer::DialSettings& d) { d.interfaces = interfaces_; });
  // Listening sockets take the engine's keep-alive settings at the time they open.
  inbound_settings_->SetKeepAliveSource([settings = dial_settings_] {
    auto s = settings->Load();
    return orvane::adapter::inbound::Settings::KeepAlive{s->disable_keep_alive, s->keep_alive_idle,
                                                         s->keep_alive_interval};
  });
  // Proxy servers' names resolve through the DNS front's proxy-server resolver; resolved
  // addresses pass its IP4P conversion (weakly held: the front's resolvers hold dialers that hold
  // these settings).
  *dns_front_slot_ = dns_front_;
  *tunnel_slot_ = tunnel_;
  dial_settings_->SetProxyServerHostResolver(proxy_server_resolver_);
  dial_settings_->SetIP4PConverter(
      [front = std::weak_ptr<dns::ResolverFront>(dns_front_)](const orvane::netip::AddrPort& ap) {
        auto f = front.lock();
        return f ? f->LookupIP4P(ap) : ap;
      });
  // Faults of the engine's tasks go to the engine log.
  runtime_.SetFaultReporter(
      [](std::string_view task, std::string_view what, std::string_view stack) {
        orvane::log::Errorln("fault in task %s: %s\n%s", task, what, stack);
      });
  // Geo-data files download through the engine's HTTP client, on a worker.
  geo_settings_->SetDownloader(
      orvane::component::geodata::HttpDownloader(http_, runtime_.Workers().Next()));
  // The per-second traffic rates tick on the engine clock for the life of the root.
  auto [ctx, cancel] = orvane::context::WithCancel(orvane::context::Background());
  stop_ticker_ = cancel;
  orvane::runtime::Spawn(runtime_.Control().GetExecutor(), stats_->RunTicker(clock_, ctx),
                         "statistics ticker");
  // When a burst of connections is over, its buffers and freed heap pages go back to the system.
  orvane::runtime::Spawn(
      runtime_.Control().GetExecutor(),
      orvane::component::memory::RunRelease(
          clock_, ctx,
          [stats = stats_.get()] {
            const size_t high = stats->TakeHighWater();
            return orvane::component::memory::LoadSample{stats->Count(), high};
          },
          [rt = &runtime_] {
            return orvane::component::memory::ReleaseFrom(rt->Workers(), rt->Blocking());
          }),
      "memory release");
}

orvane::Status EngineRoot::ApplyInbound(InboundConfig config) {
  std::lock_guard lock(inbound_mu_);
  listeners_->PatchTunnel(config.tunnels, tunnel_);
  inbound_ = std::move(config);
  UpdateListenersLocked();
  return StartErrorsLocked();
}

orvane::Status EngineRoot::StartListeners() {
  std::lock_guard lock(inbound_mu_);
  listeners_started_ = true;
  UpdateListenersLocked();
  return StartErrorsLocked();
}

orvane::Status EngineRoot::StartErrorsLocked() {
  // What could not open stays wanted (the next apply tries it again) and what did open runs on,
  // but an apply that left a listener closed is not reported as a success.
  const auto failed = listeners_->StartErrors();
  if (failed.empty()) return orvane::Ok();
  std::string text = "listeners not started: ";
  for (size_t i = 0; i < failed.size(); ++i) text += (i ? "; " : "") + failed[i];
  return orvane::Fail(orvane::Error::New(text));
}

void EngineRoot::StopListeners() {
  std::lock_guard lock(inbound_mu_);
  listeners_started_ = false;
  listeners_->StopListener();
}

void EngineRoot::UpdateListenersLocked() {
  if (!inbound_ || !listeners_started_) return;
  const auto& c = *inbound_;
  listeners_->PatchInboundListeners(c.listeners, tunnel_, true);
  listeners_->SetAllowLan(c.allow_lan);
  inbound_settings_->SetSkipAuthPrefixes(c.skip_auth_prefixes);
  inbound_settings_->SetLanAllowedIPs(c.lan_allowed_ips);
  inbound_settings_->SetLanDisAllowedIPs(c.lan_disallowed_ips);
  listeners_->SetBindAddress(c.bind_address);
  listeners_->ReCreateServers(c.servers, tunnel_);
  listeners_->ReCreateTun(c.tun, tunnel_);
}

void EngineRoot::ReportConnections(ConnectionReport report) {
  if (!report) {
    stats_->SetJoinHook(nullptr);
    return;
  }
  stats_->SetJoinHook([report = std::move(report)](const orvane::tunnel::statistic::TrackerPtr& t) {
    report([info = t->Info()] { return boost::json::parse(info->MarshalJSON()); });
  });
}

EngineRoot::~EngineRoot() {
  stop_ticker_();
  engine_.Close();
  // The DNS server's sockets close on their own loops, so before the loops stop.
  dns_.reset();
  // The installed DNS set goes now: its service and resolvers hold the front and the dialers
  // that reach back to it, and the fake-IP pools hold the cache file.
  dns_front_->SetService(nullptr);
  dns_front_->SetEnhancer(nullptr);
  dns_front_->Install(nullptr);
  tunnel_->Close();
  runtime_.Stop();
}

}  // namespace velora::core
