#include "listener/inbound/inbound.h"

#include "common/gofmt/gofmt.h"
#include "common/netip/hostport.h"
#include "component/auth/auth.h"
#include "log/log.h"

namespace orvane::listener::inbound {

namespace S = structure;

namespace {

void Strings(jsonw::Writer& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

void WriteFallback(jsonw::Writer& w, const RealityLimitFallback& f) {
  w.BeginObject();
  w.Key("AfterBytes").Uint(f.after_bytes);
  w.Key("BytesPerSec").Uint(f.bytes_per_sec);
  w.Key("BurstBytesPerSec").Uint(f.burst_bytes_per_sec);
  w.EndObject();
}

void WriteReality(jsonw::Writer& w, const RealityConfig& r) {
  w.BeginObject();
  w.Key("Dest").String(r.dest);
  w.Key("PrivateKey").String(r.private_key);
  w.Key("ShortID");
  Strings(w, r.short_id);
  w.Key("ServerNames");
  Strings(w, r.server_names);
  w.Key("MaxTimeDifference").Int(r.max_time_difference);
  w.Key("Proxy").String(r.proxy);
  w.Key("LimitFallbackUpload");
  WriteFallback(w, r.limit_fallback_upload);
  w.Key("LimitFallbackDownload");
  WriteFallback(w, r.limit_fallback_download);
  w.EndObject();
}

std::string AuthText(const AuthOption& o, bool with_udp) {
  jsonw::Writer w;
  w.BeginObject();
  o.base.WriteJSON(w);
  w.Key("Users");
  if (!o.users) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& u : *o.users) {
      w.BeginObject().Key("Username").String(u.username).Key("Password").String(u.password);
      w.EndObject();
    }
    w.EndArray();
  }
  if (with_udp) w.Key("UDP").Bool(o.udp);
  w.Key("Certificate").String(o.server.certificate);
  w.Key("PrivateKey").String(o.server.private_key);
  w.Key("ClientAuthType").String(o.server.client_auth_type);
  w.Key("ClientAuthCert").String(o.server.client_auth_cert);
  w.Key("EchKey").String(o.server.ech_key);
  w.Key("RealityConfig");
  WriteReality(w, o.server.reality_config);
  w.EndObject();
  return w.Take();
}

// The fields of the three authenticated records, with or without `udp`.
S::Fields AuthFields(bool with_udp) {
  S::Fields f = {
      S::Embed<&AuthOption::base>("BaseOption"),
      S::Field<&AuthOption::users>("Users", R"(inbound:"users,omitempty")"),
  };
  if (with_udp) f.push_back(S::Field<&AuthOption::udp>("UDP", R"(inbound:"udp,omitempty")"));
  f.push_back(S::Embed<&AuthOption::server>("ServerOptions"));
  return f;
}

}  // namespace

Status Joined(const std::vector<Error>& errs) {
  if (errs.empty()) return Ok();
  std::string text;
  for (const auto& e : errs) {
    if (!text.empty()) text += "\n";
    text += e.Text();
  }
  return Fail(Error::New(text));
}

std::string JoinComma(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ",";
    out += p;
  }
  return out;
}

// ---- records ----

const S::Fields& BaseOption::StructureFields() {
  static const S::Fields f = {
      S::Field<&BaseOption::name>("NameStr", R"(inbound:"name")"),
      S::Field<&BaseOption::listen>("Listen", R"(inbound:"listen,omitempty")"),
      S::Field<&BaseOption::port>("Port", R"(inbound:"port,omitempty")"),
      S::Field<&BaseOption::special_rules>("SpecialRules", R"(inbound:"rule,omitempty")"),
      S::Field<&BaseOption::special_proxy>("SpecialProxy", R"(inbound:"proxy,omitempty")"),
      S::Field<&BaseOption::routing_mark>("RoutingMark", R"(inbound:"routing-mark,omitempty")"),
  };
  return f;
}

void BaseOption::WriteJSON(jsonw::Writer& w) const {
  w.Key("NameStr").String(name);
  w.Key("Listen").String(listen);
  w.Key("Port").String(port);
  w.Key("SpecialRules").String(special_rules);
  w.Key("SpecialProxy").String(special_proxy);
  w.Key("RoutingMark").Int(routing_mark);
  // The socket factory a program embedding the engine may set; the configuration never does.
  w.Key("ListenConfigForAPI").Null();
}

adapter::inbound::Additions BaseOption::Additions() const {
  return {adapter::inbound::WithInName(name), adapter::inbound::WithSpecialRules(special_rules),
          adapter::inbound::WithSpecialProxy(special_proxy)};
}

adapter::inbound::ListenConfig BaseOption::ListenConfig(const adapter::inbound::SettingsPtr& s,
                                                        const clock::ClockPtr& clock) const {
  return adapter::inbound::ListenConfig(s, clock, static_cast<int>(routing_mark));
}

const S::Fields& AuthUser::StructureFields() {
  static const S::Fields f = {
      S::Field<&AuthUser::username>("Username", R"(inbound:"username")"),
      S::Field<&AuthUser::password>("Password", R"(inbound:"password")"),
  };
  return f;
}

auth::AuthStorePtr GetAuthStore(const std::optional<std::vector<AuthUser>>& users,
                                const auth::AuthStorePtr& shared) {
  if (!users) return shared;
  if (users->empty()) return auth::NilAuthStore();
  std::vector<component::auth::AuthUser> list;
  for (const auto& u : *users) list.push_back({u.username, u.password});
  auto store = auth::NewStore();
  store->SetAuthenticator(component::auth::NewAuthenticator(list));
  return store;
}

