#include "core/root/orvane_engine.h"

#include <malloc.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <string>

#include "adapter/outboundgroup/groupbase.h"
#include "adapter/provider/proxyset.h"
#include "common/bufpool/bufpool.h"
#include "common/context/context.h"
#include "component/memory/release.h"
#include "component/resource/vehicle.h"
#include "component/tls/client/fingerprint.h"
#include "component/updater/fetch.h"
#include "config/groups.h"
#include "config/live_general.h"
#include "constant/adapter_type.h"
#include "constant/path/path.h"
#include "log/log.h"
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

}  // namespace

// Refuses parts that were not built: BuildEngineParts makes every one.
OrvaneEngine::OrvaneEngine(EngineParts parts)
    : EmptyEngine(Checked(parts).root.runtime->Blocking()), parts_(std::move(parts)) {}

void OrvaneEngine::ApplyRoute(const config::Config& cfg) {
  if (!cfg.controller.external_ui.empty()) {
    parts_.controller->SetUIPath(parts_.root.paths->Resolve(cfg.controller.external_ui));
  }
  parts_.controller->ReCreateServer(orvane::hub::route::RouteConfig(cfg));
}

void OrvaneEngine::Close() {
  if (parts_.controller) parts_.controller->Close();
  if (parts_.executor) parts_.executor->StopTimeService();
  if (parts_.geo_updater) parts_.geo_updater->StopGeoUpdater();
  parts_.geo_updater.reset();
}

void OrvaneEngine::SetHooks(EngineHooks hooks) {
  if (hooks.geo_update) parts_.geo_updater->SetGeoUpdateHook(std::move(hooks.geo_update));
  parts_.delay_settings->SetDelayTestHook(std::move(hooks.delay));
  parts_.executor->SetProviderLoadedHook(std::move(hooks.loaded));
}

std::shared_ptr<const config::Config> OrvaneEngine::Current() const {
  return parts_.applied->Current();
}

Task<Status> OrvaneEngine::SetHomeDir(std::string dir) {
  parts_.root.paths->SetHomeDir(dir);
  co_return co_await EmptyEngine::SetHomeDir(std::move(dir));
}

