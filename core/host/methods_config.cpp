// Configuration methods: initialisation, validating, reading and applying configurations.
#include "common/netip/netip.h"
#include "common/strings/strings.h"
#include "core/host/host.h"

namespace velora::core {

namespace {

using S = orvane::Status;

S NeedWord(std::optional<std::string>& field, std::initializer_list<const char*> words,
           const char* what) {
  if (!field) return {};
  const std::string lower = orvane::strings::ToLower(*field);
  for (const char* w : words) {
    if (lower == w) {
      field = lower;
      return {};
    }
  }
  return orvane::Fail(orvane::Errorf("invalid %s: %s", what, *field));
}

template <class T>
S ReadOpt(const ArgReader& r, std::string_view key, std::optional<T>& out) {
  if (const json::value* v = r.Find(key); !v || v->is_null()) return {};
  T val{};
  if (auto s = r.Read(key, val); !s) return s;
  out = std::move(val);
  return {};
}

S DecodeUpdate(const json::value& v, UpdateParams& p) {
  ArgReader r(v);
  if (auto s = r.Object(); !s) return s;
  if (const json::value* tun = r.Find("tun"); tun && !tun->is_null()) {
    ArgReader t(*tun);
    if (auto s = t.Object(); !s) return s;
    TunParams tp;
    S s = t.Read("enable", tp.enable);
    if (s) s = ReadOpt(t, "device", tp.device);
    if (s) s = ReadOpt(t, "stack", tp.stack);
    if (s) s = ReadOpt(t, "dns-hijack", tp.dns_hijack);
    if (s) s = ReadOpt(t, "auto-route", tp.auto_route);
    if (s) s = ReadOpt(t, "route-address", tp.route_address);
    if (s) s = NeedWord(tp.stack, {"gvisor", "system", "mixed"}, "tun stack");
    // Routed prefixes are CIDR texts; one that is not fails the call like a wrong type does.
    for (size_t i = 0; s && tp.route_address && i < tp.route_address->size(); ++i) {
      if (auto p = orvane::netip::ParsePrefix((*tp.route_address)[i]); !p)
        s = orvane::Fail(p.error());
    }
    if (!s) return s;
    p.tun = std::move(tp);
  }
  S s = ReadOpt(r, "allow-lan", p.allow_lan);
  if (s) s = ReadOpt(r, "mixed-port", p.mixed_port);
  if (s) s = ReadOpt(r, "find-process-mode", p.find_process_mode);
  if (s) s = ReadOpt(r, "mode", p.mode);
  if (s) s = ReadOpt(r, "log-level", p.log_level);
  if (s) s = ReadOpt(r, "ipv6", p.ipv6);
  if (s) s = ReadOpt(r, "tcp-concurrent", p.tcp_concurrent);
  if (s) s = ReadOpt(r, "external-controller", p.external_controller);
  if (s) s = ReadOpt(r, "unified-delay", p.unified_delay);
  if (s) s = ReadOpt(r, "authentication", p.authentication);
  if (s) s = ReadOpt(r, "geo-auto-update", p.geo_auto_update);
  if (s) s = ReadOpt(r, "geo-update-interval", p.geo_update_interval);
  if (s) s = NeedWord(p.find_process_mode, {"always", "strict", "off"}, "find-process-mode");
  if (s) s = NeedWord(p.mode, {"global", "rule", "direct"}, "mode");
  if (s) s = NeedWord(p.log_level, {"debug", "info", "warning", "error", "silent"}, "log-level");
  return s;
}

S DecodeInit(const json::value& v, InitParams& out) {
  ArgReader a(v);
  S s = a.Object();
  if (s) s = a.Read("home-dir", out.home_dir);
  if (s) s = a.Read("version", out.version);
  return s;
}

S DecodeSetup(const json::value& v, SetupParams& out) {
  ArgReader a(v);
  S s = a.Object();
  if (s) s = a.Read("selected-map", out.selected_map);
  if (s) s = a.Read("test-url", out.test_url);
  return s;
}

}  // namespace

void RegisterConfigMethods(HostState& st, MethodTable& t) {
  t["initBrannoc"] = {[&st](const MethodCall& c, const Response& r) -> Task<void> {
    auto p = DecodeArguments<InitParams>(c, r, DecodeInit);
    if (!p) co_return;
    {
      auto lock = co_await Hold(st.config_mu);
      (void)co_await st.engine.SetHomeDir(p->home_dir);
      st.initialized.store(true);
    }
    r.Success(true);
  }};
  t["getIsInit"] = {[&st](const MethodCall&, const Response& r) -> Task<void> {
    r.Success(json::value(st.initialized.load()));
    co_return;
  }};
  t["validateConfig"] = {[&st](const MethodCall& c, const Response& r) -> Task<void> {
    auto path = DecodeArguments<std::string>(c, r, DecodeString);
    if (!path) co_return;
    r.Success(TextOf(co_await st.engine.ValidateConfig(*path)));
  }};
  t["updateConfig"] = {[&st](const MethodCall& c, const Response& r) -> Task<void> {
    auto p = DecodeArguments<UpdateParams>(c, r, DecodeUpdate);
    if (!p) co_return;
    S result;
    {
      auto lock = co_await Hold(st.config_mu);
      result = co_await st.engine.UpdateConfig(std::move(*p));
    }
    r.Success(TextOf(result));
  }};
  t["setupConfig"] = {[&st](const MethodCall& c, const Response& r) -> Task<void> {
    SetupParams initial;
    initial.test_url = kDefaultTestURL;
    auto p = DecodeArguments<SetupParams>(c, r, DecodeSetup, std::move(initial));
    if (!p) co_return;
    if (!st.initialized.load()) {
      r.Success(json::value("not initialized"));
      co_return;
    }
    S result;
    {
      auto lock = co_await Hold(st.config_mu);
      // An empty "test-url" keeps the address in force, as the engine does.
      if (!p->test_url.empty()) st.SetTestUrl(p->test_url);
      auto selection = co_await Hold(st.selection_mu);
      result = co_await st.engine.SetupConfig(std::move(*p));
    }
    r.Success(TextOf(result));
  }};
  t["getConfig"] = {[&st](const MethodCall& c, const Response& r) -> Task<void> {
    auto path = DecodeArguments<std::string>(c, r, DecodeString);
    if (!path) co_return;
    auto cfg = co_await st.engine.GetConfig(*path);
    if (!cfg) {
      r.Failure(codes::kCoreError, cfg.error().Text());
      co_return;
    }
    r.Success(std::move(*cfg));
  }};
  t["clearEffect"] = {[&st](const MethodCall& c, const Response& r) -> Task<void> {
                        auto id = DecodeArguments<int64_t>(c, r, DecodeInt64);
                        if (!id) co_return;
                        if (!st.initialized.load()) {
                          r.Success(json::value("not initialized"));
                          co_return;
                        }
                        r.Success(TextOf(co_await st.engine.ClearEffect(*id)));
                      },
                      true};
}

}  // namespace velora::core
