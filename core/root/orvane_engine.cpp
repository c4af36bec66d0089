#include "core/root/orvane_engine.h"

#include <openssl/rand.h>

#include <malloc.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "adapter/outbound/base.h"
#include "adapter/outboundgroup/groupbase.h"
#include "adapter/provider/proxyset.h"
#include "common/bufpool/bufpool.h"
#include "common/context/context.h"
#include "component/fakeip/pool.h"
#include "component/memory/release.h"
#include "component/resource/vehicle.h"
#include "component/tls/client/fingerprint.h"
#include "component/updater/fetch.h"
#include "config/groups.h"
#include "config/live_general.h"
#include "constant/adapter_type.h"
#include "constant/path/path.h"
#include "listener/listener.h"
#include "log/log.h"
#include "rules/parser.h"
#include "rules/provider/provider.h"

namespace velora::core {

namespace config = orvane::config;
namespace executor = orvane::hub::executor;

namespace {

class EngineLogSubscription final : public LogSubscription {
 public:
  explicit EngineLogSubscription(orvane::log::Subscription sub) : sub_(std::move(sub)) {}
  ~EngineLogSubscription() override { Close(); }

  std::optional<LogEvent> Next() override {
    if (!sub_) return std::nullopt;
    auto ev = sub_->Receive();
    if (!ev) return std::nullopt;
    return LogEvent{static_cast<LogLevel>(ev->level), std::move(ev->payload)};
  }
  void Close() override {
    if (sub_) orvane::log::UnSubscribe(sub_);
  }

 private:
  orvane::log::Subscription sub_;
};

json::value TrafficJson(const orvane::tunnel::statistic::Traffic& t) {
  json::object o;
  o["up"] = t.up;
  o["down"] = t.down;
  return o;
}

// The fake-IP pools are made by the DNS subsystem from the parsed ranges on every apply; the
// parser only needs to know that a range makes one.
struct FakeIPRange {
  orvane::netip::Prefix range;
};

// The DNS outbound answers through the engine's DNS service, as the DNS listener does: the
// configuration's hosts, fake IPs and name servers (a server failure without a DNS section).
class FrontDnsService final : public orvane::adapter::outbound::DnsService {
 public:
  explicit FrontDnsService(const std::shared_ptr<orvane::dns::ResolverFront>& front)
      : front_(front) {}
  Task<Result<std::vector<uint8_t>>> Exchange(const orvane::context::Context& ctx,
                                              std::span<const uint8_t> query,
                                              size_t max_size) override {
    auto front = front_.lock();
    if (!front) co_return orvane::Fail("dns service is closed");
    co_return co_await front->RelayDnsPacket(ctx, query, max_size);
  }