Task<Status> OrvaneEngine::ValidateConfig(std::string path) {
  // The raw decode first: a file that cannot be read or decoded answers as it always did.
  if (auto raw = co_await EmptyEngine::ValidateConfig(path); !raw) co_return raw;
  auto check = [this, &path]() -> Status {
    config::ParseEnv env = *parts_.env;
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
    parts_.applied->SetTestURL(params.test_url);
  }
  std::string path =
      (std::filesystem::path(parts_.root.paths->HomeDir()) / "config.yaml").string();
  Status load_error;
  auto cfg = executor::ParseWithPath(path, *parts_.env);
  if (!cfg) {
    load_error = orvane::Fail(cfg.error());
    orvane::log::Errorln(
        "config apply failed, falling back to the built-in default - no proxies will be "
        "available: %v",
        cfg.error());
    auto raw = config::DefaultRawConfig(parts_.env->live ? parts_.env->live->Get().geodata_mode : false);
    cfg = config::ParseRawConfig(raw, *parts_.env);
    if (!cfg) return load_error;
  }
  auto next = std::make_shared<config::Config>(std::move(*cfg));
  parts_.applied->Set(next);
  ApplyRoute(*next);
  parts_.executor->ApplyConfig(*next, true);
  PatchSelectGroup(params.selected_map);
  auto listened = UpdateListeners(*parts_.applied, parts_.root.apply_inbound);
  ReconcileGeoUpdater(parts_.geo_updater.get(), next->general);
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
  auto all = parts_.root.tunnel->AllProxies();
  for (const auto& [group, member] : selected) {
    auto it = all->find(group);
    if (it == all->end() || !it->second) continue;
    auto adapter = it->second->Adapter();
    if (auto* s = dynamic_cast<orvane::adapter::outboundgroup::SelectAble*>(adapter.get())) {
      s->ForceSet(member);
    }
  }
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
      parts_.controller->ReCreateServer(orvane::hub::route::RouteConfig(*next));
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
      parts_.root.dial_settings->SetTcpConcurrent(*params.tcp_concurrent);
    }
    if (params.unified_delay) {
      g.unified_delay = *params.unified_delay;
      parts_.delay_settings->SetUnifiedDelay(*params.unified_delay);
    }
    if (mode) {
      g.mode = *mode;
      parts_.root.tunnel->SetMode(*mode);
    }
    if (level) {
      g.log_level = *level;
      orvane::log::SetLevel(*level);
    }
    if (params.ipv6) {
      g.ipv6 = *params.ipv6;
      parts_.root.dns->SetDisableIPv6(!*params.ipv6);
    }
    if (find_mode) {
      g.find_process_mode = *find_mode;
      parts_.root.tunnel->SetFindProcessMode(static_cast<orvane::tunnel::FindProcessMode>(*find_mode));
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
    if (geo_changed) ReconcileGeoUpdater(parts_.geo_updater.get(), g);
    if (params.authentication) {
      g.inbound.authentication = *params.authentication;
      next->users = config::ParseAuthentication(*params.authentication);
      std::vector<orvane::component::auth::AuthUser> users;
      for (const auto& u : next->users) users.push_back({u.user, u.pass});
      parts_.root.default_auth_store->SetAuthenticator(
          users.empty() ? nullptr : orvane::component::auth::NewAuthenticator(users));
      if (!users.empty()) {
        // Every client must authenticate from now on, loopback ones included.
        g.inbound.skip_auth_prefixes.clear();
        parts_.root.inbound_settings->SetSkipAuthPrefixes({});
      }
    }
    parts_.applied->Set(next);
  }
  // The update is made, and what did open runs; a listener or a TUN adapter it could not open
  // is the answer ("listeners not started: ..."), and the next update or apply tries it again.
  auto listened = UpdateListeners(*parts_.applied, parts_.root.apply_inbound);
  std::string tun = parts_.root.listeners ? parts_.root.listeners->TunStartError() : std::string();
  if (listened && tun.empty()) co_return orvane::Ok();
  std::string text = listened ? "listeners not started: " + tun : listened.error().Text();
  if (!listened && !tun.empty()) text += "; " + tun;
  co_return orvane::Fail(orvane::Error::New(text));
}

Task<Status> OrvaneEngine::StartListeners() {
  if (!parts_.root.listener_control.start) co_return orvane::Ok();
  co_return co_await blocking_.Run(parts_.root.listener_control.start);
}

Task<Status> OrvaneEngine::StopListeners() {
  if (parts_.root.listener_control.stop) co_await blocking_.Run(parts_.root.listener_control.stop);
  co_return orvane::Ok();
}

Task<Status> OrvaneEngine::Shutdown() {
  if (parts_.root.listener_control.stop) co_await blocking_.Run(parts_.root.listener_control.stop);
  if (parts_.geo_updater) parts_.geo_updater->StopGeoUpdater();
  parts_.executor->Shutdown();
  parts_.applied->Set(nullptr);
  co_return orvane::Ok();
}

Task<Status> OrvaneEngine::ForceGC() {
  orvane::log::Infoln("[APP] request force GC");
  parts_.root.tunnel->InvalidateAllProxies();
  // The same pass as after a burst: every worker's cached blocks back to the pool, the pool's
  // spare blocks freed, then the heap's free pages given back (on the blocking pool). Trimming the
  // pool from here alone would miss the blocks the workers' caches hold.
  co_await orvane::component::memory::ReleaseFrom(parts_.root.runtime->Workers(),
                                                   parts_.root.runtime->Blocking());
  co_return orvane::Ok();
}

