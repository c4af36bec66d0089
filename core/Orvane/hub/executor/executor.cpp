#include "hub/executor/executor.h"

#include <malloc.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "adapter/outboundgroup/groupbase.h"
#include "common/errors/require.h"
#include "component/auth/auth.h"
#include "component/ca/ca.h"
#include "component/proxydialer/proxydialer.h"
#include "component/sniffer/dispatcher.h"
#include "listener/inner/inner.h"
#include "log/log.h"
#include "ntp/service/service.h"

namespace orvane::hub::executor {

namespace {

boost::asio::awaitable<void> LoadOne(std::shared_ptr<constant::provider::Provider> p,
                                     Executor::LoadedHook hook) {
  std::string name = p->Name();
  if (p->VehicleType() == constant::provider::VehicleType::kCompatible) {
    log::Infoln("Start initial compatible provider %s", name);
  } else {
    log::Infoln("Start initial provider %s", name);
  }
  auto s = co_await p->Initial();
  if (s) {
    if (hook) hook(name);
    co_return;
  }
  if (p->Type() == constant::provider::ProviderType::kProxy) {
    log::Warnln("initial proxy provider %s error: %v", name, s.error());
  } else {
    log::Warnln("initial rule provider %s error: %v", name, s.error());
  }
}

}  // namespace

void Executor::SetProviderLoadedHook(LoadedHook hook) {
  std::lock_guard lk(hook_mu_);
  hook_ = std::move(hook);
}

Executor::Executor(Deps deps) : d_(std::move(deps)) {
  d_.clock = clock::Require(std::move(d_.clock), "executor");
  RequireParts("executor", {
      {d_.tunnel != nullptr, "tunnel"},
      {d_.dns != nullptr, "dns subsystem"},
      {d_.resolver != nullptr, "resolver front"},
      {d_.auth != nullptr, "auth store"},
      {d_.live != nullptr, "live general settings"},
      {static_cast<bool>(d_.provider_executor), "provider executor"},
      {d_.ntp_dialer != nullptr, "time service dialer"},
      {static_cast<bool>(d_.ntp_executor), "time service executor"},
      {d_.dialer_tracker != nullptr, "dialer tracker"},
      {static_cast<bool>(d_.cache), "cache file"},
      {d_.trust != nullptr, "trust pool"},
      {d_.time != nullptr, "time service"},
      {d_.quic != nullptr, "quic switches"},
      {d_.http != nullptr, "http settings"},
      {static_cast<bool>(d_.ui_fetch), "dashboard fetch"},
      {static_cast<bool>(d_.home_dir), "home directory"},
  });
}

Executor::LoadedHook Executor::Hook() const {
  std::lock_guard lk(hook_mu_);
  return hook_;
}

namespace {

// The trust pool starts again from its sources, so certificates a previous configuration added
// do not outlive it; a refused certificate does not keep the others out. The pool's contents are
// replaced in one step, and the outbounds this configuration built while it was parsed hold the
// same pool, so they check against these certificates from this apply on.
void UpdateCertificates(component::ca::TrustStore& trust, const config::RawTLS& tls) {
  static const std::vector<std::string> kNone;
  trust.Set(tls.custom_trust_cert ? *tls.custom_trust_cert : kNone,
             [](const std::string& text, const Error& e) {
               log::Warnln("%s\nadd error: %s", text, e);
             });
}

}  // namespace

void Executor::UpdateUsers(const std::vector<config::AuthUser>& users) {
  if (users.empty()) {
    d_.auth->SetAuthenticator(nullptr);
    return;
  }
  std::vector<component::auth::AuthUser> list;
  list.reserve(users.size());
  for (const auto& u : users) list.push_back({u.user, u.pass});
  d_.auth->SetAuthenticator(component::auth::NewAuthenticator(list));
  log::Infoln("Authentication of local server updated");
}

dns::server::Settings DnsSettings(const config::Config& cfg) {
  const auto& d = cfg.dns;
  dns::server::Settings s;
  auto hosts = std::make_shared<dns::HostsTable>();
  if (cfg.hosts) {
    cfg.hosts->Foreach([&](const std::string& domain, const config::HostValue& v) {
      (void)hosts->Insert(domain, dns::HostValue{v.is_domain, v.ips, v.domain});
      return true;
    });
  }
  s.hosts = std::move(hosts);
  s.general_ipv6 = cfg.general.ipv6;
  s.ip4p_convert = cfg.experimental.ip4p_enable;
  s.enable = d.enable;
  s.listen = d.listen;
  s.resolver.NameServer = d.name_server;
  s.resolver.Fallback = d.fallback;
  s.resolver.DefaultNameserver = d.default_nameserver;
  s.resolver.ProxyServerNameserver = d.proxy_server_nameserver;
  s.resolver.DirectNameServer = d.direct_nameserver;
  s.resolver.DirectFollowPolicy = d.direct_follow_policy;
  s.resolver.IPv6 = cfg.general.ipv6 && d.ipv6;
  s.resolver.IPv6Timeout = d.ipv6_timeout;
  s.resolver.FallbackIPFilter = d.fallback_ip_filter;
  s.resolver.FallbackDomainFilter = d.fallback_domain_filter;
  s.resolver.FallbackLazyQuery = d.fallback_lazy_query;
  s.resolver.NameServerPolicy = d.name_server_policy;
  s.resolver.ProxyServerPolicy = d.proxy_server_policy;
  s.resolver.CacheAlgorithm = d.cache_algorithm;
  s.resolver.CacheMaxSize = d.cache_max_size;
  s.ipv6 = d.ipv6;
  s.enhanced_mode = d.enhanced_mode;
  if (d.fake_ip_range) s.fake_ip_range = *d.fake_ip_range;
  s.fake_ip_range6 = d.fake_ip_range6;
  s.store_fake_ip = cfg.profile.store_fake_ip;
  if (d.fake_ip_skipper) {
    s.fake_ip_filter.Rules = d.fake_ip_skipper->rules;
    s.fake_ip_filter.Host = d.fake_ip_skipper->host;
    s.fake_ip_filter.mode =
        static_cast<component::fakeip::Skipper::Mode>(static_cast<int>(d.fake_ip_skipper->mode));
  }
  s.fake_ip_ttl = d.fake_ip_ttl;
  s.use_hosts = d.use_hosts;
  s.use_system_hosts = d.use_system_hosts;
  return s;
}

void Executor::UpdateSniffer(const config::SnifferSettings& s) {
  namespace sniffer = component::sniffer;
  sniffer::Config c;
  c.Enable = s.enable;
  for (const auto& [type, sc] : s.sniffers) {
    c.Sniffers[static_cast<sniffer::Type>(static_cast<int>(type))] =
        sniffer::SnifferConfig{sc.override_dest, sc.ports};
  }
  c.ForceDomain = s.force_domain;
  c.SkipDomain = s.skip_domain;
  c.SkipSrcAddress = s.skip_src_address;
  c.SkipDstAddress = s.skip_dst_address;
  c.ForceDnsMapping = s.force_dns_mapping;
  c.ParsePureIp = s.parse_pure_ip;
  const auto& clock = d_.clock;
  auto dispatcher = sniffer::NewDispatcher(c, clock);
  // A refused build leaves the empty, disabled dispatcher.
  if (!dispatcher) {
    log::Warnln("initial sniffer failed, err:%v", dispatcher.error());
    dispatcher = sniffer::NewDispatcher(sniffer::Config{}, clock);
  }
  d_.tunnel->UpdateSniffer(*dispatcher);
  if (s.enable) {
    log::Infoln("Sniffer is loaded and working");
  } else {
    log::Infoln("Sniffer is closed");
  }
}

void Executor::UpdateNTP(const config::RawNTP& n) {
  // An empty address stops the running service.
  std::string address = n.enable && !n.server.empty() ? ntp::ServerAddress(n.server, n.port) : "";
  net::DialerPtr dialer = d_.ntp_dialer;
  if (!n.dialer_proxy.empty()) {
    dialer = std::make_shared<component::proxydialer::ByNameProxyDialer>(
        n.dialer_proxy, d_.tunnel->shared_from_this(), d_.dialer_tracker);
  }
  if (auto s = d_.time->ReCreate(address, n.interval, dialer, n.write_to_system,
                                 d_.ntp_executor());
      !s) {
    log::Errorln("apply NTP failed: %v", s.error());
  }
}

void Executor::StopTimeService() {
  (void)d_.time->ReCreate("", 0, d_.ntp_dialer, false, d_.ntp_executor());
}

void Executor::UpdateProfile(const config::Config& cfg) {
  auto file = d_.cache();
  if (!file) return;
  file->SetStoreSelected(cfg.profile.store_selected);
  if (!cfg.profile.store_selected) return;
  // Nothing when the switch is off or the cache could not be opened.
  auto selected = file->SelectedMap();
  if (!selected) return;
  for (const auto& [name, proxy] : cfg.proxies) {
    if (!proxy) continue;
    auto it = selected->find(name);
    if (it == selected->end()) continue;
    auto adapter = proxy->Adapter();
    // The stored member is set as it was kept: a member the group lost is the group's to handle.
    if (auto* s = dynamic_cast<adapter::outboundgroup::SelectAble*>(adapter.get())) {
      s->ForceSet(it->second);
    }
  }
}

void Executor::UpdateExperimental(const config::Experimental& e) {
  // Our QUIC endpoint neither batches segments nor marks packets yet; the switches are still kept
  // for the engine's QUIC sockets to read.
  if (e.quic_disable_gso) d_.quic->disable_gso = true;
  if (e.quic_disable_ecn) d_.quic->disable_ecn = true;
  d_.resolver->SetIP4PConvert(e.ip4p_enable);
}

void Executor::InitInnerTcp() {
  d_.http->SetInnerDialer(listener::inner::New(d_.tunnel->shared_from_this(), d_.clock));
}

void Executor::UpdateUpdater(const config::Config& cfg) {
  const auto& c = cfg.controller;
  auto ui = std::make_shared<component::updater::UIUpdater>(
      component::updater::UIUpdater::Deps{
          .fetch = d_.ui_fetch,
          .home_dir = d_.home_dir(),
          .lock = ui_lock_,
      },
      c.external_ui, c.external_ui_url, c.external_ui_name);
  {
    std::lock_guard lk(ui_mu_);
    ui_ = ui;
  }
  // Waits for a download when the dashboard folder is missing or empty.
  ui->AutoDownloadUI();
}

std::shared_ptr<component::updater::UIUpdater> Executor::UiUpdater() const {
  std::lock_guard lk(ui_mu_);
  return ui_;
}

void Executor::UpdateDNS(const config::Config& cfg) {
  // A refused DNS section leaves the installed one; the other areas are applied all the same.
  if (auto s = d_.dns->Apply(DnsSettings(cfg)); !s) log::Errorln("apply DNS failed: %v", s.error());
}

template <class Map>
void Executor::LoadProviders(const Map& providers) {
  auto hook = Hook();
  for (const auto& [name, p] : providers) {
    if (!p) continue;
    std::shared_ptr<constant::provider::Provider> base = p;
    runtime::Spawn(d_.provider_executor(), LoadOne(std::move(base), hook), "provider load");
  }
}

void Executor::ApplyConfig(const config::Config& cfg, bool /*force*/) {
  std::lock_guard lk(apply_mu_);
  log::SetLevel(cfg.general.log_level);
  d_.tunnel->OnSuspend();
  UpdateCertificates(*d_.trust, cfg.tls);
  UpdateExperimental(cfg.experimental);
  UpdateUsers(cfg.users);
  d_.tunnel->UpdateProxies(cfg.proxies, cfg.providers);
  tunnel::SubRules subs;
  if (cfg.sub_rules) {
    for (const auto& [name, rules] : *cfg.sub_rules) subs.emplace(name, rules);
  }
  d_.tunnel->UpdateRules(cfg.rules, std::move(subs), cfg.rule_providers);
  UpdateSniffer(cfg.sniffer);
  d_.live->Update(cfg.general, true);
  UpdateDNS(cfg);
  UpdateNTP(cfg.ntp);
  d_.tunnel->OnInnerLoading();
  InitInnerTcp();
  LoadProviders(cfg.providers);
  UpdateProfile(cfg);
  LoadProviders(cfg.rule_providers);
  // Return the previous configuration's freed memory to the system now rather than on demand.
  malloc_trim(0);
  d_.tunnel->OnRunning();
  UpdateUpdater(cfg);
  // Upstream connections pooled under the previous configuration may run over routes or
  // proxies that are gone; closing idle connections does not block, so it is done in place.
  d_.resolver->ResetConnection();
}

void Executor::Shutdown() {
  d_.dns->StoreFakePoolState();
  log::Warnln("Orvane shutting down");
}

Result<config::Config> ParseWithPath(const std::string& path, const config::ParseEnv& env) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) {
    return Fail(Error::FromCode(std::make_error_code(std::errc::no_such_file_or_directory),
                                "stat " + path + ": no such file or directory"));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Fail(Error::FromCode(std::error_code(errno, std::generic_category()),
                                "open " + path + ": " + std::strerror(errno)));
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  std::string bytes = buf.str();
  if (bytes.empty()) return Fail(Errorf("configuration file %s is empty", path));
  return config::Parse(bytes, env);
}

}  // namespace orvane::hub::executor