const S::Fields& HTTPOption::StructureFields() {
  static const S::Fields f = AuthFields(false);
  return f;
}
const S::Fields& SocksOption::StructureFields() {
  static const S::Fields f = AuthFields(true);
  return f;
}
const S::Fields& TunOption::StructureFields() {
  static const S::Fields f = {
      S::Embed<&TunOption::base>("BaseOption"),
      S::Embed<&TunOption::tun>("Tun"),
  };
  return f;
}
std::string OptionToString(const HTTPOption& o) { return AuthText(o, false); }
std::string OptionToString(const SocksOption& o) { return AuthText(o, true); }
std::string OptionToString(const TunOption& o) {
  jsonw::Writer w;
  w.BeginObject();
  o.base.WriteJSON(w);
  config::WriteJSON(w, o.tun, false);
  w.EndObject();
  return w.Take();
}

// ---- base ----

Result<std::pair<netip::Addr, utils::IntRanges<uint16_t>>> Base::Parse(BaseOption& o) {
  if (o.listen.empty()) o.listen = "0.0.0.0";
  auto addr = netip::ParseAddr(o.listen);
  if (!addr) return Fail(addr.error());
  auto ports = utils::NewUnsignedRanges<uint16_t>(o.port);
  if (!ports) return Fail(ports.error());
  return std::make_pair(*addr, std::move(*ports));
}

std::vector<std::string> Base::Addresses() const {
  std::string host = listen_addr_.String();
  auto join = [&](uint16_t port) { return netip::JoinHostPort(host, std::to_string(port)); };
  std::vector<std::string> out;
  ports_.Range([&](uint16_t p) {
    out.push_back(join(p));
    return true;
  });
  if (out.empty()) out.push_back(join(0));
  return out;
}

std::string Base::RawAddress() const { return JoinComma(Addresses()); }

Status Base::CheckAttached() const {
  if (env_.workers == nullptr || !env_.settings) {
    return Fail(Errorf("listener %s is not attached to the engine", config_->name));
  }
  return Ok();
}

// ---- http, socks, mixed ----

Result<std::shared_ptr<AuthListener>> AuthListener::New(AuthKind kind, std::shared_ptr<AuthOption> o,
                                                        constant::InboundConfigPtr config) {
  auto parsed = Parse(o->base);
  if (!parsed) return Fail(parsed.error());
  return std::shared_ptr<AuthListener>(new AuthListener(std::move(kind), std::move(o), std::move(config),
                                                        parsed->first, std::move(parsed->second)));
}

AuthListener::~AuthListener() { (void)Close(); }

Status AuthListener::Listen(constant::TunnelPtr tunnel) {
  if (auto st = CheckAttached(); !st) return st;
  const auto lc = opt_->base.ListenConfig(env_.settings, env_.clock);
  for (const auto& addr : Addresses()) {
    AuthServer cfg{.enable = true,
                   .listen = addr,
                   .auth_store = GetAuthStore(opt_->users, env_.default_auth_store),
                   .reality = opt_->server.reality_config.Build()};
    opt_->server.CopyTLSTo(cfg);
    auto l = kind_.open(env_, lc, cfg, tunnel, opt_->base.Additions(), opt_->udp);
    if (!l) return Fail(l.error());
    streams_.push_back(l->stream);
    if (l->udp) udp_.push_back(l->udp);
  }
  log::Infoln(kind_.title + "[%s] proxy listening at: %s", Name(), Address());
  return Ok();
}

std::string AuthListener::Address() const {
  std::vector<std::string> parts;
  for (const auto& l : streams_) parts.push_back(l->Address());
  return JoinComma(parts);
}

Status AuthListener::Close() {
  std::vector<Error> errs;
  for (const auto& l : streams_) {
    if (auto st = l->Close(); !st)
      errs.push_back(Errorf("close tcp listener %s err: %w", l->Address(), st.error()));
  }
  for (const auto& u : udp_) {
    if (auto st = u->Close(); !st)
      errs.push_back(Errorf("close udp listener %s err: %w", u->Address(), st.error()));
  }
  return Joined(errs);
}

// ---- tun ----

Result<std::shared_ptr<TunListener>> TunListener::New(std::shared_ptr<TunOption> o) {
  auto parsed = Parse(o->base);
  if (!parsed) return Fail(parsed.error());
  auto c = std::make_shared<inbound::Config<TunOption>>(o);
  std::shared_ptr<TunListener> l(
      new TunListener(o, std::move(c), parsed->first, std::move(parsed->second)));
  l->tun_ = o->tun;
  l->tun_.enable = true;
  return l;
}

TunListener::~TunListener() { (void)Close(); }

Status TunListener::Listen(constant::TunnelPtr tunnel) {
  const tun::Factory& make = env_.tun_factory ? env_.tun_factory : tun::Factory(tun::New);
  auto l = make(tun_, std::move(tunnel), opt_->base.Additions());
  if (!l) return Fail(l.error());
  l_ = *l;
  log::Infoln("Tun[%s] proxy listening at: %s", Name(), l_->Address());
  return Ok();
}

std::string TunListener::Address() const { return l_ ? l_->Address() : ""; }

Status TunListener::Close() {
  if (!l_) return Ok();
  auto l = std::move(l_);
  l_.reset();
  return l->Close();
}

}  // namespace orvane::listener::inbound

namespace orvane::listener {

void RegisterTun(inbound::InboundTypes& types) {
  using namespace inbound;
  TunOption defaults;
  defaults.tun.dns_hijack = {"0.0.0.0:53"};
  AddListener(types, "tun", std::move(defaults), &TunListener::New);
}

}  // namespace orvane::listener