Task<Result<json::value>> OrvaneEngine::Proxies() {
  auto all = parts_.root.tunnel->AllProxies();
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
  if (auto list = parts_.root.proxy_names->Get()) {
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
  auto all = parts_.root.tunnel->AllProxies();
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
  parts_.root.dns->ResetConnection();
  co_return orvane::Ok();
}

Task<Result<int64_t>> OrvaneEngine::TestDelay(std::string proxy, std::string url,
                                              std::chrono::milliseconds timeout) {
  auto all = parts_.root.tunnel->AllProxies();
  auto it = all->find(proxy);
  if (it == all->end() || !it->second) co_return orvane::Fail(ErrProxyNotFound());
  auto p = it->second;
  auto root_ctx = orvane::context::WithClock(orvane::context::Background(), parts_.root.clock);
  auto [ctx, cancel] = orvane::context::WithTimeout(root_ctx, timeout);
  auto ms = co_await p->URLTest(ctx, std::move(url), {});
  cancel();
  if (!ms) co_return orvane::Fail(ms.error());
  co_return static_cast<int64_t>(*ms);
}

Task<bool> OrvaneEngine::HasProxy(std::string name) {
  auto all = parts_.root.tunnel->AllProxies();
  auto it = all->find(name);
  co_return it != all->end() && it->second;
}

Task<Result<json::value>> OrvaneEngine::Traffic(bool proxied_only, bool total) {
  auto& st = *parts_.root.stats;
  co_return TrafficJson(total ? st.TotalTraffic(proxied_only) : st.NowTraffic(proxied_only));
}

Task<Status> OrvaneEngine::ResetTraffic() {
  parts_.root.stats->ResetStatistic();
  co_return orvane::Ok();
}

Task<Result<json::value>> OrvaneEngine::Connections() {
  auto* stats = parts_.root.stats;
  auto snap = [stats] { return stats->Snapshot().MarshalJSON(); };
  std::string text = co_await blocking_.Run(snap);
  co_return json::parse(text);
}

Task<Status> OrvaneEngine::CloseConnections() {
  std::vector<orvane::tunnel::statistic::TrackerPtr> open;
  parts_.root.stats->Range([&](const orvane::tunnel::statistic::TrackerPtr& t) {
    open.push_back(t);
    return true;
  });
  for (const auto& t : open) (void)t->Close();
  co_return orvane::Ok();
}

Task<Result<bool>> OrvaneEngine::CloseConnection(std::string id) {
  auto t = parts_.root.stats->Get(id);
  if (!t) co_return false;
  (void)t->Close();
  co_return true;
}

Task<Result<uint64_t>> OrvaneEngine::Memory() {
  auto* stats = parts_.root.stats;
  auto read = [stats] { return stats->Memory(); };
  co_return co_await blocking_.Run(read);
}

Task<Result<json::value>> OrvaneEngine::ExternalProviders() {
  json::array list;
  for (const auto& [name, p] : ExternalProviderMap(*parts_.root.tunnel)) {
    if (auto d = DescribeProvider(p)) list.push_back(std::move(*d));
  }
  co_return json::value(std::move(list));
}

Task<Result<json::value>> OrvaneEngine::ExternalProvider(std::string name) {
  auto all = ExternalProviderMap(*parts_.root.tunnel);
  auto it = all.find(name);
  if (it == all.end()) co_return json::value(nullptr);
  auto d = DescribeProvider(it->second);
  if (!d) co_return json::value(nullptr);
  co_return std::move(*d);
}

Task<bool> OrvaneEngine::HasExternalProvider(std::string name) {
  co_return ExternalProviderMap(*parts_.root.tunnel).count(name) > 0;
}

Task<Status> OrvaneEngine::UpdateProvider(std::string name) {
  auto all = ExternalProviderMap(*parts_.root.tunnel);
  auto it = all.find(name);
  if (it == all.end()) co_return orvane::Fail(ErrProviderNotFound());
  auto p = it->second;
  auto s = co_await p->Update();
  if (!s) co_return orvane::Fail(ClassifyUpdateError(s.error()));
  co_return orvane::Ok();
}

Task<Status> OrvaneEngine::SideLoadProvider(std::string name, std::string data) {
  auto all = ExternalProviderMap(*parts_.root.tunnel);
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
  if (!k || !parts_.geo_updater) co_return co_await EmptyEngine::UpdateGeoData(std::move(kind));
  auto* updater = parts_.geo_updater.get();
  auto run = [updater, k] { return updater->UpdateKind(*k); };
  co_return co_await blocking_.Run(run);
}

LogLevel OrvaneEngine::CurrentLogLevel() { return static_cast<LogLevel>(orvane::log::Level()); }

std::unique_ptr<LogSubscription> OrvaneEngine::SubscribeLog() {
  return std::make_unique<EngineLogSubscription>(orvane::log::Subscribe());
}

void LogEngineError(std::string_view text) { orvane::log::Errorln("%s", text); }

}  // namespace velora::core