 private:
  // Weakly held: the front's resolvers may dial through outbounds that hold this service.
  std::weak_ptr<orvane::dns::ResolverFront> front_;
};

// A provider the application may update: a proxy provider fed by a fetcher or a rule provider
// fed by one; compatible and inline providers are not.
using ProviderPtr = std::shared_ptr<orvane::constant::provider::Provider>;

std::map<std::string, ProviderPtr> ExternalProviderMap(const orvane::tunnel::Tunnel& t) {
  std::map<std::string, ProviderPtr> out;
  using orvane::constant::provider::VehicleType;
  if (auto proxies = t.Providers()) {
    for (const auto& [name, p] : *proxies) {
      if (p && p->VehicleType() != VehicleType::kCompatible) out[name] = p;
    }
  }
  // A rule provider wins over a proxy provider of the same name.
  if (auto rules = t.RuleProvidersSnapshot()) {
    for (const auto& [name, p] : *rules) {
      if (p && p->VehicleType() != VehicleType::kCompatible) out[name] = p;
    }
  }
  return out;
}

const Error& ErrNotExternal() {
  static const Error e = Error::New("not external provider");
  return e;
}

Result<json::value> DescribeProvider(const ProviderPtr& p) {
  namespace provider = orvane::adapter::provider;
  json::object o;
  o["name"] = p->Name();
  o["vehicle-type"] = std::string(orvane::constant::provider::String(p->VehicleType()));
  if (auto* set = dynamic_cast<provider::ProxySetProvider*>(p.get())) {
    o["type"] = "Proxy";
    o["count"] = set->Count();
    o["path"] = set->Vehicle() ? set->Vehicle()->Path() : std::string();
    o["update-at"] = json::parse(provider::TimeJSON(set->UpdatedAt()));
    if (auto info = set->GetSubscriptionInfo()) {
      o["subscription-info"] = json::object{{"Upload", info->Upload},
                                            {"Download", info->Download},
                                            {"Total", info->Total},
                                            {"Expire", info->Expire}};
    } else {
      o["subscription-info"] = nullptr;
    }
    return json::value(std::move(o));
  }
  if (auto* set = dynamic_cast<orvane::rules::provider::RuleSetProvider*>(p.get())) {
    o["type"] = "Rule";
    o["count"] = set->Count();
    o["path"] = set->Vehicle() ? set->Vehicle()->Path() : std::string();
    o["update-at"] = json::parse(provider::TimeJSON(set->UpdatedAt()));
    o["subscription-info"] = nullptr;
    return json::value(std::move(o));
  }
  return orvane::Fail(ErrNotExternal());
}

// Marks an update failure with the sentinel whose code the application gets: an HTTP answer
// outside 2xx ("NNN ..."), or a request that got no answer (time-out, network error). Anything
// else (a parse, a write of the provider's file) keeps its own text.
Error ClassifyUpdateError(const Error& err) {
  const std::string& text = err.Text();
  if (text.size() > 3 && text[3] == ' ' && std::isdigit(static_cast<unsigned char>(text[0])) &&
      std::isdigit(static_cast<unsigned char>(text[1])) &&
      std::isdigit(static_cast<unsigned char>(text[2]))) {
    int status = std::stoi(text.substr(0, 3));
    if (status >= 100 && status <= 599) return Error::Wrap(text, ErrBadResponse());
  }
  // Only a request that got no answer: a failed write of the provider's file is no request error.
  if (orvane::Is(err, orvane::component::resource::ErrRequest()) ||
      orvane::Is(err, orvane::context::DeadlineExceeded())) {
    return Error::Wrap(text, ErrRequestFailed());
  }
  return err;
}

template <class T>
std::vector<T> Items(const config::List<T>& list) {
  return list ? *list : std::vector<T>{};
}
template <class To, class From>
std::vector<To> Converted(const std::vector<From>& list) {
  return {list.begin(), list.end()};
}
template <class To, class From>
std::vector<To> Converted(const config::List<From>& list) {
  return list ? Converted<To>(*list) : std::vector<To>{};
}

// The listeners' TUN record of the applied `tun` section (with the IPv4 address the parser
// derived from the fake-IP range).
orvane::listener::config::Tun ListenerTun(const config::TunSettings& s) {
  namespace lc = orvane::listener::config;
  const auto& r = s.raw;
  lc::Tun t;
  t.enable = r.enable;
  t.device = r.device;
  t.stack.value = r.stack;
  t.dns_hijack = Items(r.dns_hijack);
  t.auto_route = r.auto_route;
  t.auto_detect_interface = r.auto_detect_interface;
  t.mtu = r.mtu;
  t.gso = r.gso;
  t.gso_max_size = r.gso_max_size;
  t.inet4_address = Converted<lc::Prefix>(s.inet4_address);
  t.inet6_address = Converted<lc::Prefix>(r.inet6_address);
  t.iproute2_table_index = r.iproute2_table_index;
  t.iproute2_rule_index = r.iproute2_rule_index;
  t.auto_redirect = r.auto_redirect;
  t.auto_redirect_input_mark = r.auto_redirect_input_mark;
  t.auto_redirect_output_mark = r.auto_redirect_output_mark;
  t.auto_redirect_iproute2_fallback_rule_index = r.auto_redirect_iproute2_fallback_rule_index;
  t.loopback_address = Converted<lc::Addr>(r.loopback_address);
  t.strict_route = r.strict_route;
  t.route_address = Converted<lc::Prefix>(r.route_address);
  t.route_address_set = Items(r.route_address_set);
  t.route_exclude_address = Converted<lc::Prefix>(r.route_exclude_address);
  t.route_exclude_address_set = Items(r.route_exclude_address_set);
  t.include_interface = Items(r.include_interface);
  t.exclude_interface = Items(r.exclude_interface);
  t.include_uid = Items(r.include_uid);
  t.include_uid_range = Items(r.include_uid_range);
  t.exclude_uid = Items(r.exclude_uid);
  t.exclude_uid_range = Items(r.exclude_uid_range);
  t.exclude_src_port = Items(r.exclude_src_port);
  t.exclude_src_port_range = Items(r.exclude_src_port_range);
  t.exclude_dst_port = Items(r.exclude_dst_port);
  t.exclude_dst_port_range = Items(r.exclude_dst_port_range);
  t.include_android_user = Items(r.include_android_user);
  t.include_package = Items(r.include_package);
  t.exclude_package = Items(r.exclude_package);
  t.include_mac_address = Items(r.include_mac_address);
  t.exclude_mac_address = Items(r.exclude_mac_address);
  t.endpoint_independent_nat = r.endpoint_independent_nat;
  t.udp_timeout = r.udp_timeout;
  t.icmp_timeout = r.icmp_timeout;
  t.disable_icmp_forwarding = r.disable_icmp_forwarding;
  t.file_descriptor = r.file_descriptor;
  t.inet4_route_address = Converted<lc::Prefix>(r.inet4_route_address);
  t.inet6_route_address = Converted<lc::Prefix>(r.inet6_route_address);
  t.inet4_route_exclude_address = Converted<lc::Prefix>(r.inet4_route_exclude_address);
  t.inet6_route_exclude_address = Converted<lc::Prefix>(r.inet6_route_exclude_address);
  t.recvmsgx = r.recvmsgx;
  t.sendmsgx = r.sendmsgx;
  return t;
}

}  // namespace

namespace {

// Refuses a missing part by name: an engine without one would fail later, far from the cause.
const OrvaneEngine::Parts& Checked(const OrvaneEngine::Parts& p) {
  const std::pair<bool, const char*> required[] = {
      {p.clock != nullptr, "clock"},
      {p.runtime != nullptr, "runtime"},
      {p.dial_settings != nullptr, "dial settings"},
      {p.http_settings != nullptr, "http settings"},
      {p.geo_settings != nullptr, "geo settings"},
      {p.geo != nullptr, "geo data"},
      {p.dns != nullptr, "dns front"},
      {p.resolver != nullptr, "resolver"},
      {p.proxy_server_resolver != nullptr, "proxy-server resolver"},
      {p.direct_resolver != nullptr, "direct resolver"},
      {p.dns_subsystem != nullptr, "dns subsystem"},
      {p.dialer != nullptr, "dialer"},
      {p.http != nullptr, "http client"},
      {p.stats != nullptr, "statistics"},
      {p.tunnel != nullptr, "tunnel"},
      {p.inbound_settings != nullptr, "inbound settings"},
      {p.default_auth_store != nullptr, "auth store"},
      {p.listeners != nullptr, "listeners"},
      {static_cast<bool>(p.apply_inbound), "inbound apply"},
      {p.paths != nullptr, "path record"},
      {p.trust != nullptr, "trust pool"},
      {p.time != nullptr, "time service"},
      {p.quic != nullptr, "quic switches"},
      {p.proxy_names != nullptr, "proxy-name list"},
      {p.interfaces != nullptr, "interface cache"},
  };
  for (const auto& [ok, name] : required) {
    if (!ok) throw std::invalid_argument(std::string("engine: no ") + name + " given");
  }
  return p;
}

}  // namespace

OrvaneEngine::OrvaneEngine(Parts parts)
    : EmptyEngine(Checked(parts).runtime->Blocking()), parts_(std::move(parts)) {
  auto clock = parts_.clock;
  auto workers = &parts_.runtime->Workers();
  paths_ = parts_.paths;

  auto outbound = std::make_shared<orvane::adapter::outbound::Environment>();
  outbound->default_resolver = parts_.resolver;
  outbound->direct_resolver = parts_.direct_resolver;
  outbound->proxy_server_resolver = parts_.proxy_server_resolver;
  outbound->clock = clock;
  outbound->dial_settings = parts_.dial_settings;
  outbound->dns = std::make_shared<FrontDnsService>(parts_.dns);
  // The engine's own connections through a named proxy (dialer-proxy) are tracked like routed
  // ones.
  auto dialer_tracker = std::make_shared<orvane::tunnel::statistic::DialerTracker>(parts_.stats);
  outbound->tracker = dialer_tracker;
  outbound->trust = parts_.trust;
  outbound->paths = parts_.paths;
  outbound->tailscale_dns = parts_.tailscale_dns;
  // The "random" browser hello is drawn once for this engine.
  outbound->fingerprints = std::make_shared<orvane::component::tls::client::Fingerprints>([] {
    uint64_t v = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
    return v;
  });

  env_.proxy_env.outbound = outbound;
  env_.proxy_env.parser = std::make_shared<const orvane::adapter::ProxyParser>();
  env_.proxy_env.proxy.settings = delay_settings_;
  env_.proxy_env.proxy.clock = clock;
  // Delay tests of https addresses check the server against the engine's trust pool.
  env_.proxy_env.proxy.trust = parts_.trust;
  env_.tunnel = parts_.tunnel;
  env_.clock = clock;
  proxy_names_ = parts_.proxy_names;
  env_.proxy_names = proxy_names_;
  env_.paths = parts_.paths;

  config::GeneralOwners owners;
  owners.tunnel = parts_.tunnel.get();
  owners.dial = &*parts_.dial_settings;
  owners.geo = parts_.geo_settings.get();
  owners.flush_interfaces = [interfaces = parts_.interfaces] { interfaces->Flush(); };
  owners.http = parts_.http_settings.get();
  owners.delay = delay_settings_.get();
  owners.inbound = parts_.inbound_settings.get();
  // The resolvers keep the switch inverted, as "IPv6 disabled".
  owners.set_ipv6 = [front = parts_.dns](bool on) { front->SetDisableIPv6(!on); };
  owners.ipv6 = [front = parts_.dns] { return !front->DisableIPv6(); };
  // The downloads' entity-tag switch: written by every apply, read at each download.
  owners.set_etag = [etag = etag_support_](bool on) { etag->store(on); };
  owners.etag = [etag = etag_support_] { return etag->load(); };
  owners.read_inbound = [this, listeners = parts_.listeners, store = parts_.default_auth_store,
                         settings = parts_.inbound_settings](config::Inbound& in) {
    // "tun": the last TUN settings, switched on only while a TUN adapter runs (the controller's
    // GET /configs reads it).
    if (auto cfg = Current()) in.tun = cfg->general.inbound.tun;
    in.tun.raw.enable = listeners->GetTunConf().enable;
    auto ports = listeners->GetPorts();
    in.port = ports.port;
    in.socks_port = ports.socks_port;
    in.redir_port = ports.redir_port;
    in.tproxy_port = ports.tproxy_port;
    in.mixed_port = ports.mixed_port;
    in.shadowsocks_config = ports.ss_config;
    in.vmess_config = ports.vmess_config;
    auto auth = store->Authenticator();
    in.authentication = auth ? auth->Users() : std::vector<std::string>{};
    in.skip_auth_prefixes = settings->SkipAuthPrefixes();
    in.lan_allowed_ips = settings->LanAllowedIPs();
    in.lan_disallowed_ips = settings->LanDisAllowedIPs();
    in.allow_lan = listeners->AllowLan();
    in.bind_address = listeners->BindAddress();
  };
  // The periodic geo update follows the applied configuration and updateConfig.
  owners.read_geo_update = [this](config::General& g) {
    if (auto cfg = Current()) {
      g.geo_auto_update = cfg->general.geo_auto_update;
      g.geo_update_interval = cfg->general.geo_update_interval;
    }
  };
  env_.live = std::make_shared<config::EngineGeneral>(std::move(owners));
  auto etag_support = [etag = etag_support_] { return etag->load(); };
  // The cache file is asked for when a provider is built or a geo file downloaded: the home
  // directory is known by then.
  auto cache = [this] { return Cache(); };

  config::GroupDeps deps;
  deps.paths = parts_.paths;
  deps.groups.group.outbound = outbound;
  deps.groups.group.clock = clock;
  deps.groups.group.load_balance_seed = parts_.load_balance_seed;
  deps.groups.group.default_test_url = [this] { return DefaultTestURL(); };
  deps.groups.provider.clock = clock;
  deps.groups.provider.executor = workers->Next();
  deps.providers.content.parse = env_.proxy_env;
  deps.providers.content.tunnel = parts_.tunnel;
  deps.providers.provider = deps.groups.provider;
  deps.providers.fetcher.clock = clock;
  deps.providers.fetcher.executor = workers->Next();
  deps.providers.http_get = orvane::component::resource::ClientHttpGet(parts_.http);
  deps.providers.cache = cache;
  deps.providers.etag_support = etag_support;
  // A proxy provider's first load closes the connections that run through proxies of its name
  // (those of the provider it replaces).
  deps.providers.close_connections = [stats = parts_.stats](const std::string& name) {
    std::vector<orvane::tunnel::statistic::TrackerPtr> through;
    stats->Range([&](const orvane::tunnel::statistic::TrackerPtr& t) {
      const auto& chain = t->Info()->provider_chain;
      if (std::find(chain.begin(), chain.end(), name) != chain.end()) through.push_back(t);
      return true;
    });
    for (const auto& t : through) (void)t->Close();
  };
  config::UseGroupsAndProviders(env_, std::move(deps));

  env_.rule_ctx.geo = parts_.geo;
  // RULE-SET rules find their provider in the tunnel's map, which is replaced together with the
  // rules.
  auto rule_sets = std::make_shared<orvane::rules::provider::RuleSetProviders>();
  rule_sets->SetRuleSetLookup(orvane::rules::provider::CurrentMapLookup(
      [tunnel = std::weak_ptr<orvane::tunnel::Tunnel>(
           parts_.tunnel)]() -> std::shared_ptr<const orvane::rules::provider::RuleProviderMap> {
        auto t = tunnel.lock();
        return t ? t->RuleProvidersSnapshot() : nullptr;
      }));
  env_.rule_ctx.rule_sets = rule_sets;
  env_.rule_provider = [this, clock, workers, http = parts_.http, cache, etag_support,
                        tunnel = std::weak_ptr<orvane::tunnel::Tunnel>(parts_.tunnel)](
                           const std::string& name, const json::value& options) {
    orvane::rules::provider::ProviderDeps d;
    d.fetcher.clock = clock;
    d.fetcher.executor = workers->Next();
    d.http_get = orvane::component::resource::ClientHttpGet(http);
    d.cache = cache;
    d.etag_support = etag_support;
    d.make_bundle = orvane::rules::provider::BundleFileReader(paths_);
    d.on_rule_update = [tunnel](const orvane::constant::provider::RuleProviderPtr& p) {
      if (auto t = tunnel.lock()) t->RuleUpdateCallback().Emit(p);
    };
    return orvane::rules::provider::ParseRuleProvider(
        name, options, orvane::rules::ParseRuleFunction(env_.rule_ctx),
        *paths_, std::move(d));
  };
  env_.listener = [types = parts_.listeners->TypesPtr()](const json::object& entry)
      -> Result<std::pair<std::string, config::InboundListenerPtr>> {
    auto l = types->Parse(entry);
    if (!l) return orvane::Fail(l.error());
    std::string name = (*l)->Name();
    return std::make_pair(std::move(name), config::InboundListenerPtr(*l));
  };
  env_.fake_ip_pool = [](const orvane::netip::Prefix& range, int size,
                         bool) -> Result<config::FakeIPPoolPtr> {
    // A range that cannot make a pool fails the parse with the pool's own error, so a profile
    // the DNS apply would refuse never gets that far.
    auto pool = orvane::component::fakeip::Pool::New({range, static_cast<size_t>(size), nullptr});
    if (!pool) return orvane::Fail(pool.error());
    return config::FakeIPPoolPtr(std::make_shared<FakeIPRange>(FakeIPRange{range}));
  };

  // store-fake-ip: the pools keep their mapping in the engine's cache file.
  parts_.dns_subsystem->SetPersistentStores([this](std::string_view bucket) {
    return orvane::component::profile::cachefile::NewFakeIpPersistentStore(Cache(), bucket);
  });

  namespace updater = orvane::component::updater;
  geo_updater_ = std::make_unique<updater::GeoUpdater>(updater::GeoUpdater::Deps{
      .fetch = updater::HttpFetch(parts_.http, workers->Next()),
      .path = parts_.paths,
      .cache = cache,
      .clock = clock,
      .executor = parts_.runtime->Control().GetExecutor(),
      .blocking = &parts_.runtime->Blocking(),
      .routing = updater::GeoRouting::Engine(parts_.geo),
  });

  executor_ = std::make_unique<executor::Executor>(executor::Deps{
      .tunnel = parts_.tunnel.get(),
      .dns = parts_.dns_subsystem,
      .resolver = parts_.dns,
      .auth = parts_.default_auth_store,
      .live = env_.live,
      .provider_executor = [workers] { return workers->Next(); },
      .clock = clock,
      .ntp_dialer = parts_.dialer,
      .ntp_executor = [workers] { return workers->Next(); },
      .dialer_tracker = dialer_tracker,
      .cache = [this] { return Cache(); },
      .trust = parts_.trust,
      .time = parts_.time,
      .quic = parts_.quic,
      .http = parts_.http_settings,
      .ui_fetch = updater::HttpFetch(parts_.http, workers->Next()),
      .home_dir = [paths = parts_.paths] { return paths->HomeDir(); },
  });

  controller_ = std::make_unique<orvane::hub::route::Controller>(orvane::hub::route::Deps{
      .runtime = parts_.runtime,
      .clock = clock,
      .paths = parts_.paths,
      .inbound_settings = parts_.inbound_settings,
      .tunnel = parts_.tunnel,
      .stats = parts_.stats,
      .dns = parts_.dns,
      .dial_settings = parts_.dial_settings,
      .cache = [this] { return Cache(); },
      .general = [this] { return env_.live ? env_.live->Get() : config::General{}; },
      .current = [this]() -> std::shared_ptr<const config::Config> { return Current(); },
      .parse = [this](const std::string& text) -> Result<std::shared_ptr<config::Config>> {
        auto c = config::Parse(text, env_);
        if (!c) return orvane::Fail(c.error());
        return std::make_shared<config::Config>(std::move(*c));
      },
      .parse_path = [this](const std::string& path) -> Result<std::shared_ptr<config::Config>> {
        auto c = executor::ParseWithPath(path, env_);
        if (!c) return orvane::Fail(c.error());
        return std::make_shared<config::Config>(std::move(*c));
      },
      .apply = [this](std::shared_ptr<config::Config> c) { ApplyFromController(std::move(c)); },
      .patch_general =
          [this](const std::function<void(config::General&)>& edit) {
            auto cur = Current();
            if (!cur) return;
            auto next = std::make_shared<config::Config>(*cur);
            edit(next->general);
            {
              std::lock_guard lk(mu_);
              current_ = next;
            }
            UpdateListeners();
          },
      .update_geo = [this]() -> Status {
        if (!geo_updater_) return orvane::Fail("geo updater is not available");
        return geo_updater_->UpdateGeoDatabases();
      },
      .ui_updater = [this] { return executor_->UiUpdater(); },
  });
}

void OrvaneEngine::ApplyRoute(const config::Config& cfg) {
  if (!cfg.controller.external_ui.empty()) {
    controller_->SetUIPath(paths_->Resolve(cfg.controller.external_ui));
  }
  controller_->ReCreateServer(orvane::hub::route::RouteConfig(cfg));
}

void OrvaneEngine::ApplyFromController(std::shared_ptr<config::Config> next) {
  {
    std::lock_guard lk(mu_);
    current_ = next;
  }
  executor_->ApplyConfig(*next, true);
  UpdateListeners();
  ReconcileGeoUpdater(next->general);
}

void OrvaneEngine::Close() {
  if (controller_) controller_->Close();
  if (executor_) executor_->StopTimeService();
  if (geo_updater_) geo_updater_->StopGeoUpdater();
  geo_updater_.reset();
}

void OrvaneEngine::SetHooks(EngineHooks hooks) {
  if (hooks.geo_update) geo_updater_->SetGeoUpdateHook(std::move(hooks.geo_update));
  delay_settings_->SetDelayTestHook(std::move(hooks.delay));
  executor_->SetProviderLoadedHook(std::move(hooks.loaded));
}

std::string OrvaneEngine::DefaultTestURL() const {
  std::lock_guard lk(mu_);
  return test_url_;
}

std::shared_ptr<const config::Config> OrvaneEngine::Current() const {
  std::lock_guard lk(mu_);
  return current_;
}

Task<Status> OrvaneEngine::SetHomeDir(std::string dir) {
  paths_->SetHomeDir(dir);
  co_return co_await EmptyEngine::SetHomeDir(std::move(dir));
}

Task<Status> OrvaneEngine::ValidateConfig(std::string path) {
  // The raw decode first: a file that cannot be read or decoded answers as it always did.
  if (auto raw = co_await EmptyEngine::ValidateConfig(path); !raw) co_return raw;
  auto check = [this, &path]() -> Status {
    config::ParseEnv env = env_;
    env.live = nullptr;
    env.proxy_names = nullptr;
    // Geo databases are the engine's, not the document's: a missing one is downloaded by the
    // apply, so the check neither needs nor fetches them.
    env.rule_ctx.geo = orvane::component::geodata::GeoData::CheckOnly();
    auto cfg = executor::ParseWithPath(path, env);
    if (!cfg) return orvane::Fail(cfg.error());
    return orvane::Ok();
  };
  co_return co_await blocking_.Run(check);
}

Status OrvaneEngine::Apply(const SetupParams& params) {
  malloc_trim(0);
  if (!params.test_url.empty()) {
    std::lock_guard lk(mu_);
    test_url_ = params.test_url;
  }
  std::string path =
      (std::filesystem::path(paths_->HomeDir()) / "config.yaml").string();
  Status load_error;
  auto cfg = executor::ParseWithPath(path, env_);
  if (!cfg) {
    load_error = orvane::Fail(cfg.error());
    orvane::log::Errorln(
        "config apply failed, falling back to the built-in default - no proxies will be "
        "available: %v",
        cfg.error());
    auto raw = config::DefaultRawConfig(env_.live ? env_.live->Get().geodata_mode : false);
    cfg = config::ParseRawConfig(raw, env_);
    if (!cfg) return load_error;
  }
  auto next = std::make_shared<config::Config>(std::move(*cfg));
  {
    std::lock_guard lk(mu_);
    current_ = next;
  }
  ApplyRoute(*next);
  executor_->ApplyConfig(*next, true);
  PatchSelectGroup(params.selected_map);
  auto listened = UpdateListeners();
  ReconcileGeoUpdater(next->general);
  if (!load_error) return load_error;
  return listened;
}

Task<Status> OrvaneEngine::SetupConfig(SetupParams params) {
  auto run = [this, &params] { return Apply(params); };
  co_return co_await blocking_.Run(run);
}

void OrvaneEngine::PatchSelectGroup(
    const std::vector<std::pair<std::string, std::string>>& selected) {
  if (selected.empty()) return;
  auto all = parts_.tunnel->AllProxies();
  for (const auto& [group, member] : selected) {
    auto it = all->find(group);
    if (it == all->end() || !it->second) continue;
    auto adapter = it->second->Adapter();
    if (auto* s = dynamic_cast<orvane::adapter::outboundgroup::SelectAble*>(adapter.get())) {
      s->ForceSet(member);
    }
  }
}

void OrvaneEngine::ReconcileGeoUpdater(const config::General& g) {
  if (!geo_updater_) return;
  orvane::component::updater::GeoSettings gs;
  gs.geoip_url = g.geox_url.geo_ip;
  gs.mmdb_url = g.geox_url.mmdb;
  gs.asn_url = g.geox_url.asn;
  gs.geosite_url = g.geox_url.geo_site;
  gs.geodata_mode = g.geodata_mode;
  gs.update_interval_hours = g.geo_update_interval;
  gs.etag_support = g.etag_support;
  geo_updater_->SetSettings(gs);
  if (g.geo_auto_update) {
    geo_updater_->RegisterGeoUpdaterWithCancel();
  } else {
    geo_updater_->StopGeoUpdater();
  }
}

Status OrvaneEngine::UpdateListeners() {
  auto cfg = Current();
  if (!cfg) return orvane::Ok();
  const auto& in = cfg->general.inbound;
  InboundConfig c;
  c.servers = config::FixedServerSettings(in);
  c.allow_lan = in.allow_lan;
  c.bind_address = in.bind_address;
  c.skip_auth_prefixes = in.skip_auth_prefixes;
  c.lan_allowed_ips = in.lan_allowed_ips;
  c.lan_disallowed_ips = in.lan_disallowed_ips;
  c.tun = ListenerTun(in.tun);
  for (const auto& [name, l] : cfg->listeners) {
    c.listeners[name] = std::static_pointer_cast<orvane::constant::InboundListener>(l);
  }
  for (const auto& t : cfg->tunnels) c.tunnels.push_back({t.network, t.address, t.target, t.proxy});
  return parts_.apply_inbound(std::move(c));
}

Task<Status> OrvaneEngine::UpdateConfig(UpdateParams params) {
  // Check everything first, then change: a refused update changes nothing.
  std::optional<orvane::log::LogLevel> level;
  if (params.log_level) {
    auto parsed = orvane::log::ParseLevel(*params.log_level);
    if (!parsed) co_return orvane::Fail(parsed.error());
    level = *parsed;
  }
  std::optional<orvane::tunnel::TunnelMode> mode;
  if (params.mode) {
    orvane::tunnel::TunnelMode m{};
    if (auto s = orvane::tunnel::UnmarshalText(*params.mode, m); !s)
      co_return orvane::Fail(s.error());
    mode = m;
  }
  std::optional<orvane::component::process::FindProcessMode> find_mode;
  if (params.find_process_mode) {
    auto m = orvane::component::process::ParseFindProcessMode(*params.find_process_mode);
    if (!m) co_return orvane::Fail(m.error());
    find_mode = *m;
  }
  // "tun": the stack word and the routed prefixes are read before anything changes.
  std::optional<orvane::constant::TUNStack> tun_stack;
  std::optional<std::vector<orvane::netip::Prefix>> tun_routes;
  if (params.tun && params.tun->stack) {
    orvane::constant::TUNStack s{};
    if (auto st = orvane::constant::UnmarshalText(*params.tun->stack, s); !st)
      co_return orvane::Fail(st.error());
    tun_stack = s;
  }
  if (params.tun && params.tun->route_address) {
    tun_routes.emplace();
    for (const auto& text : *params.tun->route_address) {
      auto p = orvane::netip::ParsePrefix(text);
      if (!p) co_return orvane::Fail(p.error());
      tun_routes->push_back(*p);
    }
  }
  auto cfg = Current();
  if (!cfg) co_return orvane::Fail("config is not applied");
  {
    // The current record is shared with readers: write a copy and swap it in.
    auto next = std::make_shared<config::Config>(*cfg);
    auto& g = next->general;
    if (params.mixed_port) g.inbound.mixed_port = *params.mixed_port;
    if (params.external_controller &&
        *params.external_controller != next->controller.external_controller) {
      next->controller.external_controller = *params.external_controller;
      controller_->ReCreateServer(orvane::hub::route::RouteConfig(*next));
    }
    if (params.allow_lan) g.inbound.allow_lan = *params.allow_lan;
    if (params.tun) {
      // The switch follows "enable" (off when absent); the other keys only when given. The
      // listeners reconcile the adapter below.
      auto& t = g.inbound.tun.raw;
      t.enable = params.tun->enable;
      if (params.tun->auto_route) t.auto_route = *params.tun->auto_route;
      if (params.tun->device) t.device = *params.tun->device;
      if (tun_routes) t.route_address = *tun_routes;
      if (params.tun->dns_hijack) t.dns_hijack = *params.tun->dns_hijack;
      if (tun_stack) t.stack = *tun_stack;
    }
    if (params.tcp_concurrent) {
      g.tcp_concurrent = *params.tcp_concurrent;
      parts_.dial_settings->SetTcpConcurrent(*params.tcp_concurrent);
    }
    if (params.unified_delay) {
      g.unified_delay = *params.unified_delay;
      delay_settings_->SetUnifiedDelay(*params.unified_delay);
    }
    if (mode) {
      g.mode = *mode;
      parts_.tunnel->SetMode(*mode);
    }
    if (level) {
      g.log_level = *level;
      orvane::log::SetLevel(*level);
    }
    if (params.ipv6) {
      g.ipv6 = *params.ipv6;
      parts_.dns->SetDisableIPv6(!*params.ipv6);
    }
    if (find_mode) {
      g.find_process_mode = *find_mode;
      parts_.tunnel->SetFindProcessMode(static_cast<orvane::tunnel::FindProcessMode>(*find_mode));
    }
    // The periodic geo update is reconciled only when one of its two values changed.
    bool geo_changed = false;
    if (params.geo_auto_update && *params.geo_auto_update != g.geo_auto_update) {
      g.geo_auto_update = *params.geo_auto_update;
      geo_changed = true;
    }
    if (params.geo_update_interval && *params.geo_update_interval != g.geo_update_interval) {
      g.geo_update_interval = *params.geo_update_interval;
      geo_changed = true;
    }
    if (geo_changed) ReconcileGeoUpdater(g);
    if (params.authentication) {
      g.inbound.authentication = *params.authentication;
      next->users = config::ParseAuthentication(*params.authentication);
      std::vector<orvane::component::auth::AuthUser> users;
      for (const auto& u : next->users) users.push_back({u.user, u.pass});
      parts_.default_auth_store->SetAuthenticator(
          users.empty() ? nullptr : orvane::component::auth::NewAuthenticator(users));
      if (!users.empty()) {
        // Every client must authenticate from now on, loopback ones included.
        g.inbound.skip_auth_prefixes.clear();
        parts_.inbound_settings->SetSkipAuthPrefixes({});
      }
    }
    std::lock_guard lk(mu_);
    current_ = next;
  }
  // The update is made, and what did open runs; a listener or a TUN adapter it could not open
  // is the answer ("listeners not started: ..."), and the next update or apply tries it again.
  auto listened = UpdateListeners();
  std::string tun = parts_.listeners ? parts_.listeners->TunStartError() : std::string();
  if (listened && tun.empty()) co_return orvane::Ok();
  std::string text = listened ? "listeners not started: " + tun : listened.error().Text();
  if (!listened && !tun.empty()) text += "; " + tun;
  co_return orvane::Fail(orvane::Error::New(text));
}

Task<Status> OrvaneEngine::StartListeners() {
  if (!parts_.listener_control.start) co_return orvane::Ok();
  co_return co_await blocking_.Run(parts_.listener_control.start);
}

Task<Status> OrvaneEngine::StopListeners() {
  if (parts_.listener_control.stop) co_await blocking_.Run(parts_.listener_control.stop);
  co_return orvane::Ok();
}

Task<Status> OrvaneEngine::Shutdown() {
  if (parts_.listener_control.stop) co_await blocking_.Run(parts_.listener_control.stop);
  if (geo_updater_) geo_updater_->StopGeoUpdater();
  executor_->Shutdown();
  std::lock_guard lk(mu_);
  current_.reset();
  co_return orvane::Ok();
}

Task<Status> OrvaneEngine::ForceGC() {
  orvane::log::Infoln("[APP] request force GC");
  parts_.tunnel->InvalidateAllProxies();
  // The same pass as after a burst: every worker's cached blocks back to the pool, the pool's
  // spare blocks freed, then the heap's free pages given back (on the blocking pool). Trimming the
  // pool from here alone would miss the blocks the workers' caches hold.
  co_await orvane::component::memory::ReleaseFrom(parts_.runtime->Workers(),
                                                   parts_.runtime->Blocking());
  co_return orvane::Ok();
}

Task<Result<json::value>> OrvaneEngine::Proxies() {
  auto all = parts_.tunnel->AllProxies();
  json::object proxies;
  for (const auto& [name, p] : *all) {
    if (!p) continue;
    auto text = p->MarshalJSON();
    if (!text) continue;
    proxies[name] = json::parse(*text);
  }
  auto is_group = [&](const std::string& name) {
    auto it = all->find(name);
    if (it == all->end() || !it->second) return false;
    using orvane::constant::AdapterType;
    switch (it->second->Type()) {
      case AdapterType::kRelay:
      case AdapterType::kSelector:
      case AdapterType::kFallback:
      case AdapterType::kURLTest:
      case AdapterType::kLoadBalance:
        return true;
      default:
        return false;
    }
  };
  json::array names;
  bool has_global = false;
  if (auto list = proxy_names_->Get()) {
    for (const auto& n : *list) {
      if (n == "GLOBAL") has_global = true;
      if (is_group(n)) names.emplace_back(n);
    }
  }
  if (!has_global && is_group("GLOBAL")) names.insert(names.begin(), json::value("GLOBAL"));
  json::object o;
  o["proxies"] = std::move(proxies);
  o["all"] = std::move(names);
  co_return json::value(std::move(o));
}

Task<Status> OrvaneEngine::ChangeProxy(std::string group, std::string proxy) {
  auto all = parts_.tunnel->AllProxies();
  auto it = all->find(group);
  if (it == all->end() || !it->second) co_return orvane::Fail("Not found group");
  auto adapter = it->second->Adapter();
  if (!adapter) co_return orvane::Fail("Group has invalid proxy type");
  auto* s = dynamic_cast<orvane::adapter::outboundgroup::SelectAble*>(adapter.get());
  if (!s) co_return orvane::Fail("Group is not selectable");
  if (proxy.empty()) {
    s->ForceSet("");
  } else if (auto set = co_await s->Set(proxy); !set) {
    co_return set;
  }
  co_return orvane::Ok();
}

Task<Status> OrvaneEngine::ResetConnections() {
  // Only the resolvers' pooled upstream connections; tracked connections are left alone.
  parts_.dns->ResetConnection();
  co_return orvane::Ok();
}

orvane::component::profile::cachefile::CacheFilePtr OrvaneEngine::Cache() {
  std::call_once(cache_once_, [this] {
    namespace cachefile = orvane::component::profile::cachefile;
    cache_ = std::make_shared<cachefile::CacheFile>(
        cachefile::CacheFile::Options{.path = paths_->Cache(), .clock = parts_.clock});
  });
  return cache_;
}

Task<Result<int64_t>> OrvaneEngine::TestDelay(std::string proxy, std::string url,
                                              std::chrono::milliseconds timeout) {
  auto all = parts_.tunnel->AllProxies();
  auto it = all->find(proxy);
  if (it == all->end() || !it->second) co_return orvane::Fail(ErrProxyNotFound());
  auto p = it->second;
  auto root_ctx = orvane::context::WithClock(orvane::context::Background(), parts_.clock);
  auto [ctx, cancel] = orvane::context::WithTimeout(root_ctx, timeout);
  auto ms = co_await p->URLTest(ctx, std::move(url), {});
  cancel();
  if (!ms) co_return orvane::Fail(ms.error());
  co_return static_cast<int64_t>(*ms);
}

Task<Result<json::value>> OrvaneEngine::Traffic(bool proxied_only, bool total) {
  auto& st = *parts_.stats;
  co_return TrafficJson(total ? st.TotalTraffic(proxied_only) : st.NowTraffic(proxied_only));
}

Task<Status> OrvaneEngine::ResetTraffic() {
  parts_.stats->ResetStatistic();
  co_return orvane::Ok();
}

Task<Result<json::value>> OrvaneEngine::Connections() {
  auto* stats = parts_.stats;
  auto snap = [stats] { return stats->Snapshot().MarshalJSON(); };
  std::string text = co_await blocking_.Run(snap);
  co_return json::parse(text);
}

Task<Status> OrvaneEngine::CloseConnections() {
  std::vector<orvane::tunnel::statistic::TrackerPtr> open;
  parts_.stats->Range([&](const orvane::tunnel::statistic::TrackerPtr& t) {
    open.push_back(t);
    return true;
  });
  for (const auto& t : open) (void)t->Close();
  co_return orvane::Ok();
}

Task<Result<bool>> OrvaneEngine::CloseConnection(std::string id) {
  auto t = parts_.stats->Get(id);
  if (!t) co_return false;
  (void)t->Close();
  co_return true;
}

Task<Result<uint64_t>> OrvaneEngine::Memory() {
  auto* stats = parts_.stats;
  auto read = [stats] { return stats->Memory(); };
  co_return co_await blocking_.Run(read);
}

Task<Result<json::value>> OrvaneEngine::ExternalProviders() {
  json::array list;
  for (const auto& [name, p] : ExternalProviderMap(*parts_.tunnel)) {
    if (auto d = DescribeProvider(p)) list.push_back(std::move(*d));
  }
  co_return json::value(std::move(list));
}

Task<Result<json::value>> OrvaneEngine::ExternalProvider(std::string name) {
  auto all = ExternalProviderMap(*parts_.tunnel);
  auto it = all.find(name);
  if (it == all.end()) co_return json::value(nullptr);
  auto d = DescribeProvider(it->second);
  if (!d) co_return json::value(nullptr);
  co_return std::move(*d);
}

Task<bool> OrvaneEngine::HasExternalProvider(std::string name) {
  co_return ExternalProviderMap(*parts_.tunnel).count(name) > 0;
}

Task<Status> OrvaneEngine::UpdateProvider(std::string name) {
  auto all = ExternalProviderMap(*parts_.tunnel);
  auto it = all.find(name);
  if (it == all.end()) co_return orvane::Fail(ErrProviderNotFound());
  auto p = it->second;
  auto s = co_await p->Update();
  if (!s) co_return orvane::Fail(ClassifyUpdateError(s.error()));
  co_return orvane::Ok();
}

Task<Status> OrvaneEngine::SideLoadProvider(std::string name, std::string data) {
  auto all = ExternalProviderMap(*parts_.tunnel);
  auto it = all.find(name);
  if (it == all.end()) co_return orvane::Fail(ErrProviderNotFound());
  auto p = it->second;
  std::vector<uint8_t> bytes(data.begin(), data.end());
  Result<bool> r = orvane::Fail(ErrNotExternal());
  if (auto* set = dynamic_cast<orvane::adapter::provider::ProxySetProvider*>(p.get())) {
    r = co_await set->SideUpdate(std::move(bytes));
  } else if (auto* rules = dynamic_cast<orvane::rules::provider::RuleSetProvider*>(p.get())) {
    r = co_await rules->SideUpdate(std::move(bytes));
  }
  if (!r) co_return orvane::Fail(r.error());
  co_return orvane::Ok();
}

Task<Status> OrvaneEngine::UpdateGeoData(std::string kind) {
  using orvane::component::updater::GeoKind;
  std::optional<GeoKind> k;
  for (GeoKind g : {GeoKind::kMMDB, GeoKind::kASN, GeoKind::kGeoIP, GeoKind::kGeoSite}) {
    if (orvane::component::updater::KindName(g) == kind) k = g;
  }
  if (!k || !geo_updater_) co_return co_await EmptyEngine::UpdateGeoData(std::move(kind));
  auto* updater = geo_updater_.get();
  auto run = [updater, k] { return updater->UpdateKind(*k); };
  co_return co_await blocking_.Run(run);
}

LogLevel OrvaneEngine::CurrentLogLevel() { return static_cast<LogLevel>(orvane::log::Level()); }

std::unique_ptr<LogSubscription> OrvaneEngine::SubscribeLog() {
  return std::make_unique<EngineLogSubscription>(orvane::log::Subscribe());
}

void LogEngineError(std::string_view text) { orvane::log::Errorln("%s", text); }

}  // namespace velora::core
