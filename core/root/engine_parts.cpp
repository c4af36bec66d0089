#include "core/root/engine_parts.h"

#include <openssl/rand.h>

#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <utility>
#include <string>

#include "adapter/outbound/base.h"
#include "common/context/context.h"
#include "common/errors/require.h"
#include "component/fakeip/pool.h"
#include "component/resource/vehicle.h"
#include "component/tls/client/fingerprint.h"
#include "component/updater/fetch.h"
#include "core/host/engine.h"
#include "config/groups.h"
#include "config/live_general.h"
#include "rules/parser.h"
#include "rules/provider/provider.h"
#include "transport/shadowsocks/core/method_checker.h"

namespace velora::core {

namespace config = orvane::config;
namespace executor = orvane::hub::executor;

namespace {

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

// Refuses a missing part by name: an engine without one would fail later, far from the cause.
void Require(std::initializer_list<std::pair<bool, const char*>> required) {
  orvane::RequireParts("engine", required);
}

const EngineParts::FromRoot& Checked(const EngineParts::FromRoot& p) {
  Require({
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
  });
  return p;
}

}  // namespace

const EngineParts& Checked(const EngineParts& p) {
  Checked(p.root);
  Require({
      {p.ciphers != nullptr, "cipher registry"},
      {p.etag_support != nullptr, "etag switch"},
      {p.delay_settings != nullptr, "delay settings"},
      {p.env != nullptr, "parse environment"},
      {p.executor != nullptr, "applier"},
      {p.controller != nullptr, "controller"},
      {p.cache != nullptr, "cache file"},
      {p.geo_updater != nullptr, "geo updater"},
      {p.applied != nullptr, "applied configuration"},
  });
  return p;
}

std::shared_ptr<const config::Config> AppliedConfig::Current() const {
  std::lock_guard lk(mu_);
  return current_;
}

void AppliedConfig::Set(std::shared_ptr<config::Config> cfg) {
  std::lock_guard lk(mu_);
  current_ = std::move(cfg);
}

std::string AppliedConfig::TestURL() const {
  std::lock_guard lk(mu_);
  return test_url_;
}

void AppliedConfig::SetTestURL(std::string url) {
  std::lock_guard lk(mu_);
  test_url_ = std::move(url);
}

EngineCache::EngineCache(orvane::constant::path::RecordPtr paths, orvane::clock::ClockPtr clock)
    : paths_(std::move(paths)), clock_(std::move(clock)) {}

orvane::component::profile::cachefile::CacheFilePtr EngineCache::Get() {
  std::call_once(once_, [this] {
    namespace cachefile = orvane::component::profile::cachefile;
    file_ = std::make_shared<cachefile::CacheFile>(
        cachefile::CacheFile::Options{.path = paths_->Cache(), .clock = clock_});
  });
  return file_;
}

Status UpdateListeners(const AppliedConfig& applied,
                       const std::function<Status(InboundConfig)>& apply_inbound) {
  auto cfg = applied.Current();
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
  return apply_inbound(std::move(c));
}

void ReconcileGeoUpdater(orvane::component::updater::GeoUpdater* updater,
                         const config::General& g) {
  if (!updater) return;
  orvane::component::updater::GeoSettings gs;
  gs.geoip_url = g.geox_url.geo_ip;
  gs.mmdb_url = g.geox_url.mmdb;
  gs.asn_url = g.geox_url.asn;
  gs.geosite_url = g.geox_url.geo_site;
  gs.geodata_mode = g.geodata_mode;
  gs.update_interval_hours = g.geo_update_interval;
  gs.etag_support = g.etag_support;
  updater->SetSettings(gs);
  if (g.geo_auto_update) {
    updater->RegisterGeoUpdaterWithCancel();
  } else {
    updater->StopGeoUpdater();
  }
}

EngineParts BuildEngineParts(EngineParts::FromRoot from_root) {
  EngineParts parts;
  Checked(from_root);
  parts.root = std::move(from_root);
  const auto& root = parts.root;
  const auto& clock = root.clock;
  auto* workers = &root.runtime->Workers();
  auto applied = std::make_shared<AppliedConfig>();
  auto cache_file = std::make_shared<EngineCache>(root.paths, clock);
  auto etag_support = std::make_shared<std::atomic<bool>>(true);
  auto delay_settings = std::make_shared<orvane::adapter::DelaySettings>();
  auto ciphers =
      std::make_shared<const orvane::transport::shadowsocks::core::RegistryMethodChecker>();
  // The cache file is asked for when a provider is built or a geo file downloaded: the home
  // directory is known by then.
  auto cache = [cache_file] { return cache_file->Get(); };
  auto read_etag = [etag_support] { return etag_support->load(); };

  auto outbound = std::make_shared<orvane::adapter::outbound::Environment>();
  outbound->default_resolver = root.resolver;
  outbound->direct_resolver = root.direct_resolver;
  outbound->proxy_server_resolver = root.proxy_server_resolver;
  outbound->clock = clock;
  outbound->dial_settings = root.dial_settings;
  outbound->dns = std::make_shared<FrontDnsService>(root.dns);
  // The engine's own connections through a named proxy (dialer-proxy) are tracked like routed
  // ones.
  auto dialer_tracker = std::make_shared<orvane::tunnel::statistic::DialerTracker>(root.stats);
  outbound->tracker = dialer_tracker;
  outbound->trust = root.trust;
  outbound->paths = root.paths;
  outbound->tailscale_dns = root.tailscale_dns;
  // The "random" browser hello is drawn once for this engine.
  outbound->fingerprints = std::make_shared<orvane::component::tls::client::Fingerprints>([] {
    uint64_t v = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
    return v;
  });

  auto env = std::make_shared<config::ParseEnv>();
  env->proxy_env.outbound = outbound;
  env->proxy_env.parser = std::make_shared<const orvane::adapter::ProxyParser>();
  env->proxy_env.proxy.settings = delay_settings;
  env->proxy_env.proxy.clock = clock;
  // Delay tests of https addresses check the server against the engine's trust pool.
  env->proxy_env.proxy.trust = root.trust;
  env->tunnel = root.tunnel;
  env->clock = clock;
  env->proxy_names = root.proxy_names;
  env->paths = root.paths;

  config::GeneralOwners owners;
  owners.tunnel = root.tunnel.get();
  owners.dial = &*root.dial_settings;
  owners.geo = root.geo_settings.get();
  owners.flush_interfaces = [interfaces = root.interfaces] { interfaces->Flush(); };
  owners.http = root.http_settings.get();
  owners.delay = delay_settings.get();
  owners.inbound = root.inbound_settings.get();
  // The resolvers keep the switch inverted, as "IPv6 disabled".
  owners.set_ipv6 = [front = root.dns](bool on) { front->SetDisableIPv6(!on); };
  owners.ipv6 = [front = root.dns] { return !front->DisableIPv6(); };
  // The downloads' entity-tag switch: written by every apply, read at each download.
  owners.set_etag = [etag_support](bool on) { etag_support->store(on); };
  owners.etag = read_etag;
  owners.read_inbound = [applied, listeners = root.listeners, store = root.default_auth_store,
                         settings = root.inbound_settings](config::Inbound& in) {
    // "tun": the last TUN settings, switched on only while a TUN adapter runs (updateConfig
    // patches it). GET /configs reports the running TUN listener's record, or the listeners'
    // last TUN settings when none runs.
    const auto running_tun = listeners->GetTunConf();
    if (auto cfg = applied->Current()) in.tun = cfg->general.inbound.tun;
    in.tun.raw.enable = running_tun.enable;
    in.tun_record = orvane::listener::config::MarshalJSON(running_tun);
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
  owners.read_geo_update = [applied](config::General& g) {
    if (auto cfg = applied->Current()) {
      g.geo_auto_update = cfg->general.geo_auto_update;
      g.geo_update_interval = cfg->general.geo_update_interval;
    }
  };
  env->live = std::make_shared<config::EngineGeneral>(std::move(owners));

  config::GroupDeps deps;
  deps.paths = root.paths;
  deps.groups.group.outbound = outbound;
  deps.groups.group.clock = clock;
  deps.groups.group.load_balance_seed = root.load_balance_seed;
  deps.groups.group.default_test_url = [applied] { return applied->TestURL(); };
  deps.groups.provider.clock = clock;
  deps.groups.provider.executor = workers->Next();
  deps.providers.content.parse = env->proxy_env;
  deps.providers.content.tunnel = root.tunnel;
  deps.providers.content.shadowsocks = ciphers.get();
  deps.providers.provider = deps.groups.provider;
  deps.providers.fetcher.clock = clock;
  deps.providers.fetcher.executor = workers->Next();
  deps.providers.http_get = orvane::component::resource::ClientHttpGet(root.http);
  deps.providers.cache = cache;
  deps.providers.etag_support = read_etag;
  // A proxy provider's first load closes the connections that run through proxies of its name
  // (those of the provider it replaces).
  deps.providers.close_connections = [stats = root.stats](const std::string& name) {
    std::vector<orvane::tunnel::statistic::TrackerPtr> through;
    stats->Range([&](const orvane::tunnel::statistic::TrackerPtr& t) {
      const auto& chain = t->Info()->provider_chain;
      if (std::find(chain.begin(), chain.end(), name) != chain.end()) through.push_back(t);
      return true;
    });
    for (const auto& t : through) (void)t->Close();
  };
  config::UseGroupsAndProviders(*env, std::move(deps));

  env->rule_ctx.geo = root.geo;
  // RULE-SET rules find their provider in the tunnel's map, which is replaced together with the
  // rules.
  auto rule_sets = std::make_shared<orvane::rules::provider::RuleSetProviders>();
  rule_sets->SetRuleSetLookup(orvane::rules::provider::CurrentMapLookup(
      [tunnel = std::weak_ptr<orvane::tunnel::Tunnel>(
           root.tunnel)]() -> std::shared_ptr<const orvane::rules::provider::RuleProviderMap> {
        auto t = tunnel.lock();
        return t ? t->RuleProvidersSnapshot() : nullptr;
      }));
  env->rule_ctx.rule_sets = rule_sets;
  // A rule provider's own rules are parsed with the engine's geo data and RULE-SET lookup.
  env->rule_provider = [clock, workers, http = root.http, cache, read_etag, paths = root.paths,
                        rule_ctx = env->rule_ctx,
                        tunnel = std::weak_ptr<orvane::tunnel::Tunnel>(root.tunnel)](
                           const std::string& name, const json::value& options) {
    orvane::rules::provider::ProviderDeps d;
    d.fetcher.clock = clock;
    d.fetcher.executor = workers->Next();
    d.http_get = orvane::component::resource::ClientHttpGet(http);
    d.cache = cache;
    d.etag_support = read_etag;
    d.make_bundle = orvane::rules::provider::BundleFileReader(paths);
    d.on_rule_update = [tunnel](const orvane::constant::provider::RuleProviderPtr& p) {
      if (auto t = tunnel.lock()) t->RuleUpdateCallback().Emit(p);
    };
    return orvane::rules::provider::ParseRuleProvider(
        name, options, orvane::rules::ParseRuleFunction(rule_ctx), *paths, std::move(d));
  };
  env->listener = [types = root.listeners->TypesPtr()](const json::object& entry)
      -> Result<std::pair<std::string, config::InboundListenerPtr>> {
    auto l = types->Parse(entry);
    if (!l) return orvane::Fail(l.error());
    std::string name = (*l)->Name();
    return std::make_pair(std::move(name), config::InboundListenerPtr(*l));
  };
  env->fake_ip_pool = [](const orvane::netip::Prefix& range, int size,
                         bool) -> Result<config::FakeIPPoolPtr> {
    // A range that cannot make a pool fails the parse with the pool's own error, so a profile
    // the DNS apply would refuse never gets that far.
    auto pool = orvane::component::fakeip::Pool::New({range, static_cast<size_t>(size), nullptr});
    if (!pool) return orvane::Fail(pool.error());
    return config::FakeIPPoolPtr(std::make_shared<FakeIPRange>(FakeIPRange{range}));
  };
  std::shared_ptr<const config::ParseEnv> parse_env = env;

  // store-fake-ip: the pools keep their mapping in the engine's cache file.
  root.dns_subsystem->SetPersistentStores([cache_file](std::string_view bucket) {
    return orvane::component::profile::cachefile::NewFakeIpPersistentStore(cache_file->Get(),
                                                                           bucket);
  });

  namespace updater = orvane::component::updater;
  auto geo_updater = std::make_shared<updater::GeoUpdater>(updater::GeoUpdater::Deps{
      .fetch = updater::HttpFetch(root.http, workers->Next()),
      .path = root.paths,
      .cache = cache,
      .clock = clock,
      .executor = root.runtime->Control().GetExecutor(),
      .blocking = &root.runtime->Blocking(),
      .routing = updater::GeoRouting::Engine(root.geo),
  });

  auto applier = std::make_unique<executor::Executor>(executor::Deps{
      .tunnel = root.tunnel.get(),
      .dns = root.dns_subsystem,
      .resolver = root.dns,
      .auth = root.default_auth_store,
      .live = env->live,
      .provider_executor = [workers] { return workers->Next(); },
      .clock = clock,
      .ntp_dialer = root.dialer,
      .ntp_executor = [workers] { return workers->Next(); },
      .dialer_tracker = dialer_tracker,
      .cache = cache,
      .trust = root.trust,
      .time = root.time,
      .quic = root.quic,
      .http = root.http_settings,
      .ui_fetch = updater::HttpFetch(root.http, workers->Next()),
      .home_dir = [paths = root.paths] { return paths->HomeDir(); },
  });

  // The controller's callbacks reach the applier, which the engine owns with it and which
  // outlives it (the controller goes first), and the geo updater, which goes at the engine's
  // Close (from then on it is "not available").
  auto* exec = applier.get();
  std::weak_ptr<updater::GeoUpdater> geo = geo_updater;
  parts.controller = std::make_unique<orvane::hub::route::Controller>(orvane::hub::route::Deps{
      .runtime = root.runtime,
      .clock = clock,
      .paths = root.paths,
      .inbound_settings = root.inbound_settings,
      .tunnel = root.tunnel,
      .stats = root.stats,
      .dns = root.dns,
      .dial_settings = root.dial_settings,
      .cache = cache,
      .general = [live = env->live] { return live->Get(); },
      .current = [applied]() -> std::shared_ptr<const config::Config> {
        return applied->Current();
      },
      .parse = [parse_env](const std::string& text) -> Result<std::shared_ptr<config::Config>> {
        auto c = config::Parse(text, *parse_env);
        if (!c) return orvane::Fail(c.error());
        return std::make_shared<config::Config>(std::move(*c));
      },
      .parse_path = [parse_env](const std::string& path)
          -> Result<std::shared_ptr<config::Config>> {
        auto c = executor::ParseWithPath(path, *parse_env);
        if (!c) return orvane::Fail(c.error());
        return std::make_shared<config::Config>(std::move(*c));
      },
      // A whole configuration from the controller (PUT /configs): the apply without the
      // controller step.
      .apply =
          [applied, exec, geo, apply_inbound = root.apply_inbound](
              std::shared_ptr<config::Config> next) {
            applied->Set(next);
            exec->ApplyConfig(*next, true);
            UpdateListeners(*applied, apply_inbound);
            ReconcileGeoUpdater(geo.lock().get(), next->general);
          },
      .patch_general =
          [applied, apply_inbound = root.apply_inbound](
              const std::function<void(config::General&)>& edit) {
            auto cur = applied->Current();
            if (!cur) return;
            auto next = std::make_shared<config::Config>(*cur);
            edit(next->general);
            applied->Set(next);
            UpdateListeners(*applied, apply_inbound);
          },
      .update_geo = [geo]() -> Status {
        auto updater = geo.lock();
        if (!updater) return orvane::Fail("geo updater is not available");
        return updater->UpdateGeoDatabases();
      },
      .ui_updater = [exec] { return exec->UiUpdater(); },
  });

  parts.ciphers = std::move(ciphers);
  parts.etag_support = std::move(etag_support);
  parts.delay_settings = std::move(delay_settings);
  parts.env = std::move(parse_env);
  parts.executor = std::move(applier);
  parts.cache = std::move(cache_file);
  parts.geo_updater = std::move(geo_updater);
  parts.applied = std::move(applied);
  return parts;
}

}  // namespace velora::core
